// The request kit: its construction, the answers and the failure path, the account
// navigation splice, and the guards of requests.
#include "internal/web/kit.h"

#include "base/embed/embed.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/log/log.h"
#include "internal/web/handler.h"
#include "internal/web/test_support.h"
#include "web/auth/context.h"
#include "web/requestmeta/requestmeta.h"
#include "web/websec/csrf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tavermoss::web {
namespace {

using base::embed::File;
using testing::fixtureFiles;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::scriptList;
using testing::sha256Hex;

// The start and end markers with nothing between them. With no platform state and no signed-in
// visitor, the splice fills the gap with a single newline (see the spliced string at 187).
const std::string kMarkers = "<!-- ferrolin-account-navigation:start --><!-- ferrolin-account-navigation:end -->";

// The status, headers and body a recorder captured, so a served answer can be compared after the
// recorder is gone.
struct Response {
  int status;
  http::Header header;
  std::string body;
};

// Each test starts from a kit built by SetUp. Tests that need a platform state or another random
// source call build again, which replaces the kit, the log sink and their state. Pages registered
// before that call stay in pages_, but the tests register them again after rebuilding.
class KitTest : public ::testing::Test {
 protected:
  void SetUp() override { build(); }

  // A null state builds a kit without accounts. A null random falls back to the fixture's seeded
  // source, so cookie values repeat from run to run. A fresh StringSink per build means logs()
  // only shows what the current kit wrote.
  void build(const platform::State* state = nullptr, base::Random* random = nullptr) {
    logSink_ = std::make_shared<base::log::StringSink>();
    auto k = RequestKit::New({
        .AllowedHosts = {"example.com", "[2001:db8::1]"},
        .Logger = base::log::Logger(logSink_),
        .Platform = state,
        .Files = files_,
        .Clock = &clock_,
        .Random = random != nullptr ? random : &random_,
    });
    // ASSERT in a void helper only returns from build. The enclosing test keeps running with the
    // previous kit_, or a null one on the first call.
    ASSERT_TRUE(k) << k.error().Message();
    kit_ = std::move(*k);
  }

  // EXPECT rather than ASSERT, because the helper returns a value. A target that fails to parse is
  // reported, and dereferencing the failed result follows.
  http::Request request(std::string_view method, std::string_view target, std::string body = {}) {
    auto r = http::Request::New(method, target, std::move(body));
    EXPECT_TRUE(r) << target;
    return std::move(*r);
  }

  // Writes the page registered for the request's path, as a route of an area does.
  void addPage(const std::string& path, immutableResponse r) { pages_[path] = std::move(r); }
  // pages_.at throws for a path with no registered page, so every served path must go through
  // addPage first. The answer goes through writeImmutable, which is the path that does the splice
  // and conditional-request handling.
  Response serve(const http::Request& r) {
    http::ResponseRecorder rec;
    kit_->writeImmutable(rec, r, pages_.at(r.Path()));
    return {rec.Code(), rec.SentHeader(), rec.Body()};
  }
  Response serve(std::string_view method, std::string_view target) { return serve(request(method, target)); }

  std::string logs() const { return logSink_->Contents(); }

  // A fake clock, so the cookie's Expires value and the limiter's refill depend only on Advance
  // calls.
  base::FakeClock clock_;
  base::SeededRandom random_{7};
  // A separate copy of the fixture files for each test, so tests that edit file bytes cannot
  // affect the others.
  std::vector<File> files_ = fixtureFiles();
  std::shared_ptr<base::log::StringSink> logSink_;
  std::unique_ptr<RequestKit> kit_;
  std::unordered_map<std::string, immutableResponse> pages_;
};

// ---- construction ----

TEST(New, TheRealEmbeddedFilesBuildAHandler) {
  // Both constructors run on the embedded files that ship with the build, with only AllowedHosts
  // given, not the fixtures.
  auto h = Handler::New({.AllowedHosts = {"example.com"}});
  ASSERT_TRUE(h) << h.error().Message();
  auto kit = RequestKit::New({.AllowedHosts = {"example.com"}});
  ASSERT_TRUE(kit) << kit.error().Message();
  // Each script has a fingerprinted address under /assets/ and an SRI value. 71 characters is the
  // 7 of the prefix plus the 64 base64 characters of a 48-byte SHA-384 digest.
  for (const auto& [url, sri] : scriptList((*kit)->scripts())) {
    EXPECT_TRUE(url.starts_with("/assets/") && url.ends_with(".js")) << url;
    EXPECT_EQ(sri.size(), 71u) << url;
    EXPECT_TRUE(sri.starts_with("sha384-")) << sri;
  }
}

// Script and stylesheet addresses carry a hash of the file bytes. The same bytes give the same
// addresses and integrity values, and changed bytes change both.
TEST(New, ScriptAddressesFollowTheBytes) {
  const std::vector<File> files = fixtureFiles();
  auto first = RequestKit::New({.AllowedHosts = {"example.com"}, .Files = files});
  ASSERT_TRUE(first);
  EXPECT_EQ(scriptList((*first)->scripts())[1],
            std::make_pair(std::string("/assets/passkeys.ba7816bf8f01cfea.js"),
                           std::string("sha384-ywB1P0WjXou1oD1pmsZQBycsMqsO3tFjGotgWkP/W+2AhgcroefMI1i67KE0yCWn")));
  EXPECT_EQ((*first)->basePageView().StylesheetURL, "/assets/landing.7c98040a54165758.css");

  auto again = RequestKit::New({.AllowedHosts = {"example.com"}, .Files = files});
  ASSERT_TRUE(again);
  EXPECT_EQ(scriptList((*first)->scripts()), scriptList((*again)->scripts()));

  std::vector<File> changed = fixtureFiles();
  // Overwrites the data of the fixture passkeys script in place. find_if is assumed to find it. An
  // end iterator here would be dereferenced.
  std::find_if(changed.begin(), changed.end(), [](const File& f) { return f.path == "assets/passkeys.js"; })->data =
      "abd";
  auto other = RequestKit::New({.AllowedHosts = {"example.com"}, .Files = changed});
  ASSERT_TRUE(other);
  // Both the fingerprinted address and the integrity value differ once the script's bytes differ.
  EXPECT_NE(scriptList((*other)->scripts())[1].first, scriptList((*first)->scripts())[1].first);
  EXPECT_NE(scriptList((*other)->scripts())[1].second, scriptList((*first)->scripts())[1].second);
}

// Hosts compare case-insensitively, with any port removed. A trailing empty port is accepted. More
// than one colon outside brackets is rejected, so a bare IPv6 address must come bracketed. Path
// characters, a backslash or an embedded NUL (the 12-byte string) make the host unmatchable.
TEST_F(KitTest, HostCheck) {
  struct Case {
    std::string host;
    bool allowed;
  };
  const Case cases[] = {
      {"example.com", true},
      {"EXAMPLE.com", true},
      {"example.com:8443", true},
      {"example.com:", true},
      {"[2001:db8::1]", true},
      {"[2001:db8::1]:443", true},
      {"[2001:DB8::1]:443", true},
      {"2001:db8::1", false},
      {"example.com:80:80", false},
      {"other.example", false},
      {"", false},
      {"example.com/x", false},
      {"exa\\mple.com", false},
      {std::string("example.com\0", 12), false},
  };
  for (const Case& c : cases) EXPECT_EQ(kit_->hostAllowed(c.host), c.allowed) << c.host;
}

// Surrounding spaces are trimmed and letters lower-cased. Brackets around IPv6 are removed, so
// "[::1]" and "::2" end up in the same form. Duplicates after normalization collapse into one set
// entry.
TEST(NormalizedHosts, TrimsLowerCasesAndDropsBrackets) {
  auto set = normalizedHosts({" Example.COM ", "[::1]", "127.0.0.1", "example.com", "::2"});
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(*set, (std::unordered_set<std::string>{"example.com", "::1", "127.0.0.1", "::2"}));
}

// The path is escaped segment by segment, and the request's query string is carried over. A
// leading "//" or "/\" would read as a scheme-relative address, so the second character is
// escaped, keeping the Location on this site. An empty path becomes "/", and a "?" in the path is
// escaped so it cannot start a new query.
TEST_F(KitTest, RedirectToEscapesThePathAndNeverLeavesTheSite) {
  struct Case {
    std::string path;
    std::string target;
    std::string want;
  };
  const Case cases[] = {
      {"/news/", "/x?q=1", "/news/?q=1"},
      {"/news/", "/x", "/news/"},
      {"/a b/", "/x", "/a%20b/"},
      {"", "/x?y", "/?y"},
      {"//evil.example/", "/x", "/%2Fevil.example/"},
      {"/\\evil.example/", "/x", "/%5Cevil.example/"},
      {"/q?/", "/x", "/q%3F/"},
  };
  for (const Case& c : cases) {
    http::ResponseRecorder rec;
    kit_->redirectTo(rec, request("GET", c.target), c.path);
    EXPECT_EQ(rec.Code(), 308) << c.path;
    EXPECT_EQ(rec.SentHeader().Get("Location"), c.want) << c.path;
  }
}

// ---- the account-navigation splice ----

TEST_F(KitTest, ETagIsTakenOverTheSplicedBody) {
  // A public, cacheable page holding empty markers is served to an anonymous visitor on a kit
  // without a platform state.
  const std::string page = "<html><nav>" + kMarkers + "</nav><p>fixed</p></html>";
  const immutableResponse fixed = newImmutable(page, "text/html; charset=utf-8", "public, max-age=300", false);
  addPage("/case-studies/", fixed);

  auto res = serve("GET", "/case-studies/");
  ASSERT_EQ(res.status, 200);
  const std::string spliced =
      "<html><nav><!-- ferrolin-account-navigation:start -->\n<!-- ferrolin-account-navigation:end --></nav><p>fixed</p></html>";
  EXPECT_EQ(res.body, spliced);
  // The ETag is the quoted SHA-256 hex of the bytes actually sent, not of the shared page. The
  // length is recomputed too, while Cache-Control is kept.
  EXPECT_EQ(res.header.Get("ETag"), "\"" + sha256Hex(spliced) + "\"");
  EXPECT_NE(res.header.Get("ETag"), fixed.etag);
  EXPECT_EQ(res.header.Get("Content-Length"), std::to_string(spliced.size()));
  EXPECT_EQ(res.header.Get("Cache-Control"), "public, max-age=300");

  // The pre-rendered bytes shared by all requests are untouched.
  EXPECT_EQ(fixed.Body(), page);

  // The validator of the unspliced page never matches; the one the visitor received does.
  auto stale = request("GET", "/case-studies/");
  // A client holding the unspliced page's ETag gets the full body, because comparison is against
  // the spliced validator only.
  stale.Header().Set("If-None-Match", fixed.etag);
  EXPECT_EQ(serve(stale).status, 200);
  auto fresh = request("GET", "/case-studies/");
  fresh.Header().Set("If-None-Match", res.header.Get("ETag"));
  EXPECT_EQ(serve(fresh).status, 304);

  // With accounts available the anonymous links fill the slot, and the validator follows.
  platform::State state;
  // Rebuilding with a platform state turns accounts on. The page must be registered again only
  // because the tests re-add pages after each build. The spliced body and its ETag change, so an
  // ETag from the accounts-off kit no longer yields 304.
  build(&state);
  addPage("/case-studies/", fixed);
  auto withAccounts = serve("GET", "/case-studies/");
  EXPECT_THAT(withAccounts.body, HasSubstr("<li><a href=\"/register/\">Register</a></li>"));
  EXPECT_THAT(withAccounts.body, HasSubstr("<li><a href=\"/login/\">Login</a></li>"));
  EXPECT_EQ(withAccounts.header.Get("ETag"), "\"" + sha256Hex(withAccounts.body) + "\"");
  EXPECT_NE(withAccounts.header.Get("ETag"), res.header.Get("ETag"));
  auto old = request("GET", "/case-studies/");
  old.Header().Set("If-None-Match", res.header.Get("ETag"));
  EXPECT_EQ(serve(old).status, 200);
}

// A principal in the request context makes the splice insert the signed-in links. Because that
// body is personal, Cache-Control is replaced by "private, no-store" while the anonymous answer
// stays public.
TEST_F(KitTest, SignedInVisitorsGetAPrivateCopy) {
  platform::State state;
  build(&state);
  const std::string page = "<nav>" + kMarkers + "</nav>";
  addPage("/case-studies/", newImmutable(page, "text/html; charset=utf-8", "public, max-age=300", false));
  auto anonymous = serve("GET", "/case-studies/");

  auth::Principal principal;
  principal.User.ID = "user_0123456789";
  auto r = request("GET", "/case-studies/");
  r.SetContext(auth::WithPrincipal(r.Context(), principal));
  auto signedIn = serve(r);
  EXPECT_EQ(signedIn.status, 200);
  EXPECT_EQ(signedIn.header.Get("Cache-Control"), "private, no-store");
  EXPECT_THAT(signedIn.body, HasSubstr("<li><a href=\"/account/\">Account</a></li>"));
  EXPECT_THAT(signedIn.body, HasSubstr("<li><a href=\"/account/billing/\">Billing &amp; orders</a></li>"));
  EXPECT_THAT(signedIn.body, Not(HasSubstr("/register/")));
  // The user here has no staff role in the shown setup, so the admin link is absent.
  EXPECT_THAT(signedIn.body, Not(HasSubstr("Admin")));
  EXPECT_EQ(signedIn.header.Get("ETag"), "\"" + sha256Hex(signedIn.body) + "\"");
  EXPECT_NE(signedIn.header.Get("ETag"), anonymous.header.Get("ETag"));
  EXPECT_EQ(anonymous.header.Get("Cache-Control"), "public, max-age=300");

  // Without a platform state a principal changes nothing: accounts are unavailable.
  build();
  addPage("/case-studies/", newImmutable(page, "text/html; charset=utf-8", "public, max-age=300", false));
  auto r2 = request("GET", "/case-studies/");
  r2.SetContext(auth::WithPrincipal(r2.Context(), principal));
  EXPECT_EQ(serve(r2).header.Get("Cache-Control"), "public, max-age=300");
}

// The bytes a visitor receives of a spliced answer.
std::string joined(const RequestKit::visitorBody& b) {
  std::string out;
  // A spliced answer is a list of shared byte pieces rather than one string. Joining them gives
  // exactly the bytes on the wire.
  for (const http::SharedBytes& piece : b.Pieces()) out.append(piece.bytes);
  return out;
}

// The splice only touches bodies whose content type is text/html. The type match is
// case-sensitive, so "TEXT/HTML" is left alone. It also needs a start marker followed by an end
// marker. A start with no later end is logged with the request path and the body is left as it
// was. Whatever sits between the markers is replaced.
TEST_F(KitTest, SpliceLeavesOtherResponsesAlone) {
  const auto r = request("GET", "/page/");
  struct Case {
    const char* what;
    std::string contentType;
    std::string body;
    bool changed;
    bool logged;
  };
  const Case cases[] = {
      {"plain text holding the markers", "text/plain; charset=utf-8", kMarkers, false, false},
      {"JSON holding the markers", "application/json", kMarkers, false, false},
      {"HTML without markers", "text/html; charset=utf-8", "<p>x</p>", false, false},
      {"end marker only before the start", "text/html",
       "<!-- ferrolin-account-navigation:end --><!-- ferrolin-account-navigation:start -->", false, true},
      {"start marker alone", "text/html", "<!-- ferrolin-account-navigation:start -->", false, true},
      {"upper-case type", "TEXT/HTML", kMarkers, false, false},
      {"old navigation between the markers", "text/html",
       "<!-- ferrolin-account-navigation:start -->OLD<!-- ferrolin-account-navigation:end -->", true, false},
  };
  for (const Case& c : cases) {
    // A fresh build per case gives an empty log sink, so the logged check only sees this case's
    // message.
    build();
    const immutableResponse in = newImmutable(c.body, c.contentType, "no-store", false);
    const auto out = kit_->withAccountNavigation(r, in);
    EXPECT_EQ(joined(out) != in.Body(), c.changed) << c.what;
    EXPECT_EQ(out.etag != in.etag, c.changed) << c.what;
    // Whether changed or not, the ETag always equals the strong tag of the bytes returned.
    EXPECT_EQ(out.etag, strongETag(joined(out))) << c.what;
    EXPECT_EQ(logs().find("account navigation end marker is missing") != std::string::npos, c.logged) << c.what;
    if (c.logged) {
      EXPECT_THAT(logs(), HasSubstr("\"path\":\"/page/\"")) << c.what;
    }
    if (c.changed) {
      EXPECT_THAT(joined(out), Not(HasSubstr("OLD"))) << c.what;
    }
  }

  // Several start markers: the first one and the first end marker after it.
  const std::string twice = kMarkers + "|" + kMarkers;
  // Only the first marker pair is filled. In "start end | start end", the part after "|" passes
  // through unchanged.
  const auto out = kit_->withAccountNavigation(r, newImmutable(twice, "text/html", "no-store", false));
  EXPECT_EQ(joined(out),
            "<!-- ferrolin-account-navigation:start -->\n<!-- ferrolin-account-navigation:end -->|" + kMarkers);
}

// ---- request guards ----

TEST(ReadBoundedJSON, StrictAndBounded) {
  // The media type must be exactly "application/json". Parameters, other letter case and a missing
  // header are all refused with ErrJSONRequired, as is a zero limit. A body of exactly the limit
  // passes and one byte over fails. Unknown fields, wrong types and non-objects are invalid.
  // Trailing whitespace is accepted, but any further value or token is ErrJSONTrailing.
  struct Case {
    std::string contentType;
    std::string body;
    std::size_t limit;
    const base::ErrorCode* want;  // nullptr: accepted
  };
  const std::string exact = "{\"name\":\"" + std::string(10, 'x') + "\"}";
  const Case cases[] = {
      {"application/json", "{\"name\":\"a\"}", 64, nullptr},
      {"application/json", "{\"name\":\"a\"}  \n\n", 64, nullptr},
      {"application/json", exact, exact.size(), nullptr},
      {"application/json", exact, exact.size() - 1, &ErrJSONTooLarge},
      {"application/json; charset=utf-8", "{}", 64, &ErrJSONRequired},
      {"Application/JSON", "{}", 64, &ErrJSONRequired},
      {"", "{}", 64, &ErrJSONRequired},
      {"application/json", "{}", 0, &ErrJSONRequired},
      {"application/json", "{\"name\":\"a\",\"extra\":1}", 64, &ErrJSONInvalid},
      {"application/json", "{\"name\":1}", 64, &ErrJSONInvalid},
      {"application/json", "[]", 64, &ErrJSONInvalid},
      {"application/json", "", 64, &ErrJSONInvalid},
      {"application/json", "{\"name\":", 64, &ErrJSONInvalid},
      {"application/json", "{}{}", 64, &ErrJSONTrailing},
      {"application/json", "{} x", 64, &ErrJSONTrailing},
  };
  for (const Case& c : cases) {
    auto r = http::Request::New("POST", "/api", c.body);
    ASSERT_TRUE(r);
    if (!c.contentType.empty()) r->Header().Set("Content-Type", c.contentType);
    std::string name;
    auto got = readBoundedJSON(*r, c.limit, [&](base::json::ObjectReader& o) { o.String("name", name); });
    if (c.want == nullptr) {
      EXPECT_TRUE(got) << c.body << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_TRUE(got.error().Is(*c.want)) << c.body << ": " << got.error().Message();
      // The error message is the error code's own text, with no wrapping added.
      EXPECT_EQ(got.error().Message(), c.want->Text());
    }
  }
}

// Only urlencoded bodies are parsed. The media type is matched case-insensitively, and space and
// parameters are allowed. The body limit is 65536 bytes: "a=" plus 65534 x's is exactly 65536 and
// passes, while one byte more fails and sets "Connection: close" on the response.
TEST_F(KitTest, ParseFormAcceptsOnlyBoundedURLEncodedBodies) {
  struct Case {
    std::string contentType;
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {"application/x-www-form-urlencoded", "a=1&b=two", true},
      {"Application/X-WWW-Form-Urlencoded ; charset=utf-8", "a=1", true},
      {"multipart/form-data; boundary=x", "--x--", false},
      {"", "a=1", false},
      {"application/x-www-form-urlencoded", "a=" + std::string(65536 - 2, 'x'), true},
      {"application/x-www-form-urlencoded", "a=" + std::string(65537 - 2, 'x'), false},
  };
  for (const Case& c : cases) {
    auto r = request("POST", "/register/?q=9", c.body);
    if (!c.contentType.empty()) r.Header().Set("Content-Type", c.contentType);
    http::ResponseRecorder rec;
    auto got = kit_->parseForm(rec, r);
    EXPECT_EQ(bool(got), c.ok) << c.contentType << " " << c.body.size();
    if (c.contentType.starts_with("multipart")) {
      // Multipart is refused by content type before any size check, with its own message.
      EXPECT_EQ(got.error().Message(), "web: unsupported form content type");
    }
    // A client that sent too much loses its connection after the answer.
    EXPECT_EQ(rec.Header().Get("Connection") == "close", c.body.size() > 65536) << c.body.size();
    // Only the short successful bodies are checked for values. The query parameter q from the
    // target is merged into the same Form as the body field.
    if (c.ok && c.body.size() < 20) {
      EXPECT_EQ(r.Form().Get("a"), "1");
      EXPECT_EQ(r.Form().Get("q"), "9");
    }
  }
}

// A request without the form cookie gets one __Host- cookie of 43 characters, valid for one hour
// (Max-Age 3600). The token is derived from that cookie value and the purpose. A later request
// presenting the cookie reuses it without setting it again, and the login page derives two tokens,
// one per purpose.
TEST_F(KitTest, AnonymousFormCookieIsSetOnceAndReused) {
  http::ResponseRecorder first;
  auto token = kit_->anonymousCSRF(first, request("GET", "/register/"), "register");
  ASSERT_TRUE(token) << token.error().Message();
  const auto setCookies = first.Header().Values("Set-Cookie");
  ASSERT_EQ(setCookies.size(), 1u);
  const std::string& line = setCookies.front();
  const std::string prefix = "__Host-ferrolin-form=";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  const std::string value = line.substr(prefix.size(), line.find(';') - prefix.size());
  EXPECT_EQ(value.size(), 43u);
  // Expires is derived from the fake clock plus one hour, so the whole attribute string is fixed.
  EXPECT_EQ(line.substr(prefix.size() + 43),
            "; Path=/; Expires=Mon, 01 Jan 2024 01:00:00 GMT; Max-Age=3600; HttpOnly; Secure; SameSite=Strict");
  EXPECT_EQ(*token, *websec::CSRFToken(value, "register"));

  // Within the hour the same cookie keys every token and is not set again.
  auto again = request("GET", "/login/");
  again.Header().Set("Cookie", prefix + value);
  http::ResponseRecorder second;
  auto tokens = kit_->loginCSRF(second, again);
  ASSERT_TRUE(tokens);
  EXPECT_FALSE(second.Header().Has("Set-Cookie"));
  EXPECT_EQ(tokens->first, *websec::CSRFToken(value, "login"));
  EXPECT_EQ(tokens->second, *websec::CSRFToken(value, "passkey-login"));

  // A malformed value is replaced.
  for (const std::string& bad : {value.substr(0, 42), value + "A", std::string(43, '*'), std::string("")}) {
    auto r = request("GET", "/login/");
    r.Header().Set("Cookie", prefix + bad);
    http::ResponseRecorder rec;
    ASSERT_TRUE(kit_->anonymousCSRF(rec, r, "login"));
    ASSERT_EQ(rec.Header().Values("Set-Cookie").size(), 1u) << bad;
    EXPECT_THAT(rec.Header().Get("Set-Cookie"), Not(HasSubstr(prefix + bad + ";"))) << bad;
  }
}

// Verification needs the cookie, an allowed Origin and a token made for the same purpose. The
// token is taken from a GET answer and the cookie pair is cut from its Set-Cookie line at the
// first ";".
TEST_F(KitTest, AnonymousCSRFNeedsTheCookieAndTheSameOrigin) {
  http::ResponseRecorder rec;
  auto issued = request("GET", "/register/");
  const std::string token = *kit_->anonymousCSRF(rec, issued, "register");
  const std::string cookie = rec.Header().Get("Set-Cookie").substr(0, rec.Header().Get("Set-Cookie").find(';'));

  struct Case {
    const char* what;
    std::string cookie;
    std::string origin;
    std::string purpose;
    bool want;
  };
  const Case cases[] = {
      {"same origin with cookie and token", cookie, "https://ferrolin.dev", "register", true},
      {"no cookie", "", "https://ferrolin.dev", "register", false},
      {"cross-site", cookie, "https://evil.example", "register", false},
      {"other purpose", cookie, "https://ferrolin.dev", "login", false},
  };
  for (const Case& c : cases) {
    auto r = request("POST", "/register/");
    if (!c.cookie.empty()) r.Header().Set("Cookie", c.cookie);
    r.Header().Set("Origin", c.origin);
    EXPECT_EQ(kit_->verifyAnonymousCSRF(r, c.purpose, token), c.want) << c.what;
  }
}

// When the random source fails, the token call returns that error and writes no Set-Cookie. A
// cookie without a matching token is never handed out.
TEST_F(KitTest, AnonymousCSRFReportsARandomSourceFailure) {
  class failing final : public base::Random {
   public:
    base::Result<void> Read(std::span<uint8_t>) override { return base::Error(base::ErrRandomFailed); }
  } broken;
  build(nullptr, &broken);
  http::ResponseRecorder rec;
  auto token = kit_->anonymousCSRF(rec, request("GET", "/register/"), "register");
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().Is(base::ErrRandomFailed));
  EXPECT_FALSE(rec.Header().Has("Set-Cookie"));
}

// Each client key gets 8 immediate attempts. Refill is one attempt per 5 seconds: after 4 s the
// ninth is still refused, and at 5 s one more passes, then the next is refused. Keys ignore the
// port. Through the metadata middleware the resolved client address is used. Without it, the peer
// address is used. IPv6 addresses are grouped by their /64.
TEST_F(KitTest, CredentialAttemptsPerClientAddress) {
  auto resolver = requestmeta::New({});
  ASSERT_TRUE(resolver);
  // Asks the limiter from inside the metadata middleware, as the account pages do.
  auto attempt = [&](std::string remote) {
    bool allowed = false;
    auto inner = resolver->Middleware(
        [&](http::ResponseWriter&, http::Request& r) { allowed = kit_->allowCredentialAttempt(r); });
    auto r = request("POST", "/login/");
    r.SetRemoteAddr(std::move(remote));
    http::ResponseRecorder rec;
    inner(rec, r);
    return allowed;
  };
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(attempt("192.0.2.7:" + std::to_string(40000 + i))) << i;
  EXPECT_FALSE(attempt("192.0.2.7:50000"));
  EXPECT_TRUE(attempt("192.0.2.8:1"));  // another client has its own bucket
  clock_.Advance(std::chrono::seconds(4));
  EXPECT_FALSE(attempt("192.0.2.7:1"));
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(attempt("192.0.2.7:1"));
  EXPECT_FALSE(attempt("192.0.2.7:1"));

  // Without metadata the peer address, without its port, is the key.
  auto bare = request("POST", "/login/");
  bare.SetRemoteAddr("[2001:db8::5]:443");
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(kit_->allowCredentialAttempt(bare));
  bare.SetRemoteAddr("[2001:db8::5]:444");
  EXPECT_FALSE(kit_->allowCredentialAttempt(bare));

  // Every address of one IPv6 /64 is one client; the next /64 is another.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(attempt("[2001:db8:7:7::" + std::to_string(i + 1) + "]:1")) << i;
  EXPECT_FALSE(attempt("[2001:db8:7:7:ffff::9]:1"));
  EXPECT_TRUE(attempt("[2001:db8:7:8::1]:1"));
}

TEST_F(KitTest, PasswordHashingSlots) {
  const auto background = base::Context::Background();
  // Waits on another thread until that thread is blocked on the slots.
  auto waitFor = [&](const base::Context& ctx) {
    // The slot lives in a shared_ptr so the thread can write into it after this lambda returns.
    // The spin on Waiting() ensures the thread is queued before the caller acts.
    auto slot = std::make_shared<PasswordHashingSlots::Slot>();
    std::thread t([&, ctx, slot] { *slot = kit_->acquireArgon(ctx); });
    while (kit_->argonSlots().Waiting() == 0) std::this_thread::yield();
    return std::make_pair(std::move(t), slot);
  };

  // Two slots are taken, and the 10 ms acquisitions that follow fail, so the kit has two
  // password-hashing slots here.
  auto first = kit_->acquireArgon(background);
  auto second = kit_->acquireArgon(background);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);

  // A third waiter gives up when its request ends.
  auto [cancelled, stop] = background.WithCancel();
  auto [canceller, refused] = waitFor(cancelled);
  // Cancelling the context wakes the waiter with an empty slot and removes it from the queue.
  stop.request_stop();
  canceller.join();
  EXPECT_FALSE(*refused);
  EXPECT_EQ(kit_->argonSlots().Waiting(), 0);
  EXPECT_FALSE(kit_->acquireArgon(background.WithTimeout(std::chrono::milliseconds(10))));

  // A released slot goes to the request that was already waiting for it.
  auto [waiter, got] = waitFor(background);
  // Releasing a held slot hands it to the queued waiter rather than leaving it free for a later
  // caller.
  first.reset();
  waiter.join();
  EXPECT_TRUE(*got);

  // Slots go back when they go out of scope, also when moved on.
  PasswordHashingSlots::Slot moved = std::move(*got);
  EXPECT_FALSE(*got);
  moved = {};
  second = {};
  EXPECT_TRUE(kit_->acquireArgon(background.WithTimeout(std::chrono::milliseconds(10))));
}

// The client sees only a fixed 500 text with no-store. The error's message goes to the log under
// "account request failed".
TEST_F(KitTest, InternalErrorHidesTheCause) {
  http::ResponseRecorder rec;
  kit_->internalError(rec, base::NewError("secret detail"));
  EXPECT_EQ(rec.Code(), 500);
  EXPECT_EQ(rec.Body(), "internal server error\n");
  EXPECT_EQ(rec.SentHeader().Get("Cache-Control"), "no-store");
  EXPECT_THAT(logs(), HasSubstr("\"msg\":\"account request failed\""));
  EXPECT_THAT(logs(), HasSubstr("secret detail"));
}

TEST(Rendered, FailureGivesNoBytes) {
  vintra::ComponentFunc failing = [](const base::Context&, vintra::Sink& s) -> base::Result<void> {
    (void)s.Write("partial");
    return base::NewError("boom");
  };
  auto r = rendered(failing, "text/html", "no-store", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "boom");
}

// newImmutable copies its body, so changing the caller's string afterwards leaves the answer
// unchanged. The etag is the quoted lower-case hex SHA-256 of the bytes.
TEST(NewImmutable, CopiesTheBodyAndTakesItsDigest) {
  std::string body = "hello";
  auto r = newImmutable(body, "text/plain", "no-store", true);
  body[0] = 'j';
  EXPECT_EQ(r.Body(), "hello");
  EXPECT_EQ(r.etag, "\"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\"");
  EXPECT_EQ(newImmutable("", "t", "c", false).etag,
            "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"");
}
// ---- the gates of the account and staff areas ----

TEST_F(KitTest, AccountGatesAnswerPlainNoStoreText) {
  // Each case reports whether the caller may continue. A passing gate writes nothing, and the
  // recorder still shows its default 200 with an empty body. A refusing one writes a short
  // plain-text answer with no-store, a UTF-8 text type and nosniff. Without a platform state the
  // account ceiling answers 404.
  struct Case {
    const char* what;
    bool platform;
    std::function<bool(RequestKit&, http::ResponseWriter&)> call;
    bool passes;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"ceiling without platform", false,
       [](RequestKit& k, http::ResponseWriter& w) { return k.requireAccountCeiling(w); }, false, 404, "not found\n"},
      {"ceiling with platform", true, [](RequestKit& k, http::ResponseWriter& w) { return k.requireAccountCeiling(w); },
       true, 200, ""},
      {"unauthorized", true,
       [](RequestKit& k, http::ResponseWriter& w) {
         k.passkeyUnauthorized(w);
         return false;
       },
       false, 401, "authentication required\n"},
      {"bad request", true,
       [](RequestKit& k, http::ResponseWriter& w) {
         k.passkeyBadRequest(w);
         return false;
       },
       false, 400, "passkey request failed\n"},
  };
  const platform::State state;
  for (const Case& c : cases) {
    build(c.platform ? &state : nullptr);
    http::ResponseRecorder rec;
    EXPECT_EQ(c.call(*kit_, rec), c.passes) << c.what;
    EXPECT_EQ(rec.Code(), c.status) << c.what;
    EXPECT_EQ(rec.Body(), c.body) << c.what;
    if (c.passes) {
      EXPECT_FALSE(rec.WroteHeader()) << c.what;
      continue;
    }
    EXPECT_EQ(rec.SentHeader().Get("Cache-Control"), "no-store") << c.what;
    EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8") << c.what;
    EXPECT_EQ(rec.SentHeader().Get("X-Content-Type-Options"), "nosniff") << c.what;
  }
}

// ---- the failure path ----

TEST_F(KitTest, FailAnswersByTheErrorsIdentity) {
  // The error's identity picks the answer, and Is sees through wrapping. ErrNotFound gives 404. A
  // moved error gives 308 to its path plus the request's query string. Anything else gives 500 and
  // is logged. All three carry no-store.
  struct Case {
    const char* what;
    base::Error err;
    int status;
    std::string location;
    bool logged;
  };
  const Case cases[] = {
      {"not found", base::Error(ErrNotFound), 404, "", false},
      {"not found under a cause", base::Wrap(base::Error(ErrNotFound), "web: look up item"), 404, "", false},
      {"moved", movedTo("/news/new-slug/"), 308, "/news/new-slug/?utm=1", false},
      {"anything else", base::NewError("store: disk full"), 500, "", true},
  };
  for (const Case& c : cases) {
    build();
    http::ResponseRecorder rec;
    kit_->fail(rec, request("GET", "/news/old-slug/?utm=1"), c.err);
    EXPECT_EQ(rec.Code(), c.status) << c.what;
    EXPECT_EQ(rec.SentHeader().Get("Location"), c.location) << c.what;
    EXPECT_EQ(rec.SentHeader().Get("Cache-Control"), "no-store") << c.what;
    EXPECT_EQ(logs().find("\"msg\":\"account request failed\"") != std::string::npos, c.logged) << c.what;
  }
  // The not-found answer is the page, not a plain text.
  http::ResponseRecorder rec;
  // Not found renders the site's HTML not-found page instead of plain text.
  kit_->fail(rec, request("GET", "/gone/"), base::Error(ErrNotFound));
  EXPECT_THAT(rec.Body(), HasSubstr("<h1 id=\"not-found-heading\">"));
}

// A moved page's error names its address in its text as well as in its payload.
TEST(MovedTo, NamesTheAddressInTextAndPayload) {
  const base::Error err = movedTo("/news/new-slug/");
  EXPECT_TRUE(err.Is(ErrMoved));
  EXPECT_EQ(err.Message(), "web: moved permanently to /news/new-slug/");
  // As returns the movedPage payload carried by the error. redirect handling reads the path from
  // it, not from the message.
  const movedPage* page = err.As<movedPage>();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->path, "/news/new-slug/");
}

// A successful result is written as the immutable answer. A failed one goes through the failure
// path, so an unclassified error becomes a logged 500.
TEST_F(KitTest, RespondWritesThePageOrItsFailure) {
  http::ResponseRecorder ok;
  kit_->respond(ok, request("GET", "/x"), newImmutable("hello", "text/plain", "no-store", false));
  EXPECT_EQ(ok.Code(), 200);
  EXPECT_EQ(ok.Body(), "hello");
  http::ResponseRecorder failed;
  kit_->respond(failed, request("GET", "/x"), base::Result<immutableResponse>(base::NewError("boom")));
  EXPECT_EQ(failed.Code(), 500);
  EXPECT_THAT(logs(), HasSubstr("boom"));
}

}  // namespace
}  // namespace tavermoss::web
