// The commerce settings page, its readiness, the credential rule and the replacement under
// passkey approval, and the reconciliation page: through the whole handler over real stores
// in test mode with a sealing key, a software authenticator approving replacements.
#include "internal/web/backoffice/commerce_settings.h"

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/webauthn/testing/authenticator.h"
#include "internal/commerceadmin/settings.h"
#include "internal/platform/test_support.h"
#include "internal/web/commerce_kit.h"
#include "internal/web/handler.h"
#include "internal/web/test_support.h"
#include "web/auth/context.h"
#include "web/websec/csrf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavermoss::web::commercesettingstest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace soft = base::webauthn::testing;
using platform::testing::Database;

const base::Context kCtx = base::Context::Background();
constexpr std::string_view kOrigin = "https://ferrolin.dev";
// The owner is an enrolled member through its role. The commerce-only user holds just a
// break-glass grant for the permission, and the third user has neither.
constexpr std::string_view kOwner = "user_owner_01";
constexpr std::string_view kCommerceOnly = "user_comm_001";
constexpr std::string_view kNobody = "user_nobody_01";

// A secret key and a webhook secret of the test mode that the gateway accepts.
const std::string kKey = "sk_test_" + std::string(24, 'k');
// The key is 32 bytes and the webhook secret 30, both inside the length bounds that the credential
// rule test pins down.
const std::string kHook = "whsec_" + std::string(24, 'h');

struct Response {
  int status = 0;
  http::Header header;
  std::string body;
};

// The same string serves as the cookie value and as the CSRF seed, so a token made for one user
// never matches another user's session.
std::string sessionOf(std::string_view user) { return "session-" + std::string(user) + "-0123456789abcdef0123"; }

// Each kind becomes a snapshot whose revision is the kind plus a fixed suffix, and whose URL is
// the origin's policy path for that kind.
commerce::PolicySnapshot policy(const std::string& kind) {
  return {.Kind = kind, .Revision = kind + "-2026-01", .URL = std::string(kOrigin) + "/policies/" + kind + "/"};
}

std::vector<commerce::PolicySnapshot> policies(std::initializer_list<const char*> kinds) {
  std::vector<commerce::PolicySnapshot> out;
  for (const char* kind : kinds) out.push_back(policy(kind));
  return out;
}

// With a running gateway, these settings make every readiness flag true. They include all six
// policies, both names, an address, disabled tax and one shipping rate.
commerceadmin::Settings completeSettings() {
  return commerceadmin::Settings{
      .Merchant = {.LegalName = "Ferrolin Studio",
                   .OperatingName = "Ferrolin",
                   .Address = "1 Quay Street",
                   .TermsRevision = "terms-2026-01",
                   .PrivacyRevision = "privacy-2026-01",
                   .RefundRevision = "refund-2026-01",
                   .AcceptedPolicies =
                       policies({"terms", "privacy", "refund", "shipping", "cancellation", "subscription"})},
      .TaxMode = "disabled",
      .ShippingRateIDs = {"shr_1"},
  };
}

// The members are written in order, and the extra text is spliced in raw before the closing brace.
// For example, body(kKey, kHook, 0) gives
// {"secret_key":"sk_test_...","webhook_secret":"whsec_...","revision":0}. replace relies on the
// final byte being that brace.
std::string body(std::string_view key, std::string_view hook, std::int64_t revision, std::string_view extra = "") {
  std::string out = R"({"secret_key":)";
  base::json::AppendString(out, key);
  out += R"(,"webhook_secret":)";
  base::json::AppendString(out, hook);
  out += R"(,"revision":)" + std::to_string(revision);
  if (!extra.empty()) out += "," + std::string(extra);
  return out + "}";
}

class CommerceSettingsTest : public ::testing::Test {
 protected:
  // Order matters here. The sealing key must exist before open() so the platform gets a secrets
  // store, and open() must come before enroll(), which uses the platform's passkey store.
  void SetUp() override {
    cfg_ = platform::testing::TestConfig(dir_);
    cfg_.StripeMode = commerce::Mode::Test;
    cfg_.SecretsKeyPath = dir_ / "sealing.key";
    platform::testing::WriteSealingKey(cfg_.SecretsKeyPath);
    platform::testing::MigrateWithHome(cfg_);
    db_ = std::make_unique<Database>(cfg_.DatabasePath);
    const std::string home(platform::testing::kHomeOrganization);
    for (auto user : {kOwner, kCommerceOnly, kNobody}) db_->insertUser(user);
    db_->insertMember(home, kOwner, "owner");
    for (auto user : {kCommerceOnly, kNobody}) {
      db_->exec(
          "INSERT INTO qmv_organization_memberships(organization_id,user_id,status,joined_at) VALUES(?,?,'active',?)",
          home, user, platform::testing::kSeedTime);
    }
    // This grant row is what lets the commerce-only user through the guard. The third user, an
    // equally active member without it, gets 403.
    db_->exec(
        "INSERT INTO qmv_break_glass(id,organization_id,user_id,permission_name,reason,created_at,expires_at) "
        "VALUES('grant-comm',?,?,'commerce.configure','test',?,4102444800)",
        home, kCommerceOnly, platform::testing::kSeedTime);
    open();
    device_ = std::make_unique<soft::Authenticator>(soft::Authenticator::New(deviceRandom_).value());
    enroll(kOwner);
  }

  // The handler is dropped before the state is closed because it was built with a raw pointer to
  // that state.
  void TearDown() override {
    handler_.reset();
    if (state_) (void)state_->Close();
  }

  // Reopening applies any change made to cfg_ and reloads stored credentials, the way a restart
  // would. The handler is rebuilt over the new state.
  void open() {
    handler_.reset();
    if (state_) (void)state_->Close();
    auto state = platform::Open(kCtx, cfg_);
    ASSERT_TRUE(state) << state.error().Message();
    state_ = std::move(*state);
    build();
  }

  // Builds the handler from the current settings_, so a test that edits settings_ must call this
  // again. The mode parameter lets a test build a handler with commerce disabled.
  void build(commerce::Mode mode = commerce::Mode::Test) {
    logs_ = std::make_shared<base::log::StringSink>();
    Options o;
    o.AllowedHosts = {"ferrolin.dev"};
    o.PublicOrigin = std::string(kOrigin);
    o.Logger = base::log::Logger(logs_);
    o.Platform = state_.get();
    o.CommerceMode = mode;
    o.Merchant = settings_.Merchant;
    o.TaxMode = settings_.TaxMode;
    o.ShippingRateIDs = settings_.ShippingRateIDs;
    o.Clock = &clock_;
    o.Random = &random_;
    o.Files = files_;
    auto h = Handler::New(std::move(o));
    ASSERT_TRUE(h) << h.error().Message();
    handler_ = std::move(*h);
  }

  // Runs a full passkey registration against the software authenticator. Only the owner is
  // enrolled in SetUp, so the other users have no passkey.
  void enroll(std::string_view user) {
    auto begun = state_->Passkeys->BeginRegistration(kCtx, std::string(user), "Laptop");
    ASSERT_TRUE(begun) << begun.error().Message();
    auto created = device_->Create(begun->PublicKey);
    ASSERT_TRUE(created) << created.error().Message();
    auto saved = state_->Passkeys->FinishRegistrationForUser(kCtx, begun->CeremonyToken, std::string(user), *created);
    ASSERT_TRUE(saved) << saved.error().Message();
  }

  // A request of the signed-in user from the page (principal, cookie, origin and token of
  // the page), from a client address of its own so the credential limiter stays out of the way.
  Response call(std::string_view method, std::string_view path, std::string requestBody = {},
                std::optional<std::string_view> user = kOwner,
                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    auto r = http::Request::New(method, path, std::move(requestBody));
    EXPECT_TRUE(r);
    r->SetHost("ferrolin.dev");
    // Each call takes the next address in the 192.0.2.x range, wrapping after 250 calls, so no
    // single client builds up limiter counts.
    r->SetRemoteAddr("192.0.2." + std::to_string(++clients_ % 250) + ":4000");
    if (user) {
      auth::Principal p;
      p.User.ID = std::string(*user);
      p.User.Status = "active";
      // The principal goes straight into the request context. The cookie and the CSRF header are
      // still set so the session checks line up with it.
      r->SetContext(auth::WithPrincipal(r->Context(), p));
      r->Header().Set("Cookie", "__Host-ferrolin-session=" + sessionOf(*user));
      r->Header().Set("X-CSRF-Token", *websec::CSRFToken(sessionOf(*user), "commerce-configure"));
    }
    r->Header().Set("Content-Type", "application/json");
    r->Header().Set("Origin", std::string(kOrigin));
    // These headers are set after the defaults, so a case can replace Content-Type, Origin or the
    // CSRF token.
    for (const auto& [k, v] : headers) r->Header().Set(k, v);
    http::ResponseRecorder rec;
    handler_->ServeHTTP(rec, *r);
    return {rec.Code(), rec.SentHeader(), rec.Body()};
  }

  Response page(std::string_view path = "/admin/commerce/", std::optional<std::string_view> user = kOwner) {
    return call("GET", path, {}, user);
  }

  // Both steps, the authenticator approving what begin started; finish may send another body.
  Response replace(const std::string& beginBody, const std::string& finishBody, std::string_view user = kOwner,
                   std::optional<std::string_view> finishUser = std::nullopt) {
    // If begin does not answer 200, its response is returned as-is and finish is never sent.
    Response begun = call("POST", "/admin/commerce/credentials/begin", beginBody, user);
    if (begun.status != 200) return begun;
    auto doc = base::json::Parse(begun.body);
    EXPECT_TRUE(doc);
    std::string token, options, expires;
    auto reader = doc->Object();
    reader.String("ceremony_token", token).Raw("public_key", options).String("expires_at", expires);
    EXPECT_TRUE(reader.Finish());
    // The software authenticator signs the options that begin returned, standing in for the
    // browser's assertion.
    auto assertion = device_->Get(options);
    if (!assertion) {
      ADD_FAILURE() << assertion.error().Message();
      return {};
    }
    // Removing the closing brace lets the ceremony token and the assertion be appended as two more
    // members. This needs finishBody to end in a brace, as body() guarantees.
    std::string finish = finishBody;
    finish.pop_back();
    finish += R"(,"ceremony_token":")" + token + R"(","credential":)" + *assertion + "}";
    // A finish user other than the begin user tests approval by one person and finish by another.
    return call("POST", "/admin/commerce/credentials/finish", finish, finishUser.value_or(user));
  }
  Response replace(const std::string& both) { return replace(both, both); }

  std::int64_t storedRevision() { return state_->StripeStatus(kCtx).value().Revision; }
  std::int64_t ceremonies() {
    // A failed query reads as -1, so it never passes for the expected count of zero.
    return db_->one<std::int64_t>("SELECT COUNT(*) FROM qmv_passkey_ceremonies").value_or(-1);
  }

  // A request kit without a handler lets commerceReadiness be called directly with any settings.
  std::unique_ptr<RequestKit> kit() {
    auto kit = RequestKit::New({.AllowedHosts = {"ferrolin.dev"},
                                .PublicOrigin = std::string(kOrigin),
                                .Platform = state_.get(),
                                .CommerceMode = commerce::Mode::Test,
                                .Files = files_});
    EXPECT_TRUE(kit) << kit.error().Message();
    return std::move(*kit);
  }

  platform::testing::TempDir dir_;
  config::Config cfg_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<platform::State> state_;
  commerceadmin::Settings settings_ = completeSettings();
  base::FakeClock clock_;
  // Separate seeds keep the handler's randomness and the authenticator's keys independent of each
  // other.
  base::SeededRandom random_{11};
  base::SeededRandom deviceRandom_{99};
  std::unique_ptr<soft::Authenticator> device_;
  const std::vector<base::embed::File> files_ = testing::fixtureFiles();
  std::shared_ptr<base::log::StringSink> logs_;
  std::unique_ptr<Handler> handler_;
  int clients_ = 0;
};

// ---- readiness ----

TEST_F(CommerceSettingsTest, ReadinessFollowsGatewayMerchantTaxPoliciesAndShipping) {
  struct Case {
    const char* name;
    std::function<void(commerceadmin::Settings&)> change;
    bool gateway;
    std::vector<bool> configured;  // terms, privacy, refund, shipping, cancellation, subscription
    bool merchant, base, physical, recurring, live;
  };
  const std::vector<bool> all(6, true);
  // A missing refund policy makes all six rows unconfigured while the merchant stays ready. A
  // missing cancellation policy clears only the cancellation and subscription rows, along with the
  // recurring and live flags. Manual tax clears every checkout flag, and Stripe tax clears none.
  // Missing shipping rates clear the physical and live flags. A blank or whitespace address, or a
  // missing legal name, makes even the merchant unready.
  const Case cases[] = {
      {"complete", [](commerceadmin::Settings&) {}, true, all, true, true, true, true, true},
      {"no refund policy: every sample fails",
       [](commerceadmin::Settings& s) {
         s.Merchant.AcceptedPolicies = policies({"terms", "privacy", "shipping", "cancellation", "subscription"});
       },
       true, std::vector<bool>(6, false), true, false, false, false, false},
      {"no cancellation policy: the recurring sample alone fails",
       [](commerceadmin::Settings& s) {
         s.Merchant.AcceptedPolicies = policies({"terms", "privacy", "refund", "shipping", "subscription"});
       },
       true,
       {true, true, true, true, false, false},
       true,
       true,
       true,
       false,
       false},
      {"manual tax", [](commerceadmin::Settings& s) { s.TaxMode = "manual"; }, true, all, true, false, false, false,
       false},
      {"stripe tax", [](commerceadmin::Settings& s) { s.TaxMode = "stripe"; }, true, all, true, true, true, true, true},
      {"no shipping rates", [](commerceadmin::Settings& s) { s.ShippingRateIDs.clear(); }, true, all, true, true, false,
       true, false},
      {"no gateway", [](commerceadmin::Settings&) {}, false, all, true, false, false, false, false},
      {"blank address", [](commerceadmin::Settings& s) { s.Merchant.Address = " \n"; }, true, all, false, false, false,
       false, false},
      {"operating name alone", [](commerceadmin::Settings& s) { s.Merchant.LegalName.clear(); }, true, all, false,
       false, false, false, false},
  };
  auto k = kit();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commerceadmin::Settings s = completeSettings();
    c.change(s);
    const commerceadmin::CommerceReadinessView v = commerceReadiness(kCtx, *k, s, c.gateway);
    ASSERT_EQ(v.Policies.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(v.Policies[i].Configured, c.configured[i]) << v.Policies[i].Label;
      // A row's revision is empty exactly when that row is unconfigured.
      EXPECT_EQ(v.Policies[i].Revision.empty(), !c.configured[i]) << v.Policies[i].Label;
    }
    EXPECT_EQ(v.Merchant, c.merchant);
    EXPECT_EQ(v.Base, c.base);
    EXPECT_EQ(v.Physical, c.physical);
    EXPECT_EQ(v.Recurring, c.recurring);
    EXPECT_EQ(v.Live, c.live);
  }
}

// The six rows come in a fixed order: terms, privacy, refund, shipping, cancellation,
// subscription. Each row's create link carries its own kind as the policy parameter.
TEST_F(CommerceSettingsTest, ReadinessRowsNameTheirPolicyAndWhereToCreateIt) {
  auto k = kit();
  const auto v = commerceReadiness(kCtx, *k, completeSettings(), true);
  const char* labels[] = {"Terms of sale",   "Privacy policy",      "Refund policy",
                          "Shipping policy", "Cancellation policy", "Subscription policy"};
  const char* purposes[] = {"Every order",          "Every order",       "Every order",
                            "Physical merchandise", "Recurring billing", "Recurring billing"};
  const char* kinds[] = {"terms", "privacy", "refund", "shipping", "cancellation", "subscription"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(v.Policies[i].Label, labels[i]);
    EXPECT_EQ(v.Policies[i].Purpose, purposes[i]);
    EXPECT_EQ(v.Policies[i].CreateURL, std::string("/admin/content/new/?kind=policy&policy=") + kinds[i]);
    EXPECT_EQ(v.Policies[i].URL, std::string(kOrigin) + "/policies/" + kinds[i] + "/");
    EXPECT_EQ(v.Policies[i].Revision, std::string(kinds[i]) + "-2026-01");
  }
}

// ---- the credential rule ----

TEST_F(CommerceSettingsTest, CredentialRuleTakesOnlyPairsTheGatewayWouldRun) {
  const std::string pad(16, 'x');
  struct Case {
    const char* name;
    commerce::Mode mode;
    std::string key, hook;
    std::int64_t revision;
    bool ok;
  };
  // The key must be 24 to 512 bytes, bounds included. For example, "sk_test_" plus 16 bytes is 24
  // and passes, while plus 15 is 23 and fails; plus 504 is 512 and passes, while plus 505 is 513
  // and fails. The webhook secret must be 22 to 512 bytes with its prefix, so "whsec_" plus 16
  // passes. The key prefix must match the mode, publishable keys fail, any whitespace fails, and a
  // negative revision fails.
  const Case cases[] = {
      {"secret key", commerce::Mode::Test, kKey, kHook, 0, true},
      {"restricted key", commerce::Mode::Test, "rk_test_" + pad, kHook, 3, true},
      {"live key in live mode", commerce::Mode::Live, "sk_live_" + pad, kHook, 0, true},
      {"live key in test mode", commerce::Mode::Test, "sk_live_" + pad, kHook, 0, false},
      {"test key in live mode", commerce::Mode::Live, "sk_test_" + pad, kHook, 0, false},
      {"publishable key", commerce::Mode::Test, "pk_test_" + pad, kHook, 0, false},
      {"key with a trailing newline", commerce::Mode::Test, kKey + "\n", kHook, 0, false},
      {"key with a leading space", commerce::Mode::Test, " " + kKey, kHook, 0, false},
      {"webhook secret with a trailing space", commerce::Mode::Test, kKey, kHook + " ", 0, false},
      {"key of 23 bytes", commerce::Mode::Test, "sk_test_" + std::string(15, 'x'), kHook, 0, false},
      {"key of 24 bytes", commerce::Mode::Test, "sk_test_" + std::string(16, 'x'), kHook, 0, true},
      {"key of 512 bytes", commerce::Mode::Test, "sk_test_" + std::string(504, 'x'), kHook, 0, true},
      {"key of 513 bytes", commerce::Mode::Test, "sk_test_" + std::string(505, 'x'), kHook, 0, false},
      {"key with a blank inside", commerce::Mode::Test, "sk_test_" + std::string(8, 'x') + " " + pad, kHook, 0, false},
      {"webhook secret of 21 bytes", commerce::Mode::Test, kKey, "whsec_" + std::string(15, 'h'), 0, false},
      {"webhook secret of 22 bytes", commerce::Mode::Test, kKey, "whsec_" + std::string(16, 'h'), 0, true},
      {"webhook secret of 512 bytes", commerce::Mode::Test, kKey, "whsec_" + std::string(506, 'h'), 0, true},
      {"webhook secret of 513 bytes", commerce::Mode::Test, kKey, "whsec_" + std::string(507, 'h'), 0, false},
      {"webhook secret without its prefix", commerce::Mode::Test, kKey, "whsek_" + std::string(24, 'h'), 0, false},
      {"revision -1", commerce::Mode::Test, kKey, kHook, -1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(commerceadmin::validCommerceCredentialChange(c.mode, c.key, c.hook, c.revision), c.ok) << c.name;
  }
}

TEST_F(CommerceSettingsTest, BindingNamesTheSecretsOnlyByDigest) {
  const std::string doc =
      backoffice::commerceCredentialBinding("org_home_0001", "user_1", commerce::Mode::Test, "abc", "whsec_x", 4)
          .value();
  // The exact text pins the member order and the mode's spelling. The api digest is given as a
  // literal, while the webhook digest is computed with the same hash and hex functions the binding
  // uses.
  EXPECT_EQ(doc,
            R"({"version":"ferrolin.commerce-credentials.v1","organization_id":"org_home_0001","user_id":"user_1",)"
            R"("mode":"test","api_digest":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",)"
            R"("webhook_digest":")" +
                base::encoding::EncodeHex(base::crypto::Sha256("whsec_x").value()) + R"(","revision":4})");
}

// ---- the page ----

TEST_F(CommerceSettingsTest, PageShowsTheConfigurationWithoutAnySecret) {
  // With nothing stored, the page shows both runtime rows as unconfigured, a hidden revision of 0,
  // no last-replaced row, and input bounds matching the key rule.
  const Response got = page();
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(got.header.Get("Cache-Control"), "private, no-store");
  EXPECT_EQ(got.header.Get("X-Robots-Tag"), "noindex, nofollow");
  const std::string& html = got.body;
  EXPECT_THAT(html, HasSubstr("<title>Commerce settings \xE2\x80\x94 Ferrolin</title>"));
  EXPECT_THAT(html, HasSubstr("Private commerce configuration \xC2\xB7 test mode"));
  EXPECT_THAT(html, HasSubstr("<dt>Runtime provider</dt><dd>unconfigured</dd>"));
  EXPECT_THAT(html, HasSubstr("<dt>Runtime source</dt><dd>unconfigured</dd>"));
  EXPECT_THAT(html, HasSubstr("<dt>Encrypted database value</dt><dd>not stored</dd>"));
  EXPECT_THAT(html, Not(HasSubstr("Last replaced")));
  EXPECT_THAT(html, HasSubstr("<dt>Webhook endpoint</dt><dd><code>https://ferrolin.dev/webhooks/stripe</code></dd>"));
  EXPECT_THAT(html, HasSubstr("<dt>SDK API version</dt><dd><code>2026-07-29.dahlia</code></dd>"));
  EXPECT_THAT(html, HasSubstr("<li><code>customer.subscription.trial_will_end</code></li>"));
  EXPECT_THAT(html, HasSubstr("<input type=\"hidden\" name=\"revision\" value=\"0\">"));
  EXPECT_THAT(html, HasSubstr("minlength=\"24\" maxlength=\"512\" required"));
  EXPECT_THAT(html, HasSubstr("data-csrf-token=\"" + *websec::CSRFToken(sessionOf(kOwner), "commerce-configure")));
  // Without a gateway no checkout is ready, whatever else is configured.
  EXPECT_THAT(html, HasSubstr("<dt>Merchant snapshot</dt><dd>ready</dd>"));
  EXPECT_THAT(html, HasSubstr("<dt>One-time support Checkout</dt><dd>not ready</dd>"));
  EXPECT_THAT(html, HasSubstr("<dt>Canadian shipping rates</dt><dd>1</dd>"));
  EXPECT_THAT(html, HasSubstr("<code>sk_test_\xE2\x80\xA6</code>"));
  EXPECT_THAT(html, HasSubstr("<script src=\"/assets/commerce-settings."));
}

// build() is needed because the handler takes its merchant settings when it is built. With only
// three policies accepted, the shipping row links to a new policy draft, and the ampersand in the
// href is escaped.
TEST_F(CommerceSettingsTest, PageEscapesMerchantTextAndLinksPolicies) {
  settings_.Merchant.LegalName = "Ferrolin <b>Studio</b> & Co";
  settings_.Merchant.AcceptedPolicies = policies({"terms", "privacy", "refund"});
  build();
  const Response got = page();
  ASSERT_EQ(got.status, 200);
  EXPECT_THAT(got.body, HasSubstr("<dd>Ferrolin &lt;b&gt;Studio&lt;/b&gt; &amp; Co</dd>"));
  EXPECT_THAT(got.body, HasSubstr("<dt>Terms of sale <small>\xC2\xB7 Every order</small></dt><dd><a "
                                  "href=\"https://ferrolin.dev/policies/terms/\"><code>terms-2026-01</code></a></dd>"));
  EXPECT_THAT(got.body,
              HasSubstr("<dt>Shipping policy <small>\xC2\xB7 Physical merchandise</small></dt><dd><a "
                        "href=\"/admin/content/new/?kind=policy&amp;policy=shipping\">Create policy draft</a>"));
}

// Clearing the key path and reopening leaves the platform with no secrets store. Begin then
// refuses before beginApproval, so no ceremony row is written.
TEST_F(CommerceSettingsTest, WithoutASealingKeyThePageHasNoFormAndBeginRefusesBeforeAnyCeremony) {
  cfg_.SecretsKeyPath.clear();
  open();
  const Response got = page();
  ASSERT_EQ(got.status, 200);
  EXPECT_THAT(got.body, Not(HasSubstr("data-commerce-settings-form")));
  EXPECT_THAT(got.body, HasSubstr("<p class=\"form-error\" role=\"alert\">No settings sealing key is available"));

  const Response begun = call("POST", "/admin/commerce/credentials/begin", body(kKey, kHook, 0));
  EXPECT_EQ(begun.status, 400);
  EXPECT_EQ(begun.body, "passkey request failed\n");
  EXPECT_EQ(ceremonies(), 0);
}

// An anonymous user is redirected, a user without the permission gets 403, and the grant holder
// gets 200. Only GET and HEAD are allowed, and HEAD sends no body. With commerce disabled, both
// admin pages answer 404.
TEST_F(CommerceSettingsTest, PageGuardAndMethods) {
  const Response anonymous = page("/admin/commerce/", std::nullopt);
  EXPECT_EQ(anonymous.status, 302);
  EXPECT_EQ(anonymous.header.Get("Location"), "/login/");
  EXPECT_EQ(page("/admin/commerce/", kNobody).status, 403);
  EXPECT_EQ(page("/admin/commerce/", kCommerceOnly).status, 200);

  const Response post = call("POST", "/admin/commerce/");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header.Get("Allow"), "GET, HEAD");
  const Response head = call("HEAD", "/admin/commerce/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  build(commerce::Mode::Disabled);
  EXPECT_EQ(page().status, 404);
  EXPECT_EQ(page("/admin/commerce/reconciliation/").status, 404);
}

// ---- the replacement ----

TEST_F(CommerceSettingsTest, ApprovedReplacementIsSealedAuditedAndShownAfterReload) {
  // A fixed clock makes the last-replaced time on the reloaded page predictable.
  clock_.Set(base::Time{std::chrono::seconds(1767225600)});  // 2026-01-01T00:00:00Z
  const Response got = replace(body(kKey, kHook, 0));
  ASSERT_EQ(got.status, 204) << got.body;
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(got.header.Get("Cache-Control"), "no-store");
  // A save from revision 0 stores revision 1.
  EXPECT_EQ(storedRevision(), 1);

  auto audit = db_->one<std::string, std::string, std::string, std::string>(
      "SELECT actor_user_id, action, resource_id, summary FROM ferrolin_audit_events WHERE resource_type='sealed-setting'");
  ASSERT_TRUE(audit);
  EXPECT_EQ(std::get<0>(*audit), kOwner);
  EXPECT_EQ(std::get<1>(*audit), "commerce.credentials.replace");
  EXPECT_EQ(std::get<2>(*audit), "stripe.credentials.test");
  EXPECT_EQ(std::get<3>(*audit), "Stripe test credentials replaced");

  const Response after = page();
  EXPECT_THAT(after.body, HasSubstr("<dt>Encrypted database value</dt><dd>stored</dd>"));
  EXPECT_THAT(after.body, HasSubstr("<dt>Last replaced</dt><dd>2026-01-01 00:00 UTC</dd>"));
  EXPECT_THAT(after.body, HasSubstr("<input type=\"hidden\" name=\"revision\" value=\"1\">"));
  // The running process keeps what it started with.
  EXPECT_THAT(after.body, HasSubstr("<dt>Runtime source</dt><dd>unconfigured</dd>"));
  // Neither secret appears in the page or in any log line.
  for (const std::string& text : {after.body, logs_->Contents()}) {
    EXPECT_THAT(text, Not(HasSubstr(kKey)));
    EXPECT_THAT(text, Not(HasSubstr(kHook)));
  }

  // A restarted process runs the stored pair.
  open();
  EXPECT_THAT(page().body, HasSubstr("<dt>Runtime source</dt><dd>encrypted database</dd>"));
}

// The ceremony count is cumulative: each accepted begin adds exactly one row, and each refused
// begin adds none. A live key is refused because the handler runs in test mode.
TEST_F(CommerceSettingsTest, BeginStartsAnApprovalOnlyForAcceptablePairs) {
  struct Case {
    const char* name;
    std::string key, hook;
    int status;
  };
  const Case cases[] = {
      {"key with a trailing newline", kKey + "\n", kHook, 400},
      {"key with a leading space", " " + kKey, kHook, 400},
      {"key of the other mode", "sk_live_" + std::string(24, 'k'), kHook, 400},
      {"restricted key", "rk_test_" + std::string(24, 'r'), kHook, 200},
      {"webhook secret of 21 bytes", kKey, "whsec_" + std::string(15, 'h'), 400},
      {"webhook secret of 22 bytes", kKey, "whsec_" + std::string(16, 'h'), 200},
      {"webhook secret of 512 bytes", kKey, "whsec_" + std::string(506, 'h'), 200},
      {"webhook secret of 513 bytes", kKey, "whsec_" + std::string(507, 'h'), 400},
  };
  std::int64_t begun = 0;
  for (const Case& c : cases) {
    const Response got = call("POST", "/admin/commerce/credentials/begin", body(c.key, c.hook, 0));
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    if (c.status == 200) {
      ++begun;
      EXPECT_THAT(got.body, HasSubstr("\"ceremony_token\"")) << c.name;
    }
    EXPECT_EQ(ceremonies(), begun) << c.name;
  }
}

// The key is "sk_test_" plus 15 bytes, which is 23 bytes and one short of the minimum.
TEST_F(CommerceSettingsTest, ShortKeyIsRefusedAtBeginWithoutACeremony) {
  const Response got =
      call("POST", "/admin/commerce/credentials/begin", body("sk_test_" + std::string(15, 'k'), kHook, 0));
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, "passkey request failed\n");
  EXPECT_EQ(ceremonies(), 0);
}

// Finish rebuilds the document from its own body, so a different key gives a different digest and
// the approval fails. The failure is logged under the finish label but without the document's
// contents.
TEST_F(CommerceSettingsTest, FinishWithAnotherKeyThanApprovedSavesNothing) {
  const Response got = replace(body(kKey, kHook, 0), body("sk_test_" + std::string(24, 'z'), kHook, 0));
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, "passkey request failed\n");
  EXPECT_EQ(storedRevision(), 0);
  EXPECT_THAT(logs_->Contents(), HasSubstr("finish commerce credential approval"));
  EXPECT_THAT(logs_->Contents(), Not(HasSubstr("api_digest")));
}

// The rebuilt document names the finishing user, not the approver, so it cannot match what the
// owner's passkey approved.
TEST_F(CommerceSettingsTest, FinishBySomeoneElseThanTheApproverSavesNothing) {
  const Response got = replace(body(kKey, kHook, 0), body(kKey, kHook, 0), kOwner, kCommerceOnly);
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, "passkey request failed\n");
  EXPECT_EQ(storedRevision(), 0);
}

// The second replacement sends revision 0 at both steps, so the approval matches, but the save
// meets stored revision 1 and answers 409. Sending revision 1 succeeds and stores revision 2.
TEST_F(CommerceSettingsTest, StaleRevisionConflictsAndKeepsTheStoredPair) {
  ASSERT_EQ(replace(body(kKey, kHook, 0)).status, 204);
  const Response again = replace(body("rk_test_" + std::string(24, 'r'), kHook, 0));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "commerce settings changed; reload and try again\n");
  EXPECT_EQ(storedRevision(), 1);
  EXPECT_EQ(replace(body("rk_test_" + std::string(24, 'r'), kHook, 1)).status, 204);
  EXPECT_EQ(storedRevision(), 2);
}

TEST_F(CommerceSettingsTest, RefusedCallsAnswerTheirFixedTexts) {
  struct Case {
    const char* name;
    std::string path, requestBody;
    std::optional<std::string_view> user;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string text;
  };
  const std::string begin = "/admin/commerce/credentials/begin";
  const std::string finish = "/admin/commerce/credentials/finish";
  // The 8192-byte token is a member the reader accepts, so only the begin size limit refuses this
  // body.
  const std::string big = body(kKey, kHook, 0, R"("ceremony_token":")" + std::string(8192, 't') + "\"");
  // Guard failures answer 401 or 403 before the body is read. Every body refusal answers the same
  // fixed 400 text: a charset in the content type, an unknown member, an oversized body, a
  // negative revision, or a finish sent with no ceremony.
  const Case cases[] = {
      {"not signed in", begin, body(kKey, kHook, 0), std::nullopt, {}, 401, "authentication required\n"},
      {"wrong token", begin, body(kKey, kHook, 0), kOwner, {{"X-CSRF-Token", "x"}}, 401, "authentication required\n"},
      {"foreign origin",
       begin,
       body(kKey, kHook, 0),
       kOwner,
       {{"Origin", "https://evil.test"}},
       401,
       "authentication required\n"},
      {"without the capability", begin, body(kKey, kHook, 0), kNobody, {}, 403, "forbidden\n"},
      {"charset in the content type",
       begin,
       body(kKey, kHook, 0),
       kOwner,
       {{"Content-Type", "application/json; charset=utf-8"}},
       400,
       "passkey request failed\n"},
      {"unknown member", begin, body(kKey, kHook, 0, R"("mode":"test")"), kOwner, {}, 400, "passkey request failed\n"},
      {"begin body over 8192 bytes", begin, big, kOwner, {}, 400, "passkey request failed\n"},
      {"revision -1", begin, body(kKey, kHook, -1), kOwner, {}, 400, "passkey request failed\n"},
      {"finish without a ceremony", finish, body(kKey, kHook, 0), kOwner, {}, 400, "passkey request failed\n"},
  };
  for (const Case& c : cases) {
    const Response got = call("POST", c.path, c.requestBody, c.user, c.headers);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body, c.text) << c.name;
  }
  const Response get = call("GET", begin);
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header.Get("Allow"), "POST");
  // No refused call, nor the GET, leaves a ceremony row behind.
  EXPECT_EQ(ceremonies(), 0);
}

// ---- the reconciliation page ----

TEST_F(CommerceSettingsTest, ReconciliationPageOfAnEmptyInbox) {
  // An empty inbox shows all four counts as zero, no oldest pending time and the empty-list
  // sentence.
  const Response got = page("/admin/commerce/reconciliation/");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.header.Get("Cache-Control"), "private, no-store");
  EXPECT_EQ(got.header.Get("X-Robots-Tag"), "noindex, nofollow");
  EXPECT_THAT(got.body, HasSubstr("<title>Stripe reconciliation \xE2\x80\x94 Ferrolin</title>"));
  for (const char* name : {"Received", "Pending", "Reconciled", "Rejected"}) {
    EXPECT_THAT(got.body, HasSubstr(std::string("<dt>") + name + "</dt><dd>0</dd>"));
  }
  EXPECT_THAT(got.body, HasSubstr("<dt>Oldest pending</dt><dd>none</dd>"));
  EXPECT_THAT(got.body, HasSubstr("<p>No Stripe webhook events have been received.</p>"));
  EXPECT_THAT(got.body, HasSubstr("<a class=\"text-link\" href=\"/admin/commerce/\">Back to commerce settings</a>."));

  const Response post = call("POST", "/admin/commerce/reconciliation/");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(page("/admin/commerce/reconciliation/", kNobody).status, 403);
  EXPECT_EQ(page("/admin/commerce/reconciliation/", std::nullopt).status, 302);
}

TEST_F(CommerceSettingsTest, ReconciliationPageListsEventsNewestFirstWithTheirOutcome) {
  auto& store = *state_->CommerceStore;
  // Events are received one minute apart after the same base instant the replacement test uses.
  const auto at = [](std::int64_t minute) { return base::Time{std::chrono::seconds(1767225600 + 60 * minute)}; };
  const auto record = [&](const std::string& id, std::int64_t minute) {
    ASSERT_TRUE(store.RecordStripeEvent(kCtx, {.ID = id,
                                               .Type = "checkout.session.completed",
                                               .ObjectID = "cs_test_" + id,
                                               .Payload = "{}",
                                               .ReceivedAt = at(minute),
                                               .ProcessedAt = {},
                                               .Failure = {}}));
  };
  record("evt_pending", 1);
  record("evt_done", 2);
  record("evt_refused", 3);
  // An empty failure text marks the event reconciled. A non-empty text marks it rejected and is
  // shown escaped.
  ASSERT_TRUE(store.FinishStripeEvent(kCtx, "evt_done", at(4), ""));
  ASSERT_TRUE(store.FinishStripeEvent(kCtx, "evt_refused", at(5), "refused <b> & gone"));

  const Response got = page("/admin/commerce/reconciliation/");
  ASSERT_EQ(got.status, 200) << got.body;
  const std::string& html = got.body;
  EXPECT_THAT(html, HasSubstr("<dt>Received</dt><dd>3</dd>"));
  EXPECT_THAT(html, HasSubstr("<dt>Pending</dt><dd>1</dd>"));
  EXPECT_THAT(html, HasSubstr("<dt>Reconciled</dt><dd>1</dd>"));
  EXPECT_THAT(html, HasSubstr("<dt>Rejected</dt><dd>1</dd>"));
  EXPECT_THAT(html, HasSubstr("<dt>Oldest pending</dt><dd>2026-01-01 00:01 UTC</dd>"));
  EXPECT_THAT(html, HasSubstr("<tr><th scope=\"row\"><code>evt_pending</code></th><td>checkout.session.completed</td>"
                              "<td><code>cs_test_evt_pending</code></td><td>pending</td><td>2026-01-01 00:01 UTC</td>"
                              "<td>\xE2\x80\x94</td><td>\xE2\x80\x94</td></tr>"));
  EXPECT_THAT(html, HasSubstr("<td>reconciled</td><td>2026-01-01 00:02 UTC</td><td>2026-01-01 00:04 UTC</td>"
                              "<td>\xE2\x80\x94</td>"));
  EXPECT_THAT(html, HasSubstr("<td>rejected</td><td>2026-01-01 00:03 UTC</td><td>2026-01-01 00:05 UTC</td>"
                              "<td>refused &lt;b&gt; &amp; gone</td>"));
  // Rows are ordered by receipt time, newest first: refused at minute 3, done at 2, pending at 1.
  EXPECT_LT(html.find("evt_refused"), html.find("evt_done"));
  EXPECT_LT(html.find("evt_done"), html.find("evt_pending"));
  EXPECT_THAT(html, Not(HasSubstr("No Stripe webhook events")));
}

TEST_F(CommerceSettingsTest, ReconciliationPageListsTheNewestHundredAndCountsAll) {
  auto& store = *state_->CommerceStore;
  // There are 150 events one second apart. The zero-padded ids, evt_000 to evt_149, make the
  // cut-off easy to read.
  for (int i = 0; i < 150; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "evt_%03d", i);
    ASSERT_TRUE(store.RecordStripeEvent(kCtx, {.ID = id,
                                               .Type = "refund.updated",
                                               .ObjectID = "re_1",
                                               .Payload = "{}",
                                               .ReceivedAt = base::Time{std::chrono::seconds(1767225600 + i)},
                                               .ProcessedAt = {},
                                               .Failure = {}}));
  }
  const Response got = page("/admin/commerce/reconciliation/");
  ASSERT_EQ(got.status, 200);
  // All 150 are counted, but only the newest hundred are listed, evt_149 down to evt_050, so
  // evt_049 is absent.
  EXPECT_THAT(got.body, HasSubstr("<dt>Received</dt><dd>150</dd>"));
  EXPECT_THAT(got.body, HasSubstr("<dt>Pending</dt><dd>150</dd>"));
  EXPECT_THAT(got.body, HasSubstr("<code>evt_149</code>"));
  EXPECT_THAT(got.body, HasSubstr("<code>evt_050</code>"));
  EXPECT_THAT(got.body, Not(HasSubstr("<code>evt_049</code>")));
}

}  // namespace
}  // namespace tavermoss::web::commercesettingstest
