// The request-scoped carrier of cancellation, deadline and values, passed down every call
// that may block (SQLite, outside calls, password hashing). Copies share state: cancelling
// a context cancels every copy and every context derived from it.
#pragma once

#include "base/error/error.h"

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <typeindex>

namespace tavermoss::base {

inline constexpr ErrorCode ErrCanceled{"context canceled"};
inline constexpr ErrorCode ErrDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends and holds no values.
  static Context Background();

  // A child that ends when this one ends or when the returned source is stopped.
  std::pair<Context, std::stop_source> WithCancel() const;
  // A child that also ends at the deadline (the earlier of its own and this one's).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }
  // A child that ends when this one ends or when token is stopped.
  Context WithStopToken(const std::stop_token& token) const;

  // A child that keeps this context's values but never ends: for work that must finish
  // after the request that started it (writing the request's log line, for instance).
  Context WithoutCancel() const;

  // A child carrying value under the key type K (one value per key; the nearest wins).
  template <class K, class V>
  Context WithValue(V value) const {
    return withAny(std::type_index(typeid(K)), std::any(std::move(value)));
  }
  // The value stored under K, or nullptr.
  template <class K, class V>
  const V* Value() const {
    const std::any* a = findAny(std::type_index(typeid(K)));
    return a == nullptr ? nullptr : std::any_cast<V>(a);
  }

  // True once cancelled or past the deadline.
  bool Done() const;
  // Why it is done: ErrCanceled or ErrDeadlineExceeded; success while not done.
  Result<void> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Stopped when the context is cancelled (not when only the deadline passes: poll Done()).
  std::stop_token StopToken() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<const State> s) : state_(std::move(s)) {}
  Context withAny(std::type_index key, std::any value) const;
  const std::any* findAny(std::type_index key) const;

  std::shared_ptr<const State> state_;
};

}  // namespace tavermoss::base
