/*
 * Implements the wall clock, shared through one process-wide instance, and a fake clock whose time
 * changes only through Set and Advance, with each access taken under its mutex.
 */
#include "base/clock/clock.h"

namespace tavermoss::base {

Time SystemClock::Now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

const SystemClock& SystemClock::Default() {
  // A function-local static is built once, thread-safely, on the first call.
  static const SystemClock clock;
  return clock;
}

FakeClock::FakeClock() : FakeClock(Time(std::chrono::sys_days(std::chrono::year(2024) / 1 / 1))) {}

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

}  // namespace tavermoss::base
