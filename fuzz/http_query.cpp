// Query and URL-encoded form decoding on arbitrary input: never crashes, and whatever
// decodes re-encodes to text that decodes to the same values.
#include "base/http/url.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tavermoss::base::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Values v;
  (void)ParseQuery(in, v);
  Values again;
  if (!ParseQuery(v.Encode(), again).has_value()) std::abort();
  if (again.Entries() != v.Entries()) std::abort();
  if (auto q = QueryUnescape(in); q.has_value()) {
    if (QueryUnescape(QueryEscape(*q)).value() != *q) std::abort();
  }
  if (auto p = PathUnescape(in); p.has_value()) {
    if (PathUnescape(EscapePath(*p)).value() != *p) std::abort();
  }
  return 0;
}
