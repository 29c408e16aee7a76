// The pieces of the access changes that stand on their own: the request record, the checks
// of each change, and the binding documents an approval is bound to.
#pragma once

#include "base/error/error.h"
#include "base/http/request.h"
#include "internal/web/backoffice/access_rules.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::web::backoffice {

// The three passkey-approved access changes.
enum class accessKind { Role, Membership, Recovery };

// The body of a change's begin and finish calls; each kind reads its own members, and the
// ceremony token and credential are the finish call's (begin accepts and ignores them).
struct accessInput {
  std::string target{};
  std::string role{};
  std::vector<std::string> expectedBindingIDs{};
  std::string expectedStatus{};
  std::string action{};
  std::string reason{};
  std::string ceremonyToken{};
  // The browser's assertion as its JSON text.
  std::string credential{};
};

// The most bytes of a begin body, and of a finish body (which carries the assertion).
inline constexpr std::size_t kMaxAccessBeginBytes = 8192;
inline constexpr std::size_t kMaxAccessFinishBytes = 196608;

// Reads a change's body strictly (exact "application/json", the step's bound, the kind's
// members and the ceremony's, nothing after the object).
base::Result<accessInput> readAccessInput(const http::Request& r, accessKind kind, bool finish);

// The known refusals of each change, in the order they are tested.
extern const accessConflictRule kRoleChangeConflicts[4];
extern const accessConflictRule kMembershipChangeConflicts[4];
extern const accessConflictRule kRecoveryConflicts[1];

// 8 to 128 ASCII letters, digits, "_" or "-".
bool validAccessOpaqueID(std::string_view id);
// A target, a role of the home organization and at most 16 distinct binding IDs, none with
// surrounding white space; sorts the IDs ascending on success.
bool validAccessRoleChange(accessInput& in);
// A target and one of the allowed pairs of action and expected status.
bool validAccessMembershipChange(const accessInput& in);
// A target and a one-line reason of 8 to 240 bytes without surrounding white space.
bool validAccessRecoveryChange(const accessInput& in);

// The documents the approvals are bound to: compact JSON, members in a fixed order, the
// same bytes from the same change at begin and at finish. An empty set of expected
// binding IDs is written null.
std::string accessRoleBinding(std::string_view organizationID, std::string_view actorUserID, const accessInput& in);
std::string accessMembershipBinding(std::string_view organizationID, std::string_view actorUserID,
                                    const accessInput& in);
std::string accessRecoveryBinding(std::string_view organizationID, std::string_view actorUserID, const accessInput& in);

// Where a member completes assisted recovery: the public origin without a trailing "/",
// the page, and the grant token in the fragment only.
std::string assistedRecoveryURL(std::string_view publicOrigin, std::string_view grantToken);

}  // namespace tavermoss::web::backoffice
