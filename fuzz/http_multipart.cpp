// The multipart/form-data reader on arbitrary bodies, fed in chunks of a size the input
// picks, with a small memory budget so file parts spill to temporary files: never crashes
// or leaks a descriptor, and what it accepts is within its limits and reads back whole.
#include "base/http/multipart.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

using namespace tavermoss::base;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

class Chunks final : public io::Reader {
 public:
  Chunks(std::string_view data, std::size_t step) : data_(data), step_(step) {}
  Result<std::size_t> Read(std::span<char> out) override {
    const std::size_t n = std::min({out.size(), step_, data_.size()});
    std::memcpy(out.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t step_;
};

const http::MultipartLimits kLimits{.MaxMemory = 256, .MaxParts = 8, .MaxPartHeaderBytes = 512, .TempDir = {}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] % 97;
  Chunks in(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), step);
  auto form = http::ReadMultipartForm(in, "fuzz", kLimits);
  if (!form) return 0;
  std::size_t parts = 0, memory = 0;
  for (const auto& [name, values] : form->Value) {
    parts += values.size();
    for (const auto& v : values) memory += v.size();
  }
  for (const auto& [name, files] : form->File) {
    for (const auto& f : files) {
      ++parts;
      check(!f.Filename().empty() && f.FieldName() == name);
      if (f.InMemory()) memory += f.Size();
      auto r = f.Open();
      check(r.has_value());
      auto all = io::ReadAtMost(**r, f.Size() + 1);
      check(all.has_value() && all->size() == f.Size());
    }
  }
  check(parts <= kLimits.MaxParts && memory <= kLimits.MaxMemory);
  return 0;
}
