// What the tests of the commerce pages (storefront, account billing, staff orders) share: the whole handler over a real
// platform state on a temporary database (identity, application and commerce stores, the
// access policy), a Stripe stand-in that records what it is asked, a clock the tests move,
// signed-in staff and buyers, and a reader of the forms a page wrote.
#pragma once

#include "base/clock/clock.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/log/log.h"
#include "base/timefmt/timefmt.h"
#include "base/url/url.h"
#include "internal/platform/test_support.h"
#include "internal/web/handler.h"
#include "web/auth/context.h"
#include "web/commerce/errors.h"
#include "web/commerce/stripe/service.h"
#include "web/commerce/test_support.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tavermoss::web::commercetest {

using platform::testing::Database;
using platform::testing::TempDir;

// One background context shared by the fixtures and their store calls. kOrigin is both the
// handler's public origin and the default Origin header, and its host is the only allowed host.
inline const base::Context kCtx = base::Context::Background();
inline constexpr std::string_view kOrigin = "https://ferrolin.dev";

// Records every Checkout and portal request. A Checkout session is named after its
// idempotency key, as Stripe answers a repeated key with the same session.
class StripeStandIn final : public commerce::stripe::StripeService {
 public:
  // Each request is appended before the error check, so a failing call is still recorded. The
  // session ID is "cs_test_" plus the operation ID, so operation "op_7" gives "cs_test_op_7" and a
  // repeated operation ID yields the same ID. URL is whatever checkoutURL holds at call time.
  base::Result<commerce::stripe::CheckoutSession> CreateCheckout(
      const base::Context&, const commerce::stripe::CheckoutRequest& request) const override {
    std::lock_guard lock(mu_);
    checkouts.push_back(request);
    if (!checkoutError.empty()) return base::NewError(checkoutError);
    return commerce::stripe::CheckoutSession{.ID = "cs_test_" + request.OperationID,
                                             .URL = checkoutURL,
                                             .CustomerID = request.CustomerID,
                                             .ExpiresAt = request.ExpiresAt};
  }
  // Records key, customer and return path in argument order, then fails with portalError if a test
  // set one, else returns portalURL.
  base::Result<std::string> CreatePortal(const base::Context&, std::string_view key, std::string_view customer,
                                         std::string_view returnPath) const override {
    std::lock_guard lock(mu_);
    portals.push_back({std::string(key), std::string(customer), std::string(returnPath)});
    if (!portalError.empty()) return base::NewError(portalError);
    return portalURL;
  }
  base::Result<commerce::RefundSnapshot> CreateRefund(const base::Context&, const commerce::Refund&) const override {
    return base::NewError("stand-in: not offered");
  }
  base::Result<commerce::CheckoutSnapshot> RetrieveCheckout(const base::Context&, std::string_view) const override {
    return base::NewError("stand-in: not offered");
  }
  base::Result<commerce::RefundSnapshot> RetrieveRefund(const base::Context&, std::string_view) const override {
    return base::NewError("stand-in: not offered");
  }
  base::Result<commerce::SubscriptionSnapshot> RetrieveSubscription(const base::Context&,
                                                                    std::string_view) const override {
    return base::NewError("stand-in: not offered");
  }
  base::Result<commerce::stripe::Event> VerifyWebhook(std::string_view, std::string_view) const override {
    return base::NewError("stand-in: not offered");
  }

  // One recorded portal request.
  struct portal {
    std::string key, customer, returnPath;
  };
  // mu_ and the two recording vectors are mutable so the const overrides can append under the
  // lock; tests read checkouts and portals directly.
  mutable std::mutex mu_;
  mutable std::vector<commerce::stripe::CheckoutRequest> checkouts;
  mutable std::vector<portal> portals;
  std::string checkoutURL = "https://checkout.stripe.com/c/pay/cs_test_a1#fidkdWxOYHwnPyd1blpxYHZxWjA0";
  // An empty checkoutError or portalError means success; setting one makes the following calls
  // fail with that message.
  std::string checkoutError;
  std::string portalURL = "https://billing.stripe.com/p/session/test_YWNjdF8x?locale=en";
  std::string portalError;
};

// A signed-in person: the principal the session middleware would place and the cookie
// that carried the session.
struct Person {
  // The user ID placed in the principal; empty means no principal is set.
  std::string id;
  std::string token;  // empty: no session cookie
};

// Undoes the template's escaping of attribute values.
inline std::string unescapeHTML(std::string s) {
  // &amp; is decoded last so each entity is decoded once: "&amp;lt;" becomes "&lt;", not "<".
  static const std::pair<std::string_view, std::string_view> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    // The search resumes after the replacement text, so a decoded character is not read again as
    // the start of another entity.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
  }
  return s;
}

// The named fields of the first form whose action is action, in the order written: hidden
// inputs and the visible inputs with a value (as a browser posts them untouched).
inline std::vector<std::pair<std::string, std::string>> formFields(const std::string& html, std::string_view action) {
  // The match requires the action attribute to be the last one in the form tag, directly followed
  // by the closing bracket.
  const std::string open = "action=\"" + std::string(action) + "\">";
  const std::size_t start = html.find(open);
  if (start == std::string::npos) return {};
  const std::size_t end = html.find("</form>", start);
  // Only the text up to this form's closing tag is scanned, so inputs of later forms are left out.
  re2::StringPiece body(html.data() + start, end - start);
  std::vector<std::pair<std::string, std::string>> out;
  std::string name, value;
  // An input matches only when its name attribute comes first (after an optional hidden type) and
  // a value attribute follows it; inputs without a value are skipped.
  static const RE2 input(R"re(<input (?:type="hidden" )?name="([^"]*)"[^>]*? value="([^"]*)")re");
  while (RE2::FindAndConsume(&body, input, &name, &value)) out.emplace_back(unescapeHTML(name), unescapeHTML(value));
  return out;
}

// A form body of the fields, each escaped.
inline std::string encodeForm(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // Fields are joined in order with '&', and repeated names stay repeated.
    if (!out.empty()) out += '&';
    out += base::url::QueryEscape(k) + "=" + base::url::QueryEscape(v);
  }
  return out;
}

// Replaces the value of every field named name, or adds it.
inline void setField(std::vector<std::pair<std::string, std::string>>& fields, std::string_view name,
                     std::string value) {
  // Every field with the name is overwritten, not only the first. A new field goes at the end, so
  // setting "csrf_token" on {a, b} gives {a, b, csrf_token}.
  bool found = false;
  for (auto& [k, v] : fields) {
    if (k == name) {
      v = value;
      found = true;
    }
  }
  if (!found) fields.emplace_back(std::string(name), std::move(value));
}

class StorefrontFixture : public ::testing::Test {
 protected:
  // Stripe runs in test mode. The seeding connection closes at the end of its block, before
  // platform::Open takes the same database file.
  void SetUp() override {
    cfg_ = platform::testing::TestConfig(dir_);
    cfg_.StripeMode = commerce::Mode::Test;
    platform::testing::MigrateWithHome(cfg_);
    {
      Database db(cfg_.DatabasePath);
      // The buyer manages the catalog and owns a personal organization; the member does not
      // manage it and orders for the same home organization's store.
      for (const char* user : {"user_buyer_01", "user_member_01", "user_lonely_01"}) db.insertUser(user);
      // The buyer gets the store-manager role and the member the author role; the lonely user gets
      // no membership and no personal organization.
      db.insertMember(cfg_.HomeOrganizationID, "user_buyer_01", "store-manager");
      db.insertMember(cfg_.HomeOrganizationID, "user_member_01", "author");
      personal(db, "org_personal_buyer", "user_buyer_01");
      personal(db, "org_personal_member", "user_member_01");
    }
    auto state = platform::Open(kCtx, cfg_);
    ASSERT_TRUE(state) << state.error().Message();
    state_ = std::move(*state);
    auto stripe = std::make_unique<StripeStandIn>();
    stripe_ = stripe.get();
    state_->Stripe = std::move(stripe);
    // build passes merchant_, taxMode_ and shippingRates_ in the handler's options, so changes to
    // them take effect on the next build.
    merchant_ = commerce::MerchantSnapshot{
        .LegalName = "Ferrolin Studio",
        .OperatingName = "Ferrolin",
        .Address = "1 Quay Street",
        .TermsRevision = "terms-2026-01",
        .PrivacyRevision = "privacy-2026-01",
        .RefundRevision = "refund-2026-01",
        .AcceptedPolicies = {policy("terms"), policy("privacy"), policy("refund"), policy("shipping"),
                             policy("cancellation"), policy("subscription")},
    };
    build();
  }

  void TearDown() override {
    // The handler goes first because it was built over state_.get() and must not outlive the state
    // it points to.
    handler_.reset();
    if (state_) (void)state_->Close();
  }

  static commerce::PolicySnapshot policy(const std::string& kind) {
    // For "terms" this gives a revision of "terms-" plus the shared suffix, and the path
    // /policies/terms/ under kOrigin.
    return {.Kind = kind, .Revision = kind + "-2026-01", .URL = std::string(kOrigin) + "/policies/" + kind + "/"};
  }

  // An active personal organization of the user, joined actively, with no role binding.
  static void personal(Database& db, std::string_view org, std::string_view user) {
    // The membership row is inserted directly, so no role is bound for the user in this
    // organization.
    db.insertOrganization(org, true);
    db.exec("INSERT INTO qmv_organization_memberships(organization_id,user_id,status,joined_at) VALUES(?,?,'active',?)",
            org, user, platform::testing::kSeedTime);
  }

  // (Re)builds the handler over the state with the given settings.
  void build(commerce::Mode mode = commerce::Mode::Test) {
    // Each build makes a fresh sink, so logs_ holds only what the current handler logged.
    logs_ = std::make_shared<base::log::StringSink>();
    Options o;
    o.AllowedHosts = {"ferrolin.dev"};
    o.Logger = base::log::Logger(logs_);
    o.PublicOrigin = std::string(kOrigin);
    o.Platform = state_.get();
    o.CommerceMode = mode;
    o.Merchant = merchant_;
    o.TaxMode = taxMode_;
    o.ShippingRateIDs = shippingRates_;
    o.Clock = &clock_;
    // On failure the assertion records a fatal failure and build returns without replacing
    // handler_.
    auto h = Handler::New(std::move(o));
    ASSERT_TRUE(h) << h.error().Message();
    handler_ = std::move(*h);
  }

  // The request as a browser on the site sends it: same-origin posts of URL-encoded forms.
  base::http::ResponseRecorder serve(std::string_view method, std::string_view target, const Person& who,
                                     std::string body = {}, std::string_view origin = kOrigin) {
    // The host is always ferrolin.dev. Only a POST gets the form content type, and an empty origin
    // sends no Origin header.
    auto r = base::http::Request::New(method, target, std::move(body));
    EXPECT_TRUE(r) << target;
    r->SetHost("ferrolin.dev");
    if (method == "POST") {
      r->Header().Set("Content-Type", "application/x-www-form-urlencoded");
      if (!origin.empty()) r->Header().Set("Origin", std::string(origin));
    }
    // ID, username and display name all equal the user ID, and the email is the ID at
    // example.test.
    if (!who.id.empty()) {
      auth::Principal p;
      p.User = auth::User{.ID = who.id,
                          .Username = who.id,
                          .Email = who.id + "@example.test",
                          .DisplayName = who.id,
                          .Status = "active"};
      r->SetContext(auth::WithPrincipal(r->Context(), std::move(p)));
    }
    // The cookie is independent of the principal: a Person with an ID but no token is signed in
    // without a session cookie.
    if (!who.token.empty()) r->Header().Set("Cookie", "__Host-ferrolin-session=" + who.token);
    base::http::ResponseRecorder w;
    handler_->ServeHTTP(w, *r);
    return w;
  }
  // get sends no body; post encodes the fields in the order given.
  base::http::ResponseRecorder get(std::string_view target, const Person& who) { return serve("GET", target, who); }
  base::http::ResponseRecorder post(std::string_view target, const Person& who,
                                    const std::vector<std::pair<std::string, std::string>>& fields) {
    return serve("POST", target, who, encodeForm(fields));
  }

  commerce::sqlite::Store& store() { return *state_->CommerceStore; }

  // IDs count up per fixture: the first call gives "audit_1001" and the next "audit_1002". Every
  // seeded event is attributed to the buyer in the home organization at the clock's current time.
  commerce::sqlite::AuditEvent audit(std::string_view type, std::string_view id, std::string_view action) {
    return {.ID = "audit_" + std::to_string(1000 + ++audits_),
            .OrganizationID = cfg_.HomeOrganizationID,
            .ActorUserID = "user_buyer_01",
            .Action = std::string(action),
            .ResourceType = std::string(type),
            .ResourceID = std::string(id),
            .Summary = "Seeded by a test",
            .CreatedAt = clock_.Now()};
  }

  // A product with one fixed product-level price; finite stock when onHand is set.
  void seedProduct(const std::string& slug, std::string kind, std::int64_t amount, std::string currency,
                   std::optional<std::int64_t> onHand, const std::string& name = {}) {
    // IDs derive from the slug, so "mug" gives product "product_mug" and price "price_mug".
    // Without onHand the mode is unlimited and no inventory is set; onHand 0 gives finite mode
    // with zero stock.
    const std::string id = "product_" + slug;
    commerce::Product p{.ID = id,
                        .Slug = slug,
                        .Kind = std::move(kind),
                        .TaxCode = "txcd_10000000",
                        .Name = name.empty() ? "Product " + slug : name,
                        .Summary = "Summary of " + slug,
                        .Description = "Description of " + slug,
                        .Status = "active",
                        .InventoryMode = onHand ? "finite" : "unlimited",
                        .Revision = 1,
                        .CreatedAt = clock_.Now(),
                        .UpdatedAt = clock_.Now()};
    // Each write goes through ok, which asserts success and reports the store's message.
    ok(store().CreateProductAudited(kCtx, p, audit("product", id, "catalog.product.create")));
    ok(store().CreatePriceAudited(kCtx,
                                  commerce::Price{.ID = "price_" + slug,
                                                  .ProductID = id,
                                                  .Currency = std::move(currency),
                                                  .UnitAmount = amount,
                                                  .Billing = "one_time",
                                                  .TaxBehavior = "exclusive",
                                                  .Active = true,
                                                  .CreatedAt = clock_.Now()},
                                  audit("price", "price_" + slug, "catalog.price.create")));
    if (onHand) {
      ok(store().SetInventoryAudited(kCtx, id, *onHand, clock_.Now(), audit("inventory", id, "catalog.inventory.set")));
    }
  }

  // A stored pending order of another kind of buyer, made now.
  commerce::Order placeOrder(std::string id, std::string userID, std::string organizationID,
                             std::vector<commerce::ResolvedLine> lines = {commerce::testing::SupportLine()}) {
    // Both timestamps are the clock's time floored to whole seconds, and the order is stored
    // through CreateOrderAndReserve with a 30-minute duration.
    commerce::Order o = commerce::testing::PendingOrder(std::move(id), std::move(lines));
    o.UserID = std::move(userID);
    o.OrganizationID = std::move(organizationID);
    o.CreatedAt = o.UpdatedAt = std::chrono::floor<std::chrono::seconds>(clock_.Now());
    ok(store().CreateOrderAndReserve(kCtx, std::chrono::minutes(30), o));
    return o;
  }

  static void ok(const base::Result<void>& r) { ASSERT_TRUE(r) << r.error().Message(); }

  // Opens its own connection for each query; -1 means the query returned no row.
  std::int64_t count(std::string_view sql) {
    Database db(cfg_.DatabasePath);
    auto row = db.one<std::int64_t>(sql);
    return row ? *row : -1;
  }

  TempDir dir_;
  config::Config cfg_;
  base::FakeClock clock_{*base::timefmt::ParseRFC3339("2026-12-14T21:00:00Z")};
  std::unique_ptr<platform::State> state_;
  StripeStandIn* stripe_ = nullptr;
  commerce::MerchantSnapshot merchant_;
  std::string taxMode_ = "disabled";
  std::vector<std::string> shippingRates_ = {"shr_test_standard"};
  std::shared_ptr<base::log::StringSink> logs_;
  std::unique_ptr<Handler> handler_;
  int audits_ = 0;

  // Each session token is 43 copies of one letter, different for each person; signedOut_ has
  // neither ID nor token.
  const Person buyer_{"user_buyer_01", std::string(43, 'b')};
  const Person member_{"user_member_01", std::string(43, 'm')};
  const Person lonely_{"user_lonely_01", std::string(43, 'l')};
  const Person signedOut_{};
};

}  // namespace tavermoss::web::commercetest
