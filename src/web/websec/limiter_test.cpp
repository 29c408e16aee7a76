#include "web/websec/limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

namespace tavermoss::websec {
namespace {

using namespace std::chrono_literals;

int allowedInARow(Limiter& l, const std::string& key, int tries) {
  int n = 0;
  for (int i = 0; i < tries; ++i) n += l.Allow(key) ? 1 : 0;
  return n;
}

TEST(Limiter, CredentialLimitBurstThenRefill) {
  base::FakeClock clock;
  Limiter l(0.2, 8, clock);
  EXPECT_EQ(allowedInARow(l, "192.0.2.1", 9), 8) << "eight at one instant, the ninth refused";
  clock.Advance(5s);
  EXPECT_TRUE(l.Allow("192.0.2.1"));
  EXPECT_FALSE(l.Allow("192.0.2.1")) << "five seconds buy exactly one token";
  clock.Advance(40s);
  EXPECT_EQ(allowedInARow(l, "192.0.2.1", 20), 8) << "an idle bucket fills to the burst, never more";
  clock.Advance(1h);
  EXPECT_EQ(allowedInARow(l, "192.0.2.1", 20), 8);
}

TEST(Limiter, EditingLimitRefillsEvery200ms) {
  base::FakeClock clock;
  Limiter l(5, 30, clock);
  EXPECT_EQ(allowedInARow(l, "user-1", 30), 30);
  EXPECT_FALSE(l.Allow("user-1"));
  clock.Advance(199ms);
  EXPECT_FALSE(l.Allow("user-1"));
  clock.Advance(1ms);
  EXPECT_TRUE(l.Allow("user-1"));
  EXPECT_FALSE(l.Allow("user-1"));
}

TEST(Limiter, RefusedCallKeepsFractionalTokens) {
  base::FakeClock clock;
  Limiter l(0.2, 1, clock);
  ASSERT_TRUE(l.Allow("k"));
  // Refused calls in between must not move the next token's arrival.
  for (int s = 1; s < 5; ++s) {
    clock.Advance(1s);
    EXPECT_FALSE(l.Allow("k")) << s;
  }
  clock.Advance(999ms);
  EXPECT_FALSE(l.Allow("k"));
  clock.Advance(1ms);
  EXPECT_TRUE(l.Allow("k")) << "the token arrives 5 s after the last spend";
}

TEST(Limiter, ClockSteppingBackChangesNothing) {
  base::FakeClock clock;
  Limiter l(1, 2, clock);
  ASSERT_TRUE(l.Allow("k"));
  ASSERT_TRUE(l.Allow("k"));
  clock.Advance(-10s);
  EXPECT_FALSE(l.Allow("k"));
  // Back at the bucket's time plus one second: one token, as if the step never happened.
  clock.Advance(11s);
  EXPECT_TRUE(l.Allow("k"));
  EXPECT_FALSE(l.Allow("k"));
}

TEST(Limiter, KeyBounds) {
  base::FakeClock clock;
  Limiter l(1, 1, clock);
  struct Case {
    std::size_t len;
    bool allowed;
  };
  for (Case c : {Case{0, false}, Case{1, true}, Case{512, true}, Case{513, false}}) {
    EXPECT_EQ(l.Allow(std::string(c.len, 'k')), c.allowed) << c.len;
  }
  EXPECT_EQ(l.Size(), 2u) << "refused keys are never stored";
}

TEST(Limiter, FullMapEvictsTheOldestKeyOnlyForANewKey) {
  base::FakeClock clock;
  // So slow that a spent bucket stays empty for the whole test: a key that answers true
  // again must have been evicted and come back as a new, full bucket.
  Limiter l(0.001, 1, clock);
  for (std::size_t i = 0; i < Limiter::kMaxEntries; ++i) {
    ASSERT_TRUE(l.Allow("key-" + std::to_string(i)));
    clock.Advance(1ms);
  }
  ASSERT_EQ(l.Size(), Limiter::kMaxEntries);
  clock.Advance(5s);
  // A call for a stored key never evicts; it also refreshes key-0's time, so key-1 is the
  // oldest now.
  EXPECT_FALSE(l.Allow("key-0"));
  EXPECT_EQ(l.Size(), Limiter::kMaxEntries);

  EXPECT_TRUE(l.Allow("newcomer"));
  EXPECT_EQ(l.Size(), Limiter::kMaxEntries);
  EXPECT_FALSE(l.Allow("key-2")) << "key-2 is still stored";
  EXPECT_TRUE(l.Allow("key-1")) << "key-1 was evicted and returns full";
  EXPECT_TRUE(l.Allow("key-3")) << "key-1's return evicted key-3, the oldest then";
  EXPECT_FALSE(l.Allow("key-0"));
  EXPECT_FALSE(l.Allow("newcomer"));
  EXPECT_EQ(l.Size(), Limiter::kMaxEntries);
}

TEST(Limiter, RefusedNewKeyIsStored) {
  base::FakeClock clock;
  Limiter l(1, 1, clock);
  ASSERT_TRUE(l.Allow("a"));
  EXPECT_FALSE(l.Allow("a"));
  EXPECT_EQ(l.Size(), 1u);
}

TEST(Limiter, InvalidSettingsRefuseEverything) {
  base::FakeClock clock;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double rate, burst;
  };
  for (Case c : {Case{0, 8}, Case{-1, 8}, Case{nan, 8}, Case{inf, 8}, Case{1, 0.5}, Case{1, nan}, Case{1, inf}}) {
    Limiter l(c.rate, c.burst, clock);
    EXPECT_FALSE(l.Allow("k")) << c.rate << " " << c.burst;
  }
}

TEST(ClientAddressKey, AnIPv6ClientIsItsSlash64) {
  struct Case {
    const char* address;
    const char* key;
  };
  for (Case c : {
           Case{"2001:db8:1:2::1", "2001:db8:1:2::/64"},
           Case{"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
           Case{"2001:db8:1:3::1", "2001:db8:1:3::/64"},
           Case{"fe80::1%eth0", "fe80::/64"},
           Case{"192.0.2.7", "192.0.2.7"},
           Case{"::ffff:192.0.2.7", "192.0.2.7"},
           Case{"::1", "::/64"},
           Case{"not-an-address", "not-an-address"},
       }) {
    EXPECT_EQ(ClientAddressKey(c.address), c.key) << c.address;
  }
}

// What the credential limiter sees of a client that rotates through its /64: one bucket.
TEST(ClientAddressKey, OneSlash64SharesOneCredentialBucket) {
  base::FakeClock clock;
  Limiter l(0.2, 8, clock);
  int allowed = 0;
  for (int i = 0; i < 5000; ++i) {
    // Decimal digits read as hexadecimal groups: 5000 distinct addresses in one /64.
    const std::string address = "2001:db8:aa:bb:" + std::to_string(i / 1000) + ":" + std::to_string(i % 1000) + "::1";
    allowed += l.Allow(ClientAddressKey(address)) ? 1 : 0;
  }
  EXPECT_EQ(allowed, 8);
  EXPECT_EQ(l.Size(), 1u);

  EXPECT_EQ(allowedInARow(l, ClientAddressKey("2001:db8:aa:bc::1"), 9), 8) << "the next /64 is another client";
  EXPECT_EQ(allowedInARow(l, ClientAddressKey("192.0.2.7"), 9), 8);
  EXPECT_EQ(allowedInARow(l, ClientAddressKey("192.0.2.8"), 9), 8) << "each IPv4 address is its own client";
  EXPECT_EQ(allowedInARow(l, ClientAddressKey("::ffff:192.0.2.8"), 1), 0) << "the mapped form is the same client";
}

}  // namespace
}  // namespace tavermoss::websec
