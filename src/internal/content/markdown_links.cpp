// The rule every link address of a body must pass (safeLink). The rule is stated over the
// RFC 3986 grammar, which Boost.URL parses; a body of a few dozen links paid for a full parse
// of each, so the shapes links nearly always have (site paths, http and https addresses with a
// plain host name, mailto addresses) are recognised by a scan that is certain of the answer,
// and anything else still goes to the parser.
#include "internal/content/markdown_internal.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <array>
#include <cstdint>
#include <string>

namespace tavermoss::content {
namespace {

bool isHexDigit(char c) { return isASCIIDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool startsWithFoldASCII(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFoldASCII(s.substr(0, prefix.size()), prefix);
}

// Bytes that may stand somewhere in a URI reference as they are (RFC 3986 unreserved and
// reserved characters, and "%" of a percent-escape).
constexpr std::array<bool, 256> kURIByte = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (const char c : std::string_view("-._~:/?#[]@!$&'()*+,;=%")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// The address as cmark will write it into the page: cmark percent-encodes non-ASCII
// characters, spaces and the like, so an address such as "https://de.example/Über uns" is
// judged in its encoded form. The encoding adds no delimiter, so scheme, authority and user
// information stay exactly where they were.
std::string percentEncodeForParse(std::string_view address) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(address.size() + 16);
  for (char ch : address) {
    const auto c = static_cast<unsigned char>(ch);
    if (kURIByte[c]) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

// How a byte of a path, query or fragment stands once the address is encoded for parsing.
enum class Tail : std::uint8_t {
  Fine,      // a path, query or fragment character, "/" and "?" included, or a byte the encoding
             // turns into a well-formed "%XX"
  Hash,      // "#": begins the fragment; a second one is malformed
  Percent,   // "%": well-formed only before two hexadecimal digits
  Doubtful,  // "[", "]" (allowed only in a host) and control characters: left to the parser
};

constexpr std::array<Tail, 256> kTail = [] {
  std::array<Tail, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = Tail::Doubtful;
  t[0x7F] = Tail::Doubtful;
  t['\\'] = Tail::Doubtful;
  t['['] = Tail::Doubtful;
  t[']'] = Tail::Doubtful;
  t['#'] = Tail::Hash;
  t['%'] = Tail::Percent;
  return t;
}();

// Whether s, what follows the authority of an address (or the whole of an absolute path), is
// certainly a well-formed path-abempty or path-absolute with an optional query and fragment
// once encoded. False means "not certain", never "malformed".
bool certainlyWellFormedTail(std::string_view s) {
  bool inFragment = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    switch (kTail[static_cast<unsigned char>(s[i])]) {
      case Tail::Fine: break;
      case Tail::Hash:
        if (inFragment) return false;
        inFragment = true;
        break;
      case Tail::Percent:
        if (s.size() - i < 3 || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return false;
        i += 2;
        break;
      case Tail::Doubtful: return false;
    }
  }
  return true;
}

bool plainHostByte(char c) {
  return isASCIIAlpha(c) || isASCIIDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// "//" already taken; s is the authority and everything after it. Certain when the authority
// is a non-empty registered name of letters, digits and "-._~", with an optional port of
// digits, and the rest is certainly well-formed.
bool certainlyAllowedAfterSlashes(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && plainHostByte(s[i])) ++i;
  if (i == 0) return false;
  if (i < s.size() && s[i] == ':') {
    ++i;
    while (i < s.size() && isASCIIDigit(s[i])) ++i;
  }
  if (i < s.size() && s[i] != '/' && s[i] != '?' && s[i] != '#') return false;
  return certainlyWellFormedTail(s.substr(i));
}

// True only when the address is certainly allowed; false leaves the verdict to the parse.
bool certainlyAllowed(std::string_view address) {
  if (address.empty() || address.size() > kMaxLinkBytes) return false;
  if (address.front() == '/') {
    // An absolute path on this site, never "//host".
    return (address.size() == 1 || address[1] != '/') && certainlyWellFormedTail(address);
  }
  if (startsWithFoldASCII(address, "https://")) return certainlyAllowedAfterSlashes(address.substr(8));
  if (startsWithFoldASCII(address, "http://")) return certainlyAllowedAfterSlashes(address.substr(7));
  if (startsWithFoldASCII(address, "mailto:")) {
    // The opaque form: a path that begins with no "/", and no query or fragment.
    const std::string_view rest = address.substr(7);
    return !rest.empty() && rest.front() != '/' && rest.find_first_of("?#") == std::string_view::npos &&
           certainlyWellFormedTail(rest);
  }
  return false;
}

}  // namespace

bool safeLinkByParse(std::string_view address) {
  if (address.empty() || address.size() > kMaxLinkBytes) return false;
  if (address.find_first_of(std::string_view("\0\r\n\\", 4)) != std::string_view::npos) return false;
  if (address.front() == '#') return address.size() > 1;

  // Control characters never belong in an address; the URL grammar would refuse them anyway.
  bool encode = false;
  for (char ch : address) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
    encode = encode || !kURIByte[c];
  }
  std::string encoded;
  if (encode) encoded = percentEncodeForParse(address);
  auto parsed = boost::urls::parse_uri_reference(encode ? std::string_view(encoded) : address);
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  if (u.has_userinfo()) return false;

  if (u.has_scheme()) {
    const std::string_view scheme(u.scheme().data(), u.scheme().size());
    if (equalFoldASCII(scheme, "mailto")) {
      // Only the opaque form, "mailto:someone@example.org": no "//", no query, no fragment.
      const std::string_view rest = address.substr(scheme.size() + 1);
      return !rest.empty() && rest.front() != '/' && !u.has_query() && !u.has_fragment();
    }
    if (equalFoldASCII(scheme, "https") || equalFoldASCII(scheme, "http")) {
      return u.has_authority() && !u.encoded_host().empty();
    }
    return false;
  }
  // Without a scheme only an absolute path on this site: "/x", never "//host/x" (another
  // site), "x/y" or "?q" (whose target depends on the page that shows the body).
  return address.starts_with('/') && !address.starts_with("//");
}

bool safeLink(std::string_view address) { return certainlyAllowed(address) || safeLinkByParse(address); }

}  // namespace tavermoss::content
