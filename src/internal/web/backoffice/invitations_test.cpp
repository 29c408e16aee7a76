// The invitations page and its passkey-approved changes through the whole handler over
// real stores, approvals signed by a software authenticator: the guard's answers, what
// the page offers whom, creation and revocation bound to the exact change, the Owner
// rules at begin and at finish, and the refusals before any ceremony.
#include "base/json/json.h"
#include "internal/web/invitations_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>

namespace tavermoss::web::invitationtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The two change endpoints; each test sends the same change body to both.
constexpr std::string_view kBegin = "/admin/invitations/mutation/begin";
constexpr std::string_view kFinish = "/admin/invitations/mutation/finish";

// Returns JSON members without the surrounding braces, so callers wrap them in "{...}" and can
// append the ceremony members or extra ones.
std::string createBody(std::string_view email, std::string_view role = "author", std::string_view lifetime = "7d") {
  return R"("action":"create","email":")" + std::string(email) + R"(","role":")" + std::string(role) +
         R"(","lifetime":")" + std::string(lifetime) + "\"";
}

// The role defaults to empty because the handler replaces a revoke's role with the one the stored
// invitation grants; the address and lifetime are sent empty.
std::string revokeBody(std::string_view id, std::string_view role = "") {
  return R"("action":"revoke","email":"","role":")" + std::string(role) + R"(","lifetime":"","invitation_id":")" +
         std::string(id) + "\"";
}

// Only the two users set up here have a device to sign with; user_admin2 in the last test has
// none.
class InvitationsTest : public InvitationFixture {
 protected:
  void SetUp() override {
    InvitationFixture::SetUp();
    enroll("user_owner");
    enroll("user_siteadmin");
  }

  // Supplies the invitation-manage purpose so the request carries what the guard expects; the
  // headers can override that to test the guard's refusals.
  Response manage(std::string_view method, std::string_view path, std::string body, std::string_view user,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    return call(method, path, std::move(body), user, "invitation-manage", std::move(headers));
  }

  // Begin with one body, let the authenticator sign, finish with another; answers the
  // finish (or a refused begin).
  Response approve(const std::string& begin, const std::string& finish, std::string_view user = "user_owner") {
    // A begin that is not 200 is returned unchanged, so callers can assert on refusals made before
    // any ceremony.
    Response begun = manage("POST", kBegin, "{" + begin + "}", user);
    if (begun.status != 200) return begun;
    std::string token, options;
    auto doc = base::json::Parse(begun.body);
    EXPECT_TRUE(doc);
    auto reader = doc->Object();
    std::string expires;
    reader.String("ceremony_token", token).Raw("public_key", options).String("expires_at", expires);
    EXPECT_TRUE(reader.Finish());
    // The token and the assertion are kept so a test can replay a spent ceremony.
    lastCeremony_ = token;
    auto assertion = device(std::string(user)).Get(options);
    EXPECT_TRUE(assertion) << assertion.error().Message();
    // A signing failure yields an empty Response after the expectation above has reported it.
    if (!assertion) return {};
    lastAssertion_ = *assertion;
    return manage("POST", kFinish,
                  "{" + finish + ",\"ceremony_token\":\"" + token + "\",\"credential\":" + *assertion + "}", user);
  }
  Response approve(const std::string& both, std::string_view user = "user_owner") { return approve(both, both, user); }

  // Tests compare this count before and after refused requests to show that no ceremony was
  // started.
  std::int64_t ceremonies() { return db_->one<std::int64_t>("SELECT COUNT(*) FROM qmv_passkey_ceremonies").value(); }
  std::int64_t audits(std::string_view action) {
    return db_->one<std::int64_t>("SELECT COUNT(*) FROM qmv_access_audit_events WHERE action=?", action).value();
  }
  // An invitation row that expired before any clock of the test.
  void insertExpired(std::string_view id, std::string_view role) {
    // Created and expiring an hour apart at a fixed past time, so the row reads as expired at any
    // test clock; its address is derived from its id.
    db_->exec(
        "INSERT INTO qmv_organization_invitations(token_hash,id,organization_id,email_normalized,"
        "invited_by_user_id,direct_role,created_at,expires_at) VALUES(randomblob(32),?,?,?,'user_owner',?,?,?)",
        id, kHomeOrganization, std::string(id) + "@example.test", role, std::int64_t{1600000000},
        std::int64_t{1600003600});
  }

  // count expired invitations of their own, numbered from first.
  void bulk(int count, int first) {
    // The recursive CTE counts i from first to first plus count minus one. Example: bulk(499, 1)
    // inserts inv_bulk_000001 through inv_bulk_000499, and bulk(1, 500) adds inv_bulk_000500.
    db_->exec(
        "WITH RECURSIVE n(i) AS (SELECT ?1 UNION ALL SELECT i+1 FROM n WHERE i < ?1 + ?2 - 1) "
        "INSERT INTO qmv_organization_invitations(token_hash,id,organization_id,email_normalized,"
        "invited_by_user_id,direct_role,created_at,expires_at) SELECT randomblob(32), printf('inv_bulk_%06d', i), "
        "?3, printf('bulk%d@example.test', i), 'user_owner', 'author', 1600000000, 1600003600 FROM n",
        first, count, kHomeOrganization);
  }

  std::string lastCeremony_, lastAssertion_;
};

// Method checks come before the guard, so a wrong method gets 405 even with no user. Without a
// user, the page redirects while a change gets 401; a missing session cookie or a missing
// capability gives 404, and a foreign origin or a token of another purpose gives 401.
TEST_F(InvitationsTest, MethodsAndTheGuard) {
  struct Case {
    const char* what;
    std::string method, path, user;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string allowOrLocation;
  };
  const std::string begin(kBegin), finish(kFinish);
  const Case cases[] = {
      {"page by POST, before the guard", "POST", "/admin/invitations/", "", {}, 405, "GET, HEAD"},
      {"begin by GET, before the guard", "GET", begin, "", {}, 405, "POST"},
      {"finish by PUT", "PUT", finish, "user_owner", {}, 405, "POST"},
      {"anonymous page", "GET", "/admin/invitations/", "", {}, 302, "/login/"},
      {"slashless page", "GET", "/admin/invitations", "", {}, 308, "/admin/invitations/"},
      {"anonymous change", "POST", begin, "", {}, 401, ""},
      {"page without session cookie", "GET", "/admin/invitations/", "user_owner", {{"Cookie", ""}}, 404, ""},
      {"change without session cookie", "POST", begin, "user_owner", {{"Cookie", ""}}, 404, ""},
      {"page without the capability", "GET", "/admin/invitations/", "user_author", {}, 404, ""},
      {"change without the capability", "POST", finish, "user_author", {}, 404, ""},
      {"foreign origin", "POST", begin, "user_owner", {{"Origin", "https://evil.example"}}, 401, ""},
      {"token of another purpose",
       "POST",
       begin,
       "user_owner",
       {{"X-CSRF-Token", *websec::CSRFToken(kSession, "access-manage")}},
       401,
       ""},
  };
  for (const Case& c : cases) {
    // Every case sends a well-formed create, so only the method, path, user and headers decide the
    // status.
    const Response got = manage(c.method, c.path, "{" + createBody("a@b.c") + "}", c.user, c.headers);
    EXPECT_EQ(got.status, c.status) << c.what << ": " << got.body;
    if (c.status == 405) {
      EXPECT_EQ(got.header.Get("Allow"), c.allowOrLocation) << c.what;
    } else if (c.status == 302 || c.status == 308) {
      EXPECT_EQ(got.header.Get("Location"), c.allowOrLocation) << c.what;
    } else if (c.status == 401) {
      EXPECT_EQ(got.body, "authentication required\n") << c.what;
    }
  }
  // None of the guard's refusals started a ceremony.
  EXPECT_EQ(ceremonies(), 0);

  // An exhausted credential limiter is a 401 too, never a 429.
  remoteAddr_ = "198.51.100.9:4000";
  // Eight invalid empty bodies from one address, each 400, exhaust the limiter; the well-formed
  // ninth request is then refused with 401.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(manage("POST", kBegin, "{}", "user_owner").status, 400) << i;
  EXPECT_EQ(manage("POST", kBegin, "{" + createBody("a@b.c") + "}", "user_owner").status, 401);
}

// Sets up an Owner invitation, a pending author invitation and an expired one, then compares what
// an owner and a site administrator are offered.
TEST_F(InvitationsTest, ThePageOffersOwnerOnlyToOwners) {
  invite("first@example.test", "owner");
  const std::string ownerInvitation = lastInvitationID_;
  invite("second@example.test", "author");
  insertExpired("inv_expired_01", "author");

  const Response owner = manage("GET", "/admin/invitations/", "", "user_owner");
  ASSERT_EQ(owner.status, 200) << owner.body;
  EXPECT_EQ(owner.header.Get("Cache-Control"), "private, no-store");
  EXPECT_EQ(owner.header.Get("X-Robots-Tag"), "noindex, nofollow");
  EXPECT_THAT(owner.body, HasSubstr("<option value=\"owner\">"));
  EXPECT_THAT(owner.body, HasSubstr("<option value=\"customer-support\" selected>"));
  EXPECT_THAT(owner.body, HasSubstr("data-csrf-token=\"" + *websec::CSRFToken(kSession, "invitation-manage") + "\""));
  EXPECT_THAT(owner.body, HasSubstr("name=\"invitation_id\" value=\"" + ownerInvitation + "\""));
  // Newest first; the expired one has no revoke form.
  EXPECT_LT(owner.body.find("second@example.test"), owner.body.find("first@example.test"));
  EXPECT_THAT(owner.body, HasSubstr("<p class=\"label\">Expired</p>\n<h3>inv_expired_01@example.test</h3>"));
  EXPECT_THAT(owner.body, Not(HasSubstr("value=\"inv_expired_01\"")));

  const Response admin = manage("GET", "/admin/invitations/", "", "user_siteadmin");
  ASSERT_EQ(admin.status, 200) << admin.body;
  // A site administrator gets neither the Owner option nor a revoke form for the Owner invitation,
  // but can still revoke the author invitation.
  EXPECT_THAT(admin.body, Not(HasSubstr("<option value=\"owner\"")));
  EXPECT_THAT(admin.body, HasSubstr("<option value=\"site-admin\">"));
  EXPECT_THAT(admin.body, Not(HasSubstr("name=\"invitation_id\" value=\"" + ownerInvitation + "\"")));
  EXPECT_THAT(admin.body, HasSubstr("name=\"invitation_id\" value=\"" + lastInvitationID_ + "\""));

  // HEAD gets the page's status with an empty body.
  const Response head = manage("HEAD", "/admin/invitations/", "", "user_owner");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(InvitationsTest, CreationAnswersTheOneTimeLink) {
  // The mixed-case address is stored in lower case, and 1d becomes 86400 seconds between creation
  // and expiry.
  const Response got = approve(createBody("New_Person@Example.TEST", "publisher", "1d"));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(got.header.Get("Content-Length"), std::to_string(got.body.size()));
  std::string secret;
  // The token in the link is exactly 43 URL-safe characters, captured so it can be searched for in
  // the store and then accepted.
  ASSERT_TRUE(RE2::FullMatch(
      got.body, R"re(\{"invitation_url":"https://ferrolin\.dev/join/#token=([A-Za-z0-9_-]{43})"\})re", &secret))
      << got.body;
  auto row = db_->one<std::string, std::string, std::string, std::int64_t>(
      "SELECT email_normalized, direct_role, invited_by_user_id, expires_at - created_at FROM "
      "qmv_organization_invitations");
  EXPECT_EQ(row, std::make_tuple(std::string("new_person@example.test"), std::string("publisher"),
                                 std::string("user_owner"), std::int64_t{86400}));
  EXPECT_EQ(audits("invitation.create"), 1);
  // Only the secret's digest is kept.
  EXPECT_EQ(db_->one<std::int64_t>("SELECT COUNT(*) FROM qmv_organization_invitations WHERE "
                                   "instr(id || email_normalized || hex(token_hash), ?) > 0",
                                   secret),
            std::int64_t{0});
  EXPECT_THAT(manage("GET", "/admin/invitations/", "", "user_owner").body,
              HasSubstr("<h3>new_person@example.test</h3>"));

  // The link accepts for the invited address.
  db_->insertUser("new_person");
  // The captured secret, posted as the token, accepts the invitation with 204.
  EXPECT_EQ(call("POST", "/join/accept", "{\"token\":\"" + secret + "\"}", "new_person", "invitation-accept").status,
            204);
}

// A handler built with a public origin ending in "/" must still produce a link with a single slash
// before join.
TEST_F(InvitationsTest, TheLinkHasOneSlashWhenTheOriginEndsInOne) {
  auto h = [&] {
    Options o;
    o.AllowedHosts = {"ferrolin.dev"};
    o.Logger = base::log::Logger(logs_);
    o.PublicOrigin = "https://ferrolin.dev/";
    o.Platform = state_.get();
    o.Clock = &clock_;
    o.Random = &random_;
    return Handler::New(std::move(o));
  }();
  ASSERT_TRUE(h) << h.error().Message();
  handler_ = std::move(*h);
  // Such an origin never equals an Origin header: the browser's fetch metadata vouches.
  extraHeaders_ = {{"Origin", ""}, {"Sec-Fetch-Site", "same-origin"}};
  // The origin header is emptied and same-origin fetch metadata is sent, so the change passes the
  // guard.
  const Response got = approve(createBody("a@example.test"));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_THAT(got.body, HasSubstr("\"https://ferrolin.dev/join/#token="));
}

TEST_F(InvitationsTest, RevocationIsShownInTheHistory) {
  invite("gone@example.test", "author");
  // The same revoke body is used at begin and at finish, with the role left empty.
  const Response got = approve(revokeBody(lastInvitationID_));
  EXPECT_EQ(got.status, 204) << got.body;
  EXPECT_EQ(got.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(invitationState(lastInvitationID_), "revoked");
  EXPECT_EQ(audits("invitation.revoke"), 1);
  const Response page = manage("GET", "/admin/invitations/", "", "user_owner");
  EXPECT_THAT(page.body, HasSubstr("<p class=\"label\">Revoked</p>\n<h3>gone@example.test</h3>"));
  // Once revoked, the invitation no longer has a revoke form.
  EXPECT_THAT(page.body, Not(HasSubstr("value=\"" + lastInvitationID_ + "\"")));
}

// Each case is refused at begin with 409 and a fixed sentence; the ceremony count shows that none
// of them started one.
TEST_F(InvitationsTest, ConflictSentences) {
  invite("owner.invitee@example.test", "owner");
  const std::string ownerInvitation = lastInvitationID_;
  insertExpired("inv_expired_01", "author");
  invite("done@example.test", "author");
  const std::string revoked = lastInvitationID_;
  // Revoked first, so the last case meets an invitation that is no longer pending.
  ASSERT_EQ(approve(revokeBody(revoked)).status, 204);

  const std::string ownerSentence = "a current direct owner must create or revoke an Owner invitation\n";
  const std::string stateSentence = "invitation state changed; reload and try again\n";
  struct Case {
    const char* what;
    std::string body, user, sentence;
  };
  const Case cases[] = {
      {"a site administrator invites an Owner", createBody("x@example.test", "owner"), "user_siteadmin", ownerSentence},
      {"a site administrator revokes an Owner invitation, leaving the role empty", revokeBody(ownerInvitation),
       "user_siteadmin", ownerSentence},
      {"an expired invitation", revokeBody("inv_expired_01"), "user_owner", stateSentence},
      {"an unknown invitation", revokeBody("inv_unknown_1"), "user_owner", stateSentence},
      {"a revoked invitation", revokeBody(revoked), "user_owner", stateSentence},
  };
  const std::int64_t before = ceremonies();
  for (const Case& c : cases) {
    const Response got = manage("POST", kBegin, "{" + c.body + "}", c.user);
    EXPECT_EQ(got.status, 409) << c.what;
    EXPECT_EQ(got.body, c.sentence) << c.what;
    EXPECT_EQ(got.header.Get("Cache-Control"), "no-store") << c.what;
    EXPECT_EQ(got.header.Get("Content-Type"), "text/plain; charset=utf-8") << c.what;
  }
  // Refused at begin: no ceremony was started.
  EXPECT_EQ(ceremonies(), before);

  // An owner may revoke the Owner invitation.
  EXPECT_EQ(approve(revokeBody(ownerInvitation)).status, 204);
}

// Signs the begun change, then demotes the owner before the finish, so only the check that runs
// after the authenticator can refuse it.
TEST_F(InvitationsTest, TheOwnerCheckRunsAgainAfterTheAuthenticator) {
  // The owner loses the Owner role while the authenticator is in use: the finish refuses.
  const std::string body = "{" + createBody("x@example.test", "owner") + "}";
  const Response begun = manage("POST", kBegin, body, "user_owner");
  ASSERT_EQ(begun.status, 200) << begun.body;
  std::string token, options, expires;
  auto doc = base::json::Parse(begun.body);
  ASSERT_TRUE(doc);
  auto reader = doc->Object();
  reader.String("ceremony_token", token).Raw("public_key", options).String("expires_at", expires);
  ASSERT_TRUE(reader.Finish());
  auto assertion = device("user_owner").Get(options);
  ASSERT_TRUE(assertion);
  // The owner's binding becomes site-admin after signing but before the finish.
  db_->exec("UPDATE qmv_access_bindings SET role_name='site-admin' WHERE id='binding-user_owner'");
  const Response got = manage("POST", kFinish,
                              "{" + createBody("x@example.test", "owner") + ",\"ceremony_token\":\"" + token +
                                  "\",\"credential\":" + *assertion + "}",
                              "user_owner");
  EXPECT_EQ(got.status, 409);
  EXPECT_EQ(got.body, "a current direct owner must create or revoke an Owner invitation\n");
  EXPECT_EQ(audits("invitation.create"), 0);
}

TEST_F(InvitationsTest, RefusalsOfTheStoreInsideTheChange) {
  // Triggers on the actor's membership lock, the first statement of the change's
  // transaction, change the state after every check of the web layer has passed.
  db_->exec(
      "CREATE TRIGGER take_owner AFTER UPDATE ON qmv_organization_memberships BEGIN "
      "UPDATE qmv_access_bindings SET role_name='site-admin' WHERE id='binding-user_owner'; END");
  // The trigger demotes the actor inside the store's transaction, after the web checks have
  // passed, so the store's own refusal produces the create sentence.
  const Response created = approve(createBody("x@example.test", "owner"));
  EXPECT_EQ(created.status, 409) << created.body;
  EXPECT_EQ(created.body, "invitation authority changed; reload and try again\n");
  db_->exec("DROP TRIGGER take_owner");

  invite("y@example.test", "author");
  db_->exec(
      "CREATE TRIGGER revoke_first AFTER UPDATE ON qmv_organization_memberships BEGIN "
      "UPDATE qmv_organization_invitations SET revoked_at=1 WHERE revoked_at IS NULL; END");
  // Restores the owner role that the first trigger took away.
  db_->exec("UPDATE qmv_access_bindings SET role_name='owner' WHERE id='binding-user_owner'");
  // The trigger revokes every pending invitation inside the transaction, so the store finds
  // nothing to revoke and answers with the revoke sentence; no audit is written.
  const Response revoked = approve(revokeBody(lastInvitationID_));
  EXPECT_EQ(revoked.status, 409) << revoked.body;
  EXPECT_EQ(revoked.body, "invitation authority or state changed; reload and try again\n");
  EXPECT_EQ(audits("invitation.revoke"), 0);
}

// Each case begins one change and finishes another. The finish is refused with 400 and logged, and
// replaying the same ceremony with the begun change also fails, so a failed finish uses up the
// ceremony.
TEST_F(InvitationsTest, AFinishForAnotherChangeSpendsTheCeremony) {
  invite("one@example.test", "author");
  const std::string first = lastInvitationID_;
  invite("two@example.test", "author");
  const std::int64_t created = audits("invitation.create");
  struct Case {
    const char* what;
    std::string begin, finish;
  };
  const Case cases[] = {
      {"another role", createBody("a@example.test", "author"), createBody("a@example.test", "publisher")},
      {"another lifetime", createBody("a@example.test", "author", "1h"), createBody("a@example.test", "author", "30d")},
      {"another address", createBody("a@example.test"), createBody("b@example.test")},
      {"another invitation", revokeBody(first), revokeBody(lastInvitationID_)},
  };
  for (const Case& c : cases) {
    const std::size_t logged = logs().size();
    const Response got = approve(c.begin, c.finish);
    EXPECT_EQ(got.status, 400) << c.what;
    EXPECT_EQ(got.body, "passkey request failed\n") << c.what;
    EXPECT_NE(logs().find("\"msg\":\"finish invitation approval\"", logged), std::string::npos) << c.what;
    // The same ceremony with the begun change no longer works.
    const Response again =
        manage("POST", kFinish,
               "{" + c.begin + ",\"ceremony_token\":\"" + lastCeremony_ + "\",\"credential\":" + lastAssertion_ + "}",
               "user_owner");
    EXPECT_EQ(again.status, 400) << c.what;
  }
  // No create or revoke was recorded by the mismatched finishes.
  EXPECT_EQ(audits("invitation.create"), created);
  EXPECT_EQ(audits("invitation.revoke"), 0);
  // The address in capitals is the same change.
  EXPECT_EQ(approve(createBody("A@Example.test"), createBody("a@example.TEST")).status, 200);
}

TEST_F(InvitationsTest, BodiesRefusedBeforeAnyCeremony) {
  const std::string local(316, 'a');
  const std::vector<std::string> bodies = {
      "not json",
      "{" + createBody("a@b.c") + ",\"extra\":1}",
      "{" + createBody("a@b.c") + "} {}",
      "{" + createBody("a@b@c.d") + "}",
      "{" + createBody("a b@c.d") + "}",
      "{" + createBody("a\\tb@c.d") + "}",
      "{" + createBody(" a@b.c") + "}",
      "{" + createBody(local + "a@b.c") + "}",
      "{" + createBody("a@b.c", "admin") + "}",
      "{" + createBody("a@b.c", "author", "2d") + "}",
      "{" + createBody("a@b.c", "author", "7D") + "}",
      "{" + revokeBody("inv_000") + "}",
      "{" + revokeBody(std::string(129, 'a')) + "}",
      "{" + revokeBody("inv 00000001") + "}",
      "{\"action\":\"renew\"}",
  };
  // Covers non-JSON, an extra member, trailing content, malformed addresses, an unknown role,
  // lifetime choices outside the four allowed (including a change of letter case), badly shaped
  // invitation IDs and an unknown action; each gets the same 400.
  for (const std::string& body : bodies) {
    const Response got = manage("POST", kBegin, body, "user_owner");
    EXPECT_EQ(got.status, 400) << body;
    EXPECT_EQ(got.body, "passkey request failed\n") << body;
  }
  const Response wrongType =
      manage("POST", kBegin, "{" + createBody("a@b.c") + "}", "user_owner", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(wrongType.status, 400);
  // An 8192-byte padding member pushes the body past the begin limit.
  EXPECT_EQ(
      manage("POST", kBegin, "{" + createBody("a@b.c") + ",\"pad\":\"" + std::string(8192, 'x') + "\"}", "user_owner")
          .status,
      400);
  // No ceremony and no approval log: every refusal here comes before beginApproval.
  EXPECT_EQ(ceremonies(), 0);
  EXPECT_EQ(logs().find("invitation approval"), std::string::npos);

  // Finish bounds on the ceremony token and the credential.
  const std::string create = createBody("a@b.c");
  // The first tail has a 31-character token, the second a credential given as an empty string and
  // the third no credential; each finish is refused with 400.
  for (const std::string& tail :
       {std::string(R"(,"ceremony_token":")") + std::string(31, 'a') + R"(","credential":{}})",
        std::string(R"(,"ceremony_token":")") + std::string(40, 'a') +
            R"(","credential":"")"
            R"(})",
        std::string(R"(,"ceremony_token":")") + std::string(40, 'a') + R"("})"}) {
    EXPECT_EQ(manage("POST", kFinish, "{" + create + tail, "user_owner").status, 400) << tail;
  }
}

TEST_F(InvitationsTest, SafetyBoundsAreErrorsNeverShorterLists) {
  // 499 rows stay under the page bound of 500.
  bulk(499, 1);
  EXPECT_EQ(manage("GET", "/admin/invitations/", "", "user_owner").status, 200);
  bulk(1, 500);
  const Response full = manage("GET", "/admin/invitations/", "", "user_owner");
  // With 500 rows the page fails with 500 instead of showing a cut list.
  EXPECT_EQ(full.status, 500);
  EXPECT_EQ(full.body, "internal server error\n");
  EXPECT_THAT(logs(), HasSubstr("web: home organization invitation list reached its safety bound"));

  // Creating needs no list; revoking reads up to 1000.
  ASSERT_EQ(approve(createBody("x@example.test")).status, 200);
  const std::string pending =
      db_->one<std::string>("SELECT id FROM qmv_organization_invitations WHERE email_normalized='x@example.test'")
          .value();
  invite("y@example.test");
  // The revoke lookup reads up to 1000 rows, so with 502 rows the revoke succeeds.
  ASSERT_EQ(approve(revokeBody(lastInvitationID_)).status, 204);
  bulk(498, 501);  // 1000 in all
  // At 1000 rows the lookup reaches its bound; the revoke fails at begin and the invitation stays
  // pending.
  const Response lookup = manage("POST", kBegin, "{" + revokeBody(pending) + "}", "user_owner");
  EXPECT_EQ(lookup.status, 500);
  EXPECT_THAT(logs(), HasSubstr("web: home organization invitation lookup reached its safety bound"));
  EXPECT_EQ(invitationState(pending), "pending");
}

// A site administrator with no enrolled device passes the guard and the checks, but beginApproval
// refuses with 400 and logs the user.
TEST_F(InvitationsTest, AnActorWithoutAPasskeyIsRefusedAtBegin) {
  db_->insertUser("user_admin2");
  db_->insertMember(kHomeOrganization, "user_admin2", "site-admin");
  const Response got = manage("POST", kBegin, "{" + createBody("a@b.c") + "}", "user_admin2");
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, "passkey request failed\n");
  EXPECT_THAT(logs(), HasSubstr("\"msg\":\"begin invitation approval\""));
  EXPECT_THAT(logs(), HasSubstr("\"user_id\":\"user_admin2\""));
}

}  // namespace
}  // namespace tavermoss::web::invitationtest
