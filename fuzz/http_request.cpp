// The server's request reader on arbitrary bytes, fed in chunks as a socket would deliver
// them, with each request answered and framed: never crashes, refuses with one of the
// statuses the server answers, and every framed head is well formed.
#include "base/http/url.h"
#include "base/http/wire.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

using namespace tavermoss::base::http;
using Status = wire::RequestReader::Status;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Every line of a framed head ends in CRLF and holds no other CR or LF.
void checkHead(std::string_view head) {
  check(head.size() >= 4 && head.substr(head.size() - 4) == "\r\n\r\n");
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r') check(i + 1 < head.size() && head[i + 1] == '\n');
    if (head[i] == '\n') check(i > 0 && head[i - 1] == '\r');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::size_t bodyLimit = static_cast<std::size_t>(data[1]) * 8;
  std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);
  wire::RequestReader reader(512);

  auto feedSome = [&]() -> bool {
    if (in.empty()) return false;
    const std::size_t n = std::min(chunk, in.size());
    auto space = reader.PrepareInput(n);
    std::memcpy(space.data(), in.data(), n);
    reader.CommitInput(n);
    in.remove_prefix(n);
    return true;
  };

  for (int requests = 0; requests < 64; ++requests) {
    Status st;
    while ((st = reader.ParseHead()) == Status::NeedMore) {
      if (!feedSome()) return 0;
    }
    if (st == Status::Fail) {
      const int f = reader.FailureStatus();
      check(f == 400 || f == 431 || f == 501 || f == 505 || f == 417);
      checkHead(wire::FailureResponse(f).substr(0, wire::FailureResponse(f).find("\r\n\r\n") + 4));
      return 0;
    }
    Request& head = reader.Head();
    check(PathUnescape(head.RawPath()).value() == head.Path() || head.Path() == "*");
    const bool isHead = head.Method() == "HEAD";
    std::string body;
    if (reader.HasBody()) {
      if (reader.BeginBody(bodyLimit) == Status::Fail) {
        check(reader.FailureStatus() == 413);
        return 0;
      }
      while ((st = reader.ParseBody()) == Status::NeedMore) {
        if (!feedSome()) return 0;
      }
      if (st == Status::Fail) {
        check(reader.FailureStatus() == 413 || reader.FailureStatus() == 400);
        return 0;
      }
      body = reader.TakeBody();
      check(body.size() <= bodyLimit);
    }
    // Echo what came in through headers and body, as a careless handler might.
    wire::BufferedResponse w(isHead);
    for (const auto& f : head.Header()) w.Header().Add(f.name, f.value);
    w.Header().Set("X-Path", head.Path());
    (void)w.Write(body);
    w.Finish();
    const wire::Framing framing = wire::Frame(w, head.ProtoMinor(), reader.KeepAlive());
    checkHead(framing.head);
    reader.Next();
  }
  return 0;
}
