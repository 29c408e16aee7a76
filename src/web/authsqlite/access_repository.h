// The operations of the identity store behind the access service: seeding the access
// policy, the bindings that apply to a user in an organization, the direct bindings of an
// organization's members, the guarded replacement of a member's direct role under the
// owner rules, and a user's active break-glass grants.
//
// A direct binding is an unrevoked binding of kind "user" with no project, environment or
// service; a direct owner holds one of the owner role, whatever the state of their
// membership or account; an active direct owner's membership and account are active too.
#pragma once

#include "web/access/repository.h"
#include "web/authsqlite/store.h"

namespace tavermoss::authsqlite {

class AccessRepository final : public access::Repository {
 public:
  explicit AccessRepository(Store& store) : store_(store) {}

  // Only while the organization and the user's membership are active; a grant whose expiry
  // is now, in whole seconds, is no longer active.
  base::Result<std::vector<access::BreakGlass>> ActiveBreakGlass(const base::Context& ctx,
                                                                 std::string_view organizationID,
                                                                 std::string_view userID, base::Time now) override;
  // The user's account status is not consulted: the membership decides. A stored binding
  // that fails its checks (it would otherwise widen or blur a grant) is an error.
  base::Result<std::vector<access::Binding>> EffectiveBindings(const base::Context& ctx,
                                                               std::string_view organizationID,
                                                               std::string_view userID) override;
  // Bindings of suspended members are listed too. Reaching the limit is not reported.
  base::Result<std::vector<access::Binding>> OrganizationUserBindings(const base::Context& ctx,
                                                                      std::string_view organizationID,
                                                                      int limit) override;
  // One transaction opened by a no-op update of the grantor's active membership, which
  // takes the write lock and proves in one step that the grantor is an active member who
  // may manage access at the binding's time; every later check reads state no other writer
  // can change before the commit. A grantor who lost that permission after the page's
  // check is access::ErrOwnerApprovalRequired.
  base::Result<void> ReplaceOrganizationUserRole(const base::Context& ctx,
                                                 const std::vector<std::string>& expectedBindingIDs,
                                                 const access::Binding& binding, std::string_view ownerRole,
                                                 const access::AuditEvent& audit) override;
  // Never removes a role, permission or grant the policy does not name; rewrites the grant
  // list of each role it does name.
  base::Result<void> SeedAccessPolicy(const base::Context& ctx, const access::Policy& policy) override;

 private:
  Store& store_;
};

}  // namespace tavermoss::authsqlite
