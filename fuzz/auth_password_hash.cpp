// Stored password hashes are parsed before any derivation; the parser must refuse every
// malformed text without crashing and accept only bounded parameters.
#include "web/auth/password.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto p = tavermoss::auth::detail::ParseHash(text);
  if (p) {
    if (p->memoryKiB < 8192 || p->memoryKiB > 262144 || p->passes < 1 || p->passes > 10 || p->lanes < 1 ||
        p->lanes > 16 || p->salt.size() < 8 || p->salt.size() > 64 || p->key.size() < 16 || p->key.size() > 64) {
      std::abort();
    }
  }
  return 0;
}
