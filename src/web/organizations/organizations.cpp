/*
 * Checks the shape of identifiers, role names, slugs and free text passed to the organization
 * service. Each check bounds the length in bytes and restricts the characters to an ASCII set, and
 * free text must also be a single line of valid UTF-8.
 */
#include "web/organizations/organizations.h"

#include "base/text/text.h"

#include <algorithm>

namespace tavermoss::organizations {

namespace {

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool ValidIdentifier(std::string_view value) {
  // Length is 8 to 128 bytes inclusive, and both letter cases are allowed.
  if (value.size() < 8 || value.size() > 128) return false;
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return lowerOrDigit(c) || (c >= 'A' && c <= 'Z') || c == '_' || c == '-'; });
}

bool ValidRoleName(std::string_view value) {
  if (value.size() < 2 || value.size() > 128) return false;
  // The first character must be a lower-case letter, so "1a" is refused while "a1" passes.
  if (value.front() < 'a' || value.front() > 'z') return false;
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return lowerOrDigit(c) || c == '.' || c == '_' || c == '-'; });
}

bool ValidSlug(std::string_view value) {
  if (value.size() < 2 || value.size() > 63) return false;
  // A slug may start with a digit but not with "-". A trailing "-", as in "a-", still passes.
  if (!lowerOrDigit(value.front())) return false;
  return std::all_of(value.begin(), value.end(), [](char c) { return lowerOrDigit(c) || c == '-'; });
}

bool Bounded(std::string_view value, std::size_t maxBytes, bool optional) {
  // Empty text is accepted only when optional. maxBytes counts bytes, not characters.
  if (value.empty()) return optional;
  // Valid UTF-8 too: every text here is stored and shown on pages, and the store refuses
  // anything else.
  return value.size() <= maxBytes && base::text::IsSingleLine(value) && base::text::ValidUTF8(value);
}

}  // namespace tavermoss::organizations
