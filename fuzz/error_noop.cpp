// Keeps the fuzz build alive before any parser exists: wraps arbitrary text in errors.
#include "base/error/error.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  auto e = tavermoss::base::Wrap(tavermoss::base::Error::New(s), "ctx");
  return e.Message().size() == s.size() + 5 ? 0 : 1;
}
