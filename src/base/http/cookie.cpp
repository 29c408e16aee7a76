/*
 * Serializes and parses HTTP cookies. Cookie::String builds one Set-Cookie value, dropping bytes
 * not allowed in the value or path and leaving out a domain that is neither a host name nor a
 * dotted IPv4 address; a bad name gives an empty string, which SetCookie takes as nothing to add.
 * ReadCookies splits the Cookie request headers into name and value pairs.
 */
#include "base/http/cookie.h"

#include <algorithm>
#include <charconv>

namespace tavermoss::base::http {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool validName(std::string_view name) { return ValidHeaderFieldName(name); }

// Space and comma pass here; String wraps a value holding them in quotes.
bool validValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

bool validPathByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != ';'; }

// The value without its surrounding quotes, or nothing when a byte is not allowed.
std::optional<std::string_view> parseValue(std::string_view raw, bool& quoted) {
  quoted = false;
  // Quotes come off only when both ends have one and there are two or more bytes, so a lone quote
  // stays and the value is refused.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
    quoted = true;
  }
  for (char c : raw) {
    if (!validValueByte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return raw;
}

template <class Valid>
std::string keepValid(std::string_view v, Valid valid) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (valid(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

// A dotted IPv4 address of four decimal parts 0-255 without leading zeros.
bool isIPv4(std::string_view s) {
  int parts = 0;
  while (true) {
    std::size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc{} || ptr != part.data() + part.size() || value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// A host name usable as a cookie domain: letters, digits, hyphens and dots, labels of 1
// to 63 bytes, at least one letter, an optional leading dot.
bool isCookieDomainName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  if (s.front() == '.') s.remove_prefix(1);
  char last = '.';
  bool sawLetter = false;
  int partLen = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      sawLetter = true;
      ++partLen;
    } else if (c >= '0' && c <= '9') {
      ++partLen;
    } else if (c == '-') {
      if (last == '.') return false;
      ++partLen;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (partLen > 63 || partLen == 0) return false;
      partLen = 0;
    } else {
      return false;
    }
    last = c;
  }
  // The last label is checked here since only a dot ends the others; a trailing dot leaves partLen
  // 0 and passes.
  if (last == '-' || partLen > 63) return false;
  return sawLetter;
}

bool validDomain(std::string_view d) { return isCookieDomainName(d) || isIPv4(d); }

}  // namespace

std::string Cookie::String() const {
  if (!validName(Name)) return {};
  std::string out;
  out.reserve(Name.size() + Value.size() + Path.size() + Domain.size() + 110);
  out += Name;
  out.push_back('=');
  std::string value = keepValid(Value, validValueByte);
  // An empty kept value is never quoted: a value made only of semicolons is written as Name= even
  // when Quoted is set.
  if (!value.empty() && (Quoted || value.find_first_of(" ,") != std::string::npos)) {
    out.push_back('"');
    out += value;
    out.push_back('"');
  } else {
    out += value;
  }
  if (!Path.empty()) {
    out += "; Path=";
    out += keepValid(Path, validPathByte);
  }
  if (!Domain.empty() && validDomain(Domain)) {
    out += "; Domain=";
    out += Domain.front() == '.' ? std::string_view(Domain).substr(1) : std::string_view(Domain);
  }
  if (Expires) {
    out += "; Expires=";
    out += FormatHTTPTime(*Expires);
  }
  // A negative MaxAge is written as Max-Age=0 and zero writes nothing.
  if (MaxAge > 0) {
    out += "; Max-Age=";
    out += std::to_string(MaxAge);
  } else if (MaxAge < 0) {
    out += "; Max-Age=0";
  }
  if (HttpOnly) out += "; HttpOnly";
  if (Secure) out += "; Secure";
  switch (SameSite) {
    case SameSiteMode::Unset:
    case SameSiteMode::Default: break;
    case SameSiteMode::None: out += "; SameSite=None"; break;
    case SameSiteMode::Lax: out += "; SameSite=Lax"; break;
    case SameSiteMode::Strict: out += "; SameSite=Strict"; break;
  }
  return out;
}

// Counts pairs across all Cookie headers first, one more than each line's semicolons, e.g. "a=1;
// b=2" is 2; above kMaxCookies nothing is returned rather than a partial list.
std::vector<Cookie> ReadCookies(const Header& header, std::string_view name) {
  std::vector<Cookie> out;
  std::size_t pairs = 0;
  for (const Header::Field& f : header) {
    if (f.name != "Cookie") continue;
    pairs += 1 + static_cast<std::size_t>(std::count(f.value.begin(), f.value.end(), ';'));
  }
  if (pairs > kMaxCookies) return out;
  for (const Header::Field& f : header) {
    if (f.name != "Cookie") continue;
    std::string_view line = trim(f.value);
    while (!line.empty()) {
      const std::size_t semi = line.find(';');
      std::string_view part = trim(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      if (part.empty()) continue;
      const std::size_t eq = part.find('=');
      std::string_view cookieName = trim(part.substr(0, eq));
      if (!validName(cookieName)) continue;
      // An empty name keeps every valid cookie; a given name keeps each exact match, duplicates
      // included, in header order.
      if (!name.empty() && name != cookieName) continue;
      bool quoted = false;
      // A part with no '=' becomes its name with an empty value.
      auto value = parseValue(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), quoted);
      if (!value) continue;
      Cookie c;
      c.Name = std::string(cookieName);
      c.Value = std::string(*value);
      c.Quoted = quoted;
      out.push_back(std::move(c));
    }
  }
  return out;
}

void SetCookie(ResponseWriter& w, const Cookie& cookie) {
  std::string line = cookie.String();
  if (!line.empty()) w.Header().Add("Set-Cookie", line);
}

}  // namespace tavermoss::base::http
