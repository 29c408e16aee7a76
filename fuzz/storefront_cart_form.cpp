// Drives the storefront's cart form reader with hostile form bodies. Whatever it accepts
// must be a cart the storefront can carry: 1 to 32 lines, quantities 1 to 100, no negative
// amount.
#include "base/http/url.h"
#include "internal/web/storefront/cart_form.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavermoss;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  base::http::Values form;
  (void)base::http::ParseQuery(body, form);
  auto lines = web::storefront::storefrontCartInputs(form);
  if (!lines) return 0;
  if (lines->empty() || lines->size() > web::storefront::kMaxCartLines) std::abort();
  for (const auto& line : *lines) {
    if (line.Quantity < 1 || line.Quantity > 100 || line.CustomerAmount < 0) std::abort();
  }
  return 0;
}
