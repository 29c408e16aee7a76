// The account area's router, its request gates, the recovery-grant cookie and the page
// writer every account page goes through.
#include "internal/web/accountpages/account_pages.h"

#include "base/encoding/encoding.h"
#include "base/http/cookie.h"
#include "base/text/text.h"
#include "re2/re2.h"
#include "web/auth/context.h"
#include "web/authhttp/cookie.h"
#include "web/authhttp/csrf.h"
#include "web/websec/origin.h"

#include <chrono>

namespace tavermoss::web::accountpages {
namespace {

// A grant must decode to exactly this many bytes; unpadded URL-safe Base64 of 32 bytes is 43
// characters long.
constexpr std::size_t kGrantBytes = 32;
constexpr std::string_view kOrdersPrefix = "/account/orders/";

// Both a failed decode and any other decoded length reject, so a 42- or 44-character value never
// counts as a grant.
bool isGrant(std::string_view value) {
  auto decoded = base::encoding::DecodeBase64RawURL(value);
  return decoded && decoded->size() == kGrantBytes;
}

bool validOrderID(std::string_view id) {
  // Compiled once on first use. FullMatch anchors both ends, so an identifier is 3 to 128
  // characters, starts with a letter or digit and holds no slash. "ab" is too short and "-order"
  // starts wrong, so both end in the not-found page.
  static const re2::RE2 pattern("[A-Za-z0-9][A-Za-z0-9_.:-]{2,127}");
  return re2::RE2::FullMatch(id, pattern);
}

}  // namespace

// Keeps a reference to kit, so the kit must outlive these pages; billing_ is built from the same
// kit.
AccountPages::AccountPages(RequestKit& kit) : kit_(kit), routes_(kRoutes) {}

// Claim decides whether the path belongs to this area at all. A miss returns false so the caller
// can try other areas. Every later branch returns true because it has written an answer.
bool AccountPages::accountRoute(http::ResponseWriter& w, http::Request& r) {
  const auto hit = routes_.Claim(r.Path(), r.RawQuery());
  if (!hit) return false;
  // Slashless forms redirect even without accounts, so the address a visitor typed still
  // leads to the page that then explains itself.
  if (hit->slashless) {
    kit_.slashForm(w, r);
    return true;
  }
  // Order pages skip the table's dispatch and the ceiling here. accountOrders answers a malformed
  // identifier with not-found first and applies the ceiling itself, only for the canonical
  // address.
  if (r.Path().starts_with(kOrdersPrefix)) return accountOrders(w, r);
  // A refusing ceiling has already written its answer, so the request still counts as handled.
  if (!kit_.requireAccountCeiling(w)) return true;
  return routes_.Answer(*this, *hit, w, r);
}

bool AccountPages::accountOrders(http::ResponseWriter& w, http::Request& r) {
  const std::string& path = r.Path();
  // A view into the request's own path string, valid while r lives; for "/account/orders/abc/" it
  // is "abc/".
  std::string_view id = std::string_view(path).substr(kOrdersPrefix.size());
  // Only one trailing slash is dropped, so "abc//" leaves "abc/", which the pattern then rejects.
  if (id.ends_with('/')) id.remove_suffix(1);
  if (!validOrderID(id)) {
    kit_.notFound(w, r);
    return true;
  }
  const std::string canonical = std::string(kOrdersPrefix) + std::string(id) + "/";
  // The id was cut from the path itself, so the path is either exactly canonical (it ended in a
  // slash) or canonical without its slash. For example, "/account/orders/abc" gives the canonical
  // "/account/orders/abc/" and takes the redirect below.
  if (path == canonical) {
    if (!kit_.requireAccountCeiling(w)) return true;
    billing_.accountOrder(w, r, id);
    return true;
  }
  if (path + "/" == canonical) {
    kit_.slashForm(w, r);
    return true;
  }
  kit_.notFound(w, r);
  return true;
}

// ---- gates ----

bool AccountPages::anonymousPasskeyRequest(const http::Request& r, std::string_view purpose) {
  // Cheapest checks first: allowCredentialAttempt is reached only by requests whose origin and
  // header token have already passed.
  if (!websec::SameOrigin(r, kit_.publicOrigin())) return false;
  if (!kit_.verifyAnonymousCSRF(r, purpose, r.Header().Get("X-CSRF-Token"))) return false;
  return kit_.allowCredentialAttempt(r);
}

// Route guard: true lets the row's handler run, and false means the 401 is already written and the
// handler is skipped. The two guards below work the same way with their own purposes.
bool AccountPages::passkeyLoginCall(http::ResponseWriter& w, const http::Request& r) {
  if (anonymousPasskeyRequest(r, "passkey-login")) return true;
  kit_.passkeyUnauthorized(w);
  return false;
}

bool AccountPages::bootstrapPasskeyCall(http::ResponseWriter& w, const http::Request& r) {
  if (bootstrapPasskeyRequest(r)) return true;
  kit_.passkeyUnauthorized(w);
  return false;
}

bool AccountPages::assistedRecoveryCall(http::ResponseWriter& w, const http::Request& r) {
  if (anonymousPasskeyRequest(r, "assisted-recovery")) return true;
  kit_.passkeyUnauthorized(w);
  return false;
}

// A refused gate and a missing or malformed grant cookie both give nullopt, so the caller answers
// them alike; the cookie is read only after the gate passes.
std::optional<std::string> AccountPages::recoveryPasskeyRequest(const http::Request& r) {
  if (!anonymousPasskeyRequest(r, "recovery-passkey")) return std::nullopt;
  return recoveryGrant(r);
}

// Needs both a principal in the request context and a session cookie. The token is returned
// because the enrollment CSRF check in passkeyRequest verifies against it.
std::optional<std::pair<std::string, auth::Principal>> AccountPages::signedIn(const http::Request& r) const {
  auto principal = auth::PrincipalFromContext(r.Context());
  if (!principal) return std::nullopt;
  auto token = authhttp::SessionToken(r, authhttp::SessionCookie());
  if (!token) return std::nullopt;
  return std::make_pair(std::move(*token), std::move(*principal));
}

std::optional<std::pair<std::string, auth::Principal>> AccountPages::passkeyRequest(http::ResponseWriter& w,
                                                                                    const http::Request& r) {
  auto session = signedIn(r);
  // Every failure gets the same 401. The || chain stops at the first failure, so
  // allowCredentialAttempt runs only after the session, the origin and the passkey-enroll token
  // have all passed.
  if (!session || !websec::SameOrigin(r, kit_.publicOrigin()) ||
      !authhttp::VerifyCSRF(session->first, "passkey-enroll", r.Header().Get("X-CSRF-Token")) ||
      !kit_.allowCredentialAttempt(r)) {
    kit_.passkeyUnauthorized(w);
    return std::nullopt;
  }
  return session;
}

// ---- the recovery-grant cookie ----

base::Result<void> setRecoveryCookie(http::ResponseWriter& w, std::string_view grant, base::Time now) {
  // Validated before any header is touched. Expires and MaxAge both state 600 seconds, so either
  // attribute ends the cookie ten minutes after now. The __Host- prefix requires Secure and path
  // "/". Strict SameSite and HttpOnly keep the cookie off cross-site requests and away from
  // scripts.
  if (!isGrant(grant)) return base::Error(ErrInvalidRecoveryGrant);
  // Path "/" although only the three recovery addresses read it: browsers refuse any
  // __Host- cookie with another path, which would leave a spent code without its grant.
  http::SetCookie(w, http::Cookie{
                         .Name = std::string(kRecoveryCookie),
                         .Value = std::string(grant),
                         .Quoted = false,
                         .Path = "/",
                         .Domain = {},
                         .Expires = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                             now + std::chrono::seconds(kRecoveryCookieSeconds)),
                         .MaxAge = kRecoveryCookieSeconds,
                         .Secure = true,
                         .HttpOnly = true,
                         .SameSite = http::SameSiteMode::Strict,
                     });
  return base::Ok();
}

void clearRecoveryCookie(http::ResponseWriter& w) {
  // Uses the same name, path and Secure flag as the cookie setRecoveryCookie sets, so the browser
  // treats it as the same cookie. The empty value and an expiry one second after the epoch make
  // the browser drop the stored grant.
  http::SetCookie(w, http::Cookie{
                         .Name = std::string(kRecoveryCookie),
                         .Value = {},
                         .Quoted = false,
                         .Path = "/",
                         .Domain = {},
                         .Expires = std::chrono::system_clock::time_point(std::chrono::seconds(1)),
                         .MaxAge = -1,
                         .Secure = true,
                         .HttpOnly = true,
                         .SameSite = http::SameSiteMode::Strict,
                     });
}

// A cookie whose value is not a grant reads the same as no cookie at all.
std::optional<std::string> recoveryGrant(const http::Request& r) {
  auto cookie = r.Cookie(kRecoveryCookie);
  if (!cookie || !isGrant(cookie->Value)) return std::nullopt;
  return cookie->Value;
}

// The comparison is exact: "/join", "/join/?x" or any absolute address all give nullopt.
std::optional<std::string> safeAccountNext(std::string_view value) {
  if (value.empty() || value == "/join/") return std::string(value);
  return std::nullopt;
}

bool validAssistedGrantToken(std::string_view token) {
  // White space around the token rejects it instead of being trimmed away. The length bounds are
  // checked before decoding. In practice isGrant then needs 43 characters, since only that length
  // of unpadded Base64 decodes to 32 bytes.
  if (base::text::TrimSpace(token) != token) return false;
  if (token.size() < 32 || token.size() > 128) return false;
  return isGrant(token);
}

// ---- pages ----

void AccountPages::anonymousPasskeyPage(http::ResponseWriter& w, const http::Request& r, std::string_view purpose,
                                        site::AccountView v, bool site::AccountView::*section) const {
  // The token is minted with w, so minting may add to the response; without a token the answer is
  // 500 and no page is rendered.
  auto token = kit_.anonymousCSRF(w, r, purpose);
  if (!token) {
    kit_.internalError(w, token.error());
    return;
  }
  v.CSRFToken = std::move(*token);
  // section names one bool member of AccountView chosen by the caller, so this one function serves
  // every anonymous passkey page.
  v.*section = true;
  withPasskeyScript(v);
  accountPage(w, r, 200, std::move(v));
}

site::AccountView AccountPages::viewFor(std::string_view path, std::string_view title,
                                        std::string_view description) const {
  site::AccountView v;
  v.Page = kit_.pageViewFor(path, "");
  v.Title = std::string(title);
  v.Description = std::string(description);
  return v;
}

void AccountPages::withPasskeyScript(site::AccountView& v) const {
  v.PasskeyScriptURL = kit_.scripts().passkeys.url;
  v.PasskeyScriptIntegrity = kit_.scripts().passkeys.sri;
}

void AccountPages::accountPage(http::ResponseWriter& w, const http::Request& r, int status, site::AccountView v) const {
  // Account pages are rendered private and no-store; a render failure answers 500 before any
  // status is written.
  auto page = rendered(site::AccountPage(std::move(v)), "text/html; charset=utf-8", "private, no-store", true);
  if (!page) {
    kit_.internalError(w, page.error());
    return;
  }
  kit_.writeStatus(w, r, status, *page);
}

bool AccountPages::setSession(http::ResponseWriter& w, std::string_view token) const {
  // On false the 500 is already written, so callers must stop without writing more.
  auto set = authhttp::SetSession(w, authhttp::SessionCookie(), token, kit_.clock().Now());
  if (!set) {
    kit_.internalError(w, set.error());
    return false;
  }
  return true;
}

}  // namespace tavermoss::web::accountpages
