/*
 * Tests the access service against a fake repository, a seeded random source and a fake clock, so
 * each decision, identifier and timestamp can be checked exactly. ServiceTest builds a service
 * with owner role "owner" before each test, and build can rebuild it with another. Many tests read
 * the fake's call counters to show that invalid input is refused before the store or the random
 * source is used, and that store errors come back with their own code.
 */
#include "web/access/service.h"

#include "web/access/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tavermoss::access {
namespace {

using testing::FakeRepository;

// An error code of the test's own, so a returned error can be matched by identity to show it came
// from the store unchanged.
constexpr base::ErrorCode kStoreDown{"test: store is down"};

const std::string kOrg = "org-00000001";
const std::string kUser = "user-0000001";
const std::string kActor = "actor-000001";

// Four roles: "idle" is declared but has no grant list. Owner holds all three permissions, and
// writer holds reader's permission plus doc.write.
Policy docPolicy() {
  Policy p;
  p.Roles = {{"owner", "Everything."}, {"reader", "Reads."}, {"writer", "Writes."}, {"idle", "No grants."}};
  p.Permissions = {{"doc.read", ""}, {"doc.write", ""}, {"doc.delete", ""}};
  p.Grants = {{"owner", {"doc.read", "doc.write", "doc.delete"}},
              {"reader", {"doc.read"}},
              {"writer", {"doc.read", "doc.write"}}};
  return p;
}

// A direct binding of kUser granted by kActor, at organization level unless a scope is given, with
// a default grant time.
Binding bind(std::string id, std::string role, Scope scope = Scope{kOrg, "", "", ""}) {
  return Binding{std::move(id), "user", kUser, std::move(role), std::move(scope), kActor, {}};
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { build("owner"); }

  // Replaces service_ so a test can change the owner role; the repository, random source and clock
  // stay shared.
  void build(std::string ownerRole) {
    auto s = New(repo_, {.Policy = docPolicy(), .Random = &random_, .Now = &clock_, .OwnerRole = std::move(ownerRole)});
    ASSERT_TRUE(s) << s.error().Message();
    service_ = std::move(*s);
  }

  // Authorizes kUser, at organization level unless a scope is given.
  base::Result<Decision> authorize(std::string_view permission, const Scope& scope = Scope{kOrg, "", "", ""}) {
    return service_->Authorize(ctx_, kUser, permission, scope);
  }

  FakeRepository repo_;
  base::SeededRandom random_{7};
  base::FakeClock clock_;
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<Service> service_;
};

// New returns the policy's own Validate message unchanged and refuses an owner role outside the
// policy. With Random, Now and OwnerRole unset it still builds. None of these reaches the
// repository.
TEST(New, Errors) {
  FakeRepository repo;
  Policy bad = docPolicy();
  // "doc.share" is not a permission of docPolicy, so this grant list is invalid.
  bad.Grants["reader"].push_back("doc.share");
  auto invalid = New(repo, {.Policy = bad});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), "access: role references unknown permission");

  auto unknownOwner = New(repo, {.Policy = docPolicy(), .OwnerRole = "steward"});
  ASSERT_FALSE(unknownOwner);
  EXPECT_EQ(unknownOwner.error().Message(), "access: owner role is unknown");

  // Defaults for the random source and clock; no owner role is allowed.
  auto defaults = New(repo, {.Policy = docPolicy()});
  ASSERT_TRUE(defaults) << defaults.error().Message();
  EXPECT_EQ((*defaults)->OwnerRole(), "");
  EXPECT_EQ(repo.Calls(), 0);
}

TEST_F(ServiceTest, InvalidRequestsFailBeforeTheStore) {
  struct Case {
    std::string user;
    std::string permission;
    Scope scope;
    std::string err;
  };
  // Each case breaks one input. The user and permission-name checks share one message, scope
  // errors carry Scope's own messages, and a well-formed permission missing from the policy has
  // its own.
  const Case cases[] = {
      {"short", "doc.read", {kOrg, "", "", ""}, "access: invalid authorization request"},
      {kUser, "", {kOrg, "", "", ""}, "access: invalid authorization request"},
      {kUser, "Doc.Read", {kOrg, "", "", ""}, "access: invalid authorization request"},
      {kUser, "doc.read", {"bad org", "", "", ""}, "access: invalid scope"},
      {kUser, "doc.read", {kOrg, "", "environment-1", ""}, "access: incomplete scope hierarchy"},
      // A permission outside the policy is an error, not a denial.
      {kUser, "doc.share", {kOrg, "", "", ""}, "access: unknown permission"},
  };
  for (const auto& c : cases) {
    auto d = service_->Authorize(ctx_, c.user, c.permission, c.scope);
    ASSERT_FALSE(d) << c.err;
    EXPECT_EQ(d.error().Message(), c.err);
  }
  EXPECT_EQ(repo_.Calls(), 0);
}

TEST_F(ServiceTest, SmallestGrantingBindingIDDecides) {
  // The store's order is not trusted: the smallest ID among granting bindings decides.
  repo_.effective = {bind("binding-c", "owner"), bind("binding-a", "reader"), bind("binding-b", "writer")};
  // Sorted, the bindings are a(reader), b(writer), c(owner). doc.read stops at a, doc.write passes
  // a and stops at b, and doc.delete is granted only by c.
  auto read = authorize("doc.read");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, (Decision{true, "role", "reader"}));

  auto write = authorize("doc.write");
  ASSERT_TRUE(write);
  EXPECT_EQ(*write, (Decision{true, "role", "writer"}));

  auto del = authorize("doc.delete");
  ASSERT_TRUE(del);
  EXPECT_EQ(*del, (Decision{true, "role", "owner"}));
  // A binding granted each time, so the break-glass read never ran.
  EXPECT_EQ(repo_.breakGlassCalls, 0);
}

TEST_F(ServiceTest, BindingScopeMustContainTheRequest) {
  const Scope project{kOrg, "project-0001", "", ""};
  const Scope service{kOrg, "project-0001", "environment-1", "service-00001"};
  // A project-level binding does not cover the organization scope but does cover a service inside
  // that project.
  repo_.effective = {bind("binding-a", "reader", project)};

  auto atOrg = authorize("doc.read");
  ASSERT_TRUE(atOrg);
  // A scope mismatch is a plain denial, not an error.
  EXPECT_FALSE(atOrg->Allowed);
  auto atService = authorize("doc.read", service);
  ASSERT_TRUE(atService);
  EXPECT_EQ(*atService, (Decision{true, "role", "reader"}));

  // A binding of another organization never applies, even if a store returned it.
  repo_.effective = {bind("binding-a", "owner", Scope{"org-00000002", "", "", ""})};
  auto foreign = authorize("doc.read");
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(foreign->Allowed);

  // An organization-level binding grants at every level below.
  repo_.effective = {bind("binding-a", "reader")};
  auto deep = authorize("doc.read", service);
  ASSERT_TRUE(deep);
  EXPECT_TRUE(deep->Allowed);
}

TEST_F(ServiceTest, RolesWithoutGrantsOrUnknownToThePolicyGrantNothing) {
  // "idle" has no grant list and "ghost" is not in the policy; both are passed over, leaving the
  // default Decision, a denial.
  repo_.effective = {bind("binding-a", "idle"), bind("binding-b", "ghost")};
  auto d = authorize("doc.read");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, Decision{});
}

TEST_F(ServiceTest, BreakGlassOnlyWhenNoBindingGrants) {
  repo_.effective = {bind("binding-a", "reader")};
  // Two grants, ending one and two hours after the clock's start; three minutes later both are
  // still ahead.
  repo_.breakGlass = {
      BreakGlass{"glass-000001", kOrg, kUser, "doc.write", "incident", clock_.Now(),
                 clock_.Now() + std::chrono::hours(1)},
      BreakGlass{"glass-000002", kOrg, kUser, "doc.delete", "incident", clock_.Now(),
                 clock_.Now() + std::chrono::hours(2)},
  };
  auto read = authorize("doc.read");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (Decision{true, "role", "reader"}));
  // The reader binding grants doc.read, so the break-glass store is not asked.
  EXPECT_EQ(repo_.breakGlassCalls, 0);

  clock_.Advance(std::chrono::minutes(3));
  // reader lacks doc.delete, so the break-glass grants are read and the second one matches.
  auto del = authorize("doc.delete");
  ASSERT_TRUE(del);
  EXPECT_EQ(*del, (Decision{true, "break_glass", ""}));
  EXPECT_EQ(repo_.breakGlassCalls, 1);
  // The instant handed to the store is the clock's reading after the advance, so Authorize reads
  // the clock on each call.
  EXPECT_EQ(repo_.breakGlassNow, clock_.Now());

  // With no grants left, the same request becomes an ordinary denial.
  repo_.breakGlass.clear();
  auto denied = authorize("doc.delete");
  ASSERT_TRUE(denied) << "a denial is never an error";
  EXPECT_EQ(*denied, Decision{});
}

TEST_F(ServiceTest, StoreErrorsAreNeverDenials) {
  // A failing binding read ends the call with the store's error, before the break-glass read.
  repo_.effectiveErr = base::Error(kStoreDown);
  auto e = authorize("doc.read");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(kStoreDown));
  EXPECT_EQ(repo_.breakGlassCalls, 0);

  repo_.effectiveErr.reset();
  // No binding grants here, so the break-glass read runs, and its failure comes back instead of a
  // denial.
  repo_.breakGlassErr = base::Error(kStoreDown);
  auto g = authorize("doc.read");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(kStoreDown));

  // A binding that grants decides before the failing break-glass read is needed.
  repo_.effective = {bind("binding-a", "reader")};
  auto granted = authorize("doc.read");
  ASSERT_TRUE(granted);
  EXPECT_TRUE(granted->Allowed);
}

TEST_F(ServiceTest, OrganizationUserBindingsChecksTheQuery) {
  // 0 and -1 are below the minimum of one, 2001 is past kMaxBindingListLimit, and "org" is too
  // short to be an identifier.
  for (int limit : {0, -1, 2001}) {
    auto r = service_->OrganizationUserBindings(ctx_, kOrg, limit);
    ASSERT_FALSE(r) << limit;
    EXPECT_EQ(r.error().Message(), "access: invalid organization binding query");
  }
  auto badOrg = service_->OrganizationUserBindings(ctx_, "org", 10);
  ASSERT_FALSE(badOrg);
  EXPECT_EQ(badOrg.error().Message(), "access: invalid organization binding query");
  EXPECT_EQ(repo_.Calls(), 0);

  repo_.members = {bind("binding-a", "reader")};
  // Both ends of the range reach the store, and the limit is passed on as given.
  for (int limit : {1, 2000}) {
    auto r = service_->OrganizationUserBindings(ctx_, kOrg, limit);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, repo_.members);
    EXPECT_EQ(repo_.membersLimit, limit);
  }
  // A store failure comes back with its own code.
  repo_.membersErr = base::Error(kStoreDown);
  auto failed = service_->OrganizationUserBindings(ctx_, kOrg, 5);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(kStoreDown));
}

RoleReplacement replacement() {
  // A valid request whose expected IDs arrive out of order, so the test can see the service sort
  // them.
  return RoleReplacement{kOrg, kUser, "writer", kActor, "request-1", {"binding-b", "binding-a"}};
}

TEST_F(ServiceTest, ReplacementBuildsTheBindingAndItsAudit) {
  const base::Time now = clock_.Now();
  auto r = service_->ReplaceOrganizationUserRole(ctx_, replacement());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(repo_.replaceCalls, 1);

  // The store receives the expected IDs sorted, plus the service's owner role for its owner rules.
  EXPECT_EQ(repo_.replaceExpected, (std::vector<std::string>{"binding-a", "binding-b"}));
  EXPECT_EQ(repo_.replaceOwnerRole, "owner");
  const Binding& b = repo_.replaceBinding;
  EXPECT_EQ(*r, b);
  // 24 characters is the length of 18 random bytes in unpadded base64url.
  EXPECT_EQ(b.ID.size(), 24u);
  EXPECT_TRUE(ValidIdentifier(b.ID));
  EXPECT_EQ(b.SubjectKind, "user");
  EXPECT_EQ(b.SubjectID, kUser);
  EXPECT_EQ(b.Role, "writer");
  EXPECT_EQ(b.Scope, (Scope{kOrg, "", "", ""}));
  EXPECT_EQ(b.GrantedBy, kActor);
  // Both timestamps equal the clock reading taken before the call.
  EXPECT_EQ(b.GrantedAt, now);

  const AuditEvent& a = repo_.replaceAudit;
  EXPECT_EQ(a.ID.size(), 24u);
  EXPECT_NE(a.ID, b.ID);
  EXPECT_EQ(a.OrganizationID, kOrg);
  EXPECT_EQ(a.ActorUserID, kActor);
  EXPECT_EQ(a.Action, "access.role.replace");
  EXPECT_EQ(a.ResourceType, "user");
  EXPECT_EQ(a.ResourceID, kUser);
  EXPECT_EQ(a.RequestID, "request-1");
  EXPECT_EQ(a.Summary, "Direct organization role replaced");
  EXPECT_EQ(a.CreatedAt, now);
}

TEST_F(ServiceTest, ReplacementValidation) {
  struct Case {
    const char* name;
    void (*mutate)(RoleReplacement&);
    std::string err;
  };
  // Each case breaks one field. The request ID fails at 129 characters or on a line break, an
  // empty role is unknown to the policy, and expected IDs fail at 17, on a repeat, or when one is
  // too short to be an identifier.
  const Case cases[] = {
      {"organization", [](RoleReplacement& r) { r.OrganizationID = "org"; },
       "access: invalid organization role replacement"},
      {"member", [](RoleReplacement& r) { r.UserID = ""; }, "access: invalid organization role replacement"},
      {"actor", [](RoleReplacement& r) { r.ActorUserID = "actor 00001"; },
       "access: invalid organization role replacement"},
      {"request ID bytes", [](RoleReplacement& r) { r.RequestID = std::string(129, 'r'); },
       "access: invalid organization role replacement"},
      {"request ID line", [](RoleReplacement& r) { r.RequestID = "a\nb"; },
       "access: invalid organization role replacement"},
      {"unknown role", [](RoleReplacement& r) { r.Role = "editor"; }, "access: unknown role"},
      {"empty role", [](RoleReplacement& r) { r.Role = ""; }, "access: unknown role"},
      {"seventeen expected",
       [](RoleReplacement& r) {
         r.ExpectedBindingIDs.clear();
         for (int i = 0; i < 17; ++i) r.ExpectedBindingIDs.push_back("binding-" + std::to_string(100 + i));
       },
       "access: invalid expected role bindings"},
      {"duplicate expected",
       [](RoleReplacement& r) {
         r.ExpectedBindingIDs = {"binding-a", "binding-b", "binding-a"};
       },
       "access: invalid expected role bindings"},
      {"malformed expected",
       [](RoleReplacement& r) {
         r.ExpectedBindingIDs = {"binding-a", "b"};
       },
       "access: invalid expected role bindings"},
  };
  for (const auto& c : cases) {
    RoleReplacement r = replacement();
    c.mutate(r);
    auto result = service_->ReplaceOrganizationUserRole(ctx_, r);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().Message(), c.err) << c.name;
  }
  EXPECT_EQ(repo_.Calls(), 0);
  // Every refusal happens before an identifier is drawn.
  EXPECT_EQ(random_.Reads(), 0u) << "nothing is drawn for an invalid request";

  // Limits that still pass: 16 expected IDs, a 128-byte request ID, no request ID, none expected.
  RoleReplacement r = replacement();
  r.ExpectedBindingIDs.clear();
  // Sixteen IDs given in descending order, binding-200 down to binding-185; the store must receive
  // them ascending.
  for (int i = 0; i < 16; ++i) r.ExpectedBindingIDs.push_back("binding-" + std::to_string(200 - i));
  r.RequestID = std::string(128, 'r');
  ASSERT_TRUE(service_->ReplaceOrganizationUserRole(ctx_, r));
  EXPECT_TRUE(std::is_sorted(repo_.replaceExpected.begin(), repo_.replaceExpected.end()));
  // An empty expected list and an empty request ID are both accepted.
  r.ExpectedBindingIDs.clear();
  r.RequestID.clear();
  ASSERT_TRUE(service_->ReplaceOrganizationUserRole(ctx_, r));
  EXPECT_TRUE(repo_.replaceExpected.empty());
}

TEST_F(ServiceTest, ReplacementNeedsAnOwnerRole) {
  // Rebuilds the service with no owner role, which New accepts; only replacement refuses it.
  build("");
  auto r = service_->ReplaceOrganizationUserRole(ctx_, replacement());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "access: owner role is required for role replacement");
  EXPECT_EQ(repo_.Calls(), 0);
}

TEST_F(ServiceTest, ReplacementWithoutRandomness) {
  base::FailingRandom failing(1);  // the binding ID is drawn, the audit ID is not
  auto s = New(repo_, {.Policy = docPolicy(), .Random = &failing, .Now = &clock_, .OwnerRole = "owner"});
  ASSERT_TRUE(s);
  auto r = (*s)->ReplaceOrganizationUserRole(ctx_, replacement());
  ASSERT_FALSE(r);
  // The random source's error stays inside the wrapped one, so Is still finds it, and the message
  // gains the service's prefix.
  EXPECT_TRUE(r.error().Is(base::ErrRandomFailed));
  EXPECT_TRUE(r.error().Message().starts_with("access: secure randomness unavailable: "));
  // Nothing reaches the store once a draw fails.
  EXPECT_EQ(repo_.Calls(), 0);
}

TEST_F(ServiceTest, ReplacementConflictsComeBackUnchanged) {
  // Each of the store's four conflict codes comes back with the same code and with that code's
  // text as its message, with no prefix added.
  for (const base::ErrorCode* code :
       {&ErrRoleBindingChanged, &ErrRoleUnchanged, &ErrOwnerApprovalRequired, &ErrLastDirectOwner}) {
    repo_.replaceErr = base::Error(*code);
    auto r = service_->ReplaceOrganizationUserRole(ctx_, replacement());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), code);
    EXPECT_EQ(r.error().Message(), code->Text());
  }
}

TEST_F(ServiceTest, SeedHandsOverThePolicy) {
  ASSERT_TRUE(service_->Seed(ctx_));
  // The stored policy equals the one the service was built from.
  EXPECT_EQ(repo_.seeded, docPolicy());
  repo_.seedErr = base::Error(kStoreDown);
  auto r = service_->Seed(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), &kStoreDown);
}

TEST(CanonicalBindingIDs, SortsAndChecks) {
  // Input order does not matter; the output is ascending.
  auto sorted = CanonicalBindingIDs({"binding-c", "binding-a", "binding-b"});
  ASSERT_TRUE(sorted);
  EXPECT_EQ(*sorted, (std::vector<std::string>{"binding-a", "binding-b", "binding-c"}));
  // Byte order: upper-case letters sort before lower-case ones.
  auto bytes = CanonicalBindingIDs({"binding-a", "Binding-z"});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->front(), "Binding-z");
  // An empty list of expected IDs is valid.
  EXPECT_TRUE(CanonicalBindingIDs({}));
}

}  // namespace
}  // namespace tavermoss::access
