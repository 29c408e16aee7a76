// The organizations service against a real identity store on a temporary file: the paths a
// staff page and the invitation-acceptance page take.
#include "web/authsqlite/organizations_test_support.h"
#include "web/organizations/service.h"

#include <gtest/gtest.h>

namespace tavermoss::organizations {
namespace {

using namespace std::chrono_literals;
using authsqlite::testing::At;
using authsqlite::testing::kOrg;

// The owner holds the owner role and the admin holds site-admin; the guest has an account but no
// membership.
const std::string kOwner = "owner-aaaaaa";
const std::string kAdmin = "admin-000001";
const std::string kGuest = "guest-000001";

class ServiceStoreTest : public authsqlite::testing::OrganizationsStoreTest {
 protected:
  void SetUp() override {
    OrganizationsStoreTest::SetUp();
    // If the base setup failed fatally, the setup stops here and adds no rows.
    if (HasFatalFailure()) return;
    addActiveMember(kOwner, "owner");
    addActiveMember(kAdmin, "site-admin");
    authsqlite::testing::UserRow guest;
    guest.id = kGuest;
    guest.username = "guest";
    // This address differs from the one requests invite only in case and surrounding spaces, so
    // acceptance depends on the service's normalization.
    guest.email = "Guest.Person@Example.Test";
    insertUser(guest);
    // Time starts at At(0), so later values read as offsets: At(600) is ten minutes in.
    clock_.Set(At(0));
    repo_ = std::make_unique<authsqlite::OrganizationsRepository>(*store_);
    // Random is left unset, so real secrets and IDs are drawn; only the clock is faked.
    auto s = New(*repo_, {.Now = &clock_, .OwnerRole = "owner"});
    ASSERT_TRUE(s) << s.error().Message();
    service_ = std::move(*s);
  }

  InvitationRequest request(std::string_view inviter, std::string_view role = {}) {
    return {.OrganizationID = std::string(kOrg),
            .Email = "  GUEST.person@example.TEST ",
            .InvitedByUserID = std::string(inviter),
            .DirectRole = std::string(role),
            .TeamIDs = {},
            .Lifetime = 1h};
  }

  base::FakeClock clock_;
  std::unique_ptr<authsqlite::OrganizationsRepository> repo_;
  std::unique_ptr<Service> service_;
};

TEST_F(ServiceStoreTest, OrganizationByIDReadsTheStoredRecord) {
  // An archived personal organization shows the record comes back as stored, whatever its status.
  addOrganization("org-personal-01", "archived", true);
  auto personal = service_->OrganizationByID(ctx_, "org-personal-01");
  ASSERT_TRUE(personal) << personal.error().Message();
  EXPECT_EQ(personal->ID, "org-personal-01");
  EXPECT_EQ(personal->Slug, "slug-org-personal-01");
  EXPECT_TRUE(personal->Personal);
  EXPECT_EQ(personal->Status, "archived");
  EXPECT_FALSE(service_->OrganizationByID(ctx_, kOrg)->Personal);

  // Unknown and malformed IDs are the same not-found error.
  for (std::string_view id : {"org-missing-01", "org", "org home 0001", ""}) {
    // "org" is too short and "org home 0001" has spaces, yet both get the store's not-found error,
    // since the service does no shape check here.
    auto missing = service_->OrganizationByID(ctx_, id);
    ASSERT_FALSE(missing) << id;
    EXPECT_TRUE(missing.error().Is(ErrOrganizationNotFound)) << id;
  }
}

TEST_F(ServiceStoreTest, AnInvitationIsAcceptedOnceByTheAccountOfItsAddress) {
  addTeam("team-home-01");
  InvitationRequest req = request(kAdmin, "author");
  req.TeamIDs = {"team-home-01"};
  auto made = service_->InviteWithAccess(ctx_, req);
  ASSERT_TRUE(made) << made.error().Message();

  // Accepting ten minutes later makes At(600) both the join time and UsedAt.
  clock_.Advance(10min);
  auto accepted = service_->AcceptInvitation(ctx_, made->Secret, kGuest);
  ASSERT_TRUE(accepted) << accepted.error().Message();

  auto memberships = service_->Memberships(ctx_, kGuest);
  ASSERT_TRUE(memberships);
  ASSERT_EQ(memberships->size(), 1u);
  EXPECT_EQ((*memberships)[0], (Membership{std::string(kOrg), kGuest, "active", At(600)}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_team_members WHERE user_id='guest-000001'"), 1);
  // The direct role is granted under the binding ID "invite-" plus the invitation ID.
  EXPECT_EQ(one<std::string>("SELECT role_name FROM qmv_access_bindings WHERE id=?", "invite-" + made->Invitation.ID)
                .value_or(""),
            "author");

  auto listed = service_->Invitations(ctx_, std::string(kOrg), 10);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, made->Invitation.ID);
  EXPECT_EQ((*listed)[0].Email, "guest.person@example.test");
  EXPECT_EQ((*listed)[0].UsedAt, At(600));
  // ExpiresAt is creation at 0 plus the one-hour lifetime, 3600.
  EXPECT_EQ((*listed)[0].ExpiresAt, At(3600));

  // One audit event each for creation and acceptance.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_audit_events WHERE action IN "
                  "('invitation.create','invitation.accept')"),
            2);

  // A second acceptance fails because the invitation is now used.
  auto again = service_->AcceptInvitation(ctx_, made->Secret, kGuest);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Code(), &ErrInvitationNotFound);
}

TEST_F(ServiceStoreTest, ExpiredRevokedAndForeignInvitationsAreRefusedWithTheSameError) {
  auto expiring = service_->InviteWithAccess(ctx_, request(kAdmin));
  auto revoked = service_->InviteWithAccess(ctx_, request(kAdmin));
  ASSERT_TRUE(expiring && revoked);
  ASSERT_TRUE(service_->RevokeInvitation(ctx_, std::string(kOrg), revoked->Invitation.ID, kAdmin, "req-1"));

  // After exactly one hour, the first invitation no longer expires after now, and the second is
  // revoked. The 43-character secret was never issued. All three give ErrInvitationNotFound.
  clock_.Advance(1h);
  for (const auto& secret : {expiring->Secret, revoked->Secret, std::string(43, 'x')}) {
    auto refused = service_->AcceptInvitation(ctx_, secret, kGuest);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Code(), &ErrInvitationNotFound);
  }
  // An account of another address cannot take someone else's invitation.
  clock_.Set(At(0));
  auto open = service_->InviteWithAccess(ctx_, request(kAdmin));
  ASSERT_TRUE(open);
  // The owner's account address is not the invited one, so the owner cannot take this invitation.
  auto foreign = service_->AcceptInvitation(ctx_, open->Secret, kOwner);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Code(), &ErrInvitationNotFound);
  // The refusal wrote nothing, so the guest still has no membership.
  EXPECT_EQ(membershipStatusOf(kGuest), "none");
}

TEST_F(ServiceStoreTest, OnlyADirectOwnerInvitesOrRevokesForTheOwnerRole) {
  // The admin is not a direct owner, so the admin may grant site-admin but not the owner role.
  auto refused = service_->InviteWithAccess(ctx_, request(kAdmin, "owner"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), &ErrOwnerAuthorityRequired);
  EXPECT_TRUE(service_->InviteWithAccess(ctx_, request(kAdmin, "site-admin")));

  auto byOwner = service_->InviteWithAccess(ctx_, request(kOwner, "owner"));
  ASSERT_TRUE(byOwner) << byOwner.error().Message();
  // Revoking an invitation that grants the owner role also needs a direct owner.
  auto notYours = service_->RevokeInvitation(ctx_, std::string(kOrg), byOwner->Invitation.ID, kAdmin, "");
  ASSERT_FALSE(notYours);
  EXPECT_EQ(notYours.error().Code(), &ErrOwnerAuthorityRequired);
  EXPECT_TRUE(service_->RevokeInvitation(ctx_, std::string(kOrg), byOwner->Invitation.ID, kOwner, ""));

  // A person who is not a member invites nobody.
  auto outsider = service_->InviteWithAccess(ctx_, request(kGuest));
  // The guest has no membership, so the membership check fails first.
  ASSERT_FALSE(outsider);
  EXPECT_EQ(outsider.error().Code(), &ErrMembershipNotFound);
}

TEST_F(ServiceStoreTest, MembershipLifecycleUnderTheOwnerRules) {
  const MembershipStatusChange suspendOwner{.OrganizationID = std::string(kOrg),
                                            .UserID = kOwner,
                                            .ExpectedStatus = "active",
                                            .Status = "suspended",
                                            .ActorUserID = kOwner,
                                            .RequestID = "req-1"};
  // The owner is the only active direct owner, so suspending themself is ErrLastOwner.
  auto last = service_->ChangeMembershipStatus(ctx_, suspendOwner);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Code(), &ErrLastOwner);

  auto byAdmin = suspendOwner;
  byAdmin.ActorUserID = kAdmin;
  // The authority check comes before the last-owner check, so the admin gets
  // ErrOwnerAuthorityRequired.
  auto authority = service_->ChangeMembershipStatus(ctx_, byAdmin);
  ASSERT_FALSE(authority);
  EXPECT_EQ(authority.error().Code(), &ErrOwnerAuthorityRequired);

  const MembershipStatusChange suspendAdmin{.OrganizationID = std::string(kOrg),
                                            .UserID = kAdmin,
                                            .ExpectedStatus = "active",
                                            .Status = "suspended",
                                            .ActorUserID = kOwner,
                                            .RequestID = {}};
  ASSERT_TRUE(service_->ChangeMembershipStatus(ctx_, suspendAdmin));
  // Repeating the same change still expects "active" after the admin is already suspended, so it
  // is stale: ErrRevisionConflict.
  auto stale = service_->ChangeMembershipStatus(ctx_, suspendAdmin);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Code(), &ErrRevisionConflict);

  // Removal must name the admin's current status, now "suspended".
  ASSERT_TRUE(service_->RemoveMembershipIfCurrent(ctx_, {.OrganizationID = std::string(kOrg),
                                                         .UserID = kAdmin,
                                                         .ExpectedStatus = "suspended",
                                                         .ActorUserID = kOwner,
                                                         .RequestID = {}}));
  auto members = service_->Members(ctx_, std::string(kOrg), 10);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].UserID, kOwner);
  // Removal revoked every binding the admin held in the organization.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_bindings WHERE subject_id='admin-000001' AND revoked_at IS NULL"),
            0);

  // A removed person comes back only through a new invitation, which re-grants access.
  exec("UPDATE qmv_users SET email='admin@example.test', email_normalized='admin@example.test' WHERE id=?", kAdmin);
  InvitationRequest back = request(kOwner, "site-admin");
  back.Email = "admin@example.test";
  auto made = service_->InviteWithAccess(ctx_, back);
  ASSERT_TRUE(made);
  // Accepting makes the removed person a member again, with status "active".
  ASSERT_TRUE(service_->AcceptInvitation(ctx_, made->Secret, kAdmin));
  EXPECT_EQ(membershipStatusOf(kAdmin), "active");
}

}  // namespace
}  // namespace tavermoss::organizations
