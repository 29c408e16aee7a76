// A small blocking HTTP/1.1 client for tests that speak to a real listener: one request per
// connection ("Connection: close"), the whole answer read to the end (at once, or later
// when several requests must be in flight together), chunked bodies decoded. Only for
// tests: it trusts the server to answer sensibly and keeps no state.
#pragma once

#include "base/error/error.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavermoss::e2e {

// status stays 0 in a default-constructed answer, which is what the fixture's Send returns when a
// request fails.
struct HTTPResponse {
  int status = 0;
  // Header names in lower case; a repeated header keeps every value in order.
  std::multimap<std::string, std::string> headers;
  std::string body;

  // The first value of the header, or "".
  std::string Header(std::string_view name) const {
    // Names are stored lower-cased, so a caller must pass a lower-case name or find nothing.
    auto it = headers.find(std::string(name));
    return it == headers.end() ? std::string() : it->second;
  }
};

// With the defaults this is "GET / HTTP/1.1" with "Host: localhost"; the extra headers go on the
// wire in vector order, after Host and Connection.
struct HTTPRequest {
  std::string method = "GET";
  std::string target = "/";
  std::string host = "localhost";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

namespace detail {

// ASCII only and independent of locale; bytes outside 'A'..'Z' pass through unchanged.
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Walks size line, data, CRLF until a zero-size chunk. For "5\r\nhello\r\n0\r\n\r\n": the size is
// 5, the data "hello" is appended and 7 bytes are dropped, leaving "0\r\n\r\n", which ends
// decoding and returns "hello"; anything after the zero chunk, such as trailers, is ignored.
inline base::Result<std::string> dechunk(std::string_view in) {
  std::string out;
  while (true) {
    const auto eol = in.find("\r\n");
    if (eol == std::string_view::npos) return base::NewError("http client: truncated chunk size");
    const std::string sizeText(in.substr(0, eol));
    char* end = nullptr;
    // strtoul stops at the first non-hex character, so a size line "5;ext" still reads as 5.
    const unsigned long size = std::strtoul(sizeText.c_str(), &end, 16);
    in.remove_prefix(eol + 2);
    if (size == 0) return out;
    // The data must be followed by its two-byte terminator, hence the extra 2.
    if (in.size() < size + 2) return base::NewError("http client: truncated chunk");
    out.append(in.substr(0, size));
    in.remove_prefix(size + 2);
  }
}

}  // namespace detail

// A request sent on a connection of its own whose answer is read later, so a test can put
// several requests in flight before it acts.
class Sent {
 public:
  // Takes ownership of fd; the destructor closes it.
  Sent(int fd, std::string method) : fd_(fd), method_(std::move(method)) {}
  // The source is left with fd -1, so exactly one object closes the socket.
  Sent(Sent&& other) noexcept : fd_(std::exchange(other.fd_, -1)), method_(std::move(other.method_)) {}
  // Instances can only be move-constructed, which is how Send hands one back inside a Result.
  Sent& operator=(Sent&&) = delete;
  Sent(const Sent&) = delete;
  Sent& operator=(const Sent&) = delete;
  ~Sent() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads the whole answer.
  base::Result<HTTPResponse> Receive();

 private:
  int fd_;
  // Kept so Receive can drop the body of a HEAD answer.
  std::string method_;
};

// Connects to a numeric IPv4 "address:port" and sends the request.
inline base::Result<Sent> Send(std::string_view address, const HTTPRequest& req,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  // The last colon splits host from port.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::NewError("http client: address needs a port");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::atoi(std::string(address.substr(colon + 1)).c_str())));
  // Only dotted IPv4 text is accepted; a host name such as "localhost" fails here.
  if (::inet_pton(AF_INET, std::string(address.substr(0, colon)).c_str(), &sa.sin_addr) != 1) {
    return base::NewError("http client: not an IPv4 address");
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::NewError(fmt::format("http client: socket: {}", std::strerror(errno)));
  // Wrapping the fd at once means every early return below closes the socket through ~Sent.
  Sent sent(fd, req.method);
  timeval tv{};
  // Splits milliseconds into timeval: 1500 ms gives tv_sec 1 and tv_usec 500000. The limits bound
  // each send or recv call, not the whole exchange.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return base::NewError(fmt::format("http client: connect {}: {}", address, std::strerror(errno)));
  }

  // "Connection: close" makes the server end the connection after its answer; Receive relies on
  // that EOF to know the answer is complete.
  std::string wire =
      fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n", req.method, req.target, req.host);
  bool hasLength = false;
  for (const auto& [name, value] : req.headers) {
    // A caller-supplied Content-Length, matched case-insensitively, suppresses the automatic one
    // so the header is never sent twice.
    if (detail::lower(name) == "content-length") hasLength = true;
    wire += name + ": " + value + "\r\n";
  }
  // An empty POST still gets "Content-Length: 0"; a GET without a body gets none.
  if (!hasLength && (!req.body.empty() || req.method == "POST")) {
    wire += fmt::format("Content-Length: {}\r\n", req.body.size());
  }
  wire += "\r\n" + req.body;
  // send may write only part of the buffer, so the loop continues from the offset until all of it
  // is out.
  for (std::size_t off = 0; off < wire.size();) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n = ::send(fd, wire.data() + off, wire.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return base::NewError(fmt::format("http client: send: {}", std::strerror(errno)));
    off += static_cast<std::size_t>(n);
  }
  // Moving into the Result leaves the local with fd -1, so its destructor does not close the
  // socket.
  return sent;
}

// Reads to EOF first and only then parses, so the full answer is in memory before any header is
// examined.
inline base::Result<HTTPResponse> Sent::Receive() {
  std::string raw;
  char buf[8192];
  while (true) {
    // With SO_RCVTIMEO set, a silent server makes recv fail with EAGAIN after the timeout, which
    // returns an error below.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // A reset after a complete answer still leaves that answer to read.
      if (errno == ECONNRESET && !raw.empty()) break;
      return base::NewError(fmt::format("http client: recv: {}", std::strerror(errno)));
    }
    raw.append(buf, static_cast<std::size_t>(n));
  }

  const auto headEnd = raw.find("\r\n\r\n");
  // The raw bytes go into the error to show what the server actually sent.
  if (headEnd == std::string::npos) return base::NewError("http client: no complete answer: " + raw);
  std::string_view head(raw.data(), headEnd);
  HTTPResponse res;
  const auto firstEOL = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, firstEOL);
  // At least 12 characters guarantees the three status digits exist: in "HTTP/1.1 200 OK"
  // positions 9 to 11 are "200".
  if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12) {
    return base::NewError("http client: bad status line: " + std::string(statusLine));
  }
  res.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
  // A head without a second line has no headers to parse.
  std::string_view rest = firstEOL == std::string_view::npos ? std::string_view() : head.substr(firstEOL + 2);
  while (!rest.empty()) {
    const auto eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    const auto sep = line.find(':');
    // Lines without a colon are skipped rather than rejected.
    if (sep == std::string_view::npos) continue;
    std::string_view value = line.substr(sep + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    res.headers.emplace(detail::lower(line.substr(0, sep)), std::string(value));
  }
  std::string body = raw.substr(headEnd + 4);
  // An answer to HEAD may announce a Content-Length without sending a body, so nothing after the
  // head is kept.
  if (method_ == "HEAD") {
    body.clear();
  } else if (detail::lower(res.Header("transfer-encoding")) == "chunked") {
    auto decoded = detail::dechunk(body);
    if (!decoded) return decoded.error();
    body = std::move(*decoded);
  } else if (const std::string length = res.Header("content-length"); !length.empty()) {
    const std::size_t want = std::strtoul(length.c_str(), nullptr, 10);
    if (body.size() < want) return base::NewError("http client: body shorter than its Content-Length");
    body.resize(want);
  }
  res.body = std::move(body);
  return res;
}

// Sends the request and reads the whole answer.
inline base::Result<HTTPResponse> Do(std::string_view address, const HTTPRequest& req,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto sent = Send(address, req, timeout);
  if (!sent) return sent.error();
  return sent->Receive();
}

// Uses the default ten-second timeout and the HTTPRequest defaults for method and host.
inline base::Result<HTTPResponse> Get(std::string_view address, std::string target,
                                      std::vector<std::pair<std::string, std::string>> headers = {}) {
  HTTPRequest req;
  req.target = std::move(target);
  req.headers = std::move(headers);
  return Do(address, req);
}

}  // namespace tavermoss::e2e
