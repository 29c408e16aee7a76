// Durations from arbitrary bytes: parsing never crashes, and whatever parses is written in
// a form that parses back to the same value and is written again identically.
#include "base/duration/duration.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace duration = tavermoss::base::duration;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto d = duration::Parse(in);
  if (!d) {
    if (d.error().Message().rfind("time: ", 0) != 0) std::abort();
    return 0;
  }
  const std::string text = duration::Format(*d);
  auto back = duration::Parse(text);
  if (!back || back->count() != d->count()) std::abort();
  if (duration::Format(*back) != text) std::abort();
  return 0;
}
