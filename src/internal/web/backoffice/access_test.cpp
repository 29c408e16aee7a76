// The access page and its passkey-approved changes through the whole handler over a real
// platform state, every approval signed by a software authenticator: the guards, what the
// page offers whom, the changes and their audit, each conflict sentence, the refusals
// before any ceremony, and approvals bound to the exact change.
#include "internal/web/backoffice/access.h"

#include "internal/web/backoffice/access_rules.h"
#include "internal/web/backoffice/access_test_support.h"
#include "web/access/access.h"
#include "web/authrecovery/authrecovery.h"
#include "web/organizations/organizations.h"
#include "web/websec/csrf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>
#include <vector>

namespace tavermoss::web::accesstest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The JSON text of a list of strings.
std::string list(const std::vector<std::string>& items) {
  // Builds the JSON array by plain concatenation with no escaping, so items must not hold a quote
  // or a backslash. For example, {"a","b"} gives ["a","b"] and an empty list gives [].
  std::string out = "[";
  for (const std::string& item : items) {
    // A size above 1 means something already follows the opening bracket, so a comma goes in
    // before every item except the first.
    if (out.size() > 1) out += ",";
    out += "\"" + item + "\"";
  }
  return out + "]";
}

// Builds the body for a role change. Values are pasted in raw, which lets the invalid-change test
// smuggle blanks and malformed IDs into the JSON.
std::string roleChange(std::string_view target, std::string_view role, const std::vector<std::string>& ids) {
  return "{\"target_user_id\":\"" + std::string(target) + "\",\"role\":\"" + std::string(role) +
         "\",\"expected_binding_ids\":" + list(ids) + "}";
}
std::string membershipChange(std::string_view target, std::string_view expected, std::string_view action) {
  return "{\"target_user_id\":\"" + std::string(target) + "\",\"expected_status\":\"" + std::string(expected) +
         "\",\"action\":\"" + std::string(action) + "\"}";
}
// The reason goes in verbatim, so a C++ "\\n" becomes the JSON escape \n. That decodes to a real
// line break, which the invalid-change test depends on.
std::string recoveryChange(std::string_view target, std::string_view reason) {
  return "{\"target_user_id\":\"" + std::string(target) + "\",\"reason\":\"" + std::string(reason) + "\"}";
}

// Follows the fixture's naming of each member's direct binding, "binding-" plus the user ID, for
// example binding-user_author_1.
std::string bindingOf(std::string_view user) { return "binding-" + std::string(user); }

int occurrences(const std::string& s, std::string_view needle) {
  int n = 0;
  // The search resumes one byte after each hit, so overlapping occurrences are counted as well.
  for (std::size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
  return n;
}

// This reason is 35 bytes. That lies inside the range probed by the invalid-change test, where 7
// and 241 bytes are refused.
constexpr std::string_view kReason = "Verified by video call and ID check";

class AccessTest : public AccessFixture {
 protected:
  Response page(std::string_view user) { return call("GET", "/admin/access/", "", user); }

  // Returns "(none)" when there is no membership row, so a removal can be asserted the same way as
  // a status change.
  std::string membershipStatus(std::string_view user) {
    auto row = db_->one<std::string>(
        "SELECT status FROM qmv_organization_memberships WHERE organization_id='org_home_0001' AND user_id=?", user);
    return row ? *row : "(none)";
  }
  // Gives the member's live direct roles in the home organization, sorted alphabetically by role
  // name and joined with commas, for example "author,publisher". COALESCE turns the NULL of an
  // empty group_concat into "".
  std::string directRoles(std::string_view user) {
    auto row = db_->one<std::string>(
        "SELECT COALESCE(group_concat(role_name, ','), '') FROM (SELECT role_name FROM qmv_access_bindings WHERE "
        "organization_id='org_home_0001' AND subject_id=? AND revoked_at IS NULL ORDER BY role_name)",
        user);
    return row ? *row : "";
  }
  // Counts only approval ceremonies. Tests compare this count before and after a call to prove
  // that a refusal came before any ceremony was stored.
  std::int64_t ceremonies() { return count("SELECT COUNT(*) FROM qmv_passkey_ceremonies WHERE kind='approval'"); }
  std::int64_t audits(std::string_view action) {
    // -1 signals that the query returned no row, which keeps that case apart from a real count of
    // zero.
    return db_->one<std::int64_t>("SELECT COUNT(*) FROM qmv_access_audit_events WHERE action=?", action).value_or(-1);
  }
  std::string currentBindingID(std::string_view user) {
    auto row = db_->one<std::string>(
        "SELECT id FROM qmv_access_bindings WHERE subject_id=? AND revoked_at IS NULL ORDER BY id LIMIT 1", user);
    return row ? *row : "";
  }
  // Inserts a live, organization-wide direct binding, granted by the owner at time 1. The project
  // column is left empty.
  void addBinding(std::string_view id, std::string_view user, std::string_view role) {
    db_->exec(
        "INSERT INTO qmv_access_bindings(id,organization_id,subject_kind,subject_id,role_name,"
        "granted_by_user_id,granted_at) VALUES(?,'org_home_0001','user',?,?,?,1)",
        id, user, role, kOwner);
  }
};

// ---- guards ----

TEST_F(AccessTest, GuardsAnswerInTheirOrderForThePageAndForChanges) {
  struct Case {
    const char* name;
    std::string method, path;
    std::string_view user;
    CallOptions how;
    int status;
    // An empty location means the Location header is not checked for that case.
    std::string location{};
  };
  const std::string change = "/admin/access/role/begin";
  const std::string recovery = "/admin/access/recovery/begin";
  // The rows follow the guard order the handler is expected to use: method first, then sign-in,
  // session cookie, membership role, origin, CSRF token, and finally the owner-only recovery
  // route.
  const std::vector<Case> cases = {
      // The method is tested before anything else, also for anonymous visitors.
      {"page POST", "POST", "/admin/access/", kOwner, {.signedIn = false}, 405},
      {"change GET", "GET", change, kOwner, {.signedIn = false}, 405},
      {"anonymous page", "GET", "/admin/access/", kOwner, {.signedIn = false, .cookie = false}, 302, "/login/"},
      {"anonymous change", "POST", change, kOwner, {.signedIn = false, .cookie = false}, 401},
      {"page without session cookie", "GET", "/admin/access/", kOwner, {.cookie = false}, 404},
      {"change without session cookie", "POST", change, kOwner, {.cookie = false}, 404},
      {"page of an author", "GET", "/admin/access/", kAuthor, {}, 404},
      {"change of an author", "POST", change, kAuthor, {}, 404},
      {"page of another organization's owner", "GET", "/admin/access/", kStranger, {}, 404},
      {"foreign origin", "POST", change, kOwner, {.origin = "https://evil.test"}, 401},
      {"missing token", "POST", change, kOwner, {.csrf = ""}, 401},
      {"token of another purpose",
       "POST",
       change,
       kOwner,
       {.csrf = *websec::CSRFToken(sessionOf(kOwner), "editing-keys")},
       401},
      {"recovery by a site administrator", "POST", recovery, kAdmin, {}, 404},
      // Past the guard an empty body is refused as a bad request.
      {"site administrator's change passes", "POST", change, kAdmin, {}, 400},
      {"owner's recovery passes", "POST", recovery, kOwner, {}, 400},
  };
  for (const Case& c : cases) {
    const Response got = call(c.method, c.path, "", c.user, c.how);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    // A 405 names the methods the route does accept: GET and HEAD for the page, POST for a change.
    if (c.status == 405) {
      EXPECT_EQ(got.header.Get("Allow"), c.method == "POST" ? "GET, HEAD" : "POST") << c.name;
    }
    if (c.status == 401) {
      EXPECT_EQ(got.body, "authentication required\n") << c.name;
    }
    if (!c.location.empty()) {
      EXPECT_EQ(got.header.Get("Location"), c.location) << c.name;
    }
  }
  // None of the refusals, including the 400 answers past the guard, stored an approval ceremony.
  EXPECT_EQ(ceremonies(), 0);
}

TEST_F(AccessTest, ChangesDrawOnTheCredentialLimiterOfTheClientAddressAfterOriginAndToken) {
  // Refused tokens spend nothing.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(call("POST", "/admin/access/role/begin", "", kOwner, {.csrf = "x", .client = "203.0.113.9"}).status, 401);
  }
  // Each of these eight requests passes origin and token, draws from the limiter and then fails on
  // the empty body. The next request from the same address is refused with 401 even though it goes
  // to a different endpoint, the finish route, so begin and finish share one budget per client
  // address.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(call("POST", "/admin/access/membership/begin", "", kOwner, {.client = "203.0.113.9"}).status, 400) << i;
  }
  const Response limited = call("POST", "/admin/access/membership/finish", "", kOwner, {.client = "203.0.113.9"});
  EXPECT_EQ(limited.status, 401);
  // Another client address has its own budget and still reaches the body check.
  EXPECT_EQ(call("POST", "/admin/access/membership/begin", "", kOwner, {.client = "203.0.113.10"}).status, 400);
}

TEST_F(AccessTest, SlashlessAddressRedirectsAndHeadAnswersWithoutBody) {
  // GET without the trailing slash is redirected with 308, and the query string is kept.
  const Response moved = call("GET", "/admin/access?x=1", "", kOwner);
  EXPECT_EQ(moved.status, 308);
  EXPECT_EQ(moved.header.Get("Location"), "/admin/access/?x=1");
  // A POST to the slashless path is not redirected. It gets 404.
  EXPECT_EQ(call("POST", "/admin/access", "", kOwner).status, 404);
  // HEAD goes through the page handler, so it answers 200 with the page's caching header but sends
  // no body.
  const Response head = call("HEAD", "/admin/access/", "", kOwner);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.header.Get("Cache-Control"), "private, no-store");
}

// ---- the page ----

TEST_F(AccessTest, OwnerSeesEveryMemberWithTheFormsOfTheirState) {
  const Response got = page(kOwner);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(got.header.Get("Cache-Control"), "private, no-store");
  const std::string& html = got.body;
  EXPECT_THAT(html, HasSubstr("<meta name=\"robots\" content=\"noindex,nofollow\">"));
  EXPECT_THAT(html, HasSubstr("<title>Access management \xE2\x80\x94 Ferrolin</title>"));
  EXPECT_THAT(html, HasSubstr("<h1 id=\"access-heading\">Access management.</h1>"));
  // The script is a content-hashed asset with an integrity hash, loaded deferred.
  EXPECT_TRUE(RE2::PartialMatch(
      html, R"(<script src="/assets/access-admin\.[^"]+\.js" integrity="sha384-[^"]+" crossorigin="anonymous" defer>)"))
      << html;
  // The page's token works for the changes.
  std::string token;
  // The token in the page's data attribute is verified against the owner's session for the
  // "access-manage" purpose. This is the purpose that the change routes accept, as the guard test
  // shows with a token made for another purpose.
  ASSERT_TRUE(RE2::PartialMatch(html, R"re(data-access-admin data-csrf-token="([^"]+)")re", &token));
  EXPECT_TRUE(websec::VerifyCSRF(sessionOf(kOwner), "access-manage", token));

  // Every member of the home organization, and nobody else.
  for (auto user : {kOwner, kAdmin, kAdminNoPasskey, kAuthor, kPlain, kSuspended}) {
    EXPECT_THAT(html,
                HasSubstr("<strong>" + std::string(user) + "</strong> \xC2\xB7 " + std::string(user) + "@example.test"))
        << user;
  }
  EXPECT_THAT(html, Not(HasSubstr(std::string(kStranger))));
  // An owner is offered the Owner role and may manage an owner.
  EXPECT_THAT(html, HasSubstr("<option value=\"owner\" selected>owner \xE2\x80\x94 "));
  EXPECT_THAT(html, Not(HasSubstr("Owner protected.")));
  EXPECT_THAT(html, HasSubstr("<label>Direct role <select name=\"role\" required>\n"
                              "<option value=\"owner\">owner \xE2\x80\x94 "));
  // Owners may issue recovery for active members: not for the suspended one.
  EXPECT_EQ(occurrences(html, "data-access-kind=\"recovery\""), 5);
}

TEST_F(AccessTest, SiteAdministratorSeesOwnersProtectedAndNoOwnerRoleOrRecovery) {
  const Response got = page(kAdmin);
  ASSERT_EQ(got.status, 200) << got.body;
  const std::string& html = got.body;
  EXPECT_THAT(html, Not(HasSubstr("<option value=\"owner\"")));
  EXPECT_THAT(html, Not(HasSubstr("data-access-kind=\"recovery\"")));
  // The owner's card: the note instead of the role form and no lifecycle forms.
  const std::size_t card = html.find("<h2>User " + std::string(kOwner) + "</h2>");
  ASSERT_NE(card, std::string::npos);
  const std::string ownerCard = html.substr(card, html.find("</article>", card) - card);
  EXPECT_THAT(ownerCard, HasSubstr("<strong>Owner protected.</strong>"));
  EXPECT_THAT(ownerCard, Not(HasSubstr("data-access-command")));
}

// The card of one member in a page.
std::string cardOf(const std::string& html, std::string_view displayName) {
  const std::size_t at = html.find("<h2>" + std::string(displayName) + "</h2>");
  if (at == std::string::npos) return {};
  const std::size_t start = html.rfind("<article", at);
  return html.substr(start, html.find("</article>", at) - start);
}

TEST_F(AccessTest, MemberCardsShowRolesExpectationsAndWhatTheirStateAllows) {
  // "binding-b-second" sorts before "binding-user_author_1". The author's card therefore lists
  // publisher first and its hidden ID first, even though author is their older role.
  addBinding("binding-b-second", kAuthor, "publisher");
  // Marking the account as pending registration is what takes the recovery form and the role
  // change away from this active member.
  db_->exec("UPDATE qmv_users SET registration_pending=1 WHERE id=?", kAdminNoPasskey);
  const Response got = page(kOwner);
  ASSERT_EQ(got.status, 200);

  struct Case {
    std::string_view user;
    std::vector<std::string> has, hasNot;
  };
  const std::vector<Case> cases = {
      {kPlain,
       {"current direct role: none.", "<option value=\"\" selected>Choose one role</option>", "Approve role change",
        "Suspend membership", "Remove membership", "data-access-kind=\"recovery\""},
       {"name=\"expected_binding_id\"", "Reactivate membership"}},
      // Two roles: both names in binding-ID order, both IDs ascending, the placeholder selected.
      {kAuthor,
       {"current direct role: publisher, author.",
        "<input type=\"hidden\" name=\"expected_binding_id\" value=\"binding-b-second\">\n"
        "<input type=\"hidden\" name=\"expected_binding_id\" value=\"binding-user_author_1\">",
        "<option value=\"\" selected>Choose one role</option>"},
       {"<option value=\"author\" selected>"}},
      {kSuspended,
       {"Suspended member", "<select name=\"role\" required disabled>",
        "<button type=\"submit\" class=\"action\" disabled>Role change unavailable</button>", "Reactivate membership",
        "Remove membership", "value=\"suspended\""},
       {"Suspend membership", "data-access-kind=\"recovery\"", "Approve role change"}},
      // An account still pending registration on an active membership.
      {kAdminNoPasskey,
       {"Active member", "Role change unavailable", "Suspend membership", "Remove membership",
        "<option value=\"site-admin\" selected>"},
       {"data-access-kind=\"recovery\"", "Choose one role"}},
  };
  for (const Case& c : cases) {
    // Cards are found by their "User <id>" heading, which is the display name the fixture gives
    // each member.
    const std::string card = cardOf(got.body, "User " + std::string(c.user));
    ASSERT_FALSE(card.empty()) << c.user;
    for (const std::string& s : c.has) EXPECT_THAT(card, HasSubstr(s)) << c.user;
    for (const std::string& s : c.hasNot) EXPECT_THAT(card, Not(HasSubstr(s))) << c.user;
  }
  // The removal asks first.
  EXPECT_THAT(cardOf(got.body, "User " + std::string(kPlain)),
              HasSubstr("data-confirm=\"Remove this member from the home organization?"));
}

TEST_F(AccessTest, MembersAreOrderedByDisplayNameWithoutCaseThenByUserName) {
  // The expected order is Ada, then Bea and bea, then carl, then Zed twice. A case-sensitive sort
  // would put carl and bea after Zed. Ties fall back to the user name: user_author_1 comes before
  // user_plain_01, and user_admin_02 before user_owner_01.
  db_->exec("UPDATE qmv_users SET display_name='bea' WHERE id=?", kPlain);
  db_->exec("UPDATE qmv_users SET display_name='Bea' WHERE id=?", kAuthor);
  db_->exec("UPDATE qmv_users SET display_name='Ada' WHERE id=?", kSuspended);
  db_->exec("UPDATE qmv_users SET display_name='carl' WHERE id=?", kAdmin);
  db_->exec("UPDATE qmv_users SET display_name='Zed' WHERE id IN (?,?)", kOwner, kAdminNoPasskey);
  const Response got = page(kOwner);
  ASSERT_EQ(got.status, 200);
  std::vector<std::string> order;
  re2::StringPiece input(got.body);
  std::string name;
  while (RE2::FindAndConsume(&input, R"(<strong>([a-z0-9_]+)</strong>)", &name)) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{std::string(kSuspended), std::string(kAuthor), std::string(kPlain),
                                             std::string(kAdmin), std::string(kAdminNoPasskey), std::string(kOwner)}));
}

TEST_F(AccessTest, ThePageRefusesToShowAListCutAtItsSafetyBounds) {
  // Rows on top of the six members and their five direct bindings, and how to take them out.
  const auto bindings = [](int n) {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(n) +
           ") INSERT INTO qmv_access_bindings(id,organization_id,subject_kind,subject_id,role_name,"
           "granted_by_user_id,granted_at) SELECT 'bulk-'||printf('%05d',i),'org_home_0001','user','user_plain_01',"
           "'author','user_owner_01',1 FROM n";
  };
  const std::string dropBindings = "DELETE FROM qmv_access_bindings WHERE id LIKE 'bulk-%'";
  struct Case {
    const char* name;
    std::vector<std::string> seed;
    std::vector<std::string> cleanup;
    std::string message;
  };
  // Six members plus 1994 bulk users make 2000 memberships, and the five fixture bindings plus
  // 1995 make 2000 bindings. kPlain starts with none, so 17 is their whole set.
  const std::vector<Case> cases = {
      {"2000 memberships",
       {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1994) "
        "INSERT INTO qmv_users(id,username,username_normalized,email,email_normalized,display_name,status,"
        "created_at,updated_at) SELECT 'user_bulk_'||printf('%05d',i),'bulk'||i,'bulk'||i,"
        "'bulk'||i||'@example.test','bulk'||i||'@example.test','Bulk','active',1,1 FROM n",
        "INSERT INTO qmv_organization_memberships(organization_id,user_id,status,joined_at) "
        "SELECT 'org_home_0001',id,'active',1 FROM qmv_users WHERE id LIKE 'user_bulk_%'"},
       {"DELETE FROM qmv_organization_memberships WHERE user_id LIKE 'user_bulk_%'"},
       "web: home organization member list reached its safety bound"},
      {"2000 direct bindings",
       {bindings(1995)},
       {dropBindings},
       "web: home organization role list reached its safety bound"},
      {"17 bindings of one member",
       {bindings(17)},
       {dropBindings},
       "web: member direct-role set reached its safety bound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each bound answers with a generic 500 and names itself only in the log. Cleanup removes the
    // memberships but keeps the bulk users, which the rows below use again.
    for (const std::string& sql : c.seed) db_->exec(sql);
    const Response got = page(kOwner);
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, "internal server error\n");
    EXPECT_THAT(logs(), HasSubstr(c.message));
    for (const std::string& sql : c.cleanup) db_->exec(sql);
  }
  // One row fewer passes each bound: 1999 memberships and 16 bindings of one member are
  // shown; 1999 bindings (here of one member) pass the list's bound and stop at the member's.
  db_->exec(
      "INSERT INTO qmv_organization_memberships(organization_id,user_id,status,joined_at) "
      "SELECT 'org_home_0001',id,'active',1 FROM qmv_users WHERE id LIKE 'user_bulk_%' AND id<>'user_bulk_00001'");
  // kPlain gets 16 bindings, 21 in total, which passes both the member's bound and the list's
  // bound.
  db_->exec(bindings(16));
  EXPECT_EQ(page(kOwner).status, 200);
  db_->exec(dropBindings);
  // Five plus 1994 gives 1999 bindings, just under the list bound, but kPlain alone holds 1994,
  // far over the member's bound.
  db_->exec(bindings(1994));
  // Logs build up over the whole test, so only the text after this mark belongs to the last
  // request.
  const std::string before = logs();
  EXPECT_EQ(page(kOwner).status, 500);
  const std::string after = logs().substr(before.size());
  EXPECT_THAT(after, HasSubstr("web: member direct-role set reached its safety bound"));
  EXPECT_THAT(after, Not(HasSubstr("role list")));
}

// ---- the changes ----

TEST_F(AccessTest, ApprovedChangesAreMadeAndAuditedWithTheRequestID) {
  // A role change; the page's IDs may come in any order.
  addBinding("binding-a-first", kAuthor, "publisher");
  const Response role =
      approve("role", roleChange(kAuthor, "store-manager", {bindingOf(kAuthor), "binding-a-first"}), kAdmin);
  ASSERT_EQ(role.status, 204) << role.body;
  EXPECT_TRUE(role.body.empty());
  EXPECT_EQ(role.header.Get("Cache-Control"), "no-store");
  // The replace revokes both the author and the publisher binding and leaves one store-manager
  // binding.
  EXPECT_EQ(directRoles(kAuthor), "store-manager");
  // The response's request ID is the one written into the audit row, which ties a change to its
  // request.
  const std::string requestID = role.header.Get("X-Request-ID");
  ASSERT_FALSE(requestID.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_audit_events WHERE action='access.role.replace' AND "
                  "actor_user_id='user_admin_01' AND resource_id='user_author_1' AND request_id='" +
                  requestID + "'"),
            1);

  // The membership lifecycle.
  struct Step {
    std::string_view expected, action, status, audit;
  };
  // The steps form a chain: each expected status is the one the previous step left behind. Suspend
  // and reactivate are audited by the status they produce, and removal under its own action name.
  for (const Step& s : {Step{"active", "suspend", "suspended", "membership.suspended"},
                        Step{"suspended", "reactivate", "active", "membership.active"},
                        Step{"active", "remove", "(none)", "membership.remove"}}) {
    const Response got = approve("membership", membershipChange(kPlain, s.expected, s.action), kOwner);
    ASSERT_EQ(got.status, 204) << s.action << ": " << got.body;
    EXPECT_EQ(got.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(membershipStatus(kPlain), s.status) << s.action;
    EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_audit_events WHERE action='" + std::string(s.audit) +
                    "' AND request_id='" + got.header.Get("X-Request-ID") + "'"),
              1)
        << s.action;
  }
  // A suspended member may be removed too; the removal revokes the direct roles.
  const Response removed = approve("membership", membershipChange(kSuspended, "suspended", "remove"), kOwner);
  ASSERT_EQ(removed.status, 204) << removed.body;
  EXPECT_EQ(directRoles(kSuspended), "");
}

TEST_F(AccessTest, AssistedRecoveryAnswersTheLinkOnceAndTheGrantIsStored) {
  const Response got = approve("recovery", recoveryChange(kAuthor, kReason), kOwner);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(got.header.Get("Cache-Control"), "no-store");
  // The answer carries an explicit Content-Length that matches the JSON body it sends once.
  EXPECT_EQ(got.header.Get("Content-Length"), std::to_string(got.body.size()));
  std::string token;
  // The token sits in the URL fragment and is 32 to 128 base64url characters long.
  ASSERT_TRUE(RE2::FullMatch(
      got.body, R"re(\{"recovery_url":"https://ferrolin\.dev/recover/assisted/#token=([A-Za-z0-9_-]{32,128})"\})re",
      &token))
      << got.body;
  EXPECT_EQ(audits("access.account-recovery.issue"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_audit_events WHERE action='access.account-recovery.issue' AND "
                  "request_id='" +
                  got.header.Get("X-Request-ID") + "'"),
            1);
  // The member's passkeys and password are gone; the grant is the way back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_passkey_credentials WHERE user_id='user_author_1'"), 0);
}

TEST_F(AccessTest, RecoveryLinkHasOneSlashWhenTheOriginWasGivenWithATrailingSlash) {
  // Rebuilds the handler with a public origin that ends in a slash.
  build("https://ferrolin.dev/");
  // Such an origin never equals an Origin header: the browser's fetch metadata vouches.
  defaults_.origin.clear();
  // The default Origin header is dropped, so the same-origin fetch metadata header is what lets
  // the change past the origin guard.
  defaults_.headers = {{"Sec-Fetch-Site", "same-origin"}};
  const Response got = approve("recovery", recoveryChange(kAuthor, kReason), kOwner);
  ASSERT_EQ(got.status, 200) << got.body;
  // Exactly one slash separates the origin from recover/, despite the slash in the configured
  // origin.
  EXPECT_THAT(got.body, HasSubstr("{\"recovery_url\":\"https://ferrolin.dev/recover/assisted/#token="));
}

TEST_F(AccessTest, EveryConflictIsAnsweredWithItsSentence) {
  // A second owner, for changes that leave an owner behind.
  db_->insertUser("user_owner_02");
  struct Case {
    const char* name;
    std::string kind, change;
    std::string_view actor;
    std::string sentence;
    bool atBegin = false;  // refused before any ceremony
  };
  const std::string roleBoundary = "a current direct owner must approve changes to or from the Owner role";
  const std::string membershipBoundary = "a current direct owner must manage an Owner membership";
  // The four site-administrator rows cross the owner boundary and are refused at begin. The rest
  // are refused only when finishing, after the store reports its refusal.
  const std::vector<Case> cases = {
      {"site administrator proposes Owner", "role", roleChange(kAuthor, "owner", {bindingOf(kAuthor)}), kAdmin,
       roleBoundary, true},
      {"site administrator re-roles an owner", "role", roleChange(kOwner, "author", {bindingOf(kOwner)}), kAdmin,
       roleBoundary, true},
      {"site administrator suspends an owner", "membership", membershipChange(kOwner, "active", "suspend"), kAdmin,
       membershipBoundary, true},
      {"site administrator removes an owner", "membership", membershipChange(kOwner, "active", "remove"), kAdmin,
       membershipBoundary, true},
      {"unchanged role", "role", roleChange(kAuthor, "author", {bindingOf(kAuthor)}), kOwner,
       "the direct role is unchanged"},
      {"stale binding IDs", "role", roleChange(kAuthor, "publisher", {"binding-gone-0001"}), kOwner,
       "role state changed; reload and try again"},
      {"role of a member shown without roles", "role", roleChange(kAuthor, "publisher", {}), kOwner,
       "role state changed; reload and try again"},
      {"final owner re-roled by themself", "role", roleChange(kOwner, "author", {bindingOf(kOwner)}), kOwner,
       "the final active owner cannot be changed"},
      {"final owner suspends themself", "membership", membershipChange(kOwner, "active", "suspend"), kOwner,
       "the final active owner cannot be suspended or removed"},
      {"final owner removes themself", "membership", membershipChange(kOwner, "active", "remove"), kOwner,
       "the final active owner cannot be suspended or removed"},
      {"stale status", "membership", membershipChange(kSuspended, "active", "suspend"), kOwner,
       "membership state changed; reload and try again"},
      {"membership of a non-member", "membership", membershipChange(kStranger, "active", "suspend"), kOwner,
       "membership state changed; reload and try again"},
      {"recovery of a non-member", "recovery", recoveryChange(kStranger, kReason), kOwner,
       "recovery authority or membership changed; reload and try again"},
      {"recovery of a suspended member", "recovery", recoveryChange(kSuspended, kReason), kOwner,
       "recovery authority or membership changed; reload and try again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The ceremony count is compared only for atBegin rows. The other rows need a ceremony to
    // reach the refusal.
    const std::int64_t before = ceremonies();
    const Response got = approve(c.kind, c.change, c.actor);
    EXPECT_EQ(got.status, 409) << got.body;
    EXPECT_EQ(got.body, c.sentence + "\n");
    EXPECT_EQ(got.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(got.header.Get("Cache-Control"), "no-store");
    if (c.atBegin) {
      EXPECT_EQ(ceremonies(), before);
    }
  }
  // Nothing changed.
  EXPECT_EQ(membershipStatus(kOwner), "active");
  EXPECT_EQ(directRoles(kOwner), "owner");
  EXPECT_EQ(directRoles(kAuthor), "author");
  // None of the refused changes left an audit row for a role replacement, suspension or removal.
  EXPECT_EQ(audits("access.role.replace") + audits("membership.suspended") + audits("membership.remove"), 0);

  // With a second owner the first may step down.
  db_->insertMember(kHomeOrganization, "user_owner_02", "owner");
  // With a second active owner present, the first may take a non-owner role.
  EXPECT_EQ(approve("role", roleChange(kOwner, "author", {bindingOf(kOwner)}), kOwner).status, 204);
}

TEST_F(AccessTest, TheBoundaryIsCheckedAgainAfterTheAuthenticatorStep) {
  // The owner loses the Owner role while the authenticator signs.
  db_->exec(
      "CREATE TRIGGER demote AFTER UPDATE ON qmv_passkey_credentials WHEN NEW.user_id='user_owner_01' BEGIN "
      "UPDATE qmv_access_bindings SET role_name='site-admin' WHERE id='binding-user_owner_01'; END");
  // Begin passes because the owner is still an owner then. The refusal proves that the boundary is
  // read again after the authenticator step.
  const Response got = approve("role", roleChange(kAdmin, "owner", {bindingOf(kAdmin)}), kOwner);
  EXPECT_EQ(got.status, 409);
  EXPECT_EQ(got.body, "a current direct owner must approve changes to or from the Owner role\n");
  // The admin keeps site-admin because the promotion was refused.
  EXPECT_EQ(directRoles(kAdmin), "site-admin");
}

TEST_F(AccessTest, StoreRefusalsMapToTheirSentencesInOrderAlsoWhenWrapped) {
  using backoffice::accessConflictSentence;
  struct Case {
    base::Error err;
    std::span<const backoffice::accessConflictRule> rules;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {base::Wrap(access::ErrOwnerApprovalRequired, "authsqlite: replace role"), backoffice::kRoleChangeConflicts,
       "owner authority or target role changed; reload and try again"},
      {base::Wrap(access::ErrRoleBindingChanged, "access: replace"), backoffice::kRoleChangeConflicts,
       "role state changed; reload and try again"},
      {base::Wrap(organizations::ErrOwnerAuthorityRequired, "authsqlite: suspend"),
       backoffice::kMembershipChangeConflicts, "owner authority or target membership changed; reload and try again"},
      {base::Wrap(authrecovery::ErrAssistedRecoveryNotAuthorized, "authsqlite: issue"), backoffice::kRecoveryConflicts,
       "recovery authority or membership changed; reload and try again"},
      // Binding change before last owner: the earlier row decides.
      {base::Error::Join({access::ErrLastDirectOwner, access::ErrRoleBindingChanged}), backoffice::kRoleChangeConflicts,
       "role state changed; reload and try again"},
  };
  for (const Case& c : cases) EXPECT_EQ(accessConflictSentence(c.err, c.rules), c.sentence) << c.err.Message();
  // A refusal from another change's table has no row here, so no sentence is given.
  EXPECT_EQ(accessConflictSentence(organizations::ErrLastOwner, backoffice::kRoleChangeConflicts), std::nullopt);
}

TEST_F(AccessTest, InvalidChangesAreRefusedBeforeAnyCeremony) {
  // Lengths 7 and 129 for a target or binding ID are refused, as are 7 and 241 bytes for a reason.
  const std::string id7 = "abcdefg", id129(129, 'a');
  const std::string reason241(241, 'r');
  struct Case {
    const char* name;
    std::string kind, body;
  };
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back("binding-" + std::to_string(10 + i));
  // The rows cover field shapes, duplicate or too many binding IDs (17), status and action pairs
  // that cannot apply, unknown JSON members, members of another change kind, trailing data, a
  // wrong top-level type, null in place of a list, and a body over 8192 bytes.
  const std::vector<Case> cases = {
      {"target of 7", "role", roleChange(id7, "author", {})},
      {"target of 129", "role", roleChange(id129, "author", {})},
      {"target with a leading blank", "role", roleChange(" user_author_1", "author", {})},
      {"target with a trailing blank", "membership", membershipChange("user_author_1 ", "active", "suspend")},
      {"target with a dot", "recovery", recoveryChange("user.author1", kReason)},
      {"unknown role", "role", roleChange(kAuthor, "root", {})},
      {"role with a blank", "role", roleChange(kAuthor, "author ", {})},
      {"binding ID of 7", "role", roleChange(kAuthor, "author", {id7})},
      {"binding ID with a blank", "role", roleChange(kAuthor, "author", {"binding-x1 "})},
      {"binding ID twice", "role", roleChange(kAuthor, "publisher", {bindingOf(kAuthor), bindingOf(kAuthor)})},
      {"17 binding IDs", "role", roleChange(kAuthor, "publisher", seventeen)},
      {"suspend a suspended", "membership", membershipChange(kAuthor, "suspended", "suspend")},
      {"reactivate an active", "membership", membershipChange(kAuthor, "active", "reactivate")},
      {"unknown action", "membership", membershipChange(kAuthor, "active", "ban")},
      {"status in capitals", "membership", membershipChange(kAuthor, "ACTIVE", "suspend")},
      {"reason of 7", "recovery", recoveryChange(kAuthor, "7 bytes")},
      {"reason of 241", "recovery", recoveryChange(kAuthor, reason241)},
      {"reason with a line break", "recovery", recoveryChange(kAuthor, "Verified by\\nvideo call")},
      {"reason with a trailing blank", "recovery", recoveryChange(kAuthor, "Verified by video call ")},
      {"unknown member", "role",
       R"({"target_user_id":"user_author_1","role":"author","expected_binding_ids":[],"x":1})"},
      {"another change's member", "recovery",
       R"({"target_user_id":"user_author_1","reason":"Verified ok","role":"author"})"},
      {"trailing data", "membership", membershipChange(kAuthor, "active", "suspend") + "{}"},
      {"not an object", "membership", "[]"},
      {"IDs not a list", "role", R"({"target_user_id":"user_author_1","role":"author","expected_binding_ids":null})"},
      {"over 8192 bytes", "recovery",
       R"({"target_user_id":"user_author_1","reason":"Verified ok","ceremony_token":")" + std::string(8200, 'a') +
           "\"}"},
  };
  for (const Case& c : cases) {
    const Response got = call("POST", "/admin/access/" + c.kind + "/begin", c.body, kOwner);
    EXPECT_EQ(got.status, 400) << c.name << ": " << got.body;
    EXPECT_EQ(got.body, "passkey request failed\n") << c.name;
    // The same bodies sent to finish, wrapped with a 43-character token and an empty credential
    // object, are refused before any ceremony lookup.
    const Response finished =
        call("POST", "/admin/access/" + c.kind + "/finish", withCeremony(c.body, std::string(43, 't'), "{}"), kOwner);
    EXPECT_EQ(finished.status, 400) << c.name;
  }
  // The content type must be exactly JSON.
  EXPECT_EQ(call("POST", "/admin/access/role/begin", roleChange(kAuthor, "publisher", {bindingOf(kAuthor)}), kOwner,
                 {.contentType = "application/json; charset=utf-8"})
                .status,
            400);
  EXPECT_EQ(ceremonies(), 0);
  // Nothing reached the approval steps, so no approval log line exists.
  EXPECT_THAT(logs(), Not(HasSubstr("approval")));
}

TEST_F(AccessTest, FinishRefusesABadCeremonyBeforeThePasskeyServiceIsAsked) {
  const std::string change = membershipChange(kPlain, "active", "suspend");
  Begun b = begin("membership", change, kOwner);
  ASSERT_EQ(b.response.status, 200);
  auto assertion = devices_.at(std::string(kOwner)).Get(b.options);
  ASSERT_TRUE(assertion);
  struct Case {
    const char* name;
    std::string token, credential;
  };
  const std::vector<Case> cases = {
      {"token of 31 after trimming", "  " + b.token.substr(0, 31) + " ", *assertion},
      {"token of 129", std::string(129, 'a'), *assertion},
      {"credential of 163841 bytes", b.token, "\"" + std::string(163839, 'c') + "\""},
      {"body not JSON after the credential", b.token, ""},
  };
  for (const Case& c : cases) {
    std::string body = withCeremony(change, c.token, c.credential);
    // An empty credential marks the case whose body has trailing bytes after a valid credential
    // object.
    if (c.credential.empty()) body = withCeremony(change, c.token, "{\"a\":1}x");
    const Response got = call("POST", "/admin/access/membership/finish", body, kOwner);
    EXPECT_EQ(got.status, 400) << c.name;
  }
  // None of them spent the ceremony: the real finish still works, trimmed token and all.
  const Response got =
      call("POST", "/admin/access/membership/finish", withCeremony(change, "  " + b.token + " ", *assertion), kOwner);
  EXPECT_EQ(got.status, 204) << got.body;
  EXPECT_EQ(membershipStatus(kPlain), "suspended");
}

TEST_F(AccessTest, AFinishThatDiffersFromItsBeginIsRefusedAndSpendsTheCeremony) {
  addBinding("binding-a-first", kAuthor, "publisher");
  struct Case {
    const char* name;
    std::string kind, begin, finish;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"another role", "role", roleChange(kAuthor, "store-manager", {bindingOf(kAuthor), "binding-a-first"}),
       roleChange(kAuthor, "fulfillment", {bindingOf(kAuthor), "binding-a-first"}), "finish access role approval"},
      {"another ID set", "role", roleChange(kAuthor, "store-manager", {bindingOf(kAuthor), "binding-a-first"}),
       roleChange(kAuthor, "store-manager", {bindingOf(kAuthor)}), "finish access role approval"},
      {"another target", "membership", membershipChange(kPlain, "active", "suspend"),
       membershipChange(kAdmin, "active", "suspend"), "finish access membership approval"},
      {"another action", "membership", membershipChange(kPlain, "active", "suspend"),
       membershipChange(kPlain, "active", "remove"), "finish access membership approval"},
      {"another expected status", "membership", membershipChange(kSuspended, "suspended", "remove"),
       membershipChange(kSuspended, "active", "remove"), "finish access membership approval"},
      {"another reason", "recovery", recoveryChange(kAuthor, kReason),
       recoveryChange(kAuthor, "Verified by video call and ID card"), "finish assisted recovery approval"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Begun b = begin(c.kind, c.begin, kOwner);
    ASSERT_EQ(b.response.status, 200) << b.response.body;
    auto assertion = devices_.at(std::string(kOwner)).Get(b.options);
    ASSERT_TRUE(assertion);
    const std::string path = "/admin/access/" + c.kind + "/finish";
    const Response changed = call("POST", path, withCeremony(c.finish, b.token, *assertion), kOwner);
    EXPECT_EQ(changed.status, 400);
    EXPECT_EQ(changed.body, "passkey request failed\n");
    EXPECT_THAT(logs(), HasSubstr("\"msg\":\"" + c.log + "\""));
    EXPECT_THAT(logs(), HasSubstr("\"user_id\":\"user_owner_01\""));
    // The ceremony is gone: the change it approved cannot be finished either.
    EXPECT_EQ(call("POST", path, withCeremony(c.begin, b.token, *assertion), kOwner).status, 400);
  }
  // The author keeps both roles, reported alphabetically by directRoles.
  EXPECT_EQ(directRoles(kAuthor), "author,publisher");
  EXPECT_EQ(membershipStatus(kPlain), "active");
  EXPECT_EQ(audits("access.account-recovery.issue"), 0);
}

TEST_F(AccessTest, TheSameFinishTwiceIsRefusedTheSecondTime) {
  const std::string change = membershipChange(kPlain, "active", "suspend");
  Begun b = begin("membership", change, kOwner);
  ASSERT_EQ(b.response.status, 200);
  auto assertion = devices_.at(std::string(kOwner)).Get(b.options);
  ASSERT_TRUE(assertion);
  const std::string body = withCeremony(change, b.token, *assertion);
  EXPECT_EQ(call("POST", "/admin/access/membership/finish", body, kOwner).status, 204);
  // A replay of the identical body finds the ceremony already used up, and the audit keeps a
  // single suspension.
  EXPECT_EQ(call("POST", "/admin/access/membership/finish", body, kOwner).status, 400);
  EXPECT_EQ(audits("membership.suspended"), 1);
}

TEST_F(AccessTest, AnApprovalBegunByAnotherPersonCannotBeFinished) {
  // The owner's approval, finished in the site administrator's session: the document names
  // the actor, so it is not the one approved.
  const std::string change = roleChange(kAuthor, "publisher", {bindingOf(kAuthor)});
  Begun b = begin("role", change, kOwner);
  ASSERT_EQ(b.response.status, 200);
  auto assertion = devices_.at(std::string(kOwner)).Get(b.options);
  ASSERT_TRUE(assertion);
  // The binding document names the actor from the session. Finishing in another person's session
  // therefore does not match what the owner approved.
  const Response got = call("POST", "/admin/access/role/finish", withCeremony(change, b.token, *assertion), kAdmin);
  EXPECT_EQ(got.status, 400);
  EXPECT_THAT(logs(), HasSubstr("\"msg\":\"finish access role approval\",\"user_id\":\"user_admin_01\""));
  EXPECT_EQ(directRoles(kAuthor), "author");
  // And the ceremony is spent for its owner too.
  EXPECT_EQ(call("POST", "/admin/access/role/finish", withCeremony(change, b.token, *assertion), kOwner).status, 400);
}

TEST_F(AccessTest, AnActorWithoutAPasskeyIsRefusedAtBeginWithAWarning) {
  // An actor with no enrolled passkey gets the generic 400 at begin, and no ceremony is stored for
  // them.
  const Response got = begin("role", roleChange(kAuthor, "publisher", {bindingOf(kAuthor)}), kAdminNoPasskey).response;
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, "passkey request failed\n");
  EXPECT_THAT(logs(), HasSubstr("\"level\":\"WARN\""));
  // The warning names the actor, the target and the proposed role before the error.
  EXPECT_THAT(logs(), HasSubstr("\"msg\":\"begin access role approval\",\"user_id\":\"user_admin_02\","
                                "\"target_user_id\":\"user_author_1\",\"role\":\"publisher\",\"error\":"));
  EXPECT_EQ(ceremonies(), 0);
}

TEST_F(AccessTest, ACloneSignalIsLoggedButTheChangeGoesAhead) {
  // The owner's credential is enrolled with a sign count of 10, and the assertion then reports 3.
  // That lower count is the clone signal.
  enroll(kOwner, {.SignCount = 10});
  const Response got =
      approve("membership", membershipChange(kPlain, "active", "suspend"), kOwner, std::nullopt, {.SignCount = 3});
  EXPECT_EQ(got.status, 204) << got.body;
  // The signal is only logged, with the actor, target and action; the suspension is still applied.
  EXPECT_THAT(logs(), HasSubstr("\"msg\":\"access membership approval authenticator clone signal\",\"user_id\":"
                                "\"user_owner_01\",\"target_user_id\":\"user_plain_01\",\"action\":\"suspend\"}"));
  EXPECT_EQ(membershipStatus(kPlain), "suspended");
}

TEST(AccessBindingDocuments, AreCompactInTheirOrderAndTheSameForTheSameChange) {
  using namespace backoffice;
  // The expected IDs are given in descending order. The document lists them ascending, so the same
  // change gives the same text whatever order the page sent.
  accessInput role{.target = "user_author_1", .role = "publisher", .expectedBindingIDs = {"b-2222222", "a-1111111"}};
  ASSERT_TRUE(validAccessRoleChange(role));
  EXPECT_EQ(accessRoleBinding("org_home_0001", "user_owner_01", role),
            R"({"version":"ferrolin.access-role-change.v1","organization_id":"org_home_0001",)"
            R"("actor_user_id":"user_owner_01","target_user_id":"user_author_1","role":"publisher",)"
            R"("expected_binding_ids":["a-1111111","b-2222222"]})");
  accessInput none{.target = "user_plain_01", .role = "author"};
  ASSERT_TRUE(validAccessRoleChange(none));
  // With no expected binding IDs the field is written as JSON null, not as an empty list.
  EXPECT_THAT(accessRoleBinding("org_home_0001", "user_owner_01", none), HasSubstr(R"("expected_binding_ids":null})"));
  accessInput membership{.target = "user_plain_01", .expectedStatus = "active", .action = "suspend"};
  EXPECT_EQ(accessMembershipBinding("org_home_0001", "user_owner_01", membership),
            R"({"version":"ferrolin.membership-change.v1","organization_id":"org_home_0001",)"
            R"("actor_user_id":"user_owner_01","target_user_id":"user_plain_01","expected_status":"active",)"
            R"("action":"suspend"})");
  accessInput recovery{.target = "user_plain_01", .reason = "Checked <ID> & \"face\""};
  EXPECT_EQ(accessRecoveryBinding("org_home_0001", "user_owner_01", recovery),
            R"({"version":"ferrolin.assisted-recovery.v1","organization_id":"org_home_0001",)"
            R"("actor_user_id":"user_owner_01","target_user_id":"user_plain_01",)"
            R"("reason":"Checked \u003cID\u003e \u0026 \"face\""})");
  // One slash joins the origin and the path whether or not the origin ends with a slash.
  EXPECT_EQ(assistedRecoveryURL("https://ferrolin.dev/", "tok"), "https://ferrolin.dev/recover/assisted/#token=tok");
  EXPECT_EQ(assistedRecoveryURL("https://ferrolin.dev", "tok"), "https://ferrolin.dev/recover/assisted/#token=tok");
}

}  // namespace
}  // namespace tavermoss::web::accesstest
