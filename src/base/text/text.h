// UTF-8 and Unicode helpers shared by every layer that handles text from outside:
// strict validation and repair, rune decoding and encoding, White_Space trimming, simple
// lower-casing and Go-style quoting for messages. Invalid input is never an error here:
// each function says what it does with bytes that are not UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tavermoss::base::text {

// The replacement character U+FFFD, encoded.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
inline constexpr char32_t kReplacementRune = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// True when s is well-formed UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF), no
// code point above U+10FFFF, no truncated or stray continuation bytes.
bool ValidUTF8(std::string_view s);

// s with each maximal run of bytes that do not form valid UTF-8 replaced by one
// `replacement` (which may be empty). Decoding goes byte by byte: a bad lead byte or a
// truncated sequence counts as one invalid byte, and adjacent invalid bytes form one run,
// so "\xC3\x28" becomes "\xEF\xBF\xBD(". Valid input comes back unchanged.
std::string ToValidUTF8(std::string_view s, std::string_view replacement = kReplacement);

// One decoded code point. `size` is the number of bytes it took.
struct Rune {
  char32_t cp;
  int size;
  bool valid;
};

// The first code point of s. Invalid or truncated encodings give {U+FFFD, 1, false};
// an empty s gives {U+FFFD, 0, false}. A literal, well-formed U+FFFD is valid.
Rune DecodeRune(std::string_view s);
// The last code point of s, with the same conventions as DecodeRune.
Rune DecodeLastRune(std::string_view s);

// True when cp is a Unicode scalar value (not a surrogate, not above U+10FFFF).
bool ValidRune(char32_t cp);
// Appends the UTF-8 encoding of cp; a value that is not a scalar value becomes U+FFFD.
void AppendRune(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool IsWhiteSpace(char32_t cp);
// s without the White_Space code points at its start and end. Invalid bytes are not space
// and stop the trim.
std::string_view TrimSpace(std::string_view s);

// s with every code point replaced by its simple (one-to-one) lower-case mapping; bytes that
// are not valid UTF-8 are kept as they are.
std::string ToLowerSimple(std::string_view s);
// The same with the simple upper-case mapping.
std::string ToUpperSimple(std::string_view s);

// True when s contains no NUL, CR or LF byte.
bool IsSingleLine(std::string_view s);

// True when cp is printable as Go's unicode.IsPrint defines it: a letter, mark, number,
// punctuation or symbol, or the ASCII space.
bool IsPrint(char32_t cp);

// s as a double-quoted literal, in the form Go's strconv.Quote gives: \" and \\, the
// escapes \a \b \f \n \r \t \v, \xNN (lower-case) for other control bytes, DEL and each
// invalid byte, \uNNNN or \UNNNNNNNN for other non-printable code points; printable
// code points, ASCII or not, are written as they are.
std::string Quote(std::string_view s);

// s as a double-quoted literal taken byte by byte, the form error texts quote an input in:
// printable ASCII as it is with \" and \\ escaped, every other byte (control bytes, DEL and
// each byte of a non-ASCII character) as \xNN in lower-case hexadecimal. The text shows
// exactly which bytes were given and never carries a raw control byte or invalid UTF-8.
std::string QuoteBytes(std::string_view s);

}  // namespace tavermoss::base::text
