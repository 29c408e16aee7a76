/*
 * Exercises the CBOR decoder: a map of every accepted kind is read back through Find and Int, each
 * input in a table of things authenticators never send must fail with ErrInvalid, nesting is tried
 * right at and just past kMaxDepth, and DecodeFirst must report its item's length and leave the
 * rest.
 */
#include "base/webauthn/cbor.h"

#include <gtest/gtest.h>

namespace tavermoss::base::webauthn::cbor {
namespace {

// Lets inputs be written byte by byte; each int is narrowed to char, so only values 0 to 255 are
// meaningful.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(CborDecode, ReadsTheItemsWebAuthnUses) {
  // {1: 2, 3: -7, -1: 1, -2: h'0102', "fmt": "none", "a": [true, false, null], "big": 2^64-1}
  const std::string in = bytes({0xA7, 0x01, 0x02, 0x03, 0x26, 0x20, 0x01, 0x21, 0x42, 0x01, 0x02, 0x63, 'f',
                                'm',  't',  0x64, 'n',  'o',  'n',  'e',  0x61, 'a',  0x83, 0xF5, 0xF4, 0xF6,
                                0x63, 'b',  'i',  'g',  0x1B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  auto v = Decode(in);
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_EQ(v->Type, Kind::Map);
  EXPECT_EQ(v->MapSize(), 7u);
  EXPECT_EQ(v->Find(1)->Int(), 2);
  // Int maps a Negative item's n to -1 - n, so -7 is stored as n = 6.
  EXPECT_EQ(v->Find(3)->Int(), -7);
  EXPECT_EQ(v->Find(-1)->Int(), 1);
  EXPECT_EQ(v->Find(-2)->Bytes, bytes({1, 2}));
  EXPECT_EQ(v->Find("fmt")->Bytes, "none");
  EXPECT_EQ(v->Find("fmt")->Type, Kind::Text);
  const Value* a = v->Find("a");
  ASSERT_EQ(a->Items.size(), 3u);
  EXPECT_TRUE(a->Items[0].Boolean);
  EXPECT_EQ(a->Items[2].Type, Kind::Null);
  // Beyond int64: kept, but not an Int.
  EXPECT_EQ(v->Find("big")->Number, UINT64_MAX);
  EXPECT_FALSE(v->Find("big")->Int());
  EXPECT_EQ(v->Find(4), nullptr);
  EXPECT_EQ(v->Find("missing"), nullptr);
}

TEST(CborDecode, NegativeIntegersReachInt64Bounds) {
  // With -1 - n, n = INT64_MAX gives exactly INT64_MIN; one more and the item still decodes, but
  // Int has no result.
  auto min = Decode(bytes({0x3B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  ASSERT_TRUE(min);
  EXPECT_EQ(min->Int(), INT64_MIN);
  auto below = Decode(bytes({0x3B, 0x80, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(below);
  EXPECT_FALSE(below->Int());
  // -257 is -1 - 256, so n here is 256.
  EXPECT_EQ(Decode(bytes({0x39, 0x01, 0x00}))->Int(), -257);
}

TEST(CborDecode, RefusesWhatAuthenticatorsNeverSend) {
  struct Case {
    const char* name;
    std::string in;
  };
  // Each case must fail with ErrInvalid itself, not just fail, so callers that test for that code
  // catch every one; the "announcing" cases declare more content than the input holds.
  const Case cases[] = {
      {"empty", ""},
      {"indefinite byte string", bytes({0x5F, 0x41, 0x00, 0xFF})},
      {"indefinite text", bytes({0x7F, 0x61, 'a', 0xFF})},
      {"indefinite array", bytes({0x9F, 0x01, 0xFF})},
      {"indefinite map", bytes({0xBF, 0x01, 0x02, 0xFF})},
      {"lone break", bytes({0xFF})},
      {"tag", bytes({0xC0, 0x61, 'a'})},
      {"half float", bytes({0xF9, 0x3C, 0x00})},
      {"double", bytes({0xFB, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"undefined", bytes({0xF7})},
      {"one-byte simple value", bytes({0xF8, 0x20})},
      {"unassigned simple value", bytes({0xE0})},
      {"reserved additional info", bytes({0x1C})},
      {"truncated integer", bytes({0x19, 0x01})},
      {"truncated byte string", bytes({0x43, 0x01, 0x02})},
      {"truncated array", bytes({0x82, 0x01})},
      {"truncated map", bytes({0xA1, 0x01})},
      {"repeated integer key", bytes({0xA2, 0x01, 0x02, 0x01, 0x03})},
      {"repeated text key", bytes({0xA2, 0x61, 'k', 0x01, 0x61, 'k', 0x02})},
      {"byte-string key", bytes({0xA1, 0x41, 0x00, 0x01})},
      {"array key", bytes({0xA1, 0x80, 0x01})},
      {"text not UTF-8", bytes({0x62, 0xC3, 0x28})},
      {"array announcing 2^64-1 items", bytes({0x9B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"map announcing 2^63 pairs", bytes({0xBB, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01})},
      {"byte string announcing 2^64-1 bytes", bytes({0x5B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00})},
      {"trailing byte", bytes({0x01, 0x00})},
  };
  for (const auto& c : cases) {
    auto v = Decode(c.in);
    // ASSERT stops at the first wrongly accepted case, so error() is never read from a success.
    ASSERT_FALSE(v) << c.name;
    EXPECT_TRUE(v.error().Is(ErrInvalid)) << c.name << ": " << v.error().Message();
  }
}

TEST(CborDecode, NestingIsLimited) {
  // depth copies of the opening byte around one integer byte: for kMaxDepth 16 that is 17 bytes
  // and is accepted, while 17 openings are refused.
  auto nested = [](int depth) { return std::string(static_cast<size_t>(depth), '\x81') + std::string(1, '\x01'); };
  EXPECT_TRUE(Decode(nested(kMaxDepth)));
  EXPECT_FALSE(Decode(nested(kMaxDepth + 1)));
  // Empty containers close at once and never count against the limit.
  EXPECT_TRUE(Decode(std::string(static_cast<size_t>(kMaxDepth), '\x81') + std::string(1, '\x80')));

  // A megabyte of nesting is refused without recursing through it.
  EXPECT_FALSE(Decode(std::string(1 << 20, '\x81')));
}

TEST(CborDecode, DecodeFirstReportsTheItemsLength) {
  size_t used = 0;
  const std::string in = bytes({0xA1, 0x01, 0x42, 0xAA, 0xBB, 0xEE, 0xFF});
  auto v = DecodeFirst(in, used);
  ASSERT_TRUE(v) << v.error().Message();
  // The map spans 5 of the 7 bytes; the last two are left for the caller.
  EXPECT_EQ(used, 5u);
  EXPECT_EQ(v->Find(1)->Bytes, bytes({0xAA, 0xBB}));

  // On failure consumed is reset to 0 instead of keeping the 5 from the call above.
  EXPECT_FALSE(DecodeFirst(bytes({0xA1, 0x01}), used));
  EXPECT_EQ(used, 0u);
}

}  // namespace
}  // namespace tavermoss::base::webauthn::cbor
