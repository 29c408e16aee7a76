// An in-memory Repository for tests of the access service and its callers: it answers
// from the bindings and grants a test puts in, records what it was asked, and fails any
// operation on demand.
#pragma once

#include "web/access/repository.h"

#include <optional>
#include <string>
#include <vector>

namespace tavermoss::access::testing {

class FakeRepository final : public Repository {
 public:
  // What EffectiveBindings and ActiveBreakGlass answer (for any organization and user).
  std::vector<Binding> effective;
  std::vector<BreakGlass> breakGlass;
  std::vector<Binding> members;

  // Set to make the operation fail with this error.
  std::optional<base::Error> effectiveErr;
  std::optional<base::Error> breakGlassErr;
  std::optional<base::Error> membersErr;
  std::optional<base::Error> replaceErr;
  std::optional<base::Error> seedErr;

  // What the service asked.
  int effectiveCalls = 0;
  int breakGlassCalls = 0;
  int membersCalls = 0;
  int replaceCalls = 0;
  int seedCalls = 0;
  base::Time breakGlassNow{};
  int membersLimit = 0;
  std::vector<std::string> replaceExpected;
  Binding replaceBinding;
  std::string replaceOwnerRole;
  AuditEvent replaceAudit;
  Policy seeded;

  int Calls() const { return effectiveCalls + breakGlassCalls + membersCalls + replaceCalls + seedCalls; }

  base::Result<std::vector<BreakGlass>> ActiveBreakGlass(const base::Context&, std::string_view, std::string_view,
                                                         base::Time now) override {
    ++breakGlassCalls;
    breakGlassNow = now;
    if (breakGlassErr) return *breakGlassErr;
    return breakGlass;
  }

  base::Result<std::vector<Binding>> EffectiveBindings(const base::Context&, std::string_view,
                                                       std::string_view) override {
    ++effectiveCalls;
    if (effectiveErr) return *effectiveErr;
    return effective;
  }

  base::Result<std::vector<Binding>> OrganizationUserBindings(const base::Context&, std::string_view,
                                                              int limit) override {
    ++membersCalls;
    membersLimit = limit;
    if (membersErr) return *membersErr;
    return members;
  }

  base::Result<void> ReplaceOrganizationUserRole(const base::Context&, const std::vector<std::string>& expected,
                                                 const Binding& binding, std::string_view ownerRole,
                                                 const AuditEvent& audit) override {
    ++replaceCalls;
    replaceExpected = expected;
    replaceBinding = binding;
    replaceOwnerRole = std::string(ownerRole);
    replaceAudit = audit;
    if (replaceErr) return *replaceErr;
    return base::Ok();
  }

  base::Result<void> SeedAccessPolicy(const base::Context&, const Policy& policy) override {
    ++seedCalls;
    seeded = policy;
    if (seedErr) return *seedErr;
    return base::Ok();
  }
};

}  // namespace tavermoss::access::testing
