/*
 * Checks each byte source against its promises through Bytes and OpaqueID. The system source draws
 * fresh bytes, the seeded stream repeats per seed, the pattern wraps across reads, the failing
 * source stops after its allowed reads, and identifiers take their prefix and alphabet.
 */
#include "base/random/random.h"

#include <gtest/gtest.h>

namespace tavermoss::base {
namespace {

TEST(SystemRandom, FillsTheWholeBufferWithFreshBytes) {
  Random& random = SystemRandom::Default();
  // Two 32-byte draws colliding, or one staying all zero, would mean the source is broken.
  auto a = Bytes(random, 32);
  auto b = Bytes(random, 32);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, std::string(32, '\0'));

  // A zero-length draw still succeeds, with an empty string.
  auto empty = Bytes(random, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(SeededRandom, IsDeterministicPerSeedAndMovesOn) {
  SeededRandom a(7), b(7), c(8);
  auto a1 = Bytes(a, 20).value();
  auto a2 = Bytes(a, 20).value();
  // Two sources with the same seed agree on their first draw, while a's second draw has moved on.
  EXPECT_EQ(a1, Bytes(b, 20).value());
  EXPECT_NE(a1, a2);
  EXPECT_NE(a1, Bytes(c, 20).value());
  EXPECT_EQ(a.Reads(), 2u);
}

TEST(FixedRandom, RepeatsItsPattern) {
  FixedRandom r("abc");
  EXPECT_EQ(Bytes(r, 5).value(), "abcab");
  // The pattern position survives the first read: 5 bytes end after "b", so the next read starts
  // at "c".
  EXPECT_EQ(Bytes(r, 4).value(), "cabc");
  EXPECT_EQ(r.Reads(), 2u);
}

TEST(FailingRandom, FailsAfterTheAllowedReads) {
  FailingRandom r(1);
  auto first = Bytes(r, 8);
  ASSERT_TRUE(first);
  auto second = Bytes(r, 8);
  // With okReads 1, the second read counts to 2, which exceeds 1, so it fails, and it is still
  // counted in Reads.
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrRandomFailed));
  EXPECT_EQ(r.Reads(), 2u);

  FailingRandom never;
  EXPECT_FALSE(Bytes(never, 1));
}

TEST(OpaqueID, PrefixAndTwentyFourURLSafeCharacters) {
  // 0xfb 0xff... encodes to "-" and "_" in the URL-safe alphabet, where standard Base64
  // would write "+" and "/".
  FixedRandom fixed(std::string("\xfb\xff\xbf", 3));
  auto id = OpaqueID(fixed, "audit_");
  ASSERT_TRUE(id) << id.error().Message();
  // The default 18 bytes are six copies of the 3-byte pattern, and each 3 bytes become 4
  // characters, so the 24 characters repeat "-_" twelve times.
  EXPECT_EQ(*id, "audit_" + std::string("-_-_-_-_-_-_-_-_-_-_-_-_"));

  SystemRandom& system = SystemRandom::Default();
  auto a = OpaqueID(system, "content_");
  ASSERT_TRUE(a);
  // 8 characters of "content_" plus 24 of Base64.
  ASSERT_EQ(a->size(), 32u);
  EXPECT_TRUE(a->starts_with("content_"));
  EXPECT_EQ(a->substr(8).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(*a, *OpaqueID(system, "content_"));

  FailingRandom failing;
  auto failed = OpaqueID(failing, "audit_");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrRandomFailed));
}

}  // namespace
}  // namespace tavermoss::base
