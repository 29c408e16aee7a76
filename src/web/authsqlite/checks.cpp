/*
 * Implements the validators and time conversions declared in checks.h, each a pure function of its
 * arguments with no shared state. The two ASCII class helpers compare byte ranges directly, so
 * every byte of a multi-byte UTF-8 sequence fails the alphabet checks of opaqueID, safeName and
 * slugValue. text and normalize hand their UTF-8 work to base::text, and the time functions hand
 * theirs to base::timefmt.
 */
#include "web/authsqlite/checks.h"

#include "base/text/text.h"
#include "base/timefmt/timefmt.h"

#include <algorithm>

namespace tavermoss::authsqlite {

namespace {

bool asciiLower(char c) { return c >= 'a' && c <= 'z'; }
bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool text(std::string_view value, std::size_t maxBytes, bool optional) {
  // Emptiness is decided before the size bound, so an optional empty value passes even with
  // maxBytes 0.
  if (value.empty()) return optional;
  // The three conditions are joined with &&, so the cheap byte-count test runs before the UTF-8
  // and single-line scans.
  return value.size() <= maxBytes && base::text::ValidUTF8(value) && base::text::IsSingleLine(value);
}

std::string normalize(std::string_view value) { return base::text::ToLowerSimple(base::text::TrimSpace(value)); }

bool opaqueID(std::string_view value) {
  if (value.size() < 8 || value.size() > 128) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    // Upper-case letters are allowed only here; safeName and slugValue accept lower case only.
    return asciiLower(c) || (c >= 'A' && c <= 'Z') || asciiDigit(c) || c == '_' || c == '-';
  });
}

bool safeName(std::string_view value) {
  if (value.empty() || value.size() > 128) return false;
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return asciiLower(c) || asciiDigit(c) || c == '.' || c == '_' || c == '-'; });
}

bool slugValue(std::string_view value) {
  if (value.size() < 2 || value.size() > 63) return false;
  // Only the first byte gets this extra rule, so a trailing hyphen passes while a leading one
  // fails.
  if (!asciiLower(value.front()) && !asciiDigit(value.front())) return false;
  return std::all_of(value.begin(), value.end(), [](char c) { return asciiLower(c) || asciiDigit(c) || c == '-'; });
}

bool zeroDigest(const auth::Digest& digest) {
  return std::all_of(digest.begin(), digest.end(), [](std::uint8_t b) { return b == 0; });
}

// Both overloads count bytes, so 16 and 1024 pass and 15 and 1025 fail, whatever the contents.
bool boundedCredentialID(std::span<const std::uint8_t> id) { return id.size() >= 16 && id.size() <= 1024; }
bool boundedCredentialID(std::string_view id) { return id.size() >= 16 && id.size() <= 1024; }

bool unset(base::Time t) { return base::timefmt::IsZero(t); }

std::int64_t unixSeconds(base::Time t) { return base::timefmt::UnixSeconds(t); }

base::Result<base::Time> timeFromUnix(std::int64_t seconds) { return base::timefmt::FromUnixSeconds(seconds); }

}  // namespace tavermoss::authsqlite
