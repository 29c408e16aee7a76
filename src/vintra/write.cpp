#include "vintra/write.h"

#include "base/text/text.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavermoss::vintra {
namespace {

namespace text = base::text;

using text::kReplacement;

// The raw write every writer ends in: one call, the sink's error unchanged, a short count
// without an error turned into ErrShortWrite.
base::Result<void> writeRaw(Sink* w, std::string_view data) {
  if (w == nullptr) return base::Error(ErrNilWriter);
  auto n = w->Write(data);
  if (!n) return n.error();
  if (*n < data.size()) return base::Error(ErrShortWrite);
  return base::Ok();
}

// Repairs text for output: each maximal run of invalid UTF-8 becomes one U+FFFD, then each
// NUL byte becomes U+FFFD. Valid text without NUL is returned as is, without a copy; a
// repaired text lives in buf.
std::string_view normalize(std::string_view s, std::string& buf) {
  const bool valid = text::ValidUTF8(s);
  if (valid && s.find('\0') == std::string_view::npos) return s;
  std::string repaired = valid ? std::string(s) : text::ToValidUTF8(s, kReplacement);
  buf.clear();
  buf.reserve(repaired.size());
  for (char c : repaired) {
    if (c == '\0') {
      buf.append(kReplacement);
    } else {
      buf.push_back(c);
    }
  }
  return buf;
}

// The five characters that may end a text, attribute value or address early, indexed by
// byte; 0 means the byte is written as is.
constexpr std::array<std::uint8_t, 256> kEscapeIndex = [] {
  std::array<std::uint8_t, 256> t{};
  t['&'] = 1;
  t['\''] = 2;
  t['<'] = 3;
  t['>'] = 4;
  t['"'] = 5;
  return t;
}();
constexpr std::array<std::string_view, 6> kEscapes = {"", "&amp;", "&#39;", "&lt;", "&gt;", "&#34;"};

// Index of the first byte at or after i that must be escaped, or n. Blocks of 16 bytes
// are tested at once where SSE2 is available (every x86-64): page text is mostly long
// runs with nothing to escape.
std::size_t nextSpecial(const unsigned char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i apos = _mm_set1_epi8('\'');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i quot = _mm_set1_epi8('"');
  for (; i + 16 <= n; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, amp), _mm_cmpeq_epi8(b, apos)),
                                                  _mm_or_si128(_mm_cmpeq_epi8(b, lt), _mm_cmpeq_epi8(b, gt))),
                                     _mm_cmpeq_epi8(b, quot));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < n && kEscapeIndex[p[i]] == 0) ++i;
  return i;
}

// Escapes in one left-to-right scan and writes the result in one call. Text with nothing
// to escape is written without a copy.
base::Result<void> writeEscaped(Sink* w, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = nextSpecial(p, 0, n);
  if (i == n) return writeRaw(w, s);

  std::string out;
  out.reserve(n + n / 8 + 8);
  std::size_t start = 0;
  while (i < n) {
    out.append(s.data() + start, i - start);
    out.append(kEscapes[kEscapeIndex[p[i]]]);
    start = i + 1;
    i = nextSpecial(p, start, n);
  }
  out.append(s.data() + start, n - start);
  return writeRaw(w, out);
}

// Room for the decimal form of any 64-bit integer, sign included.
using IntBuf = std::array<char, 24>;

// The text of a value: a trusted value's text, a text itself, an integer's decimal form
// (written into buf).
std::string_view textOf(const Value& v, IntBuf& buf) {
  if (v.kind() != Value::Kind::Int) return v.text();
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v.integer());
  (void)ec;  // cannot fail: the buffer holds any int64
  return std::string_view(buf.data(), static_cast<std::size_t>(end - buf.data()));
}

base::Result<void> writeValueEscaped(Sink* w, const Value& v) {
  IntBuf ib;
  std::string buf;
  return writeEscaped(w, normalize(textOf(v, ib), buf));
}

// Browsers skip U+FEFF around an address as they skip white space, although it is not
// White_Space; both are trimmed, in any mix, from both ends.
bool trimmedRune(const text::Rune& r) { return r.valid && (text::IsWhiteSpace(r.cp) || r.cp == 0xFEFF); }

std::string_view trimURL(std::string_view s) {
  for (auto r = text::DecodeRune(s); trimmedRune(r); r = text::DecodeRune(s)) {
    s.remove_prefix(static_cast<std::size_t>(r.size));
  }
  for (auto r = text::DecodeLastRune(s); trimmedRune(r); r = text::DecodeLastRune(s)) {
    s.remove_suffix(static_cast<std::size_t>(r.size));
  }
  return s;
}

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool schemeSyntax(std::string_view s) {
  if (s.empty() || !asciiLetter(s.front())) return false;
  for (char c : s.substr(1)) {
    if (!asciiLetter(c) && !asciiDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

base::Error refuse(std::string scheme, std::string reason) {
  return URLSafetyError{std::move(scheme), std::move(reason)}.AsError();
}

// The address check: returns the address to write (normalised and trimmed, pointing into
// raw or buf) or the refusal.
base::Result<std::string_view> checkURL(std::string_view raw, std::string& buf) {
  std::string_view s = trimURL(normalize(raw, buf));

  // Bytes below 0x80 are whole code points in valid UTF-8, so a byte scan finds every
  // C0 control and DEL; code points from U+0080 up pass.
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return refuse({}, "control characters are not allowed");
  }

  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return s;
  const std::string_view scheme = s.substr(0, colon);
  // A "/", "?" or "#" before the first colon makes the colon part of a path, query or
  // fragment: a relative reference.
  if (scheme.find_first_of("/?#") != std::string_view::npos) return s;

  if (!schemeSyntax(scheme)) return refuse({}, "ambiguous scheme syntax");
  std::string lower = asciiLower(scheme);
  if (lower == "http" || lower == "https" || lower == "mailto" || lower == "tel") return s;
  return refuse(std::move(lower), {});
}

}  // namespace

std::string URLSafetyError::Error() const {
  std::string out(ErrUnsafeURL.Text());
  if (!Scheme.empty()) {
    out.append(": scheme ").append(text::Quote(Scheme)).append(" is not allowed");
  } else if (!Reason.empty()) {
    out.append(": ").append(Reason);
  }
  return out;
}

base::Error URLSafetyError::AsError() const { return base::Error::WithPayload(Error(), *this, &ErrUnsafeURL); }

base::Result<void> WriteString(Sink* w, std::string_view text) { return writeRaw(w, text); }

base::Result<void> WriteText(Sink* w, Value v) {
  if (v.kind() == Value::Kind::HTML) return writeRaw(w, v.text());
  return writeValueEscaped(w, v);
}

base::Result<void> WriteRCDATA(Sink* w, Value v) { return writeValueEscaped(w, v); }

base::Result<void> WriteAttr(Sink* w, Value v) { return writeValueEscaped(w, v); }

base::Result<void> WriteURL(Sink* w, Value v) {
  if (v.kind() == Value::Kind::URL) return writeValueEscaped(w, v);
  IntBuf ib;
  std::string buf;
  auto accepted = checkURL(textOf(v, ib), buf);
  if (!accepted) return accepted.error();
  return writeEscaped(w, *accepted);
}

}  // namespace tavermoss::vintra
