// The request kit: what every area of the site shares. Areas take it by reference and
// answer through it: the response helpers and the one failure path, the guards of request
// bodies and forms, the anonymous CSRF tokens, the credential-attempt limiter, the
// password-hashing slots, the page views with the page scripts, and the platform state.
//
// Built once by the handler; afterwards only the readiness flag, the limiter and the
// hashing slots change, each safe for concurrent use.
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
#include "internal/web/response.h"
#include "internal/web/routes.h"
#include "internal/web/storefront_paths.h"
#include "web/auth/context.h"
#include "web/commerce/mode.h"
#include "web/websec/limiter.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tavermoss::base::embed {
struct File;
}

namespace tavermoss::web {

// Credential attempts per client address: one more every five seconds, eight at once.
inline constexpr double kCredentialAttemptsPerSecond = 0.2;
inline constexpr double kCredentialAttemptBurst = 8;
// Routine edits per user, from the editing API and the back office alike: five a second,
// thirty at once.
inline constexpr double kEditingCallsPerSecond = 5;
inline constexpr double kEditingCallBurst = 30;
// Password hashes that may run at once across all requests: each takes much memory and
// processor time.
inline constexpr int kPasswordHashingSlots = 2;

// What a handler hands to fail when the page is not there (nothing is logged) or lives at
// another address (movedTo).
inline constexpr base::ErrorCode ErrNotFound{"web: not found"};
inline constexpr base::ErrorCode ErrMoved{"web: moved permanently"};
// The address a moved page lives at, carried by an ErrMoved error.
struct movedPage {
  std::string path;
};
base::Error movedTo(std::string path);

// The embedded file at path, or the error a file system gives for a missing file.
base::Result<std::string_view> readEmbedded(std::span<const base::embed::File> files, std::string_view path);
// readEmbedded, refusing an empty file; both errors name the embedded path.
base::Result<std::string_view> readNonEmpty(std::span<const base::embed::File> files, std::string_view path);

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

// Sets the security headers of every answer, with the content security policy and the
// referrer policy of the request path's policy.
void setSecurityHeaders(http::Header& h, Policy policy);

// Lets the forms of one page also lead to the origin (scheme and host), for a form whose
// post is answered with a redirect there: browsers hold the redirect's target to the
// page's form-action too. A policy that allows no form submission stays as it is.
void allowFormTarget(http::Header& h, std::string_view origin);

// The allow-list of host names: trimmed, lower-cased, IPv6 brackets removed. Refuses an
// empty list, entries holding URL syntax, and entries with a port.
base::Result<std::unordered_set<std::string>> normalizedHosts(const std::vector<std::string>& hosts);

// The slots around password hashing. A request waits for a free one as long as it lives.
class PasswordHashingSlots {
 public:
  // A held slot, given back when it is destroyed or reset; empty when the request ended
  // before a slot was free.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { reset(); }

    explicit operator bool() const { return owner_ != nullptr; }
    void reset();

   private:
    friend class PasswordHashingSlots;
    explicit Slot(PasswordHashingSlots* owner) : owner_(owner) {}
    PasswordHashingSlots* owner_ = nullptr;
  };

  explicit PasswordHashingSlots(int slots) : free_(slots) {}
  PasswordHashingSlots(const PasswordHashingSlots&) = delete;
  PasswordHashingSlots& operator=(const PasswordHashingSlots&) = delete;

  // Waits until a slot is free or the context ends, whichever comes first.
  Slot Acquire(const base::Context& ctx);
  // How many requests wait for a slot now.
  int Waiting() const;

 private:
  void release();

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int free_;
  int waiting_ = 0;
};

// A page script under its content-hashed address, with its integrity digest.
struct pageScript {
  std::string url{};
  std::string sri{};
};

// The page scripts, in the order they are read at start-up.
struct pageScripts {
  pageScript editingKeys{}, passkeys{}, access{}, invitations{}, content{}, catalog{}, commerce{}, orders{};
};

// The settings of RequestKit::New (the handler's, less those of single areas).
struct KitSettings {
  std::vector<std::string> AllowedHosts{};
  base::log::Logger Logger = base::log::Logger::Discard();
  // Empty means the canonical origin.
  std::string PublicOrigin{};
  const platform::State* Platform = nullptr;
  std::string StorefrontSlug{};
  commerce::Mode CommerceMode = commerce::Mode::Disabled;
  std::span<const base::embed::File> Files{};
  const base::Clock* Clock = nullptr;
  base::Random* Random = nullptr;
};

// The request the calling thread is answering, for as long as Handler::ServeHTTP runs, and
// whether it has reached the public site's table. The one failure path (internalError) names
// it in the log from here, so that the many handlers that call it need not pass it down.
struct Answering {
  const http::Request* request = nullptr;
  bool publicSite = false;
};
// Sets the calling thread's Answering for its lifetime, and puts the former one back.
class AnsweringScope {
 public:
  explicit AnsweringScope(const http::Request& r);
  ~AnsweringScope();
  AnsweringScope(const AnsweringScope&) = delete;
  AnsweringScope& operator=(const AnsweringScope&) = delete;
  // The request has reached the public site.
  void publicSite();

 private:
  Answering before_;
};

class RequestKit {
 public:
  // Checks the hosts and the storefront slug, makes the limiter and the hashing slots, and
  // prepares the page scripts and the style sheet; any failure is returned.
  static base::Result<std::unique_ptr<RequestKit>> New(KitSettings settings);

  RequestKit(const RequestKit&) = delete;
  RequestKit& operator=(const RequestKit&) = delete;

  // ---- settings and state ----
  const base::log::Logger& logger() const { return logger_; }
  // The stores and services; null when there are none, and then every feature that needs
  // them behaves as absent.
  const platform::State* platform() const { return platform_; }
  const std::string& publicOrigin() const { return publicOrigin_; }
  const storefrontPaths& storefront() const { return storefront_; }
  const base::Clock& clock() const { return *clock_; }
  // Where fresh identifiers and secrets come from.
  base::Random& random() const { return *random_; }
  commerce::Mode commerceMode() const { return commerceMode_; }
  bool ready() const { return ready_.load(); }
  void markNotReady() { ready_.store(false); }
  // Where the navigation keys of paths come from; set once the areas exist.
  void setAddresses(const Addresses* addresses) { addresses_ = addresses; }

  // ---- page views and assets ----
  const pageScripts& scripts() const { return scripts_; }
  // The scripts and both style-sheet addresses, as the public site serves them.
  const std::unordered_map<std::string, immutableResponse>& assets() const { return assets_; }
  // The base page view: the style sheet, no canonical address, no section.
  const site::PageView& basePageView() const { return pageView_; }
  // A copy of the base page view with the canonical address of path and the section.
  site::PageView pageViewFor(std::string_view path, std::string_view section) const;

  // ---- answers ----
  void writeStatus(http::ResponseWriter& w, const http::Request& r, int status, const immutableResponse& resp) const;
  void writeImmutable(http::ResponseWriter& w, const http::Request& r, const immutableResponse& resp) const;
  // Writes the page, or answers its failure through fail.
  void respond(http::ResponseWriter& w, const http::Request& r, const base::Result<immutableResponse>& page) const;
  // The one failure path: the not-found page for ErrNotFound, a redirect for ErrMoved, and
  // an internal error for anything else.
  void fail(http::ResponseWriter& w, const http::Request& r, const base::Error& err) const;
  // Logs the error under message and answers 500; the error never reaches the client. The
  // log names the route and path of a public page that failed; a request whose client went
  // away before it was done (its context cancelled) is no failure of the server's, and is
  // logged at Info with its route.
  void internalError(http::ResponseWriter& w, const base::Error& err,
                     std::string_view message = "account request failed") const;
  // The 405 of a handler that checks its method itself (writeMethodNotAllowed); a row that
  // lists its methods has it answered by its table.
  void methodNotAllowed(http::ResponseWriter& w, std::string_view allowed) const;
  void notFound(http::ResponseWriter& w, const http::Request& r) const;
  void redirectTo(http::ResponseWriter& w, const http::Request& r, std::string_view path) const;
  void redirectSlash(http::ResponseWriter& w, const http::Request& r) const;
  // A slashless form: the slash redirect for GET and HEAD, the not-found page otherwise.
  void slashForm(http::ResponseWriter& w, const http::Request& r) const;
  void redirectAfterPost(http::ResponseWriter& w, std::string_view location) const;
  void redirectTemporary(http::ResponseWriter& w, std::string_view location) const;
  // The signed-in visitor of a page; without one, the visitor has been sent to sign in (302
  // to "/login/") and nothing comes back.
  std::optional<auth::Principal> signedInOrToSignIn(http::ResponseWriter& w, const http::Request& r) const;
  void writeProbe(http::ResponseWriter& w, const http::Request& r, int status, std::string_view body) const;
  // Whether the platform state exists; without it the not-found page has answered.
  bool requirePublishing(http::ResponseWriter& w, const http::Request& r) const;
  // The gate of the account and staff areas: whether the platform state exists. Without it
  // the plain-text 404 "not found" (no-store) has answered.
  bool requireAccountCeiling(http::ResponseWriter& w) const;
  // The two plain-text answers of every passkey JSON call, both no-store: 401
  // "authentication required" for any gate that refused, 400 "passkey request failed" for a
  // body or ceremony that did.
  void passkeyUnauthorized(http::ResponseWriter& w) const;
  void passkeyBadRequest(http::ResponseWriter& w) const;

  // ---- account navigation ----
  // An answer's body as one visitor receives it, in up to three pieces of shared bytes
  // (the page before the navigation slot, the visitor's navigation, the rest), with the
  // ETag over exactly those bytes and the cache header for this visitor.
  struct visitorBody {
    std::array<http::SharedBytes, 3> pieces{};
    std::size_t count = 0;
    std::string etag{};
    std::string_view cache{};

    std::span<const http::SharedBytes> Pieces() const { return {pieces.data(), count}; }
    std::size_t Size() const;
  };
  // The visitor's account navigation between the markers of an HTML page's header; any
  // other answer, and a page whose navigation fails, comes back as it is.
  visitorBody withAccountNavigation(const http::Request& r, const immutableResponse& resp) const;
  site::AccountNavigationView accountNavigationView(const http::Request& r) const;
  bool staffStorefrontAvailable(const base::Context& ctx, std::string_view userID) const;
  // "/admin/" when the user holds some back-office permission in the home organization,
  // else empty; the first authorization failure is returned.
  base::Result<std::string> accountAdminURL(const base::Context& ctx, std::string_view userID) const;

  // ---- request guards ----
  bool hostAllowed(std::string_view host) const;
  base::Result<void> parseForm(http::ResponseWriter& w, http::Request& r) const;
  // The anonymous form cookie's value, set on the response when the request has no valid one.
  base::Result<std::string> anonymousCSRFSecret(http::ResponseWriter& w, const http::Request& r) const;
  // The CSRF token of purpose for a visitor who is not signed in.
  base::Result<std::string> anonymousCSRF(http::ResponseWriter& w, const http::Request& r,
                                          std::string_view purpose) const;
  // The tokens of the sign-in page: purposes "login" and "passkey-login", under one secret.
  base::Result<std::pair<std::string, std::string>> loginCSRF(http::ResponseWriter& w, const http::Request& r) const;
  // A same-origin request carrying a valid form cookie and the token of purpose under it.
  bool verifyAnonymousCSRF(const http::Request& r, std::string_view purpose, std::string_view token) const;
  // One token of the credential-attempt limiter, keyed by the client address.
  bool allowCredentialAttempt(const http::Request& r);
  // One token of the editing limiter, keyed by the user: one user's browser and keys draw
  // on one bucket. It writes nothing.
  bool allowEditingCall(std::string_view userID) { return editingLimiter_.Allow(userID); }
  // One of the password-hashing slots, held until the returned slot goes.
  PasswordHashingSlots::Slot acquireArgon(const base::Context& ctx) { return argon_.Acquire(ctx); }
  const PasswordHashingSlots& argonSlots() const { return argon_; }

  // ---- identifiers of new records ----
  // A prefixed opaque identifier ("audit_", "content_", ...) from the kit's random source;
  // the source's error comes back unchanged and the caller answers internalError.
  base::Result<std::string> randomOpaqueID(std::string_view prefix) const;

 private:
  RequestKit(KitSettings& settings, const base::Clock& clock);

  base::Result<void> prepareAssets(std::span<const base::embed::File> files);
  base::Result<void> prepareAnonymousNavigation();
  // The navigation of a visitor who is not signed in, rendered once at start-up: it
  // depends on nothing but the page's navigation key.
  std::shared_ptr<const std::string> anonymousNavigation(std::string_view current) const;

  std::unordered_set<std::string> allowedHosts_;
  base::log::Logger logger_;
  std::string publicOrigin_;
  const platform::State* platform_ = nullptr;
  storefrontPaths storefront_;
  commerce::Mode commerceMode_ = commerce::Mode::Disabled;
  const base::Clock* clock_;
  base::Random* random_;
  websec::Limiter credentialLimiter_;
  websec::Limiter editingLimiter_;
  PasswordHashingSlots argon_{kPasswordHashingSlots};
  pageScripts scripts_;
  std::unordered_map<std::string, immutableResponse> assets_;
  site::PageView pageView_;
  std::atomic<bool> ready_{true};
  const Addresses* addresses_ = nullptr;
  // Without a current link, with "Register" current, with "Login" current.
  std::array<std::shared_ptr<const std::string>, 3> anonymousNavigation_{};
};

}  // namespace tavermoss::web
