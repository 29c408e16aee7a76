// The rules of invitations to the home organization that need no request: which change a
// create or revoke describes, the document its passkey approval is bound to, the link
// handed to the invited person, the status a history row shows and the shape of a token
// worth accepting. The back office's invitations page and the account area's join page
// both follow them; reading a request body stays with the pages.
#pragma once

#include "base/clock/clock.h"
#include "web/organizations/organizations.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavermoss::invitations {

inline constexpr std::string_view kInvitationBindingVersion = "ferrolin.invitation-mutation.v1";

// A change as its page sends it, before any check.
struct InvitationMutationInput {
  std::string action{};
  std::string email{};
  std::string role{};
  std::string lifetime{};
  std::string invitation_id{};
};

// A validated change. A create carries no invitation ID; a revoke carries only the ID
// until the owner check fills in the role the stored invitation grants.
struct InvitationMutation {
  std::string action{};
  // Lower case.
  std::string email{};
  std::string role{};
  // The lifetime choice as sent ("1h", "1d", "7d" or "30d").
  std::string lifetimeChoice{};
  std::string invitationID{};
  std::int64_t lifetimeSeconds = 0;
};

// The change, or nothing when the input does not describe a well-formed create or revoke.
std::optional<InvitationMutation> validInvitationMutation(const InvitationMutationInput& in);

// The approval's document, compact and byte-identical for equal changes: version,
// organization, actor, action, e-mail, role, invitation ID, then the lifetime in whole
// seconds as an integer.
std::string invitationMutationBindingDocument(std::string_view organizationID, std::string_view actorUserID,
                                              const InvitationMutation& change);

// The link to the join page carrying secret in its fragment, on the public origin with one
// trailing "/" removed.
std::string invitationURL(std::string_view publicOrigin, std::string_view secret);

// "Accepted", "Revoked", "Pending" or "Expired", decided in that order at now.
std::string invitationStatus(const organizations::Invitation& invitation, base::Time now);

// The shape a token must have to be worth handing to the organization service: 8 to 128
// ASCII letters, digits, "_" or "-", without surrounding white space.
bool acceptableInvitationToken(std::string_view token);

}  // namespace tavermoss::invitations
