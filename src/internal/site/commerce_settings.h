// The staff pages of the payment configuration: the commerce settings page (where the
// gateway's credentials came from, the webhook destination, readiness, and the form that
// replaces the credentials under passkey approval, driven by commerce-settings.js) and the
// reconciliation page (how far the worker has come with the received Stripe events).
// Neither page ever carries a secret or an event payload.
#pragma once

#include "internal/site/chrome.h"
#include "vintra/component.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tavermoss::site {

// One policy document and whether checkout can name an accepted revision of it.
struct CommercePolicyStatusView {
  std::string Label{};
  std::string Purpose{};
  std::string Revision{};  // empty when not configured
  std::string URL{};       // empty when not configured
  std::string CreateURL{};
  bool Configured = false;
};

struct CommerceSettingsView {
  PageView Page{};
  std::string CSRFToken{};
  std::string PasskeyScriptURL{};
  std::string PasskeyScriptIntegrity{};
  std::string Mode{};     // "test" or "live"
  std::string Source{};   // "encrypted database", "environment" or "unconfigured"
  std::string Updated{};  // the last replacement, empty when nothing is stored
  std::string WebhookURL{};
  std::string WebhookAPIVersion{};
  std::vector<std::string> WebhookEvents{};
  std::int64_t Revision = 0;
  bool RuntimeConfigured = false;
  bool StoredConfigured = false;
  bool KeyAvailable = false;
  std::string MerchantLegalName{};
  std::string MerchantOperatingName{};
  std::string MerchantAddress{};
  std::string TaxMode{};
  int ShippingRateCount = 0;
  std::vector<CommercePolicyStatusView> Policies{};
  bool MerchantReady = false;
  bool BaseCheckoutReady = false;
  bool PhysicalCheckoutReady = false;
  bool RecurringCheckoutReady = false;
  bool LiveConfigurationReady = false;
};

vintra::ComponentFunc CommerceSettingsPage(CommerceSettingsView v);

// One received Stripe event, every field already in the form people read.
struct CommerceReconciliationEventView {
  std::string ID{};
  std::string Type{};
  std::string ObjectID{};
  std::string State{};  // "pending", "reconciled" or "rejected"
  std::string Received{};
  std::string Processed{};  // empty while pending
  std::string Failure{};
};

struct CommerceReconciliationView {
  PageView Page{};
  std::int64_t Received = 0;
  std::int64_t Pending = 0;
  std::int64_t Succeeded = 0;
  std::int64_t Failed = 0;
  std::string OldestPending{};                            // empty when nothing is pending
  std::vector<CommerceReconciliationEventView> Events{};  // newest first
};

vintra::ComponentFunc CommerceReconciliationPage(CommerceReconciliationView v);

}  // namespace tavermoss::site
