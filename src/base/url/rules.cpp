/*
 * Decides whether configured or user-given addresses meet the site's rules. Each function parses
 * the text with Parse from url.h, then judges the parsed fields together with the raw text. The
 * raw text is searched for "#" because Parse drops an empty fragment. Several rules serialise the
 * parsed URL again with String() and demand the input back, which refuses any text the parser
 * would rewrite. Schemes are compared after Parse has lower-cased them, and ports are judged
 * through URL::Port and canonicalPort.
 */
#include "base/url/rules.h"

#include "base/netip/netip.h"
#include "base/url/url.h"

#include <algorithm>

namespace tavermoss::base::url {
namespace {

// Folds only A to Z; every other byte, non-ASCII ones included, must match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// forceQuery covers a bare trailing "?", which leaves rawQuery empty.
bool hasQuery(const URL& u) { return u.forceQuery || !u.rawQuery.empty(); }

// Works on the raw text because Parse keeps no trace of a "#" with nothing after it.
bool hasFragmentMark(std::string_view text) { return text.find('#') != std::string_view::npos; }

// NUL, CR, LF and backslash: bytes that browsers and later parsers treat differently.
bool hasUnsafeByte(std::string_view text) {
  // The explicit length 4 keeps the NUL in the set; a plain literal would end at it.
  return text.find_first_of(std::string_view("\0\r\n\\", 4)) != std::string_view::npos;
}

// 1 to 65535 written without sign or leading zero.
bool canonicalPort(std::string_view port) {
  // The five-digit cap and the leading-zero test run before ParsePort, so "08443" is refused even
  // though it reads as a number.
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  auto v = netip::ParsePort(port);
  return v && *v != 0;
}

bool validOriginHost(const URL& u) {
  std::string_view host = u.host;
  // Hostname and Port split host leniently: for "example.com:" the port comes back empty while
  // host keeps its colon, which the check below catches.
  std::string hostname = u.Hostname();
  std::string port = u.Port();
  if (hostname.empty()) return false;
  // Browsers leave the default port out of the Origin they send, so ":443" never matches.
  if (!port.empty() && (!canonicalPort(port) || port == "443")) return false;
  if (port.empty() && host.ends_with(':')) return false;  // "host:" with nothing after it
  if (host.starts_with('[')) {
    auto addr = netip::ParseAddr(hostname);
    return addr && addr->Is6() && addr->Zone().empty();
  }
  return true;
}

}  // namespace

Result<std::string> ExactHTTPSOrigin(std::string_view text) {
  auto u = Parse(text);
  if (!u || u->scheme != "https" || u->host.empty() || u->user || (!u->path.empty() && u->path != "/") ||
      hasQuery(*u) || hasFragmentMark(text) || !validOriginHost(*u)) {
    return Error(ErrNotExactHTTPSOrigin);
  }
  // Only one slash is removed; an origin without one comes back unchanged.
  if (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

bool SameOriginHeader(std::string_view originHeader, std::string_view publicOrigin) {
  // publicOrigin must have an empty path, so a configured trailing slash makes every call fail
  // here.
  auto p = Parse(publicOrigin);
  if (!p || p->scheme.empty() || p->host.empty() || !p->path.empty() || hasQuery(*p) || hasFragmentMark(publicOrigin) ||
      p->user) {
    return false;
  }
  auto o = Parse(originHeader);
  if (!o || o->user) return false;
  return equalFoldASCII(o->scheme, p->scheme) && equalFoldASCII(o->host, p->host) && o->opaque.empty() &&
         o->path.empty() && !hasQuery(*o) && !hasFragmentMark(originHeader);
}

Result<std::string> NormalizePolicyURL(std::string_view raw, std::string_view publicOrigin) {
  // The length is checked on the raw text before any parsing.
  if (raw.size() > 2048) return Error(ErrPolicyURLInvalid);
  auto u = Parse(raw);
  // An empty rawPath means the path as written is exactly its standard escaping, so "/%74erms",
  // "/%2F" and "/a b" all leave rawPath set and fail.
  if (!u || u->scheme != "https" || u->host.empty() || u->user || hasFragmentMark(raw) || hasQuery(*u) ||
      !u->rawPath.empty() || !u->path.starts_with('/')) {
    return Error(ErrPolicyURLInvalid);
  }
  auto o = Parse(publicOrigin);
  // Only the scheme and host of publicOrigin are compared; its other parts are not looked at here.
  if (!o || !equalFoldASCII(u->scheme, o->scheme) || !equalFoldASCII(u->host, o->host)) {
    return Error(ErrPolicyURLForeignOrigin);
  }
  u->scheme = o->scheme;
  u->host = o->host;
  return u->String();
}

bool ValidProjectURL(std::string_view text) {
  if (text.empty() || text.size() > 2048 || hasUnsafeByte(text)) return false;
  auto u = Parse(text);
  // The round trip refuses anything Parse would rewrite, such as an upper-case scheme or a "#"
  // with nothing after it.
  if (!u || u->user || u->String() != text) return false;
  // A host without a scheme ("//example.com/x") lands here too, and fails because its scheme is
  // not https.
  if (!u->scheme.empty() || !u->host.empty()) return u->scheme == "https" && !u->host.empty();
  // Judged on the decoded path, so "/%2F/host" cannot pass for a path on this site.
  return u->path.starts_with('/') && !u->path.starts_with("//");
}

bool ValidWritingCanonical(std::string_view text) {
  if (text.empty() || text.size() > 2048 || hasUnsafeByte(text)) return false;
  auto u = Parse(text);
  if (!u || u->scheme != "https" || u->host.empty()) return false;
  if (u->user || hasFragmentMark(text)) return false;
  // Serialising again refuses an upper-case scheme and any escaping other than the standard one.
  return u->String() == text;
}

bool SafeLink(std::string_view text) {
  if (text.empty() || text.size() > 4096 || hasUnsafeByte(text)) return false;
  // A lone "#" is refused; after "#", any bytes, even a space, are accepted without further
  // checks.
  if (text.starts_with('#')) return text.size() > 1;
  auto u = Parse(text);
  if (!u || u->user) return false;
  if (u->scheme == "mailto") {
    return !u->opaque.empty() && !u->opaque.starts_with('/') && !hasQuery(*u) && !hasFragmentMark(text);
  }
  if (u->scheme == "https" || u->scheme == "http") return !u->host.empty();
  if (!u->scheme.empty()) return false;
  // Relative references such as "news/" or "?q=1" fail; only absolute paths on this site remain.
  return text.starts_with('/') && !text.starts_with("//");
}

bool ExactRelyingPartyOrigin(std::string_view rpID, std::string_view origin, bool allowDevelopmentPort) {
  auto u = Parse(origin);
  if (!u || u->scheme != "https" || u->user || !u->opaque.empty() || !u->path.empty() || hasQuery(*u) ||
      hasFragmentMark(origin)) {
    return false;
  }
  // Hostname is compared with its letter case, so "EXAMPLE.com" does not match "example.com".
  if (u->Hostname() != rpID) return false;
  std::string port = u->Port();
  if (port.empty()) return u->host == rpID;
  bool developmentHost = rpID == "localhost" || rpID.ends_with(".test");
  if (!allowDevelopmentPort || !developmentHost || !canonicalPort(port) || port == "443") return false;
  // Comparing against the joined form makes the host text as written, not only its parsed parts,
  // match rpID and the port.
  return u->host == netip::JoinHostPort(rpID, port);
}

}  // namespace tavermoss::base::url
