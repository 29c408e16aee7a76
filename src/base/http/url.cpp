/*
 * Decodes percent-escapes in query and path text, forwards the escaping functions to base/url, and
 * builds Values and ParseQuery on top of them. One decoder, unescape, serves both QueryUnescape
 * (plus means space) and PathUnescape (plus stays). ParseQuery splits on '&', decodes each key and
 * value with QueryUnescape and stores them through Values::Add. It keeps storing good pairs after
 * a bad one and reports only the first error. Values holds a sorted map from key to a list of
 * values, so Encode emits keys in sorted order and each key's values in insertion order.
 */
#include "base/http/url.h"

#include "base/text/text.h"
#include "base/url/url.h"

#include <algorithm>
#include <optional>

namespace tavermoss::base::http {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Precondition: c has passed isHex; any other character is treated as an uppercase letter.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  // When nothing needs decoding, the input is copied out without the per-character loop; for paths
  // a '+' alone does not force the loop.
  if (s.find('%') == std::string_view::npos && (!plusIsSpace || s.find('+') == std::string_view::npos)) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // The check i + 2 >= size means fewer than two characters follow the '%'. The error quotes
      // up to three bytes starting at the '%', so "ab%4" reports "%4".
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return Error::New("invalid URL escape " + text::QuoteBytes(s.substr(i, 3)));
      }
      // Example: "%2f" gives 2<<4 | 15 = 47, which is '/'. Any byte value, NUL included, can come
      // out.
      out.push_back(static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2])));
      // Skip the two hex digits; the loop's ++i moves past the second one.
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A static empty vector lets All return a reference for an absent key without inserting it into
// the map.
const std::vector<std::string>& emptyList() {
  static const std::vector<std::string> empty;
  return empty;
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }
Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }
std::string QueryEscape(std::string_view s) { return url::QueryEscape(s); }
std::string PathEscape(std::string_view s) { return url::PathEscape(s); }
std::string EscapePath(std::string_view path) { return url::EscapePath(path); }

std::string Values::Get(std::string_view key) const {
  auto it = map_.find(key);
  if (it == map_.end() || it->second.empty()) return {};
  return it->second.front();
}

bool Values::Has(std::string_view key) const { return map_.find(key) != map_.end(); }

const std::vector<std::string>& Values::All(std::string_view key) const {
  auto it = map_.find(key);
  return it == map_.end() ? emptyList() : it->second;
}

void Values::Set(std::string_view key, std::string_view value) {
  // operator[] creates the key when it is absent; assign replaces all earlier values with exactly
  // one.
  auto& list = map_[std::string(key)];
  list.assign(1, std::string(value));
}

void Values::Add(std::string_view key, std::string_view value) {
  auto it = map_.find(key);
  // Lookup takes a string_view through the transparent comparator, so a std::string key is built
  // only on insertion.
  if (it == map_.end()) it = map_.emplace(std::string(key), std::vector<std::string>{}).first;
  it->second.emplace_back(value);
}

void Values::Del(std::string_view key) {
  auto it = map_.find(key);
  if (it != map_.end()) map_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, list] : map_) {
    const std::string k = QueryEscape(key);
    for (const std::string& v : list) {
      // The separator goes before every pair except the first, so the output has no leading or
      // trailing '&'.
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

Result<void> ParseQuery(std::string_view query, Values& into) {
  // n separators mean n+1 pairs, so kMaxQueryParams separators is one pair too many and the whole
  // query is refused before anything is stored. Empty pairs count as well.
  if (static_cast<std::size_t>(std::count(query.begin(), query.end(), '&')) >= kMaxQueryParams) {
    return Error::New("number of URL query parameters exceeded limit");
  }
  std::optional<Error> first;
  auto keep = [&](Error e) {
    if (!first) first = std::move(e);
  };
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // With no '&' left, the remainder becomes empty and ends the loop after this pair.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      keep(Error::New("invalid semicolon separator in query"));
      continue;
    }
    // Empty pairs, as from "&&", are dropped without an error.
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // Without '=', eq is npos, so the whole pair is the key and the value is empty. Only the first
    // '=' splits, so "a=b=c" gives the value "b=c".
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) {
      keep(key.error());
      continue;
    }
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) {
      keep(value.error());
      continue;
    }
    into.Add(*key, *value);
  }
  // The first error is returned even though the good pairs are already in into.
  if (first) return *first;
  return Ok();
}

}  // namespace tavermoss::base::http
