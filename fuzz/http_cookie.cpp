// Cookie header parsing on arbitrary input: never crashes, every cookie read has a valid
// name, and a cookie written back out reads as the same name and value.
#include "base/http/cookie.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace tavermoss::base::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  Header h;
  // A NUL splits the input into several Cookie lines.
  std::size_t start = 0;
  for (std::size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\0') {
      h.Add("Cookie", std::string_view(in).substr(start, i - start));
      start = i + 1;
    }
  }
  for (const Cookie& c : ReadCookies(h)) {
    if (!ValidHeaderFieldName(c.Name)) std::abort();
    Header back;
    std::string line = c.String();
    back.Add("Cookie", line);
    auto again = ReadCookies(back, c.Name);
    if (again.empty() || again.front().Value != c.Value) std::abort();
  }
  return 0;
}
