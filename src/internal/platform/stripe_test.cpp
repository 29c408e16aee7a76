/*
 * Exercises how the platform State loads, saves and reports payment gateway credentials, either
 * from the environment settings in Config or sealed in the database under a settings key. The
 * fixture migrates a temporary database with the home organization and one user, writes a sealing
 * key, and each test opens State through Open with an adjusted Config. Saves go through
 * SaveStripeCredentials with the revision they replace and an audit event, and StripeStatus
 * reports mode, source, revision and update time. Several tests close one State and then call Open
 * again with altered configs to see which starts are refused and with what message.
 */
#include "internal/platform/state.h"

#include "internal/platform/test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace tavermoss::platform {
namespace {

using testing::Database;
using testing::TempDir;

const base::Context kCtx = base::Context::Background();

// The gateway refuses keys that do not match the configured mode; the refusal test below shows the
// live key failing under test mode.
constexpr std::string_view kTestKey = "sk_test_0123456789abcdefABCD";
constexpr std::string_view kOtherTestKey = "rk_test_zyxwvutsrqponmlkjihg";
constexpr std::string_view kLiveKey = "sk_live_0123456789abcdefABCD";
constexpr std::string_view kWebhookSecret = "whsec_0123456789abcdefABCD";
// Fixed CreatedAt of every audit event; a successful save reports this same value back as the
// status UpdatedAt.
const base::Time kAuditTime = base::Time(std::chrono::seconds(1767225600));

class StripeCredentialsTest : public ::testing::Test {
 protected:
  // The key path is set before the key is written, so every config copied from cfg_ can seal and
  // unseal; migration runs first because insertUser needs the users table, and that user is the
  // actor named by audit().
  void SetUp() override {
    cfg_ = testing::TestConfig(dir_);
    cfg_.SecretsKeyPath = dir_ / "settings.key";
    testing::WriteSealingKey(cfg_.SecretsKeyPath);
    testing::MigrateWithHome(cfg_);
    Database db(cfg_.DatabasePath);
    db.insertUser("user_staff_01");
  }

  // A failed Open is recorded as a non-fatal failure with its message, and null is returned so
  // callers follow with ASSERT_TRUE.
  std::unique_ptr<State> open(const config::Config& cfg) {
    auto opened = Open(kCtx, cfg);
    EXPECT_TRUE(opened) << opened.error().Message();
    return opened ? std::move(*opened) : nullptr;
  }

  // An audit event that SaveStripeCredentials accepts for mode; the refusal test shows that
  // changing any field except ID makes the save fail, so tests that store more than one event
  // change only the ID.
  persistence::AuditEvent audit(commerce::Mode mode) const {
    return persistence::AuditEvent{
        .ID = "audit_credentials_0001",
        .OrganizationID = std::string(testing::kHomeOrganization),
        .ActorUserID = "user_staff_01",
        .Action = "commerce.credentials.replace",
        .ResourceType = "sealed-setting",
        .ResourceID = stripeSettingName(mode),
        .Summary = "Replaced the payment credentials",
        .CreatedAt = kAuditTime,
    };
  }

  // A failed StripeStatus is recorded as a test failure and yields a default status: empty
  // strings, Configured false, revision 0.
  StripeCredentialStatus status(const State& state) {
    auto s = state.StripeStatus(kCtx);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : StripeCredentialStatus{};
  }

  TempDir dir_;
  config::Config cfg_;
};

// Follows one credential set: environment-sourced at start, saved sealed at revision 1 without
// changing the running state, a stale save refused, the sealed copy preferred over the environment
// after a restart, and a start refused without the key or with a different key.
TEST_F(StripeCredentialsTest, SavedCredentialsReplaceTheEnvironmentsAtTheNextStart) {
  cfg_.StripeMode = commerce::Mode::Test;
  cfg_.StripeSecretKey = std::string(kTestKey);
  cfg_.StripeWebhookSecret = std::string(kWebhookSecret);
  auto state = open(cfg_);
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->Stripe);
  StripeCredentialStatus s = status(*state);
  EXPECT_EQ(s.Mode, "test");
  EXPECT_EQ(s.Source, "environment");
  EXPECT_TRUE(s.Configured);
  EXPECT_EQ(s.Revision, 0);

  // The padded key is accepted, and the restart below decodes the stored document, which
  // decodeStripeCredentials would refuse with a leading space, so the padding is not stored; 0
  // names the revision replaced because nothing has been saved yet.
  auto saved = state->SaveStripeCredentials(kCtx, "user_staff_01", "  " + std::string(kOtherTestKey) + "\n",
                                            kWebhookSecret, 0, audit(commerce::Mode::Test));
  ASSERT_TRUE(saved) << saved.error().Message();
  // Stored, sealed and audited at once; the running state keeps what it started with.
  s = status(*state);
  // Revision goes from 0 to 1 and UpdatedAt becomes the audit event's CreatedAt, while Source
  // stays environment until the next Open.
  EXPECT_EQ(s.Revision, 1);
  EXPECT_EQ(s.UpdatedAt, kAuditTime);
  EXPECT_EQ(s.Source, "environment");
  {
    Database db(cfg_.DatabasePath);
    // A separate connection reads the stored row under the name stripeSettingName gives for test
    // mode; the ciphertext is compared as hex text.
    auto row = db.one<std::string, std::string>(
        "SELECT updated_by_user_id,hex(ciphertext) FROM ferrolin_sealed_settings WHERE name=?",
        "stripe.credentials.test");
    ASSERT_TRUE(row);
    EXPECT_EQ(std::get<0>(*row), "user_staff_01");
    EXPECT_EQ(std::get<1>(*row).find("736B5F74657374"), std::string::npos);  // no "sk_test" in clear
    // The audit event is written together with the setting: exactly one row under its ID.
    EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM ferrolin_audit_events WHERE id=?", "audit_credentials_0001"),
              1);
  }

  // A second save must name the revision it replaces.
  auto stale = state->SaveStripeCredentials(kCtx, "user_staff_01", kTestKey, kWebhookSecret, 0, [&] {
    // Only the audit ID changes, so the refusal comes from naming revision 0 while revision 1 is
    // stored.
    auto a = audit(commerce::Mode::Test);
    a.ID = "audit_credentials_0002";
    return a;
  }());
  ASSERT_FALSE(stale);
  // A save whose expected revision differs from the stored one fails with
  // ErrSettingRevisionConflict and stores nothing.
  EXPECT_TRUE(stale.error().Is(persistence::ErrSettingRevisionConflict)) << stale.error().Message();
  // The state is closed before Open reads the same database file again.
  ASSERT_TRUE(state->Close());

  auto restarted = open(cfg_);
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(restarted->Stripe);
  s = status(*restarted);
  // cfg_ still carries the environment key and secret, yet the sealed row is now the source.
  EXPECT_EQ(s.Source, "encrypted database");
  EXPECT_EQ(s.Revision, 1);

  // Sealed credentials need the key even when the environment has its own.
  config::Config keyless = cfg_;
  // With the key path cleared and a sealed row present, Open refuses instead of falling back to
  // the environment values.
  keyless.SecretsKeyPath.clear();
  auto refused = Open(kCtx, keyless);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "platform: sealed Stripe credentials require the configured settings key");

  // Another key cannot open them.
  config::Config otherKey = cfg_;
  otherKey.SecretsKeyPath = dir_ / "other.key";
  testing::WriteSealingKey(otherKey.SecretsKeyPath);
  // A newly generated key at another path cannot unseal the row; the error wraps the secureconfig
  // message.
  refused = Open(kCtx, otherKey);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("platform: open sealed Stripe credentials: secureconfig: "))
      << refused.error().Message();
}

// Sealed credentials are kept per mode under names bound into the seal: live mode does not use the
// test row, a row copied under the live name does not open, and disabled mode starts without a
// key.
TEST_F(StripeCredentialsTest, EachModeReadsOnlyItsOwnSealedCredentials) {
  cfg_.StripeMode = commerce::Mode::Test;
  auto state = open(cfg_);
  ASSERT_TRUE(state);
  // With no environment credentials and no sealed row, test mode still opens and reports itself
  // unconfigured.
  EXPECT_EQ(status(*state).Source, "unconfigured");
  ASSERT_TRUE(
      state->SaveStripeCredentials(kCtx, "user_staff_01", kTestKey, kWebhookSecret, 0, audit(commerce::Mode::Test)));
  ASSERT_TRUE(state->Close());

  // Live mode does not see what test mode saved.
  config::Config live = cfg_;
  live.StripeMode = commerce::Mode::Live;
  // Live mode refuses to start without credentials, where test mode above opened unconfigured.
  auto refused = Open(kCtx, live);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "platform: live commerce requires configured Stripe credentials");

  // A sealed value copied under the other mode's name does not open: the name is bound in.
  {
    Database db(cfg_.DatabasePath);
    // Nonce and ciphertext are copied byte for byte, so the failure comes from the name given to
    // Seal, as sealer->Seal(name, document) in the next test shows.
    db.exec(
        "INSERT INTO ferrolin_sealed_settings(name,nonce,ciphertext,revision,updated_by_user_id,updated_at) "
        "SELECT 'stripe.credentials.live',nonce,ciphertext,revision,updated_by_user_id,updated_at "
        "FROM ferrolin_sealed_settings WHERE name='stripe.credentials.test'");
  }
  refused = Open(kCtx, live);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("platform: open sealed Stripe credentials: "))
      << refused.error().Message();

  // With payments disabled no sealed setting is read at all.
  config::Config disabled = cfg_;
  disabled.StripeMode = commerce::Mode::Disabled;
  disabled.SecretsKeyPath.clear();
  auto off = open(disabled);
  ASSERT_TRUE(off);
  const StripeCredentialStatus s = status(*off);
  EXPECT_EQ(s.Mode, "disabled");
  // Disabled mode reports an empty Source, not "unconfigured".
  EXPECT_EQ(s.Source, "");
  EXPECT_FALSE(s.Configured);
  EXPECT_EQ(s.Revision, 0);
}

// Documents are sealed directly and stored through AppStore->SetSealedSetting, without
// SaveStripeCredentials and its gateway check, so Open is the only check, and each case must stop
// the start with its own message.
TEST_F(StripeCredentialsTest, SealedCredentialsTheGatewayRefusesStopTheStart) {
  cfg_.StripeMode = commerce::Mode::Test;
  auto state = open(cfg_);
  ASSERT_TRUE(state);
  auto sealer = secureconfig::Load(cfg_.SecretsKeyPath);
  ASSERT_TRUE(sealer);
  const std::string name = stripeSettingName(commerce::Mode::Test);
  // The first document decodes but carries a key the gateway refuses; the second lacks
  // webhook_secret, so decoding fails first.
  const struct {
    std::string document;
    std::string want;
  } cases[] = {
      {R"({"secret_key":"sk_test_0123","webhook_secret":"whsec_0123456789abcdefABCD"})",
       "commerce/stripe: API key does not match the configured mode"},
      {R"({"secret_key":"sk_test_0123456789abcdefABCD"})", "platform: sealed Stripe credentials are invalid"},
  };
  // The revision each store replaces: 0 for the first case, then 1, because each store replaces
  // the same row.
  std::int64_t revision = 0;
  for (const auto& c : cases) {
    auto sealed = sealer->Seal(name, c.document);
    ASSERT_TRUE(sealed);
    persistence::SealedSetting setting{.Name = name,
                                       .UpdatedByUserID = "user_staff_01",
                                       .Nonce = sealed->Nonce,
                                       .Ciphertext = sealed->Ciphertext,
                                       .Revision = 0,
                                       .UpdatedAt = kAuditTime};
    auto event = audit(commerce::Mode::Test);
    // Gives IDs 1000, 1001 and so on, so each stored event has its own ID.
    event.ID = "audit_credentials_" + std::to_string(1000 + revision);
    ASSERT_TRUE(state->AppStore->SetSealedSetting(kCtx, revision++, setting, event));
    // The first state stays open while Open reads the file again with the row just stored.
    auto refused = Open(kCtx, cfg_);
    ASSERT_FALSE(refused) << c.want;
    EXPECT_EQ(refused.error().Message(), c.want);
  }
}

// Every refusal here happens before anything is stored, as the revision still being 0 after them
// confirms.
TEST_F(StripeCredentialsTest, SavingIsRefusedBeforeAnythingIsSealed) {
  cfg_.StripeMode = commerce::Mode::Test;
  auto state = open(cfg_);
  ASSERT_TRUE(state);
  const auto unavailable = "platform: encrypted Stripe configuration is unavailable";
  const auto invalidAudit = "platform: invalid Stripe credential audit";

  // A negative expected revision gets the same message as a state without a sealer.
  auto negative =
      state->SaveStripeCredentials(kCtx, "user_staff_01", kTestKey, kWebhookSecret, -1, audit(commerce::Mode::Test));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Message(), unavailable);

  using Edit = void (*)(persistence::AuditEvent&);
  // Each edit changes one field that audit() sets, including a ResourceID naming the live setting
  // while the mode is test; every one alone makes the save fail with the invalid-audit message.
  const Edit edits[] = {
      [](persistence::AuditEvent& a) { a.ActorUserID = "user_other_01"; },
      [](persistence::AuditEvent& a) { a.OrganizationID = "org_other_01"; },
      [](persistence::AuditEvent& a) { a.Action = "commerce.credentials.update"; },
      [](persistence::AuditEvent& a) { a.ResourceType = "setting"; },
      [](persistence::AuditEvent& a) { a.ResourceID = "stripe.credentials.live"; },
      [](persistence::AuditEvent& a) { a.CreatedAt = base::Time{}; },
  };
  for (const Edit edit : edits) {
    persistence::AuditEvent a = audit(commerce::Mode::Test);
    edit(a);
    auto r = state->SaveStripeCredentials(kCtx, "user_staff_01", kTestKey, kWebhookSecret, 0, a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), invalidAudit);
  }

  // Credentials of the other mode, or malformed ones, are the gateway's refusal.
  const struct {
    std::string_view key, secret, want;
  } refusals[] = {
      {kLiveKey, kWebhookSecret, "commerce/stripe: API key does not match the configured mode"},
      {kTestKey, "whsec_short", "commerce/stripe: webhook secret is invalid"},
      {"   ", "   ", "commerce/stripe: API key does not match the configured mode"},
  };
  for (const auto& c : refusals) {
    auto r = state->SaveStripeCredentials(kCtx, "user_staff_01", c.key, c.secret, 0, audit(commerce::Mode::Test));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_EQ(status(*state).Revision, 0);

  // Without a sealer, or with payments disabled, nothing can be saved.
  config::Config keyless = cfg_;
  keyless.SecretsKeyPath.clear();
  // Environment credentials let the keyless state open in test mode; only saving needs the sealer.
  keyless.StripeSecretKey = std::string(kTestKey);
  keyless.StripeWebhookSecret = std::string(kWebhookSecret);
  auto noKey = open(keyless);
  ASSERT_TRUE(noKey);
  auto r =
      noKey->SaveStripeCredentials(kCtx, "user_staff_01", kTestKey, kWebhookSecret, 0, audit(commerce::Mode::Test));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), unavailable);

  config::Config disabled = cfg_;
  disabled.StripeMode = commerce::Mode::Disabled;
  // This config keeps the key path, so the refusal comes from the disabled mode alone.
  auto off = open(disabled);
  ASSERT_TRUE(off);
  r = off->SaveStripeCredentials(kCtx, "user_staff_01", kTestKey, kWebhookSecret, 0, audit(commerce::Mode::Test));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), unavailable);

  // An empty state has no application store to report from.
  State empty;
  auto none = empty.StripeStatus(kCtx);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "platform: application store unavailable");
  EXPECT_TRUE(empty.Close());
}

// decodeStripeCredentials accepts only an object with exactly the two string fields, in either
// order, with whitespace only around the whole document; every other input gets the same message,
// and encodeStripeCredentials output decodes back to the same values.
TEST(StripeCredentialsDocument, DecodesOnlyTheExactDocument) {
  auto good = decodeStripeCredentials(R"( {"secret_key":"sk_test_abc","webhook_secret":"whsec_abc"} )"
                                      "\n");
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ(good->SecretKey, "sk_test_abc");
  EXPECT_EQ(good->WebhookSecret, "whsec_abc");
  auto reordered = decodeStripeCredentials(R"({"webhook_secret":"w","secret_key":"s"})");
  ASSERT_TRUE(reordered);
  EXPECT_EQ(reordered->SecretKey, "s");

  // The refused inputs: empty, not an object, a field missing, an extra field, trailing text, a
  // second object, a duplicate key, an empty value, whitespace inside a value, and non-string
  // values.
  for (const std::string_view bad : {
           R"()",
           R"([])",
           R"("sk")",
           R"({})",
           R"({"secret_key":"s"})",
           R"({"webhook_secret":"w"})",
           R"({"secret_key":"s","webhook_secret":"w","mode":"test"})",
           R"({"secret_key":"s","webhook_secret":"w"} x)",
           R"({"secret_key":"s","webhook_secret":"w"}{})",
           R"({"secret_key":"s","secret_key":"t","webhook_secret":"w"})",
           R"({"secret_key":"","webhook_secret":"w"})",
           R"({"secret_key":" s","webhook_secret":"w"})",
           R"({"secret_key":"s","webhook_secret":"w\n"})",
           R"({"secret_key":1,"webhook_secret":"w"})",
           R"({"secret_key":null,"webhook_secret":"w"})",
       }) {
    auto r = decodeStripeCredentials(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "platform: sealed Stripe credentials are invalid") << bad;
  }

  auto encoded = encodeStripeCredentials({"sk_test_\"x\"", "whsec_<y>"});
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, R"({"secret_key":"sk_test_\"x\"","webhook_secret":"whsec_\u003cy\u003e"})");
  auto back = decodeStripeCredentials(*encoded);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SecretKey, "sk_test_\"x\"");
  EXPECT_EQ(back->WebhookSecret, "whsec_<y>");

  EXPECT_EQ(stripeSettingName(commerce::Mode::Test), "stripe.credentials.test");
  EXPECT_EQ(stripeSettingName(commerce::Mode::Live), "stripe.credentials.live");
}

}  // namespace
}  // namespace tavermoss::platform
