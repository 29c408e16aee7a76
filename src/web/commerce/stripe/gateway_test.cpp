// The gateway against the Stripe stand-in: what it sends, what it makes of the answers.
#include "e2e/stripe/standin.h"
#include "web/commerce/errors.h"
#include "web/commerce/stripe/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tavermoss::commerce::stripe {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// The key goes out as the bearer token on every request. BadAnswersBecomeTheirErrors checks that
// it never shows up in any error text.
const std::string kKey = "sk_test_0123456789abcdefghij";
const std::string kWebhookSecret = "whsec_0123456789abcdefghij";

// Fixture with one StandIn shared by the whole suite and a fresh Client for each test. Tests count
// what was sent through Requests(), so SetUp resets the shared server before each test.
class Gateway : public ::testing::Test {
 protected:
  // The server lives for the whole suite. Because it is static, anything a test leaves in it would
  // reach the next test without the Reset in SetUp.
  static void SetUpTestSuite() { standin_ = new e2e::stripe::StandIn(); }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override {
    // Clears recorded requests and stored objects, so each test sees only the requests it caused.
    standin_->Reset();
    client_ = New(Config{.SecretKey = kKey,
                         .WebhookSecret = kWebhookSecret,
                         .Mode = Mode::Test,
                         .PublicOrigin = "https://shop.example/",
                         .TestAPIBase = standin_->APIBase(),
                         .TestCAFile = standin_->CAFile()})
                  .value();
  }
  // Five-second deadline for ordinary calls. The slow-answer case builds its own 300 ms context
  // instead.
  static base::Context ctx() { return base::Context::Background().WithTimeout(5s); }

  // One priced line, 1500 × 2 = 3000, which is the session total and the refund amount expected
  // later. Interval is set only for recurring billing, so a one-time line sends no
  // recurring[interval] field.
  static ResolvedLine line(const std::string& billing = "one_time", std::string kind = "support") {
    return ResolvedLine{.ProductName = "Field notes",
                        .ProductKind = std::move(kind),
                        .TaxCode = "txcd_10000000",
                        .Currency = "cad",
                        .UnitAmount = 1500,
                        .Quantity = 2,
                        .Billing = billing,
                        .Interval = billing == "recurring" ? "month" : "",
                        .TaxBehavior = "exclusive"};
  }
  // Default request: one one-time support line, an e-mail but no customer ID, relative paths, and
  // an expiry two hours ahead. That expiry clears the thirty-minute floor tested below. Because
  // the expiry comes from now(), two calls give different requests.
  static CheckoutRequest request() {
    return CheckoutRequest{
        .OperationID = "checkout_order_0001",
        .OrderID = "order_0001",
        .CustomerEmail = "buyer@example.com",
        .Lines = {line()},
        .SuccessPath = "/shop/checkout/success?order=order_0001",
        .CancelPath = "/shop/cart/",
        .ExpiresAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() + 2h)};
  }
  // Creates a session and has the stand-in settle it as paid.
  std::string paidSession(const CheckoutRequest& r = request(), json::object extra = {}) {
    // On failure the EXPECT records it and an empty ID is returned, so the caller keeps running
    // and fails on its own later checks.
    auto session = client_->CreateCheckout(ctx(), r);
    EXPECT_TRUE(session) << session.error().Message();
    if (!session) return "";
    // "pay" is set after the caller's extra keys, so no caller can switch payment off. The extra
    // keys let tests attach subscription, invoice or charge objects to the settled session.
    extra["pay"] = true;
    standin_->Control("/_standin/sessions/" + session->ID, extra);
    return session->ID;
  }

  // Owned by the suite: created in SetUpTestSuite, then deleted and set to null in
  // TearDownTestSuite.
  static e2e::stripe::StandIn* standin_;
  std::unique_ptr<Client> client_;
};
e2e::stripe::StandIn* Gateway::standin_ = nullptr;

// Each case lists only the form fields it checks. A field expected to be missing is compared
// against the marker below, which must equal what Field returns for a field not in the body.
TEST_F(Gateway, CreatesCheckoutSessionsWithTheDocumentedParameters) {
  CheckoutRequest paymentNoCustomer = request();
  CheckoutRequest subscriptionTaxed = request();
  subscriptionTaxed.Lines = {line("recurring")};
  // A known customer turns off customer_email and customer_creation. It turns on customer_update,
  // which is checked in the second case.
  subscriptionTaxed.CustomerID = "cus_test_known";
  subscriptionTaxed.AutomaticTax = true;
  // Each changed request gets its own OperationID, because that ID is sent as the idempotency key.
  subscriptionTaxed.OperationID = "checkout_order_0002";
  CheckoutRequest subscriptionNoCustomer = request();
  subscriptionNoCustomer.Lines = {line("recurring")};
  subscriptionNoCustomer.OperationID = "checkout_order_0003";
  CheckoutRequest physical = request();
  physical.Lines = {line(), line("one_time", "physical")};
  // A line with a StripePriceID goes out as line_items[1][price] with no price_data at all.
  physical.Lines[1].StripePriceID = "price_123";
  physical.CustomerID = "cus_test_known";
  // Any physical line brings shipping address collection for CA and one shipping_options entry per
  // rate ID, kept in order. The default request has neither.
  physical.ShippingRateIDs = {"shr_a", "shr_b"};
  physical.OperationID = "checkout_order_0004";

  const std::string absent = "<absent>";
  // Rules the cases fix. In payment mode without a customer, customer_creation is "always".
  // Subscription mode never sends customer_creation. tax_id_collection appears only when automatic
  // tax is on. automatic_tax[enabled] is sent as "false" even when tax is off.
  const struct {
    std::string name;
    CheckoutRequest req;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"payment without customer",
       paymentNoCustomer,
       {{"mode", "payment"},
        {"client_reference_id", "order_0001"},
        {"metadata[order_id]", "order_0001"},
        {"success_url", "https://shop.example/shop/checkout/success?order=order_0001"},
        {"cancel_url", "https://shop.example/shop/cart/"},
        {"billing_address_collection", "required"},
        {"automatic_tax[enabled]", "false"},
        {"tax_id_collection[enabled]", absent},
        {"customer", absent},
        {"customer_email", "buyer@example.com"},
        {"customer_creation", "always"},
        {"line_items[0][quantity]", "2"},
        {"line_items[0][price_data][currency]", "cad"},
        {"line_items[0][price_data][unit_amount]", "1500"},
        {"line_items[0][price_data][tax_behavior]", "exclusive"},
        {"line_items[0][price_data][product_data][name]", "Field notes"},
        {"line_items[0][price_data][product_data][tax_code]", "txcd_10000000"},
        {"line_items[0][price_data][recurring][interval]", absent},
        {"shipping_address_collection[allowed_countries][0]", absent}}},
      {"subscription with customer and tax",
       subscriptionTaxed,
       {{"mode", "subscription"},
        {"automatic_tax[enabled]", "true"},
        {"tax_id_collection[enabled]", "true"},
        {"customer", "cus_test_known"},
        {"customer_update[address]", "auto"},
        {"customer_update[name]", "auto"},
        {"customer_email", absent},
        {"customer_creation", absent},
        {"line_items[0][price_data][recurring][interval]", "month"}}},
      {"subscription without customer",
       subscriptionNoCustomer,
       {{"mode", "subscription"}, {"customer_email", "buyer@example.com"}, {"customer_creation", absent}}},
      {"physical goods",
       physical,
       {{"mode", "payment"},
        {"customer_update[address]", absent},
        {"line_items[1][price]", "price_123"},
        {"line_items[1][price_data][currency]", absent},
        {"shipping_address_collection[allowed_countries][0]", "CA"},
        {"customer_update[shipping]", "auto"},
        {"shipping_options[0][shipping_rate]", "shr_a"},
        {"shipping_options[1][shipping_rate]", "shr_b"}}},
  };
  for (const auto& c : cases) {
    // Reset for each case, so Requests() holds exactly this case's single POST.
    standin_->Reset();
    auto session = client_->CreateCheckout(ctx(), c.req);
    ASSERT_TRUE(session) << c.name << ": " << session.error().Message();
    EXPECT_TRUE(session->ID.starts_with("cs_test_")) << c.name;
    EXPECT_TRUE(session->URL.starts_with("https://checkout.stripe.com/c/pay/")) << c.name;
    // The expiry coming back is compared at whole seconds, so both sides are floored before the
    // check.
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(session->ExpiresAt),
              std::chrono::floor<std::chrono::seconds>(c.req.ExpiresAt))
        << c.name;
    const auto seen = standin_->Requests();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/v1/checkout/sessions");
    // The OperationID becomes the Idempotency-Key header. The next test relies on this to get the
    // same session twice.
    EXPECT_EQ(seen[0].idempotencyKey, c.req.OperationID) << c.name;
    EXPECT_EQ(seen[0].stripeVersion, "2026-07-29.dahlia");
    EXPECT_EQ(seen[0].authorization, "Bearer " + kKey);
    // A case that lists no expectation for a field leaves that field unchecked.
    for (const auto& [field, value] : c.want) EXPECT_EQ(seen[0].Field(field), value) << c.name << ": " << field;
  }
}

// Every case must fail with ErrInvalidValue before anything is sent. Nothing resets the StandIn in
// the loop, so the single empty check at the end covers all cases.
TEST_F(Gateway, RefusesBadCheckoutRequestsWithoutSendingThem) {
  // Copies the default request and applies one change, so each case breaks exactly one rule.
  auto with = [](auto change) {
    CheckoutRequest r = request();
    change(r);
    return r;
  };
  const struct {
    std::string name;
    CheckoutRequest req;
  } cases[] = {
      {"no operation", with([](CheckoutRequest& r) { r.OperationID.clear(); })},
      {"no order", with([](CheckoutRequest& r) { r.OrderID.clear(); })},
      {"no lines", with([](CheckoutRequest& r) { r.Lines.clear(); })},
      {"33 lines", with([](CheckoutRequest& r) { r.Lines.assign(33, line()); })},
      {"mixed billing", with([](CheckoutRequest& r) { r.Lines.push_back(line("recurring")); })},
      {"success path with two slashes", with([](CheckoutRequest& r) { r.SuccessPath = "//evil.example/"; })},
      {"success path with scheme and host", with([](CheckoutRequest& r) { r.SuccessPath = "https://evil.example/"; })},
      {"cancel path with fragment", with([](CheckoutRequest& r) { r.CancelPath = "/shop/#x"; })},
      {"neither customer nor e-mail", with([](CheckoutRequest& r) { r.CustomerEmail.clear(); })},
      {"no expiry", with([](CheckoutRequest& r) { r.ExpiresAt = {}; })},
      {"free line", with([](CheckoutRequest& r) { r.Lines[0].UnitAmount = 0; })},
      {"no quantity", with([](CheckoutRequest& r) { r.Lines[0].Quantity = 0; })},
      {"no currency", with([](CheckoutRequest& r) { r.Lines[0].Currency.clear(); })},
      {"no product name", with([](CheckoutRequest& r) { r.Lines[0].ProductName.clear(); })},
      {"tax with a Stripe price", with([](CheckoutRequest& r) {
         // With automatic tax on, a line priced by a stored Stripe price is refused. Lines with
         // price_data are accepted, as the taxed subscription case shows.
         r.AutomaticTax = true;
         r.Lines[0].StripePriceID = "price_1";
       })},
      {"tax code of seven digits", with([](CheckoutRequest& r) {
         r.AutomaticTax = true;
         // The default code has eight digits after the prefix. This one has seven, and that is
         // refused when tax is on.
         r.Lines[0].TaxCode = "txcd_1000000";
       })},
      {"tax behaviour unspecified", with([](CheckoutRequest& r) {
         r.AutomaticTax = true;
         // Under automatic tax the behaviour must be stated; "unspecified" is refused.
         r.Lines[0].TaxBehavior = "unspecified";
       })},
      {"physical recurring", with([](CheckoutRequest& r) {
         r.Lines = {line("recurring", "physical")};
         // A valid rate is supplied, so only the recurring billing of a physical line breaks a
         // rule here.
         r.ShippingRateIDs = {"shr_a"};
       })},
      {"physical without rates", with([](CheckoutRequest& r) { r.Lines = {line("one_time", "physical")}; })},
      {"physical with six rates", with([](CheckoutRequest& r) {
         r.Lines = {line("one_time", "physical")};
         // Six rates are refused, while the physical case above was accepted with two.
         r.ShippingRateIDs.assign(6, "shr_a");
       })},
      {"rate of another kind", with([](CheckoutRequest& r) {
         r.Lines = {line("one_time", "physical")};
         // Shipping rate IDs must carry the "shr_" prefix; "rate_a" is refused.
         r.ShippingRateIDs = {"rate_a"};
       })},
  };
  for (const auto& c : cases) {
    auto got = client_->CreateCheckout(ctx(), c.req);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(ErrInvalidValue)) << c.name << ": " << got.error().Message();
  }
  // An empty list across all cases shows validation runs before any network call.
  EXPECT_TRUE(standin_->Requests().empty());
}

TEST_F(Gateway, ASessionExpiringWithinHalfAnHourIsRefusedByStripe) {
  CheckoutRequest r = request();
  // Twenty-nine minutes passes the client's own checks, but the StandIn answers 400. The message
  // prefix shows the layers: client action, then "stripe: 400".
  r.ExpiresAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() + 29min);
  auto got = client_->CreateCheckout(ctx(), r);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("commerce/stripe: create Checkout session: stripe: 400 "))
      << got.error().Message();
  const APIError* api = got.error().As<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 400);
  // RefusedForGood is true for this 400, marking the request as one that should not simply be
  // repeated.
  EXPECT_TRUE(RefusedForGood(got.error()));
}

TEST_F(Gateway, AnIdempotencyKeyAnswersAgainOnlyForTheSameParameters) {
  // One request reused: two calls to request() a second apart would differ in
  // their expiry and rightly be refused as different parameters.
  const CheckoutRequest same = request();
  // The second call with the same request and key returns the first session's ID instead of a new
  // one.
  auto first = client_->CreateCheckout(ctx(), same);
  ASSERT_TRUE(first) << first.error().Message();
  auto again = client_->CreateCheckout(ctx(), same);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->ID, first->ID);

  CheckoutRequest changed = same;
  // Same key with a changed quantity gives an idempotency_error. Unlike the 400 above,
  // RefusedForGood reports it as not final.
  changed.Lines[0].Quantity = 3;
  auto refused = client_->CreateCheckout(ctx(), changed);
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().As<APIError>(), nullptr);
  EXPECT_EQ(refused.error().As<APIError>()->Type, "idempotency_error");
  EXPECT_FALSE(RefusedForGood(refused.error()));
}

TEST_F(Gateway, RetrievesAPaidSessionWithItsExpansions) {
  // Reset after paying, so only the retrieval GET is counted.
  const std::string id = paidSession();
  standin_->Reset();
  auto snap = client_->RetrieveCheckout(ctx(), id);
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->ID, id);
  EXPECT_EQ(snap->OrderID, "order_0001");
  EXPECT_EQ(snap->Status, "complete");
  EXPECT_EQ(snap->PaymentStatus, "paid");
  EXPECT_TRUE(snap->CustomerID.starts_with("cus_test_"));
  EXPECT_TRUE(snap->PaymentIntentID.starts_with("pi_test_"));
  EXPECT_EQ(snap->BillingEmail, "buyer@example.com");
  EXPECT_EQ(snap->BillingAddress.Name, "Robin Buyer");
  EXPECT_EQ(snap->BillingAddress.Region, "ON");
  EXPECT_EQ(snap->Currency, "cad");
  // 1500 × 2 from the default line, taken from the paid session.
  EXPECT_EQ(snap->Total, 3000);
  EXPECT_TRUE(snap->ReceiptURL.starts_with("https://pay.stripe.com/receipts/"));
  EXPECT_FALSE(snap->Live);
  const auto seen = standin_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/v1/checkout/sessions/" + id);
  // A single GET asks for the charge, the session invoice and the subscription's latest invoice at
  // once. The receipt test depends on these expansions.
  EXPECT_EQ(seen[0].expand,
            (std::vector<std::string>{"payment_intent.latest_charge", "invoice", "subscription.latest_invoice"}));
  EXPECT_EQ(seen[0].stripeVersion, "2026-07-29.dahlia");
  // Retrievals carry no Idempotency-Key.
  EXPECT_EQ(seen[0].idempotencyKey, "");
}

// Receipt precedence: the session invoice's hosted URL wins, then the subscription's latest
// invoice, then the charge's receipt. A subscription invoice with a null URL still replaces the
// charge's receipt, leaving an empty string. A receipt on an unexpected host fails the whole
// retrieval.
TEST_F(Gateway, TheReceiptComesFromTheInvoicesWhenThereAreAny) {
  const json::object charge{{"id", "ch_1"}, {"receipt_url", "https://pay.stripe.com/receipts/payment/x"}};
  const struct {
    std::string name;
    json::object extra;
    std::string want;
  } cases[] = {
      {"subscription invoice without address replaces the charge's",
       {{"_subscription_invoice", json::object{{"id", "in_1"}, {"hosted_invoice_url", nullptr}}}},
       ""},
      {"subscription invoice with address",
       {{"_subscription_invoice",
         json::object{{"id", "in_1"}, {"hosted_invoice_url", "https://invoice.stripe.com/i/a"}}}},
       "https://invoice.stripe.com/i/a"},
      {"session invoice with address wins",
       {{"_subscription_invoice", json::object{{"id", "in_1"}, {"hosted_invoice_url", nullptr}}},
        {"_invoice", json::object{{"id", "in_2"}, {"hosted_invoice_url", "https://invoice.stripe.com/i/b"}}}},
       "https://invoice.stripe.com/i/b"},
      {"receipt on another host",
       {{"_charge", json::object{{"id", "ch_2"}, {"receipt_url", "https://evil.example/r"}}}},
       "<error>"},
  };
  for (const auto& c : cases) {
    CheckoutRequest r = request();
    json::object extra = c.extra;
    // The subscription invoice needs a recurring session with a customer and a subscription
    // object. The object's ID carries the case index so each case gets its own ID.
    if (c.extra.contains("_subscription_invoice")) {
      r.Lines = {line("recurring")};
      r.CustomerID = "cus_test_known";
      extra["subscription"] = json::object{{"id", "sub_" + std::to_string(&c - cases)}, {"object", "subscription"}};
    }
    // The StandIn is not reset between cases. Without this index suffix, a later case would reuse
    // an earlier key with different parameters and be refused.
    r.OperationID += std::to_string(&c - cases);
    const std::string id = paidSession(r, extra);
    auto snap = client_->RetrieveCheckout(ctx(), id);
    if (c.want == "<error>") {
      ASSERT_FALSE(snap) << c.name;
      EXPECT_EQ(snap.error().Message(),
                "commerce: provider state is invalid: Checkout session is incomplete or invalid");
      EXPECT_TRUE(snap.error().Is(ErrInvalidProviderState));
      continue;
    }
    ASSERT_TRUE(snap) << c.name << ": " << snap.error().Message();
    EXPECT_EQ(snap->ReceiptURL, c.want) << c.name;
  }
}

TEST_F(Gateway, BadAnswersBecomeTheirErrors) {
  // Created before any fault is set, so the retrieval cases have a real session ID to ask for.
  const std::string session = client_->CreateCheckout(ctx(), request()).value().ID;
  // Errors with this prefix must also match ErrInvalidProviderState, which the loop checks.
  const std::string provider = "commerce: provider state is invalid: ";
  const struct {
    std::string name;
    std::string path;
    std::string fault;
    std::function<base::Result<void>(const Client&)> call;
    std::string want;  // the whole text, or its beginning when it ends in "*"
  } cases[] = {
      {"created session in live mode", "/v1/checkout/sessions", "livemode",
       [](const Client& c) -> base::Result<void> {
         CheckoutRequest r = request();
         r.OperationID = "checkout_live";
         TM_TRY(c.CreateCheckout(ctx(), r));
         return base::Ok();
       },
       provider + "Checkout session is incomplete or invalid"},
      {"created session unparsable", "/v1/checkout/sessions", "malformed",
       [](const Client& c) -> base::Result<void> {
         CheckoutRequest r = request();
         r.OperationID = "checkout_malformed";
         TM_TRY(c.CreateCheckout(ctx(), r));
         return base::Ok();
       },
       "commerce/stripe: create Checkout session: stripe: 200 invalid_answer*"},
      {"retrieved session in live mode", "/v1/checkout/sessions/", "livemode",
       [&](const Client& c) -> base::Result<void> {
         TM_TRY(c.RetrieveCheckout(ctx(), session));
         return base::Ok();
       },
       provider + "Checkout session does not match configured mode"},
      {"retrieved session missing", "/v1/checkout/sessions/", "404",
       [&](const Client& c) -> base::Result<void> {
         TM_TRY(c.RetrieveCheckout(ctx(), session));
         return base::Ok();
       },
       "commerce/stripe: retrieve Checkout session: stripe: 404 invalid_request_error (resource_missing)*"},
      {"Stripe failing", "/v1/checkout/sessions/", "500",
       [&](const Client& c) -> base::Result<void> {
         TM_TRY(c.RetrieveCheckout(ctx(), session));
         return base::Ok();
       },
       "commerce/stripe: retrieve Checkout session: stripe: 500 api_error*"},
      {"Stripe too slow", "/v1/checkout/sessions/", "delay",
       [&](const Client& c) -> base::Result<void> {
         // 300 ms against the delay fault ends as a context deadline from the HTTP client, with no
         // Stripe status in the text.
         TM_TRY(c.RetrieveCheckout(base::Context::Background().WithTimeout(300ms), session));
         return base::Ok();
       },
       "commerce/stripe: retrieve Checkout session: http client: context deadline exceeded"},
      {"portal address unparsable", "/v1/billing_portal/sessions", "malformed",
       [](const Client& c) -> base::Result<void> {
         TM_TRY(c.CreatePortal(ctx(), "portal_1", "cus_test_1", "/account/billing/"));
         return base::Ok();
       },
       "commerce/stripe: create portal session: stripe: 200 invalid_answer*"},
      {"refund missing", "/v1/refunds/", "404",
       [](const Client& c) -> base::Result<void> {
         TM_TRY(c.RetrieveRefund(ctx(), "re_test_1"));
         return base::Ok();
       },
       "commerce/stripe: retrieve refund: stripe: 404*"},
      {"subscription missing", "/v1/subscriptions/", "404",
       [](const Client& c) -> base::Result<void> {
         TM_TRY(c.RetrieveSubscription(ctx(), "sub_test_1"));
         return base::Ok();
       },
       "commerce/stripe: retrieve subscription: stripe: 404*"},
  };
  for (const auto& c : cases) {
    standin_->Reset();
    // Sets one fault of the case's kind on the case's path before the call.
    standin_->Fault(c.path, c.fault, 1, 2);
    auto got = c.call(*client_);
    ASSERT_FALSE(got) << c.name;
    const std::string& text = got.error().Message();
    // A trailing "*" means only the start is compared, and the "*" itself is cut off before
    // comparing.
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(text.starts_with(c.want.substr(0, c.want.size() - 1))) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.want) << c.name;
    }
    if (c.want.starts_with(provider)) {
      EXPECT_TRUE(got.error().Is(ErrInvalidProviderState)) << c.name;
    }
    // No error text may contain the secret key, whatever the failure.
    EXPECT_EQ(text.find(kKey), std::string::npos) << c.name;
  }
}

TEST_F(Gateway, CreatesAPortalSession) {
  // The first argument becomes the idempotency key. The return path is joined to PublicOrigin the
  // same way as the checkout URLs.
  auto url = client_->CreatePortal(ctx(), "portal_org_1", "cus_test_1", "/account/billing/");
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_TRUE(url->starts_with("https://billing.stripe.com/p/session/"));
  const auto seen = standin_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/billing_portal/sessions");
  EXPECT_EQ(seen[0].Field("customer"), "cus_test_1");
  EXPECT_EQ(seen[0].Field("return_url"), "https://shop.example/account/billing/");
  EXPECT_EQ(seen[0].idempotencyKey, "portal_org_1");

  for (const auto& [key, customer, path] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"", "cus_test_1", "/a/"}, {"k", "cu_1", "/a/"}, {"k", "cust_1", "/a/"}, {"k", "cus_test_1", "//a"}}) {
    auto bad = client_->CreatePortal(ctx(), key, customer, path);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Is(ErrInvalidValue));
  }
}

// A local refund in the "requested" state with no StripeRefundID, which is the shape CreateRefund
// accepts. Its 3000 equals the paid session's total.
Refund localRefund(const std::string& intent) {
  const base::Time at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return Refund{.ID = "refund_0001",
                .OrderID = "order_0001",
                .RequestedByUserID = "user_staff01",
                .PaymentIntentID = intent,
                .Currency = "cad",
                .Reason = "requested_by_customer",
                .Status = "requested",
                .PreviousOrderStatus = "paid",
                .Amount = 3000,
                .CreatedAt = at,
                .UpdatedAt = at};
}

// The local refund ID is the idempotency key, so sending the same refund twice yields one Stripe
// refund. Both POSTs still reach the StandIn, hence the count of two.
TEST_F(Gateway, CreatesARefundOnceForItsLocalRefund) {
  const std::string session = paidSession();
  const std::string intent = client_->RetrieveCheckout(ctx(), session).value().PaymentIntentID;
  standin_->Reset();
  auto first = client_->CreateRefund(ctx(), localRefund(intent));
  ASSERT_TRUE(first) << first.error().Message();
  auto second = client_->CreateRefund(ctx(), localRefund(intent));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(first->RefundID, "refund_0001");
  EXPECT_EQ(first->OrderID, "order_0001");
  EXPECT_EQ(first->PaymentIntentID, intent);
  EXPECT_EQ(first->Amount, 3000);
  const auto seen = standin_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.path, "/v1/refunds");
    EXPECT_EQ(r.idempotencyKey, "refund_0001");
    EXPECT_EQ(r.Field("amount"), "3000");
    EXPECT_EQ(r.Field("payment_intent"), intent);
    EXPECT_EQ(r.Field("reason"), "requested_by_customer");
    EXPECT_EQ(r.Field("metadata[refund_id]"), "refund_0001");
    EXPECT_EQ(r.Field("metadata[order_id]"), "order_0001");
  }

  auto read = client_->RetrieveRefund(ctx(), first->ID);
  ASSERT_TRUE(read) << read.error().Message();
  // A refund read back compares equal to the one returned on creation, so both paths map the
  // answer the same way.
  EXPECT_EQ(*read, *first);

  // CreateRefund refuses a refund that has already left "requested", and one that is already bound
  // to a Stripe refund ID. Both are refused before sending.
  Refund pending = localRefund(intent);
  pending.Status = "pending";
  pending.StripeRefundID = first->ID;
  Refund bound = localRefund(intent);
  bound.StripeRefundID = first->ID;
  standin_->Reset();
  for (const Refund& r : {pending, bound}) {
    auto bad = client_->CreateRefund(ctx(), r);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Is(ErrInvalidValue));
  }
  EXPECT_TRUE(standin_->Requests().empty());
}

TEST_F(Gateway, RefundsMadeElsewhereAreNotBoundHere) {
  // A refund made outside this code, with empty metadata, so nothing binds it to a local refund.
  const json::object foreign{{"id", "re_foreign1"},     {"object", "refund"},    {"amount", 100},
                             {"currency", "cad"},       {"status", "succeeded"}, {"metadata", json::object{}},
                             {"payment_intent", "pi_x"}};
  json::object noIntent = foreign;
  noIntent["id"] = "re_foreign2";
  noIntent["payment_intent"] = nullptr;
  standin_->Control("/_standin/objects", {{"kind", "refund"}, {"object", foreign}});
  standin_->Control("/_standin/objects", {{"kind", "refund"}, {"object", noIntent}});
  // With a payment intent but no binding metadata, the refund is reported incomplete or invalid.
  auto a = client_->RetrieveRefund(ctx(), "re_foreign1");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(ErrInvalidProviderState));
  EXPECT_TRUE(a.error().Message().ends_with("refund is incomplete or invalid")) << a.error().Message();
  // With a null payment_intent the binding error comes first, even though metadata is empty too.
  auto b = client_->RetrieveRefund(ctx(), "re_foreign2");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "commerce: provider state is invalid: refund binding is invalid");
}

// Subscription item builder: licensed, monthly, interval_count 1, fixed period start and end.
// Every item uses the ID "si_1".
json::object item(std::int64_t unit, std::int64_t quantity, std::string interval = "month", std::int64_t count = 1,
                  std::string usage = "licensed") {
  return json::object{
      {"id", "si_1"},
      {"object", "subscription_item"},
      {"quantity", quantity},
      {"current_period_start", 1767225600},
      {"current_period_end", 1769904000},
      {"price",
       json::object{
           {"id", "price_1"},
           {"currency", "cad"},
           {"unit_amount", unit},
           {"recurring", json::object{{"interval", interval}, {"interval_count", count}, {"usage_type", usage}}}}}};
}

// Wraps items in a list object whose has_more flag the client must see as false to accept the
// list.
json::object subscription(std::string id, json::array items, bool more = false) {
  return json::object{{"id", id},
                      {"object", "subscription"},
                      {"customer", "cus_test_1"},
                      {"status", "active"},
                      {"currency", "cad"},
                      {"livemode", false},
                      {"cancel_at_period_end", false},
                      {"cancel_at", nullptr},
                      {"canceled_at", 0},
                      {"created", 1767225000},
                      {"items", json::object{{"object", "list"}, {"data", items}, {"has_more", more}}}};
}

// The amount is the sum of unit × quantity, so 500×2 + 500×3 = 2500. Refused as unsupported: an
// interval_count other than 1, metered usage, a zero unit amount, quantity 0 or 101, a product
// that overflows (max/2 × 3), and deleted items. Two items of max/100 × 60 each fit alone, but
// their sum exceeds the int64 limit.
TEST_F(Gateway, MapsSubscriptionsAndRefusesWhatItCannotRepresent) {
  const std::string incomplete = "commerce: provider state is invalid: subscription is incomplete";
  const std::string unsupported = "commerce: provider state is invalid: subscription item is unsupported";
  const std::string mixed = "commerce: provider state is invalid: mixed subscription periods are unsupported";
  json::array seventeen;
  // Seventeen items are refused as incomplete, like has_more and an empty list.
  for (int i = 0; i < 17; ++i) seventeen.push_back(item(500, 1));
  json::object live = subscription("sub_live", {item(500, 1)});
  live["livemode"] = true;
  json::object cancelling = subscription("sub_cancel", {item(500, 1)});
  cancelling["cancel_at"] = 1769904000;
  json::object deleted = subscription("sub_deleted", {item(500, 1)});
  deleted["items"].as_object()["data"].as_array()[0].as_object()["deleted"] = true;
  json::object secondPeriod = subscription("sub_period", {item(500, 1), item(500, 1)});
  // A period end one second off on the second item already counts as mixed periods.
  secondPeriod["items"].as_object()["data"].as_array()[1].as_object()["current_period_end"] = 1769904001;
  const struct {
    json::object sub;
    std::string want;  // empty: accepted
    std::int64_t amount = 0;
  } cases[] = {
      {subscription("sub_two", {item(500, 2), item(500, 3)}), "", 2500},
      {cancelling, "", 500},
      {subscription("sub_every2", {item(500, 1, "month", 2)}), unsupported},
      {subscription("sub_metered", {item(500, 1, "month", 1, "metered")}), unsupported},
      {subscription("sub_free", {item(0, 1)}), unsupported},
      {subscription("sub_q0", {item(500, 0)}), unsupported},
      {subscription("sub_q101", {item(500, 101)}), unsupported},
      {subscription("sub_ovf", {item(std::numeric_limits<std::int64_t>::max() / 2, 3)}), unsupported},
      {subscription("sub_sum", {item(std::numeric_limits<std::int64_t>::max() / 100, 60),
                                item(std::numeric_limits<std::int64_t>::max() / 100, 60)}),
       "commerce: provider state is invalid: subscription amount overflows"},
      {deleted, unsupported},
      {subscription("sub_mixed", {item(500, 1), item(500, 1, "year")}), mixed},
      {secondPeriod, mixed},
      {subscription("sub_17", seventeen), incomplete},
      {subscription("sub_more", {item(500, 1)}, true), incomplete},
      {subscription("sub_none", {}), incomplete},
      {live, "commerce: provider state is invalid: subscription does not match configured mode"},
  };
  for (const auto& c : cases) {
    const std::string id(c.sub.at("id").as_string());
    // Each subscription is stored under its own ID, so cases do not overwrite one another.
    standin_->Control("/_standin/objects", {{"kind", "subscription"}, {"object", c.sub}});
    auto got = client_->RetrieveSubscription(ctx(), id);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << id << ": " << got.error().Message();
      EXPECT_EQ(got->Amount, c.amount) << id;
      EXPECT_EQ(got->Interval, "month");
      EXPECT_EQ(got->CustomerID, "cus_test_1");
      EXPECT_EQ(got->CurrentPeriodStart, providerTime(1767225600));
      // canceled_at of 0 maps to the zero Time, like the null cancel_at in the other accepted
      // case.
      EXPECT_EQ(got->CanceledAt, base::Time{});
      EXPECT_EQ(got->CancelAt, id == "sub_cancel" ? providerTime(1769904000) : base::Time{});
      continue;
    }
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error().Message(), c.want) << id;
    EXPECT_TRUE(got.error().Is(ErrInvalidProviderState)) << id;
  }
}

TEST_F(Gateway, IdentifiersOfTheWrongShapeAreNeverSent) {
  // Four-letter prefix plus 252 characters, 256 in all, which is refused.
  const std::string longID = "sub_" + std::string(252, 'a');
  // An ID with another object's prefix is refused for the call's object type.
  EXPECT_TRUE(client_->RetrieveCheckout(ctx(), "ch_1").error().Is(ErrInvalidValue));
  EXPECT_TRUE(client_->RetrieveRefund(ctx(), "pi_1").error().Is(ErrInvalidValue));
  EXPECT_TRUE(client_->RetrieveSubscription(ctx(), "cus_1").error().Is(ErrInvalidValue));
  EXPECT_TRUE(client_->RetrieveSubscription(ctx(), longID).error().Is(ErrInvalidValue));
  // No malformed ID reaches the StandIn.
  EXPECT_TRUE(standin_->Requests().empty());
}

TEST(TestAPIBase, OnlyALoopbackHTTPSAddressWithAPortInTestMode) {
  const struct {
    std::string base;
    Mode mode;
    bool ok;
  } cases[] = {
      {"https://127.0.0.1:8443", Mode::Test, true},  {"https://[::1]:8443", Mode::Test, true},
      {"https://127.0.0.1:8443", Mode::Live, false}, {"http://127.0.0.1:8443", Mode::Test, false},
      {"https://127.0.0.1", Mode::Test, false},      {"https://api.stripe.com:443", Mode::Test, false},
      {"https://10.0.0.1:8443", Mode::Test, false},  {"https://127.0.0.1:8443/v1", Mode::Test, false},
  };
  for (const auto& c : cases) {
    // The key's kind follows the mode, so in the live case only the TestAPIBase can cause the
    // refusal.
    const std::string key = c.mode == Mode::Live ? "sk_live_0123456789abcdefghij" : kKey;
    auto got = New(Config{.SecretKey = key,
                          .WebhookSecret = kWebhookSecret,
                          .Mode = c.mode,
                          .PublicOrigin = "https://shop.example",
                          .TestAPIBase = c.base});
    EXPECT_EQ(static_cast<bool>(got), c.ok) << c.base;
    if (!got) {
      EXPECT_TRUE(got.error().Is(ErrTestAPIBase)) << c.base;
    }
  }
}

}  // namespace
}  // namespace tavermoss::commerce::stripe
