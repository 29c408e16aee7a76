// The editing-keys page and its calls through the whole handler over real stores, with a
// software authenticator approving the issue: the guard's answers, the page's lists and
// check boxes, creation bound to the exact key, the active-key limit, and revocation.
#include "internal/web/editingapi/editing_keys.h"

#include "base/webauthn/testing/authenticator.h"
#include "internal/web/editingapi/test_support.h"
#include "web/auth/context.h"
#include "web/websec/csrf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>
#include <vector>

namespace tavermoss::web::editingtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace soft = base::webauthn::testing;

// The same value serves as the session cookie in call and as the input to the CSRF token, so the
// token each request sends is the one that session expects.
const std::string kSession = "sessionsessionsessionsessionsessionsession1";

// The check boxes a page offers, in page order.
std::vector<std::string> checkBoxes(const std::string& html) {
  // Each FindAndConsume moves input past its match, so the scopes come out in page order. Only
  // values of lowercase letters and colons are captured.
  std::vector<std::string> out;
  re2::StringPiece input(html);
  std::string scope;
  while (RE2::FindAndConsume(&input, R"re(<input type="checkbox" name="scopes" value="([a-z:]+)">)re", &scope)) {
    out.push_back(scope);
  }
  return out;
}

// The clock, stores, handler, issue, api and lastKeyID_ come from EditingFixture. This class adds
// a software authenticator and a request builder that acts as the signed-in page.
class EditingKeysTest : public EditingFixture {
 protected:
  void SetUp() override {
    EditingFixture::SetUp();
    // The authenticator is seeded with a fixed value, so its credentials are the same on every
    // run. It must exist before enroll, which creates the passkey on it.
    device_ = std::make_unique<soft::Authenticator>(soft::Authenticator::New(deviceRandom_).value());
    // Every test starts with user_owner holding a passkey. Other users get one only when a test
    // enrolls them.
    enroll("user_owner");
  }

  // Gives the user a passkey on the software authenticator.
  void enroll(const std::string& user) {
    // This is a full registration ceremony. Begin returns options and a ceremony token, the device
    // creates a credential from the options, and finish saves it for the user under that token.
    // Each ASSERT returns from enroll on failure.
    auto begun = state_->Passkeys->BeginRegistration(kCtx, user, "Laptop");
    ASSERT_TRUE(begun) << begun.error().Message();
    auto created = device_->Create(begun->PublicKey);
    ASSERT_TRUE(created) << created.error().Message();
    auto saved = state_->Passkeys->FinishRegistrationForUser(kCtx, begun->CeremonyToken, user, *created);
    ASSERT_TRUE(saved) << saved.error().Message();
  }

  // A request of the signed-in user from the page: principal, session cookie, the page's
  // origin and CSRF token, and a client address of its own so the credential limiter keeps
  // out of the way unless a test shares one.
  Response call(std::string_view method, std::string_view path, std::string body, std::string_view user = "user_owner",
                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    auto r = http::Request::New(method, path, std::move(body));
    EXPECT_TRUE(r);
    r->SetHost("ferrolin.dev");
    r->SetRemoteAddr(remoteAddr_.empty() ? "192.0.2." + std::to_string(++clients_ % 250) + ":4000" : remoteAddr_);
    // An empty user sends an anonymous request with neither a principal nor a session cookie.
    if (!user.empty()) {
      auth::Principal p;
      p.User.ID = std::string(user);
      p.User.Status = "active";
      r->SetContext(auth::WithPrincipal(r->Context(), p));
      r->Header().Set("Cookie", "__Host-ferrolin-session=" + kSession);
    }
    r->Header().Set("Content-Type", "application/json");
    r->Header().Set("Origin", std::string(kOrigin));
    // The CSRF token is sent even on anonymous calls, so the guard's refusal of those rests on the
    // missing sign-in.
    r->Header().Set("X-CSRF-Token", *websec::CSRFToken(kSession, "editing-keys"));
    // A test's own headers are set after the defaults and replace them. This is how GuardAnswers
    // blanks the cookie or token, or swaps the origin.
    for (const auto& [k, v] : headers) r->Header().Set(k, v);
    http::ResponseRecorder rec;
    handler_->ServeHTTP(rec, *r);
    return {rec.Code(), rec.SentHeader(), rec.Body()};
  }

  // Values are pasted in verbatim, with no JSON escaping. A label must therefore already be JSON
  // text, as "a\\nb" sends an escaped line feed. Callers add the surrounding braces.
  static std::string fields(std::string_view label, std::string_view scopes, int lifetime) {
    return "\"label\":\"" + std::string(label) + "\",\"scopes\":" + std::string(scopes) +
           ",\"lifetime_hours\":" + std::to_string(lifetime);
  }

  // Both creation steps, the authenticator approving what the first step began; the
  // finishing step may send other fields.
  Response create(const std::string& begin, const std::string& finish, std::string_view user = "user_owner") {
    // A refused beginning is returned as it stands, so the finishing step runs only after a 200.
    Response begun = call("POST", "/admin/api-keys/create/begin", "{" + begin + "}", user);
    if (begun.status != 200) return begun;
    auto doc = base::json::Parse(begun.body);
    EXPECT_TRUE(doc);
    std::string token, options, expires;
    auto reader = doc->Object();
    // The public key options are passed raw to the authenticator. expires_at is read only to check
    // that the reply has it.
    reader.String("ceremony_token", token).Raw("public_key", options).String("expires_at", expires);
    EXPECT_TRUE(reader.Finish());
    // The device signs over the challenge in the options that the beginning produced for its own
    // body. The finishing fields are then judged against that approval.
    auto assertion = device_->Get(options);
    EXPECT_TRUE(assertion) << assertion.error().Message();
    // The ceremony token and the assertion follow the caller's finishing fields, and the assertion
    // is inserted as raw JSON.
    return call("POST", "/admin/api-keys/create/finish",
                "{" + finish + ",\"ceremony_token\":\"" + token + "\",\"credential\":" + *assertion + "}", user);
  }
  Response create(const std::string& both) { return create(both, both); }

  // -1 marks a failed query, so it can't be mistaken for zero keys.
  std::int64_t keyCount() {
    return db_->one<std::int64_t>("SELECT COUNT(*) FROM ferrolin_editing_keys WHERE user_id='user_owner'").value_or(-1);
  }

  base::SeededRandom deviceRandom_{99};
  std::unique_ptr<soft::Authenticator> device_;
  int clients_ = 0;
  std::string remoteAddr_;
};

// The two steps list the scopes in different orders. The binding sorts them, so the approval still
// holds. The label is trimmed to "Build bot".
TEST_F(EditingKeysTest, CreationIssuesTheApprovedKeyWhichThenWorksOnTheAPI) {
  const Response got = create(fields("  Build bot  ", R"(["orders:read","content:read"])", 24),
                              fields("  Build bot  ", R"(["content:read","orders:read"])", 24));
  ASSERT_EQ(got.status, 201) << got.body;
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(got.header.Get("Cache-Control"), "private, no-store");
  auto doc = base::json::Parse(got.body);
  ASSERT_TRUE(doc);
  const auto& key = doc->Root().at("key").as_object();
  const std::string token(doc->Root().at("token").as_string());
  // The 51 characters are the 8-character "fr_edit_" prefix plus 43 more.
  EXPECT_EQ(token.size(), 51u);
  EXPECT_TRUE(token.starts_with("fr_edit_"));
  const std::string id(key.at("id").as_string());
  EXPECT_TRUE(RE2::FullMatch(id, "key_[A-Za-z0-9_-]{24}")) << id;
  EXPECT_EQ(key.at("organization_id").as_string(), kHomeOrganization);
  EXPECT_EQ(key.at("user_id").as_string(), "user_owner");
  EXPECT_EQ(key.at("label").as_string(), "Build bot");
  EXPECT_EQ(key.at("scopes").as_array().size(), 2u);
  EXPECT_EQ(key.at("scopes").as_array()[0].as_string(), "content:read");
  // The fixture clock starts at 2024-01-01T00:00:00Z, and 24 hours later gives the expiry of
  // 2024-01-02T00:00:00Z. An unrevoked key shows the zero time.
  EXPECT_EQ(key.at("created_at").as_string(), "2024-01-01T00:00:00Z");
  EXPECT_EQ(key.at("expires_at").as_string(), "2024-01-02T00:00:00Z");
  EXPECT_EQ(key.at("revoked_at").as_string(), "0001-01-01T00:00:00Z");
  // The members in their order.
  EXPECT_THAT(got.body, HasSubstr("{\"key\":{\"id\":\"" + id + "\",\"organization_id\":"));

  // The issued token is accepted by the editing API straight away.
  EXPECT_EQ(api("GET", "content", token).status, 200);
  auto audit = db_->one<std::string, std::string>(
      "SELECT actor_user_id, summary FROM ferrolin_audit_events WHERE action='editing-key.issue' AND resource_id=?",
      id);
  EXPECT_EQ(audit, std::make_tuple(std::string("user_owner"), std::string("Scoped editing key issued")));
  // The token itself is stored nowhere.
  EXPECT_EQ(db_->one<std::int64_t>("SELECT COUNT(*) FROM ferrolin_editing_keys WHERE instr(label || scopes_json || "
                                   "hex(digest), ?) > 0",
                                   token),
            std::int64_t{0});
}

// With the clock 1.5 s past midnight, created_at carries ".5". A one-hour lifetime gives
// 01:00:01.5Z, while the page drops the fraction.
TEST_F(EditingKeysTest, CreationTimesKeepTheirFraction) {
  clock_.Advance(std::chrono::milliseconds(1500));
  const Response got = create(fields("Bot", R"(["content:read"])", 1));
  ASSERT_EQ(got.status, 201) << got.body;
  auto doc = base::json::Parse(got.body);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Root().at("key").at("created_at").as_string(), "2024-01-01T00:00:01.5Z");
  EXPECT_EQ(doc->Root().at("key").at("expires_at").as_string(), "2024-01-01T01:00:01.5Z");
  // The page shows the expiry in whole seconds.
  EXPECT_THAT(call("GET", "/admin/api-keys/", "").body, HasSubstr("Expires 2024-01-01T01:00:01Z"));
}

// Each case changes one field between the steps. The rebuilt binding document then differs from
// the approved one, so every case gets the generic 400 and nothing is stored.
TEST_F(EditingKeysTest, ChangedFieldsBetweenTheStepsIssueNothing) {
  struct Case {
    std::string name, begin, finish;
  };
  const Case cases[] = {
      {"lifetime", fields("Bot", R"(["content:read"])", 24), fields("Bot", R"(["content:read"])", 168)},
      {"label", fields("Bot", R"(["content:read"])", 24), fields("Bot 2", R"(["content:read"])", 24)},
      {"scopes", fields("Bot", R"(["content:read"])", 24), fields("Bot", R"(["content:read","content:write"])", 24)},
  };
  for (const Case& c : cases) {
    const Response got = create(c.begin, c.finish);
    EXPECT_EQ(got.status, 400) << c.name;
    EXPECT_EQ(got.body, "passkey request failed\n") << c.name;
  }
  EXPECT_EQ(keyCount(), 0);
}

// Each refusal has the same generic text. The last case is 81 bytes as sent but 80 after trimming,
// and it passes, so the length limit applies to the trimmed label.
TEST_F(EditingKeysTest, BodyRefusals) {
  const std::string label81(81, 'a');
  struct Case {
    std::string name, body;
    int status;
  };
  const Case cases[] = {
      {"not JSON", "{", 400},
      {"unknown member", "{" + fields("Bot", R"(["content:read"])", 24) + ",\"x\":1}", 400},
      {"blank label", "{" + fields("   ", R"(["content:read"])", 24) + "}", 400},
      {"label of 81 bytes", "{" + fields(label81, R"(["content:read"])", 24) + "}", 400},
      {"label with a line feed", "{" + fields("a\\nb", R"(["content:read"])", 24) + "}", 400},
      {"no scopes", "{" + fields("Bot", "[]", 24) + "}", 400},
      {"unknown scope", "{" + fields("Bot", R"(["content:delete"])", 24) + "}", 400},
      {"scope twice", "{" + fields("Bot", R"(["content:read","content:read"])", 24) + "}", 400},
      {"lifetime not offered", "{" + fields("Bot", R"(["content:read"])", 2) + "}", 400},
      {"label of 80 bytes after trimming", "{" + fields(" " + std::string(80, 'a'), R"(["content:read"])", 24) + "}",
       200},
  };
  for (const Case& c : cases) {
    const Response got = call("POST", "/admin/api-keys/create/begin", c.body);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    if (c.status == 400) {
      EXPECT_EQ(got.body, "passkey request failed\n") << c.name;
    }
  }
  // A finishing step without a ceremony or with a malformed credential.
  const std::string f = fields("Bot", R"(["content:read"])", 24);
  // A finishing body with no ceremony token, and then one with a token of the right shape but an
  // empty credential object, are both bad requests.
  EXPECT_EQ(call("POST", "/admin/api-keys/create/finish", "{" + f + "}").status, 400);
  EXPECT_EQ(call("POST", "/admin/api-keys/create/finish",
                 "{" + f + ",\"ceremony_token\":\"" + std::string(43, 'A') + "\",\"credential\":{}}")
                .status,
            400);
}

// The author's page offers only content:read and content:write, so content:publish is a scope this
// author doesn't hold.
TEST_F(EditingKeysTest, OnlyHeldCapabilitiesMayBeDelegated) {
  enroll("user_author");
  const Response got = call("POST", "/admin/api-keys/create/begin",
                            "{" + fields("Bot", R"(["content:write","content:publish"])", 24) + "}", "user_author");
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(got.body, "{\"error\":\"forbidden\",\"message\":\"You cannot delegate that editing permission.\"}\n");
}

// The fixture's issue stores 20 active keys directly. A 21st through the page is refused with 409,
// and the count stays at 20.
TEST_F(EditingKeysTest, TwentyActiveKeysAreTheMost) {
  for (int i = 0; i < 20; ++i) issue("user_owner", {"content:read"});
  const Response got = create(fields("Bot", R"(["content:read"])", 1));
  EXPECT_EQ(got.status, 409);
  EXPECT_EQ(got.body, "{\"error\":\"key_limit\",\"message\":\"Revoke an active key before creating another.\"}\n");
  EXPECT_EQ(keyCount(), 20);
}

// Revocation answers 200 once and then 404. The key is refused on the API right after.
TEST_F(EditingKeysTest, RevokingTwiceIsNotFoundAndTheKeyStopsWorking) {
  const std::string token = issue("user_owner", {"content:read"});
  const std::string id = lastKeyID_;
  ASSERT_EQ(api("GET", "content", token).status, 200);
  const std::string body = "{\"id\":\"" + id + "\"}";
  const Response first = call("POST", "/admin/api-keys/revoke", body);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "{\"revoked\":true}\n");
  const Response second = call("POST", "/admin/api-keys/revoke", body);
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.body, "{\"error\":\"not_found\",\"message\":\"Active key not found.\"}\n");
  EXPECT_EQ(api("GET", "content", token).status, 401);

  // Another user cannot revoke this user's key; a malformed body is a bad request.
  const std::string other = issue("user_owner", {"content:read"});
  // Another user's attempt gets the same 404 as an absent key, and the key keeps working.
  EXPECT_EQ(call("POST", "/admin/api-keys/revoke", "{\"id\":\"" + lastKeyID_ + "\"}", "user_author").status, 404);
  EXPECT_EQ(api("GET", "content", other).status, 200);
  // A non-string id is malformed and gets the same plain-text refusal as the creation bodies.
  EXPECT_EQ(call("POST", "/admin/api-keys/revoke", "{\"id\":1}").body, "passkey request failed\n");
}

TEST_F(EditingKeysTest, GuardAnswers) {
  struct Case {
    std::string name, method, path, user;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  const std::string csrfRefusal = "{\"error\":\"csrf\",\"message\":\"Reload the page to authorize this request.\"}\n";
  const std::vector<Case> cases = {
      {"anonymous page", "GET", "/admin/api-keys/", "", {}, 302, ""},
      {"anonymous call", "POST", "/admin/api-keys/revoke", "", {}, 401, "authentication required\n"},
      {"page without session cookie", "GET", "/admin/api-keys/", "user_owner", {{"Cookie", ""}}, 302, ""},
      {"call from another origin",
       "POST",
       "/admin/api-keys/revoke",
       "user_owner",
       {{"Origin", "https://evil.example"}},
       403,
       csrfRefusal},
      {"call without CSRF token",
       "POST",
       "/admin/api-keys/create/begin",
       "user_owner",
       {{"X-CSRF-Token", ""}},
       403,
       csrfRefusal},
      {"page by POST", "POST", "/admin/api-keys/", "user_owner", {}, 405, "method not allowed\n"},
      {"call by GET", "GET", "/admin/api-keys/revoke", "user_owner", {}, 405, "method not allowed\n"},
  };
  for (const Case& c : cases) {
    // Every case sends "{}", so each answer comes from the guard before any body is read.
    const Response got = call(c.method, c.path, "{}", c.user, c.headers);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    if (!c.body.empty()) {
      EXPECT_EQ(got.body, c.body) << c.name;
    }
  }
  // An anonymous page request is redirected to /login/ rather than refused.
  EXPECT_EQ(call("GET", "/admin/api-keys/", "", "").header.Get("Location"), "/login/");
  // A wrong method gets 405 with an Allow header listing the methods of that address.
  EXPECT_EQ(call("POST", "/admin/api-keys/", "").header.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(call("GET", "/admin/api-keys/revoke", "").header.Get("Allow"), "POST");
  // Addresses outside the four are not the page's.
  EXPECT_THAT(call("GET", "/admin/api-keys", "").header.Get("Content-Type"), Not(HasSubstr("json")));

  // Once the fixture is rebuilt with build(false), the page address answers an HTML 404 instead of
  // the page.
  build(false);
  const Response page = call("GET", "/admin/api-keys/", "");
  EXPECT_EQ(page.status, 404);
  EXPECT_THAT(page.header.Get("Content-Type"), HasSubstr("text/html"));
}

// All calls share one address. The first eight beginnings are accepted and the ninth gets 429 with
// Retry-After 5.
TEST_F(EditingKeysTest, CredentialLimiterRefusesAfterEightAttempts) {
  remoteAddr_ = "198.51.100.7:5000";
  const std::string body = "{" + fields("Bot", R"(["content:read"])", 24) + "}";
  for (int i = 0; i < 8; ++i) ASSERT_EQ(call("POST", "/admin/api-keys/create/begin", body).status, 200) << i;
  const Response got = call("POST", "/admin/api-keys/create/begin", body);
  EXPECT_EQ(got.status, 429);
  EXPECT_EQ(got.header.Get("Retry-After"), "5");
  EXPECT_EQ(got.body, "{\"error\":\"rate_limited\",\"message\":\"Wait before requesting another key.\"}\n");
}

// There are three keys: one active, one that expires after 60 s, and one revoked. Advancing the
// clock exactly 60 s shows the second as expired, so a key reaching its expiry instant counts as
// expired.
TEST_F(EditingKeysTest, PageListsTheKeysAndOffersTheDelegableScopes) {
  issue("user_owner", {"orders:read", "content:read"});
  const std::string active = lastKeyID_;
  issue("user_owner", {"content:read"}, kHomeOrganization, std::chrono::seconds(60));
  const std::string expiring = lastKeyID_;
  issue("user_owner", {"content:read"});
  const std::string revoked = lastKeyID_;
  // The key is revoked before the clock moves, so the page shows it as revoked rather than
  // expired.
  ASSERT_EQ(call("POST", "/admin/api-keys/revoke", "{\"id\":\"" + revoked + "\"}").status, 200);
  clock_.Advance(std::chrono::seconds(60));

  const Response page = call("GET", "/admin/api-keys/", "");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header.Get("Cache-Control"), "private, no-store");
  EXPECT_EQ(page.header.Get("X-Robots-Tag"), "noindex, nofollow");
  EXPECT_THAT(page.body, HasSubstr("<title>Automation API keys \xE2\x80\x94 Ferrolin</title>"));
  EXPECT_THAT(page.body, HasSubstr("<body class=\"utility-page\">"));
  EXPECT_THAT(page.body, HasSubstr("data-csrf-token=\"" + *websec::CSRFToken(kSession, "editing-keys") + "\""));
  // The script from its hashed address with its integrity digest.
  EXPECT_TRUE(RE2::PartialMatch(
      page.body,
      R"re(<script src="/assets/editing-keys\.[0-9a-f]{16}\.js" integrity="sha384-[A-Za-z0-9+/=]+" crossorigin="anonymous" defer></script>)re"));
  EXPECT_THAT(page.body, HasSubstr("<code>" + active + "</code> \xC2\xB7 active"));
  EXPECT_THAT(page.body, HasSubstr("<code>" + expiring + "</code> \xC2\xB7 expired"));
  EXPECT_THAT(page.body, HasSubstr("<code>" + revoked + "</code> \xC2\xB7 revoked"));
  // The key was issued with orders:read first, but the page lists its scopes in ascending order.
  EXPECT_THAT(page.body, HasSubstr("<p>content:read, orders:read</p>"));
  // Only the active key may be revoked from the page.
  EXPECT_THAT(page.body, HasSubstr("name=\"id\" value=\"" + active + "\""));
  EXPECT_THAT(page.body, Not(HasSubstr("name=\"id\" value=\"" + expiring + "\"")));
  // An owner may delegate every scope, in their fixed order.
  EXPECT_EQ(checkBoxes(page.body),
            (std::vector<std::string>{"content:read", "content:write", "content:publish", "catalog:read",
                                      "catalog:write", "commerce:read", "commerce:configure", "orders:read",
                                      "orders:fulfill", "orders:refund"}));
  // An expired key can still be revoked.
  EXPECT_EQ(call("POST", "/admin/api-keys/revoke", "{\"id\":\"" + expiring + "\"}").status, 200);

  // The offered check boxes follow the user's capabilities. The author gets two of the ten.
  EXPECT_EQ(checkBoxes(call("GET", "/admin/api-keys/", "", "user_author").body),
            (std::vector<std::string>{"content:read", "content:write"}));
  // A user with nothing to delegate still gets the page, but without the creation form.
  const Response stranger = call("GET", "/admin/api-keys/", "", "user_stranger");
  EXPECT_EQ(stranger.status, 200);
  EXPECT_THAT(stranger.body, Not(HasSubstr("data-key-create")));
  EXPECT_THAT(stranger.body, HasSubstr("no editing permissions to delegate"));
}

}  // namespace
}  // namespace tavermoss::web::editingtest
