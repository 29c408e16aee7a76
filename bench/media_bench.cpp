// Preparing an upload: what a staff member waits for after choosing a photograph. A
// 12-megapixel camera JPEG is decoded, checked and encoded again.
#include "web/media/codec.h"
#include "web/media/media.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace tavermoss;

// A 4000 × 3000 colour picture with the texture of a photograph (smooth gradients with
// sensor-like noise), encoded at quality 92 as a camera would.
std::string cameraJPEG() {
  constexpr unsigned w = 4000, h = 3000;
  std::vector<unsigned char> pixels(std::size_t{w} * h * 3);
  std::uint32_t noise = 12345;
  for (unsigned y = 0; y < h; ++y) {
    for (unsigned x = 0; x < w; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int n = static_cast<int>(noise >> 28) - 8;
      unsigned char* p = &pixels[(std::size_t{y} * w + x) * 3];
      p[0] = static_cast<unsigned char>(std::clamp(static_cast<int>(x * 255 / w) + n, 0, 255));
      p[1] = static_cast<unsigned char>(std::clamp(static_cast<int>(y * 255 / h) + n, 0, 255));
      p[2] = static_cast<unsigned char>(std::clamp(static_cast<int>((x + y) % 256) + n, 0, 255));
    }
  }
  media_encoded out{};
  char message[MEDIA_CODEC_MESSAGE_SIZE];
  if (media_jpeg_encode(pixels.data(), w, h, 3, 92, &out, message) != MEDIA_CODEC_OK) std::abort();
  std::string jpeg(reinterpret_cast<const char*>(out.data), out.size);
  std::free(out.data);
  return jpeg;
}

void BM_PrepareJPEG12Megapixels(benchmark::State& state) {
  const std::string upload = cameraJPEG();
  for (auto _ : state) {
    base::io::StringReader r(upload);
    auto p = media::Prepare(base::Context::Background(), &r, "camera.jpg", media::kDefaultLimits);
    if (!p) state.SkipWithError(p.error().Message().c_str());
    benchmark::DoNotOptimize(p);
  }
  state.counters["upload_bytes"] = static_cast<double>(upload.size());
}
BENCHMARK(BM_PrepareJPEG12Megapixels)->Unit(benchmark::kMillisecond);

}  // namespace
