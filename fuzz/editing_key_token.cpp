// Editing-key tokens arrive in the Authorization header of every editing API call and are
// checked before any database read. The check must refuse every other text without
// crashing, accept exactly one text per 32-byte secret, and accept every token that issue
// can make.
#include "base/encoding/encoding.h"
#include "internal/persistence/store.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavermoss::persistence::WellFormedEditingKeyToken;
  namespace encoding = tavermoss::base::encoding;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (WellFormedEditingKeyToken(text)) {
    const std::string_view body = text.substr(8);
    const auto secret = encoding::DecodeBase64RawURL(body);
    if (!secret || secret->size() != 32 || encoding::EncodeBase64RawURL(*secret) != body) std::abort();
    std::string otherCase(text);
    otherCase[0] = 'F';
    if (WellFormedEditingKeyToken(otherCase)) std::abort();
  }
  // Any 32 bytes, as issue draws them, make an accepted token.
  if (size == 32 && !WellFormedEditingKeyToken("fr_edit_" + encoding::EncodeBase64RawURL(text))) std::abort();
  return 0;
}
