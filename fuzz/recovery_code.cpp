// Recovery codes are typed by people into the recovery form. The digest must refuse every
// malformed text without crashing, and every form of one code that it accepts (letter case,
// separators) must give the same digest.
#include "web/authrecovery/codes.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto digest = tavermoss::authrecovery::DigestCode(text);
  if (!digest) return 0;
  std::string lower;
  std::string bare;
  for (char c : text) {
    lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    if (c != '-' && c != ' ') bare.push_back(c);
  }
  const auto fromLower = tavermoss::authrecovery::DigestCode(lower);
  const auto fromBare = tavermoss::authrecovery::DigestCode(bare);
  if (!fromLower || *fromLower != *digest || !fromBare || *fromBare != *digest) std::abort();
  return 0;
}
