// A keyed token-bucket rate limiter: each key (a client address, a user) has a bucket that
// refills at a fixed rate up to a burst and pays one token per allowed call. The map of
// buckets is bounded: at most kMaxEntries keys, the oldest dropped when a new key arrives
// at a full map, and no key longer than kMaxKeyBytes.
#pragma once

#include "base/clock/clock.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavermoss::websec {

class Limiter {
 public:
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr std::size_t kMaxKeyBytes = 512;

  // rate: tokens added per second; burst: most tokens a bucket holds (a new bucket starts
  // full). A rate that is not a positive finite number, or a burst below 1, makes a limiter
  // that refuses every call: a misconfigured guard fails closed.
  Limiter(double rate, double burst, const base::Clock& clock = base::SystemClock::Default());
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // True, spending one token, when the key's bucket holds at least one. An empty key or one
  // longer than kMaxKeyBytes is refused and nothing is stored. A refused call spends nothing.
  bool Allow(std::string_view key);

  // How many keys are stored (for tests and metrics).
  std::size_t Size() const;

 private:
  struct Bucket {
    double tokens = 0;
    base::Time updated{};
  };
  void evictOldest();

  mutable std::mutex mu_;
  const double rate_;
  const double burst_;
  const bool valid_;
  const std::size_t maxEntries_ = kMaxEntries;
  std::unordered_map<std::string, Bucket> entries_;
  const base::Clock& now_;
};

// The credential limiter's key for a client's address (the host part, without port or
// brackets). An IPv6 address stands for its /64 network, written "2001:db8:1:2::/64": a
// client is handed a whole /64 and can rotate through its addresses at will, so a key per
// address would give it a fresh bucket per attempt. IPv4 addresses, and IPv4-mapped IPv6
// ones in their IPv4 form, stand for themselves. A text that is no IP address is its own
// key.
std::string ClientAddressKey(std::string_view address);

// A limiter on the heap, as the handler holds its two limiters.
std::unique_ptr<Limiter> NewLimiter(double rate, double burst, const base::Clock& clock = base::SystemClock::Default());

}  // namespace tavermoss::websec
