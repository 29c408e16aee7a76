// The byte-level half of the server, kept apart from sockets so tests and the fuzz target
// can drive it with plain bytes: a reader that turns input bytes into requests, and the
// buffered response a handler writes together with its framing on the wire.
#pragma once

#include "base/http/header.h"
#include "base/http/request.h"
#include "base/http/response.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavermoss::base::http::wire {

// Reads the requests of one connection, one after the other. Bytes go in with
// PrepareInput/CommitInput; bytes past the current request (a pipelined next request)
// stay buffered for the next one.
class RequestReader {
 public:
  enum class Status { NeedMore, Done, Fail };

  explicit RequestReader(std::size_t maxHeaderBytes);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Room for up to n more input bytes; CommitInput(k) once k of them were filled.
  std::span<char> PrepareInput(std::size_t n);
  void CommitInput(std::size_t n);
  // Input bytes not yet parsed.
  std::size_t Buffered() const;

  // Parses the current request's head from the buffered bytes. Done: Head() holds the
  // request without its body. Fail: FailureStatus() says how to answer.
  Status ParseHead();
  Request& Head();
  // After the head: whether a body follows, and what the client asked for.
  bool HasBody() const;
  std::optional<std::uint64_t> ContentLength() const;
  bool ExpectsContinue() const;
  // The connection may carry another request after this one (version and Connection).
  bool KeepAlive() const;

  // Starts reading the body with at most `limit` bytes. Fails (413) at once when the
  // declared length is larger, before any body byte is read. The body's memory grows as
  // its bytes arrive; a streamed body is taken in pieces (TakeBodyChunk) as it does.
  Status BeginBody(std::size_t limit);
  Status ParseBody();
  std::string TakeBody();
  // The body bytes read so far (of a body read whole).
  std::size_t BodyBytes() const;
  // The body bytes parsed since the last call, for a body handed on while it arrives.
  std::string TakeBodyChunk();

  // The status to answer a failed request with (then close): 400, 413, 417, 431, 501 or
  // 505. Zero means close without answering.
  int FailureStatus() const { return failure_; }

  // Forgets the current request; buffered bytes of the next one stay.
  void Next();

 private:
  struct Impl;
  Status fail(int status);
  Status validateHead();

  std::unique_ptr<Impl> impl_;
  std::size_t maxHeaderBytes_;
  std::size_t headBytes_ = 0;
  int failure_ = 0;
  bool expectsContinue_ = false;
};

// The ResponseWriter handed to a handler by the server: everything is buffered and framed
// once the handler returns.
class BufferedResponse final : public ResponseWriter {
 public:
  explicit BufferedResponse(bool headRequest) : head_(headRequest) {}

  // After WriteHeader the fields sent are moved aside; a handler that still asks for the
  // header gets a copy of them, made on its first ask, whose changes go nowhere.
  http::Header& Header() override {
    if (wroteHeader_ && !headerCopied_) {
      header_ = sent_;
      headerCopied_ = true;
    }
    return header_;
  }
  void WriteHeader(int status) override;
  Result<void> Write(std::string_view data) override;
  // Keeps the file, for the connection to send after the head.
  Result<void> WriteFile(io::File file, std::uint64_t size) override;
  // Keeps the pieces' owners and sends from their bytes, when they are the first body
  // bytes and few enough; otherwise copies them as Write does.
  Result<void> WriteShared(std::span<const SharedBytes> pieces) override;

  // Called by the connection when the client is known to be gone: later writes fail.
  void MarkClientGone() { clientGone_.store(true, std::memory_order_relaxed); }
  bool ClientGone() const { return clientGone_.load(std::memory_order_relaxed); }
  // Called when the handler has returned: a handler that wrote nothing answers 200.
  void Finish();
  // Lets go of the fields, body and file once the answer has gone out, so that they are
  // freed by the thread that made them; Pieces() is empty afterwards.
  void Release();

  int Status() const { return status_; }
  const http::Header& SentHeader() const { return sent_; }
  // The body bytes to send after the head, in order (none for HEAD). They stay valid
  // while this writer lives and nothing more is written.
  std::span<const std::string_view> Pieces() const;
  // The same bytes joined into one string.
  std::string Body() const;
  // The file body given to WriteFile (none for HEAD), and how many of its bytes to send.
  const io::File* FileBody() const { return file_ ? &*file_ : nullptr; }
  std::uint64_t FileSize() const { return file_ ? fileSize_ : 0; }
  // Bytes written so far (counted, not kept, for HEAD).
  std::uint64_t Written() const { return written_; }
  std::optional<std::uint64_t> DeclaredLength() const { return declared_; }
  bool HeadRequest() const { return head_; }

 private:
  http::Header header_;
  http::Header sent_;
  bool head_;
  bool wroteHeader_ = false;
  bool headerCopied_ = false;
  int status_ = 200;
  std::optional<std::uint64_t> declared_;
  std::uint64_t written_ = 0;
  // Copies the kept pieces into body_ and lets their owners go.
  void joinShared();
  Result<void> admit(std::uint64_t size);

  static constexpr std::size_t kMaxShared = 4;
  std::string body_;
  std::array<std::shared_ptr<const std::string>, kMaxShared> owners_{};
  std::array<std::string_view, kMaxShared> shared_{};
  std::size_t sharedCount_ = 0;
  mutable std::string_view copied_;
  std::optional<io::File> file_;
  std::uint64_t fileSize_ = 0;
  std::atomic<bool> clientGone_{false};
};

struct Framing {
  // Status line and headers, through the blank line.
  std::string head;
  // Whether the body bytes follow the head.
  bool sendBody = false;
  // The connection must close after this response.
  bool close = false;
};

// Frames a finished response: the status line (always HTTP/1.1), the handler's headers
// with invalid names dropped and control bytes in values replaced, Date when the handler
// set none, Content-Length from the body (or as declared; a HEAD keeps what a GET would
// send), none at all for 1xx, 204 and 304, and Connection as keep-alive decides.
Framing Frame(const BufferedResponse& r, int requestMinorVersion, bool keepAlive);

// The server's own answer to a request it refuses before any handler runs.
std::string FailureResponse(int status);

}  // namespace tavermoss::base::http::wire
