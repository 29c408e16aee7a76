// The editing API's commerce settings endpoints through the whole handler over real stores:
// the status with its member order and zero times, the inbox counts, and the credential
// replacement under the stored revision.
#include "internal/commerceadmin/settings.h"
#include "internal/web/editingapi/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tavermoss::web::editingtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An 8-byte prefix plus 24 filler bytes makes a 32-byte key. The refusal cases use 15 filler bytes
// (23 bytes in all) to get a key that is too short.
const std::string kKey = "sk_test_" + std::string(24, 'k');
const std::string kHook = "whsec_" + std::string(24, 'h');

// Joins the values into the JSON without escaping, so the mode, key and hook must not contain
// quotes or backslashes.
std::string credentials(std::string_view mode, std::string_view key, std::int64_t revision) {
  return R"({"mode":")" + std::string(mode) + R"(","secret_key":")" + std::string(key) + R"(","webhook_secret":")" +
         kHook + R"(","revision":)" + std::to_string(revision) + "}";
}

class CommerceAPITest : public EditingFixture {
 protected:
  // Reopens the state of the fixture's database with the payment mode and, for test or live
  // mode, a sealing key, and builds the handler for that mode.
  void reopen(commerce::Mode mode, bool sealingKey = true) {
    // The handler is dropped first because it holds a raw pointer to the state that is about to be
    // closed and replaced.
    handler_.reset();
    (void)state_->Close();
    cfg_.StripeMode = mode;
    // Clearing the path makes the reopened state run without a sealing key, so saving credentials
    // fails.
    if (!sealingKey) cfg_.SecretsKeyPath.clear();
    // The key file is written only when a non-disabled mode needs one and no path is set yet, so
    // later reopens reuse the same key.
    if (sealingKey && mode != commerce::Mode::Disabled && cfg_.SecretsKeyPath.empty()) {
      cfg_.SecretsKeyPath = dir_ / "sealing.key";
      platform::testing::WriteSealingKey(cfg_.SecretsKeyPath);
    }
    auto state = platform::Open(kCtx, cfg_);
    ASSERT_TRUE(state) << state.error().Message();
    state_ = std::move(*state);
    // Each reopen gets a fresh log sink, so log checks see only what the new handler logged.
    logs_ = std::make_shared<base::log::StringSink>();
    Options o;
    o.AllowedHosts = {"ferrolin.dev"};
    o.Logger = base::log::Logger(logs_);
    o.PublicOrigin = std::string(kOrigin);
    o.Platform = state_.get();
    o.CommerceMode = mode;
    // The angle brackets check that the merchant name is escaped, and the empty operating name
    // checks that the member is left out.
    o.Merchant = {.LegalName = "Ferrolin <Studio>",
                  .OperatingName = "",
                  .Address = "1 Quay Street",
                  .TermsRevision = "terms-1",
                  .PrivacyRevision = "privacy-1",
                  .RefundRevision = "refund-1",
                  .AcceptedPolicies = {}};
    o.TaxMode = "manual";
    o.Clock = &clock_;
    o.Random = &random_;
    auto h = Handler::New(std::move(o));
    ASSERT_TRUE(h) << h.error().Message();
    handler_ = std::move(*h);
  }
};

TEST_F(CommerceAPITest, StatusKeepsItsMemberOrderAndTheZeroTimeWithPaymentsDisabled) {
  reopen(commerce::Mode::Disabled);
  const Response got = api("GET", "commerce", issue("user_owner", {"commerce:read"}));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(got.header.Get("Cache-Control"), "private, no-store");
  const std::string unconfigured = R"(,"Configured":false},)";
  std::string policies;
  for (const auto& [kind, label, purpose] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"terms", "Terms of sale", "Every order"},
           {"privacy", "Privacy policy", "Every order"},
           {"refund", "Refund policy", "Every order"},
           {"shipping", "Shipping policy", "Physical merchandise"},
           {"cancellation", "Cancellation policy", "Recurring billing"},
           {"subscription", "Subscription policy", "Recurring billing"}}) {
    policies += R"({"Label":")" + label + R"(","Purpose":")" + purpose +
                R"(","Revision":"","URL":"","CreateURL":"/admin/content/new/?kind=policy\u0026policy=)" + kind +
                R"(","Configured":false},)";
  }
  // Drops the trailing comma left by the last policy entry.
  policies.pop_back();
  // Expected body: no operating_name and no accepted_policies member, only Merchant readiness
  // true, and a disabled Stripe status with revision 0 and the zero time.
  EXPECT_EQ(got.body,
            R"({"merchant":{"legal_name":"Ferrolin \u003cStudio\u003e","address":"1 Quay Street",)"
            R"("terms_revision":"terms-1","privacy_revision":"privacy-1","refund_revision":"refund-1"},)"
            R"("readiness":{"Policies":[)" +
                policies +
                R"(],"Merchant":true,"Base":false,"Physical":false,"Recurring":false,"Live":false},)"
                R"("stripe":{"Mode":"disabled","Source":"","Configured":false,"Revision":0,)"
                R"("UpdatedAt":"0001-01-01T00:00:00Z"},"tax_mode":"manual","webhook_events":[)"
                R"("checkout.session.completed","checkout.session.expired",)"
                R"("checkout.session.async_payment_succeeded","checkout.session.async_payment_failed",)"
                R"("refund.created","refund.updated","refund.failed","customer.subscription.created",)"
                R"("customer.subscription.updated","customer.subscription.deleted","customer.subscription.paused",)"
                R"("customer.subscription.resumed","customer.subscription.pending_update_applied",)"
                R"("customer.subscription.pending_update_expired","customer.subscription.trial_will_end"],)"
                R"("webhook_url":"https://ferrolin.dev/webhooks/stripe"})"
                "\n");
}

TEST_F(CommerceAPITest, CredentialsAnswerTheNextRevisionThenConflict) {
  reopen(commerce::Mode::Test);
  // Pins the clock so the UpdatedAt in the status reply has a known value.
  clock_.Set(base::Time{std::chrono::seconds(1767225600)});
  const std::string token = issue("user_owner", {"commerce:configure", "commerce:read"});
  const Response saved = api("POST", "commerce/credentials", token, credentials("test", kKey, 0));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "{\"restart_required\":true,\"revision\":1,\"saved\":true}\n");

  // Naming revision 0 again after it became 1 is a conflict, and nothing is saved.
  const Response again = api("POST", "commerce/credentials", token, credentials("test", kKey, 0));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body,
            "{\"error\":\"revision_conflict\",\"message\":\"Configuration changed. Read its current revision before "
            "saving.\"}\n");

  // After the save, the status shows revision 1 and the pinned time, yet still reports Configured
  // false with source "unconfigured".
  const Response status = api("GET", "commerce", token);
  EXPECT_THAT(status.body, HasSubstr(R"("stripe":{"Mode":"test","Source":"unconfigured","Configured":false,)"
                                     R"("Revision":1,"UpdatedAt":"2026-01-01T00:00:00Z"})"));
  // Credential audits go to ferrolin_audit_events, not the commerce audit table, and the summary
  // names both the mode and the key.
  auto audit = db_->one<std::string, std::string>(
      "SELECT actor_user_id, summary FROM ferrolin_audit_events WHERE action='commerce.credentials.replace'");
  ASSERT_TRUE(audit);
  EXPECT_EQ(std::get<0>(*audit), "user_owner");
  EXPECT_EQ(std::get<1>(*audit), "Stripe test credentials replaced via API key " + lastKeyID_);
  // Neither secret appears in any reply or in the log.
  for (const std::string& text : {saved.body, again.body, status.body, logs()}) {
    EXPECT_THAT(text, Not(HasSubstr(kKey)));
    EXPECT_THAT(text, Not(HasSubstr(kHook)));
  }
}

TEST_F(CommerceAPITest, CredentialRefusals) {
  reopen(commerce::Mode::Test);
  const std::string token = issue("user_owner", {"commerce:configure"});
  struct Case {
    const char* name;
    std::string body;
    std::string contentType;
    int status;
    std::string error;
  };
  // The cases follow the handler's order of checks: the body read (400), then the mode (409), then
  // the credential rules (422).
  const Case cases[] = {
      {"charset in the content type", credentials("test", kKey, 0), "application/json; charset=utf-8", 400,
       "invalid_input"},
      {"member outside the record", R"({"mode":"test","extra":1})", "application/json", 400, "invalid_input"},
      {"body over 4096 bytes", credentials("test", "sk_test_" + std::string(4100, 'k'), 0), "application/json", 400,
       "invalid_input"},
      {"upper-case mode", credentials("TEST", kKey, 0), "application/json", 409, "mode_mismatch"},
      {"the other mode", credentials("live", kKey, 0), "application/json", 409, "mode_mismatch"},
      {"key of 23 bytes", credentials("test", "sk_test_" + std::string(15, 'k'), 0), "application/json", 422,
       "invalid_input"},
      {"live key", credentials("test", "sk_live_" + std::string(24, 'k'), 0), "application/json", 422, "invalid_input"},
      {"revision -1", credentials("test", kKey, -1), "application/json", 422, "invalid_input"},
  };
  for (const Case& c : cases) {
    Call call{"POST", "/api/admin/v1/commerce/credentials", c.body, {}};
    call.headers.emplace_back("Authorization", "Bearer " + token);
    call.headers.emplace_back("Content-Type", c.contentType);
    const Response got = serve(call);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_THAT(got.body, HasSubstr("\"error\":\"" + c.error + "\"")) << c.name;
  }
  // The stored revision is still 0, so none of the refused requests saved anything.
  EXPECT_EQ(state_->StripeStatus(kCtx).value().Revision, 0);
}

TEST_F(CommerceAPITest, CredentialsWithPaymentsDisabledAreAModeMismatchEvenForDisabled) {
  reopen(commerce::Mode::Disabled);
  const Response got = api("POST", "commerce/credentials", issue("user_owner", {"commerce:configure"}),
                           credentials("disabled", kKey, 0));
  EXPECT_EQ(got.status, 409);
  EXPECT_EQ(got.body,
            "{\"error\":\"mode_mismatch\",\"message\":\"The requested mode must match the deployed Stripe mode.\"}\n");
}

// Without a sealing key the save fails and is answered with 422 configuration_unavailable. The
// warning that is logged does not contain the key.
TEST_F(CommerceAPITest, CredentialsWithoutASealingKeyAreNotSaved) {
  reopen(commerce::Mode::Test, false);
  const Response got =
      api("POST", "commerce/credentials", issue("user_owner", {"commerce:configure"}), credentials("test", kKey, 0));
  EXPECT_EQ(got.status, 422);
  EXPECT_THAT(got.body, HasSubstr("\"error\":\"configuration_unavailable\""));
  EXPECT_THAT(logs(), Not(HasSubstr(kKey)));
}

TEST_F(CommerceAPITest, ReconciliationCountsTheInbox) {
  reopen(commerce::Mode::Test);
  const std::string token = issue("user_owner", {"commerce:read"});
  // An empty inbox reports all counts as zero and the zero time as the oldest pending event.
  const Response empty = api("GET", "commerce/reconciliation", token);
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body,
            "{\"Received\":0,\"Pending\":0,\"Succeeded\":0,\"Failed\":0,\"OldestPending\":\"0001-01-01T00:00:00Z\"}\n");

  auto& store = *state_->CommerceStore;
  const base::Time first = base::Time{std::chrono::seconds(1767225600)};
  // Three events arrive 0, 60 and 120 seconds after the first timestamp.
  for (const auto& [id, offset] :
       std::vector<std::pair<std::string, int>>{{"evt_a", 0}, {"evt_b", 60}, {"evt_c", 120}}) {
    ASSERT_TRUE(store.RecordStripeEvent(kCtx, {.ID = id,
                                               .Type = "refund.updated",
                                               .ObjectID = "re_1",
                                               .Payload = "{}",
                                               .ReceivedAt = first + std::chrono::seconds(offset),
                                               .ProcessedAt = {},
                                               .Failure = {}}));
  }
  // Finishing evt_a with no failure text counts it as succeeded. That leaves evt_b, one minute
  // after the first event, as the oldest pending event.
  ASSERT_TRUE(store.FinishStripeEvent(kCtx, "evt_a", first + std::chrono::seconds(200), ""));
  const Response counted = api("GET", "commerce/reconciliation", token);
  EXPECT_EQ(counted.body,
            "{\"Received\":3,\"Pending\":2,\"Succeeded\":1,\"Failed\":0,\"OldestPending\":\"2026-01-01T00:01:00Z\"}\n");

  // A key with only commerce:configure cannot read the inbox counts and gets 403.
  EXPECT_EQ(api("GET", "commerce/reconciliation", issue("user_owner", {"commerce:configure"})).status, 403);
}

}  // namespace
}  // namespace tavermoss::web::editingtest
