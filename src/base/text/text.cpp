/*
 * Decodes, validates, repairs, trims, case-maps and quotes UTF-8 text held in string views.
 * Underneath sit a word-at-a-time ASCII skip and a strict multi-byte decoder. ValidUTF8,
 * ToValidUTF8, DecodeRune, TrimSpace, the case mappers and Quote pass each non-ASCII position to
 * that decoder and advance by the size it reports, which is 1 for any invalid byte. AppendRune is
 * the matching encoder used when a code point is written back, and non-ASCII classification goes
 * to ICU property lookups.
 */
#include "base/text/text.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>

namespace tavermoss::base::text {
namespace {

// One high bit per byte of a 64-bit word; a non-zero AND with a loaded word means at least one of
// its eight bytes is 0x80 or above.
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Index of the first byte at or after `from` with the high bit set, or s.size().
size_t SkipASCII(std::string_view s, size_t from) {
  size_t i = from;
  while (i + 8 <= s.size()) {
    uint64_t word;
    // memcpy loads eight bytes without assuming alignment; byte order does not matter because
    // every byte's high bit is tested.
    std::memcpy(&word, s.data() + i, 8);
    // Breaking leaves i at the word's start, so the byte loop below finds the exact first
    // non-ASCII byte inside it.
    if (word & kHighBits) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes a sequence that starts with a byte >= 0x80. Well-formedness follows the table of
// the Unicode standard (D92): the second byte's range depends on the lead byte, which is
// what rules out overlong forms, surrogates and values above U+10FFFF.
Rune DecodeMultiByte(std::string_view s) {
  // Size 1 makes callers step over only the lead byte and resynchronise on the next one, whatever
  // follows.
  constexpr Rune kInvalid{kReplacementRune, 1, false};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned char b0 = p[0];
  // 0xC0 and 0xC1 are excluded because they could only start overlong forms of ASCII; "\xC3\xA9"
  // gives (0x03 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (n < 2 || !IsContinuation(p[1])) return kInvalid;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2, true};
  }
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // lo/hi narrow the second byte: after E0 it must be A0..BF (else overlong below U+0800), after
    // ED 80..9F (else a surrogate).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    if (n < 3 || p[1] < lo || p[1] > hi || !IsContinuation(p[2])) return kInvalid;
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After F0 the second byte must be 90..BF (else overlong below U+10000), after F4 80..8F (else
    // above U+10FFFF).
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    if (n < 4 || p[1] < lo || p[1] > hi || !IsContinuation(p[2]) || !IsContinuation(p[3])) return kInvalid;
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
            4, true};
  }
  // Reached for stray continuation bytes 0x80..0xBF and for lead bytes 0xC0, 0xC1 and 0xF5..0xFF.
  return kInvalid;
}

// Space plus tab, LF, VT, FF and CR, the ASCII members of White_Space.
bool IsASCIISpace(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes exactly `digits` hex digits, most significant first and zero-padded: v = 0x7, digits = 2
// gives "07".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

}  // namespace

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (true) {
    // Only non-ASCII positions reach the decoder, and a valid sequence advances i by 2 to 4 bytes.
    i = SkipASCII(s, i);
    if (i == s.size()) return true;
    Rune r = DecodeMultiByte(s.substr(i));
    if (!r.valid) return false;
    i += static_cast<size_t>(r.size);
  }
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  // Set after a replacement so adjacent invalid bytes emit one; any valid output resets it. For
  // "\xE2\x82\xE2\x82\xAC", E2 fails and is replaced, 82 fails silently, then E2 82 AC is copied
  // whole.
  bool inInvalidRun = false;
  while (i < s.size()) {
    size_t ascii = SkipASCII(s, i);
    if (ascii > i) {
      out.append(s.data() + i, ascii - i);
      i = ascii;
      inInvalidRun = false;
      continue;
    }
    Rune r = DecodeMultiByte(s.substr(i));
    if (r.valid) {
      out.append(s.data() + i, static_cast<size_t>(r.size));
      inInvalidRun = false;
    } else if (!inInvalidRun) {
      out.append(replacement);
      inInvalidRun = true;
    }
    // An invalid result has size 1, so each bad byte is consumed even when its replacement is
    // suppressed.
    i += static_cast<size_t>(r.size);
  }
  return out;
}

Rune DecodeRune(std::string_view s) {
  // Size 0 lets callers tell an empty input from one bad byte.
  if (s.empty()) return {kReplacementRune, 0, false};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  return DecodeMultiByte(s);
}

Rune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kReplacementRune, 0, false};
  const size_t end = s.size();
  auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return {last, 1, true};
  // Walk back over at most three continuation bytes to the lead byte, then decode forward:
  // the rune counts only when it ends exactly at the end of s.
  size_t start = end - 1;
  // A sequence is at most four bytes, so its lead lies no earlier than end-4; limit bounds the
  // walk and keeps it from underflowing on short input.
  const size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  Rune r = DecodeRune(s.substr(start));
  // The decode must finish exactly at end, which rejects a truncated tail like "\xE2\x82" and a
  // surplus continuation after a complete sequence.
  if (r.valid && start + static_cast<size_t>(r.size) == end) return r;
  return {kReplacementRune, 1, false};
}

bool ValidRune(char32_t cp) { return cp <= kMaxRune && !(cp >= 0xD800 && cp <= 0xDFFF); }

// Picks 2, 3 or 4 bytes by range, and the shared final push writes the low six bits. For U+00E9
// the lead is 0xC0 | 3 = C3 and the tail 0x80 | 0x29 = A9.
void AppendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  // ASCII has already returned, so only a surrogate or a value above U+10FFFF is swapped for the
  // three-byte U+FFFD here.
  if (!ValidRune(cp)) cp = kReplacementRune;
  if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  }
  out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

bool IsWhiteSpace(char32_t cp) {
  if (cp < 0x80) return IsASCIISpace(static_cast<unsigned char>(cp));
  // Rejects values above the Unicode range before the cast to UChar32 and the ICU lookup.
  if (cp > kMaxRune) return false;
  return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

// Returns a view into s. The backward loop decodes only s[start, end), so it never reaches into
// the prefix already trimmed.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto b = static_cast<unsigned char>(s[start]);
    if (b < 0x80) {
      if (!IsASCIISpace(b)) break;
      ++start;
      continue;
    }
    Rune r = DecodeMultiByte(s.substr(start));
    // An invalid byte ends the trim, so a bare 0x85 stays while a well-formed "\xC2\x85" (NEL) is
    // trimmed.
    if (!r.valid || !IsWhiteSpace(r.cp)) break;
    start += static_cast<size_t>(r.size);
  }
  size_t end = s.size();
  while (end > start) {
    auto b = static_cast<unsigned char>(s[end - 1]);
    if (b < 0x80) {
      if (!IsASCIISpace(b)) break;
      --end;
      continue;
    }
    Rune r = DecodeLastRune(s.substr(start, end - start));
    if (!r.valid || !IsWhiteSpace(r.cp)) break;
    end -= static_cast<size_t>(r.size);
  }
  return s.substr(start, end - start);
}

namespace {

// s with every valid code point passed through map (ASCII by the table, the rest by ICU);
// bytes that are not valid UTF-8 are kept as they are.
template <class AsciiMap, class RuneMap>
std::string mapSimple(std::string_view s, AsciiMap ascii, RuneMap rune) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(ascii(b)));
      ++i;
      continue;
    }
    Rune r = DecodeMultiByte(s.substr(i));
    if (r.valid) {
      // The mapped code point is re-encoded, so the byte length can change: "\xC4\xB0" (two bytes)
      // lower-cases to "i".
      AppendRune(out, static_cast<char32_t>(rune(static_cast<UChar32>(r.cp))));
    } else {
      // r.size is 1 here, so exactly this byte is copied through unchanged.
      out.push_back(static_cast<char>(b));
    }
    i += static_cast<size_t>(r.size);
  }
  return out;
}

}  // namespace

std::string ToLowerSimple(std::string_view s) {
  return mapSimple(
      s, [](unsigned char b) { return b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b; },
      [](UChar32 cp) { return u_tolower(cp); });
}

std::string ToUpperSimple(std::string_view s) {
  return mapSimple(
      s, [](unsigned char b) { return b >= 'a' && b <= 'z' ? b - ('a' - 'A') : b; },
      [](UChar32 cp) { return u_toupper(cp); });
}

bool IsSingleLine(std::string_view s) {
  // The explicit length 3 keeps the NUL in the search set; the plain literal would end at it.
  return s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool IsPrint(char32_t cp) {
  // Printable ASCII is 0x20 (space) through 0x7E; controls and DEL are not.
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  if (!ValidRune(cp)) return false;
  // Separators such as NBSP and U+2028, format characters such as the soft hyphen, controls and
  // unassigned code points fall outside this mask, so Quote escapes them.
  constexpr uint32_t kPrintable = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & kPrintable) != 0;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    Rune r = DecodeRune(s.substr(i));
    // The invalid byte is escaped alone and the scan restarts at the next byte, so "\xC3\x28"
    // gives \xc3 followed by '('.
    if (!r.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += static_cast<size_t>(r.size);
    const char32_t cp = r.cp;
    // Checked before IsPrint, since both characters are printable and would otherwise be written
    // bare.
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
      continue;
    }
    if (IsPrint(cp)) {
      AppendRune(out, cp);
      continue;
    }
    switch (cp) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Escape width follows the value: other C0 controls and DEL take two digits, non-printable
        // code points below U+10000 (such as U+0085) four, higher ones eight.
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          AppendHex(out, cp, 2);
        } else if (cp < 0x10000) {
          out += "\\u";
          AppendHex(out, cp, 4);
        } else {
          out += "\\U";
          AppendHex(out, cp, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string QuoteBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Every byte outside 0x20..0x7E is escaped, each byte of a multi-byte character included, so
    // the result is pure printable ASCII.
    if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      AppendHex(out, c, 2);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

}  // namespace tavermoss::base::text
