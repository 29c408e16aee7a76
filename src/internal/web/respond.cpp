// The answers every area writes through the kit, and the fixed error answers.
#include "internal/web/kit.h"

#include "base/http/url.h"
#include "internal/site/pages_core.h"

#include <string>

namespace tavermoss::web {

namespace {
thread_local Answering answering;
}  // namespace

AnsweringScope::AnsweringScope(const http::Request& r) : before_(answering) { answering = {.request = &r}; }
AnsweringScope::~AnsweringScope() { answering = before_; }
void AnsweringScope::publicSite() { answering.publicSite = true; }

base::Error movedTo(std::string path) {
  // The text first: the payload takes the path by move, and the arguments of one call are
  // evaluated in no fixed order.
  std::string text = "web: moved permanently to " + path;
  return base::Error::WithPayload(std::move(text), movedPage{std::move(path)}, &ErrMoved);
}

void RequestKit::writeStatus(http::ResponseWriter& w, const http::Request& r, int status,
                             const immutableResponse& resp) const {
  // The ETag and the conditional answer are taken over exactly the bytes this visitor
  // receives, navigation included.
  visitorBody out = withAccountNavigation(r, resp);
  if (out.etag.empty()) out.etag = strongETag(resp.Body());
  http::Header& h = w.Header();
  h.Set("Cache-Control", out.cache);
  h.Set("Content-Type", resp.contentType);
  h.Set("ETag", out.etag);
  if (resp.noIndex) h.Set("X-Robots-Tag", "noindex, nofollow");
  // Only an exact, byte-for-byte match of the first If-None-Match value counts: no weak
  // comparison, no lists, no wildcard.
  if (status == 200 && r.Header().Has("If-None-Match") && r.Header().Get("If-None-Match") == out.etag) {
    w.WriteHeader(304);
    return;
  }
  h.Set("Content-Length", std::to_string(out.Size()));
  w.WriteHeader(status);
  if (r.Method() == "HEAD") return;
  // The page's own bytes go to the socket from where they were rendered, not copied.
  auto written = w.WriteShared(out.Pieces());
  if (!written) logger_.Warn("write response", {{"path", r.Path()}, {"error", written.error()}});
}

void RequestKit::writeImmutable(http::ResponseWriter& w, const http::Request& r, const immutableResponse& resp) const {
  writeStatus(w, r, 200, resp);
}

void RequestKit::respond(http::ResponseWriter& w, const http::Request& r,
                         const base::Result<immutableResponse>& page) const {
  if (page) {
    writeImmutable(w, r, *page);
  } else {
    fail(w, r, page.error());
  }
}

void RequestKit::fail(http::ResponseWriter& w, const http::Request& r, const base::Error& err) const {
  if (err.Is(ErrNotFound)) {
    notFound(w, r);
  } else if (const movedPage* moved = err.As<movedPage>(); moved != nullptr && err.Is(ErrMoved)) {
    redirectTo(w, r, moved->path);
  } else {
    internalError(w, err);
  }
}

void RequestKit::internalError(http::ResponseWriter& w, const base::Error& err, std::string_view message) const {
  const http::Request* r = answering.request;
  if (r == nullptr) {
    logger_.Error(message, {{"error", err}});
  } else {
    const std::string route = addresses_ != nullptr ? addresses_->LabelFor(r->Path(), r->RawQuery()) : std::string();
    if (err.Is(base::ErrCanceled) && !r->Context().Err()) {
      logger_.Info("request cancelled before its answer", {{"route", route}, {"path", r->Path()}, {"error", err}});
    } else if (answering.publicSite) {
      logger_.Error(message, {{"error", err}, {"area", "public site"}, {"route", route}, {"path", r->Path()}});
    } else {
      logger_.Error(message, {{"error", err}});
    }
  }
  w.Header().Set("Cache-Control", "no-store");
  http::WriteError(w, "internal server error", 500);
}

void RequestKit::methodNotAllowed(http::ResponseWriter& w, std::string_view allowed) const {
  writeMethodNotAllowed(w, allowed);
}

void RequestKit::notFound(http::ResponseWriter& w, const http::Request& r) const {
  auto page =
      rendered(site::NotFound({.Page = pageView_, .Path = r.Path()}), "text/html; charset=utf-8", "no-store", true);
  if (!page) {
    logger_.Error("render not-found page", {{"error", page.error()}});
    http::WriteError(w, "internal server error", 500);
    return;
  }
  // Status 404, so never a 304 even when the ETag matches.
  writeStatus(w, r, 404, *page);
}

void RequestKit::redirectTo(http::ResponseWriter& w, const http::Request& r, std::string_view path) const {
  std::string location = path.empty() ? std::string("/") : http::EscapePath(path);
  // A Location starting with "//" names another host to a browser; the paths redirected
  // to here are always on this site, so the second slash is escaped.
  if (location.starts_with("//")) location.replace(1, 1, "%2F");
  if (!r.RawQuery().empty()) location += "?" + r.RawQuery();
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Location", location);
  w.WriteHeader(308);
}

void RequestKit::redirectSlash(http::ResponseWriter& w, const http::Request& r) const {
  redirectTo(w, r, r.Path() + "/");
}

void RequestKit::slashForm(http::ResponseWriter& w, const http::Request& r) const {
  if (r.Method() == "GET" || r.Method() == "HEAD") {
    redirectSlash(w, r);
  } else {
    notFound(w, r);
  }
}

void RequestKit::redirectAfterPost(http::ResponseWriter& w, std::string_view location) const {
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Location", location);
  w.WriteHeader(303);
}

void RequestKit::redirectTemporary(http::ResponseWriter& w, std::string_view location) const {
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Location", location);
  w.WriteHeader(302);
}

std::optional<auth::Principal> RequestKit::signedInOrToSignIn(http::ResponseWriter& w, const http::Request& r) const {
  auto principal = auth::PrincipalFromContext(r.Context());
  if (!principal) redirectTemporary(w, "/login/");
  return principal;
}

void RequestKit::writeProbe(http::ResponseWriter& w, const http::Request& r, int status, std::string_view body) const {
  http::Header& h = w.Header();
  h.Set("Cache-Control", "no-store");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  if (r.Method() == "GET") (void)w.Write(body);
}

bool RequestKit::requirePublishing(http::ResponseWriter& w, const http::Request& r) const {
  if (platform_ != nullptr) return true;
  notFound(w, r);
  return false;
}

bool RequestKit::requireAccountCeiling(http::ResponseWriter& w) const {
  if (platform_ != nullptr) return true;
  w.Header().Set("Cache-Control", "no-store");
  http::WriteError(w, "not found", 404);
  return false;
}

void RequestKit::passkeyUnauthorized(http::ResponseWriter& w) const {
  w.Header().Set("Cache-Control", "no-store");
  http::WriteError(w, "authentication required", 401);
}

void RequestKit::passkeyBadRequest(http::ResponseWriter& w) const {
  w.Header().Set("Cache-Control", "no-store");
  http::WriteError(w, "passkey request failed", 400);
}

}  // namespace tavermoss::web
