// Stripe's webhook signing scheme: the Stripe-Signature header carries "t=<Unix seconds>"
// and one or more "v1=<hex HMAC-SHA-256>" of "<t>.<body>" under the endpoint's secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::commerce::stripe::detail {

struct SignatureHeader {
  std::int64_t Timestamp = 0;
  std::vector<std::string> V1{};  // lower-case hex as sent
};

// The timestamp and v1 signatures of the header; nullopt without a valid timestamp or
// without any v1 signature. Other schemes ("v0", ...) are ignored, as Stripe asks.
std::optional<SignatureHeader> ParseSignatureHeader(std::string_view header);

// The v1 signature of body signed at timestamp under secret, in lower-case hex.
std::string SignV1(std::string_view secret, std::int64_t timestamp, std::string_view body);

}  // namespace tavermoss::commerce::stripe::detail
