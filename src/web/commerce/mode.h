// The payment mode and the merchant identity copied onto orders.
#pragma once

#include "base/error/error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::commerce {

enum class Mode : std::uint8_t { Disabled = 0, Test = 1, Live = 2 };

// "disabled", "test", "live", or "invalid" for any other value.
std::string_view String(Mode m);

// Trims and lower-cases text; "disabled", "test" and "live" give their modes, anything else
// "commerce: mode must be disabled, test, or live".
base::Result<Mode> ParseMode(std::string_view text);

// One accepted policy.
struct PolicySnapshot {
  std::string Kind{};      // "kind"
  std::string Revision{};  // "revision"
  std::string URL{};       // "url"
};

// The merchant identity frozen into orders.
struct MerchantSnapshot {
  std::string LegalName{};                        // "legal_name"
  std::string OperatingName{};                    // "operating_name", left out when empty
  std::string Address{};                          // "address"
  std::string TermsRevision{};                    // "terms_revision"
  std::string PrivacyRevision{};                  // "privacy_revision"
  std::string RefundRevision{};                   // "refund_revision"
  std::vector<PolicySnapshot> AcceptedPolicies{};  // "accepted_policies", left out when empty
};

}  // namespace tavermoss::commerce
