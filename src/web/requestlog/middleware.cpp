#include "base/clock/clock.h"
#include "web/requestlog/requestlog.h"
#include "web/requestmeta/requestmeta.h"

#include <chrono>
#include <exception>
#include <utility>

namespace tavermoss::requestlog {
namespace {

namespace http = base::http;

// Counts what the handler sends: the status it settled on and the body bytes the wrapped
// writer accepted. Only the writer operations are offered.
class responseCapture final : public http::ResponseWriter {
 public:
  explicit responseCapture(http::ResponseWriter& w) : w_(w) {}

  http::Header& Header() override { return w_.Header(); }

  void WriteHeader(int status) override {
    if (wroteHeader_) return;  // later calls never reach the client
    w_.WriteHeader(status);
    // A code the writer ignores (below 200 or above 999) settles nothing: the next call
    // still counts, as it does for the writer.
    if (status < 200 || status > 999) return;
    status_ = status;
    wroteHeader_ = true;
  }

  base::Result<void> Write(std::string_view data) override {
    if (!wroteHeader_) WriteHeader(200);
    auto res = w_.Write(data);
    if (res) bytes_ += static_cast<std::int64_t>(data.size());
    return res;
  }

  // Handed on, so the writer below can send the file without holding it in memory.
  base::Result<void> WriteFile(base::io::File file, std::uint64_t size) override {
    if (!wroteHeader_) WriteHeader(200);
    auto res = w_.WriteFile(std::move(file), size);
    if (res) bytes_ += static_cast<std::int64_t>(size);
    return res;
  }

  // Handed on, so the writer below can send the bytes from where they were rendered.
  base::Result<void> WriteShared(std::span<const http::SharedBytes> pieces) override {
    if (!wroteHeader_) WriteHeader(200);
    auto res = w_.WriteShared(pieces);
    if (res) {
      for (const http::SharedBytes& piece : pieces) bytes_ += static_cast<std::int64_t>(piece.bytes.size());
    }
    return res;
  }

  int Status() const { return status_; }
  std::int64_t Bytes() const { return bytes_; }
  bool WroteHeader() const { return wroteHeader_; }
  void SetStatus(int s) { status_ = s; }

 private:
  http::ResponseWriter& w_;
  int status_ = 200;
  std::int64_t bytes_ = 0;
  bool wroteHeader_ = false;
};

Record makeRecord(const http::Request& r, const responseCapture& cap, std::chrono::nanoseconds elapsed, base::Time end,
                  const Policy& p) {
  Record rec;
  rec.Route = std::string(kUnclassifiedRoute);
  if (p.Route) {
    std::string label = Bounded(p.Route(r), kMaxRoute);
    if (!label.empty()) rec.Route = std::move(label);
  }
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  rec.DurationMicros = micros < 0 ? 0 : micros;
  rec.Method = Bounded(r.Method(), kMaxMethod);
  rec.Version = kRecordVersion;
  rec.Timestamp = end;
  rec.Status = cap.Status();
  rec.Bytes = cap.Bytes();
  if (auto md = requestmeta::FromContext(r.Context())) {
    rec.RequestID = md->RequestID;
    if (p.Sensitive.ClientIP && md->ClientIP.IsValid()) rec.ClientIP = md->ClientIP.String();
  }
  if (p.Sensitive.Path) rec.Path = Bounded(r.RawPath(), kMaxPath);
  if (p.Sensitive.Query) rec.Query = Bounded(r.RawQuery(), kMaxQuery);
  if (p.Sensitive.Referer) rec.Referer = Bounded(r.Header().Get("Referer"), kMaxReferer);
  if (p.Sensitive.UserAgent) rec.UserAgent = Bounded(r.Header().Get("User-Agent"), kMaxUserAgent);
  if (p.Sensitive.SessionID && p.SessionID) rec.SessionID = Bounded(p.SessionID(r), kMaxSessionID);
  return rec;
}

}  // namespace

MiddlewareFunc Middleware(Sink* sink, Policy policy) {
  // Without an injected clock the wall clock stamps the record and the monotonic clock
  // measures the duration, so a wall-clock step during a request never distorts it.
  const bool monotonic = !policy.Now;
  if (monotonic) policy.Now = [] { return base::SystemClock::Default().Now(); };
  return [sink, policy = std::move(policy), monotonic](Handler next) -> Handler {
    return [sink, policy, monotonic, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      const base::Time start = policy.Now();
      const auto steadyStart = std::chrono::steady_clock::now();
      responseCapture cap(w);
      std::exception_ptr thrown;
      try {
        next(cap, r);
      } catch (...) {
        thrown = std::current_exception();
        if (!cap.WroteHeader()) cap.SetStatus(500);
      }
      const base::Time end = policy.Now();
      const std::chrono::nanoseconds elapsed =
          monotonic
              ? std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - steadyStart)
              : std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
      if (sink != nullptr) {
        Record rec = makeRecord(r, cap, elapsed, end, policy);
        // The record outlives the request: the client may be gone and the deadline past, and
        // the line must still be written.
        auto res = sink->WriteRecord(r.Context().WithoutCancel(), rec);
        if (!res && policy.OnSinkError) policy.OnSinkError(ErrSinkWriteFailed);
      }
      if (thrown) std::rethrow_exception(thrown);
    };
  };
}

}  // namespace tavermoss::requestlog
