/*
 * Implements a URL model with parsing, serialising and percent-escaping. parse splits raw text
 * into scheme, opaque data, user information, host (port included), path and raw query; Parse also
 * splits off the fragment. The decoded path and fragment are kept, and rawPath and rawFragment are
 * filled only when the text as written differs from the standard escaping of the decoded value.
 * String, EscapedPath and EscapedFragment rebuild text from these fields, preferring the raw
 * spelling while it still decodes to the stored value. shouldEscape is the one table of which
 * bytes each part may hold literally: escape feeds it to Boost.URL's encoder, and unescape uses it
 * to check host and zone bytes before decoding. Values and ParseQuery handle key/value queries.
 */
#include "base/url/url.h"

#include "base/text/text.h"

#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <utility>

namespace tavermoss::base::url {
namespace {

// The parts of a URL, each with its own set of characters that stay unescaped.
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

// ASCII letters and digits only; locale plays no part.
constexpr bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether c must be percent-encoded when it appears in the given part.
constexpr bool shouldEscape(unsigned char c, Mode mode) {
  // Letters and digits are literal in every part.
  if (isAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    // Sub-delimiters are allowed in a registered name; ":" and brackets belong to the
    // host:port and IP-literal forms. "<", ">" and '"' are let through because an ASCII
    // byte may never be percent-encoded in a host, so escaping them would make the host
    // unparseable.
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"': return false;
      default: break;
    }
  }
  // "-", "_", "." and "~" are literal everywhere; whether the reserved bytes below are escaped
  // depends on the part.
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~': return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          // The path is handled as a whole, so only "?" would change its meaning.
          return c == '?';
        // Inside one segment "/" would split it, and ";" and "," are escaped as well.
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        // In user information "@" would end it, ":" would start the password, and "/" or "?" would
        // end the authority.
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        // A query component is a single key or value, so every reserved byte is escaped, "&" and
        // "=" included.
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        case Mode::kHost:
        // Host and zone bytes not let through above fall to the final return and are escaped.
        case Mode::kZone: break;
      }
      break;
    default: break;
  }
  // Fragments also keep "!", "(", ")" and "*" literal; every other byte that reaches the end,
  // space and non-ASCII bytes included, is escaped.
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*': return false;
      default: break;
    }
  }
  return true;
}

template <Mode M>
struct Unreserved {
  // lut_chars wants the set of bytes to keep, so the predicate inverts shouldEscape; the cast
  // keeps bytes from 0x80 up from turning negative.
  constexpr bool operator()(char c) const noexcept { return !shouldEscape(static_cast<unsigned char>(c), M); }
};

// One lookup table per mode, built at compile time from the predicate.
template <Mode M>
constexpr boost::urls::grammar::lut_chars kUnreserved{Unreserved<M>{}};

// Each case names its own table because kUnreserved is a variable template that needs a constant
// Mode.
std::string escape(std::string_view s, Mode mode) {
  boost::urls::encoding_opts opt;
  switch (mode) {
    case Mode::kPath: return boost::urls::encode(s, kUnreserved<Mode::kPath>, opt);
    case Mode::kPathSegment: return boost::urls::encode(s, kUnreserved<Mode::kPathSegment>, opt);
    case Mode::kHost: return boost::urls::encode(s, kUnreserved<Mode::kHost>, opt);
    case Mode::kZone: return boost::urls::encode(s, kUnreserved<Mode::kZone>, opt);
    case Mode::kUserPassword: return boost::urls::encode(s, kUnreserved<Mode::kUserPassword>, opt);
    case Mode::kQueryComponent:
      // Only query components write a space as "+"; elsewhere it becomes "%20".
      opt.space_as_plus = true;
      return boost::urls::encode(s, kUnreserved<Mode::kQueryComponent>, opt);
    case Mode::kFragment: return boost::urls::encode(s, kUnreserved<Mode::kFragment>, opt);
  }
  // Not reached for any listed Mode.
  return std::string(s);
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Callers check isHex first, so any byte reaching here is A to F.
  return c - 'A' + 10;
}

Error escapeError(std::string_view s) { return NewError("invalid URL escape " + text::Quote(s)); }

// Checks the escapes and, in a host, the bytes of s, then decodes it.
Result<std::string> unescape(std::string_view s, Mode mode) {
  // any records whether decoding could change anything; without a "%" (or a "+" in a query) the
  // input is returned as a copy.
  bool any = false;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      any = true;
      // "%" needs two more bytes: for "a%4" (size 3), i + 2 equals 3, so it is refused and the
      // message shows the short "%4".
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return escapeError(s.substr(i, 3));
      }
      // A host may percent-encode only non-ASCII bytes, and "%25" (the percent sign that
      // introduces an IPv6 zone).
      if (mode == Mode::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return escapeError(s.substr(i, 3));
      }
      if (mode == Mode::kZone) {
        // Escapes in a zone may only spell bytes that could be written directly (a space
        // is tolerated: some systems name interfaces with one).
        auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(v, Mode::kHost)) {
          return escapeError(s.substr(i, 3));
        }
      }
      i += 3;
      continue;
    }
    // "+" passes as it is; only in a query does it stand for a space and so force decoding.
    if (c == '+') {
      any = any || mode == Mode::kQueryComponent;
    } else if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
               shouldEscape(static_cast<unsigned char>(c), mode)) {
      // Reached for an ASCII byte that a host or zone may not hold literally, such as a space;
      // non-ASCII bytes are let through.
      return NewError("invalid character " + text::Quote(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  if (!any) return std::string(s);
  // Boost checks the escapes once more and decodes them; with space_as_plus, a "+" in a query
  // becomes a space.
  auto pct = boost::urls::make_pct_string_view(s);
  if (!pct) return escapeError(s);
  boost::urls::encoding_opts opt;
  opt.space_as_plus = mode == Mode::kQueryComponent;
  return pct->decode(opt);
}

// Whether s may stand as the escaped form of a path or fragment as it is: every byte is
// either allowed there or part of an escape. Sub-delimiters and brackets count as allowed.
bool validEncoded(std::string_view s, Mode mode) {
  // The byte after a "%" is not checked here; EscapedPath and EscapedFragment unescape afterwards
  // and compare.
  for (char ch : s) {
    switch (ch) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%': break;
      default:
        if (shouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  // A lone ":" counts as valid with an empty port, which is how "host:" gets through.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool hasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    // Refuses C0 controls and DEL (0x7f); bytes from 0x80 up pass.
    return b < 0x20 || b == 0x7f;
  });
}

// Both views point into the caller's text, so they live only as long as it does.
struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

// A leading "scheme:" ([A-Za-z][A-Za-z0-9+.-]*); no scheme when the first character that
// is not a scheme character is anything but ":".
Result<SchemeSplit> getScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // Digits, "+", "-" and "." may only follow the first letter; when one comes first, there is
      // no scheme.
      if (i == 0) return SchemeSplit{{}, raw};
      continue;
    }
    if (c == ':') {
      // A leading ":", as in ":bad", is an error rather than text without a scheme.
      if (i == 0) return NewError("missing protocol scheme");
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    // Any other byte before a ":", such as "/" or "?", means there is no scheme, so "a/b:c" is a
    // path.
    return SchemeSplit{{}, raw};
  }
  // No ":" at all: the whole text is the rest.
  return SchemeSplit{{}, raw};
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // The last "]" closes the literal, and whatever follows it must be the optional port.
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return NewError("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return NewError("invalid port " + text::Quote(colonPort) + " after host");
    // An IPv6 zone is introduced by "%25" and may use escapes of its own.
    auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      // Each piece is checked in its own mode: the address with its leading "[" as host, the zone
      // from "%25" up to "]" as zone, and "]" with the port as host again. The decoded pieces are
      // joined, so "%25" comes back as a single "%".
      auto h1 = unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1.error();
      auto h2 = unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!h2) return h2.error();
      auto h3 = unescape(host.substr(close), Mode::kHost);
      if (!h3) return h3.error();
      return *h1 + *h2 + *h3;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // In a name without brackets, the last ":" must start a digits-only port, so "a:b" is refused.
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return NewError("invalid port " + text::Quote(colonPort) + " after host");
  }
  // Also reached for a bracketed host without a zone; the whole text, brackets and port included,
  // is checked in host mode.
  return unescape(host, Mode::kHost);
}

bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    if (isAlnum(static_cast<unsigned char>(c))) return true;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@': return true;
      default: return false;
    }
  });
}

Result<void> parseAuthority(std::string_view authority, URL& u) {
  // The last "@" separates user information from host, so an "@" inside the user information,
  // which validUserinfo allows, stays with it.
  auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return Ok();
  std::string_view info = authority.substr(0, at);
  // Only unreserved bytes, sub-delimiters, ":", "%" and "@" may appear; the escapes themselves are
  // checked by unescape below.
  if (!validUserinfo(info)) return NewError("net/url: invalid userinfo");
  Userinfo user;
  // The first ":" splits name from password, so any later colon belongs to the password.
  auto colon = info.find(':');
  auto name = unescape(info.substr(0, colon), Mode::kUserPassword);
  if (!name) return name.error();
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = unescape(info.substr(colon + 1), Mode::kUserPassword);
    if (!password) return password.error();
    user.password = std::move(*password);
    // passwordSet tells "user:" (empty password) from "user" (none), so String writes the colon
    // back only for the first.
    user.passwordSet = true;
  }
  u.user = std::move(user);
  return Ok();
}

Result<void> setPath(URL& u, std::string_view p) {
  auto path = unescape(p, Mode::kPath);
  if (!path) return path.error();
  u.path = std::move(*path);
  // rawPath stays empty when escaping the decoded path gives back p: "/a%20b" decodes to "/a b"
  // and escapes back to "/a%20b". "/%74erms" decodes to "/terms" and keeps its raw form.
  u.rawPath = escape(u.path, Mode::kPath) == p ? std::string() : std::string(p);
  return Ok();
}

Result<void> setFragment(URL& u, std::string_view f) {
  auto frag = unescape(f, Mode::kFragment);
  if (!frag) return frag.error();
  u.fragment = std::move(*frag);
  // Same rule as for the path: rawFragment holds the text only when it is not the standard
  // escaping of the decoded fragment.
  u.rawFragment = escape(u.fragment, Mode::kFragment) == f ? std::string() : std::string(f);
  return Ok();
}

Result<URL> parse(std::string_view raw, bool viaRequest) {
  // Checked before anything else, so no field can receive a control byte.
  if (hasControlByte(raw)) return NewError("net/url: invalid control character in URL");
  // Only request parsing refuses empty text; Parse returns an empty URL for it.
  if (raw.empty() && viaRequest) return NewError("empty url");
  URL u;
  // "*" becomes the path as it is, with no further parsing.
  if (raw == "*") {
    u.path = "*";
    return u;
  }

  auto split = getScheme(raw);
  if (!split) return split.error();
  // The scheme is stored lower-cased, so String writes it that way.
  u.scheme = lowerASCII(split->scheme);
  std::string_view rest = split->rest;

  // A single "?" at the very end only sets forceQuery. Otherwise the first "?" starts rawQuery,
  // kept undecoded, so "a?b?" keeps "b?" as its query.
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      // A rootless part after a scheme is opaque data (mailto:, tel:).
      u.opaque = std::string(rest);
      return u;
    }
    // A request target without a scheme must be an absolute path or "*".
    if (viaRequest) return NewError("invalid URI for request");
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return NewError("first path segment in URL cannot contain colon");
    }
  }

  // An authority follows "//" when there is a scheme, or in a plain reference that does not start
  // with "///". In a request, only a scheme allows one, so "//x" there is a path.
  if ((!u.scheme.empty() || (!viaRequest && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // Any authority error ends the parse; after the split, rest holds only the path.
    TM_TRY(parseAuthority(authority, u));
  } else if (!u.scheme.empty() && rest.starts_with('/')) {
    // A scheme followed by a single "/" and no authority has no host; omitHost keeps String from
    // writing "//" for it.
    u.omitHost = true;
  }

  TM_TRY(setPath(u, rest));
  return u;
}

// Wraps the cause with the quoted input, so callers see which text failed.
Error parseError(std::string_view raw, const Error& cause) { return Error::Wrap(cause, "parse " + text::Quote(raw)); }

struct HostPortSplit {
  std::string host;
  std::string port;
};

// Splits host:port the lenient way: a trailing ":digits" is the port, and brackets around
// what remains are removed. Nothing else is checked.
HostPortSplit splitHostPort(std::string_view hostport) {
  // Without a valid port, the whole text is the host and the port is empty: "example.com:" yields
  // host "example.com" with an empty port, while "a:b" stays whole.
  HostPortSplit out{std::string(hostport), {}};
  if (auto colon = hostport.rfind(':'); colon != std::string_view::npos && validOptionalPort(hostport.substr(colon))) {
    out.host = std::string(hostport.substr(0, colon));
    out.port = std::string(hostport.substr(colon + 1));
  }
  // Brackets are dropped only when both ends are present, after any port was cut off: "[::1]:8443"
  // gives "::1" and "8443".
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return out;
}

}  // namespace

std::string Userinfo::String() const {
  // The password and its colon are written only when passwordSet is true, so "user:" and "user"
  // each come back as they were.
  std::string s = escape(username, Mode::kUserPassword);
  if (passwordSet) s += ":" + escape(password, Mode::kUserPassword);
  return s;
}

std::string URL::EscapedPath() const {
  // The raw spelling is used only if its bytes are plausible and it decodes back to the current
  // path, so a path changed after parsing is escaped afresh.
  if (!rawPath.empty() && validEncoded(rawPath, Mode::kPath)) {
    auto p = unescape(rawPath, Mode::kPath);
    if (p && *p == path) return rawPath;
  }
  // "*" would otherwise be escaped to "%2A".
  if (path == "*") return "*";
  return escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!rawFragment.empty() && validEncoded(rawFragment, Mode::kFragment)) {
    auto f = unescape(rawFragment, Mode::kFragment);
    if (f && *f == fragment) return rawFragment;
  }
  return escape(fragment, Mode::kFragment);
}

std::string URL::Hostname() const { return splitHostPort(host).host; }

std::string URL::Port() const { return splitHostPort(host).port; }

std::string URL::RequestURI() const {
  // Opaque data is used as it stands. An empty path becomes "/", and opaque data starting with
  // "//" is prefixed with the scheme and ":".
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = scheme + ":" + result;
  }
  // rawQuery is appended undecoded; forceQuery keeps a bare "?".
  if (forceQuery || !rawQuery.empty()) result += "?" + rawQuery;
  return result;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      // A scheme-bearing URL marked omitHost with no host and no user is written without an
      // authority, so "scheme:/x" keeps its single slash.
      if (!(omitHost && host.empty() && !user)) {
        // "//" is written only when something follows it: a host, a path or user information.
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) {
          out += user->String();
          out += '@';
        }
        // host holds decoded text, so it is escaped again; the colon and brackets stay literal,
        // while the "%" of a zone becomes "%25".
        if (!host.empty()) out += escape(host, Mode::kHost);
      }
    }
    std::string p = EscapedPath();
    // A path that does not start with "/" needs one to separate it from a host.
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    // Applies only when nothing precedes the path, that is, when neither a scheme nor an authority
    // was written.
    if (out.empty()) {
      // A first segment with ":" would read as a scheme: write it as "./seg:ment".
      std::string_view first = std::string_view(p).substr(0, p.find('/'));
      if (first.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  // An empty fragment is not written, so "x#" comes back as "x".
  if (!fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

Result<URL> Parse(std::string_view raw) {
  // The first "#" starts the fragment and parse never sees it, so a later "#" stays inside the
  // fragment.
  auto hash = raw.find('#');
  std::string_view beforeFragment = raw.substr(0, hash);
  auto u = parse(beforeFragment, false);
  if (!u) return parseError(beforeFragment, u.error());
  // A "#" with nothing after it leaves fragment empty and no trace on the URL.
  if (hash == std::string_view::npos || hash + 1 == raw.size()) return u;
  // Fragment errors quote the whole input; parse errors quote only the part before "#".
  if (auto r = setFragment(*u, raw.substr(hash + 1)); !r) return parseError(raw, r.error());
  return u;
}

Result<URL> ParseRequestURI(std::string_view raw) {
  // The text is not split at "#", so a "#" goes to parse along with the rest.
  auto u = parse(raw, true);
  if (!u) return parseError(raw, u.error());
  return u;
}

std::string PathEscape(std::string_view s) { return escape(s, Mode::kPathSegment); }

std::string QueryEscape(std::string_view s) { return escape(s, Mode::kQueryComponent); }

std::string EscapePath(std::string_view path) { return escape(path, Mode::kPath); }

// Decoding in path-segment mode checks only the escapes. Only QueryUnescape turns "+" into a
// space.
Result<std::string> PathUnescape(std::string_view s) { return unescape(s, Mode::kPathSegment); }

Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, Mode::kQueryComponent); }

std::string Values::Get(std::string_view key) const {
  const auto* vs = Find(key);
  // A missing key and a key with no values both give an empty string; otherwise only the first
  // value is returned.
  return vs == nullptr || vs->empty() ? std::string() : vs->front();
}

const std::vector<std::string>* Values::Find(std::string_view key) const {
  auto it = map_.find(key);
  // The pointer refers into map_ and stays valid only until the map changes.
  return it == map_.end() ? nullptr : &it->second;
}

// Appends, so a repeated key keeps every value in the order added.
void Values::Add(std::string key, std::string value) { map_[std::move(key)].push_back(std::move(value)); }

void Values::Set(std::string key, std::string value) {
  // Replaces all earlier values for the key with this single one.
  map_[std::move(key)] = std::vector<std::string>{std::move(value)};
}

void Values::Del(std::string_view key) {
  if (auto it = map_.find(key); it != map_.end()) map_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  // Each value becomes its own key=value pair, both query-escaped and joined by "&", in map_'s
  // iteration order.
  for (const auto& [key, values] : map_) {
    std::string k = QueryEscape(key);
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery out;
  // Parsing goes on after a bad pair, so values keeps every good pair while err reports a problem.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A pair holding ";" is dropped, and its error replaces any earlier one, while unescape errors
    // below keep the first error found.
    if (pair.find(';') != std::string_view::npos) {
      out.err = NewError("invalid semicolon separator in query");
      continue;
    }
    // Empty pairs, as in "a=1&&b=2", are skipped without an error.
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) {
      if (!out.err) out.err = key.error();
      continue;
    }
    // A pair without "=" gets an empty value: "flag" is stored as key "flag" with value "".
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) {
      if (!out.err) out.err = value.error();
      continue;
    }
    out.values.Add(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace tavermoss::base::url
