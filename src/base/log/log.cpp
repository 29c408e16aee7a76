/*
 * Turns one log call into one JSON line and hands it to a sink. Logger::Log reads the injected
 * clock first. FormatRecord then builds the object through json::Writer: the time from FormatTime,
 * the level from LevelText, the message, and then each attribute by its variant alternative, with
 * a line feed appended at the end. Only after that is the shared mutex taken for a single
 * Sink::Write. StderrSink loops until every byte is out, and StringSink appends under its own
 * mutex so Contents can be read while loggers write.
 */
#include "base/log/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

#include "base/json/json.h"

namespace tavermoss::base::log {

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for a value outside the three enumerators, such as one cast from an integer; such
  // a record is labelled INFO.
  return "INFO";
}

Result<void> StderrSink::Write(std::string_view record) {
  while (!record.empty()) {
    // write may accept fewer bytes than asked, so the loop drops what was written and retries the
    // rest; EINTR means nothing was written and the same call is repeated.
    const ssize_t n = ::write(STDERR_FILENO, record.data(), record.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::New(std::string("log: write standard error: ") + std::strerror(errno));
    }
    record.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<void> StringSink::Write(std::string_view record) {
  // StringSink has its own mutex because Contents can run on another thread than the logger, which
  // holds only the logger's mutex.
  std::lock_guard lock(mu_);
  data_.append(record);
  return Ok();
}

std::string StringSink::Contents() const {
  std::lock_guard lock(mu_);
  return data_;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(t);
  // floor, not truncation, puts instants before the epoch on the previous day: one nanosecond
  // before 1970 gives day 1969-12-31 and 86399.999999999 s since midnight, so
  // "23:59:59.999999999".
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const auto sinceMidnight = ns - day;
  const hh_mm_ss<nanoseconds> hms{sinceMidnight};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  const int64_t fraction = hms.subseconds().count();
  if (fraction != 0) {
    // Nine zero-padded digits keep leading zeros and then lose trailing ones: 120 ms gives
    // "120000000", then "12"; 1 ns stays "000000001". The search cannot come back empty because
    // fraction is not zero.
    std::string digits = fmt::format("{:09}", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

std::string FormatRecord(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                         std::span<const Attr> attrs) {
  json::Writer w;
  w.BeginObject().StringMember("time", FormatTime(t)).StringMember("level", LevelText(level)).StringMember("msg", msg);
  for (const Attr& a : attrs) {
    w.Key(a.Name());
    std::visit(
        [&w](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            w.String(v);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            w.Int(v);
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            w.Uint(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            w.Bool(v);
          } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
            // The Attr constructor has already converted every duration to nanoseconds, so 1500 ms
            // is written as 1500000000.
            w.Int(v.count());
          } else {
            // The only alternative left is base::Error, written as its message.
            w.String(v.Message());
          }
        },
        a.Val());
  }
  w.EndObject();
  // The writer cannot fail here: every key is followed by exactly one value.
  std::string out = w.Bytes();
  out.push_back('\n');
  return out;
}

Logger::Logger() : Logger(nullptr) {}

Logger::Logger(std::shared_ptr<Sink> sink, Clock now) : state_(std::make_shared<State>()) {
  state_->sink = sink ? std::move(sink) : std::make_shared<StderrSink>();
  state_->now = now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); });
}

Logger Logger::Discard() { return Logger(std::make_shared<DiscardSink>()); }

void Logger::Log(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  // The clock is read and the record formatted before locking, so the lock covers only the write;
  // records may therefore reach the sink out of timestamp order.
  const std::string record = FormatRecord(state_->now(), level, msg, attrs);
  std::lock_guard lock(state_->mu);
  // A log that cannot be written has nowhere to report that; the record is dropped.
  (void)state_->sink->Write(record);
}

}  // namespace tavermoss::base::log
