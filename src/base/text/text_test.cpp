#include "base/text/text.h"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <string>
#include <vector>

namespace tavermoss::base::text {
namespace {

using namespace std::string_literals;

// ICU's own decoder is an independent oracle for well-formedness.
bool IcuValid(std::string_view s) {
  int32_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

TEST(ValidUTF8, AgreesWithIcuOnEveryShortSequence) {
  std::string s;
  for (int a = 0; a < 256; ++a) {
    s.assign(1, static_cast<char>(a));
    ASSERT_EQ(ValidUTF8(s), IcuValid(s)) << Quote(s);
    for (int b = 0; b < 256; ++b) {
      s.assign({static_cast<char>(a), static_cast<char>(b)});
      ASSERT_EQ(ValidUTF8(s), IcuValid(s)) << Quote(s);
    }
  }
  // Three and four bytes: every lead byte and second byte with boundary continuation bytes.
  for (int a = 0xC0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int c : {0x00, 0x7F, 0x80, 0xBF, 0xC0}) {
        s.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        ASSERT_EQ(ValidUTF8(s), IcuValid(s)) << Quote(s);
        s.push_back('\x80');
        ASSERT_EQ(ValidUTF8(s), IcuValid(s)) << Quote(s);
        s.back() = '\xC0';
        ASSERT_EQ(ValidUTF8(s), IcuValid(s)) << Quote(s);
      }
    }
  }
}

TEST(ValidUTF8, RejectsEachKindOfMalformation) {
  struct Case {
    std::string in;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii text that is longer than one word", true},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"\xEF\xBF\xBD", true},       // a literal U+FFFD is fine
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong, three bytes
      {"\xF0\x80\x80\xAF", false},  // overlong, four bytes
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xED\xBF\xBF", false},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false},  // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\x80", false},              // stray continuation
      {"abcdefgh\xE2\x82", false},  // truncated after the fast path
      {"abcdefghijklmnop\xC3", false},
      {"abcdefg\xC3\xA9ijklmnop", true},  // multi-byte across a word boundary
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.valid) << Quote(c.in);
}

TEST(ValidUTF8, EveryScalarValueRoundTrips) {
  std::string s;
  for (char32_t cp = 0; cp <= kMaxRune; ++cp) {
    s.clear();
    AppendRune(s, cp);
    Rune r = DecodeRune(s);
    if (!ValidRune(cp)) {
      ASSERT_EQ(s, kReplacement);
      continue;
    }
    ASSERT_TRUE(ValidUTF8(s));
    ASSERT_TRUE(r.valid);
    ASSERT_EQ(r.cp, cp);
    ASSERT_EQ(static_cast<size_t>(r.size), s.size());
    Rune last = DecodeLastRune("x" + s);
    ASSERT_EQ(last.cp, cp);
    ASSERT_EQ(static_cast<size_t>(last.size), s.size());
  }
  s.clear();
  AppendRune(s, 0x110000);
  EXPECT_EQ(s, kReplacement);
}

TEST(DecodeRune, InvalidAndEmpty) {
  struct Case {
    std::string in;
    char32_t cp;
    int size;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", 0xFFFD, 0, false},
      {"a", 'a', 1, true},
      {"\xC3\x28", 0xFFFD, 1, false},
      {"\xE2\x82", 0xFFFD, 1, false},
      {"\xED\xA0\x80", 0xFFFD, 1, false},
      {"\xEF\xBF\xBD", 0xFFFD, 3, true},
      {"\xF0\x9F\x98\x80rest", 0x1F600, 4, true},
  };
  for (const auto& c : cases) {
    Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.cp, c.cp) << Quote(c.in);
    EXPECT_EQ(r.size, c.size) << Quote(c.in);
    EXPECT_EQ(r.valid, c.valid) << Quote(c.in);
  }
  // From the end: a continuation byte without its lead, or a lead without its tail.
  EXPECT_EQ(DecodeLastRune("a\x80").size, 1);
  EXPECT_FALSE(DecodeLastRune("a\x80").valid);
  EXPECT_FALSE(DecodeLastRune("\xE2\x82").valid);
  EXPECT_FALSE(DecodeLastRune("\x80\x80\x80\x80\x80").valid);
  EXPECT_EQ(DecodeLastRune("").size, 0);
}

TEST(ToValidUTF8, EachInvalidRunBecomesOneReplacement) {
  struct Case {
    std::string in;
    std::string replacement;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"\xC3\x28", "\xEF\xBF\xBD", "\xEF\xBF\xBD("},
      {"a\xFF"
       "b\xC0\xAF"
       "c\xFF",
       "\xEF\xBF\xBD",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "?", "?"},  // a surrogate is three invalid bytes, one run
      {"\xF0\x90\x80"
       "a",
       "?", "?a"},                                     // truncated, then valid
      {"\xE2\x82\xE2\x82\xAC", "?", "?\xE2\x82\xAC"},  // broken euro then a whole one
      {"x\xFF\xFEy", "", "xy"},
      {"\xFF", "[]", "[]"},
      {"valid \xE2\x82\xAC text", "?", "valid \xE2\x82\xAC text"},
      {"\xEF\xBF\xBD", "?", "\xEF\xBF\xBD"},
      {"", "?", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValidUTF8(c.in, c.replacement), c.want) << Quote(c.in);
    EXPECT_TRUE(ValidUTF8(ToValidUTF8(c.in)));
  }
}

TEST(TrimSpace, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  plain  ", "plain"},
      {"\xC2\xA0\xE3\x80\x80 x y \xE2\x80\xA9\t", "x y"},          // NBSP, ideographic space, PS
      {"\xC2\x85x\xE1\x9A\x80", "x"},                              // NEL, Ogham space mark
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero width space is not White_Space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // nor the byte order mark
      {"\x1Cx\x1F", "\x1Cx\x1F"},                                  // information separators are not
      {" \x85 ", "\x85"},                                          // a bare NEL byte is invalid, kept
      {" \xA0x", "\xA0x"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
  std::string_view s = "  abc  ";
  EXPECT_EQ(TrimSpace(s).data(), s.data() + 2);  // a view into the input
}

TEST(IsWhiteSpace, MatchesTheProperty) {
  for (char32_t cp : std::initializer_list<char32_t>{0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                                                     0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(IsWhiteSpace(cp)) << static_cast<uint32_t>(cp);
  for (char32_t cp :
       std::initializer_list<char32_t>{0x00, 0x1C, 0x1F, 0x41, 0x180E, 0x200B, 0xFEFF, 0x110000, 0xFFFFFFFF})
    EXPECT_FALSE(IsWhiteSpace(cp)) << static_cast<uint32_t>(cp);
}

TEST(ToLowerSimple, MapsEachCodePointAlone) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Hello WORLD 123", "hello world 123"},
      {"\xC3\x80\xC3\x89", "\xC3\xA0\xC3\xA9"},  // ÀÉ -> àé
      {"\xC4\xB0", "i"},                         // İ -> i (simple mapping, no combining dot)
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83"},  // ΣΣ -> σσ, no final-sigma context
      {"\xE1\xBA\x9E", "\xC3\x9F"},              // ẞ -> ß
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, four bytes
      {"A\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3"},                 // invalid bytes kept as they are
      {"\xC3\x9F", "\xC3\x9F"},  // already lower
  };
  for (const auto& c : cases) EXPECT_EQ(ToLowerSimple(c.in), c.want) << Quote(c.in);
}

TEST(ToUpperSimple, MapsEachCodePointAlone) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Hello world 123", "HELLO WORLD 123"},
      {"\xC3\xA0\xC3\xA9", "\xC3\x80\xC3\x89"},  // àé -> ÀÉ
      {"\xC3\x9F", "\xC3\x9F"},                  // ß has no one-to-one upper case
      {"\xC7\x86", "\xC7\x84"},                  // dž -> DŽ
      {"a\xFF"
       "b\xC3",
       "A\xFF"
       "B\xC3"},  // invalid bytes kept as they are
  };
  for (const auto& c : cases) EXPECT_EQ(ToUpperSimple(c.in), c.want) << Quote(c.in);
}

TEST(IsSingleLine, RefusesNulCrLf) {
  EXPECT_TRUE(IsSingleLine(""));
  EXPECT_TRUE(IsSingleLine("a\tb \xE2\x80\xA8 c"));  // only NUL, CR and LF count
  EXPECT_FALSE(IsSingleLine("a\nb"));
  EXPECT_FALSE(IsSingleLine("a\rb"));
  EXPECT_FALSE(IsSingleLine("ab\0"s));
}

TEST(Quote, WritesGoStyleLiterals) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\x01\x1F\x7F"s + "\0"s, R"("\x01\x1f\x7f\x00")"},
      {"abc\xFF"
       "def",
       R"("abc\xffdef")"},
      {"\xC3\x28", R"("\xc3(")"},
      {"\xE2\x98\xBA", "\"\xE2\x98\xBA\""},  // ☺ printable, kept
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD is printable
      {"!\xC2\xA0!\xE2\x80\x80!\xE3\x80\x80!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\xC2\xAD\xE2\x80\xA8", R"("\u00ad\u2028")"},  // soft hyphen, line separator
      {"\xC2\x85", R"("\u0085")"},
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"'", R"("'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(QuoteBytes, EscapesEveryByteOutsidePrintableASCII) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"1h 30m ~", R"("1h 30m ~")"},
      {"say \"hi\" \\", R"("say \"hi\" \\")"},
      {"\n\t\x1F\x7F"s + "\0"s, R"("\x0a\x09\x1f\x7f\x00")"},
      {"\xC2\xB5s", R"("\xc2\xb5s")"},  // even a printable character, byte by byte
      {"\xEF\xBF\xBD\xFF", R"("\xef\xbf\xbd\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteBytes(c.in), c.want);
}

}  // namespace
}  // namespace tavermoss::base::text
