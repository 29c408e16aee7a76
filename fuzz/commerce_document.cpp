// Decodes arbitrary bytes as each stored commerce document. Whatever the input, decoding
// and checking the rules must not crash; a record that decodes must encode, its encoding
// must decode back to the same record, and encoding that again must give the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/commerce/document.h"

namespace {

namespace commerce = tavermoss::commerce;

template <class R>
void roundTrip(std::string_view input) {
  auto decoded = commerce::Decode<R>(input);
  if (!decoded) return;
  (void)decoded->Validate();
  auto encoded = commerce::EncodeDocument(*decoded);
  if (!encoded) std::abort();
  auto again = commerce::Decode<R>(*encoded);
  if (!again || !(*again == *decoded)) std::abort();
  auto reencoded = commerce::EncodeDocument(*again);
  if (!reencoded || *reencoded != *encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  roundTrip<commerce::Product>(input);
  roundTrip<commerce::Variant>(input);
  roundTrip<commerce::Price>(input);
  roundTrip<commerce::Order>(input);
  roundTrip<commerce::Refund>(input);
  roundTrip<commerce::Subscription>(input);
  return 0;
}
