// Media preparation on arbitrary uploads: never crashes, leaks or runs away; an accepted
// upload is a PDF kept byte for byte or an image re-encoded as JPEG or PNG within limits,
// and preparing it again gives the same bytes.
#include "web/media/media.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tavermoss;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Small limits keep each run quick while reaching every check.
constexpr media::Limits kLimits{64 * 1024, 512, 512, 65536};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  base::io::StringReader r(body);
  auto got = media::Prepare(base::Context::Background(), &r, "upload", kLimits);
  if (!got) {
    check(got.error().Is(media::ErrInvalid) || got.error().Is(media::ErrTooLarge) ||
          got.error().Message().starts_with("media: sanitize image: "));
    return 0;
  }
  check(got->Body.size() <= static_cast<std::size_t>(kLimits.MaxBytes) && media::ValidKey(got->Key()));
  if (got->Kind == "attachment") {
    check(got->MediaType == "application/pdf" && got->Body == body && got->Width == 0);
    return 0;
  }
  check(got->Kind == "image" && (got->MediaType == "image/jpeg" || got->MediaType == "image/png"));
  check(got->Width >= 1 && got->Width <= kLimits.MaxWidth && got->Height >= 1 && got->Height <= kLimits.MaxHeight);
  base::io::StringReader again(body);
  auto second = media::Prepare(base::Context::Background(), &again, "upload", kLimits);
  check(second && second->Body == got->Body);
  return 0;
}
