// HTTP header fields: an ordered multimap whose names compare case-insensitively. Names
// are stored in canonical form ("content-type" becomes "Content-Type"), as the rest of the
// code base spells them; a name that is not a valid token is kept exactly as given.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::base::http {

// The canonical spelling of a header name: the first letter and every letter after a
// hyphen upper-case, the rest lower-case. A name holding a byte that is not a token
// character (a space, a colon, a control byte) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// True for a non-empty header name made only of token characters.
bool ValidHeaderFieldName(std::string_view name);

// True for a byte allowed in a token (field names, cookie names, methods).
bool IsTokenChar(unsigned char c);

// "Mon, 02 Jan 2006 15:04:05 GMT": the date form of Date, Expires and cookie expiries,
// always in UTC.
std::string FormatHTTPTime(std::chrono::system_clock::time_point t);

class Header {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value under the name, or "" when there is none.
  std::string Get(std::string_view name) const;
  // Every value under the name, in the order they were added.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value under the name with this one.
  void Set(std::string_view name, std::string_view value);
  // Appends one more value under the name.
  void Add(std::string_view name, std::string_view value);
  // Removes every value under the name.
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  // All fields in the order they were added (names canonical).
  const std::vector<Field>& Fields() const { return fields_; }
  std::size_t Size() const { return fields_.size(); }
  bool Empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace tavermoss::base::http
