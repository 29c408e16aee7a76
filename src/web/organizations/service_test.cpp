/*
 * Exercises the organizations service against in-memory repositories: which requests it refuses
 * before any store call, what it hands the store, and which audit event it builds. Each test
 * builds the service over a fake repository with the fixture clock and a random source. It shapes
 * a request from a valid baseline, then checks both the result and what the fake recorded. The
 * fakes' call counters are how the tests prove that a refused request never reached storage.
 * Membership lifecycle changes need both an owner role and a repository offering the guarded
 * interface, and separate tests show the refusal when either is missing.
 */
#include "web/organizations/service.h"

#include "base/encoding/encoding.h"
#include "web/organizations/test_support.h"

#include <gtest/gtest.h>

#include <functional>

namespace tavermoss::organizations {
namespace {

using namespace std::chrono_literals;
using testing::FakeOptimisticRepository;
using testing::FakeRepository;

// These identifiers pass the service's identifier checks; tests spoil them with spaces or by
// cutting them short ("org", "m") to get a refusal.
const std::string kOrg = "org-home-0001";
const std::string kActor = "actor-000001";
const std::string kMember = "member-00001";

// SetUp runs before each test, so service_ always starts over a fresh repo_ with zeroed counters;
// tests needing another owner role or repository build their own through make.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { service_ = make(repo_, "owner"); }

  // Falls back to the fixture's random source when none is given and always uses the fixture
  // clock, so timestamps can be compared with clock_.Now(). A failed New is recorded as a test
  // failure but still returns nullptr, which callers check with ASSERT_NE before use.
  std::unique_ptr<Service> make(Repository& repo, std::string ownerRole, base::Random* random = nullptr) {
    auto s =
        New(repo, {.Random = random != nullptr ? random : &random_, .Now = &clock_, .OwnerRole = std::move(ownerRole)});
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  // A request that passes every check, with a 24-hour lifetime; tests change one field at a time
  // so each refusal can be tied to that field.
  InvitationRequest request() {
    return {.OrganizationID = kOrg,
            .Email = "guest@example.test",
            .InvitedByUserID = kActor,
            .DirectRole = {},
            .TeamIDs = {},
            .Lifetime = 24h};
  }

  base::Context ctx_ = base::Context::Background();
  base::FakeClock clock_;
  base::SeededRandom random_{7};
  // The optimistic fake, so the guarded membership changes are available to service_.
  FakeOptimisticRepository repo_;
  std::unique_ptr<Service> service_;
};

TEST_F(ServiceTest, NewChecksItsSettings) {
  // Each of these is refused: an upper-case letter, a single character, an inner space.
  for (std::string role : {"Owner", "o", "own er"}) {
    auto bad = New(repo_, {.OwnerRole = role});
    ASSERT_FALSE(bad) << role;
    EXPECT_EQ(bad.error().Message(), "organizations: owner role is invalid");
  }
  // Empty settings are accepted, as is a plain lower-case role.
  EXPECT_TRUE(New(repo_, {}));
  EXPECT_TRUE(New(repo_, {.OwnerRole = "owner"}));
}

// ---- invitations ----

TEST_F(ServiceTest, InviteNormalizesTheRequestAndHandsTheStoreTheInvitationAndItsEvent) {
  InvitationRequest req = request();
  req.Email = " \t Guest.Person@EXAMPLE.Test \n";
  req.DirectRole = "  author ";
  // Teams are given out of order to show they are stored as given, not sorted.
  req.TeamIDs = {"team-bbbbbb", "team-aaaaaa"};
  auto made = service_->InviteWithAccess(ctx_, req);
  ASSERT_TRUE(made) << made.error().Message();

  const std::string& secret = made->Secret;
  // 43 unpadded base64 characters carry 32 bytes (43 × 6 = 258 bits, the last 2 unused).
  EXPECT_EQ(secret.size(), 43u);
  EXPECT_TRUE(base::encoding::DecodeBase64RawURL(secret));
  const Invitation& inv = made->Invitation;
  // The invitation returned to the caller must be exactly the one handed to CreateInvitation.
  EXPECT_EQ(inv, repo_.created);
  EXPECT_EQ(inv.ID.size(), 24u);
  EXPECT_TRUE(ValidIdentifier(inv.ID));
  // The store keeps the digest of the secret; the returned secret must hash to it.
  EXPECT_EQ(inv.Digest, *SecretDigest(secret));
  EXPECT_EQ(inv.OrganizationID, kOrg);
  EXPECT_EQ(inv.Email, "guest.person@example.test");
  EXPECT_EQ(inv.InvitedByUserID, kActor);
  EXPECT_EQ(inv.DirectRole, "author");
  EXPECT_EQ(inv.TeamIDs, req.TeamIDs);
  EXPECT_EQ(inv.CreatedAt, clock_.Now());
  EXPECT_EQ(inv.ExpiresAt, clock_.Now() + 24h);
  // Zero times mean the invitation is neither used nor revoked yet.
  EXPECT_EQ(inv.UsedAt, base::Time{});
  EXPECT_EQ(inv.RevokedAt, base::Time{});
  // The configured owner role travels with the create call to the store.
  EXPECT_EQ(repo_.ownerRole, "owner");

  const AuditEvent& ev = repo_.event;
  EXPECT_EQ(ev.ID.size(), 24u);
  // The audit event draws its own ID, distinct from the invitation's.
  EXPECT_NE(ev.ID, inv.ID);
  EXPECT_EQ(ev.OrganizationID, kOrg);
  EXPECT_EQ(ev.ActorUserID, kActor);
  EXPECT_EQ(ev.Action, "invitation.create");
  EXPECT_EQ(ev.ResourceType, "invitation");
  EXPECT_EQ(ev.ResourceID, inv.ID);
  // InviteWithAccess takes no request ID, so the event's stays empty.
  EXPECT_EQ(ev.RequestID, "");
  EXPECT_EQ(ev.Summary, "Organization invitation created");
  EXPECT_EQ(ev.CreatedAt, clock_.Now());

  // Two invitations never share a secret or an ID.
  auto other = service_->InviteWithAccess(ctx_, request());
  ASSERT_TRUE(other);
  EXPECT_NE(other->Secret, secret);
  EXPECT_NE(other->Invitation.ID, inv.ID);
}

TEST_F(ServiceTest, InviteRefusesMalformedRequestsBeforeTheStore) {
  // Sixteen and seventeen distinct team IDs straddle the limit of sixteen teams per invitation.
  std::vector<std::string> sixteen, seventeen;
  for (int i = 0; i < 17; ++i) {
    seventeen.push_back("team-" + std::to_string(100000 + i));
    if (i < 16) sixteen.push_back(seventeen.back());
  }
  // ok says whether the service must accept the shaped request with exactly one create call, or
  // refuse it with the generic invalid-invitation message and no store call.
  struct Case {
    const char* name;
    std::function<void(InvitationRequest&)> shape;
    bool ok;
  };
  // A second @ is not refused. The length limit is 320 bytes: 308 letters plus the 12 of
  // "@example.com" pass, 309 fail. Lifetimes run from 5 minutes to 30 days (720h) inclusive. A
  // blank direct role means none, while a given one must be lower-case and longer than one
  // character.
  const std::vector<Case> cases = {
      {"two @ signs", [](auto& r) { r.Email = "a@b@example.test"; }, true},
      {"no @", [](auto& r) { r.Email = "guest.example.test"; }, false},
      {"320 bytes", [](auto& r) { r.Email = std::string(308, 'a') + "@example.com"; }, true},
      {"321 bytes", [](auto& r) { r.Email = std::string(309, 'a') + "@example.com"; }, false},
      {"blank address", [](auto& r) { r.Email = "   "; }, false},
      {"address with NUL", [](auto& r) { r.Email = std::string("a@b\0c", 5); }, false},
      {"address with inner LF", [](auto& r) { r.Email = "a@b\nc"; }, false},
      {"lifetime 5 minutes", [](auto& r) { r.Lifetime = 5min; }, true},
      {"lifetime 30 days", [](auto& r) { r.Lifetime = 720h; }, true},
      {"lifetime 4:59", [](auto& r) { r.Lifetime = 4min + 59s; }, false},
      {"lifetime 30 days and a second", [](auto& r) { r.Lifetime = 720h + 1s; }, false},
      {"lifetime zero", [](auto& r) { r.Lifetime = {}; }, false},
      {"16 teams", [&](auto& r) { r.TeamIDs = sixteen; }, true},
      {"17 teams", [&](auto& r) { r.TeamIDs = seventeen; }, false},
      {"a team twice",
       [](auto& r) {
         // Duplicate team IDs are refused even though each is well formed.
         r.TeamIDs = {"team-aaaaaa", "team-aaaaaa"};
       },
       false},
      {"malformed team", [](auto& r) { r.TeamIDs = {"team a"}; }, false},
      {"role with an upper-case letter", [](auto& r) { r.DirectRole = "Author"; }, false},
      {"one-character role", [](auto& r) { r.DirectRole = "a"; }, false},
      {"blank role means none", [](auto& r) { r.DirectRole = "   "; }, true},
      {"malformed organization", [](auto& r) { r.OrganizationID = "org"; }, false},
      {"malformed inviter", [](auto& r) { r.InvitedByUserID = "actor 000001"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InvitationRequest req = request();
    c.shape(req);
    // Counted relative to before, because create calls from earlier accepted cases pile up in the
    // shared repo_.
    const int before = repo_.createCalls;
    auto made = service_->InviteWithAccess(ctx_, req);
    if (c.ok) {
      EXPECT_TRUE(made) << made.error().Message();
      EXPECT_EQ(repo_.createCalls, before + 1);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().Message(), "organizations: invalid invitation");
      EXPECT_EQ(repo_.createCalls, before);
    }
  }
}

TEST_F(ServiceTest, ARandomnessFailureStopsTheOperationBeforeTheStore) {
  // The invitation ID, the secret and the event ID are drawn in turn; each may fail.
  for (std::size_t okReads : {0u, 1u, 2u}) {
    SCOPED_TRACE(okReads);
    base::FailingRandom failing(okReads);
    // Each pass uses its own repository so repo.calls starts at zero.
    FakeOptimisticRepository repo;
    auto service = make(repo, "owner", &failing);
    ASSERT_NE(service, nullptr);
    auto made = service->InviteWithAccess(ctx_, request());
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().Is(base::ErrRandomFailed));
    // rfind at position 0 is a starts-with test: the message keeps the service's prefix and adds
    // the cause after it.
    EXPECT_EQ(made.error().Message().rfind("organizations: secure randomness unavailable: ", 0), 0u)
        << made.error().Message();
    // No store call at all, so nothing partly built is ever saved.
    EXPECT_EQ(repo.calls, 0);
  }
}

TEST_F(ServiceTest, StoreErrorsComeBackUnchanged) {
  // Each store failure set on the fake must come back with the same error code, for create, revoke
  // and status change alike.
  repo_.createErr = base::Error(ErrOwnerAuthorityRequired);
  auto made = service_->InviteWithAccess(ctx_, request());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Code(), &ErrOwnerAuthorityRequired);

  repo_.revokeErr = base::Error(ErrInvitationNotFound);
  auto revoked = service_->RevokeInvitation(ctx_, kOrg, "invite-000001", kActor, "");
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().Code(), &ErrInvitationNotFound);

  repo_.changeErr = base::Error(ErrLastOwner);
  auto changed = service_->ChangeMembershipStatus(ctx_, {.OrganizationID = kOrg,
                                                         .UserID = kMember,
                                                         .ExpectedStatus = "active",
                                                         .Status = "suspended",
                                                         .ActorUserID = kActor,
                                                         .RequestID = {}});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Code(), &ErrLastOwner);
}

TEST_F(ServiceTest, AcceptReadsTheOpenInvitationAndAcceptsItWithItsEvent) {
  // The stored invitation belongs to another organization than the fixture's, so the event's
  // organization must come from the store read, not from any input.
  repo_.open.ID = "invite-000001";
  repo_.open.OrganizationID = "org-other-01";
  // The secret's alphabet is not checked, so any 43 characters will do.
  const std::string secret(43, 'S');
  ASSERT_TRUE(service_->AcceptInvitation(ctx_, secret, kMember));

  // One lookup by digest, then one accept with the same digest and the clock's time; the accepting
  // user is also the event's actor.
  EXPECT_EQ(repo_.byDigestCalls, 1);
  EXPECT_EQ(repo_.acceptCalls, 1);
  EXPECT_EQ(repo_.digest, *SecretDigest(secret));
  EXPECT_EQ(repo_.userID, kMember);
  EXPECT_EQ(repo_.now, clock_.Now());
  const AuditEvent& ev = repo_.event;
  EXPECT_EQ(ev.OrganizationID, "org-other-01");
  EXPECT_EQ(ev.ActorUserID, kMember);
  EXPECT_EQ(ev.Action, "invitation.accept");
  EXPECT_EQ(ev.ResourceType, "invitation");
  EXPECT_EQ(ev.ResourceID, "invite-000001");
  EXPECT_EQ(ev.Summary, "Organization invitation accepted");
  EXPECT_EQ(ev.RequestID, "");
}

TEST_F(ServiceTest, AcceptRefusesMalformedInputWithoutAStoreRead) {
  struct Case {
    const char* name;
    std::string secret;
    std::string user;
  };
  // Secret length must be 32 to 128 characters, so 31 and 129 fail, as does empty. Every malformed
  // input reports ErrInvitationNotFound, the same code as an unknown invitation.
  const std::vector<Case> cases = {
      {"31 characters", std::string(31, 'a'), kMember},
      {"129 characters", std::string(129, 'a'), kMember},
      {"empty", "", kMember},
      {"malformed user", std::string(43, 'a'), "member 01"},
  };
  for (const auto& c : cases) {
    auto refused = service_->AcceptInvitation(ctx_, c.secret, c.user);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().Code(), &ErrInvitationNotFound) << c.name;
  }
  EXPECT_EQ(repo_.calls, 0);
  // Gives the lookup an invitation to return for the boundary cases below.
  repo_.open.ID = "invite-000001";
  repo_.open.OrganizationID = kOrg;
  // Neither is the alphabet examined: 32 and 128 characters of anything reach the store.
  EXPECT_TRUE(service_->AcceptInvitation(ctx_, std::string(32, '!'), kMember));
  EXPECT_TRUE(service_->AcceptInvitation(ctx_, std::string(128, '~'), kMember));
}

TEST_F(ServiceTest, AnInvitationTheStoreDoesNotFindIsNeverAccepted) {
  // A failed lookup must stop the operation before the store's AcceptInvitation.
  repo_.byDigestErr = base::Error(ErrInvitationNotFound);
  auto refused = service_->AcceptInvitation(ctx_, std::string(43, 'a'), kMember);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), &ErrInvitationNotFound);
  EXPECT_EQ(repo_.acceptCalls, 0);
}

TEST_F(ServiceTest, RevokeBuildsItsEventAndPassesTheOwnerRoleAndTime) {
  // The request ID, unlike in invitation creation, is passed through to the event.
  ASSERT_TRUE(service_->RevokeInvitation(ctx_, kOrg, "invite-000001", kActor, "req-123"));
  EXPECT_EQ(repo_.organizationID, kOrg);
  EXPECT_EQ(repo_.invitationID, "invite-000001");
  EXPECT_EQ(repo_.ownerRole, "owner");
  EXPECT_EQ(repo_.now, clock_.Now());
  EXPECT_EQ(repo_.event.Action, "invitation.revoke");
  EXPECT_EQ(repo_.event.ActorUserID, kActor);
  EXPECT_EQ(repo_.event.ResourceID, "invite-000001");
  EXPECT_EQ(repo_.event.RequestID, "req-123");
  EXPECT_EQ(repo_.event.Summary, "Organization invitation revoked");

  // Each tuple spoils one argument: a short organization, a short invitation ID, an empty actor, a
  // 129-character request ID, a request ID with a line feed. All share one message.
  for (auto [org, id, actor, request] : std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"org", "invite-000001", kActor, ""},
           {kOrg, "invite", kActor, ""},
           {kOrg, "invite-000001", "", ""},
           {kOrg, "invite-000001", kActor, std::string(129, 'r')},
           {kOrg, "invite-000001", kActor, "req\n1"}}) {
    auto refused = service_->RevokeInvitation(ctx_, org, id, actor, request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "organizations: invalid invitation revocation");
  }
}

// ---- lists ----

TEST_F(ServiceTest, ListsCheckTheirQueries) {
  // Member lists take limits 1 to 2000 and invitation lists 1 to 1000; repo_.limit shows the limit
  // is passed on unchanged.
  EXPECT_TRUE(service_->Members(ctx_, kOrg, 1));
  EXPECT_TRUE(service_->Members(ctx_, kOrg, 2000));
  EXPECT_EQ(repo_.limit, 2000);
  EXPECT_TRUE(service_->Invitations(ctx_, kOrg, 1000));
  EXPECT_EQ(repo_.limit, 1000);
  EXPECT_TRUE(service_->Memberships(ctx_, kMember));
  // Snapshot of the call count, so the refusals below can be shown to add none.
  const int calls = repo_.calls;

  for (int limit : {0, 2001}) {
    auto bad = service_->Members(ctx_, kOrg, limit);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "organizations: invalid member query");
  }
  EXPECT_FALSE(service_->Members(ctx_, "org", 10));
  for (int limit : {0, 1001}) {
    auto bad = service_->Invitations(ctx_, kOrg, limit);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "organizations: invalid invitation query");
  }
  auto user = service_->Memberships(ctx_, "member");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().Message(), "organizations: invalid user");
  EXPECT_EQ(repo_.calls, calls);
}

// ---- membership changes ----

TEST_F(ServiceTest, StatusChangeBuildsItsEvent) {
  const MembershipStatusChange change{.OrganizationID = kOrg,
                                      .UserID = kMember,
                                      .ExpectedStatus = "active",
                                      .Status = "suspended",
                                      .ActorUserID = kActor,
                                      .RequestID = "req-1"};
  // Action and summary are built from the new status: "suspended" gives "membership.suspended" and
  // "Organization membership set to suspended". The resource is the member's user ID.
  ASSERT_TRUE(service_->ChangeMembershipStatus(ctx_, change));
  ASSERT_TRUE(repo_.change);
  EXPECT_EQ(repo_.change->Status, "suspended");
  EXPECT_EQ(repo_.ownerRole, "owner");
  const AuditEvent& ev = repo_.event;
  EXPECT_EQ(ev.OrganizationID, kOrg);
  EXPECT_EQ(ev.ActorUserID, kActor);
  EXPECT_EQ(ev.Action, "membership.suspended");
  EXPECT_EQ(ev.ResourceType, "membership");
  EXPECT_EQ(ev.ResourceID, kMember);
  EXPECT_EQ(ev.RequestID, "req-1");
  EXPECT_EQ(ev.Summary, "Organization membership set to suspended");
  EXPECT_EQ(ev.CreatedAt, clock_.Now());

  // Removal needs only the expected current status and gets a fixed action and summary.
  ASSERT_TRUE(service_->RemoveMembershipIfCurrent(ctx_, {.OrganizationID = kOrg,
                                                         .UserID = kMember,
                                                         .ExpectedStatus = "suspended",
                                                         .ActorUserID = kActor,
                                                         .RequestID = {}}));
  EXPECT_EQ(repo_.event.Action, "membership.remove");
  EXPECT_EQ(repo_.event.Summary, "Organization membership removed");
  EXPECT_EQ(repo_.event.ResourceID, kMember);
}

TEST_F(ServiceTest, MalformedMembershipChangesAreRefusedBeforeTheStore) {
  const MembershipStatusChange good{.OrganizationID = kOrg,
                                    .UserID = kMember,
                                    .ExpectedStatus = "active",
                                    .Status = "suspended",
                                    .ActorUserID = kActor,
                                    .RequestID = {}};
  // Each lambda spoils one field of an otherwise valid change, and the index in the failure
  // message names which. "archived" is not an accepted status, and request IDs over 128 characters
  // or with a carriage return are refused.
  const std::vector<std::function<void(MembershipStatusChange&)>> spoils = {
      [](auto& c) { c.ExpectedStatus = "suspended"; },  // equal to the new status
      [](auto& c) { c.Status = "archived"; },
      [](auto& c) { c.ExpectedStatus = ""; },
      [](auto& c) { c.UserID = "m"; },
      [](auto& c) { c.ActorUserID = ""; },
      [](auto& c) { c.OrganizationID = "org home 1"; },
      [](auto& c) { c.RequestID = std::string(129, 'r'); },
      [](auto& c) { c.RequestID = "a\rb"; },
  };
  for (std::size_t i = 0; i < spoils.size(); ++i) {
    MembershipStatusChange c = good;
    spoils[i](c);
    auto refused = service_->ChangeMembershipStatus(ctx_, c);
    ASSERT_FALSE(refused) << i;
    EXPECT_EQ(refused.error().Message(), "organizations: invalid membership status change") << i;
  }
  // Removals are refused for an unaccepted or empty expected status, a malformed user, or a
  // request ID over 128 characters.
  const std::vector<MembershipRemoval> removals = {
      {kOrg, kMember, "archived", kActor, ""},
      {kOrg, kMember, "", kActor, ""},
      {kOrg, "m", "active", kActor, ""},
      {kOrg, kMember, "active", kActor, std::string(129, 'r')},
  };
  for (const auto& r : removals) {
    auto refused = service_->RemoveMembershipIfCurrent(ctx_, r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "organizations: invalid membership removal");
  }
  // Counts across both loops: nothing reached the store.
  EXPECT_EQ(repo_.calls, 0);
}

TEST_F(ServiceTest, WithoutAnOwnerRoleMembershipChangesRefuseWhileInvitationsWork) {
  FakeOptimisticRepository repo;
  // New accepts an empty owner role. The guarded membership changes then refuse without a store
  // call, while invitations still go through with the empty role passed along.
  auto service = make(repo, "");
  ASSERT_NE(service, nullptr);
  auto changed = service->ChangeMembershipStatus(ctx_, {.OrganizationID = kOrg,
                                                        .UserID = kMember,
                                                        .ExpectedStatus = "active",
                                                        .Status = "suspended",
                                                        .ActorUserID = kActor,
                                                        .RequestID = {}});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(), "organizations: owner role is required for membership lifecycle changes");
  auto removed = service->RemoveMembershipIfCurrent(
      ctx_,
      {.OrganizationID = kOrg, .UserID = kMember, .ExpectedStatus = "active", .ActorUserID = kActor, .RequestID = {}});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Message(), "organizations: owner role is required for membership lifecycle changes");
  EXPECT_EQ(repo.calls, 0);

  ASSERT_TRUE(service->InviteWithAccess(ctx_, request()));
  EXPECT_EQ(repo.ownerRole, "");
}

TEST_F(ServiceTest, ARepositoryWithoutTheGuardedChangesIsRefused) {
  // FakeRepository lacks the guarded interface, so both changes fail with
  // ErrOptimisticMembershipUnsupported before any store call, even with an owner role set.
  FakeRepository plain;
  auto service = make(plain, "owner");
  ASSERT_NE(service, nullptr);
  auto changed = service->ChangeMembershipStatus(ctx_, {.OrganizationID = kOrg,
                                                        .UserID = kMember,
                                                        .ExpectedStatus = "suspended",
                                                        .Status = "active",
                                                        .ActorUserID = kActor,
                                                        .RequestID = {}});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Code(), &ErrOptimisticMembershipUnsupported);
  auto removed = service->RemoveMembershipIfCurrent(
      ctx_,
      {.OrganizationID = kOrg, .UserID = kMember, .ExpectedStatus = "active", .ActorUserID = kActor, .RequestID = {}});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Code(), &ErrOptimisticMembershipUnsupported);
  EXPECT_EQ(plain.calls, 0);
}

}  // namespace
}  // namespace tavermoss::organizations
