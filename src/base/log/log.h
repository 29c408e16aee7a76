// Structured process log: one JSON object per record followed by a line feed, with the
// members "time" (RFC 3339 in UTC with up to nine fractional digits, trailing zeros
// dropped), "level" ("INFO", "WARN" or "ERROR"), "msg", and then the attributes in the
// order given. Texts are escaped as the canonical JSON encoder escapes them, so no value can
// break a line or forge a member.
//
//   logger.Info("server started", {{"listen", addr}, {"version", version::String()}});
//   logger.Error("account request failed", {{"error", err}});
//
// A Logger is a cheap handle: copies share one sink and one mutex, and each record reaches
// the sink as one write under that mutex, so records of concurrent threads never
// interleave. Formatting happens before the mutex is taken.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error/error.h"

namespace tavermoss::base::log {

enum class Level { Info, Warn, Error };
std::string_view LevelText(Level level);

// One attribute. Durations are written as whole nanoseconds, errors as their message.
class Attr {
 public:
  using Value = std::variant<std::string, int64_t, uint64_t, bool, std::chrono::nanoseconds, base::Error>;

  Attr(std::string_view name, std::string_view v) : name_(name), value_(std::string(v)) {}
  Attr(std::string_view name, const char* v) : name_(name), value_(std::string(v)) {}
  Attr(std::string_view name, const std::string& v) : name_(name), value_(v) {}
  Attr(std::string_view name, bool v) : name_(name), value_(v) {}
  template <std::signed_integral T>
  Attr(std::string_view name, T v) : name_(name), value_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Attr(std::string_view name, T v) : name_(name), value_(static_cast<uint64_t>(v)) {}
  template <class Rep, class Period>
  Attr(std::string_view name, std::chrono::duration<Rep, Period> v)
      : name_(name), value_(std::chrono::duration_cast<std::chrono::nanoseconds>(v)) {}
  Attr(std::string_view name, const base::Error& v) : name_(name), value_(v) {}

  const std::string& Name() const { return name_; }
  const Value& Val() const { return value_; }

 private:
  std::string name_;
  Value value_;
};

// Where records go. Write receives one whole record, line feed included; the logger calls it
// under its mutex, never concurrently for one logger.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Result<void> Write(std::string_view record) = 0;
};

// Standard error, written with as few system calls as the kernel allows.
class StderrSink final : public Sink {
 public:
  Result<void> Write(std::string_view record) override;
};

class DiscardSink final : public Sink {
 public:
  Result<void> Write(std::string_view) override { return Ok(); }
};

// Keeps every record in memory, for tests.
class StringSink final : public Sink {
 public:
  Result<void> Write(std::string_view record) override;
  std::string Contents() const;

 private:
  mutable std::mutex mu_;
  std::string data_;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The "time" member's text: RFC 3339 in UTC, "Z", the fraction without trailing zeros and
// without the dot when it is zero, e.g. "2026-12-14T13:46:17.1234Z".
std::string FormatTime(std::chrono::system_clock::time_point t);

// One record, line feed included.
std::string FormatRecord(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                         std::span<const Attr> attrs);

class Logger {
 public:
  // Standard error and the system clock.
  Logger();
  // The given sink (standard error when null) and clock (the system clock when empty).
  explicit Logger(std::shared_ptr<Sink> sink, Clock now = {});
  // A logger that writes nothing.
  static Logger Discard();

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  // For a record whose attributes are gathered at run time.
  void Log(Level level, std::string_view msg, std::span<const Attr> attrs) const;
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Error, msg, attrs); }

 private:
  struct State {
    std::shared_ptr<Sink> sink;
    Clock now;
    std::mutex mu;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tavermoss::base::log
