// What the commerce settings page and its credential replacement under passkey approval
// share: the permission and form purpose, the document a passkey approves for a
// replacement, and the body both replacement steps read. The rules the editing API shares
// with them (readiness, the credential rule, the webhook events) are the commerce rules'
// (internal/commerceadmin/settings.h).
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/http/request.h"
#include "internal/web/kit.h"
#include "web/commerce/mode.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavermoss::web::backoffice {

// The permission of the settings page and its approved credential replacement, and that
// replacement's form token purpose.
inline constexpr std::string_view kCommerceConfigurePermission = "commerce.configure";
inline constexpr std::string_view kCommerceConfigurePurpose = "commerce-configure";

// The largest bodies of the two replacement steps: begin carries the values, finish the
// browser's assertion as well.
inline constexpr std::size_t kMaxCredentialBeginBytes = 8192;
inline constexpr std::size_t kMaxCredentialFinishBytes = 196608;

// The compact document a replacement's passkey approval is bound to. It names the secrets
// only by their SHA-256, never by value; it fails only when no digest can be made.
base::Result<std::string> commerceCredentialBinding(std::string_view organizationID, std::string_view userID,
                                                    commerce::Mode mode, std::string_view secretKey,
                                                    std::string_view webhookSecret, std::int64_t revision);

// The body of both replacement steps; begin ignores the last two members.
struct commerceCredentialInput {
  std::string secret_key{};
  std::string webhook_secret{};
  std::int64_t revision = 0;
  std::string ceremony_token{};
  std::string credential{};  // the assertion as its JSON text
};

// Reads the body strictly (exact JSON content type, at most limit bytes, no other members,
// nothing after the object).
base::Result<commerceCredentialInput> readCommerceCredentialInput(const http::Request& r, std::size_t limit);

}  // namespace tavermoss::web::backoffice
