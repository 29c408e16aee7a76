// Judges arbitrary bytes as a link address: safeLink, which recognises the common shapes
// without parsing, must give the verdict of the full RFC 3986 parse for every address.
#include "internal/content/markdown.h"
#include "internal/content/markdown_internal.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view address(reinterpret_cast<const char*>(data), size);
  if (tavermoss::content::safeLink(address) != tavermoss::content::safeLinkByParse(address)) std::abort();
  return 0;
}
