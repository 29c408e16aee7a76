/*
 * Tests every encoder and decoder with RFC 4648 vectors, deriving the raw and URL Base64 texts
 * from each padded one. It lists texts each decoder must refuse with ErrInvalidEncoding, one rule
 * per case. It also round-trips fixed-seed random bytes of every length from 0 to 79 through all
 * five encoder and decoder pairs.
 */
#include "base/encoding/encoding.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace tavermoss::base::encoding {
namespace {

using namespace std::string_literals;

// A byte string and the one text its encoder must produce and its decoder accept.
struct Vector {
  std::string bytes;
  std::string text;
};

// RFC 4648 section 10 test vectors, plus bytes that use the two alphabet-specific symbols.
TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  const std::vector<Vector> std = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/"},
  };
  for (const auto& v : std) {
    EXPECT_EQ(EncodeBase64Std(v.bytes), v.text);
    auto got = DecodeBase64Std(v.text);
    ASSERT_TRUE(got) << v.text;
    EXPECT_EQ(*got, v.bytes);

    // The raw form is the padded text cut at its first '='; the URL form then swaps '+' and '/'
    // for '-' and '_'.
    std::string raw = v.text.substr(0, v.text.find('='));
    EXPECT_EQ(EncodeBase64RawStd(v.bytes), raw);
    auto rawGot = DecodeBase64RawStd(raw);
    ASSERT_TRUE(rawGot) << raw;
    EXPECT_EQ(*rawGot, v.bytes);

    std::string url = raw;
    for (auto& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_EQ(EncodeBase64RawURL(v.bytes), url);
    auto urlGot = DecodeBase64RawURL(url);
    ASSERT_TRUE(urlGot) << url;
    EXPECT_EQ(*urlGot, v.bytes);
  }
}

TEST(Base64, TokenLengths) {
  // 32 bytes are 10 full groups (40 symbols) plus a 2-byte tail of 3 symbols, 43 in all. 18 bytes
  // are 6 groups, giving 24. 48 bytes are 16 groups, giving 64.
  EXPECT_EQ(EncodeBase64RawURL(std::string(32, '\xAB')).size(), 43u);
  EXPECT_EQ(EncodeBase64RawURL(std::string(18, '\x01')).size(), 24u);
  EXPECT_EQ(EncodeBase64Std(std::string(48, '\x01')).size(), 64u);
}

TEST(Base64, DecodersRefuseEverythingButTheCanonicalText) {
  using Decoder = std::function<Result<std::string>(std::string_view)>;
  struct Case {
    const char* name;
    Decoder decode;
    std::string text;
  };
  const Decoder stdPadded = DecodeBase64Std, rawStd = DecodeBase64RawStd, rawURL = DecodeBase64RawURL;
  // Each case reaches a different check. "Zm9vY" trips the 4n+1 length test and "Zh" and "Zm9" the
  // unused-bits test. "Zg=" trips the padded length test, and bytes outside the alphabet fail the
  // table lookup.
  const std::vector<Case> cases = {
      {"url: padding", rawURL, "Zg=="},
      {"url: one pad", rawURL, "Zm8="},
      {"url: plus", rawURL, "+/+/"},
      {"url: slash", rawURL, "ab/c"},
      {"url: length 4n+1", rawURL, "Zm9vY"},
      {"url: one symbol", rawURL, "A"},
      {"url: trailing bits in 2-symbol group", rawURL, "Zh"},
      {"url: trailing bits in 3-symbol group", rawURL, "Zm9"},
      {"url: newline", rawURL, "Zm9v\nYmFy"},
      {"url: carriage return", rawURL, "Zm9vYmFy\r"},
      {"url: space", rawURL, "Zm9v YmFy"},
      {"url: NUL", rawURL, "Zm9v\0"s},
      {"url: high byte", rawURL, "Zm9v\xC3\xA9"},
      {"raw std: minus", rawStd, "-_-_"},
      {"raw std: padding", rawStd, "Zg=="},
      {"raw std: trailing bits", rawStd, "Zm9vYh"},
      {"std: missing padding", stdPadded, "Zg"},
      {"std: short padding", stdPadded, "Zg="},
      {"std: three pads", stdPadded, "Z==="},
      {"std: all pads", stdPadded, "===="},
      {"std: pad inside", stdPadded, "Zg==Zm9v"},
      {"std: pad then symbol", stdPadded, "Zm=v"},
      {"std: trailing bits", stdPadded, "Zh=="},
      {"std: url alphabet", stdPadded, "-_-_"},
      {"std: newline", stdPadded, "Zm9v\n"},
  };
  for (const auto& c : cases) {
    auto got = c.decode(c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(ErrInvalidEncoding)) << c.name;
  }
  auto err = DecodeBase64RawURL("Zm9v!mFy");
  ASSERT_FALSE(err);
  // Byte 4 is the '!', the first character outside the URL alphabet.
  EXPECT_EQ(err.error().Message(), "encoding: illegal base64 data at input byte 4");
}

TEST(Base32, EncodesAndDecodesTheStandardVectors) {
  const std::vector<Vector> vectors = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(EncodeBase32(v.bytes), v.text);
    auto got = DecodeBase32(v.text);
    ASSERT_TRUE(got) << v.text;
    EXPECT_EQ(*got, v.bytes);
  }
}

TEST(Base32, RecoveryCodeShape) {
  // 16 bytes are 26 symbols; the last symbol carries 2 unused bits, which decoding ignores,
  // so the four symbols that differ only there decode to the same bytes.
  const std::string bytes(16, '\xFF');
  const std::string text = EncodeBase32(bytes);
  ASSERT_EQ(text.size(), 26u);
  EXPECT_EQ(text.back(), '4');  // 0b11100: the unused bits are zero when encoding
  for (char last : {'4', '5', '6', '7'}) {
    std::string variant = text;
    variant.back() = last;
    auto got = DecodeBase32(variant);
    ASSERT_TRUE(got) << variant;
    EXPECT_EQ(*got, bytes);
  }
  // Only 26 symbols give 16 bytes.
  for (size_t n : {24u, 25u, 27u, 28u}) {
    auto got = DecodeBase32(std::string(n, 'A'));
    EXPECT_TRUE(!got || got->size() != 16) << n;
  }
}

TEST(Base32, RefusesOtherAlphabetsPaddingAndImpossibleLengths) {
  // "M1" and "M8" use digits missing from the alphabet, and "MZXW6YTBO" leaves a final group of 1
  // symbol.
  for (std::string text : {"MY======", "my", "MZXW6YQ=", "M1", "M8", "MZXW-6YTB", "MZXW 6YTB", "MZXW6YTB\n", "M", "MZX",
                           "MZXW6Y", "MZXW6YTBO"}) {
    auto got = DecodeBase32(text);
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(got.error().Is(ErrInvalidEncoding));
  }
}

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  EXPECT_EQ(EncodeHex("foobar"), "666f6f626172");
  EXPECT_EQ(EncodeHex("\x00\xAB\xFF"s), "00abff");
  EXPECT_EQ(EncodeHex(""), "");
  for (std::string text : {"00abff", "00ABFF", "00aBfF"}) {
    auto got = DecodeHex(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, "\x00\xAB\xFF"s);
  }
  auto odd = DecodeHex("abc");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(), "encoding: odd length hex string");
  for (std::string text : {"0g", "g0", " 00", "0x00", "zz", "ab\n"}) {
    auto got = DecodeHex(text);
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(got.error().Is(ErrInvalidEncoding));
  }
  EXPECT_EQ(DecodeHex("ab0g").error().Message(), "encoding: illegal hex data at input byte 3");
}

TEST(Encodings, RoundTripEveryLength) {
  // A fixed seed gives the same bytes on every run. Lengths 0 to 79 cover every tail size of
  // Base64's 3-byte groups and base32's 5-byte groups.
  std::mt19937 rng(7);
  for (size_t n = 0; n < 80; ++n) {
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    EXPECT_EQ(*DecodeBase64Std(EncodeBase64Std(bytes)), bytes);
    EXPECT_EQ(*DecodeBase64RawStd(EncodeBase64RawStd(bytes)), bytes);
    EXPECT_EQ(*DecodeBase64RawURL(EncodeBase64RawURL(bytes)), bytes);
    EXPECT_EQ(*DecodeBase32(EncodeBase32(bytes)), bytes);
    EXPECT_EQ(*DecodeHex(EncodeHex(bytes)), bytes);
  }
}

}  // namespace
}  // namespace tavermoss::base::encoding
