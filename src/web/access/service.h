// The access service: the one place that decides who may do what. Every guard of the back
// office, the account area, the editing API and the operator commands asks Authorize
// against the home organization. The service also replaces a member's direct organization
// role (under the store's guard) and lists direct bindings for the access page. It holds
// no mutable state: any number of requests may use it at once.
#pragma once

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/random/random.h"
#include "web/access/access.h"
#include "web/access/repository.h"

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::access {

// The most bindings a member listing may ask for.
inline constexpr int kMaxBindingListLimit = 2000;
// The most binding IDs a replacement may expect.
inline constexpr std::size_t kMaxExpectedBindingIDs = 16;

// Settings; a zero value means the default.
struct Config {
  // The roles and their grants; required, and must pass Validate.
  access::Policy Policy{};
  base::Random* Random = nullptr;    // the system's secure source when unset
  const base::Clock* Now = nullptr;  // the wall clock when unset
  // The role whose direct holders own an organization; a role of the policy. Without one
  // the service authorizes but refuses role replacements.
  std::string OwnerRole{};
};

class Service {
 public:
  // Whether the user holds the permission at the scope: through the first of their
  // effective bindings, in binding-ID order, whose scope contains the requested one and
  // whose role grants the permission, else through an active break-glass grant. A denial
  // is never an error; a store failure is always one, never a denial.
  base::Result<Decision> Authorize(const base::Context& ctx, std::string_view userID, std::string_view permission,
                                   const Scope& scope) const;

  // The direct organization bindings of the organization's members (limit 1 to 2000).
  base::Result<std::vector<Binding>> OrganizationUserBindings(const base::Context& ctx, std::string_view organizationID,
                                                              int limit) const;

  // Replaces the member's direct organization role by request.Role, when the member's
  // current direct bindings are still exactly request.ExpectedBindingIDs. Returns the new
  // binding. The store's ErrRoleBindingChanged, ErrRoleUnchanged,
  // ErrOwnerApprovalRequired and ErrLastDirectOwner come back unchanged.
  base::Result<Binding> ReplaceOrganizationUserRole(const base::Context& ctx, const RoleReplacement& request) const;

  // Stores the service's policy in the identity store.
  base::Result<void> Seed(const base::Context& ctx) const;

  const access::Policy& Policy() const { return policy_; }
  const std::string& OwnerRole() const { return ownerRole_; }

 private:
  friend base::Result<std::unique_ptr<Service>> New(Repository& repository, Config config);
  Service(Repository& repository, access::Policy policy, base::Random& random, const base::Clock& clock,
          std::string ownerRole);

  bool grants(std::string_view role, std::string_view permission) const;
  base::Result<std::string> newIdentifier() const;

  Repository& repository_;
  access::Policy policy_;
  base::Random& random_;
  const base::Clock& clock_;
  std::string ownerRole_;
  // The policy's grant lists as sets, for the check on every request.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> granted_;
};

// Builds the service. The repository must outlive it. The policy's Validate error comes
// back unchanged; an owner role that is not a role of the policy is
// "access: owner role is unknown".
base::Result<std::unique_ptr<Service>> New(Repository& repository, Config config);

// The expected binding IDs of a replacement in the form the store compares: at most 16,
// sorted ascending, each an identifier, none repeated; otherwise
// "access: invalid expected role bindings".
base::Result<std::vector<std::string>> CanonicalBindingIDs(const std::vector<std::string>& ids);

}  // namespace tavermoss::access
