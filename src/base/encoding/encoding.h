// Binary-to-text encodings: Base64 (RFC 4648 sections 4 and 5), base32 (section 6) and
// hexadecimal. Bytes travel in std::string. Every decoder accepts only the one canonical
// text of its form: no white space or line breaks, no characters of another alphabet, no
// padding where the form has none and exact padding where it has, no impossible lengths.
// Decoders return base::Result<std::string>; the error carries ErrInvalidEncoding and says
// which input byte is wrong.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace tavermoss::base::encoding {

inline constexpr ErrorCode ErrInvalidEncoding{"encoding: invalid input"};

// Base64, standard alphabet ("+", "/"), padded with "=" to a multiple of 4.
std::string EncodeBase64Std(std::string_view bytes);
Result<std::string> DecodeBase64Std(std::string_view text);

// Base64, standard alphabet, without padding.
std::string EncodeBase64RawStd(std::string_view bytes);
Result<std::string> DecodeBase64RawStd(std::string_view text);

// Base64, URL-safe alphabet ("-", "_"), without padding: tokens, identifiers, cookies.
std::string EncodeBase64RawURL(std::string_view bytes);
Result<std::string> DecodeBase64RawURL(std::string_view text);

// The Base64 decoders also refuse a last symbol whose unused low bits are not zero, so each
// byte string has exactly one accepted text.

// base32, standard upper-case alphabet ("A"-"Z", "2"-"7"), without padding.
std::string EncodeBase32(std::string_view bytes);
// Refuses lower case, "=", and lengths no byte string encodes to (a final group of 1, 3 or 6
// symbols). The bits left over in the last symbol are ignored, as RFC 4648 decoders commonly
// do: a 16-byte recovery code is 26 symbols, whose last symbol carries 2 unused bits.
Result<std::string> DecodeBase32(std::string_view text);

// Hexadecimal, two lower-case digits per byte, high half first.
std::string EncodeHex(std::string_view bytes);
// Accepts upper- and lower-case digits; refuses an odd length and any other character.
// Callers that require lower case (digests used as keys) check the text themselves.
Result<std::string> DecodeHex(std::string_view text);

}  // namespace tavermoss::base::encoding
