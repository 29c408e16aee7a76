// The merchant identity copied onto orders, with the policies a buyer accepted.
#pragma once

#include <string>
#include <vector>

namespace tavermoss::commerce {

// One accepted policy.
struct PolicySnapshot {
  std::string Kind{};      // "kind"
  std::string Revision{};  // "revision"
  std::string URL{};       // "url"

  bool operator==(const PolicySnapshot&) const = default;
};

// The merchant identity frozen into orders.
struct MerchantSnapshot {
  std::string LegalName{};                         // "legal_name"
  std::string OperatingName{};                     // "operating_name", left out when empty
  std::string Address{};                           // "address"
  std::string TermsRevision{};                     // "terms_revision"
  std::string PrivacyRevision{};                   // "privacy_revision"
  std::string RefundRevision{};                    // "refund_revision"
  std::vector<PolicySnapshot> AcceptedPolicies{};  // "accepted_policies", left out when empty

  bool operator==(const MerchantSnapshot&) const = default;
};

}  // namespace tavermoss::commerce
