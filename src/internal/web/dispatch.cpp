// The single entry of every request and the request-log labels.
#include "internal/web/handler.h"

#include "base/http/url.h"

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tavermoss::web {
namespace {

// Slashless addresses of the fixed pages, answered with a 308 to their slash form.
const std::unordered_map<std::string_view, std::string_view>& slashRedirects() {
  // A function-local static, built once on first call. Its keys and values are literals, so the
  // string_view entries stay valid for the whole run. ServeHTTP uses it to redirect, and
  // RouteLabel uses it to label a slashless address by its slash form.
  static const std::unordered_map<std::string_view, std::string_view> map = {
      {"/projects", "/projects/"},
      {"/projects/oskel", "/projects/oskel/"},
      {"/projects/gantrel", "/projects/gantrel/"},
      {"/projects/gantrel/docs", "/projects/gantrel/docs/"},
      {"/projects/gantrel/privacy", "/projects/gantrel/privacy/"},
      {"/projects/brindle-ysmer", "/projects/brindle-ysmer/"},
      {"/projects/loomstead", "/projects/loomstead/"},
      {"/projects/vigilmoor", "/projects/vigilmoor/"},
      {"/projects/brasket", "/projects/brasket/"},
      {"/projects/vkq-helper", "/projects/vkq-helper/"},
      {"/news", "/news/"},
      {"/news/brindle-ysmer-v1-rc1-reaches-macos-and-linux", "/news/brindle-ysmer-v1-rc1-reaches-macos-and-linux/"},
      {"/news/brasketing-a-faster-safer-release-path", "/news/brasketing-a-faster-safer-release-path/"},
      {"/news/brasket-makes-small-go-deployments-boring", "/news/brasket-makes-small-go-deployments-boring/"},
      {"/news/vkq-helper-moves-to-brindle-ysmer", "/news/vkq-helper-moves-to-brindle-ysmer/"},
      {"/writing", "/writing/"},
      {"/writing/ambrel-iambic-pentameter", "/writing/ambrel-iambic-pentameter/"},
      {"/case-studies", "/case-studies/"},
      {"/case-studies/harrowden-future-platform", "/case-studies/harrowden-future-platform/"},
  };
  return map;
}

// Paths labelled as themselves.
const std::unordered_set<std::string_view>& exactLabels() {
  // Paths that RouteLabel returns unchanged. Other paths are given a prefix pattern, a module
  // label or "not_found" by the checks that follow there.
  static const std::unordered_set<std::string_view> set = {
      "/",
      "/join/",
      "/admin/",
      "/login/",
      "/readyz",
      "/healthz",
      "/logout/",
      "/account/",
      "/recover/",
      "/register/",
      "/join/accept",
      "/admin/media/",
      "/admin/access/",
      "/admin/orders/",
      "/admin/catalog/",
      "/admin/content/",
      "/admin/commerce/",
      "/webhooks/stripe",
      "/account/billing/",
      "/recover/passkey/",
      "/account/security/",
      "/recover/assisted/",
      "/admin/content/new/",
      "/admin/content/save",
      "/admin/invitations/",
      "/login/passkey/begin",
      "/login/passkey/finish",
      "/recover/passkey/begin",
      "/account/billing/portal",
      "/admin/catalog/mutation",
      "/recover/assisted/begin",
      "/recover/passkey/finish",
      "/admin/access/role/begin",
      "/recover/assisted/finish",
      "/account/passkeys/enroll/",
      "/admin/access/role/finish",
      "/admin/content/transition",
      "/admin/access/recovery/begin",
      "/admin/orders/mutation/begin",
      "/admin/access/recovery/finish",
      "/admin/orders/mutation/finish",
      "/account/passkeys/enroll/begin",
      "/admin/access/membership/begin",
      "/account/passkeys/enroll/finish",
      "/admin/access/membership/finish",
      "/admin/commerce/reconciliation/",
      "/admin/commerce/credentials/begin",
      "/admin/invitations/mutation/begin",
      "/account/passkeys/enrollment/begin",
      "/admin/commerce/credentials/finish",
      "/admin/invitations/mutation/finish",
      "/account/passkeys/enrollment/finish",
  };
  return set;
}

// Matches root itself, or a path below it at a segment boundary: with root "/web", both "/web" and
// "/web/x" match but "/website" does not. The size check keeps path[root.size()] in range.
bool pathOrBelow(std::string_view path, std::string_view root) {
  return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

}  // namespace

// True only for exactly one go-get value equal to "1". "go-get=1" passes, while
// "go-get=1&go-get=1", "go-get=0" and a missing key do not. Parse errors are ignored, so
// well-formed pairs in a partly malformed query still count.
bool exactGoGet(std::string_view rawQuery) {
  http::Values values;
  (void)http::ParseQuery(rawQuery, values);  // malformed pairs are skipped
  const auto& all = values.All("go-get");
  return all.size() == 1 && all.front() == "1";
}

struct Handler::moduleRow {
  std::string_view path;
  // A pointer to a Handler member, so the static table can name which of this handler's cached
  // responses to serve.
  std::optional<immutableResponse> Handler::*response;
  std::string_view label;
};

// The module-metadata routes, tried in order; each matches its path or any path below it.
std::span<const Handler::moduleRow> Handler::moduleRows() {
  // Order matters. "/brindle-ysmer/vintra" must come before "/brindle-ysmer", which pathOrBelow
  // would also match for vintra paths. The first matching row wins, both here and in RouteLabel.
  static const moduleRow rows[] = {
      {"/vigilmoor", &Handler::vigilmoorModule_, "/vigilmoor/*?go-get=1"},
      {"/web", &Handler::webModule_, "/web/*?go-get=1"},
      {"/brasket", &Handler::brasket_, "/brasket/*?go-get=1"},
      {"/brindle-ysmer/vintra", &Handler::vintra_, "/brindle-ysmer/*?go-get=1"},
      {"/brindle-ysmer", &Handler::ysmer_, "/brindle-ysmer/*?go-get=1"},
  };
  return rows;
}

void Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  const std::string& path = r.Path();
  const std::string& method = r.Method();

  // Security headers are set before any branch, so every reply carries them, including the 421 and
  // error replies.
  setSecurityHeaders(w.Header(), path, storefront_);

  // The host is checked before routing, so a request for a host that is not allowed reaches no
  // handler.
  if (!hostAllowed(r.Host())) {
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("X-Robots-Tag", "noindex, nofollow");
    http::WriteError(w, "misdirected request", 421);
    return;
  }

  // Each route returns true once it has written a reply, and the first that does ends dispatch.
  // They run before the method check, so they can accept methods other than GET and HEAD.
  if (editingAPIRoute(w, r) || editingKeysRoute(w, r) || adminRoute(w, r) || accountRoute(w, r) ||
      storeRoute(w, r)) {
    return;
  }

  // The webhook is taken before the method filter so that its POST gets through.
  if (path == "/webhooks/stripe") {
    stripeWebhook(w, r);
    return;
  }

  // Everything below answers only GET and HEAD.
  if (method != "GET" && method != "HEAD") {
    methodNotAllowed(w, "GET, HEAD");
    return;
  }

  if (path == "/healthz") {
    writeProbe(w, r, 200, "ok\n");
    return;
  }
  if (path == "/readyz") {
    // ready_ is atomic, so the probe can read it while another thread sets it.
    if (ready_.load()) {
      writeProbe(w, r, 200, "ready\n");
    } else {
      writeProbe(w, r, 503, "not ready\n");
    }
    return;
  }

  // Without preview, this whole tree answers 404. That includes its go-get metadata, because this
  // check comes before the go-get branch.
  if (!preview_ && (path == "/brindle-ysmer" || path.starts_with("/brindle-ysmer/"))) {
    notFound(w, r);
    return;
  }

  // The first row covering the path decides. If its response is empty, routing carries on, so a
  // shorter row never answers for a deeper one. For example, "/brindle-ysmer/vintra/x?go-get=1"
  // with vintra_ empty falls through rather than using ysmer_.
  if (exactGoGet(r.RawQuery())) {
    for (const moduleRow& row : moduleRows()) {
      if (!pathOrBelow(path, row.path)) continue;
      if (const auto& resp = this->*row.response) {
        writeImmutable(w, r, *resp);
        return;
      }
      break;  // the first matching route decides; its page is not rendered here
    }
  }

  // The landing page and the three index pages are rendered per request, so they show
  // what is published now; their pre-rendered copies are never served.
  if (path == "/") {
    auto page = renderLanding(r.Context());
    // A landing page failure is logged and answered with a plain 500 here. Index page failures go
    // through internalError instead.
    if (!page) {
      logger_.Error("render landing page", {{"error", page.error()}});
      w.Header().Set("Cache-Control", "no-store");
      http::WriteError(w, "internal server error", 500);
      return;
    }
    writeImmutable(w, r, *page);
    return;
  }
  if (path == "/projects/" || path == "/news/" || path == "/writing/") {
    auto page = path == "/projects/" ? renderProjectsIndex(r.Context())
                : path == "/news/"   ? renderNewsIndex(r.Context())
                                     : renderWritingIndex(r.Context());
    if (!page) {
      internalError(w, page.error());
      return;
    }
    writeImmutable(w, r, *page);
    return;
  }
  // These two slashless forms are not in slashRedirects, so they are redirected here.
  if (path == "/brindle-ysmer" || path == "/brindle-ysmer/vintra") {
    redirectSlash(w, r);
    return;
  }
  if (path == "/brindle-ysmer/" || path == "/brindle-ysmer/vintra/") {
    // A reference to the optional member. If it is empty, the page answers 404.
    const auto& page = path == "/brindle-ysmer/" ? ysmer_ : vintra_;
    if (page) {
      writeImmutable(w, r, *page);
    } else {
      notFound(w, r);
    }
    return;
  }

  if (auto it = slashRedirects().find(path); it != slashRedirects().end()) {
    redirectTo(w, r, it->second);
    return;
  }

  // pages_ is checked before dynamic discovery and public_ after it. A pages_ entry therefore
  // takes precedence over discovery, and discovery takes precedence over public_.
  if (auto it = pages_.find(path); it != pages_.end()) {
    writeImmutable(w, r, it->second);
    return;
  }

  if (dynamicDiscovery(w, r)) return;

  if (auto it = public_.find(path); it != public_.end()) {
    writeImmutable(w, r, it->second);
    return;
  }

  // The last handlers tried. Each returns true once it has answered.
  if (mediaObject(w, r) || dynamicPolicyRevision(w, r) || dynamicContent(w, r)) return;

  notFound(w, r);
}

std::string Handler::RouteLabel(const http::Request& r) const {
  const std::string& path = r.Path();
  if (path.starts_with("/api/admin/v1/")) return "/api/admin/v1/*";
  if (path.starts_with("/admin/api-keys/")) return "/admin/api-keys/*";
  if (exactLabels().contains(path)) return path;
  if (auto it = slashRedirects().find(path); it != slashRedirects().end()) return std::string(it->second);
  if (pages_.contains(path) || public_.contains(path)) return path;
  // The storefront's base path and everything under its index are labelled by the storefront's own
  // routeLabel.
  if (path == storefront_.baseNoSlash || path.starts_with(storefront_.index)) return storefront_.routeLabel(path);
  if (dynamicContentPath(path)) return "/content/*";
  if (dynamicPolicyRevisionPath(path)) return "/policies/*/revisions/*";
  for (std::string_view prefix : {"/admin/content/", "/admin/catalog/", "/admin/orders/", "/account/orders/", "/media/"}) {
    if (path.starts_with(prefix)) return std::string(prefix) + "*";
  }
  // The first covering row labels the request even when its response is empty, unlike ServeHTTP,
  // which would fall through.
  if (exactGoGet(r.RawQuery())) {
    for (const moduleRow& row : moduleRows()) {
      if (pathOrBelow(path, row.path)) return std::string(row.label);
    }
  }
  // Every unmatched path shares this single label.
  return "not_found";
}

}  // namespace tavermoss::web
