#include "internal/web/handler.h"

#include "base/crypto/crypto.h"
#include "base/embed/embed.h"
#include "base/encoding/encoding.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/log/log.h"
#include "web/auth/context.h"
#include "web/requestmeta/requestmeta.h"
#include "web/websec/csrf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tavermoss::web {

// Reaches the handler's internals that the areas of the site use.
struct HandlerTestPeer {
  static base::Result<std::unique_ptr<Handler>> build(Options o, std::span<const base::embed::File> files,
                                                       const base::Clock& clock = base::SystemClock::Default(),
                                                       base::Random& random = base::SystemRandom::Default()) {
    return Handler::build(std::move(o), files, clock, random);
  }
  static base::Result<std::string> anonymousCSRF(const Handler& h, http::ResponseWriter& w, const http::Request& r,
                                                 std::string_view purpose) {
    return h.anonymousCSRF(w, r, purpose);
  }
  static base::Result<std::pair<std::string, std::string>> loginCSRF(const Handler& h, http::ResponseWriter& w,
                                                                     const http::Request& r) {
    return h.loginCSRF(w, r);
  }
  static bool verifyAnonymousCSRF(const Handler& h, const http::Request& r, std::string_view purpose,
                                  std::string_view token) {
    return h.verifyAnonymousCSRF(r, purpose, token);
  }
  static void addPage(Handler& h, const std::string& path, immutableResponse r) { h.pages_[path] = std::move(r); }
  static const std::unordered_map<std::string, immutableResponse>& publicFiles(const Handler& h) { return h.public_; }
  static immutableResponse withAccountNavigation(const Handler& h, const http::Request& r, const immutableResponse& resp) {
    return h.withAccountNavigation(r, resp);
  }
  static void redirectTo(const Handler& h, http::ResponseWriter& w, const http::Request& r, std::string_view p) {
    h.redirectTo(w, r, p);
  }
  static bool hostAllowed(const Handler& h, std::string_view host) { return h.hostAllowed(host); }
  static base::Result<void> parseForm(const Handler& h, http::ResponseWriter& w, http::Request& r) {
    return h.parseForm(w, r);
  }
  static bool acquireArgon(Handler& h, const base::Context& ctx) { return h.acquireArgon(ctx); }
  static bool allowCredentialAttempt(Handler& h, const http::Request& r) { return h.allowCredentialAttempt(r); }
  static void releaseArgon(Handler& h) { h.releaseArgon(); }
  static void internalError(const Handler& h, http::ResponseWriter& w, const base::Error& e) { h.internalError(w, e); }
  static std::vector<std::pair<std::string, std::string>> scripts(const Handler& h) {
    return {{h.editingKeysScriptURL_, h.editingKeysScriptSRI_}, {h.passkeyScriptURL_, h.passkeyScriptSRI_},
            {h.accessScriptURL_, h.accessScriptSRI_},           {h.invitationScriptURL_, h.invitationScriptSRI_},
            {h.contentScriptURL_, h.contentScriptSRI_},         {h.catalogScriptURL_, h.catalogScriptSRI_},
            {h.commerceScriptURL_, h.commerceScriptSRI_},       {h.orderScriptURL_, h.orderScriptSRI_}};
  }
  static std::string stylesheetURL(const Handler& h) { return h.pageView_.StylesheetURL; }
};

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using base::embed::File;

constexpr std::string_view kScriptedPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'none'; connect-src 'self'; "
    "media-src 'none'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
constexpr std::string_view kFormPolicy =
    "default-src 'none'; script-src 'none'; style-src 'self'; img-src 'self'; font-src 'none'; connect-src 'self'; "
    "media-src 'none'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
constexpr std::string_view kPublicPolicy =
    "default-src 'none'; script-src 'none'; style-src 'self'; img-src 'self'; font-src 'none'; connect-src 'self'; "
    "media-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const std::string kMarkers = "<!-- ferrolin-account-navigation:start --><!-- ferrolin-account-navigation:end -->";

std::string sha256Hex(std::string_view data) { return base::encoding::EncodeHex(*base::crypto::Sha256(data)); }

// Embedded files with contents whose digests the tests know independently.
std::vector<File> fixtureFiles() {
  std::vector<File> files = {
      {"assets/access-admin.js", "access();\n"},
      {"assets/catalog-admin.js", "catalog();\n"},
      {"assets/commerce-settings.js", "commerce();\n"},
      {"assets/content-admin.js", "content();\n"},
      {"assets/editing-keys.js", "keys();\n"},
      {"assets/favicon.svg", "<svg/>"},
      {"assets/invitations.js", "invitations();\n"},
      {"assets/landing.css", "body{}"},
      {"assets/order-admin.js", "orders();\n"},
      {"assets/passkeys.js", "abc"},
      {"assets/ysmer.css", "p{}"},
      {"public/llms.txt", "# Ferrolin\n"},
      {"public/robots.txt", "User-agent: *\n"},
      {"public/sitemap.xml", "<urlset/>\n"},
  };
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  return files;
}

Options defaultOptions() {
  Options o;
  o.AllowedHosts = {"example.com", "[2001:db8::1]"};
  return o;
}

struct Response {
  int status;
  http::Header header;
  std::string body;
};

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { build(defaultOptions()); }

  void build(Options o, const platform::State* state = nullptr, base::Random* random = nullptr) {
    logSink_ = std::make_shared<base::log::StringSink>();
    o.Logger = base::log::Logger(logSink_);
    if (state != nullptr) o.Platform = state;
    files_ = fixtureFiles();
    auto h = HandlerTestPeer::build(std::move(o), files_, clock_, random != nullptr ? *random : random_);
    ASSERT_TRUE(h) << h.error().Message();
    handler_ = std::move(*h);
  }

  http::Request request(std::string_view method, std::string_view target, std::string body = {}) {
    auto r = http::Request::New(method, target, std::move(body));
    EXPECT_TRUE(r) << target;
    return std::move(*r);
  }

  Response serve(http::Request r) {
    http::ResponseRecorder rec;
    handler_->ServeHTTP(rec, r);
    return {rec.Code(), rec.SentHeader(), rec.Body()};
  }
  Response serve(std::string_view method, std::string_view target) { return serve(request(method, target)); }

  std::string logs() const { return logSink_->Contents(); }

  base::FakeClock clock_;
  base::SeededRandom random_{7};
  std::vector<File> files_;
  std::shared_ptr<base::log::StringSink> logSink_;
  std::unique_ptr<Handler> handler_;
};

// ---- construction ----

TEST(New, RefusesBadSettingsWithTheirTexts) {
  struct Case {
    const char* what;
    std::vector<std::string> hosts;
    std::string slug;
    std::string want;
  };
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
    auto h = Handler::New(o);
    ASSERT_FALSE(h) << c.what;
    EXPECT_EQ(h.error().Message(), c.want) << c.what;
  }
}

TEST(New, EmbeddedFileFailuresNameTheFile) {
  struct Case {
    std::string_view path;
    bool drop;  // remove the file; otherwise empty it
    std::string want;
  };
  const Case cases[] = {
      {"assets/editing-keys.js", true, "open assets/editing-keys.js: file does not exist"},
      {"assets/landing.css", true, "web: read embedded assets/landing.css: open assets/landing.css: file does not exist"},
      {"assets/landing.css", false, "web: embedded assets/landing.css is empty"},
      {"assets/order-admin.js", false, "web: embedded assets/order-admin.js is empty"},
      {"assets/passkeys.js", true, "web: read embedded assets/passkeys.js: open assets/passkeys.js: file does not exist"},
      {"public/sitemap.xml", false, "web: embedded public/sitemap.xml is empty"},
      {"assets/ysmer.css", true, "web: read embedded assets/ysmer.css: open assets/ysmer.css: file does not exist"},
  };
  for (const Case& c : cases) {
    std::vector<File> files = fixtureFiles();
    auto it = std::find_if(files.begin(), files.end(), [&](const File& f) { return f.path == c.path; });
    ASSERT_NE(it, files.end());
    if (c.drop) {
      files.erase(it);
    } else {
      it->data = {};
    }
    auto h = HandlerTestPeer::build(defaultOptions(), files);
    ASSERT_FALSE(h) << c.path;
    EXPECT_EQ(h.error().Message(), c.want);
  }
  // The editing-keys script alone may be empty.
  std::vector<File> files = fixtureFiles();
  std::find_if(files.begin(), files.end(), [](const File& f) { return f.path == "assets/editing-keys.js"; })->data = {};
  EXPECT_TRUE(HandlerTestPeer::build(defaultOptions(), files));
}

TEST(New, TheRealEmbeddedFilesBuildAHandler) {
  auto h = Handler::New(defaultOptions());
  ASSERT_TRUE(h) << h.error().Message();
  for (const auto& [url, sri] : HandlerTestPeer::scripts(**h)) {
    EXPECT_TRUE(url.starts_with("/assets/") && url.ends_with(".js")) << url;
    EXPECT_EQ(sri.size(), 71u) << url;
    EXPECT_TRUE(sri.starts_with("sha384-")) << sri;
  }
}

TEST(New, ScriptAddressesFollowTheBytes) {
  auto first = HandlerTestPeer::build(defaultOptions(), fixtureFiles());
  ASSERT_TRUE(first);
  EXPECT_EQ(HandlerTestPeer::scripts(**first)[1],
            std::make_pair(std::string("/assets/passkeys.ba7816bf8f01cfea.js"),
                           std::string("sha384-ywB1P0WjXou1oD1pmsZQBycsMqsO3tFjGotgWkP/W+2AhgcroefMI1i67KE0yCWn")));
  EXPECT_EQ(HandlerTestPeer::stylesheetURL(**first), "/assets/landing.7c98040a54165758.css");

  auto again = HandlerTestPeer::build(defaultOptions(), fixtureFiles());
  ASSERT_TRUE(again);
  EXPECT_EQ(HandlerTestPeer::scripts(**first), HandlerTestPeer::scripts(**again));

  std::vector<File> changed = fixtureFiles();
  std::find_if(changed.begin(), changed.end(), [](const File& f) { return f.path == "assets/passkeys.js"; })->data = "abd";
  auto other = HandlerTestPeer::build(defaultOptions(), changed);
  ASSERT_TRUE(other);
  EXPECT_NE(HandlerTestPeer::scripts(**other)[1].first, HandlerTestPeer::scripts(**first)[1].first);
  EXPECT_NE(HandlerTestPeer::scripts(**other)[1].second, HandlerTestPeer::scripts(**first)[1].second);
}

// ---- probes, methods, hosts ----

TEST_F(HandlerTest, Probes) {
  auto healthz = serve("GET", "/healthz");
  EXPECT_EQ(healthz.status, 200);
  EXPECT_EQ(healthz.body, "ok\n");
  EXPECT_EQ(healthz.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(healthz.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(healthz.header.Get("Content-Length"), "3");

  auto head = serve("HEAD", "/readyz");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header.Get("Content-Length"), "6");
  EXPECT_EQ(serve("GET", "/readyz").body, "ready\n");

  handler_->MarkNotReady();
  auto notReady = serve("GET", "/readyz");
  EXPECT_EQ(notReady.status, 503);
  EXPECT_EQ(notReady.body, "not ready\n");
  EXPECT_EQ(notReady.header.Get("Content-Length"), "10");
  EXPECT_EQ(notReady.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(serve("GET", "/healthz").status, 200);
  handler_->MarkNotReady();
  EXPECT_EQ(serve("GET", "/readyz").status, 503);
}

TEST_F(HandlerTest, OtherMethodsThanGetAndHeadAreRefused) {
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
  for (const char* host : {"evil.example", "example.com.evil.example", "", "example.com@evil", "[2001:db8::1"}) {
    auto r = request("GET", "/healthz");
    r.SetHost(host);
    auto res = serve(std::move(r));
    EXPECT_EQ(res.status, 421) << host;
    EXPECT_EQ(res.body, "misdirected request\n");
    EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(res.header.Get("X-Robots-Tag"), "noindex, nofollow");
    EXPECT_EQ(res.header.Get("Content-Security-Policy"), kPublicPolicy);
    EXPECT_EQ(res.header.Get("X-Frame-Options"), "DENY");
  }
}

TEST_F(HandlerTest, HostCheck) {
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
  for (const Case& c : cases) EXPECT_EQ(HandlerTestPeer::hostAllowed(*handler_, c.host), c.allowed) << c.host;
}

TEST(NormalizedHosts, TrimsLowerCasesAndDropsBrackets) {
  auto set = normalizedHosts({" Example.COM ", "[::1]", "127.0.0.1", "example.com", "::2"});
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(*set, (std::unordered_set<std::string>{"example.com", "::1", "127.0.0.1", "::2"}));
}

// ---- redirects ----

TEST_F(HandlerTest, SlashRedirectsKeepTheQueryByteForByte) {
  const std::string_view paths[] = {
      "/projects", "/projects/oskel", "/projects/gantrel", "/projects/gantrel/docs", "/projects/gantrel/privacy",
      "/projects/brindle-ysmer", "/projects/loomstead", "/projects/vigilmoor", "/projects/brasket",
      "/projects/vkq-helper", "/news", "/news/brindle-ysmer-v1-rc1-reaches-macos-and-linux",
      "/news/brasketing-a-faster-safer-release-path", "/news/brasket-makes-small-go-deployments-boring",
      "/news/vkq-helper-moves-to-brindle-ysmer", "/writing", "/writing/ambrel-iambic-pentameter", "/case-studies",
      "/case-studies/harrowden-future-platform",
  };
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

TEST_F(HandlerTest, RedirectToEscapesThePathAndNeverLeavesTheSite) {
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
    HandlerTestPeer::redirectTo(*handler_, rec, request("GET", c.target), c.path);
    EXPECT_EQ(rec.Code(), 308) << c.path;
    EXPECT_EQ(rec.SentHeader().Get("Location"), c.want) << c.path;
  }
}

// ---- not-found page ----

TEST_F(HandlerTest, NotFoundPage) {
  auto res = serve("GET", "/no/such/<page>");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(res.header.Get("X-Robots-Tag"), "noindex, nofollow");
  EXPECT_EQ(res.header.Get("Content-Length"), std::to_string(res.body.size()));
  EXPECT_EQ(res.header.Get("ETag"), "\"" + sha256Hex(res.body) + "\"");
  EXPECT_THAT(res.body, HasSubstr("<code>/no/such/&lt;page&gt;</code>"));
  EXPECT_THAT(res.body, HasSubstr("<link rel=\"stylesheet\" href=\"/assets/landing.7c98040a54165758.css\">"));
  // The slot is filled (here with the whitespace of a site without accounts).
  EXPECT_THAT(res.body, HasSubstr("<!-- ferrolin-account-navigation:start -->\n<!-- ferrolin-account-navigation:end -->"));

  // Its own ETag never turns a 404 into a 304.
  auto r = request("GET", "/no/such/<page>");
  r.Header().Set("If-None-Match", res.header.Get("ETag"));
  auto again = serve(std::move(r));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, res.body);
}

TEST_F(HandlerTest, PathsThatOnlyLookLikeRoutesAreNotFound) {
  for (const char* path : {"/healthz/", "//healthz", "/./robots.txt", "/ROBOTS.TXT", "/projects//", "/news/a/b/"}) {
    EXPECT_EQ(serve("GET", path).status, 404) << path;
  }
}

// ---- static files and assets ----

TEST_F(HandlerTest, StaticFilesAndHashedAssets) {
  struct Case {
    std::string path;
    std::string contentType;
    std::string cache;
    bool noIndex;
    std::string body;
  };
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
    EXPECT_EQ(res.header.Get("ETag"), "\"" + sha256Hex(c.body) + "\"") << c.path;
    EXPECT_EQ(res.header.Get("Content-Security-Policy"), kPublicPolicy) << c.path;
  }
  EXPECT_EQ(serve("GET", "/robots.txt").header.Get("ETag"),
            "\"fd89345af6aca5dab85f2aa6a830e270a362b1fa6b5f19607ddd773a081ed651\"");
  // The two style-sheet addresses serve the same bytes under the same validator.
  EXPECT_EQ(serve("GET", "/assets/landing.css").header.Get("ETag"),
            "\"7c98040a541657584690ae2a1cc3b42a8b53b159cc60c5d3abbfecbaeac6c94a\"");
  // Every page script is served at its hashed address.
  for (const auto& [url, sri] : HandlerTestPeer::scripts(*handler_)) {
    EXPECT_EQ(serve("GET", url).status, 200) << url;
  }
}

TEST_F(HandlerTest, YsmerStyleSheetIsNotIndexedAndHiddenWithoutPreview) {
  // Without the preview switch the whole product path is not found.
  EXPECT_EQ(serve("GET", "/brindle-ysmer/assets/site.css").status, 404);

  Options o = defaultOptions();
  o.Preview = true;
  build(o);
  auto res = serve("GET", "/brindle-ysmer/assets/site.css");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "p{}");
  EXPECT_EQ(res.header.Get("X-Robots-Tag"), "noindex, nofollow");
}

TEST_F(HandlerTest, ConditionalRequestsNeedAnExactFirstValue) {
  const std::string etag = serve("GET", "/robots.txt").header.Get("ETag");
  struct Case {
    std::vector<std::string> ifNoneMatch;
    int want;
  };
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
    if (c.want == 304) {
      EXPECT_EQ(res.body, "");
      EXPECT_FALSE(res.header.Has("Content-Length"));
      EXPECT_EQ(res.header.Get("ETag"), etag);
      EXPECT_EQ(res.header.Get("Cache-Control"), "public, max-age=300");
      EXPECT_EQ(res.header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(HandlerTest, HeadAnswersTheHeadersOfGetWithoutBody) {
  auto get = serve("GET", "/llms.txt");
  auto head = serve("HEAD", "/llms.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header.Fields().size(), get.header.Fields().size());
  for (const auto& field : get.header) EXPECT_EQ(head.header.Get(field.name), field.value) << field.name;
}

// ---- the account-navigation splice ----

TEST_F(HandlerTest, ETagIsTakenOverTheSplicedBody) {
  const std::string page = "<html><nav>" + kMarkers + "</nav><p>fixed</p></html>";
  const immutableResponse fixed = newImmutable(page, "text/html; charset=utf-8", "public, max-age=300", false);
  HandlerTestPeer::addPage(*handler_, "/case-studies/", fixed);

  auto res = serve("GET", "/case-studies/");
  ASSERT_EQ(res.status, 200);
  const std::string spliced =
      "<html><nav><!-- ferrolin-account-navigation:start -->\n<!-- ferrolin-account-navigation:end --></nav><p>fixed</p></html>";
  EXPECT_EQ(res.body, spliced);
  EXPECT_EQ(res.header.Get("ETag"), "\"" + sha256Hex(spliced) + "\"");
  EXPECT_NE(res.header.Get("ETag"), fixed.etag);
  EXPECT_EQ(res.header.Get("Content-Length"), std::to_string(spliced.size()));
  EXPECT_EQ(res.header.Get("Cache-Control"), "public, max-age=300");

  // The pre-rendered bytes shared by all requests are untouched.
  EXPECT_EQ(fixed.Body(), page);

  // The validator of the unspliced page never matches; the one the visitor received does.
  auto stale = request("GET", "/case-studies/");
  stale.Header().Set("If-None-Match", fixed.etag);
  EXPECT_EQ(serve(std::move(stale)).status, 200);
  auto fresh = request("GET", "/case-studies/");
  fresh.Header().Set("If-None-Match", res.header.Get("ETag"));
  EXPECT_EQ(serve(std::move(fresh)).status, 304);

  // With accounts available the anonymous links fill the slot, and the validator follows.
  platform::State state;
  Options o = defaultOptions();
  build(o, &state);
  HandlerTestPeer::addPage(*handler_, "/case-studies/", fixed);
  auto withAccounts = serve("GET", "/case-studies/");
  EXPECT_THAT(withAccounts.body, HasSubstr("<li><a href=\"/register/\">Register</a></li>"));
  EXPECT_THAT(withAccounts.body, HasSubstr("<li><a href=\"/login/\">Login</a></li>"));
  EXPECT_EQ(withAccounts.header.Get("ETag"), "\"" + sha256Hex(withAccounts.body) + "\"");
  EXPECT_NE(withAccounts.header.Get("ETag"), res.header.Get("ETag"));
  auto old = request("GET", "/case-studies/");
  old.Header().Set("If-None-Match", res.header.Get("ETag"));
  EXPECT_EQ(serve(std::move(old)).status, 200);
}

TEST_F(HandlerTest, SignedInVisitorsGetAPrivateCopy) {
  platform::State state;
  build(defaultOptions(), &state);
  const std::string page = "<nav>" + kMarkers + "</nav>";
  HandlerTestPeer::addPage(*handler_, "/case-studies/",
                           newImmutable(page, "text/html; charset=utf-8", "public, max-age=300", false));
  auto anonymous = serve("GET", "/case-studies/");

  auth::Principal principal;
  principal.User.ID = "user_0123456789";
  auto r = request("GET", "/case-studies/");
  r.SetContext(auth::WithPrincipal(r.Context(), principal));
  auto signedIn = serve(std::move(r));
  EXPECT_EQ(signedIn.status, 200);
  EXPECT_EQ(signedIn.header.Get("Cache-Control"), "private, no-store");
  EXPECT_THAT(signedIn.body, HasSubstr("<li><a href=\"/account/\">Account</a></li>"));
  EXPECT_THAT(signedIn.body, HasSubstr("<li><a href=\"/account/billing/\">Billing &amp; orders</a></li>"));
  EXPECT_THAT(signedIn.body, Not(HasSubstr("/register/")));
  EXPECT_THAT(signedIn.body, Not(HasSubstr("Admin")));
  EXPECT_EQ(signedIn.header.Get("ETag"), "\"" + sha256Hex(signedIn.body) + "\"");
  EXPECT_NE(signedIn.header.Get("ETag"), anonymous.header.Get("ETag"));
  EXPECT_EQ(anonymous.header.Get("Cache-Control"), "public, max-age=300");

  // Without a platform state a principal changes nothing: accounts are unavailable.
  build(defaultOptions());
  HandlerTestPeer::addPage(*handler_, "/case-studies/",
                           newImmutable(page, "text/html; charset=utf-8", "public, max-age=300", false));
  auto r2 = request("GET", "/case-studies/");
  r2.SetContext(auth::WithPrincipal(r2.Context(), principal));
  EXPECT_EQ(serve(std::move(r2)).header.Get("Cache-Control"), "public, max-age=300");
}

TEST_F(HandlerTest, SpliceLeavesOtherResponsesAlone) {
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
    build(defaultOptions());
    const immutableResponse in = newImmutable(c.body, c.contentType, "no-store", false);
    const immutableResponse out = HandlerTestPeer::withAccountNavigation(*handler_, r, in);
    EXPECT_EQ(out.Body() != in.Body(), c.changed) << c.what;
    EXPECT_EQ(out.etag != in.etag, c.changed) << c.what;
    EXPECT_EQ(logs().find("account navigation end marker is missing") != std::string::npos, c.logged) << c.what;
    if (c.logged) {
      EXPECT_THAT(logs(), HasSubstr("\"path\":\"/page/\"")) << c.what;
    }
    if (c.changed) {
      EXPECT_THAT(std::string(out.Body()), Not(HasSubstr("OLD"))) << c.what;
    }
  }

  // Several start markers: the first one and the first end marker after it.
  const std::string twice = kMarkers + "|" + kMarkers;
  const immutableResponse out =
      HandlerTestPeer::withAccountNavigation(*handler_, r, newImmutable(twice, "text/html", "no-store", false));
  EXPECT_EQ(out.Body(), "<!-- ferrolin-account-navigation:start -->\n<!-- ferrolin-account-navigation:end -->|" + kMarkers);
}

// ---- security headers ----

TEST(SecurityHeaders, PolicyChosenByPath) {
  auto store = newStorefrontPaths("test-shop");
  ASSERT_TRUE(store);
  struct Case {
    std::string path;
    std::string_view policy;
  };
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
    http::Header h;
    h.Set("Content-Security-Policy", "old");
    setSecurityHeaders(h, c.path, *store);
    EXPECT_EQ(h.Values("Content-Security-Policy"), std::vector<std::string>{std::string(c.policy)}) << c.path;
    EXPECT_EQ(h.Get("Referrer-Policy"), c.policy == kPublicPolicy ? "no-referrer" : "same-origin") << c.path;
  }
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
  const Case cases[] = {
      {"GET", "/healthz", "example.com", 200},       {"GET", "/robots.txt", "example.com", 200},
      {"GET", "/missing", "example.com", 404},       {"GET", "/healthz", "evil.example", 421},
      {"POST", "/robots.txt", "example.com", 405},   {"GET", "/news", "example.com", 308},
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
    EXPECT_EQ(res.header.Get("Permissions-Policy"),
              "accelerometer=(), camera=(), geolocation=(), gyroscope=(), microphone=(), payment=(), "
              "publickey-credentials-create=(self), publickey-credentials-get=(self), usb=()")
        << c.target;
    EXPECT_FALSE(res.header.Get("Referrer-Policy").empty()) << c.target;
    EXPECT_EQ(res.header.Get("Strict-Transport-Security"), "max-age=31536000; includeSubDomains") << c.target;
    EXPECT_EQ(res.header.Values("X-Content-Type-Options"), std::vector<std::string>{"nosniff"}) << c.target;
    EXPECT_EQ(res.header.Get("X-Frame-Options"), "DENY") << c.target;
  }
}

// ---- the dispatch order and its gates ----

TEST_F(HandlerTest, PreviewGateAndModuleMetadata) {
  for (const char* target : {"/brindle-ysmer", "/brindle-ysmer/", "/brindle-ysmer/?go-get=1", "/brindle-ysmer/vintra"}) {
    EXPECT_EQ(serve("GET", target).status, 404) << target;
  }
  Options o = defaultOptions();
  o.Preview = true;
  build(o);
  auto redirect = serve("GET", "/brindle-ysmer?x=1");
  EXPECT_EQ(redirect.status, 308);
  EXPECT_EQ(redirect.header.Get("Location"), "/brindle-ysmer/?x=1");
  EXPECT_EQ(serve("GET", "/brindle-ysmer/vintra").header.Get("Location"), "/brindle-ysmer/vintra/");
}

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

TEST_F(HandlerTest, AccountAreaWithoutPlatform) {
  for (const char* method : {"GET", "POST"}) {
    for (const char* path : {"/login/", "/login", "/account/orders/abc/", "/login/passkey/begin"}) {
      auto res = serve(method, path);
      EXPECT_EQ(res.status, 404) << method << " " << path;
      EXPECT_EQ(res.body, "not found\n") << path;
      EXPECT_EQ(res.header.Get("Cache-Control"), "no-store") << path;
    }
  }
  // Outside the area the ordinary routes answer.
  EXPECT_EQ(serve("POST", "/login/elsewhere").status, 405);

  platform::State state;
  build(defaultOptions(), &state);
  auto slashless = serve("GET", "/login?next=1");
  EXPECT_EQ(slashless.status, 308);
  EXPECT_EQ(slashless.header.Get("Location"), "/login/?next=1");
  EXPECT_EQ(serve("POST", "/login").status, 404);
  EXPECT_THAT(serve("POST", "/login").body, HasSubstr("<h1 id=\"not-found-heading\">"));
}

TEST_F(HandlerTest, StorefrontRefusesEveryoneAsNotFound) {
  for (const char* target : {"/store", "/store/", "/store/checkout/", "/store/products/mug/"}) {
    auto res = serve("GET", target);
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_THAT(res.body, HasSubstr("<h1 id=\"not-found-heading\">")) << target;
    EXPECT_EQ(res.header.Get("Content-Security-Policy"), kFormPolicy) << target;
  }
  EXPECT_EQ(serve("POST", "/storefront").status, 405);
}

TEST_F(HandlerTest, ContentAddressesGetTheirSlashFirst) {
  auto redirect = serve("GET", "/news/some-item?utm=1");
  EXPECT_EQ(redirect.status, 308);
  EXPECT_EQ(redirect.header.Get("Location"), "/news/some-item/?utm=1");
  EXPECT_EQ(serve("GET", "/policies/terms/revisions/007").header.Get("Location"), "/policies/terms/revisions/007/");
  EXPECT_EQ(serve("GET", "/news/some-item/").status, 404);
  EXPECT_EQ(serve("GET", "/policies/terms/revisions/0/").status, 404);
}

// ---- route labels ----

TEST_F(HandlerTest, RouteLabels) {
  struct Case {
    std::string target;
    std::string label;
  };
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
  const std::string_view exact[] = {
      "/", "/join/", "/admin/", "/login/", "/readyz", "/healthz", "/logout/", "/account/", "/recover/", "/register/",
      "/join/accept", "/admin/media/", "/admin/access/", "/admin/orders/", "/admin/catalog/", "/admin/content/",
      "/admin/commerce/", "/webhooks/stripe", "/account/billing/", "/recover/passkey/", "/account/security/",
      "/recover/assisted/", "/admin/content/new/", "/admin/content/save", "/admin/invitations/",
      "/login/passkey/begin", "/login/passkey/finish", "/recover/passkey/begin", "/account/billing/portal",
      "/admin/catalog/mutation", "/recover/assisted/begin", "/recover/passkey/finish", "/admin/access/role/begin",
      "/recover/assisted/finish", "/account/passkeys/enroll/", "/admin/access/role/finish",
      "/admin/content/transition", "/admin/access/recovery/begin", "/admin/orders/mutation/begin",
      "/admin/access/recovery/finish", "/admin/orders/mutation/finish", "/account/passkeys/enroll/begin",
      "/admin/access/membership/begin", "/account/passkeys/enroll/finish", "/admin/access/membership/finish",
      "/admin/commerce/reconciliation/", "/admin/commerce/credentials/begin", "/admin/invitations/mutation/begin",
      "/account/passkeys/enrollment/begin", "/admin/commerce/credentials/finish", "/admin/invitations/mutation/finish",
      "/account/passkeys/enrollment/finish",
  };
  EXPECT_EQ(std::size(exact), 52u);
  for (std::string_view p : exact) cases.push_back({std::string(p), std::string(p)});
  for (const Case& c : cases) {
    auto r = request("GET", c.target);
    EXPECT_EQ(handler_->RouteLabel(r), c.label) << c.target;
    // Neither method nor host changes the label.
    r.SetMethod("DELETE");
    r.SetHost("evil.example");
    EXPECT_EQ(handler_->RouteLabel(r), c.label) << c.target;
  }
}

TEST(StorefrontPaths, SlugRules) {
  struct Case {
    std::string slug;
    std::string base;  // empty: refused with `err`
    std::string err;
  };
  const std::string segment = "web: storefront slug must be one lowercase URL segment";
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
  EXPECT_EQ(storefrontNavigationLabel("store"), "Store");
  EXPECT_EQ(storefrontNavigationLabel("staff-test-shop"), "Staff Test Shop");
  EXPECT_EQ(storefrontNavigationLabel("9-lives"), "9 Lives");
}

TEST(AccountNavigation, CurrentKeyByPath) {
  auto store = newStorefrontPaths("");
  ASSERT_TRUE(store);
  const std::pair<std::string, std::string> cases[] = {
      {"/store", "storefront"},          {"/store/cart/", "storefront"},
      {"/register/", "register"},        {"/login/", "login"},
      {"/login", ""},                    {"/account/security/", "security"},
      {"/account/passkeys/enroll/", "security"}, {"/account/billing/", "billing"},
      {"/account/orders/x/", "billing"}, {"/account/", "account"},
      {"/admin/access/", "admin"},       {"/admin", ""},
      {"/news/", ""},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(accountNavigationCurrent(path, *store), key) << path;
}

// ---- request guards ----

TEST(ReadBoundedJSON, StrictAndBounded) {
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
      EXPECT_EQ(got.error().Message(), c.want->Text());
    }
  }
}

TEST_F(HandlerTest, ParseFormAcceptsOnlyBoundedURLEncodedBodies) {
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
    auto got = HandlerTestPeer::parseForm(*handler_, rec, r);
    EXPECT_EQ(bool(got), c.ok) << c.contentType << " " << c.body.size();
    if (c.contentType.starts_with("multipart")) {
      EXPECT_EQ(got.error().Message(), "web: unsupported form content type");
    }
    // A client that sent too much loses its connection after the answer.
    EXPECT_EQ(rec.Header().Get("Connection") == "close", c.body.size() > 65536) << c.body.size();
    if (c.ok && c.body.size() < 20) {
      EXPECT_EQ(r.Form().Get("a"), "1");
      EXPECT_EQ(r.Form().Get("q"), "9");
    }
  }
}

TEST_F(HandlerTest, AnonymousFormCookieIsSetOnceAndReused) {
  http::ResponseRecorder first;
  auto token = HandlerTestPeer::anonymousCSRF(*handler_, first, request("GET", "/register/"), "register");
  ASSERT_TRUE(token) << token.error().Message();
  const auto setCookies = first.Header().Values("Set-Cookie");
  ASSERT_EQ(setCookies.size(), 1u);
  const std::string& line = setCookies.front();
  const std::string prefix = "__Host-ferrolin-form=";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  const std::string value = line.substr(prefix.size(), line.find(';') - prefix.size());
  EXPECT_EQ(value.size(), 43u);
  EXPECT_EQ(line.substr(prefix.size() + 43),
            "; Path=/; Expires=Mon, 01 Jan 2024 01:00:00 GMT; Max-Age=3600; HttpOnly; Secure; SameSite=Strict");
  EXPECT_EQ(*token, *websec::CSRFToken(value, "register"));

  // Within the hour the same cookie keys every token and is not set again.
  auto again = request("GET", "/login/");
  again.Header().Set("Cookie", prefix + value);
  http::ResponseRecorder second;
  auto tokens = HandlerTestPeer::loginCSRF(*handler_, second, again);
  ASSERT_TRUE(tokens);
  EXPECT_FALSE(second.Header().Has("Set-Cookie"));
  EXPECT_EQ(tokens->first, *websec::CSRFToken(value, "login"));
  EXPECT_EQ(tokens->second, *websec::CSRFToken(value, "passkey-login"));

  // A malformed value is replaced.
  for (const std::string& bad : {value.substr(0, 42), value + "A", std::string(43, '*'), std::string("")}) {
    auto r = request("GET", "/login/");
    r.Header().Set("Cookie", prefix + bad);
    http::ResponseRecorder rec;
    ASSERT_TRUE(HandlerTestPeer::anonymousCSRF(*handler_, rec, r, "login"));
    ASSERT_EQ(rec.Header().Values("Set-Cookie").size(), 1u) << bad;
    EXPECT_THAT(rec.Header().Get("Set-Cookie"), Not(HasSubstr(prefix + bad + ";"))) << bad;
  }
}

TEST_F(HandlerTest, AnonymousCSRFNeedsTheCookieAndTheSameOrigin) {
  http::ResponseRecorder rec;
  auto issued = request("GET", "/register/");
  const std::string token = *HandlerTestPeer::anonymousCSRF(*handler_, rec, issued, "register");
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
    EXPECT_EQ(HandlerTestPeer::verifyAnonymousCSRF(*handler_, r, c.purpose, token), c.want) << c.what;
  }
}

TEST_F(HandlerTest, AnonymousCSRFReportsARandomSourceFailure) {
  class failing final : public base::Random {
   public:
    base::Result<void> Read(std::span<uint8_t>) override { return base::Error(base::ErrRandomFailed); }
  } broken;
  build(defaultOptions(), nullptr, &broken);
  http::ResponseRecorder rec;
  auto token = HandlerTestPeer::anonymousCSRF(*handler_, rec, request("GET", "/register/"), "register");
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().Is(base::ErrRandomFailed));
  EXPECT_FALSE(rec.Header().Has("Set-Cookie"));
}

TEST_F(HandlerTest, CredentialAttemptsPerClientAddress) {
  auto resolver = requestmeta::New({});
  ASSERT_TRUE(resolver);
  // Asks the limiter from inside the metadata middleware, as the account pages do.
  auto attempt = [&](std::string remote) {
    bool allowed = false;
    auto inner = resolver->Middleware([&](http::ResponseWriter&, http::Request& r) {
      allowed = HandlerTestPeer::allowCredentialAttempt(*handler_, r);
    });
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
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(HandlerTestPeer::allowCredentialAttempt(*handler_, bare));
  bare.SetRemoteAddr("[2001:db8::5]:444");
  EXPECT_FALSE(HandlerTestPeer::allowCredentialAttempt(*handler_, bare));

  // Every address of one IPv6 /64 is one client; the next /64 is another.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(attempt("[2001:db8:7:7::" + std::to_string(i + 1) + "]:1")) << i;
  EXPECT_FALSE(attempt("[2001:db8:7:7:ffff::9]:1"));
  EXPECT_TRUE(attempt("[2001:db8:7:8::1]:1"));
}

TEST_F(HandlerTest, PasswordHashingSlots) {
  const auto background = base::Context::Background();
  ASSERT_TRUE(HandlerTestPeer::acquireArgon(*handler_, background));
  ASSERT_TRUE(HandlerTestPeer::acquireArgon(*handler_, background));

  // A third waiter gives up when its request ends.
  auto [cancelled, stop] = background.WithCancel();
  std::thread canceller([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  EXPECT_FALSE(HandlerTestPeer::acquireArgon(*handler_, cancelled));
  canceller.join();
  EXPECT_FALSE(HandlerTestPeer::acquireArgon(*handler_, background.WithTimeout(std::chrono::milliseconds(10))));

  // A released slot goes to the next waiter.
  bool got = false;
  std::thread waiter([&] { got = HandlerTestPeer::acquireArgon(*handler_, background); });
  HandlerTestPeer::releaseArgon(*handler_);
  waiter.join();
  EXPECT_TRUE(got);
}

TEST_F(HandlerTest, AFailedBodyWriteIsLoggedOnce) {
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
  EXPECT_EQ(w.status_, 200);
  const std::string log = logs();
  EXPECT_THAT(log, HasSubstr("\"level\":\"WARN\",\"msg\":\"write response\",\"path\":\"/robots.txt\",\"error\":"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST_F(HandlerTest, InternalErrorHidesTheCause) {
  http::ResponseRecorder rec;
  HandlerTestPeer::internalError(*handler_, rec, base::NewError("secret detail"));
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

TEST(NewImmutable, CopiesTheBodyAndTakesItsDigest) {
  std::string body = "hello";
  auto r = newImmutable(body, "text/plain", "no-store", true);
  body[0] = 'j';
  EXPECT_EQ(r.Body(), "hello");
  EXPECT_EQ(r.etag, "\"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\"");
  EXPECT_EQ(newImmutable("", "t", "c", false).etag,
            "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"");
}

}  // namespace
}  // namespace tavermoss::web
