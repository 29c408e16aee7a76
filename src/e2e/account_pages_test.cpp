// The account pages through the built executable: the router's forms, the page headers,
// the credential limits, the statuses and texts of the forms and passkey calls, the
// recovery-grant cookie, and passkey ceremonies made by a software authenticator.
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/random/random.h"
#include "base/webauthn/testing/authenticator.h"
#include "e2e/server_fixture.h"
#include "internal/platform/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tavermoss::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace soft = base::webauthn::testing;

// Set as TAVERMOSS_PUBLIC_ORIGIN in SetUp and sent as the Origin header on every visitor call. A
// passkey call carrying another origin is refused.
constexpr std::string_view kOrigin = "https://ferrolin.test";

// The page's etag is expected to be this hex digest of the body, in quotes.
std::string sha256Hex(std::string_view data) { return base::encoding::EncodeHex(*base::crypto::Sha256(data)); }

// Percent-encodes every byte of a value except letters, digits and -_.~ as %XX in uppercase, so "a
// b" becomes "a%20b". Keys are copied as they stand, and pairs are joined with '&'.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += k + '=';
    for (unsigned char c : v) {
      // The loop variable is unsigned char, so bytes above 127 reach std::isalnum as non-negative
      // values, as that function requires.
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
  }
  return out;
}

// The first capture of pattern in text, or "".
std::string find(const std::string& text, const std::string& pattern) {
  std::smatch m;
  // Returns "" both when nothing matches and when the capture is empty, so callers cannot tell the
  // two apart.
  return std::regex_search(text, m, std::regex(pattern)) ? std::string(m[1]) : std::string();
}

// Collects every Set-Cookie value in header order. equal_range over "set-cookie" relies on the
// header names being stored in lowercase.
std::vector<std::string> setCookies(const HTTPResponse& res) {
  std::vector<std::string> out;
  auto [b, e] = res.headers.equal_range("set-cookie");
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

class AccountPagesTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // Stops here if the fixture's own setup already failed, so nothing runs against a server that
    // is not there.
    if (HasFatalFailure()) return;
    // Set in SetUp, so it is in place before any test calls Start.
    SetEnv("TAVERMOSS_PUBLIC_ORIGIN", std::string(kOrigin));
  }

  // One visitor: a client address of their own (so one visitor's limit is never
  // another's), the cookies the server set, and the same origin on every call.
  struct Visitor {
    // Back pointer to the fixture, whose Get, Post and Send do the actual calls.
    AccountPagesTest* t;
    // Sent as X-Forwarded-For. The tests rely on the server counting credential attempts per this
    // address.
    std::string address;
    std::map<std::string, std::string> cookies{};

    // extra is taken by value, so adding X-Forwarded-For, Origin and Cookie never changes the
    // caller's list. The map orders cookies by name, so {b:2, a:1} is sent as "a=1; b=2".
    std::vector<std::pair<std::string, std::string>> headers(
        std::vector<std::pair<std::string, std::string>> extra = {}) const {
      extra.emplace_back("X-Forwarded-For", address);
      extra.emplace_back("Origin", std::string(kOrigin));
      std::string jar;
      for (const auto& [k, v] : cookies) jar += (jar.empty() ? "" : "; ") + k + "=" + v;
      if (!jar.empty()) extra.emplace_back("Cookie", jar);
      return extra;
    }
    // For each Set-Cookie, the name and value come from the text before the first ';', split at
    // the first '='. An empty value, as in "__Host-ferrolin-recovery=; Path=/", erases the cookie
    // from the jar.
    HTTPResponse keep(HTTPResponse res) {
      for (const std::string& c : setCookies(res)) {
        const std::string pair = c.substr(0, c.find(';'));
        const std::string name = pair.substr(0, pair.find('='));
        const std::string value = pair.substr(pair.find('=') + 1);
        if (value.empty()) {
          cookies.erase(name);
        } else {
          cookies[name] = value;
        }
      }
      return res;
    }
    HTTPResponse get(const std::string& target, std::vector<std::pair<std::string, std::string>> extra = {}) {
      return keep(t->Get(target, headers(std::move(extra))));
    }
    HTTPResponse send(const std::string& method, const std::string& target,
                      std::vector<std::pair<std::string, std::string>> extra = {}) {
      HTTPRequest req;
      req.method = method;
      req.target = target;
      req.headers = headers(std::move(extra));
      return keep(t->Send(req));
    }
    HTTPResponse form(const std::string& target, const std::vector<std::pair<std::string, std::string>>& fields) {
      return keep(
          t->Post(target, formEncode(fields), headers({{"Content-Type", "application/x-www-form-urlencoded"}})));
    }
    // The token travels in X-CSRF-Token. The type can be overridden to test how the server treats
    // other Content-Type values.
    HTTPResponse json(const std::string& target, const std::string& body, const std::string& token,
                      const std::string& type = "application/json") {
      return keep(t->Post(target, body, headers({{"Content-Type", type}, {"X-CSRF-Token", token}})));
    }
    // The token of a page's form (or of its script card when card is set).
    std::string token(const std::string& path, bool card = false) {
      const HTTPResponse page = get(path);
      EXPECT_EQ(page.status, 200) << path;
      return card ? find(page.body, "data-csrf-token=\"([^\"]+)\"")
                  : find(page.body, "name=\"csrf_token\" value=\"([^\"]+)\"");
    }
  };

  Visitor visitor() { return Visitor{this, fmt::format("198.51.100.{}", ++visitors_)}; }

  // A registered person and the codes the result page showed.
  struct Person {
    std::string email, username, password;
    std::vector<std::string> codes;
  };
  Person registerPerson(Visitor& v, const std::string& username) {
    // The password is the user name plus " password 12", so "jade" gives "jade password 12".
    Person p{username + "@example.test", username, username + " password 12", {}};
    const HTTPResponse res = v.form("/register/", {{"csrf_token", v.token("/register/")},
                                                   {"email", p.email},
                                                   {"username", p.username},
                                                   {"display_name", "Person " + username},
                                                   {"password", p.password}});
    EXPECT_EQ(res.status, 201) << res.body;
    // Each <li><code> item on the result page is taken as one recovery code, in page order.
    const std::regex code("<li><code>([^<]+)</code>");
    for (auto it = std::sregex_iterator(res.body.begin(), res.body.end(), code); it != std::sregex_iterator(); ++it) {
      p.codes.push_back((*it)[1]);
    }
    return p;
  }

  // The begin answer's ceremony token and options.
  static std::pair<std::string, std::string> begun(const HTTPResponse& res) {
    auto doc = base::json::Parse(res.body);
    EXPECT_TRUE(doc) << res.body;
    if (!doc) return {};
    std::string token, options, expires;
    auto reader = doc->Object();
    // expires_at is read but not returned. Finish reports whether the object was read without
    // error.
    reader.String("ceremony_token", token).Raw("public_key", options).String("expires_at", expires);
    EXPECT_TRUE(reader.Finish());
    return {token, options};
  }
  // The credential is already JSON, so it is inserted unquoted. {{ and }} are fmt's escapes for
  // literal braces.
  static std::string finishBody(const std::string& token, const std::string& credential) {
    return fmt::format("{{\"ceremony_token\":\"{}\",\"credential\":{}}}", token, credential);
  }

  // Whether the server's log, from byte `from` on, comes to hold text within five seconds:
  // the log is read from the server's standard error as it arrives, after the answer.
  bool logShows(const std::string& text, std::size_t from = 0) {
    // 100 tries 50ms apart give about five seconds. from skips earlier log bytes, so a record
    // logged by an earlier call does not count.
    for (int i = 0; i < 100; ++i) {
      const std::string log = Log();
      if (log.size() > from && log.find(text, from) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // A fixed seed makes the software authenticators' keys the same on every run.
  base::SeededRandom deviceRandom_{11};
  int visitors_ = 0;
};

TEST_F(AccountPagesTest, RouterFormsAndDeclinedPaths) {
  Start();
  struct Case {
    std::string method, target;
    int status;
    std::string location;  // for redirects
    bool notFoundPage;     // the HTML not-found page
  };
  // A path missing its trailing slash is redirected with 308 and keeps its query, but only for GET
  // and HEAD. Order ids may hold '.' and ':', while an empty id, a two-letter id, a doubled slash
  // or a leading '-' get the not-found page. The cases after the marked comment fall through to
  // later routes, which answer 404 or 405.
  const Case cases[] = {
      {"GET", "/login?next=/join/", 308, "/login/?next=/join/", false},
      {"HEAD", "/account/passkeys/enroll", 308, "/account/passkeys/enroll/", false},
      {"GET", "/recover/assisted?x=1&y=2", 308, "/recover/assisted/?x=1&y=2", false},
      {"POST", "/login", 404, "", true},
      {"DELETE", "/account/security", 404, "", true},
      {"GET", "/account/orders/", 404, "", true},
      {"GET", "/account/orders/ab/", 404, "", true},
      {"GET", "/account/orders/ord_2026.01:a", 308, "/account/orders/ord_2026.01:a/", false},
      {"POST", "/account/orders/ord_2026.01:a", 404, "", true},
      {"GET", "/account/orders/ord_1//", 404, "", true},
      {"GET", "/account/orders/-bad/", 404, "", true},
      // Declined by the account area: the later routes answer.
      {"GET", "/account/orders", 404, "", true},
      {"GET", "/account/unknown/", 404, "", true},
      {"POST", "/account/unknown/", 405, "", false},
      {"POST", "/login/passkey/begin/", 405, "", false},
      {"GET", "/join/accept/", 404, "", true},
      {"GET", "/join/accept", 405, "", false},
  };
  Visitor v = visitor();
  for (const Case& c : cases) {
    const HTTPResponse res = v.send(c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.Header("location"), c.location) << c.method << " " << c.target;
    // Every redirect must also forbid caching.
    if (c.status == 308) {
      EXPECT_EQ(res.Header("cache-control"), "no-store") << c.target;
    }
    // A HEAD answer carries no body, so the not-found page cannot be checked on it.
    if (c.method != "HEAD") {
      EXPECT_EQ(res.body.find("<h1 id=\"not-found-heading\">") != std::string::npos, c.notFoundPage)
          << c.method << " " << c.target;
    }
  }
}

TEST_F(AccountPagesTest, PageHeadersAndConditionalAnswers) {
  Start();
  // Only the script-src part is checked on scripted pages. Form pages must carry the whole list of
  // directives.
  const std::string scripted = "script-src 'self'";
  const std::string form =
      "script-src 'none'; style-src 'self'; img-src 'self'; font-src 'none'; connect-src 'self'; "
      "media-src 'none'; object-src 'none'; base-uri 'none'; form-action 'self'";
  struct Case {
    std::string path;
    std::string policy;
    bool script;
  };
  const Case cases[] = {
      {"/register/", form, false},
      {"/login/", scripted, true},
      {"/recover/", form, false},
      {"/recover/assisted/", scripted, true},
      {"/account/passkeys/enroll/", scripted, true},
  };
  Visitor v = visitor();
  for (const Case& c : cases) {
    const HTTPResponse page = v.get(c.path);
    ASSERT_EQ(page.status, 200) << c.path;
    EXPECT_EQ(page.Header("cache-control"), "private, no-store") << c.path;
    EXPECT_EQ(page.Header("x-robots-tag"), "noindex, nofollow") << c.path;
    EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8") << c.path;
    EXPECT_THAT(page.Header("content-security-policy"), HasSubstr(c.policy)) << c.path;
    // The etag is the quoted SHA-256 hex of the exact body, so any byte that differs between
    // visitors changes it.
    EXPECT_EQ(page.Header("etag"), "\"" + sha256Hex(page.body) + "\"") << c.path;
    EXPECT_THAT(page.body, HasSubstr("<li><a href=\"/register/\"")) << c.path;
    EXPECT_THAT(page.body, Not(HasSubstr("<script>"))) << c.path;
    EXPECT_THAT(page.body, Not(HasSubstr("style="))) << c.path;

    // The same visitor with the same cookies gets the same bytes: 304 on a match.
    EXPECT_EQ(v.get(c.path, {{"If-None-Match", page.Header("etag")}}).status, 304) << c.path;
    // HEAD must give the same etag as GET with an empty body.
    const HTTPResponse head = v.send("HEAD", c.path);
    EXPECT_EQ(head.status, 200) << c.path;
    EXPECT_TRUE(head.body.empty()) << c.path;
    EXPECT_EQ(head.Header("etag"), page.Header("etag")) << c.path;

    // Form pages carry no script element. Scripted pages carry one whose src is fetched and
    // checked below.
    const std::string src = find(page.body, "<script src=\"([^\"]+)\"");
    EXPECT_EQ(!src.empty(), c.script) << c.path;
    if (src.empty()) continue;
    const HTTPResponse script = v.get(src);
    ASSERT_EQ(script.status, 200) << src;
    EXPECT_EQ(script.Header("content-type"), "text/javascript; charset=utf-8");
    // The integrity attribute must be sha384- followed by the standard base64 of the script's
    // bytes, so any change to the script must change the page too.
    EXPECT_EQ(find(page.body, "integrity=\"([^\"]+)\""),
              "sha384-" + base::encoding::EncodeBase64Std(*base::crypto::Sha384(script.body)));
    EXPECT_THAT(script.body, HasSubstr("/login/passkey/begin"));
  }
  // A page of another visitor (other cookies, so other tokens) is another body.
  Visitor other = visitor();
  // Another visitor's cookies give other tokens and thus another body. The first visitor's etag
  // therefore gets 200, not 304.
  EXPECT_EQ(other.get("/login/", {{"If-None-Match", v.get("/login/").Header("etag")}}).status, 200);
}

TEST_F(AccountPagesTest, CredentialAttemptsAreLimitedPerClientAddress) {
  Start();
  // Forms: eight refused posts, then the limit.
  Visitor forms = visitor();
  // With a wrong token each post is refused as invalid. The first eight count as attempts and the
  // ninth is stopped with 429.
  for (int i = 1; i <= 9; ++i) {
    const HTTPResponse res = forms.form("/login/", {{"csrf_token", "wrong"}, {"email", "a@example.test"}});
    if (i <= 8) {
      EXPECT_EQ(res.status, 400) << i;
      EXPECT_EQ(res.body, "invalid request\n");
    } else {
      EXPECT_EQ(res.status, 429);
      EXPECT_EQ(res.body, "too many attempts\n");
    }
  }
  // The passkey calls answer the same limit as any other gate refusal.
  Visitor passkeys = visitor();
  const std::string token = passkeys.token("/login/", true);
  // Successful begins count against the same limit: eight succeed, and the ninth answers 401 like
  // any other gate refusal.
  for (int i = 1; i <= 9; ++i) {
    const HTTPResponse res = passkeys.json("/login/passkey/begin", "{}", token);
    if (i <= 8) {
      EXPECT_EQ(res.status, 200) << i << res.body;
    } else {
      EXPECT_EQ(res.status, 401);
      EXPECT_EQ(res.body, "authentication required\n");
      EXPECT_EQ(res.Header("cache-control"), "no-store");
    }
  }
  // Another address is not slowed.
  Visitor fresh = visitor();
  EXPECT_EQ(fresh.json("/login/passkey/begin", "{}", fresh.token("/login/", true)).status, 200);
}

TEST_F(AccountPagesTest, PasskeySignInBeginBodiesAndGates) {
  Start();
  Visitor v = visitor();
  const std::string token = v.token("/login/", true);
  struct Case {
    const char* what;
    std::string body, type, token;
    int status;
    std::string text;
  };
  // Only the exact body {} with the exact type application/json is accepted. A member, a charset,
  // trailing data, or the form's token in place of the card's is refused.
  const Case cases[] = {
      {"the empty object", "{}", "application/json", token, 200, ""},
      {"a member", "{\"label\":\"x\"}", "application/json", token, 400, "passkey request failed\n"},
      {"a charset", "{}", "application/json; charset=utf-8", token, 400, "passkey request failed\n"},
      {"trailing data", "{} {}", "application/json", token, 400, "passkey request failed\n"},
      {"a form token of another purpose", "{}", "application/json", v.token("/login/"), 401,
       "authentication required\n"},
  };
  for (const Case& c : cases) {
    const HTTPResponse res = v.json("/login/passkey/begin", c.body, c.token, c.type);
    EXPECT_EQ(res.status, c.status) << c.what;
    if (c.status == 200) {
      EXPECT_THAT(res.body, HasSubstr("\"ceremony_token\"")) << c.what;
      EXPECT_EQ(res.Header("content-type"), "application/json; charset=utf-8");
    } else {
      EXPECT_EQ(res.body, c.text) << c.what;
    }
  }
  // A foreign origin is refused before anything else.
  HTTPRequest foreign;
  foreign.method = "POST";
  foreign.target = "/login/passkey/begin";
  // Copies the visitor's usual headers and then changes only Origin, so the origin is the single
  // difference.
  foreign.headers = v.headers({{"Content-Type", "application/json"}, {"X-CSRF-Token", token}});
  for (auto& [k, val] : foreign.headers) {
    if (k == "Origin") val = "https://evil.test";
  }
  foreign.body = "{}";
  EXPECT_EQ(Send(foreign).status, 401);
  // Begin accepts only POST, so GET answers 405.
  EXPECT_EQ(v.send("GET", "/login/passkey/begin").status, 405);
}

TEST_F(AccountPagesTest, RegistrationSignInAndSignOut) {
  Start();
  Visitor v = visitor();
  // A continuation target other than the invitation is refused on post and dropped on get.
  EXPECT_THAT(v.get("/login/?next=/elsewhere/").body, Not(HasSubstr("name=\"next\"")));
  EXPECT_THAT(v.get("/login/?next=/join/").body, HasSubstr("name=\"next\" value=\"/join/\""));
  // The form with /elsewhere/ as next is refused as a whole, even with a valid token.
  const HTTPResponse badNext = v.form("/login/", {{"csrf_token", v.token("/login/")},
                                                  {"next", "/elsewhere/"},
                                                  {"email", "x@example.test"},
                                                  {"password", "whatever"}});
  EXPECT_EQ(badNext.status, 400);
  EXPECT_EQ(badNext.body, "invalid request\n");

  // A stale token gives the expired-form page. The email sent is not put back into it.
  const HTTPResponse expired = v.form("/register/", {{"csrf_token", "stale"}, {"email", "kept@example.test"}});
  EXPECT_EQ(expired.status, 400);
  EXPECT_THAT(expired.body, HasSubstr("The form expired or was invalid. Please reload and try again."));
  EXPECT_THAT(expired.body, Not(HasSubstr("kept@example.test")));

  Visitor joiner = visitor();
  // The token comes from the page opened with next=/join/, and the post carries the same next.
  const HTTPResponse joined = joiner.form("/register/", {{"csrf_token", joiner.token("/register/?next=/join/")},
                                                         {"next", "/join/"},
                                                         {"email", "ivy@example.test"},
                                                         {"username", "ivy"},
                                                         {"display_name", "Ivy"},
                                                         {"password", "ivy password 123"}});
  EXPECT_EQ(joined.status, 201);
  EXPECT_THAT(joined.body, HasSubstr("href=\"/join/\">Continue to invitation</a>"));
  EXPECT_EQ(joined.Header("cache-control"), "private, no-store");
  // Registration signs the new person in, so the session cookie is set at once.
  EXPECT_TRUE(joiner.cookies.contains("__Host-ferrolin-session"));

  // The same user name again is refused with the fields put back.
  const HTTPResponse taken = v.form("/register/", {{"csrf_token", v.token("/register/")},
                                                   {"email", "other@example.test"},
                                                   {"username", "ivy"},
                                                   {"display_name", "Other"},
                                                   {"password", "other password 1"}});
  // A taken user name is refused, and the other fields sent are put back into the form.
  EXPECT_EQ(taken.status, 400);
  EXPECT_THAT(taken.body, HasSubstr("The account could not be created."));
  EXPECT_THAT(taken.body, HasSubstr("value=\"other@example.test\""));

  Visitor ivy = visitor();
  const HTTPResponse wrong =
      ivy.form("/login/", {{"csrf_token", ivy.token("/login/")}, {"email", "ivy@example.test"}, {"password", "nope"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_THAT(wrong.body, HasSubstr("The email or password was not accepted."));
  EXPECT_THAT(wrong.body, HasSubstr("value=\"ivy@example.test\""));
  // The user name serves as the identifier too.
  const HTTPResponse signedIn =
      ivy.form("/login/", {{"csrf_token", ivy.token("/login/")}, {"email", "ivy"}, {"password", "ivy password 123"}});
  // The user name "ivy" is accepted where the email field is expected.
  EXPECT_EQ(signedIn.status, 303);
  EXPECT_EQ(signedIn.Header("location"), "/account/");
  const std::string session = ivy.cookies["__Host-ferrolin-session"];
  // The session cookie value is 43 characters long.
  ASSERT_EQ(session.size(), 43u);
  const HTTPResponse account = ivy.get("/account/");
  EXPECT_EQ(account.status, 200);
  EXPECT_THAT(account.body, HasSubstr("<dd>ivy@example.test</dd>"));
  EXPECT_THAT(account.body, Not(HasSubstr("Administration")));

  // Sign-out: without a cookie, or from another origin, nothing happens.
  Visitor stranger = visitor();
  // A visitor with no session gets the failed-logout redirect.
  const HTTPResponse noCookie = stranger.form("/logout/", {});
  EXPECT_EQ(noCookie.status, 303);
  EXPECT_EQ(noCookie.Header("location"), "/account/?logout=failed");
  // The notice shows only for logout=failed, not for any other value of logout.
  EXPECT_THAT(ivy.get("/account/?logout=failed").body, HasSubstr("Sign out could not be verified."));
  EXPECT_THAT(ivy.get("/account/?logout=other").body, Not(HasSubstr("Sign out could not be verified.")));
  const HTTPResponse out = ivy.form("/logout/", {});
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.Header("location"), "/");
  // The server cleared the cookie with an empty value, so keep() erased it from the jar.
  EXPECT_FALSE(ivy.cookies.contains("__Host-ferrolin-session"));
  // The old token no longer signs anyone in.
  ivy.cookies["__Host-ferrolin-session"] = session;
  const HTTPResponse after = ivy.get("/account/");
  // The old token is put back by hand. After sign-out it no longer opens the account.
  EXPECT_EQ(after.status, 302);
  EXPECT_EQ(after.Header("location"), "/login/");
  EXPECT_EQ(ivy.get("/logout/").status, 302);
}

TEST_F(AccountPagesTest, SelfServiceRecovery) {
  Start();
  Visitor v = visitor();
  const Person p = registerPerson(v, "jade");
  // Registration shows 10 codes.
  ASSERT_EQ(p.codes.size(), 10u);
  const std::string session = v.cookies["__Host-ferrolin-session"];
  ASSERT_FALSE(session.empty());

  Visitor r = visitor();
  // Fetches a fresh token on each call. It captures r by reference, so swapping another visitor
  // into r changes who sends.
  auto recover = [&](const std::string& code) {
    return r.form(
        "/recover/",
        {{"csrf_token", r.token("/recover/")}, {"email", p.email}, {"password", p.password}, {"recovery_code", code}});
  };
  const HTTPResponse wrong = recover("not-a-code-at-all");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_THAT(wrong.body, HasSubstr("The email, password, or recovery code was not accepted."));
  EXPECT_THAT(wrong.body, HasSubstr("value=\"jade@example.test\""));
  EXPECT_FALSE(r.cookies.contains("__Host-ferrolin-recovery"));
  // Without a recovery grant, the passkey step redirects back to /recover/.
  EXPECT_EQ(r.get("/recover/passkey/").Header("location"), "/recover/");

  const HTTPResponse started = recover(p.codes[0]);
  EXPECT_EQ(started.status, 303);
  EXPECT_EQ(started.Header("location"), "/recover/passkey/");
  const std::string cookie = setCookies(started).empty() ? "" : setCookies(started).back();
  // The grant cookie must be 43 URL-safe characters, last 600 seconds, and be HttpOnly, Secure and
  // SameSite=Strict.
  EXPECT_TRUE(std::regex_match(cookie, std::regex("__Host-ferrolin-recovery=[A-Za-z0-9_-]{43}; Path=/; "
                                                  "Expires=[A-Za-z]{3}, \\d\\d [A-Za-z]{3} \\d{4} [0-9:]{8} GMT; "
                                                  "Max-Age=600; HttpOnly; Secure; SameSite=Strict")))
      << cookie;
  // Every session of the account ended, and the code is spent.
  Visitor old = visitor();
  // The session from registration, sent from a fresh address, no longer opens the account after
  // recovery.
  old.cookies["__Host-ferrolin-session"] = session;
  EXPECT_EQ(old.get("/account/").status, 302);
  Visitor again = visitor();
  // Swaps in a visitor with no recovery cookie to send the spent code again, then swaps back so r
  // keeps its grant for the steps below.
  std::swap(again, r);
  EXPECT_EQ(recover(p.codes[0]).status, 401);
  std::swap(again, r);

  // A padded grant is no grant.
  Visitor padded = visitor();
  // Adding '=' padding to a valid grant makes the server refuse it.
  padded.cookies["__Host-ferrolin-recovery"] = r.cookies["__Host-ferrolin-recovery"] + "=";
  EXPECT_EQ(padded.get("/recover/passkey/").status, 302);

  // The replacement passkey, then the new codes and the cleared cookie.
  const std::string token = r.token("/recover/passkey/", true);
  // The label travels in the begin body. The card's token from the recovery passkey page
  // authorizes the call.
  const HTTPResponse begin = r.json("/recover/passkey/begin", "{\"label\":\"Spare key\"}", token);
  ASSERT_EQ(begin.status, 200) << begin.body;
  const auto [ceremony, options] = begun(begin);
  auto device = soft::Authenticator::New(deviceRandom_);
  ASSERT_TRUE(device);
  // The software authenticator builds a credential from the options in the begin answer.
  auto credential = device->Create(options);
  ASSERT_TRUE(credential) << credential.error().Message();
  const HTTPResponse finished =
      r.json("/recover/passkey/finish", finishBody(ceremony, *credential), token, "application/json; charset=utf-8");
  ASSERT_EQ(finished.status, 200) << finished.body;
  EXPECT_EQ(finished.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(finished.Header("cache-control"), "no-store");
  // The finish answer is a JSON object of new recovery codes, without a trailing newline.
  EXPECT_TRUE(finished.body.starts_with("{\"recovery_codes\":[\"")) << finished.body;
  EXPECT_FALSE(finished.body.ends_with("\n"));
  // The grant cookie is cleared with an empty value, an expiry in the past and Max-Age=0.
  EXPECT_THAT(setCookies(finished), ::testing::Contains(HasSubstr("__Host-ferrolin-recovery=; Path=/; "
                                                                  "Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0")));
  // Signed in with the new passkey.
  Visitor signIn = visitor();
  const std::string loginToken = signIn.token("/login/", true);
  const auto [loginCeremony, loginOptions] = begun(signIn.json("/login/passkey/begin", "{}", loginToken));
  // The same device answers the sign-in ceremony, which shows the replacement passkey was stored.
  auto assertion = device->Get(loginOptions);
  ASSERT_TRUE(assertion) << assertion.error().Message();
  const HTTPResponse loggedIn = signIn.json("/login/passkey/finish", finishBody(loginCeremony, *assertion), loginToken,
                                            "application/json; charset=utf-8");
  // A successful passkey sign-in answers 204 and sets the session, which the next call uses.
  EXPECT_EQ(loggedIn.status, 204);
  EXPECT_EQ(signIn.get("/account/").status, 200);
}

TEST_F(AccountPagesTest, EnrollmentCeremoniesBelongToTheirOwnersAndTokens) {
  // Both users are created before Start, so the server finds them from the first request on.
  InsertUser("user_e2e_alpha");
  InsertUser("user_e2e_bravo");
  Start();
  Visitor alpha = visitor();
  alpha.cookies["__Host-ferrolin-session"] = SessionCookie("user_e2e_alpha").substr(24);
  Visitor bravo = visitor();
  bravo.cookies["__Host-ferrolin-session"] = SessionCookie("user_e2e_bravo").substr(24);

  const HTTPResponse security = alpha.get("/account/security/");
  ASSERT_EQ(security.status, 200);
  EXPECT_THAT(security.body, HasSubstr("No passkey is enrolled"));
  // Alpha's token is read from the page already fetched. Bravo's comes from its own visit to the
  // same page.
  const std::string alphaToken = find(security.body, "data-csrf-token=\"([^\"]+)\"");
  const std::string bravoToken = bravo.token("/account/security/", true);

  // A token of another session, or none, is refused like a missing session.
  EXPECT_EQ(alpha.json("/account/passkeys/enrollment/begin", "{\"label\":\"Laptop\"}", bravoToken).status, 401);
  Visitor anonymous = visitor();
  // A visitor with no session is refused even with a valid token of alpha's.
  EXPECT_EQ(anonymous.json("/account/passkeys/enrollment/begin", "{\"label\":\"Laptop\"}", alphaToken).status, 401);
  EXPECT_EQ(anonymous.get("/account/security/").Header("location"), "/login/");

  const HTTPResponse begin = alpha.json("/account/passkeys/enrollment/begin", "{\"label\":\"Laptop\"}", alphaToken);
  ASSERT_EQ(begin.status, 200) << begin.body;
  const auto [ceremony, options] = begun(begin);
  auto device = soft::Authenticator::New(deviceRandom_);
  ASSERT_TRUE(device);
  auto credential = device->Create(options);
  ASSERT_TRUE(credential);
  // Bravo cannot finish alpha's ceremony.
  const HTTPResponse stolen =
      bravo.json("/account/passkeys/enrollment/finish", finishBody(ceremony, *credential), bravoToken);
  // Bravo's finish of alpha's ceremony gets only the generic refusal.
  EXPECT_EQ(stolen.status, 400);
  EXPECT_EQ(stolen.body, "passkey request failed\n");
  // The log records the refused finish under bravo's user id.
  EXPECT_TRUE(logShows("\"msg\":\"finish passkey enrollment\",\"user_id\":\"user_e2e_bravo\""));

  // An enrollment link (as the operator's recovery command issues it): a begin that fails
  // spends its token all the same.
  const std::string linkFile = Dir() + "/enrollment-link";
  // The admin command writes the enrollment link to a file, read back below.
  const CommandResult issued = RunCommand({"admin", "passkey-recover", "-identifier", "user_e2e_alpha", "-reason",
                                           "lost every device", "-output-file", linkFile},
                                          Environment());
  ASSERT_EQ(issued.status, 0) << issued.err;
  std::ifstream in(linkFile);
  std::string link;
  std::getline(in, link);
  // Takes the token after "#token=", whose 7 characters are skipped.
  const std::string enrollment = link.substr(link.find("#token=") + 7);
  ASSERT_GE(enrollment.size(), 32u) << link;
  Visitor owner = visitor();
  const std::string bootstrapToken = owner.token("/account/passkeys/enroll/", true);
  // An empty label is refused. The next begin then fails with the same token, even with a valid
  // label.
  const HTTPResponse badLabel =
      owner.json("/account/passkeys/enroll/begin",
                 fmt::format("{{\"enrollment_token\":\"{}\",\"label\":\"\"}}", enrollment), bootstrapToken);
  EXPECT_EQ(badLabel.status, 400);
  const HTTPResponse spent =
      owner.json("/account/passkeys/enroll/begin",
                 fmt::format("{{\"enrollment_token\":\"{}\",\"label\":\"Key\"}}", enrollment), bootstrapToken);
  EXPECT_EQ(spent.status, 400);
  EXPECT_EQ(spent.body, "passkey request failed\n");
}

TEST_F(AccountPagesTest, AssistedRecoveryRefusesMalformedInputBeforeTheService) {
  Start();
  // 32 bytes in unpadded URL-safe base64 make a 43-character grant that is well formed but unknown
  // to the server.
  const std::string grant = base::encoding::EncodeBase64RawURL(std::string(32, '\x07'));
  const std::string ceremony(43, 'c');
  auto finish = [&](const std::string& grantToken, const std::string& password, const std::string& confirmation,
                    const std::string& credential) {
    return fmt::format(
        "{{\"grant_token\":\"{}\",\"ceremony_token\":\"{}\",\"password\":\"{}\",\"password_confirmation\":\"{}\","
        "\"credential\":{}}}",
        grantToken, ceremony, password, confirmation, credential);
  };
  const std::string good = "a good password";
  struct Case {
    const char* what;
    std::string path, body;
    bool reachesService;
  };
  // Each case gets the same outward answer, 400 "passkey request failed". Only the cases marked
  // true may reach the recovery service, which logs them; the others must be refused by the
  // handler, leaving no such record.
  const Case cases[] = {
      {"begin with a leading blank", "/recover/assisted/begin",
       fmt::format("{{\"grant_token\":\" {}\",\"label\":\"Key\"}}", grant), false},
      {"begin with a padded grant", "/recover/assisted/begin",
       fmt::format("{{\"grant_token\":\"{}=\",\"label\":\"Key\"}}", grant), false},
      {"begin with an unknown grant", "/recover/assisted/begin",
       fmt::format("{{\"grant_token\":\"{}\",\"label\":\"Key\"}}", grant), true},
      {"confirmation one character off", "/recover/assisted/finish", finish(grant, good, good + "!", "{}"), false},
      {"an 11-byte password", "/recover/assisted/finish", finish(grant, "short pass1", "short pass1", "{}"), false},
      {"an oversized credential", "/recover/assisted/finish",
       finish(grant, good, good, "\"" + std::string(163840, 'x') + "\""), false},
      {"an oversized body", "/recover/assisted/finish",
       finish(grant, good, good, "{\"pad\":\"" + std::string(196608, 'x') + "\"}"), false},
      {"an unknown grant", "/recover/assisted/finish", finish(grant, good, good, "{}"), true},
  };
  for (const Case& c : cases) {
    // Each case from its own address, so the credential limit never answers instead.
    Visitor v = visitor();
    const std::string token = v.token("/recover/assisted/", true);
    // The log size before the call marks where this case's records start.
    const std::size_t logged = Log().size();
    const HTTPResponse res = v.json(c.path, c.body, token);
    EXPECT_EQ(res.status, 400) << c.what;
    EXPECT_EQ(res.body, "passkey request failed\n") << c.what;
    // A refusal by the service is logged; waiting for it keeps it out of the next case.
    if (c.reachesService) {
      // Waiting for the service's record here keeps it from showing up in a later case's part of
      // the log.
      EXPECT_TRUE(logShows("assisted account recovery", logged)) << c.what;
    } else {
      EXPECT_THAT(Log().substr(logged), Not(HasSubstr("assisted account recovery"))) << c.what;
    }
  }
}

// A store that refuses new sessions: registration still shows the codes of the completed
// account, and a password sign-in still tells the visitor only that it was not accepted,
// while the operator finds the failure in the log.
TEST_F(AccountPagesTest, SessionStoreFailuresAfterTheCredentialsWereChecked) {
  Start();
  Visitor v = visitor();
  const Person p = registerPerson(v, "kit");
  ASSERT_EQ(p.codes.size(), 10u);
  // The trigger aborts every insert into the session table, so any step that creates a session
  // fails.
  platform::testing::Database(DatabasePath())
      .exec(
          "CREATE TRIGGER refuse_sessions BEFORE INSERT ON qmv_auth_sessions BEGIN SELECT RAISE(ABORT, "
          "'sessions refused'); END");

  Visitor other = visitor();
  const HTTPResponse registered = other.form("/register/", {{"csrf_token", other.token("/register/")},
                                                            {"email", "lee@example.test"},
                                                            {"username", "lee"},
                                                            {"display_name", "Lee"},
                                                            {"password", "lee password 123"}});
  // The account is still created, and its codes are shown.
  EXPECT_EQ(registered.status, 201);
  EXPECT_THAT(registered.body, HasSubstr("Save these recovery codes now"));
  // No session cookie is set, since the session could not be stored.
  EXPECT_THAT(setCookies(registered), Not(::testing::Contains(HasSubstr("__Host-ferrolin-session"))));

  Visitor signIn = visitor();
  const HTTPResponse refused =
      signIn.form("/login/", {{"csrf_token", signIn.token("/login/")}, {"email", p.email}, {"password", p.password}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_THAT(refused.body, HasSubstr("The email or password was not accepted."));
  // The visitor sees the usual refusal, while the log holds an ERROR record for the failed
  // sign-in.
  EXPECT_TRUE(logShows("\"level\":\"ERROR\",\"msg\":\"password sign-in failed\""));
  // A wrong password is no failure of ours: nothing more is logged.
  const std::size_t logged = Log().size();
  EXPECT_EQ(signIn.form("/login/", {{"csrf_token", signIn.token("/login/")}, {"email", p.email}, {"password", "nope"}})
                .status,
            401);
  // Nothing new about the failure is logged for a wrong password.
  EXPECT_THAT(Log().substr(logged), Not(HasSubstr("password sign-in failed")));
}

}  // namespace
}  // namespace tavermoss::e2e
