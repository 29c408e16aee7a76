/*
 * Verifies Stripe webhook deliveries. ParseSignatureHeader splits the Stripe-Signature header into
 * its timestamp and v1 candidates, and SignV1 computes the expected lower-case hex HMAC over
 * "<t>.<body>". Client::VerifyWebhook then limits body and header sizes, compares every candidate,
 * and limits the age against the configured clock. Only after that does it decode the body as an
 * event and check its object type and API release before returning its identifiers. Nothing is
 * stored between calls; the secret and the clock come from config_.
 */
#include "web/commerce/stripe/webhook.h"

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "web/commerce/stripe/client.h"

#include <boost/json/parse.hpp>

#include <charconv>
#include <chrono>

namespace tavermoss::commerce::stripe {

namespace detail {

// Items are split on commas and trimmed of spaces. Items without '=' are skipped, and keys other
// than t and v1 are ignored. A later t overwrites an earlier one, but a malformed t refuses the
// whole header.
std::optional<SignatureHeader> ParseSignatureHeader(std::string_view header) {
  SignatureHeader parsed;
  bool timestamp = false;
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    // The last item has no comma after it, so npos leaves header empty and ends the loop.
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    if (key == "t") {
      std::int64_t t = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), t);
      // The end check refuses trailing text such as "12a". from_chars reports overflow for a
      // twenty-digit value. "-3" parses but fails t <= 0.
      if (ec != std::errc{} || end != value.data() + value.size() || t <= 0) return std::nullopt;
      parsed.Timestamp = t;
      timestamp = true;
    } else if (key == "v1") {
      // The value is kept verbatim, so "v1=" adds an empty candidate and upper-case hex stays
      // upper-case.
      parsed.V1.emplace_back(value);
    }
  }
  if (!timestamp || parsed.V1.empty()) return std::nullopt;
  return parsed;
}

// Returns an empty string when the HMAC fails, which VerifyWebhook treats as a bad signature.
std::string SignV1(std::string_view secret, std::int64_t timestamp, std::string_view body) {
  std::string payload = std::to_string(timestamp);
  payload.push_back('.');
  payload.append(body);
  auto mac = base::crypto::HmacSha256(secret, payload);
  if (!mac) return {};
  return base::encoding::EncodeHex(*mac);
}

}  // namespace detail

namespace {

// 1 MiB, inclusive: a body of exactly 1 << 20 bytes passes the size check and one more byte does
// not.
constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxHeaderBytes = 4096;
// Maximum age in seconds of the signed timestamp.
constexpr std::int64_t kToleranceSeconds = 300;

}  // namespace

base::Result<Event> Client::VerifyWebhook(std::string_view payload, std::string_view signatureHeader) const {
  namespace json = boost::json;
  // Size limits are checked before any hashing and answer ErrWebhookInvalid, apart from signature
  // faults.
  if (payload.empty() || payload.size() > kMaxBodyBytes || signatureHeader.size() > kMaxHeaderBytes) {
    return base::Error(ErrWebhookInvalid);
  }
  const base::Error badSignature(ErrWebhookSignature);
  auto header = detail::ParseSignatureHeader(signatureHeader);
  if (!header) return badSignature;
  const std::string expected = detail::SignV1(config_.WebhookSecret, header->Timestamp, payload);
  if (expected.empty()) return badSignature;
  bool matched = false;
  for (const std::string& candidate : header->V1) {
    // Every candidate is compared, so the time taken says nothing about which one matched.
    matched = base::crypto::ConstantTimeEqual(expected, candidate) || matched;
  }
  if (!matched) return badSignature;
  // Without a configured clock, the system clock judges the age.
  const base::Clock& clock = config_.Clock != nullptr ? *config_.Clock : base::SystemClock::Default();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  // As in Stripe's own libraries, only age is limited; the signed timestamp is Stripe's.
  if (now - header->Timestamp > kToleranceSeconds) return badSignature;

  // Every fault up to the API-release check answers the same signature error as a bad HMAC.
  auto event = detail::DecodeObject(200, payload);
  if (!event || detail::Str(*event, "object") != "event") return badSignature;
  const std::string apiVersion = detail::Str(*event, "api_version");
  const auto dot = apiVersion.find('.');
  // Only the part after the first dot of api_version is compared with detail::kAPIRelease. A value
  // without a dot is refused.
  if (dot == std::string::npos || std::string_view(apiVersion).substr(dot + 1) != detail::kAPIRelease) {
    return badSignature;
  }
  const json::object* data = detail::Obj(*event, "data");
  const json::object* object = data != nullptr ? detail::Obj(*data, "object") : nullptr;
  Event out{
      .ID = detail::Str(*event, "id"),
      .Type = detail::Str(*event, "type"),
      .ObjectID = object != nullptr ? detail::Str(*object, "id") : std::string(),
      .Payload = std::string(payload),
  };
  // A missing event id, a missing type, or a data.object that is absent, is not an object or lacks
  // an id answers ErrWebhookObject.
  if (out.ID.empty() || out.Type.empty() || out.ObjectID.empty()) return base::Error(ErrWebhookObject);
  return out;
}

}  // namespace tavermoss::commerce::stripe
