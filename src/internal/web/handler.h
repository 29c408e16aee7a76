// The HTTP handler of the site: built once at start-up by New, then shared read-only by
// every request (apart from its readiness flag, limiters and password-hashing slots).
//
// Each area of the site (account, back office, storefront, editing API, public pages) is
// a set of methods of Handler in its own file. Sub-routers and dynamic routes share one
// contract: they take the writer and the request and return true when they claimed and
// answered the request, false (having written nothing) when it is not theirs.
#pragma once

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/random/random.h"
#include "internal/platform/state.h"
#include "internal/site/chrome.h"
#include "internal/site/pages_core.h"
#include "internal/site/public_views.h"
#include "internal/web/public_site.h"
#include "vintra/component.h"
#include "web/commerce/merchant.h"
#include "web/commerce/mode.h"
#include "web/websec/limiter.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tavermoss::base::embed {
struct File;
}

namespace tavermoss::persistence {
class Store;
}

namespace tavermoss::web {

namespace http = base::http;

// The settings of New.
struct Options {
  // Host names the server answers for.
  std::vector<std::string> AllowedHosts{};
  // Where handlers log; none means a logger whose output is discarded.
  std::optional<base::log::Logger> Logger{};
  // Off: the template engine's product paths answer not-found.
  bool Preview = false;
  // The exact public origin (scheme, host, optional port); empty means the canonical one.
  std::string PublicOrigin{};
  // The stores and services, owned by the caller and outliving the handler; none means
  // every feature that needs them behaves as absent.
  const platform::State* Platform = nullptr;
  // The first path segment of the staff test storefront; empty means "store".
  std::string StorefrontSlug{};
  commerce::Mode CommerceMode = commerce::Mode::Disabled;
  commerce::MerchantSnapshot Merchant{};
  std::string TaxMode{};
  std::vector<std::string> ShippingRateIDs{};
};

// A prepared answer: every pre-rendered page, asset, static file and per-request rendered
// page is one. Copies share the body bytes, which never change once made.
struct immutableResponse {
  std::string contentType{};
  std::shared_ptr<const std::string> body{};
  // A double quote, the lower-case hex SHA-256 of the body, a double quote.
  std::string etag{};
  std::string cache{};
  bool noIndex = false;

  std::string_view Body() const { return body ? std::string_view(*body) : std::string_view(); }
};

// A double quote, the lower-case hex SHA-256 of body, a double quote.
std::string strongETag(std::string_view body);

// The only way to make an immutable response: the body is copied in and its strong ETag
// taken once.
immutableResponse newImmutable(std::string_view body, std::string contentType, std::string cache, bool noIndex);

// Renders c with a fresh background context into memory. A failure drops the partial
// output and returns the error. An HTML page holding the account-navigation slot gets no
// ETag here: writeStatus takes it over the bytes it sends.
base::Result<immutableResponse> rendered(const vintra::Component& c, std::string contentType, std::string cache,
                                         bool noIndex);

// The addresses of the staff test storefront under its slug.
struct storefrontPaths {
  std::string baseNoSlash{};  // "/" + slug
  std::string index{};        // baseNoSlash + "/"
  std::string products{};     // + "/products/"
  std::string selectItem{};   // + "/cart/select/"
  std::string cart{};         // + "/cart/"
  std::string checkout{};     // + "/checkout/"
  std::string retry{};        // + "/checkout/retry/"
  std::string complete{};     // + "/checkout/complete/"

  // The request-log label of a storefront path (one of the addresses, or a pattern with
  // "*"); never the path itself when the client chose it.
  std::string routeLabel(std::string_view path) const;
};

// The storefront addresses of a configured slug (trimmed; empty means "store"). Refuses a
// slug that is not one lower-case URL segment under 64 bytes, or one of the application's
// own first segments.
base::Result<storefrontPaths> newStorefrontPaths(std::string_view slug);

// Sets the security headers of every answer, with the content security policy and the
// referrer policy chosen by the request path.
void setSecurityHeaders(http::Header& h, std::string_view path, const storefrontPaths& storefront);

// The allow-list of host names: trimmed, lower-cased, IPv6 brackets removed. Refuses an
// empty list, entries holding URL syntax, and entries with a port.
base::Result<std::unordered_set<std::string>> normalizedHosts(const std::vector<std::string>& hosts);

// The strict JSON request reader's refusals.
inline constexpr base::ErrorCode ErrJSONRequired{"web: JSON request required"};
inline constexpr base::ErrorCode ErrJSONTooLarge{"web: JSON request too large"};
inline constexpr base::ErrorCode ErrJSONInvalid{"web: invalid JSON request"};
inline constexpr base::ErrorCode ErrJSONTrailing{"web: trailing JSON request data"};

// Reads a JSON object body of at most limit bytes with the exact Content-Type
// "application/json". `read` takes the members it declares from the reader; any member
// it does not take, any wrong type and any syntax error is ErrJSONInvalid. Every failure is
// one of the four errors above, never the decoder's own message.
base::Result<void> readBoundedJSON(const http::Request& r, std::size_t limit,
                                   const std::function<void(base::json::ObjectReader&)>& read);

// The kind and slug of a store-backed content address ("/news/<slug>/"), or nothing.
struct contentAddress {
  std::string kind{};
  std::string slug{};
};
std::optional<contentAddress> dynamicContentPath(std::string_view path);

// The slug and number of a policy revision address ("/policies/<slug>/revisions/<n>/").
struct policyRevisionAddress {
  std::string slug{};
  std::int64_t number = 0;
};
std::optional<policyRevisionAddress> dynamicPolicyRevisionPath(std::string_view path);

// The plural first segment of a kind's public address: "project" gives "projects",
// "policy" gives "policies", any other kind itself.
std::string contentPathKind(std::string_view kind);

// True when the raw query, decoded as a form, holds "go-get" exactly once with the value "1".
bool exactGoGet(std::string_view rawQuery);

// The account navigation's key for a request path: "storefront", "register", "login",
// "security", "billing", "account", "admin" or empty.
std::string accountNavigationCurrent(std::string_view path, const storefrontPaths& storefront);

// The storefront link's label: each hyphen-separated word of the slug capitalised, joined
// by blanks ("test-shop" gives "Test Shop").
std::string storefrontNavigationLabel(std::string_view slug);

class Handler {
 public:
  // Prepares everything that can be prepared ahead of requests; any failure is returned
  // and no handler is made.
  static base::Result<std::unique_ptr<Handler>> New(Options opts);

  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Answers every request; never fails.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

  // A short, bounded label of the request for the request log: a fixed path, a pattern
  // with "*", or "not_found". Never a path the client made up.
  std::string RouteLabel(const http::Request& r) const;

  // Turns readiness off for good: the readiness probe answers 503 from now on.
  void MarkNotReady();

 private:
  friend struct HandlerTestPeer;
  Handler() = default;

  // New over a given table of embedded files, clock and random source.
  static base::Result<std::unique_ptr<Handler>> build(Options opts, std::span<const base::embed::File> files,
                                                       const base::Clock& clock, base::Random& random);

  struct moduleRow;
  static std::span<const moduleRow> moduleRows();

  // ---- views ----
  // A copy of the base page view with the canonical address of path and the section.
  site::PageView pageViewFor(std::string_view path, std::string_view section) const;

  // ---- response helpers ----
  void writeStatus(http::ResponseWriter& w, const http::Request& r, int status, const immutableResponse& resp) const;
  void writeImmutable(http::ResponseWriter& w, const http::Request& r, const immutableResponse& resp) const;
  void internalError(http::ResponseWriter& w, const base::Error& err) const;
  void methodNotAllowed(http::ResponseWriter& w, std::string_view allowed) const;
  void notFound(http::ResponseWriter& w, const http::Request& r) const;
  void redirectTo(http::ResponseWriter& w, const http::Request& r, std::string_view path) const;
  void redirectAfterPost(http::ResponseWriter& w, std::string_view location) const;
  void redirectTemporary(http::ResponseWriter& w, std::string_view location) const;
  void writeProbe(http::ResponseWriter& w, const http::Request& r, int status, std::string_view body) const;
  void redirectSlash(http::ResponseWriter& w, const http::Request& r) const;

  // ---- account navigation ----
  immutableResponse withAccountNavigation(const http::Request& r, const immutableResponse& resp) const;
  site::AccountNavigationView accountNavigationView(const http::Request& r) const;
  bool staffStorefrontAvailable(const base::Context& ctx, std::string_view userID) const;

  // ---- request guards ----
  bool hostAllowed(std::string_view host) const;
  base::Result<void> parseForm(http::ResponseWriter& w, http::Request& r) const;
  // The anonymous form cookie's value, set on the response when the request has no valid one.
  base::Result<std::string> anonymousCSRFSecret(http::ResponseWriter& w, const http::Request& r) const;
  // The CSRF token of purpose for a visitor who is not signed in.
  base::Result<std::string> anonymousCSRF(http::ResponseWriter& w, const http::Request& r, std::string_view purpose) const;
  // The tokens of the sign-in page: purposes "login" and "passkey-login", under one secret.
  base::Result<std::pair<std::string, std::string>> loginCSRF(http::ResponseWriter& w, const http::Request& r) const;
  // A same-origin request carrying a valid form cookie and the token of purpose under it.
  bool verifyAnonymousCSRF(const http::Request& r, std::string_view purpose, std::string_view token) const;
  // The credential-attempt limit per client address (0.2 per second, burst 8).
  bool allowCredentialAttempt(const http::Request& r);
  bool acquireArgon(const base::Context& ctx);
  void releaseArgon();

  // ---- routes, in the order the dispatch offers requests to them ----
  bool editingAPIRoute(http::ResponseWriter& w, http::Request& r);
  bool editingKeysRoute(http::ResponseWriter& w, http::Request& r);
  bool adminRoute(http::ResponseWriter& w, http::Request& r);
  bool accountRoute(http::ResponseWriter& w, http::Request& r);
  bool storeRoute(http::ResponseWriter& w, http::Request& r);
  void stripeWebhook(http::ResponseWriter& w, http::Request& r);
  bool dynamicDiscovery(http::ResponseWriter& w, http::Request& r);
  bool mediaObject(http::ResponseWriter& w, http::Request& r);
  bool dynamicPolicyRevision(http::ResponseWriter& w, http::Request& r);
  bool dynamicContent(http::ResponseWriter& w, http::Request& r);
  bool requirePublishing(http::ResponseWriter& w, const http::Request& r) const;
  // What a published item's address asks first: the slash form, whether or not such an
  // item exists, then the publishing gate, then the store. Null once the request is answered.
  persistence::Store* publishedContentStore(http::ResponseWriter& w, const http::Request& r) const;
  // A failed look-up of a published item: not found for an absent or invalid one, else an
  // internal error.
  void publishedLookupFailed(http::ResponseWriter& w, const http::Request& r, const base::Error& err) const;

  // ---- public site (public_*.cpp, feed.cpp, sitemap.cpp) ----
  // The landing view, the fixed pages, the start-up feed and the product and module pages.
  base::Result<void> prerenderPublicPages();
  // The application store, or null when there is none (then the public pages show the
  // compiled entries alone and store-backed addresses are not found).
  persistence::Store* appStore() const;
  // The compiled entries of one kind merged with the published items, sorted for display.
  base::Result<publishedEntries<site::NewsEntry>> publishedNewsEntries(const base::Context& ctx) const;
  base::Result<publishedEntries<site::WritingEntry>> publishedWritingEntries(const base::Context& ctx) const;
  base::Result<publishedEntries<site::ProjectCardView>> publishedProjectEntries(const base::Context& ctx) const;
  base::Result<immutableResponse> renderLanding(const base::Context& ctx) const;
  base::Result<immutableResponse> renderNewsIndex(const base::Context& ctx) const;
  base::Result<immutableResponse> renderWritingIndex(const base::Context& ctx) const;
  base::Result<immutableResponse> renderProjectsIndex(const base::Context& ctx) const;
  void dynamicNewsFeed(http::ResponseWriter& w, http::Request& r);
  void dynamicSitemap(http::ResponseWriter& w, http::Request& r);

  // ---- state, fixed by New ----
  std::unordered_set<std::string> allowedHosts_;
  base::log::Logger logger_ = base::log::Logger::Discard();
  bool preview_ = false;
  std::string publicOrigin_;
  const platform::State* platform_ = nullptr;
  storefrontPaths storefront_;
  commerce::Mode commerceMode_ = commerce::Mode::Disabled;
  commerce::MerchantSnapshot merchant_;
  std::string taxMode_;
  std::vector<std::string> shippingRateIDs_;
  // Credential attempts per client address, and editing calls per acting user.
  std::unique_ptr<websec::Limiter> credentialLimiter_;
  std::unique_ptr<websec::Limiter> editingLimiter_;
  std::string editingKeysScriptURL_, editingKeysScriptSRI_;
  // Two slots: at most two password hashes run at once across all requests.
  std::mutex argonMu_;
  std::condition_variable_any argonCv_;
  int argonUsed_ = 0;
  std::string passkeyScriptURL_, passkeyScriptSRI_;
  std::string accessScriptURL_, accessScriptSRI_;
  std::string invitationScriptURL_, invitationScriptSRI_;
  std::string contentScriptURL_, contentScriptSRI_;
  std::string catalogScriptURL_, catalogScriptSRI_;
  std::string commerceScriptURL_, commerceScriptSRI_;
  std::string orderScriptURL_, orderScriptSRI_;
  std::atomic<bool> ready_{false};
  // The landing view each request copies: the base page view of "/" and the compiled
  // news, case-study and writing entries.
  site::LandingView landingView_;
  site::PageView pageView_;
  // The template engine's product pages and the module-metadata pages, when rendered.
  std::optional<immutableResponse> ysmer_, vintra_, brasket_, webModule_, vigilmoorModule_;
  std::unordered_map<std::string, immutableResponse> pages_;
  std::unordered_map<std::string, immutableResponse> public_;
  // Where time and fresh cookie secrets come from.
  const base::Clock* clock_ = &base::SystemClock::Default();
  base::Random* random_ = &base::SystemRandom::Default();
};

}  // namespace tavermoss::web
