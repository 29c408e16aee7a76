// Arbitrary bytes as Stripe's answers: the object decoder and the error decoder must
// never crash, and an error always keeps its status.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/commerce/stripe/api.h"
#include "web/commerce/stripe/service.h"

namespace stripe = tavermoss::commerce::stripe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto object = stripe::detail::DecodeObject(200, input);
  if (object) {
    (void)stripe::detail::Str(*object, "id");
    (void)stripe::detail::Int(*object, "amount");
    (void)stripe::detail::ExpandableID(*object, "customer");
    if (const auto* inner = stripe::detail::Obj(*object, "metadata")) (void)stripe::detail::Str(*inner, "order_id");
  } else if (object.error().As<stripe::APIError>() == nullptr) {
    std::abort();
  }
  const auto err = stripe::detail::DecodeAPIError(402, input);
  const auto* api = err.As<stripe::APIError>();
  if (api == nullptr || api->Status != 402) std::abort();
  (void)stripe::RefusedForGood(err);
  return 0;
}
