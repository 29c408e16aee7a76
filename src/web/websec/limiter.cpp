#include "web/websec/limiter.h"

#include "base/netip/netip.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tavermoss::websec {

Limiter::Limiter(double rate, double burst, const base::Clock& clock)
    : rate_(rate),
      burst_(burst),
      valid_(std::isfinite(rate) && rate > 0 && std::isfinite(burst) && burst >= 1),
      now_(clock) {}

std::unique_ptr<Limiter> NewLimiter(double rate, double burst, const base::Clock& clock) {
  return std::make_unique<Limiter>(rate, burst, clock);
}

bool Limiter::Allow(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes || !valid_) return false;
  // The clock is read before the lock so a slow clock never lengthens the critical section.
  const base::Time now = now_.Now();
  std::lock_guard lock(mu_);
  std::string k(key);
  auto it = entries_.find(k);
  if (it == entries_.end()) {
    if (entries_.size() >= maxEntries_) evictOldest();
    it = entries_.emplace(std::move(k), Bucket{burst_, now}).first;
  }
  Bucket& b = it->second;
  const auto elapsedNs = (now - b.updated).count();
  if (elapsedNs > 0) {
    // NOLINTNEXTLINE(bugprone-integer-division): whole seconds and the fraction apart lose no precision
    const double whole = static_cast<double>(elapsedNs / 1'000'000'000);
    const double frac = static_cast<double>(elapsedNs % 1'000'000'000) / 1e9;
    b.tokens = std::min(burst_, b.tokens + (whole + frac) * rate_);
    b.updated = now;
  }
  // A clock that stepped back (or the same instant) leaves the bucket as it was.
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return true;
  }
  return false;
}

void Limiter::evictOldest() {
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (oldest == entries_.end() || it->second.updated < oldest->second.updated) oldest = it;
  }
  if (oldest != entries_.end()) entries_.erase(oldest);
}

std::string ClientAddressKey(std::string_view address) {
  constexpr int kClientNetworkBits = 64;
  auto addr = base::netip::ParseAddr(address);
  if (!addr) return std::string(address);
  const base::netip::Addr a = addr->Unmap();
  if (a.Is4()) return a.String();
  auto network = a.Prefix(kClientNetworkBits);
  return network ? network->String() : std::string(address);
}

std::size_t Limiter::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace tavermoss::websec
