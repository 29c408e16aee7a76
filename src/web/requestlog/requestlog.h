// The request log: one bounded, versioned JSON line per HTTP request. The safe core
// (method, route label, status, bytes, duration, request ID) is always written; the client
// address, path, query, referrer, user agent and a session correlation value only when the
// application switches them on. Every text is bounded, valid UTF-8 and free of NUL, CR and
// LF, so no request can forge or break a line.
//
//   auto log = requestlog::OpenJSONLWithOptions("/var/log/tavermoss/requests.jsonl", 0640);
//   handler = requestlog::Middleware(log->get(), policy)(std::move(handler));
//   ...
//   (*log)->Close();
#pragma once

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "web/requestmeta/requestmeta.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavermoss::requestlog {

using Handler = requestmeta::Handler;
using MiddlewareFunc = std::function<Handler(Handler)>;

inline constexpr base::ErrorCode ErrInvalidRecord{"requestlog: invalid record"};
// What the middleware reports when the sink refuses a record (the sink's own error is not
// passed on: it may name files or carry request data).
inline constexpr base::ErrorCode ErrSinkWriteFailed{"requestlog: sink write failed"};

inline constexpr int kRecordVersion = 1;
inline constexpr std::size_t kMaxRequestID = 64;
inline constexpr std::size_t kMaxMethod = 16;
inline constexpr std::size_t kMaxRoute = 256;
inline constexpr std::size_t kMaxClientIP = 64;
inline constexpr std::size_t kMaxPath = 2048;
inline constexpr std::size_t kMaxQuery = 4096;
inline constexpr std::size_t kMaxReferer = 2048;
inline constexpr std::size_t kMaxUserAgent = 1024;
inline constexpr std::size_t kMaxSessionID = 256;
inline constexpr std::int64_t kMaxBytes = std::int64_t{1} << 40;
inline constexpr std::int64_t kMaxDurationMicros = std::int64_t{7} * 24 * 3600 * 1'000'000;
inline constexpr std::string_view kUnclassifiedRoute = "unclassified";

// One log line; the members are written in this order, empty optional texts left out.
struct Record {
  int Version = kRecordVersion;
  // When the request finished; must be set.
  base::Time Timestamp{};
  std::string RequestID;
  std::string Method;
  // A low-cardinality route label, never the raw path.
  std::string Route;
  int Status = 0;
  std::int64_t Bytes = 0;
  std::int64_t DurationMicros = 0;
  std::string ClientIP;
  std::string Path;
  std::string Query;
  std::string Referer;
  std::string UserAgent;
  std::string SessionID;

  // ErrInvalidRecord unless every field keeps its bounds.
  base::Result<void> Validate() const;
};

// The record as one compact JSON object followed by a line feed. Does not validate.
base::Result<std::string> EncodeLine(const Record& r);

// text made fit for a field: runs of invalid UTF-8 become U+FFFD, NUL, CR and LF are
// deleted, and the result is cut to at most limit bytes without splitting a character.
std::string Bounded(std::string_view text, std::size_t limit);

// Which optional fields are written; all off by default.
struct SensitiveFields {
  bool ClientIP = false;
  bool Path = false;
  bool Query = false;
  bool Referer = false;
  bool UserAgent = false;
  bool SessionID = false;
};

struct Policy {
  // The route label; unset: every record has the route "unclassified".
  std::function<std::string(const base::http::Request&)> Route;
  // The session correlation value; used only when switched on.
  std::function<std::string(const base::http::Request&)> SessionID;
  SensitiveFields Sensitive;
  // Told ErrSinkWriteFailed when the sink refuses a record; may be unset.
  std::function<void(const base::Error&)> OnSinkError;
  // The clock; unset: the system clock, with durations then measured on the monotonic
  // clock so that a wall-clock step never distorts them.
  std::function<base::Time()> Now;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Result<void> WriteRecord(const base::Context& ctx, const Record& r) = 0;
};

// The middleware: runs next with a writer that counts the status and body bytes, then
// offers one record to the sink (when sink is not null), also when next throws (status 500
// when nothing was written yet; the exception then continues). A sink failure never
// changes the response.
MiddlewareFunc Middleware(Sink* sink, Policy policy);

// Where a JSONL sink's bytes go: the log file, or a test's stand-in.
class Output {
 public:
  virtual ~Output() = default;
  // Writes all of data; on failure, written holds how many bytes went out before it.
  virtual base::Result<void> Write(std::string_view data, std::size_t& written) = 0;
  virtual base::Result<void> Close() = 0;
};

// The file sink: one line per record, written and flushed to the file before WriteRecord
// returns (no sync to disk). The first write failure is kept for good: every later record
// is refused with it. Safe for concurrent use; lines never interleave.
class JSONL final : public Sink {
 public:
  static constexpr std::size_t kBufferSize = 65536;

  explicit JSONL(std::unique_ptr<Output> out);
  ~JSONL() override;
  JSONL(const JSONL&) = delete;
  JSONL& operator=(const JSONL&) = delete;

  // Refuses a context that has ended and an invalid record (neither touches the file or
  // the sticky error), then writes the line.
  base::Result<void> WriteRecord(const base::Context& ctx, const Record& r) override;
  // The sticky error, if any.
  std::optional<base::Error> Err() const;
  // Flushes and closes the file; returns the sticky, flush and close errors joined (each on
  // its own line), or success. A second call returns the sticky error alone. Records
  // written after Close fail, and that failure becomes the sticky error.
  base::Result<void> Close();

 private:
  base::Result<void> flushLocked();

  mutable std::mutex mu_;
  std::unique_ptr<Output> out_;  // null once closed
  std::string pending_;          // bytes accepted but not yet written to the file
  std::optional<base::Error> sticky_;
};

// Opens (creating when missing) the log file at path for appending, with the permission
// bits mode (0: 0600; only 0600 and 0640 are accepted), also set on an existing file. The
// path must be clean and absolute, and it must not be a symbolic link or anything but a
// regular file; the file is opened without following a link and checked again on the
// descriptor, so a link swapped in between is refused as well.
base::Result<std::unique_ptr<JSONL>> OpenJSONLWithOptions(std::string_view path, unsigned mode);

}  // namespace tavermoss::requestlog
