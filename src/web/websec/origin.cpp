/*
 * Decides whether a request comes from the site's own pages: Sec-Fetch-Site is checked first, then
 * an Origin header is parsed and compared with the configured public origin, and only when both
 * headers are absent does the method decide.
 */
#include "web/websec/origin.h"

#include "base/text/text.h"
#include "base/url/url.h"

#include <string>

namespace tavermoss::websec {
namespace {

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded; bytes above 127 compare as they are, so non-ASCII hosts must match
    // byte for byte.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A bare origin: scheme://host[:port] and nothing else. The raw text is checked for "?"
// and "#" as well, because an empty query or fragment leaves no trace in the parsed form.
bool bareOrigin(const base::url::URL& u, std::string_view raw) {
  return !u.user && u.path.empty() && u.rawPath.empty() && u.opaque.empty() && u.rawQuery.empty() && !u.forceQuery &&
         u.fragment.empty() && raw.find('#') == std::string_view::npos && raw.find('?') == std::string_view::npos;
}

}  // namespace

bool SameOrigin(const base::http::Request& r, std::string_view publicOrigin) {
  // Trimmed and lower-cased, so " Same-Origin " counts as "same-origin"; an empty value falls
  // through to the Origin check.
  const std::string site = base::text::ToLowerSimple(base::text::TrimSpace(r.Header().Get("Sec-Fetch-Site")));
  if (!site.empty() && site != "same-origin" && site != "none") return false;

  const std::string originHeader = r.Header().Get("Origin");
  const std::string_view origin = base::text::TrimSpace(originHeader);
  if (!origin.empty()) {
    auto pub = base::url::Parse(publicOrigin);
    // The configured origin is checked on every call, so a publicOrigin with a trailing "/" makes
    // every request that carries Origin fail.
    if (!pub || pub->scheme.empty() || pub->host.empty() || !bareOrigin(*pub, publicOrigin)) return false;
    auto got = base::url::Parse(origin);
    if (!got || got->user) return false;
    return equalFoldASCII(got->scheme, pub->scheme) && equalFoldASCII(got->host, pub->host) && bareOrigin(*got, origin);
  }
  if (!site.empty()) return true;  // "same-origin" or "none"
  const std::string& m = r.Method();
  // Reached only with neither header; a POST carrying neither is refused here.
  return m == "GET" || m == "HEAD" || m == "OPTIONS";
}

}  // namespace tavermoss::websec
