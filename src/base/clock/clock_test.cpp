/*
 * Tests that the system clock reads between two wall-clock reads and is one shared instance, and
 * that the fake clock holds still, moves by exact steps, and loses no Advance made from several
 * threads at once.
 */
#include "base/clock/clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavermoss::base {
namespace {

using namespace std::chrono_literals;

TEST(SystemClock, FollowsTheWallClock) {
  const Clock& clock = SystemClock::Default();
  auto before = std::chrono::system_clock::now();
  Time now = clock.Now();
  auto after = std::chrono::system_clock::now();
  // Bounding by reads taken just before and after allows for any time that passes between the
  // calls.
  EXPECT_GE(now, std::chrono::time_point_cast<std::chrono::nanoseconds>(before));
  EXPECT_LE(now, std::chrono::time_point_cast<std::chrono::nanoseconds>(after));
  EXPECT_EQ(&SystemClock::Default(), &clock);
}

TEST(FakeClock, StandsStillUntilSetOrAdvanced) {
  FakeClock clock;
  EXPECT_EQ(clock.Now(), Time(std::chrono::sys_days(std::chrono::year(2024) / 1 / 1)));
  EXPECT_EQ(clock.Now(), clock.Now());

  clock.Advance(90s);
  EXPECT_EQ(clock.Now(), Time(std::chrono::sys_days(std::chrono::year(2024) / 1 / 1)) + 90s);
  // A negative duration moves the fake clock backwards.
  clock.Advance(-1ns);
  EXPECT_EQ(clock.Now(), Time(std::chrono::sys_days(std::chrono::year(2024) / 1 / 1)) + 90s - 1ns);

  Time later(std::chrono::sys_days(std::chrono::year(2030) / 6 / 15) + 1ns);
  clock.Set(later);
  EXPECT_EQ(clock.Now(), later);
}

TEST(FakeClock, AdvancesFromSeveralThreadsLoseNoStep) {
  FakeClock clock(Time{});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        clock.Advance(1ns);
        (void)clock.Now();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads each take a thousand one-nanosecond steps, so a race in Advance would leave less
  // than 4000ns.
  EXPECT_EQ(clock.Now(), Time{} + 4000ns);
}

}  // namespace
}  // namespace tavermoss::base
