// The response helpers every area answers through, and the fixed error answers.
#include "internal/web/handler.h"

#include "base/http/url.h"

#include <string>

namespace tavermoss::web {

void Handler::writeStatus(http::ResponseWriter& w, const http::Request& r, int status,
                          const immutableResponse& resp) const {
  // The ETag and the conditional answer are taken over exactly the bytes this visitor
  // receives, navigation included.
  immutableResponse out = withAccountNavigation(r, resp);
  if (out.etag.empty()) out.etag = strongETag(out.Body());
  http::Header& h = w.Header();
  h.Set("Cache-Control", out.cache);
  h.Set("Content-Type", out.contentType);
  h.Set("ETag", out.etag);
  if (out.noIndex) h.Set("X-Robots-Tag", "noindex, nofollow");
  // Only an exact, byte-for-byte match of the first If-None-Match value counts: no weak
  // comparison, no lists, no wildcard.
  if (status == 200 && r.Header().Has("If-None-Match") && r.Header().Get("If-None-Match") == out.etag) {
    w.WriteHeader(304);
    return;
  }
  const std::string_view body = out.Body();
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  if (r.Method() == "HEAD") return;
  auto written = w.Write(body);
  if (!written) logger_.Warn("write response", {{"path", r.Path()}, {"error", written.error()}});
}

void Handler::writeImmutable(http::ResponseWriter& w, const http::Request& r, const immutableResponse& resp) const {
  writeStatus(w, r, 200, resp);
}

void Handler::internalError(http::ResponseWriter& w, const base::Error& err) const {
  logger_.Error("account request failed", {{"error", err}});
  w.Header().Set("Cache-Control", "no-store");
  http::WriteError(w, "internal server error", 500);
}

void Handler::methodNotAllowed(http::ResponseWriter& w, std::string_view allowed) const {
  w.Header().Set("Allow", allowed);
  w.Header().Set("Cache-Control", "no-store");
  http::WriteError(w, "method not allowed", 405);
}

void Handler::notFound(http::ResponseWriter& w, const http::Request& r) const {
  auto page = rendered(site::NotFound({.Page = pageView_, .Path = r.Path()}), "text/html; charset=utf-8", "no-store",
                       true);
  if (!page) {
    logger_.Error("render not-found page", {{"error", page.error()}});
    http::WriteError(w, "internal server error", 500);
    return;
  }
  // Status 404, so never a 304 even when the ETag matches.
  writeStatus(w, r, 404, *page);
}

void Handler::redirectTo(http::ResponseWriter& w, const http::Request& r, std::string_view path) const {
  std::string location = path.empty() ? std::string("/") : http::EscapePath(path);
  // A Location starting with "//" names another host to a browser; the paths redirected
  // to here are always on this site, so the second slash is escaped.
  if (location.starts_with("//")) location.replace(1, 1, "%2F");
  if (!r.RawQuery().empty()) location += "?" + r.RawQuery();
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Location", location);
  w.WriteHeader(308);
}

void Handler::redirectAfterPost(http::ResponseWriter& w, std::string_view location) const {
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Location", location);
  w.WriteHeader(303);
}

void Handler::redirectTemporary(http::ResponseWriter& w, std::string_view location) const {
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Location", location);
  w.WriteHeader(302);
}

void Handler::writeProbe(http::ResponseWriter& w, const http::Request& r, int status, std::string_view body) const {
  http::Header& h = w.Header();
  h.Set("Cache-Control", "no-store");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  if (r.Method() == "GET") (void)w.Write(body);
}

void Handler::redirectSlash(http::ResponseWriter& w, const http::Request& r) const {
  redirectTo(w, r, r.Path() + "/");
}

}  // namespace tavermoss::web
