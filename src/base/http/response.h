// The handler side of an answer: a writer with headers, a status and a body, and a
// recording writer for tests.
#pragma once

#include "base/error/error.h"
#include "base/http/header.h"
#include "base/io/io.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tavermoss::base::http {

inline constexpr ErrorCode ErrBodyNotAllowed{"http: request method or response status code does not allow body"};
inline constexpr ErrorCode ErrContentLength{"http: wrote more than the declared Content-Length"};
inline constexpr ErrorCode ErrConnectionClosed{"http: client connection closed"};

// The standard reason phrase of a status ("Not Found"), or "" for an unknown code.
std::string_view StatusText(int status);

// True when a response with this status may carry a body (not 1xx, 204 or 304).
bool BodyAllowedForStatus(int status);

// A run of body bytes inside a buffer that stays alive as long as its owner does.
struct SharedBytes {
  std::shared_ptr<const std::string> owner{};
  std::string_view bytes{};
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The headers to send. Changes after WriteHeader (or the first Write) have no effect
  // on the answer.
  virtual http::Header& Header() = 0;
  // Sends the status. Only the first call counts; codes outside 200-999 are ignored.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes, sending status 200 first when no status was written. Fails with
  // ErrBodyNotAllowed for a status without a body, with ErrContentLength past a declared
  // Content-Length, and with ErrConnectionClosed once the client is known to be gone.
  virtual Result<void> Write(std::string_view data) = 0;
  // Sends the first size bytes of file (from its start, whatever its offset) as the whole
  // body, with that Content-Length (status 200 unless one was written). The server's
  // writer sends them from the file while the connection takes them, after the handler
  // returns, so a large file is never held in memory; it owns the file from here on. A
  // HEAD answer sends the length alone. Fails as Write does, and when body bytes were
  // written before. This default, for writers that keep what they are given anyway,
  // copies the file through Write.
  virtual Result<void> WriteFile(io::File file, std::uint64_t size);
  // Appends the pieces, in order, as Write would. A writer that sends after the handler
  // returns may keep the pieces' owners and send from their bytes, so a body rendered once
  // reaches the socket without being copied. This default, for writers that keep what
  // they are given anyway, writes each piece through Write.
  virtual Result<void> WriteShared(std::span<const SharedBytes> pieces);
};

// The platform's plain-text error answer: drops any Content-Length, sets Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff" (other headers stay),
// then writes the status and the message followed by a line feed.
void WriteError(ResponseWriter& w, std::string_view message, int status);

// Records what a handler writes, for tests: the status, the headers as they stood when
// the status was written, and the body.
class ResponseRecorder final : public ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  Result<void> Write(std::string_view data) override;

  // 200 when the handler wrote nothing at all.
  int Code() const { return wroteHeader_ ? code_ : 200; }
  bool WroteHeader() const { return wroteHeader_; }
  // The headers sent with the status (the live headers when no status was written yet).
  const http::Header& SentHeader() const { return wroteHeader_ ? sent_ : header_; }
  const std::string& Body() const { return body_; }

 private:
  http::Header header_;
  http::Header sent_;
  int code_ = 200;
  bool wroteHeader_ = false;
  std::string body_;
};

}  // namespace tavermoss::base::http
