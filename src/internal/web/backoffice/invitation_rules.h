// The rules of invitation changes that need no request: reading and validating a change,
// the document its passkey approval is bound to, the link handed to the invited person
// and the status a history row shows.
#pragma once

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/http/request.h"
#include "web/organizations/organizations.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavermoss::web::backoffice {

// The largest bodies of the two approval steps.
inline constexpr std::size_t kInvitationBeginBytes = 8192;
inline constexpr std::size_t kInvitationFinishBytes = 196608;
// The largest acceptance body.
inline constexpr std::size_t kInvitationAcceptBytes = 1024;
// How many invitations the page and the revoke lookup read. Reaching a bound is an error,
// never a shorter list.
inline constexpr int kInvitationPageBound = 500;
inline constexpr int kInvitationLookupBound = 1000;

inline constexpr std::string_view kInvitationBindingVersion = "ferrolin.invitation-mutation.v1";

// The body of both approval steps; the beginning ignores the last two members.
struct invitationMutationInput {
  std::string action{};
  std::string email{};
  std::string role{};
  std::string lifetime{};
  std::string invitation_id{};
  std::string ceremony_token{};
  // The browser's assertion as its JSON text.
  std::string credential{};
};

// A validated change. A create carries no invitation ID; a revoke carries only the ID
// until the owner check fills in the role the stored invitation grants.
struct invitationMutation {
  std::string action{};
  // Lower case.
  std::string email{};
  std::string role{};
  // The lifetime choice as sent ("1h", "1d", "7d" or "30d").
  std::string lifetimeChoice{};
  std::string invitationID{};
  std::int64_t lifetimeSeconds = 0;
};

// Reads a change body strictly: exact "application/json", at most limit bytes, no other
// members, nothing after the object.
base::Result<invitationMutationInput> readInvitationMutationInput(const base::http::Request& r, std::size_t limit);

// The change, or nothing when the body does not describe a well-formed create or revoke.
std::optional<invitationMutation> validInvitationMutation(const invitationMutationInput& in);

// The approval's document, compact and byte-identical for equal changes: version,
// organization, actor, action, e-mail, role, invitation ID, then the lifetime in whole
// seconds as an integer.
std::string invitationMutationBindingDocument(std::string_view organizationID, std::string_view actorUserID,
                                              const invitationMutation& change);

// The link to the join page carrying secret in its fragment, on the public origin with one
// trailing "/" removed.
std::string invitationURL(std::string_view publicOrigin, std::string_view secret);

// "Accepted", "Revoked", "Pending" or "Expired", decided in that order at now.
std::string invitationStatus(const organizations::Invitation& invitation, base::Time now);

// The shape a token must have to be worth handing to the organization service: 8 to 128
// ASCII letters, digits, "_" or "-", without surrounding white space.
bool acceptableInvitationToken(std::string_view token);

}  // namespace tavermoss::web::backoffice
