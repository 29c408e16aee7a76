// Helpers the service's source files share; not part of the package's interface.
#pragma once

#include "base/error/error.h"
#include "base/random/random.h"
#include "web/auth/auth.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavermoss::authrecovery::detail {

// Identifiers the service makes (audit events): 18 random bytes, 24 characters.
inline constexpr std::size_t kIDBytes = 18;

// n bytes from random in unpadded URL-safe Base64; the source's error unchanged.
base::Result<std::string> RandomText(base::Random& random, std::size_t n);

// The digest of a presented grant token (SHA-256 of its text), or nullopt for a token that
// is not 32 to 128 characters of unpadded URL-safe Base64: such a token is never looked up.
std::optional<auth::Digest> GrantDigest(std::string_view token);

}  // namespace tavermoss::authrecovery::detail
