// Percent-encoding of URL parts and the decoding of queries and URL-encoded forms.
#pragma once

#include "base/error/error.h"

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::base::http {

// Queries and forms with more pairs than this are refused as a whole: each pair costs
// memory, and a form body may be large.
inline constexpr std::size_t kMaxQueryParams = 10000;

// Decodes a query component: "%XX" escapes and "+" as a space. A "%" not followed by two
// hexadecimal digits is an error (`invalid URL escape "%zz"`).
Result<std::string> QueryUnescape(std::string_view s);
// Decodes a path: "%XX" escapes; "+" stays. Bad escapes are errors as above.
Result<std::string> PathUnescape(std::string_view s);
// Encodes text for a query component: unreserved characters stay, a space becomes "+",
// every other byte "%XX".
std::string QueryEscape(std::string_view s);
// Encodes text for one path segment ("/" is escaped).
std::string PathEscape(std::string_view s);
// Encodes a whole path for a request target or Location: "/" and the characters a path
// may hold stay; "?", "#", spaces, controls and non-ASCII bytes are escaped.
std::string EscapePath(std::string_view path);

// Decoded query or form values: each key maps to its values in the order they came.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of the key, or "" when there is none.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  // All values of the key (empty when absent).
  const std::vector<std::string>& All(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  // "a=1&b=2" with keys sorted and each part escaped by QueryEscape.
  std::string Encode() const;

  std::size_t Size() const { return map_.size(); }
  bool Empty() const { return map_.empty(); }
  const Map& Entries() const { return map_; }
  auto begin() const { return map_.begin(); }
  auto end() const { return map_.end(); }

 private:
  Map map_;
};

// Decodes "k=v&k2=v2" into `into`, adding to what it holds. Pairs are separated by "&"
// only; a pair holding ";" is skipped with the error "invalid semicolon separator in
// query"; a pair with a bad escape is skipped with that escape's error; empty pairs are
// skipped silently. Every good pair is kept, so a caller that tolerates malformed input
// can ignore the result. More than kMaxQueryParams pairs add nothing and fail.
Result<void> ParseQuery(std::string_view query, Values& into);

}  // namespace tavermoss::base::http
