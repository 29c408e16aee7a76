/*
 * Counts permits under mu_. Acquire waits on cv_ until used_ is below capacity_ or the context
 * ends, then increments it. The returned Held calls release on destruction, which decrements the
 * count and wakes one waiter.
 */
#include "web/media/slots.h"

namespace tavermoss::media {

base::Result<Slots::Held> Slots::Acquire(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  auto free = [this] { return used_ < capacity_; };
  bool got = false;
  if (auto deadline = ctx.Deadline()) {
    // The stop-token overloads also wake on cancellation and return the predicate's value, so a
    // false result means no permit.
    got = cv_.wait_until(lock, ctx.StopToken(), *deadline, free);
  } else {
    got = cv_.wait(lock, ctx.StopToken(), free);
  }
  if (!got) {
    if (auto err = ctx.Err(); !err) return err.error();
    // Woken at the deadline a hair before the context counts itself done.
    return ctx.StopToken().stop_requested() ? base::Error(base::ErrCanceled) : base::Error(base::ErrDeadlineExceeded);
  }
  ++used_;
  return Held(this);
}

int Slots::InUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

void Slots::release() {
  {
    std::lock_guard lock(mu_);
    --used_;
  }
  // Notifying after the lock is dropped lets the woken waiter take mu_ at once.
  cv_.notify_one();
}

Slots& DecodeSlots() {
  static Slots slots(2);
  return slots;
}

}  // namespace tavermoss::media
