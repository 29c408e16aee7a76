// The storage that the access service needs. The identity store implements it; tests may
// offer their own.
#pragma once

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "web/access/access.h"

#include <string_view>
#include <vector>

namespace tavermoss::access {

class Repository {
 public:
  virtual ~Repository() = default;

  // The user's break-glass grants in the organization that expire strictly after now, only
  // while the organization and the user's membership in it are active; earliest expiry
  // first.
  virtual base::Result<std::vector<BreakGlass>> ActiveBreakGlass(const base::Context& ctx,
                                                                 std::string_view organizationID,
                                                                 std::string_view userID, base::Time now) = 0;

  // The unrevoked bindings of the active organization that apply to the user, directly or
  // through an active team of the organization the user belongs to; none unless the
  // user's membership is active. Ordered by binding ID.
  virtual base::Result<std::vector<Binding>> EffectiveBindings(const base::Context& ctx,
                                                               std::string_view organizationID,
                                                               std::string_view userID) = 0;

  // The unrevoked direct bindings of users who have a membership (of any status) in the
  // organization, ordered by subject, role and ID, at most limit of them.
  virtual base::Result<std::vector<Binding>> OrganizationUserBindings(const base::Context& ctx,
                                                                      std::string_view organizationID, int limit) = 0;

  // Replaces all direct bindings of binding.SubjectID by binding, in one transaction, when
  // they are exactly expectedBindingIDs (sorted) and the owner rules hold; appends audit in
  // the same transaction. Answers ErrRoleBindingChanged, ErrRoleUnchanged,
  // ErrOwnerApprovalRequired or ErrLastDirectOwner for the conditions they name.
  virtual base::Result<void> ReplaceOrganizationUserRole(const base::Context& ctx,
                                                         const std::vector<std::string>& expectedBindingIDs,
                                                         const Binding& binding, std::string_view ownerRole,
                                                         const AuditEvent& audit) = 0;

  // Checks the policy, then stores its roles, permissions and grant lists in one
  // transaction, leaving whatever it does not name.
  virtual base::Result<void> SeedAccessPolicy(const base::Context& ctx, const Policy& policy) = 0;
};

}  // namespace tavermoss::access
