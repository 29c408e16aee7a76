// The account area's claim on its addresses and the per-request account navigation that
// every HTML page carries in its header.
#include "internal/web/handler.h"

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "vintra/sink.h"
#include "web/auth/context.h"

#include <array>
#include <string>
#include <string_view>

namespace tavermoss::web {
namespace {

// Pages and passkey endpoints of the account area.
constexpr std::array<std::string_view, 23> kAccountPaths = {
    "/join/",
    "/join/accept",
    "/login/",
    "/logout/",
    "/register/",
    "/recover/",
    "/recover/passkey/",
    "/recover/assisted/",
    "/account/",
    "/account/billing/",
    "/account/security/",
    "/account/billing/portal",
    "/login/passkey/begin",
    "/login/passkey/finish",
    "/recover/passkey/begin",
    "/recover/passkey/finish",
    "/recover/assisted/begin",
    "/recover/assisted/finish",
    "/account/passkeys/enroll/",
    "/account/passkeys/enroll/begin",
    "/account/passkeys/enroll/finish",
    "/account/passkeys/enrollment/begin",
    "/account/passkeys/enrollment/finish",
};

// Addresses whose slash form is the page: redirected for GET and HEAD.
constexpr std::array<std::string_view, 11> kAccountSlashless = {
    "/join",         "/login",           "/logout",           "/account",          "/recover",
    "/register",     "/account/billing", "/account/security", "/recover/passkey", "/recover/assisted",
    "/account/passkeys/enroll",
};

// Exact string match over the whole list, so "/login" and "/login/" are told apart only by which
// list holds them.
template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& list, std::string_view path) {
  for (std::string_view p : list) {
    if (p == path) return true;
  }
  return false;
}

}  // namespace

bool Handler::accountRoute(http::ResponseWriter& w, http::Request& r) {
  const std::string& path = r.Path();
  const bool slashless = oneOf(kAccountSlashless, path);
  // Returning false leaves the path to other routes; any page under the "/account/orders/" prefix
  // is claimed here.
  if (!slashless && !oneOf(kAccountPaths, path) && !path.starts_with("/account/orders/")) return false;
  // With platform state present, a slashless address redirects to its slash form for GET and HEAD
  // and is not found for other methods, e.g. POST /login.
  if (platform_ != nullptr && slashless) {
    if (r.Method() == "GET" || r.Method() == "HEAD") {
      redirectSlash(w, r);
    } else {
      notFound(w, r);
    }
    return true;
  }
  // Accounts need the identity services of the platform state; without them every
  // address of the area is simply not there.
  w.Header().Set("Cache-Control", "no-store");
  // Every other claimed address, and any slashless one when platform_ is null, ends in this 404,
  // sent with the no-store header.
  http::WriteError(w, "not found", 404);
  return true;
}

// Checks run in order with the storefront first; e.g. "/account/passkeys/enroll/" gives
// "security", "/account/orders/ord_001/" gives "billing", and an unmatched path gives an empty
// string.
std::string accountNavigationCurrent(std::string_view path, const storefrontPaths& storefront) {
  if (path == storefront.baseNoSlash || path.starts_with(storefront.index)) return "storefront";
  if (path == "/register/") return "register";
  if (path == "/login/") return "login";
  if (path == "/account/security/" || path.starts_with("/account/passkeys/")) return "security";
  if (path == "/account/billing/" || path.starts_with("/account/orders/")) return "billing";
  if (path == "/account/") return "account";
  if (path.starts_with("/admin/")) return "admin";
  return "";
}

// Turns a dash-separated slug into a title by upper-casing the first ASCII lowercase letter of
// each part; e.g. "summer-sale" becomes "Summer Sale", empty parts from "a--b" or a trailing dash
// are dropped, and an empty slug gives an empty label.
std::string storefrontNavigationLabel(std::string_view slug) {
  std::string label;
  size_t start = 0;
  while (start <= slug.size()) {
    size_t end = slug.find('-', start);
    if (end == std::string_view::npos) end = slug.size();
    std::string_view part = slug.substr(start, end - start);
    if (!part.empty()) {
      if (!label.empty()) label.push_back(' ');
      char first = part.front();
      if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
      label.push_back(first);
      label.append(part.substr(1));
    }
    start = end + 1;
  }
  return label;
}

bool Handler::staffStorefrontAvailable(const base::Context&, std::string_view) const {
  if (commerceMode_ != commerce::Mode::Test) return false;
  if (platform_ == nullptr || !platform_->Stripe || !platform_->CommerceStore || !platform_->AppStore) return false;
  if (platform_->HomeOrganizationID.empty()) return false;
  // The last condition is the access service's "catalog.manage" decision for the home
  // organization; without that service nobody holds it.
  return false;
}

// Fills the view in stages and returns early: without platform state accounts stay off, and
// without a principal in the request context the user counts as signed out.
site::AccountNavigationView Handler::accountNavigationView(const http::Request& r) const {
  site::AccountNavigationView v;
  v.Current = accountNavigationCurrent(r.Path(), storefront_);
  if (platform_ == nullptr) return v;
  v.AccountsEnabled = true;
  const auto principal = auth::PrincipalFromContext(r.Context());
  if (!principal) return v;
  v.SignedIn = true;
  // The back-office link appears once the access service can tell which staff pages the
  // user may open; until then it stays hidden.
  if (staffStorefrontAvailable(r.Context(), principal->User.ID)) {
    v.StoreURL = storefront_.index;
    // Drops the leading slash of baseNoSlash before labelling, e.g. "/store" gives "Store";
    // substr(1) needs that string to be non-empty or it throws std::out_of_range.
    v.StoreLabel = storefrontNavigationLabel(std::string_view(storefront_.baseNoSlash).substr(1));
  }
  return v;
}

// Replaces only what lies between the two navigation markers in an HTML body and keeps both
// markers, e.g. "A<start>old<end>B" becomes "A<start>" + fragment + "<end>B"; each failure path
// serves the given response unchanged.
immutableResponse Handler::withAccountNavigation(const http::Request& r, const immutableResponse& resp) const {
  if (!resp.contentType.starts_with("text/html")) return resp;
  const std::string_view body = resp.Body();
  const size_t start = body.find(site::kAccountNavigationStart);
  if (start == std::string_view::npos) return resp;
  const size_t afterStart = start + site::kAccountNavigationStart.size();
  const size_t end = body.find(site::kAccountNavigationEnd, afterStart);
  // Unlike a missing start marker, a missing end marker is logged as an error before the page is
  // served as is.
  if (end == std::string_view::npos) {
    logger_.Error("account navigation end marker is missing", {{"path", r.Path()}});
    return resp;
  }
  const site::AccountNavigationView view = accountNavigationView(r);
  vintra::StringSink fragment;
  if (auto ok = vintra::Render(r.Context(), fragment, site::AccountNavigation(view)); !ok) {
    logger_.Error("render account navigation", {{"path", r.Path()}, {"error", ok.error()}});
    return resp;
  }
  std::string spliced;
  spliced.reserve(body.size() + fragment.String().size());
  spliced.append(body.substr(0, afterStart));
  spliced.append(fragment.String());
  spliced.append(body.substr(end));
  immutableResponse out = resp;
  // The ETag is recomputed from the spliced bytes, so each navigation variant of the page gets its
  // own validator.
  out.etag = strongETag(spliced);
  out.body = std::make_shared<const std::string>(std::move(spliced));
  // Signed-in navigation is personal, so the cache header is tightened; signed-out pages keep the
  // header copied from resp.
  if (view.SignedIn) out.cache = "private, no-store";
  return out;
}

}  // namespace tavermoss::web
