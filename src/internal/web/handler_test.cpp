// The handler: its construction, the dispatch order and its gates, the answers of the
// probes, redirects, static files and not-found page, the security headers, and the
// request-log labels and navigation keys that the areas' route tables give.
#include "internal/web/handler.h"

#include "base/embed/embed.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/log/log.h"
#include "internal/web/kit.h"
#include "internal/web/storefront_paths.h"
#include "internal/web/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tavermoss::web {
namespace {

using base::embed::File;
using testing::fixtureFiles;
using ::testing::HasSubstr;
using testing::kFormPolicy;
using testing::kPublicPolicy;
using testing::kScriptedPolicy;
using ::testing::Not;
using testing::sha256Hex;

// Two allowed hosts, a plain name and a bracketed IPv6 literal, so the host checks below cover
// both forms; every other setting keeps its default, which leaves preview off, commerce disabled
// and no platform state.
Options defaultOptions() {
  Options o;
  o.AllowedHosts = {"example.com", "[2001:db8::1]"};
  return o;
}

// What serve keeps of one answer: the status code, the header block the recorder saw sent, and the
// body bytes.
struct Response {
  int status;
  http::Header header;
  std::string body;
};

// Each test starts from a handler built with defaultOptions; a test that needs other settings
// calls build again, which replaces both handler_ and the log sink.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { build(defaultOptions()); }

  // Injects a fresh log sink, the fake clock, the seeded random source and the fixture files into
  // whatever options the caller passes, so tests vary only the settings they care about; a
  // non-null state overrides Options::Platform, a null one leaves the caller's value.
  void build(Options o, const platform::State* state = nullptr) {
    logSink_ = std::make_shared<base::log::StringSink>();
    o.Logger = base::log::Logger(logSink_);
    if (state != nullptr) o.Platform = state;
    o.Files = files_;
    // The clock and random source are passed by address, so they must outlive handler_; as members
    // declared before it, they do.
    o.Clock = &clock_;
    o.Random = &random_;
    auto h = Handler::New(std::move(o));
    // On failure ASSERT_TRUE returns only from this helper; the test is still marked failed, and
    // handler_ keeps whatever it held before.
    ASSERT_TRUE(h) << h.error().Message();
    handler_ = std::move(*h);
  }

  // Takes a method and a raw target, path and query together; a target that does not parse is
  // reported with its text.
  http::Request request(std::string_view method, std::string_view target, std::string body = {}) {
    auto r = http::Request::New(method, target, std::move(body));
    EXPECT_TRUE(r) << target;
    return std::move(*r);
  }

  // Runs one request through ServeHTTP on a fresh recorder and copies out the status, sent header
  // and body, so no call sees the state of an earlier one.
  Response serve(http::Request r) {
    http::ResponseRecorder rec;
    handler_->ServeHTTP(rec, r);
    return {rec.Code(), rec.SentHeader(), rec.Body()};
  }
  Response serve(std::string_view method, std::string_view target) { return serve(request(method, target)); }

  // Reads everything the current handler logged; because build swaps in a new sink, output of an
  // earlier handler is not included.
  std::string logs() const { return logSink_->Contents(); }

  base::FakeClock clock_;
  // Seeded with a constant instead of the system's secure source that a null Options::Random would
  // select.
  base::SeededRandom random_{7};
  // Options::Files only views this vector, so the handler reads these files in place rather than
  // owning them.
  const std::vector<File> files_ = fixtureFiles();
  std::shared_ptr<base::log::StringSink> logSink_;
  // Declared last so it is destroyed first, while the clock, random source, files and sink it
  // points at are still alive.
  std::unique_ptr<Handler> handler_;
};

// ---- construction ----

TEST(New, RefusesBadSettingsWithTheirTexts) {
  // One row per refused setting: the hosts and slug to try, and the exact error text New must
  // return.
  struct Case {
    const char* what;
    std::vector<std::string> hosts;
    std::string slug;
    std::string want;
  };
  // The zoned IPv6 address gets the port text rather than the invalid-host text; an upper-case
  // slug gets the segment-format text, while a well-formed but reserved slug gets the conflict
  // text.
  const Case cases[] = {
      {"no hosts", {}, "", "web: allowed hosts must not be empty"},
      {"host with a port", {"example.com:8080"}, "", "web: allowed host \"example.com:8080\" must not include a port"},
      {"host with user info", {"me@example.com"}, "", "web: invalid allowed host \"me@example.com\""},
      {"blank host", {"  "}, "", "web: invalid allowed host \"  \""},
      {"host with a path", {"example.com/x"}, "", "web: invalid allowed host \"example.com/x\""},
      {"zoned address", {"fe80::1%eth0"}, "", "web: allowed host \"fe80::1%eth0\" must not include a port"},
      {"reserved slug", {"example.com"}, "news", "web: storefront slug \"news\" conflicts with an application route"},
      {"upper-case slug", {"example.com"}, "Store", "web: storefront slug must be one lowercase URL segment"},
  };
  for (const Case& c : cases) {
    Options o;
    o.AllowedHosts = c.hosts;
    o.StorefrontSlug = c.slug;
    // New takes Options by value, so o is copied here; only hosts and slug are set in each case.
    auto h = Handler::New(o);
    ASSERT_FALSE(h) << c.what;
    EXPECT_EQ(h.error().Message(), c.want) << c.what;
  }
}

TEST(New, EmbeddedFileFailuresNameTheFile) {
  // With drop the file is removed from the set; otherwise it stays with empty data, which is
  // reported by a different check.
  struct Case {
    std::string_view path;
    bool drop;  // remove the file; otherwise empty it
    std::string want;
  };
  // A missing editing-keys script fails with the bare open error, without the "web: read embedded"
  // prefix that the other missing files get; an emptied file fails with "is empty" and its path.
  const Case cases[] = {
      {"assets/editing-keys.js", true, "open assets/editing-keys.js: file does not exist"},
      {"assets/landing.css", true,
       "web: read embedded assets/landing.css: open assets/landing.css: file does not exist"},
      {"assets/landing.css", false, "web: embedded assets/landing.css is empty"},
      {"assets/order-admin.js", false, "web: embedded assets/order-admin.js is empty"},
      {"assets/passkeys.js", true,
       "web: read embedded assets/passkeys.js: open assets/passkeys.js: file does not exist"},
      {"public/sitemap.xml", false, "web: embedded public/sitemap.xml is empty"},
      {"assets/ysmer.css", true, "web: read embedded assets/ysmer.css: open assets/ysmer.css: file does not exist"},
  };
  for (const Case& c : cases) {
    std::vector<File> files = fixtureFiles();
    // The named path must exist in the fixture set, or the ASSERT stops the loop before the case
    // is tried.
    auto it = std::find_if(files.begin(), files.end(), [&](const File& f) { return f.path == c.path; });
    ASSERT_NE(it, files.end());
    if (c.drop) {
      files.erase(it);
    } else {
      it->data = {};
    }
    // Starting from defaultOptions keeps the host list valid, so the reported error concerns the
    // altered file.
    Options o = defaultOptions();
    o.Files = files;
    auto h = Handler::New(std::move(o));
    ASSERT_FALSE(h) << c.path;
    EXPECT_EQ(h.error().Message(), c.want);
  }
  // The editing-keys script alone may be empty.
  std::vector<File> files = fixtureFiles();
  // Empties only the editing-keys script; New must then succeed, unlike every emptied file in the
  // table above.
  std::find_if(files.begin(), files.end(), [](const File& f) { return f.path == "assets/editing-keys.js"; })->data = {};
  Options o = defaultOptions();
  o.Files = files;
  EXPECT_TRUE(Handler::New(std::move(o)));
}

// ---- probes, methods, hosts ----

TEST_F(HandlerTest, Probes) {
  // Bodies and lengths match byte for byte: "ok\n" is 3 bytes, "ready\n" 6 and "not ready\n" 10.
  auto healthz = serve("GET", "/healthz");
  EXPECT_EQ(healthz.status, 200);
  EXPECT_EQ(healthz.body, "ok\n");
  EXPECT_EQ(healthz.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(healthz.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(healthz.header.Get("Content-Length"), "3");

  // HEAD reports the Content-Length of the GET body, 6 for "ready\n", while sending no body.
  auto head = serve("HEAD", "/readyz");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header.Get("Content-Length"), "6");
  EXPECT_EQ(serve("GET", "/readyz").body, "ready\n");

  // After MarkNotReady only the readiness probe changes; liveness on /healthz stays 200.
  handler_->MarkNotReady();
  auto notReady = serve("GET", "/readyz");
  EXPECT_EQ(notReady.status, 503);
  EXPECT_EQ(notReady.body, "not ready\n");
  EXPECT_EQ(notReady.header.Get("Content-Length"), "10");
  EXPECT_EQ(notReady.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(serve("GET", "/healthz").status, 200);
  // Calling it a second time leaves the readiness probe at 503.
  handler_->MarkNotReady();
  EXPECT_EQ(serve("GET", "/readyz").status, 503);
}

TEST_F(HandlerTest, OtherMethodsThanGetAndHeadAreRefused) {
  // Method names are compared case-sensitively: lower-case "get" is refused like POST, and every
  // refusal names GET and HEAD in Allow.
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "get"}) {
    auto res = serve(method, "/healthz");
    EXPECT_EQ(res.status, 405) << method;
    EXPECT_EQ(res.header.Get("Allow"), "GET, HEAD");
    EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(res.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.body, "method not allowed\n");
  }
}

TEST_F(HandlerTest, ForeignHostIsMisdirectedEvenForProbes) {
  // Each host must be refused: an unknown name, a name that only begins with an allowed one, an
  // empty host, user info before an allowed name, and an IPv6 literal missing its closing bracket.
  for (const char* host : {"evil.example", "example.com.evil.example", "", "example.com@evil", "[2001:db8::1"}) {
    auto r = request("GET", "/healthz");
    r.SetHost(host);
    auto res = serve(std::move(r));
    // Even the liveness probe answers 421 for such hosts, and the refusal still carries noindex,
    // the public policy and DENY framing.
    EXPECT_EQ(res.status, 421) << host;
    EXPECT_EQ(res.body, "misdirected request\n");
    EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(res.header.Get("X-Robots-Tag"), "noindex, nofollow");
    EXPECT_EQ(res.header.Get("Content-Security-Policy"), kPublicPolicy);
    EXPECT_EQ(res.header.Get("X-Frame-Options"), "DENY");
  }
}

// ---- redirects ----

TEST_F(HandlerTest, SlashRedirectsKeepTheQueryByteForByte) {
  // Slashless forms of section and item pages; each must answer 308 with the slashed address.
  const std::string_view paths[] = {
      "/projects",
      "/projects/oskel",
      "/projects/gantrel",
      "/projects/gantrel/docs",
      "/projects/gantrel/privacy",
      "/projects/brindle-ysmer",
      "/projects/loomstead",
      "/projects/vigilmoor",
      "/projects/brasket",
      "/projects/vkq-helper",
      "/news",
      "/news/brindle-ysmer-v1-rc1-reaches-macos-and-linux",
      "/news/brasketing-a-faster-safer-release-path",
      "/news/brasket-makes-small-go-deployments-boring",
      "/news/vkq-helper-moves-to-brindle-ysmer",
      "/writing",
      "/writing/ambrel-iambic-pentameter",
      "/case-studies",
      "/case-studies/harrowden-future-platform",
  };
  // 308 keeps the method, and the query "?b=%2f&a=1+2&&x" must reach Location unchanged, percent
  // escape, plus sign, empty pair and valueless key included; HEAD is redirected the same way.
  for (std::string_view path : paths) {
    auto plain = serve("GET", path);
    EXPECT_EQ(plain.status, 308) << path;
    EXPECT_EQ(plain.header.Get("Location"), std::string(path) + "/");
    EXPECT_EQ(plain.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(plain.body, "");

    auto withQuery = serve("HEAD", std::string(path) + "?b=%2f&a=1+2&&x");
    EXPECT_EQ(withQuery.status, 308) << path;
    EXPECT_EQ(withQuery.header.Get("Location"), std::string(path) + "/?b=%2f&a=1+2&&x");
  }
}

// ---- not-found page ----

TEST_F(HandlerTest, NotFoundPage) {
  // The requested path is echoed into the page, so "<page>" must come back as "&lt;page&gt;"
  // inside the code element.
  auto res = serve("GET", "/no/such/<page>");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(res.header.Get("X-Robots-Tag"), "noindex, nofollow");
  EXPECT_EQ(res.header.Get("Content-Length"), std::to_string(res.body.size()));
  // The ETag is the quoted hex SHA-256 of the page body, the same scheme the static files use.
  EXPECT_EQ(res.header.Get("ETag"), "\"" + sha256Hex(res.body) + "\"");
  EXPECT_THAT(res.body, HasSubstr("<code>/no/such/&lt;page&gt;</code>"));
  // The not-found page links the style sheet by its hashed address, not the plain one.
  EXPECT_THAT(res.body, HasSubstr("<link rel=\"stylesheet\" href=\"/assets/landing.7c98040a54165758.css\">"));
  // The slot is filled (here with the whitespace of a site without accounts).
  EXPECT_THAT(res.body,
              HasSubstr("<!-- ferrolin-account-navigation:start -->\n<!-- ferrolin-account-navigation:end -->"));

  // Its own ETag never turns a 404 into a 304.
  auto r = request("GET", "/no/such/<page>");
  // Sending the 404's own ETag back in If-None-Match must still yield the full 404, never a 304.
  r.Header().Set("If-None-Match", res.header.Get("ETag"));
  auto again = serve(std::move(r));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, res.body);
}

TEST_F(HandlerTest, PathsThatOnlyLookLikeRoutesAreNotFound) {
  // No normalisation: a trailing slash on a probe, a doubled slash, a dot segment, upper case, a
  // doubled trailing slash and an extra segment all miss their look-alike routes.
  for (const char* path : {"/healthz/", "//healthz", "/./robots.txt", "/ROBOTS.TXT", "/projects//", "/news/a/b/"}) {
    EXPECT_EQ(serve("GET", path).status, 404) << path;
  }
}

// ---- static files and assets ----

TEST_F(HandlerTest, StaticFilesAndHashedAssets) {
  // noIndex is false in every row here; the Ysmer style sheet tested below is the file that
  // carries X-Robots-Tag.
  struct Case {
    std::string path;
    std::string contentType;
    std::string cache;
    bool noIndex;
    std::string body;
  };
  // A plain address is cached 300 seconds; a hashed one 31536000 seconds (365 days) and marked
  // immutable.
  const Case cases[] = {
      {"/assets/landing.css", "text/css; charset=utf-8", "public, max-age=300", false, "body{}"},
      {"/assets/landing.7c98040a54165758.css", "text/css; charset=utf-8", "public, max-age=31536000, immutable", false,
       "body{}"},
      {"/assets/passkeys.ba7816bf8f01cfea.js", "text/javascript; charset=utf-8", "public, max-age=31536000, immutable",
       false, "abc"},
      {"/assets/favicon.svg", "image/svg+xml", "public, max-age=300", false, "<svg/>"},
      {"/llms.txt", "text/plain; charset=utf-8", "public, max-age=300", false, "# Ferrolin\n"},
      {"/robots.txt", "text/plain; charset=utf-8", "public, max-age=300", false, "User-agent: *\n"},
      {"/sitemap.xml", "application/xml; charset=utf-8", "public, max-age=300", false, "<urlset/>\n"},
  };
  for (const Case& c : cases) {
    auto res = serve("GET", c.path);
    EXPECT_EQ(res.status, 200) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
    EXPECT_EQ(res.header.Get("Content-Type"), c.contentType) << c.path;
    EXPECT_EQ(res.header.Get("Cache-Control"), c.cache) << c.path;
    EXPECT_EQ(res.header.Has("X-Robots-Tag"), c.noIndex) << c.path;
    EXPECT_EQ(res.header.Get("Content-Length"), std::to_string(c.body.size())) << c.path;
    // The ETag is derived from the body bytes alone, so the plain and hashed addresses of one file
    // share it.
    EXPECT_EQ(res.header.Get("ETag"), "\"" + sha256Hex(c.body) + "\"") << c.path;
    EXPECT_EQ(res.header.Get("Content-Security-Policy"), kPublicPolicy) << c.path;
  }
  // Pins the exact validator of the "User-agent: *\n" body, so any change in how validators are
  // made fails here.
  EXPECT_EQ(serve("GET", "/robots.txt").header.Get("ETag"),
            "\"fd89345af6aca5dab85f2aa6a830e270a362b1fa6b5f19607ddd773a081ed651\"");
  // The two style-sheet addresses serve the same bytes under the same validator.
  EXPECT_EQ(serve("GET", "/assets/landing.css").header.Get("ETag"),
            "\"7c98040a541657584690ae2a1cc3b42a8b53b159cc60c5d3abbfecbaeac6c94a\"");
  // Every page script is served at its hashed address.
  auto kit = RequestKit::New({.AllowedHosts = {"example.com"}, .Files = files_});
  ASSERT_TRUE(kit);
  for (const auto& [url, sri] : testing::scriptList((*kit)->scripts())) {
    EXPECT_EQ(serve("GET", url).status, 200) << url;
  }
}

// Same path under both settings: not found without preview, served with noindex once preview is
// on.
TEST_F(HandlerTest, YsmerStyleSheetIsNotIndexedAndHiddenWithoutPreview) {
  // Without the preview switch the whole product path is not found.
  EXPECT_EQ(serve("GET", "/brindle-ysmer/assets/site.css").status, 404);

  Options o = defaultOptions();
  o.Preview = true;
  // build replaces the handler, so the next request sees preview on.
  build(o);
  auto res = serve("GET", "/brindle-ysmer/assets/site.css");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "p{}");
  EXPECT_EQ(res.header.Get("X-Robots-Tag"), "noindex, nofollow");
}

// Only the first If-None-Match field is compared, and only as an exact copy of the strong ETag.
TEST_F(HandlerTest, ConditionalRequestsNeedAnExactFirstValue) {
  const std::string etag = serve("GET", "/robots.txt").header.Get("ETag");
  struct Case {
    std::vector<std::string> ifNoneMatch;
    int want;
  };
  // A match in a second field, a weak form, a match inside a comma list, "*", the ETag without
  // quotes and a leading space each get the full 200.
  const Case cases[] = {
      {{etag}, 304},
      {{etag, "\"other\""}, 304},
      {{"\"other\"", etag}, 200},
      {{"W/" + etag}, 200},
      {{etag + ", \"other\""}, 200},
      {{"\"other\", " + etag}, 200},
      {{"*"}, 200},
      {{etag.substr(1, etag.size() - 2)}, 200},
      {{" " + etag}, 200},
  };
  for (const Case& c : cases) {
    auto r = request("GET", "/robots.txt");
    for (const auto& v : c.ifNoneMatch) r.Header().Add("If-None-Match", v);
    auto res = serve(std::move(r));
    EXPECT_EQ(res.status, c.want) << c.ifNoneMatch.front();
    // A 304 repeats the validator, caching and type of the 200 but sends no body and no
    // Content-Length.
    if (c.want == 304) {
      EXPECT_EQ(res.body, "");
      EXPECT_FALSE(res.header.Has("Content-Length"));
      EXPECT_EQ(res.header.Get("ETag"), etag);
      EXPECT_EQ(res.header.Get("Cache-Control"), "public, max-age=300");
      EXPECT_EQ(res.header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// HEAD must send the same header fields as GET, same count and same values, Content-Length
// included, with an empty body.
TEST_F(HandlerTest, HeadAnswersTheHeadersOfGetWithoutBody) {
  auto get = serve("GET", "/llms.txt");
  auto head = serve("HEAD", "/llms.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header.Fields().size(), get.header.Fields().size());
  for (const auto& field : get.header) EXPECT_EQ(head.header.Get(field.name), field.value) << field.name;
}

// ---- security headers ----

TEST_F(HandlerTest, SecurityPolicyChosenByPath) {
  // A custom slug shows that the storefront's policy follows the configured slug.
  Options o = defaultOptions();
  o.StorefrontSlug = "test-shop";
  build(o);
  struct Case {
    std::string path;
    std::string_view policy;
  };
  // The slashless "/login" and "/admin" get the public policy, not their areas'; "/test-shopping"
  // shares the slug's letters but not its segment and stays public.
  const Case cases[] = {
      {"/login/", kScriptedPolicy},
      {"/login", kPublicPolicy},
      {"/login/passkey/begin", kScriptedPolicy},
      {"/recover/passkey/", kScriptedPolicy},
      {"/recover/assisted/finish", kScriptedPolicy},
      {"/join/accept", kScriptedPolicy},
      {"/account/security/", kScriptedPolicy},
      {"/account/passkeys/enroll/", kScriptedPolicy},
      {"/admin/", kScriptedPolicy},
      {"/admin/orders/x/", kScriptedPolicy},
      {"/register/", kFormPolicy},
      {"/recover/", kFormPolicy},
      {"/logout/", kFormPolicy},
      {"/account/", kFormPolicy},
      {"/account/billing/", kFormPolicy},
      {"/test-shop", kFormPolicy},
      {"/test-shop/cart/", kFormPolicy},
      {"/test-shopping", kPublicPolicy},
      {"/", kPublicPolicy},
      {"/admin", kPublicPolicy},
      {"/api/admin/v1/content", kPublicPolicy},
      {"/webhooks/stripe", kPublicPolicy},
      {"/healthz", kPublicPolicy},
      {"/media/abc", kPublicPolicy},
  };
  for (const Case& c : cases) {
    http::ResponseRecorder rec;
    // The recorder starts with a stale policy; exactly one value afterwards shows the handler
    // replaces that header rather than adding to it.
    rec.Header().Set("Content-Security-Policy", "old");
    auto r = request("GET", c.path);
    handler_->ServeHTTP(rec, r);
    const http::Header& h = rec.SentHeader();
    EXPECT_EQ(h.Values("Content-Security-Policy"), std::vector<std::string>{std::string(c.policy)}) << c.path;
    // The referrer policy pairs with the security policy: no-referrer with the public one,
    // same-origin with the scripted and form ones.
    EXPECT_EQ(h.Get("Referrer-Policy"), c.policy == kPublicPolicy ? "no-referrer" : "same-origin") << c.path;
  }
  // All three policy texts are 206 characters long; changing any of them means updating its count.
  EXPECT_EQ(kScriptedPolicy.size(), 206u);
  EXPECT_EQ(kFormPolicy.size(), 206u);
  EXPECT_EQ(kPublicPolicy.size(), 206u);
}

TEST_F(HandlerTest, EveryAnswerCarriesTheSecurityHeaders) {
  struct Case {
    std::string method;
    std::string target;
    std::string host;
    int status;
  };
  // One answer of each kind: success, not found, misdirected host, refused method, redirect, the
  // webhook's method refusal, and area paths answered without a platform state.
  const Case cases[] = {
      {"GET", "/healthz", "example.com", 200},         {"GET", "/robots.txt", "example.com", 200},
      {"GET", "/missing", "example.com", 404},         {"GET", "/healthz", "evil.example", 421},
      {"POST", "/robots.txt", "example.com", 405},     {"GET", "/news", "example.com", 308},
      {"GET", "/webhooks/stripe", "example.com", 405}, {"GET", "/login/", "example.com", 404},
      {"GET", "/store/", "example.com", 404},
  };
  for (const Case& c : cases) {
    auto r = request(c.method, c.target);
    r.SetHost(c.host);
    auto res = serve(std::move(r));
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_FALSE(res.header.Get("Content-Security-Policy").empty()) << c.target;
    EXPECT_EQ(res.header.Get("Cross-Origin-Opener-Policy"), "same-origin") << c.target;
    EXPECT_EQ(res.header.Get("Cross-Origin-Resource-Policy"), "same-origin") << c.target;
    // Every listed feature is switched off except WebAuthn credential creation and use, which only
    // the site itself may call.
    EXPECT_EQ(res.header.Get("Permissions-Policy"),
              "accelerometer=(), camera=(), geolocation=(), gyroscope=(), microphone=(), payment=(), "
              "publickey-credentials-create=(self), publickey-credentials-get=(self), usb=()")
        << c.target;
    EXPECT_FALSE(res.header.Get("Referrer-Policy").empty()) << c.target;
    EXPECT_EQ(res.header.Get("Strict-Transport-Security"), "max-age=31536000; includeSubDomains") << c.target;
    // Values rather than Get, so a duplicated nosniff field would fail.
    EXPECT_EQ(res.header.Values("X-Content-Type-Options"), std::vector<std::string>{"nosniff"}) << c.target;
    EXPECT_EQ(res.header.Get("X-Frame-Options"), "DENY") << c.target;
  }
}

// ---- the dispatch order and its gates ----

TEST_F(HandlerTest, PreviewGateAndModuleMetadata) {
  // Without preview every form of the product path is not found, the slashless one and the
  // module-metadata query included.
  for (const char* target :
       {"/brindle-ysmer", "/brindle-ysmer/", "/brindle-ysmer/?go-get=1", "/brindle-ysmer/vintra"}) {
    EXPECT_EQ(serve("GET", target).status, 404) << target;
  }
  Options o = defaultOptions();
  o.Preview = true;
  build(o);
  // With preview the slashless form redirects and keeps its query.
  auto redirect = serve("GET", "/brindle-ysmer?x=1");
  EXPECT_EQ(redirect.status, 308);
  EXPECT_EQ(redirect.header.Get("Location"), "/brindle-ysmer/?x=1");
  EXPECT_EQ(serve("GET", "/brindle-ysmer/vintra").header.Get("Location"), "/brindle-ysmer/vintra/");
}

// Answers held in memory are made on the server's I/O threads (public files, prepared pages,
// module metadata, slashless redirects), and so are single items read from the store
// (published content, policy revisions). The lists read from the store (the landing page, the
// indexes, the sitemap and the feed) take no lock and no wait but may take milliseconds: page
// threads. Media (a file opened from disk),
// the probes (they must tell whether requests are being handled), other areas, other methods
// and foreign hosts go to the handler threads.
TEST_F(HandlerTest, WhereAnAnswerIsMadeIsKnownFromTheHead) {
  using http::Placement;
  // Short names for the three placements so each row fits on one line.
  constexpr auto AtOnce = Placement::AtOnce, Page = Placement::Page, Worker = Placement::Worker;
  struct Case {
    std::string method;
    std::string target;
    Placement placement;
  };
  // Rows to note: "/vigilmoor/x" is made at once only with the go-get query; a slashless content
  // address is placed at once like its slashed form; "/brindle-ysmer/" goes to a handler thread.
  const Case cases[] = {
      {"GET", "/robots.txt", AtOnce},
      {"HEAD", "/robots.txt", AtOnce},
      {"GET", "/llms.txt", AtOnce},
      {"GET", "/assets/landing.7c98040a54165758.css", AtOnce},
      {"GET", "/assets/favicon.svg", AtOnce},
      {"GET", "/projects/oskel/", AtOnce},
      {"GET", "/projects/oskel", AtOnce},
      {"GET", "/healthz", Worker},
      {"GET", "/vigilmoor/x?go-get=1", AtOnce},
      {"GET", "/vigilmoor/x", Worker},
      {"GET", "/readyz", Worker},
      {"GET", "/", Page},
      {"GET", "/projects/", Page},
      {"GET", "/news/", Page},
      {"GET", "/news/a-slug/", AtOnce},
      {"HEAD", "/writing/an-essay/", AtOnce},
      {"GET", "/news/a-slug", AtOnce},
      {"GET", "/policies/terms/revisions/1/", AtOnce},
      {"GET", "/sitemap.xml", Page},
      {"GET", "/news/feed.xml", Page},
      {"GET", "/media/abc", Worker},
      {"GET", "/brindle-ysmer/", Worker},
      {"GET", "/account/", Worker},
      {"GET", "/admin/", Worker},
      {"GET", "/no-such-page", Worker},
      {"POST", "/robots.txt", Worker},
      {"OPTIONS", "/robots.txt", Worker},
  };
  for (const Case& c : cases) {
    auto r = request(c.method, c.target);
    // Placement depends on the host, so each row sets an allowed one explicitly.
    r.SetHost("example.com");
    EXPECT_EQ(handler_->Place(r), c.placement) << c.method << " " << c.target;
  }
  // A public file under a foreign host is not made at once but goes to a handler thread.
  auto foreign = request("GET", "/robots.txt");
  foreign.SetHost("evil.example");
  EXPECT_EQ(handler_->Place(foreign), Worker);
}

// Only POST to the exact address reaches the webhook; without a platform state it answers 503,
// while the slashed address gets 405.
TEST_F(HandlerTest, StripeWebhookTakesEveryMethod) {
  auto get = serve("GET", "/webhooks/stripe");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header.Get("Allow"), "POST");
  EXPECT_EQ(get.header.Get("Cache-Control"), "no-store");
  auto post = serve("POST", "/webhooks/stripe");
  EXPECT_EQ(post.status, 503);
  EXPECT_EQ(post.body, "webhook unavailable\n");
  EXPECT_EQ(post.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(serve("POST", "/webhooks/stripe/").status, 405);
}

// With no platform state the account area still claims its paths and answers plain-text 404 to
// both methods.
TEST_F(HandlerTest, AccountAreaWithoutPlatform) {
  for (const char* method : {"GET", "POST"}) {
    for (const char* path : {"/login/", "/account/orders/abc/", "/login/passkey/begin"}) {
      auto res = serve(method, path);
      EXPECT_EQ(res.status, 404) << method << " " << path;
      EXPECT_EQ(res.body, "not found\n") << path;
      EXPECT_EQ(res.header.Get("Cache-Control"), "no-store") << path;
    }
  }
  // The slashless forms and the router's not-found pages need no accounts.
  auto redirect = serve("GET", "/account");
  EXPECT_EQ(redirect.status, 308);
  EXPECT_EQ(redirect.header.Get("Location"), "/account/");
  EXPECT_THAT(serve("POST", "/login").body, HasSubstr("<h1 id=\"not-found-heading\">"));
  // The area claims "/account/orders/abc/" but not "/account/orders/ab/", which gets the router's
  // HTML not-found page instead.
  EXPECT_THAT(serve("GET", "/account/orders/ab/").body, HasSubstr("<h1 id=\"not-found-heading\">"));
  // Outside the area the ordinary routes answer.
  EXPECT_EQ(serve("POST", "/login/elsewhere").status, 405);

  // An empty platform state is enough: the slashless login redirect keeps its query, and POST to
  // "/login" still gets the HTML not-found page.
  platform::State state;
  build(defaultOptions(), &state);
  auto slashless = serve("GET", "/login?next=1");
  EXPECT_EQ(slashless.status, 308);
  EXPECT_EQ(slashless.header.Get("Location"), "/login/?next=1");
  EXPECT_EQ(serve("POST", "/login").status, 404);
  EXPECT_THAT(serve("POST", "/login").body, HasSubstr("<h1 id=\"not-found-heading\">"));
}

TEST_F(HandlerTest, StorefrontRefusesEveryoneAsNotFound) {
  // Default settings mean commerce disabled and slug "store", so every storefront address,
  // slashless included, is an HTML 404 under the form policy.
  for (const char* target : {"/store", "/store/", "/store/checkout/", "/store/products/mug/"}) {
    auto res = serve("GET", target);
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_THAT(res.body, HasSubstr("<h1 id=\"not-found-heading\">")) << target;
    EXPECT_EQ(res.header.Get("Content-Security-Policy"), kFormPolicy) << target;
  }
  // "/storefront" only shares letters with "/store", so it falls to the ordinary routes, which
  // refuse POST.
  EXPECT_EQ(serve("POST", "/storefront").status, 405);
}

TEST_F(HandlerTest, ContentAddressesGetTheirSlashFirst) {
  // The slashless item redirects though no such item exists, and "007" keeps its leading zeros.
  auto redirect = serve("GET", "/news/some-item?utm=1");
  EXPECT_EQ(redirect.status, 308);
  EXPECT_EQ(redirect.header.Get("Location"), "/news/some-item/?utm=1");
  EXPECT_EQ(serve("GET", "/policies/terms/revisions/007").header.Get("Location"), "/policies/terms/revisions/007/");
  // With no platform state the slashed item is not found, and revision 0 is not found either.
  EXPECT_EQ(serve("GET", "/news/some-item/").status, 404);
  EXPECT_EQ(serve("GET", "/policies/terms/revisions/0/").status, 404);
}

// ---- route labels ----

TEST_F(HandlerTest, RouteLabelsComeFromTheAreasTables) {
  struct Case {
    std::string target;
    std::string label;
  };
  // Slashless forms take the label of their slashed address, but "/admin/api-keys" without its
  // slash is not_found; an asset hash that does not match is not_found; a revision may carry "+"
  // but not "-" or 20 digits; go-get must appear once with value 1, escaped or not.
  std::vector<Case> cases = {
      {"/api/admin/v1/", "/api/admin/v1/*"},
      {"/api/admin/v1/content/abc?x=1", "/api/admin/v1/*"},
      {"/admin/api-keys/", "/admin/api-keys/*"},
      {"/admin/api-keys/revoke", "/admin/api-keys/*"},
      {"/admin/api-keys", "not_found"},
      {"/projects", "/projects/"},
      {"/news/vkq-helper-moves-to-brindle-ysmer", "/news/vkq-helper-moves-to-brindle-ysmer/"},
      {"/case-studies", "/case-studies/"},
      {"/robots.txt", "/robots.txt"},
      {"/assets/landing.css", "/assets/landing.css"},
      {"/assets/passkeys.ba7816bf8f01cfea.js", "/assets/passkeys.ba7816bf8f01cfea.js"},
      {"/assets/passkeys.0000000000000000.js", "not_found"},
      {"/store", "/store/"},
      {"/store/", "/store/"},
      {"/store/cart", "/store/cart/"},
      {"/store/cart/select/", "/store/cart/select/"},
      {"/store/checkout/retry", "/store/checkout/retry/"},
      {"/store/checkout/complete/", "/store/checkout/complete/"},
      {"/store/products/mug/", "/store/products/*"},
      {"/store/anything", "/store/*"},
      {"/storefront", "not_found"},
      {"/news/a-story/", "/content/*"},
      {"/news/a-story", "/content/*"},
      {"/projects/new-thing/", "/content/*"},
      {"/writing/x/", "/content/*"},
      {"/policies/terms/", "/content/*"},
      {"/policies/terms/revisions/3/", "/policies/*/revisions/*"},
      {"/policies/terms/revisions/+3", "/policies/*/revisions/*"},
      {"/policies/terms/revisions/-3/", "not_found"},
      {"/policies/terms/revisions/99999999999999999999/", "not_found"},
      {"/admin/content/abc/", "/admin/content/*"},
      {"/admin/catalog/x", "/admin/catalog/*"},
      {"/admin/orders/ord_1/", "/admin/orders/*"},
      {"/account/orders/ord_1/", "/account/orders/*"},
      {"/media/0123abcd", "/media/*"},
      {"/web/x?go-get=1", "/web/*?go-get=1"},
      {"/web?go-get=%31", "/web/*?go-get=1"},
      {"/web/x?go-get=1&go-get=1", "not_found"},
      {"/web/x?go-get=0", "not_found"},
      {"/web/x", "not_found"},
      {"/webhooks?go-get=1", "not_found"},
      {"/vigilmoor/a/b?go-get=1", "/vigilmoor/*?go-get=1"},
      {"/brasket?go-get=1", "/brasket/*?go-get=1"},
      {"/brindle-ysmer/vintra/x/y?go-get=1", "/brindle-ysmer/*?go-get=1"},
      {"/brindle-ysmer?go-get=1", "/brindle-ysmer/*?go-get=1"},
      {"/brindle-ysmer/", "not_found"},
      {"/unknown/path/chosen/by/the/client", "not_found"},
  };
  // The addresses named by themselves, grouped by the area that answers them: the row
  // that names an address is the one that routes it and sets its policy.
  const std::string_view account[] = {
      "/join/",
      "/login/",
      "/logout/",
      "/account/",
      "/recover/",
      "/register/",
      "/join/accept",
      "/account/billing/",
      "/recover/passkey/",
      "/account/security/",
      "/recover/assisted/",
      "/login/passkey/begin",
      "/login/passkey/finish",
      "/recover/passkey/begin",
      "/account/billing/portal",
      "/recover/assisted/begin",
      "/recover/passkey/finish",
      "/recover/assisted/finish",
      "/account/passkeys/enroll/",
      "/account/passkeys/enroll/begin",
      "/account/passkeys/enroll/finish",
      "/account/passkeys/enrollment/begin",
      "/account/passkeys/enrollment/finish",
  };
  const std::string_view backOffice[] = {
      "/admin/",
      "/admin/media/",
      "/admin/access/",
      "/admin/orders/",
      "/admin/catalog/",
      "/admin/content/",
      "/admin/commerce/",
      "/admin/content/new/",
      "/admin/content/save",
      "/admin/invitations/",
      "/admin/catalog/mutation",
      "/admin/access/role/begin",
      "/admin/access/role/finish",
      "/admin/content/transition",
      "/admin/access/recovery/begin",
      "/admin/orders/mutation/begin",
      "/admin/access/recovery/finish",
      "/admin/orders/mutation/finish",
      "/admin/access/membership/begin",
      "/admin/access/membership/finish",
      "/admin/commerce/reconciliation/",
      "/admin/commerce/credentials/begin",
      "/admin/invitations/mutation/begin",
      "/admin/commerce/credentials/finish",
      "/admin/invitations/mutation/finish",
  };
  const std::pair<std::string_view, int> others[] = {
      {"/", 200}, {"/readyz", 200}, {"/healthz", 200}, {"/webhooks/stripe", 405}};
  // The lists hold 23, 25 and 4 addresses; editing any list means updating this total.
  EXPECT_EQ(std::size(account) + std::size(backOffice) + std::size(others), 52u);
  // Each self-named address becomes its own label row, and a GET shows which area answers it:
  // plain "not found\n" here, the scripted policy for the back office below.
  for (std::string_view p : account) {
    cases.push_back({std::string(p), std::string(p)});
    // Claimed by the account area, which answers plain text without a platform state.
    EXPECT_EQ(serve("GET", p).body, "not found\n") << p;
  }
  for (std::string_view p : backOffice) {
    cases.push_back({std::string(p), std::string(p)});
    EXPECT_EQ(serve("GET", p).header.Get("Content-Security-Policy"), kScriptedPolicy) << p;
  }
  for (const auto& [p, status] : others) {
    cases.push_back({std::string(p), std::string(p)});
    EXPECT_EQ(serve("GET", p).status, status) << p;
  }
  // Each label is checked twice: as built, then with method DELETE and a foreign host, which must
  // not change it.
  for (const Case& c : cases) {
    auto r = request("GET", c.target);
    EXPECT_EQ(handler_->RouteLabel(r), c.label) << c.target;
    // Neither method nor host changes the label.
    r.SetMethod("DELETE");
    r.SetHost("evil.example");
    EXPECT_EQ(handler_->RouteLabel(r), c.label) << c.target;
  }
}

// base is the storefront's slashless root; every other path is that root plus a fixed suffix.
TEST(StorefrontPaths, SlugRules) {
  struct Case {
    std::string slug;
    std::string base;  // empty: refused with `err`
    std::string err;
  };
  const std::string segment = "web: storefront slug must be one lowercase URL segment";
  // Blank slugs fall back to "store" and others are trimmed; 63 characters pass, 64 fail; a
  // leading, trailing or doubled hyphen, an underscore, a slash or a capital fails; reserved names
  // conflict, while "admins" and "web-shop" are distinct segments and pass.
  const Case cases[] = {
      {"", "/store", ""},
      {"  \t", "/store", ""},
      {" my-store ", "/my-store", ""},
      {std::string(63, 'a'), "/" + std::string(63, 'a'), ""},
      {std::string(64, 'a'), "", segment},
      {"-store", "", segment},
      {"store-", "", segment},
      {"my--store", "", segment},
      {"my_store", "", segment},
      {"two/parts", "", segment},
      {"Store", "", segment},
      {"admin", "", "web: storefront slug \"admin\" conflicts with an application route"},
      {"brindle-ysmer", "", "web: storefront slug \"brindle-ysmer\" conflicts with an application route"},
      {"admins", "/admins", ""},
      {"web-shop", "/web-shop", ""},
  };
  for (const Case& c : cases) {
    auto p = newStorefrontPaths(c.slug);
    if (c.base.empty()) {
      ASSERT_FALSE(p) << c.slug;
      EXPECT_EQ(p.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(p) << c.slug << ": " << p.error().Message();
    EXPECT_EQ(p->baseNoSlash, c.base);
    EXPECT_EQ(p->index, c.base + "/");
    EXPECT_EQ(p->products, c.base + "/products/");
    EXPECT_EQ(p->selectItem, c.base + "/cart/select/");
    EXPECT_EQ(p->cart, c.base + "/cart/");
    EXPECT_EQ(p->checkout, c.base + "/checkout/");
    EXPECT_EQ(p->retry, c.base + "/checkout/retry/");
    EXPECT_EQ(p->complete, c.base + "/checkout/complete/");
  }
  // The menu label splits at hyphens and capitalises each word; a leading digit stays as it is.
  EXPECT_EQ(storefrontNavigationLabel("store"), "Store");
  EXPECT_EQ(storefrontNavigationLabel("staff-test-shop"), "Staff Test Shop");
  EXPECT_EQ(storefrontNavigationLabel("9-lives"), "9 Lives");
}

TEST_F(HandlerTest, AccountNavigationKeyByPath) {
  // Slashless "/login" and "/admin" have no key; order pages count as billing and passkey
  // enrolment as security.
  const std::pair<std::string, std::string> cases[] = {
      {"/store", "storefront"},
      {"/store/cart/", "storefront"},
      {"/register/", "register"},
      {"/login/", "login"},
      {"/login", ""},
      {"/account/security/", "security"},
      {"/account/passkeys/enroll/", "security"},
      {"/account/billing/", "billing"},
      {"/account/orders/x/", "billing"},
      {"/account/", "account"},
      {"/admin/access/", "admin"},
      {"/admin", ""},
      {"/news/", ""},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(handler_->Routes().NavigationFor(path), key) << path;
}

TEST_F(HandlerTest, AFailedBodyWriteIsLoggedOnce) {
  // Every body write fails with a closed-connection error, while header and status are still
  // accepted.
  class goneClient final : public http::ResponseWriter {
   public:
    http::Header& Header() override { return header_; }
    void WriteHeader(int status) override { status_ = status; }
    base::Result<void> Write(std::string_view) override { return base::Error(http::ErrConnectionClosed); }
    http::Header header_;
    int status_ = 0;
  } w;
  auto r = request("GET", "/robots.txt");
  handler_->ServeHTTP(w, r);
  // The status is set before the body write fails, so the writer records 200.
  EXPECT_EQ(w.status_, 200);
  const std::string log = logs();
  // The failure is logged as a WARN record that names the request path.
  EXPECT_THAT(log, HasSubstr("\"level\":\"WARN\",\"msg\":\"write response\",\"path\":\"/robots.txt\",\"error\":"));
  // A single newline in the sink: the failed write produces one log record and nothing else is
  // logged for the request.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

}  // namespace
}  // namespace tavermoss::web
