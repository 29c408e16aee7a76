// Drives the whole handler with hostile requests: method, target, Host and the headers the
// core reads (If-None-Match, Content-Type, Cookie, Origin), one per line of the input.
#include "base/http/request.h"
#include "base/http/response.h"
#include "internal/web/handler.h"
#include "internal/web/kit.h"
#include "internal/web/publicsite/addresses.h"
#include "internal/web/routes.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace tavermoss;

web::Handler& handler() {
  static std::unique_ptr<web::Handler> h = [] {
    web::Options o;
    o.AllowedHosts = {"example.com", "[::1]", "127.0.0.1"};
    o.Preview = true;
    auto made = web::Handler::New(std::move(o));
    if (!made) std::abort();
    return std::move(*made);
  }();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  while (lines.size() < 7) {
    const size_t nl = in.find('\n');
    lines.push_back(in.substr(0, nl));
    if (nl == std::string_view::npos) {
      in = {};
      break;
    }
    in.remove_prefix(nl + 1);
  }
  lines.resize(7);
  const std::string_view method = lines[0], target = lines[1], host = lines[2];

  // The pure parsers see the raw bytes whatever the request parser thinks of them.
  (void)web::publicsite::dynamicContentPath(target);
  (void)web::publicsite::dynamicPolicyRevisionPath(target);
  (void)web::exactGoGet(target);
  (void)web::normalizedHosts({std::string(host)});

  auto r = base::http::Request::New(method.empty() ? "GET" : method, target, std::string(in));
  if (!r) return 0;
  r->SetHost(std::string(host));
  if (!lines[3].empty()) r->Header().Set("If-None-Match", lines[3]);
  if (!lines[4].empty()) r->Header().Set("Content-Type", lines[4]);
  if (!lines[5].empty()) r->Header().Set("Cookie", lines[5]);
  if (!lines[6].empty()) r->Header().Set("Origin", lines[6]);

  const std::string label = handler().RouteLabel(*r);
  // A label is bounded: a fixed path, a pattern, or "not_found"; never the client's own path
  // beyond the fixed ones.
  if (label.size() > 128) std::abort();

  base::http::ResponseRecorder rec;
  handler().ServeHTTP(rec, *r);
  if (rec.Code() < 200 || rec.Code() > 599) std::abort();
  if (rec.SentHeader().Get("X-Frame-Options") != "DENY") std::abort();
  return 0;
}
