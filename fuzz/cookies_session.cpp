// The session cookie on arbitrary Cookie headers: reading never crashes and yields only a
// token of usable length; a token the writer accepts reads back unchanged from the cookie
// it wrote, and one it refuses writes nothing.
//
// Input: NUL-separated Cookie header lines; the first line is also tried as a token.
#include "web/authhttp/cookie.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace tavermoss;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = base::http::Request::New("GET", "/");
  if (!r) std::abort();
  std::string_view first;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\0') {
      std::string_view line = in.substr(start, i - start);
      if (start == 0) first = line;
      r->Header().Add("Cookie", line);
      start = i + 1;
    }
  }
  const authhttp::CookieConfig cfg = authhttp::SessionCookie();
  if (auto tok = authhttp::SessionToken(*r, cfg)) {
    if (tok->size() < authhttp::kMinSessionTokenBytes || tok->size() > authhttp::kMaxSessionTokenBytes) std::abort();
  }

  base::http::ResponseRecorder w;
  const base::Time now = base::Time{} + std::chrono::hours(24 * 365 * 56);
  auto set = authhttp::SetSession(w, cfg, first, now);
  const auto lines = w.Header().Values("Set-Cookie");
  if (!set) {
    if (!lines.empty()) std::abort();
    return 0;
  }
  if (lines.size() != 1) std::abort();
  auto back = base::http::Request::New("GET", "/");
  if (!back) std::abort();
  back->Header().Add("Cookie", lines[0].substr(0, lines[0].find(';')));
  auto tok = authhttp::SessionToken(*back, cfg);
  if (!tok || *tok != first) std::abort();
  return 0;
}
