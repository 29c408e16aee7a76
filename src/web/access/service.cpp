/*
 * Builds the access service from a checked policy and runs its operations by validating input
 * first and only then reaching the repository. New checks the policy and owner role and falls back
 * to the default random source and clock. The constructor turns the grant lists into sets once, so
 * each authorization finds a role's permission without scanning. Authorize tries bindings in ID
 * order, then break-glass grants. Role replacement draws two identifiers and reads the clock once,
 * then hands the binding and its audit event to the store in one call.
 */
#include "web/access/service.h"

#include "base/encoding/encoding.h"

#include <algorithm>
#include <utility>

namespace tavermoss::access {

namespace {

// Identifiers drawn for bindings and audit events: 18 random bytes, 24 characters.
constexpr std::size_t kIdentifierBytes = 18;
// Request IDs may be empty but no longer than this; 128 passes and 129 fails.
constexpr std::size_t kMaxRequestIDBytes = 128;

constexpr std::string_view kRoleReplaceSummary = "Direct organization role replaced";

}  // namespace

base::Result<std::unique_ptr<Service>> New(Repository& repository, Config config) {
  TM_TRY(config.Policy.Validate());
  if (!config.OwnerRole.empty() && !config.Policy.Roles.contains(config.OwnerRole)) {
    return base::NewError("access: owner role is unknown");
  }
  base::Random& source = config.Random != nullptr ? *config.Random : base::SystemRandom::Default();
  const base::Clock& wall = config.Now != nullptr ? *config.Now : base::SystemClock::Default();
  // The constructor is private and reached through New, a friend, so every Service holds a policy
  // that passed Validate.
  return std::unique_ptr<Service>(
      new Service(repository, std::move(config.Policy), source, wall, std::move(config.OwnerRole)));
}

Service::Service(Repository& repository, access::Policy policy, base::Random& random, const base::Clock& clock,
                 std::string ownerRole)
    : repository_(repository),
      policy_(std::move(policy)),
      random_(random),
      clock_(clock),
      ownerRole_(std::move(ownerRole)) {
  // Repeated permissions in a grant list collapse into one set entry; a role without a grant list
  // gets no entry.
  for (const auto& [role, permissions] : policy_.Grants) {
    granted_[role].insert(permissions.begin(), permissions.end());
  }
}

// A role missing from granted_ grants nothing, whether the policy gives it no grant list or does
// not know it.
bool Service::grants(std::string_view role, std::string_view permission) const {
  auto it = granted_.find(role);
  return it != granted_.end() && it->second.contains(permission);
}

base::Result<Decision> Service::Authorize(const base::Context& ctx, std::string_view userID,
                                          std::string_view permission, const Scope& scope) const {
  // Every check here runs before either repository call. A malformed request, a broken scope or a
  // permission outside the policy is an error and never reaches the store; an unknown permission
  // is refused, not denied.
  if (!ValidIdentifier(userID) || !ValidName(permission)) {
    return base::NewError("access: invalid authorization request");
  }
  TM_TRY(scope.Validate());
  if (!policy_.Permissions.contains(permission)) return base::NewError("access: unknown permission");

  std::vector<Binding> bindings = TM_TRY(repository_.EffectiveBindings(ctx, scope.OrganizationID, userID));
  // The smallest granting binding ID decides, whatever order the store gave.
  std::sort(bindings.begin(), bindings.end(), [](const Binding& a, const Binding& b) { return a.ID < b.ID; });
  // With bindings a(reader), b(writer) and c(owner), doc.write skips a, whose role lacks it, and
  // is decided by b.
  for (const auto& binding : bindings) {
    if (binding.Scope.Contains(scope) && grants(binding.Role, permission)) {
      return Decision{.Allowed = true, .Source = std::string(kSourceRole), .Role = binding.Role};
    }
  }

  // The clock is read only when no binding grants, at the moment of this call.
  const base::Time now = clock_.Now();
  const std::vector<BreakGlass> emergency =
      TM_TRY(repository_.ActiveBreakGlass(ctx, scope.OrganizationID, userID, now));
  // The first grant naming the permission decides; the Decision carries no role because no binding
  // was involved.
  for (const auto& grant : emergency) {
    if (grant.Permission == permission) {
      return Decision{.Allowed = true, .Source = std::string(kSourceBreakGlass), .Role = {}};
    }
  }
  return Decision{};
}

base::Result<std::vector<Binding>> Service::OrganizationUserBindings(const base::Context& ctx,
                                                                     std::string_view organizationID, int limit) const {
  if (!ValidIdentifier(organizationID) || limit < 1 || limit > kMaxBindingListLimit) {
    return base::NewError("access: invalid organization binding query");
  }
  return repository_.OrganizationUserBindings(ctx, organizationID, limit);
}

base::Result<std::vector<std::string>> CanonicalBindingIDs(const std::vector<std::string>& ids) {
  auto invalid = [] { return base::NewError("access: invalid expected role bindings"); };
  // The count is checked before the copy, so an oversized list is never sorted. Sorting puts equal
  // IDs side by side, so one pass finds repeats: {a, b, a} sorts to {a, a, b} and fails at i = 1.
  if (ids.size() > kMaxExpectedBindingIDs) return invalid();
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (!ValidIdentifier(sorted[i])) return invalid();
    if (i > 0 && sorted[i] == sorted[i - 1]) return invalid();
  }
  return sorted;
}

// Eighteen bytes encode to exactly 24 unpadded base64url characters (18 × 4 / 3). These are
// letters, digits, hyphen and underscore, so each result passes ValidIdentifier.
base::Result<std::string> Service::newIdentifier() const {
  auto bytes = base::Bytes(random_, kIdentifierBytes);
  if (!bytes) return base::Wrap(bytes.error(), "access: secure randomness unavailable");
  return base::encoding::EncodeBase64RawURL(*bytes);
}

base::Result<Binding> Service::ReplaceOrganizationUserRole(const base::Context& ctx,
                                                           const RoleReplacement& request) const {
  if (ownerRole_.empty()) return base::NewError("access: owner role is required for role replacement");
  if (!ValidIdentifier(request.OrganizationID) || !ValidIdentifier(request.UserID) ||
      !ValidIdentifier(request.ActorUserID) || !ValidBoundedText(request.RequestID, kMaxRequestIDBytes, true)) {
    return base::NewError("access: invalid organization role replacement");
  }
  if (!policy_.Roles.contains(request.Role)) return base::NewError("access: unknown role");
  // Every check ends here, before newIdentifier, so a refused request draws no randomness.
  std::vector<std::string> expected = TM_TRY(CanonicalBindingIDs(request.ExpectedBindingIDs));

  // The binding ID is drawn first. If the audit ID's draw fails, the first ID is dropped and the
  // store is not called.
  std::string bindingID = TM_TRY(newIdentifier());
  std::string auditID = TM_TRY(newIdentifier());
  // One clock reading stamps both the binding and the audit event, so they carry the same instant.
  const base::Time now = clock_.Now();

  // The new binding is always a direct user binding at organization level, with every lower level
  // empty.
  Binding binding{
      .ID = std::move(bindingID),
      .SubjectKind = std::string(kSubjectUser),
      .SubjectID = request.UserID,
      .Role = request.Role,
      .Scope = Scope{.OrganizationID = request.OrganizationID, .ProjectID = {}, .EnvironmentID = {}, .ServiceID = {}},
      .GrantedBy = request.ActorUserID,
      .GrantedAt = now,
  };
  AuditEvent audit{
      .ID = std::move(auditID),
      .OrganizationID = request.OrganizationID,
      .ActorUserID = request.ActorUserID,
      .Action = std::string(kActionRoleReplace),
      .ResourceType = std::string(kResourceUser),
      .ResourceID = request.UserID,
      .RequestID = request.RequestID,
      .Summary = std::string(kRoleReplaceSummary),
      .CreatedAt = now,
  };
  // The store's errors pass back untouched; the binding is returned only after the store accepted
  // it.
  TM_TRY(repository_.ReplaceOrganizationUserRole(ctx, expected, binding, ownerRole_, audit));
  return binding;
}

base::Result<void> Service::Seed(const base::Context& ctx) const { return repository_.SeedAccessPolicy(ctx, policy_); }

}  // namespace tavermoss::access
