/*
 * Checks that Slots never hands out more than its capacity. A waiter whose context is canceled or
 * has timed out gets that context's error, and a released permit passes to a blocked waiter.
 */
#include "web/media/slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace tavermoss::media {
namespace {

TEST(Slots, GivesOutNoMoreThanItsCapacity) {
  Slots slots(2);
  auto a = slots.Acquire(base::Context::Background());
  auto b = slots.Acquire(base::Context::Background());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(slots.InUse(), 2);

  // A full set answers a waiter whose context ends with that context's error.
  auto [canceled, stop] = base::Context::Background().WithCancel();
  // Stop is requested before Acquire, so the wait ends at once while the predicate is still false.
  stop.request_stop();
  auto c = slots.Acquire(canceled);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::ErrCanceled));
  // Both permits are still held, so the 1 ms deadline passes. Neither failed wait changes InUse.
  auto d = slots.Acquire(base::Context::Background().WithTimeout(std::chrono::milliseconds(1)));
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(base::ErrDeadlineExceeded));
  EXPECT_EQ(slots.InUse(), 2);
}

TEST(Slots, AReleasedSlotGoesToTheWaiter) {
  Slots slots(1);
  std::optional<base::Result<Slots::Held>> held;
  held.emplace(slots.Acquire(base::Context::Background()));
  ASSERT_TRUE(*held);

  std::atomic<bool> got{false};
  // Whether this thread reaches Acquire before or after the reset, the single permit ends up with
  // it.
  std::thread waiter([&] {
    auto s = slots.Acquire(base::Context::Background());
    got = static_cast<bool>(s);
  });
  held.reset();  // destroying the permit gives it back
  waiter.join();
  EXPECT_TRUE(got);
  // s is destroyed when the lambda returns, so the count is back to 0.
  EXPECT_EQ(slots.InUse(), 0) << "the waiter's permit was given back when it went out of scope";
}

}  // namespace
}  // namespace tavermoss::media
