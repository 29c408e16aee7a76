/*
 * Tests the invitation operations of OrganizationsRepository against a real SQLite store set up by
 * the OrganizationsStoreTest fixture: creation, reading by digest, acceptance, listing,
 * revocation, audit failure inside the transaction, and concurrent acceptance. SetUp seeds an
 * owner, a member and a guest account without membership. Helpers build an invitation from the
 * member to the guest's address, together with matching audit events. Most tests compare table
 * counts before and after a call; Snapshot groups the counts that a refused acceptance must leave
 * unchanged. Each invitation in a test gets its own digest fill, so token hashes do not collide.
 */
#include "web/authsqlite/organizations_repository.h"

#include "web/authsqlite/organizations_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <thread>

namespace tavermoss::authsqlite {
namespace {

using organizations::ErrInvitationNotFound;
using organizations::ErrMembershipNotFound;
using organizations::ErrOwnerAuthorityRequired;
using organizations::ErrTeamNotFound;
using organizations::Invitation;
using testing::At;
using testing::kOrg;
using testing::kOwnerRole;

// Each ID is at least 8 bytes and passes opaqueID. SetUp makes kOwner an owner and kMember a
// site-admin, and gives kGuest only a user account.
const std::string kOwner = "owner-aaaaaa";
const std::string kMember = "member-00001";
const std::string kGuest = "guest-000001";

class InvitationsRepositoryTest : public testing::OrganizationsStoreTest {
 protected:
  void SetUp() override {
    OrganizationsStoreTest::SetUp();
    // Stops when the base fixture failed, since the inserts below need its store.
    if (HasFatalFailure()) return;
    addActiveMember(kOwner, "owner");
    // kMember is the default inviter. The tests show it can invite and revoke, but cannot grant or
    // revoke the owner role.
    addActiveMember(kMember, "site-admin");
    // The invited person has an account, but no membership yet.
    testing::UserRow guest;
    guest.id = kGuest;
    guest.username = "guest";
    guest.email = "Guest.Person@Example.TEST";  // stored normalized as the account code does
    insertUser(guest);
  }

  // An invitation by the member, created at At(0) and open for one hour.
  Invitation invitation(std::string_view id = "invite-id-0001", std::uint8_t digestFill = 1) {
    // The address is given already normalized and matches the guest's account, so acceptance by
    // kGuest finds it.
    return openInvitation(std::string(id), digestFill, kMember, "guest.person@example.test");
  }

  organizations::AuditEvent createEvent(const Invitation& inv, std::string_view id = "audit-create-1") {
    // No request ID; the creation test checks that request_id is stored as NULL. The actor is the
    // invitation's inviter.
    return event(id, inv.InvitedByUserID, "invitation.create", "invitation", inv.ID, {}, 0);
  }
  organizations::AuditEvent acceptEvent(std::string_view invitationID = "invite-id-0001",
                                        std::string_view id = "audit-accept-1") {
    // Acceptance events are by kGuest and default to invite-id-0001, the ID that invitation()
    // uses.
    return event(id, kGuest, "invitation.accept", "invitation", invitationID, {}, 60);
  }
  organizations::AuditEvent revokeEvent(std::string_view actor, std::string_view invitationID = "invite-id-0001",
                                        std::string_view id = "audit-revoke-1") {
    // Revocation events carry request ID req-9, which the first revocation test looks for.
    return event(id, actor, "invitation.revoke", "invitation", invitationID, "req-9", 60);
  }

  void create(const Invitation& inv) {
    // The audit ID is derived from the invitation ID, so audit IDs differ across several creations
    // in one test.
    auto made = repo().CreateInvitation(ctx_, inv, kOwnerRole, createEvent(inv, "audit-create-" + inv.ID));
    // ASSERT_TRUE inside a helper returns only from create; the calling test goes on.
    ASSERT_TRUE(made) << made.error().Message();
  }

  base::Result<void> accept(std::uint8_t digestFill = 1, std::int64_t at = 60, std::string_view user = kGuest) {
    // The defaults (first digest, At(60), kGuest) are the acceptance that succeeds.
    return repo().AcceptInvitation(ctx_, testing::DigestOf(digestFill), user, At(at), acceptEvent());
  }

  // What a refused acceptance must leave: no membership, team membership, binding, use or
  // audit row beyond what was there.
  struct Snapshot {
    // used counts invitations with used_at set, so a claim that was rolled back leaves it
    // unchanged.
    std::int64_t memberships, teamMembers, bindings, used, audits;
    // Defaulted equality lets one EXPECT_EQ compare all five counts.
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };
  Snapshot snapshot() {
    return {count("SELECT COUNT(*) FROM qmv_organization_memberships"), count("SELECT COUNT(*) FROM qmv_team_members"),
            count("SELECT COUNT(*) FROM qmv_access_bindings"),
            count("SELECT COUNT(*) FROM qmv_organization_invitations WHERE used_at IS NOT NULL"), auditCount()};
  }
};

// ---- creation ----

TEST_F(InvitationsRepositoryTest, CreateStoresTheInvitationWithItsAuditAndReadsItBackByDigest) {
  Invitation inv = invitation();
  inv.Email = " Guest.Person@EXAMPLE.test";  // the store normalizes once more
  create(inv);

  // An invitation without teams stores the literal null; CAST reads the blob column as text.
  EXPECT_EQ(one<std::string>("SELECT CAST(team_ids_json AS TEXT) FROM qmv_organization_invitations").value_or(""),
            "null");
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_audit_events WHERE action='invitation.create' AND "
                  "resource_id='invite-id-0001' AND actor_user_id='member-00001' AND request_id IS NULL"),
            1);

  auto found = repo().InvitationByDigest(ctx_, testing::DigestOf(1), At(10));
  ASSERT_TRUE(found) << found.error().Message();
  // The read-back equals an invitation built with the already-normalized address, which shows the
  // padded, mixed-case address was stored normalized.
  Invitation want = invitation();
  EXPECT_EQ(*found, want);
}

TEST_F(InvitationsRepositoryTest, CreateStoresTheTeamListInOrder) {
  // Teams are added out of alphabetical order, so the assertions below show that caller order is
  // kept, not sorted order.
  addTeam("team-bbbbbb");
  addTeam("team-aaaaaa");
  Invitation inv = invitation();
  inv.TeamIDs = {"team-bbbbbb", "team-aaaaaa"};
  create(inv);
  EXPECT_EQ(one<std::string>("SELECT CAST(team_ids_json AS TEXT) FROM qmv_organization_invitations").value_or(""),
            R"(["team-bbbbbb","team-aaaaaa"])");
  auto found = repo().InvitationByDigest(ctx_, testing::DigestOf(1), At(10));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->TeamIDs, inv.TeamIDs);
}

TEST_F(InvitationsRepositoryTest, AMalformedInvitationIsRefusedBeforeAnyStatement) {
  struct Case {
    const char* name;
    // spoil changes the invitation, its audit event or the owner role that is passed to
    // CreateInvitation.
    std::function<void(Invitation&, organizations::AuditEvent&, std::string&)> spoil;
  };
  std::vector<std::string> seventeen;
  // Seventeen valid, distinct IDs, one over the limit, so only the count can fail.
  for (int i = 0; i < 17; ++i) seventeen.push_back("team-" + std::to_string(100000 + i));
  const std::vector<Case> cases = {
      {"17 teams", [&](auto& inv, auto&, auto&) { inv.TeamIDs = seventeen; }},
      {"a team twice",
       [](auto& inv, auto&, auto&) {
         // A valid ID given twice is refused for the repeat alone.
         inv.TeamIDs = {"team-aaaaaa", "team-aaaaaa"};
       }},
      {"malformed team", [](auto& inv, auto&, auto&) { inv.TeamIDs = {"team"}; }},
      {"expiry at creation", [](auto& inv, auto&, auto&) { inv.ExpiresAt = inv.CreatedAt; }},
      {"expiry in the creation second",
       [](auto& inv, auto&, auto&) { inv.ExpiresAt = inv.CreatedAt + std::chrono::milliseconds(500); }},
      {"no creation time", [](auto& inv, auto&, auto&) { inv.CreatedAt = {}; }},
      {"already used", [](auto& inv, auto&, auto&) { inv.UsedAt = At(1); }},
      {"already revoked", [](auto& inv, auto&, auto&) { inv.RevokedAt = At(1); }},
      {"zero digest", [](auto& inv, auto&, auto&) { inv.Digest = {}; }},
      {"empty address", [](auto& inv, auto&, auto&) { inv.Email.clear(); }},
      {"address over 320 bytes", [](auto& inv, auto&, auto&) { inv.Email = std::string(317, 'a') + "@b.c"; }},
      {"address with LF", [](auto& inv, auto&, auto&) { inv.Email = "a@b\n.c"; }},
      {"role not a name", [](auto& inv, auto&, auto&) { inv.DirectRole = "Owner"; }},
      {"owner role not a name", [](auto&, auto&, auto& role) { role = "own er"; }},
      {"malformed ID", [](auto& inv, auto& ev, auto&) { inv.ID = ev.ResourceID = "id"; }},
      {"event of another organization", [](auto&, auto& ev, auto&) { ev.OrganizationID = "org-other-01"; }},
      {"event without actor", [](auto&, auto& ev, auto&) { ev.ActorUserID.clear(); }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh valid invitation and event, so only the one spoiled field
    // differs.
    Invitation inv = invitation();
    organizations::AuditEvent ev = createEvent(inv);
    std::string role(kOwnerRole);
    c.spoil(inv, ev, role);
    auto refused = repo().CreateInvitation(ctx_, inv, role, ev);
    ASSERT_FALSE(refused) << c.name;
    // Every refusal carries the same generic message, whichever check failed.
    EXPECT_EQ(refused.error().Message(), "authsqlite: invalid invitation") << c.name;
  }
  // No case wrote anything: no invitation row and no audit row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_organization_invitations"), 0);
  EXPECT_EQ(auditCount(), 0);
}

TEST_F(InvitationsRepositoryTest, CreateAppliesTheActorLockTheOwnerRuleAndTheTeamCheck) {
  addTeam("team-home-01");
  // An archived team of the home organization and an active team of another organization both fail
  // the team check.
  addTeam("team-archived", "archived");
  addOrganization("org-other-01");
  addTeam("team-other-1", "active", "org-other-01");

  struct Case {
    const char* name;
    std::string inviter;
    std::string role;
    std::vector<std::string> teams;
    const base::ErrorCode* want;  // null: created
  };
  const std::vector<Case> cases = {
      {"owner role by a non-owner", kMember, "owner", {}, &ErrOwnerAuthorityRequired},
      {"owner role by an owner", kOwner, "owner", {}, nullptr},
      {"another role by a non-owner", kMember, "site-admin", {}, nullptr},
      {"no role by a non-owner", kMember, "", {"team-home-01"}, nullptr},
      {"archived team", kMember, "", {"team-home-01", "team-archived"}, &ErrTeamNotFound},
      {"team of another organization", kMember, "", {"team-other-1"}, &ErrTeamNotFound},
      {"missing team", kMember, "", {"team-missing"}, &ErrTeamNotFound},
      {"inviter without membership", kGuest, "", {}, &ErrMembershipNotFound},
  };
  // Each case gets its own digest fill and ID, so successful creations do not collide on
  // token_hash.
  std::uint8_t fill = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Invitation inv = invitation("invite-" + std::to_string(fill) + "-0001", fill);
    ++fill;
    inv.InvitedByUserID = c.inviter;
    inv.DirectRole = c.role;
    inv.TeamIDs = c.teams;
    // Counting before and after shows that a refusal writes no row and a success writes exactly
    // one.
    const std::int64_t before = count("SELECT COUNT(*) FROM qmv_organization_invitations");
    auto made = repo().CreateInvitation(ctx_, inv, kOwnerRole, createEvent(inv, "audit-" + inv.ID));
    if (c.want == nullptr) {
      EXPECT_TRUE(made) << made.error().Message();
      EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_organization_invitations"), before + 1);
    } else {
      ASSERT_FALSE(made);
      EXPECT_TRUE(made.error().Is(*c.want)) << made.error().Message();
      EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_organization_invitations"), before);
    }
  }

  // A suspended inviter, or one in an archived organization, invites nobody.
  exec("UPDATE qmv_organization_memberships SET status='suspended' WHERE user_id=?", kMember);
  // With kMember suspended, the same creation that succeeded earlier now fails.
  auto suspended = repo().CreateInvitation(ctx_, invitation("invite-susp-01", 40), kOwnerRole,
                                           createEvent(invitation("invite-susp-01", 40), "audit-susp-01"));
  ASSERT_FALSE(suspended);
  EXPECT_TRUE(suspended.error().Is(ErrMembershipNotFound));
}

TEST_F(InvitationsRepositoryTest, ADuplicateDigestIsTheDatabasesConstraintError) {
  create(invitation("invite-id-0001", 1));
  Invitation again = invitation("invite-id-0002", 1);
  // Same digest fill as the first invitation, so the two stored token hashes collide.
  auto dup = repo().CreateInvitation(ctx_, again, kOwnerRole, createEvent(again, "audit-create-2"));
  ASSERT_FALSE(dup);
  // The constraint error comes through unchanged, and the failed creation's audit row is not kept,
  // so one audit row remains.
  EXPECT_TRUE(base::sqlite::HasCode(dup.error(), base::sqlite::kConstraint)) << dup.error().Message();
  EXPECT_EQ(auditCount(), 1);
}

// ---- reading by digest ----

TEST_F(InvitationsRepositoryTest, OnlyAnOpenInvitationIsReadByDigest) {
  create(invitation("invite-id-0001", 1));
  create(invitation("invite-id-0002", 2));
  create(invitation("invite-id-0003", 3));
  // Used and revoked are set directly in the table, so reading by digest is tested apart from
  // acceptance and revocation.
  exec("UPDATE qmv_organization_invitations SET used_at=5 WHERE id='invite-id-0002'");
  exec("UPDATE qmv_organization_invitations SET revoked_at=5 WHERE id='invite-id-0003'");

  // At(3599) is the last second before the one-hour expiry, so the digest still reads.
  EXPECT_TRUE(repo().InvitationByDigest(ctx_, testing::DigestOf(1), At(3599)));
  struct Case {
    const char* name;
    std::uint8_t fill;
    base::Time now;
  };
  // The fractional case shows that now is truncated before the strict expires_at > now test, so
  // At(3600) plus 999 ms counts as 3600 and is already closed.
  const std::vector<Case> cases = {
      {"at its expiry second", 1, At(3600)},
      {"at its expiry second with a fraction", 1, At(3600) + std::chrono::milliseconds(999)},
      {"used", 2, At(10)},
      {"revoked", 3, At(10)},
      {"unknown digest", 9, At(10)},
      {"zero digest", 0, At(10)},
      {"no current time", 1, base::Time{}},
  };
  // Every refusal, malformed input included, is ErrInvitationNotFound.
  for (const auto& c : cases) {
    auto found = repo().InvitationByDigest(ctx_, testing::DigestOf(c.fill), c.now);
    ASSERT_FALSE(found) << c.name;
    EXPECT_TRUE(found.error().Is(ErrInvitationNotFound)) << c.name;
  }
}

TEST_F(InvitationsRepositoryTest, StoredTeamListsAreReadStrictly) {
  create(invitation());
  struct Case {
    const char* stored;
    bool readable;
  };
  // null and [] both decode to no teams. Duplicates, short IDs, non-strings, objects, non-JSON
  // text and trailing content are all unreadable.
  const std::vector<Case> cases = {
      {"null", true},
      {"[]", true},
      {R"(["team-aaaaaa"])", true},
      {R"(["team-aaaaaa","team-aaaaaa"])", false},
      {R"(["bad"])", false},
      {R"([1])", false},
      {R"({"a":1})", false},
      {"not json", false},
      {R"([] [])", false},
  };
  for (const auto& c : cases) {
    // The column is overwritten directly, so both readers see each stored form.
    exec("UPDATE qmv_organization_invitations SET team_ids_json=?", base::sqlite::Blob(std::string_view(c.stored)));
    auto found = repo().InvitationByDigest(ctx_, testing::DigestOf(1), At(10));
    auto listed = repo().Invitations(ctx_, kOrg, 10);
    // The two readers report an unreadable list differently: not-found by digest, a stored-invalid
    // error from the listing.
    if (c.readable) {
      EXPECT_TRUE(found) << c.stored;
      EXPECT_TRUE(listed) << c.stored;
    } else {
      ASSERT_FALSE(found) << c.stored;
      EXPECT_TRUE(found.error().Is(ErrInvitationNotFound)) << c.stored;
      ASSERT_FALSE(listed) << c.stored;
      EXPECT_EQ(listed.error().Message(), "authsqlite: stored invitation is invalid") << c.stored;
    }
  }
}

// ---- acceptance ----

TEST_F(InvitationsRepositoryTest, AcceptanceMakesTheMembershipTeamsAndBindingAndMarksTheInvitationUsed) {
  addTeam("team-home-01");
  addTeam("team-home-02");
  Invitation inv = invitation();
  // "author" is a role the store knows; the refusal test uses "publisher" as one it does not.
  inv.DirectRole = "author";
  inv.TeamIDs = {"team-home-01", "team-home-02"};
  create(inv);

  // accept() uses At(60), so every join and grant time below is 1704067260.
  auto accepted = accept();
  ASSERT_TRUE(accepted) << accepted.error().Message();

  EXPECT_EQ(membershipStatusOf(kGuest), "active");
  EXPECT_EQ(one<std::int64_t>("SELECT joined_at FROM qmv_organization_memberships WHERE user_id=?", kGuest).value_or(0),
            1704067260);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_team_members WHERE user_id='guest-000001' AND joined_at=1704067260"), 2);
  // The filters require an organization-wide binding (no project, environment or service) that is
  // not revoked.
  auto binding = row<std::string, std::string, std::string, std::string, std::int64_t>(
      "SELECT organization_id,subject_kind,role_name,granted_by_user_id,granted_at FROM qmv_access_bindings "
      "WHERE id='invite-invite-id-0001' AND subject_id=? AND project_id IS NULL AND environment_id IS NULL "
      "AND service_id IS NULL AND revoked_at IS NULL",
      kGuest);
  ASSERT_TRUE(binding);
  EXPECT_EQ(*binding, std::make_tuple(std::string(kOrg), std::string("user"), std::string("author"), kMember,
                                      std::int64_t{1704067260}));
  EXPECT_EQ(one<std::int64_t>("SELECT used_at FROM qmv_organization_invitations").value_or(0), 1704067260);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_audit_events WHERE action='invitation.accept' AND "
                  "actor_user_id='guest-000001' AND resource_id='invite-id-0001'"),
            1);

  // Accepted once: the second attempt finds nothing and changes nothing.
  const Snapshot after = snapshot();
  // A fresh audit ID and a later second, so only the used invitation stands in the way.
  auto again = repo().AcceptInvitation(ctx_, testing::DigestOf(1), kGuest, At(61),
                                       acceptEvent("invite-id-0001", "audit-accept-2"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrInvitationNotFound));
  // Snapshot equality shows that the second attempt left every count as it was.
  EXPECT_EQ(snapshot(), after);
}

TEST_F(InvitationsRepositoryTest, AcceptanceReactivatesASuspendedMemberKeepingTheFirstJoinTime) {
  // Before acceptance the guest has a suspended membership with an earlier join time, a team
  // membership and a site-admin binding.
  addMember(kGuest, "suspended", 1704000000);
  addTeam("team-home-01");
  joinTeam("team-home-01", kGuest);
  bind("bind-guest-01", kGuest, "site-admin");
  Invitation inv = invitation();
  inv.DirectRole = "author";
  inv.TeamIDs = {"team-home-01"};
  create(inv);

  ASSERT_TRUE(accept());
  EXPECT_EQ(membershipStatusOf(kGuest), "active");
  // The upsert sets only the status, so the suspended member's original joined_at survives.
  EXPECT_EQ(one<std::int64_t>("SELECT joined_at FROM qmv_organization_memberships WHERE user_id=?", kGuest).value_or(0),
            1704000000);
  // The existing team membership stays as it was; the existing role is kept beside the new.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_team_members WHERE joined_at=1704067200"), 1);
  // Two live bindings: the earlier site-admin one and the new author one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_bindings WHERE subject_id='guest-000001' AND revoked_at IS NULL"),
            2);
}

TEST_F(InvitationsRepositoryTest, EveryRefusedAcceptanceIsNotFoundAndWritesNothing) {
  addTeam("team-home-01");
  struct Case {
    const char* name;
    std::function<void(Invitation&)> shape;  // the invitation as created
    std::function<void()> after;             // what changes before acceptance
    std::int64_t at = 60;
    std::string user = kGuest;
  };
  // Each case breaks one condition that the claim or a later step checks; every case must be
  // not-found with no count changed.
  const std::vector<Case> cases = {
      {"another address", [](Invitation& inv) { inv.Email = "someone.else@example.test"; }, [] {}},
      {"another user", [](Invitation&) {}, [] {}, 60, kMember},
      {"expired", [](Invitation&) {}, [] {}, 3600},
      {"revoked", [](Invitation&) {}, [this] { exec("UPDATE qmv_organization_invitations SET revoked_at=1"); }},
      {"organization archived", [](Invitation&) {}, [this] { exec("UPDATE qmv_organizations SET status='archived'"); }},
      {"team archived since", [](Invitation& inv) { inv.TeamIDs = {"team-home-01"}; },
       [this] { exec("UPDATE qmv_teams SET status='archived'"); }},
      {"role not seeded", [](Invitation& inv) { inv.DirectRole = "publisher"; }, [] {}},
      {"stored role malformed", [](Invitation&) {},
       [this] { exec("UPDATE qmv_organization_invitations SET direct_role='Bad Role'"); }},
      {"stored team list unreadable", [](Invitation&) {},
       [this] { exec("UPDATE qmv_organization_invitations SET team_ids_json='[1]'"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // State is reset for each case, so an organization or team archived by an earlier case does
    // not leak into the next.
    exec("DELETE FROM qmv_access_audit_events");
    exec("DELETE FROM qmv_organization_invitations");
    exec("UPDATE qmv_organizations SET status='active'");
    exec("UPDATE qmv_teams SET status='active'");
    Invitation inv = invitation();
    c.shape(inv);
    // The invitation is created before after runs, because an archived organization or team would
    // make creation itself fail.
    create(inv);
    c.after();
    // Taken after creation, so the creation's own rows are part of the baseline.
    const Snapshot before = snapshot();
    // In the expired case At(3600) equals the expiry second, and the claim's expires_at > now
    // fails.
    auto refused = repo().AcceptInvitation(ctx_, testing::DigestOf(1), c.user, At(c.at), acceptEvent());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrInvitationNotFound)) << refused.error().Message();
    EXPECT_EQ(snapshot(), before);
  }

  // An event for another organization than the invitation's.
  exec("DELETE FROM qmv_access_audit_events");
  exec("DELETE FROM qmv_organization_invitations");
  exec("UPDATE qmv_organizations SET status='active'");
  // The event names another real organization. Since the malformed-input check compares the event
  // only with itself, the mismatch is caught after the claim.
  addOrganization("org-other-01");
  create(invitation());
  auto ev = acceptEvent();
  ev.OrganizationID = "org-other-01";
  const Snapshot before = snapshot();
  auto refused = repo().AcceptInvitation(ctx_, testing::DigestOf(1), kGuest, At(60), ev);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrInvitationNotFound));
  // The claim made before the mismatch was found is dropped: the used count is unchanged.
  EXPECT_EQ(snapshot(), before);
}

// ---- listing ----

TEST_F(InvitationsRepositoryTest, InvitationsComeNewestFirstWithUseAndRevocationTimes) {
  for (int i = 1; i <= 4; ++i) {
    Invitation inv = invitation("invite-id-000" + std::to_string(i), static_cast<std::uint8_t>(i));
    // Created at At(10), At(20), At(30) and At(30); the last two share a second, so rowid decides
    // their order.
    inv.CreatedAt = At(i < 4 ? i * 10 : 30);  // the last two share a second
    inv.ExpiresAt = At(5000);
    create(inv);
  }
  // Use and revocation times are written directly; the assertions below read them back as At(100)
  // and At(200).
  exec("UPDATE qmv_organization_invitations SET used_at=1704067300 WHERE id='invite-id-0001'");
  exec("UPDATE qmv_organization_invitations SET revoked_at=1704067400 WHERE id='invite-id-0002'");

  auto list = repo().Invitations(ctx_, kOrg, 1000);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 4u);
  // invite-id-0004 ahead of invite-id-0003 shows the rowid tie-break within one second.
  EXPECT_EQ((*list)[0].ID, "invite-id-0004");
  EXPECT_EQ((*list)[1].ID, "invite-id-0003");
  EXPECT_EQ((*list)[2].ID, "invite-id-0002");
  EXPECT_EQ((*list)[3].ID, "invite-id-0001");
  for (const auto& inv : *list) {
    // No listed row carries a digest.
    EXPECT_EQ(inv.Digest, organizations::Digest{}) << inv.ID;
    EXPECT_EQ(inv.OrganizationID, kOrg);
  }
  // A stored 0 from COALESCE comes back as the unset time.
  EXPECT_EQ((*list)[0].UsedAt, base::Time{});
  EXPECT_EQ((*list)[0].RevokedAt, base::Time{});
  EXPECT_EQ((*list)[2].RevokedAt, At(200));
  EXPECT_EQ((*list)[3].UsedAt, At(100));
  EXPECT_EQ((*list)[3].ExpiresAt, At(5000));

  auto two = repo().Invitations(ctx_, kOrg, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  // Both values just outside 1..1000 are refused before any query.
  for (int limit : {0, 1001}) {
    auto bad = repo().Invitations(ctx_, kOrg, limit);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "authsqlite: invalid invitation query");
  }
}

// ---- revocation ----

TEST_F(InvitationsRepositoryTest, AnyActiveMemberRevokesAnInvitationWithoutTheOwnerRoleExpiredOnesToo) {
  create(invitation());
  // Expired by the time it is revoked.
  auto revoked = repo().RevokeInvitation(ctx_, kOrg, "invite-id-0001", kOwnerRole, At(7200), revokeEvent(kMember));
  // The invitation grants no role, so the owner rule does not apply and kMember's permission is
  // enough; At(7200) is an hour past the expiry.
  ASSERT_TRUE(revoked) << revoked.error().Message();
  // 1704074400 is the stored form of At(7200).
  EXPECT_EQ(one<std::int64_t>("SELECT revoked_at FROM qmv_organization_invitations").value_or(0), 1704074400);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_audit_events WHERE action='invitation.revoke' AND "
                  "request_id='req-9'"),
            1);

  // A second revocation finds no open row, and revoked_at keeps the first value.
  auto twice = repo().RevokeInvitation(ctx_, kOrg, "invite-id-0001", kOwnerRole, At(7201),
                                       revokeEvent(kMember, "invite-id-0001", "audit-revoke-2"));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(ErrInvitationNotFound));
  EXPECT_EQ(one<std::int64_t>("SELECT revoked_at FROM qmv_organization_invitations").value_or(0), 1704074400);
}

TEST_F(InvitationsRepositoryTest, RevocationRefusals) {
  Invitation forOwner = invitation("invite-owner-1", 1);
  // The owner creates this one, because only a direct owner may invite with the owner role.
  forOwner.InvitedByUserID = kOwner;
  forOwner.DirectRole = "owner";
  create(forOwner);
  create(invitation("invite-used-01", 2));
  exec("UPDATE qmv_organization_invitations SET used_at=5 WHERE id='invite-used-01'");
  create(invitation("invite-open-01", 3));
  addOrganization("org-other-01");

  struct Case {
    const char* name;
    std::string invitationID;
    std::string actor;
    const base::ErrorCode* want;
  };
  const std::vector<Case> cases = {
      {"owner-role invitation by a non-owner", "invite-owner-1", kMember, &ErrOwnerAuthorityRequired},
      {"used", "invite-used-01", kMember, &ErrInvitationNotFound},
      {"missing", "invite-missing", kMember, &ErrInvitationNotFound},
      {"actor without membership", "invite-open-01", kGuest, &ErrMembershipNotFound},
  };
  for (const auto& c : cases) {
    auto refused =
        repo().RevokeInvitation(ctx_, kOrg, c.invitationID, kOwnerRole, At(60), revokeEvent(c.actor, c.invitationID));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_TRUE(refused.error().Is(*c.want)) << c.name << ": " << refused.error().Message();
  }
  // An invitation of another organization is not found through this one.
  exec("UPDATE qmv_organization_invitations SET organization_id='org-other-01' WHERE id='invite-open-01'");
  auto elsewhere =
      repo().RevokeInvitation(ctx_, kOrg, "invite-open-01", kOwnerRole, At(60), revokeEvent(kMember, "invite-open-01"));
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(elsewhere.error().Is(ErrInvitationNotFound));
  // None of the refusals wrote anything: no revoked row and no revoke audit row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_organization_invitations WHERE revoked_at IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_audit_events WHERE action='invitation.revoke'"), 0);

  // The owner may revoke the owner-role invitation.
  EXPECT_TRUE(
      repo().RevokeInvitation(ctx_, kOrg, "invite-owner-1", kOwnerRole, At(60), revokeEvent(kOwner, "invite-owner-1")));

  // Malformed requests never reach the database.
  auto noTime = repo().RevokeInvitation(ctx_, kOrg, "invite-used-01", kOwnerRole, base::Time{}, revokeEvent(kMember));
  // An unset time is refused as not-found before the invitation, here a used one, is looked up.
  ASSERT_FALSE(noTime);
  EXPECT_TRUE(noTime.error().Is(ErrInvitationNotFound));
}

// ---- audit in the same transaction ----

TEST_F(InvitationsRepositoryTest, AFailedAuditInsertTakesTheInvitationChangeWithIt) {
  create(invitation("invite-id-0001", 1));
  Invitation withRole = invitation("invite-id-0002", 2);
  withRole.DirectRole = "author";
  create(withRole);
  // From here on audit inserts fail, so each operation's last step fails and must take its earlier
  // writes with it.
  failAuditInserts();

  Invitation fresh = invitation("invite-id-0003", 3);
  ASSERT_FALSE(repo().CreateInvitation(ctx_, fresh, kOwnerRole, createEvent(fresh, "audit-create-3")));
  // Only the two invitations created before audit inserts started failing remain.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_organization_invitations"), 2);

  const Snapshot before = snapshot();
  auto accepted = repo().AcceptInvitation(ctx_, testing::DigestOf(2), kGuest, At(60), acceptEvent("invite-id-0002"));
  ASSERT_FALSE(accepted);
  // The audit failure's own error comes back, not not-found, which shows acceptance got past every
  // earlier check.
  EXPECT_FALSE(accepted.error().Is(ErrInvitationNotFound)) << accepted.error().Message();
  EXPECT_EQ(snapshot(), before);
  // The guest has no membership at all after the acceptance was dropped.
  EXPECT_EQ(membershipStatusOf(kGuest), "none");

  ASSERT_FALSE(repo().RevokeInvitation(ctx_, kOrg, "invite-id-0001", kOwnerRole, At(60), revokeEvent(kMember)));
  // The revocation's update was dropped too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_organization_invitations WHERE revoked_at IS NOT NULL"), 0);
}

// ---- real concurrency ----

TEST_F(InvitationsRepositoryTest, ConcurrentAcceptancesOfOneInvitationSucceedOnce) {
  // A second Store on the same file, so the threads use separate stores over one database file.
  auto second = Store::OpenWithOptions(path_);
  ASSERT_TRUE(second) << second.error().Message();
  Invitation inv = invitation();
  inv.DirectRole = "author";
  create(inv);

  constexpr int kThreads = 6;
  // The latch releases all six threads together, so their acceptances overlap.
  std::latch start(kThreads);
  std::atomic<int> succeeded{0};
  std::vector<base::Result<void>> results(kThreads, base::Ok());
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Even threads use the first store and odd threads the second.
      OrganizationsRepository r(i % 2 == 0 ? *store_ : **second);
      // Each thread gets its own audit ID, so threads do not share one.
      const auto ev = acceptEvent("invite-id-0001", "audit-accept-" + std::to_string(i));
      start.arrive_and_wait();
      // Each thread writes only its own slot of results, so no lock is needed.
      results[static_cast<std::size_t>(i)] = r.AcceptInvitation(ctx_, testing::DigestOf(1), kGuest, At(60), ev);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    if (r) {
      ++succeeded;
    } else {
      // Losers must report not-found, not a busy or other database error.
      EXPECT_TRUE(r.error().Is(ErrInvitationNotFound)) << r.error().Message();
    }
  }
  EXPECT_EQ(succeeded.load(), 1);
  // One binding and one accept audit row: the losing transactions left nothing behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_bindings WHERE subject_id='guest-000001'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_audit_events WHERE action='invitation.accept'"), 1);
}

}  // namespace
}  // namespace tavermoss::authsqlite
