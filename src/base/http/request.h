// An HTTP request as a handler sees it: the head, the body already read within the
// server's limit, the client's address and the request's Context.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/http/cookie.h"
#include "base/http/header.h"
#include "base/http/url.h"
#include "base/io/io.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::base::http {

inline constexpr ErrorCode ErrBodyTooLarge{"http: request body too large"};
inline constexpr ErrorCode ErrNoCookie{"http: named cookie not present"};

class Request {
 public:
  // A request as a test would send it: target in origin form ("/p?q") or absolute form,
  // Host "example.com" unless the target names one, remote address "192.0.2.1:1234",
  // HTTP/1.1 and a background context. Fails on a target the server would refuse.
  static Result<Request> New(std::string_view method, std::string_view target, std::string body = {});

  const std::string& Method() const { return method_; }
  void SetMethod(std::string method) { method_ = std::move(method); }

  // The request target exactly as received ("/a%20b?x=1").
  const std::string& RequestURI() const { return target_; }
  // The path, percent-decoded ("/a b").
  const std::string& Path() const { return path_; }
  // The path as received, still escaped ("/a%20b").
  const std::string& RawPath() const { return rawPath_; }
  // The query after "?", as received, without the "?".
  const std::string& RawQuery() const { return rawQuery_; }
  // Replaces target, path and query. Accepts "/path?query", "http://host/path?query"
  // (which also sets the host) and "*"; a bad escape in the path fails.
  Result<void> SetTarget(std::string_view target);
  // The query decoded, malformed pairs skipped.
  Values Query() const;

  http::Header& Header() { return header_; }
  const http::Header& Header() const { return header_; }

  // The host the request was addressed to (the Host header, or the authority of an
  // absolute target), as sent. The Host header itself is not in Header().
  const std::string& Host() const { return host_; }
  void SetHost(std::string host) { host_ = std::move(host); }

  // The peer's address as "ip:port" ("[::1]:port" for IPv6).
  const std::string& RemoteAddr() const { return remoteAddr_; }
  void SetRemoteAddr(std::string addr) { remoteAddr_ = std::move(addr); }

  int ProtoMajor() const { return protoMajor_; }
  int ProtoMinor() const { return protoMinor_; }
  // "HTTP/1.1".
  std::string Proto() const;
  void SetProto(int major, int minor) {
    protoMajor_ = major;
    protoMinor_ = minor;
  }

  // Ends when the client goes away, when the server stops, or at the request's deadline.
  const base::Context& Context() const { return ctx_; }
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }
  // A copy of the request carrying another context (the body is shared, not copied).
  Request WithContext(base::Context ctx) const;

  // The whole body as received. Handlers that bound what they accept use ReadBody or
  // OpenBody. Empty for a streamed body until ReadBody has read it.
  std::string_view Body() const { return body_ ? std::string_view(*body_) : std::string_view{}; }
  void SetBody(std::string body);

  // A body the server hands over while it still arrives (large uploads): the handler reads
  // it from stream, which blocks until bytes arrive and fails when the body ends early. The
  // declared length is the Content-Length, when the client sent one. Copies of the request
  // share the stream and its position.
  void SetBodyStream(std::shared_ptr<io::Reader> stream, std::optional<std::uint64_t> declaredLength);
  bool BodyStreamed() const { return stream_ != nullptr; }
  // The body's length when known before reading it: the Content-Length of a streamed body,
  // the size of one already read.
  std::optional<std::uint64_t> BodyLength() const;
  // A reader of the body within the body limit: more bytes than the limit fail with
  // ErrBodyTooLarge (at once when the length is known to be over it). For a streamed body
  // every reader takes from the one stream.
  std::unique_ptr<io::Reader> OpenBody() const;

  // The most body bytes this request's handlers accept (none: whatever the server read).
  void SetBodyLimit(std::size_t limit) { bodyLimit_ = limit; }
  std::optional<std::size_t> BodyLimit() const { return bodyLimit_; }
  // The body, or ErrBodyTooLarge when it is longer than the body limit. A streamed body is
  // read whole into memory first (within the limit), so small forms read the same way
  // whichever route they reach.
  Result<std::string_view> ReadBody() const;

  // The first cookie with this name, or ErrNoCookie.
  Result<http::Cookie> Cookie(std::string_view name) const;
  std::vector<http::Cookie> Cookies() const;

  // Fills Form() and PostForm(): for POST, PUT and PATCH with the Content-Type
  // "application/x-www-form-urlencoded" the body (within the body limit) goes into both;
  // the query is added to Form() after it. Both are filled as far as possible and the
  // first error is returned. A second call changes nothing and succeeds.
  Result<void> ParseForm();
  const Values& Form() const { return form_; }
  const Values& PostForm() const { return postForm_; }
  // The first value of the key in Form(), parsing the form first when needed (errors
  // ignored).
  std::string FormValue(std::string_view key);
  std::string PostFormValue(std::string_view key);

 private:
  std::string method_ = "GET";
  std::string target_ = "/";
  std::string path_ = "/";
  std::string rawPath_ = "/";
  std::string rawQuery_;
  http::Header header_;
  std::string host_;
  std::string remoteAddr_;
  int protoMajor_ = 1;
  int protoMinor_ = 1;
  base::Context ctx_ = base::Context::Background();
  // A streamed body that ReadBody reads lands in body_: that read is part of looking at
  // the request, so both are mutable.
  mutable std::shared_ptr<const std::string> body_;
  mutable std::shared_ptr<io::Reader> stream_;
  mutable std::optional<std::uint64_t> streamLength_;
  std::optional<std::size_t> bodyLimit_;
  bool formParsed_ = false;
  Values form_;
  Values postForm_;
};

}  // namespace tavermoss::base::http
