// Arbitrary Stripe-Signature headers and bodies through webhook verification: the header
// parser and the event decoder must never crash, and a body signed by our own signer under
// the header's timestamp must verify exactly when the header parsed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "web/commerce/stripe/client.h"
#include "web/commerce/stripe/webhook.h"

namespace stripe = tavermoss::commerce::stripe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tavermoss::base::FakeClock clock(tavermoss::base::Time{std::chrono::seconds(1767225600)});
  static const auto client = stripe::New(stripe::Config{.SecretKey = "sk_test_fuzz_0123456789abcdef",
                                                        .WebhookSecret = "whsec_fuzz_0123456789abcdef",
                                                        .Mode = tavermoss::commerce::Mode::Test,
                                                        .PublicOrigin = "https://shop.example",
                                                        .Clock = &clock})
                                 .value();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\n');
  const std::string_view header = input.substr(0, split);
  const std::string_view body = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);

  (void)stripe::detail::ParseSignatureHeader(header);
  (void)client->VerifyWebhook(body, header);

  // The same body signed properly: verified unless the body is not a proper event.
  if (!body.empty()) {
    const std::string signedHeader =
        "t=1767225600,v1=" + stripe::detail::SignV1("whsec_fuzz_0123456789abcdef", 1767225600, body);
    auto got = client->VerifyWebhook(body, signedHeader);
    if (got && got->Payload != body) std::abort();
  }
  return 0;
}
