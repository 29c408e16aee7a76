// Time as a setting: services take a Clock so that tests decide what "now" is.
#pragma once

#include <chrono>
#include <mutex>

namespace tavermoss::base {

// A point in time (UTC, nanosecond resolution); durations are std::chrono::nanoseconds.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The wall clock of the machine.
class SystemClock final : public Clock {
 public:
  Time Now() const override;
  // The shared instance that services use unless a test hands them another clock.
  static const SystemClock& Default();
};

// A clock that moves only when told to. Safe to read and move from several threads, so a
// test can advance it while the code under test reads it.
class FakeClock final : public Clock {
 public:
  // Starts at 2024-01-01T00:00:00Z: a fixed instant well away from the Unix epoch, so code
  // that treats the zero time as "unset" sees a real time.
  FakeClock();
  explicit FakeClock(Time start);

  Time Now() const override;
  void Set(Time t);
  void Advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace tavermoss::base
