// The rules of invitation changes without a request: which bodies describe a change, the
// exact bytes an approval is bound to, the link and the status a history row shows.
#include "internal/invitations/invitations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tavermoss::invitations {
namespace {

// Builds a create whose role and lifetime default to a valid pair, so each case changes only the
// field it tests.
InvitationMutationInput create(std::string email, std::string role = "author", std::string lifetime = "7d") {
  return {.action = "create", .email = std::move(email), .role = std::move(role), .lifetime = std::move(lifetime)};
}

// Builds a revoke with e-mail, role and lifetime left empty, the only shape
// validInvitationMutation accepts for it.
InvitationMutationInput revoke(std::string id) { return {.action = "revoke", .invitation_id = std::move(id)}; }

// Each row feeds one input through validInvitationMutation and checks only whether a change came
// back. The rows cover the address bounds, the forbidden bytes, the role list, the exact lifetime
// names, the revoke ID lengths and the fields each action must leave empty.
TEST(ValidInvitationMutation, Table) {
  const std::string local(316, 'a');  // with "@b.c" 320 bytes
  struct Case {
    const char* what;
    InvitationMutationInput in;
    bool valid;
  };
  // The 320 and 321 rows sit on either side of the address limit. "@b" fails at 2 bytes, below the
  // 3-byte minimum, before the "@" count is looked at.
  const Case cases[] = {
      {"plain create", create("a@b.c"), true},
      {"capital letters", create("Person@Example.TEST"), true},
      {"320 bytes", create(local + "@b.c"), true},
      {"321 bytes", create(local + "a@b.c"), false},
      {"two @", create("a@b@c.d"), false},
      {"no @", create("abc"), false},
      {"blank inside", create("a b@c.d"), false},
      {"TAB inside", create("a\tb@c.d"), false},
      {"leading blank", create(" a@b.c"), false},
      {"trailing blank", create("a@b.c "), false},
      {"NUL inside", create(std::string("a\0b@c.d", 7)), false},
      {"line feed inside", create("a\nb@c.d"), false},
      {"too short", create("@b"), false},
      {"every role", create("a@b.c", "customer-support"), true},
      {"owner", create("a@b.c", "owner"), true},
      {"unknown role", create("a@b.c", "admin"), false},
      {"membership only", create("a@b.c", ""), false},
      {"role with a blank", create("a@b.c", " author"), false},
      {"one hour", create("a@b.c", "author", "1h"), true},
      {"thirty days", create("a@b.c", "author", "30d"), true},
      {"two days", create("a@b.c", "author", "2d"), false},
      {"capital lifetime", create("a@b.c", "author", "7D"), false},
      {"lifetime with a blank", create("a@b.c", "author", "7d "), false},
      {"no lifetime", create("a@b.c", "author", ""), false},
      {"create naming an invitation",
       [] {
         // The create is otherwise valid, so only the set invitation_id makes it fail.
         auto in = create("a@b.c");
         in.invitation_id = "inv_00000001";
         return in;
       }(),
       false},
      {"revoke", revoke("inv_00000001"), true},
      {"revoke ID of 7", revoke("inv_000"), false},
      {"revoke ID of 8", revoke("inv_0000"), true},
      {"revoke ID of 128", revoke(std::string(128, 'a')), true},
      {"revoke ID of 129", revoke(std::string(129, 'a')), false},
      {"revoke ID with a blank inside", revoke("inv 00000001"), false},
      {"revoke ID with a trailing blank", revoke("inv_00000001 "), false},
      {"revoke ID with a dot", revoke("inv.00000001"), false},
      {"revoke with a role",
       [] {
         // Each revoke lambda starts from a valid revoke and sets one field a revoke must leave
         // empty.
         auto in = revoke("inv_00000001");
         in.role = "author";
         return in;
       }(),
       false},
      {"revoke with an e-mail",
       [] {
         auto in = revoke("inv_00000001");
         in.email = "a@b.c";
         return in;
       }(),
       false},
      {"revoke with a lifetime",
       [] {
         auto in = revoke("inv_00000001");
         in.lifetime = "7d";
         return in;
       }(),
       false},
      {"unknown action", {.action = "renew", .invitation_id = "inv_00000001"}, false},
      {"action with a blank", {.action = "revoke ", .invitation_id = "inv_00000001"}, false},
  };
  // Streaming c.what names the failing row in the report, since every row shares one assertion.
  for (const Case& c : cases) EXPECT_EQ(validInvitationMutation(c.in).has_value(), c.valid) << c.what;
}

// Checks what a valid change carries: "1d" maps to 86400 seconds and the address comes back
// lower-cased. A revoke keeps an empty role and 0 seconds.
TEST(ValidInvitationMutation, CarriesTheLowerCasedAddressAndTheChoicesDuration) {
  auto created = validInvitationMutation(create("Person@Example.TEST", "publisher", "1d"));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->email, "person@example.test");
  EXPECT_EQ(created->role, "publisher");
  EXPECT_EQ(created->lifetimeChoice, "1d");
  EXPECT_EQ(created->lifetimeSeconds, 86400);
  EXPECT_EQ(created->invitationID, "");

  auto revoked = validInvitationMutation(revoke("inv_00000001"));
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->role, "");
  EXPECT_EQ(revoked->lifetimeSeconds, 0);
  EXPECT_EQ(revoked->invitationID, "inv_00000001");
}

// Compares whole strings, so any change to member order, spacing or names fails here. "30d" shows
// as 2592000, and the empty invitation_id of a create is still written as "".
TEST(InvitationMutationBindingDocument, ExactBytes) {
  auto created = validInvitationMutation(create("Person@Example.TEST", "author", "30d"));
  ASSERT_TRUE(created);
  EXPECT_EQ(invitationMutationBindingDocument("org_home_0001", "user_owner", *created),
            R"({"version":"ferrolin.invitation-mutation.v1","organization_id":"org_home_0001",)"
            R"("actor_user_id":"user_owner","action":"create","email":"person@example.test","role":"author",)"
            R"("invitation_id":"","lifetime_seconds":2592000})");

  // A revoke is written with an empty e-mail and lifetime 0, and with the role set by hand below.
  auto revoked = validInvitationMutation(revoke("inv_00000001"));
  ASSERT_TRUE(revoked);
  revoked->role = "owner";  // as the owner check fills it in from the stored invitation
  EXPECT_EQ(invitationMutationBindingDocument("org_home_0001", "user_owner", *revoked),
            R"({"version":"ferrolin.invitation-mutation.v1","organization_id":"org_home_0001",)"
            R"("actor_user_id":"user_owner","action":"revoke","email":"","role":"owner",)"
            R"("invitation_id":"inv_00000001","lifetime_seconds":0})");
}

// With or without one trailing "/" on the origin the link is the same, and a port stays in place.
TEST(InvitationURL, OneSlashBeforeThePath) {
  EXPECT_EQ(invitationURL("https://ferrolin.dev", "abc"), "https://ferrolin.dev/join/#token=abc");
  EXPECT_EQ(invitationURL("https://ferrolin.dev/", "abc"), "https://ferrolin.dev/join/#token=abc");
  EXPECT_EQ(invitationURL("https://localhost:8443/", "abc"), "https://localhost:8443/join/#token=abc");
}

TEST(InvitationStatus, DecidedInOrder) {
  // Fifty years past the zero time keeps earlier away from base::Time{}, which the cases use for
  // an unset UsedAt or RevokedAt.
  const base::Time now = base::Time{} + std::chrono::hours(24 * 365 * 50);
  const base::Time later = now + std::chrono::seconds(1);
  const base::Time earlier = now - std::chrono::seconds(1);
  struct Case {
    const char* what;
    base::Time used, revoked, expires;
    std::string status;
  };
  // Rows set several times at once to show the order: used beats revoked, revoked beats expired,
  // and an ExpiresAt equal to now already counts as expired.
  const Case cases[] = {
      {"used wins over revoked and expired", earlier, earlier, earlier, "Accepted"},
      {"revoked wins over expired", {}, earlier, earlier, "Revoked"},
      {"open and not yet expired", {}, {}, later, "Pending"},
      {"expiring right now", {}, {}, now, "Expired"},
      {"expired", {}, {}, earlier, "Expired"},
  };
  for (const Case& c : cases) {
    // A fresh invitation per row, so no field carries over from the previous case.
    organizations::Invitation i;
    i.UsedAt = c.used;
    i.RevokedAt = c.revoked;
    i.ExpiresAt = c.expires;
    EXPECT_EQ(invitationStatus(i, now), c.status) << c.what;
  }
}

}  // namespace
}  // namespace tavermoss::invitations
