// The checks that every operation of the identity store applies to its whole input before
// it touches the database, and the storage form of times. Shared by the operation files of
// this package.
#pragma once

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "web/auth/auth.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavermoss::authsqlite {

// Free text: non-empty (or empty when optional), at most maxBytes bytes, valid UTF-8, and
// without NUL, CR or LF. Other control characters, tabs included, pass.
bool text(std::string_view value, std::size_t maxBytes, bool optional);

// The form of a user name or e-mail address used for every lookup by identifier: Unicode
// white space trimmed from both ends, the rest lower-cased code point by code point.
std::string normalize(std::string_view value);

// A stored identifier: 8 to 128 bytes, each an ASCII letter, digit, "_" or "-".
bool opaqueID(std::string_view value);

// A role, permission, audit action or resource-type name: 1 to 128 bytes, each a lower-case
// ASCII letter, digit, ".", "_" or "-".
bool safeName(std::string_view value);

// An organization slug: 2 to 63 bytes, the first a lower-case ASCII letter or digit, each
// a lower-case ASCII letter, digit or "-".
bool slugValue(std::string_view value);

// True when every byte is zero. A zero digest is never accepted as a key.
bool zeroDigest(const auth::Digest& digest);

// A passkey credential ID of 16 to 1024 bytes.
bool boundedCredentialID(std::span<const std::uint8_t> id);
bool boundedCredentialID(std::string_view id);

// True for the unset time.
bool unset(base::Time t);

// Times are stored as whole Unix seconds; the fraction is dropped.
std::int64_t unixSeconds(base::Time t);

// A stored Unix-seconds value as a time in UTC; a value outside the representable range
// is a stored record that fails its check.
base::Result<base::Time> timeFromUnix(std::int64_t seconds);

}  // namespace tavermoss::authsqlite
