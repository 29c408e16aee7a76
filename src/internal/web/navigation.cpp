// The per-request account navigation that every HTML page carries in its header, spliced
// in by writeStatus just before the page is written.
#include "internal/web/kit.h"

#include "vintra/sink.h"
#include "web/access/access.h"
#include "web/access/service.h"
#include "web/auth/context.h"
#include "web/authhttp/cookie.h"

#include <string>
#include <string_view>

namespace tavermoss::web {

namespace {

// The permissions that open some part of the back office, in the order they are asked.
constexpr std::string_view kAdminPermissions[] = {"site.access.manage", "content.draft.manage", "media.manage",
                                                  "catalog.manage",     "commerce.configure",   "order.view"};

// The scope of a decision about the home organization as a whole.
access::Scope homeScope(const std::string& organizationID) {
  // Only the organization is set, so every other field of the scope keeps its default value.
  access::Scope scope;
  scope.OrganizationID = organizationID;
  return scope;
}

}  // namespace

// Returns "/admin/" as soon as any listed permission is allowed in the home scope, and an empty
// string, meaning no link, when none is or when there is no platform or access service.
base::Result<std::string> RequestKit::accountAdminURL(const base::Context& ctx, std::string_view userID) const {
  // Without a platform or an access service the page gets no administration link, not an error.
  if (platform_ == nullptr || !platform_->Access) return std::string();
  const access::Scope scope = homeScope(platform_->HomeOrganizationID);
  for (std::string_view permission : kAdminPermissions) {
    // Commerce settings do not exist while payments are off.
    if (permission == "commerce.configure" && commerceMode_ == commerce::Mode::Disabled) continue;
    // An authorization failure ends the loop and goes back to the caller, so later permissions are
    // not asked.
    const access::Decision decision = TM_TRY(platform_->Access->Authorize(ctx, userID, permission, scope));
    // The first allowed permission decides: a user holding only "order.view" gets the link after
    // five denials, or four while payments are off.
    if (decision.Allowed) return std::string("/admin/");
  }
  return std::string();
}

// Unlike accountAdminURL, an authorization failure here is logged and read as "not available"
// rather than returned.
bool RequestKit::staffStorefrontAvailable(const base::Context& ctx, std::string_view userID) const {
  // Only the test commerce mode offers the staff storefront link; every other mode ends here
  // before any service is asked.
  if (commerceMode_ != commerce::Mode::Test) return false;
  if (platform_ == nullptr || !platform_->Stripe || !platform_->CommerceStore || !platform_->AppStore) return false;
  if (platform_->HomeOrganizationID.empty() || !platform_->Access) return false;
  auto decision = platform_->Access->Authorize(ctx, userID, "catalog.manage", homeScope(platform_->HomeOrganizationID));
  if (!decision) {
    logger_.Error("resolve account navigation storefront", {{"error", decision.error()}});
    return false;
  }
  return decision->Allowed;
}

// Fills the view in steps; each early return leaves the later fields at their defaults, so an
// anonymous request still gets Current and AccountsEnabled.
site::AccountNavigationView RequestKit::accountNavigationView(const http::Request& r) const {
  site::AccountNavigationView v;
  if (addresses_ != nullptr) v.Current = std::string(addresses_->NavigationFor(r.Path()));
  if (platform_ == nullptr) return v;
  v.AccountsEnabled = true;
  const auto principal = auth::PrincipalFromContext(r.Context());
  if (!principal) return v;
  v.SignedIn = true;
  // A failed administration lookup is logged and leaves AdminURL empty; the rest of the navigation
  // is still built.
  if (!platform_->HomeOrganizationID.empty()) {
    auto admin = accountAdminURL(r.Context(), principal->User.ID);
    if (admin) {
      v.AdminURL = std::move(*admin);
    } else {
      logger_.Error("resolve account navigation administration", {{"path", r.Path()}, {"error", admin.error()}});
    }
  }
  // The storefront opens only to a request that carries its session cookie, so the link
  // needs it too.
  if (authhttp::SessionToken(r, authhttp::SessionCookie()) &&
      staffStorefrontAvailable(r.Context(), principal->User.ID)) {
    v.StoreURL = storefront_.index;
    // The label is made from the base with its first character dropped, so "/shop" gives "shop".
    v.StoreLabel = storefrontNavigationLabel(std::string_view(storefront_.baseNoSlash).substr(1));
  }
  return v;
}

// Sums the byte counts of every piece: pieces of 100, 40 and 900 bytes give 1040.
std::size_t RequestKit::visitorBody::Size() const {
  std::size_t n = 0;
  for (const http::SharedBytes& piece : Pieces()) n += piece.bytes.size();
  return n;
}

// Starts from the response as one piece with its own ETag and cache policy; that form is returned
// unchanged for non-HTML bodies, a missing marker or a render failure, and only a full splice
// yields three pieces.
RequestKit::visitorBody RequestKit::withAccountNavigation(const http::Request& r, const immutableResponse& resp) const {
  visitorBody out;
  out.pieces[0] = {.owner = resp.body, .bytes = resp.Body()};
  out.count = 1;
  out.etag = resp.etag;
  out.cache = resp.cache;
  if (!resp.contentType.starts_with("text/html")) return out;
  const std::string_view body = resp.Body();
  const size_t start = body.find(site::kAccountNavigationStart);
  // A page without the start marker has no navigation slot and passes through silently; only a
  // start without an end is logged.
  if (start == std::string_view::npos) return out;
  const size_t afterStart = start + site::kAccountNavigationStart.size();
  // The end is searched only after the start marker, so an end marker earlier in the page cannot
  // be paired with it.
  const size_t end = body.find(site::kAccountNavigationEnd, afterStart);
  if (end == std::string_view::npos) {
    logger_.Error("account navigation end marker is missing", {{"path", r.Path()}});
    return out;
  }
  std::shared_ptr<const std::string> fragment;
  const bool signedIn = platform_ != nullptr && auth::PrincipalFromContext(r.Context());
  if (signedIn) {
    const site::AccountNavigationView view = accountNavigationView(r);
    vintra::StringSink rendered;
    if (auto ok = vintra::Render(r.Context(), rendered, site::AccountNavigation(view)); !ok) {
      logger_.Error("render account navigation", {{"path", r.Path()}, {"error", ok.error()}});
      return out;
    }
    fragment = std::make_shared<const std::string>(rendered.Take());
    // The fragment is personal, so the spliced page must not be kept by shared caches.
    out.cache = "private, no-store";
  } else {
    const std::string_view current = addresses_ != nullptr ? addresses_->NavigationFor(r.Path()) : std::string_view();
    // Anonymous visitors get a fragment chosen only by the current section; the response's own
    // cache policy stays.
    fragment = anonymousNavigation(current);
  }
  // Both markers stay in the output: piece 0 ends just after the start marker and piece 2 begins
  // at the end marker.
  out.pieces[0].bytes = body.substr(0, afterStart);
  // The shared_ptr owner keeps the fragment alive for as long as its view is in use, as resp.body
  // does for pieces 0 and 2.
  out.pieces[1] = {.owner = fragment, .bytes = *fragment};
  out.pieces[2] = {.owner = resp.body, .bytes = body.substr(end)};
  out.count = 3;
  const std::array<std::string_view, 3> bytes = {out.pieces[0].bytes, out.pieces[1].bytes, out.pieces[2].bytes};
  // The bytes differ from the stored response, so the ETag is computed again over all three
  // pieces.
  out.etag = strongETag(bytes);
  return out;
}

}  // namespace tavermoss::web
