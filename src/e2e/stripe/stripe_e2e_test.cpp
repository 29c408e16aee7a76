// Payments end to end: the built server with test-mode credentials, pointed at the Stripe
// stand-in; signed webhooks posted to it; the worker's effects read from the database.
#include "base/sqlite/sqlite.h"
#include "e2e/server_fixture.h"
#include "e2e/stripe/standin.h"
#include "internal/persistence/store.h"
#include "internal/platform/test_support.h"
#include "web/commerce/sqlite/store.h"
#include "web/commerce/stripe/webhook.h"
#include "web/commerce/test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <sys/wait.h>

namespace tavermoss::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kKey = "sk_test_e2e_0123456789abcdefgh";
const std::string kWebhookSecret = "whsec_e2e_0123456789abcdefgh";

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string eventBody(const std::string& id, const std::string& type, const std::string& object,
                      const std::string& version = "2026-07-29.dahlia") {
  return R"({"id":")" + id + R"(","object":"event","api_version":")" + version + R"(","type":")" + type +
         R"(","livemode":false,"created":1767225600,"data":{"object":{"id":")" + object + R"("}}})";
}

class StripeE2E : public ServerFixture {
 protected:
  static void SetUpTestSuite() { standin_ = new stripe::StandIn(); }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override {
    ServerFixture::SetUp();
    standin_->Reset();
    SetEnv("TAVERMOSS_STRIPE_MODE", "test");
    SetEnv("TAVERMOSS_STRIPE_SECRET_KEY", kKey);
    SetEnv("TAVERMOSS_STRIPE_WEBHOOK_SECRET", kWebhookSecret);
    SetEnv("TAVERMOSS_TEST_STRIPE_API_BASE", standin_->APIBase());
    SetEnv("TAVERMOSS_TEST_STRIPE_CA_FILE", standin_->CAFile());
  }

  HTTPResponse PostWebhook(const std::string& body, std::int64_t t = 0, const std::string& secret = kWebhookSecret) {
    if (t == 0) t = nowSeconds();
    const std::string header = "t=" + std::to_string(t) + ",v1=" + commerce::stripe::detail::SignV1(secret, t, body);
    return Post("/webhooks/stripe", body, {{"Stripe-Signature", header}, {"Content-Type", "application/json"}});
  }

  commerce::sqlite::Store Store() { return commerce::sqlite::Open(DatabasePath()).value(); }

  // A pending order of one support line at 1000 minor units.
  void PlaceOrder(const std::string& id) {
    auto store = Store();
    commerce::Order o = commerce::testing::PendingOrder(id, {commerce::testing::SupportLine(1000)});
    o.CreatedAt = o.UpdatedAt =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - 1min);
    auto placed = store.CreateOrderAndReserve(base::Context::Background(), 30min, o);
    ASSERT_TRUE(placed) << placed.error().Message();
  }

  // The test catalog's tee with five in stock, and a pending order of one tee at 10.00 (as
  // the session at the stand-in charges) for each id, every change audited in actor's name.
  void PlaceTeeOrders(const std::vector<std::string>& ids, const std::string& actor) {
    const base::Context ctx = base::Context::Background();
    const base::Time now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    int audits = 0;
    auto audit = [&](std::string type, std::string id, std::string action) {
      return commerce::sqlite::AuditEvent{.ID = fmt::format("audit_tees_{:04d}", ++audits),
                                          .OrganizationID = std::string(kHomeOrganization),
                                          .ActorUserID = actor,
                                          .Action = std::move(action),
                                          .ResourceType = std::move(type),
                                          .ResourceID = std::move(id),
                                          .Summary = "Seeded by a test",
                                          .CreatedAt = now};
    };
    auto store = Store();
    ASSERT_TRUE(store.CreateProductAudited(ctx, commerce::testing::TeeShirt(),
                                           audit("product", "product_tee", "catalog.product.create")));
    ASSERT_TRUE(store.CreateVariantAudited(ctx, commerce::testing::SmallTee(),
                                           audit("variant", "variant_tee_small", "catalog.variant.create")));
    ASSERT_TRUE(store.SetInventoryAudited(ctx, "variant_tee_small", 5, now,
                                          audit("inventory", "variant_tee_small", "catalog.inventory.set")));
    commerce::ResolvedLine tee = commerce::testing::TeeLine(1);
    tee.UnitAmount = 1000;
    for (const auto& id : ids) {
      commerce::Order o = commerce::testing::PendingOrder(id, {tee});
      o.CreatedAt = o.UpdatedAt = now - 1min;
      ASSERT_TRUE(store.CreateOrderAndReserve(ctx, 30min, o));
    }
  }

  // A session at the stand-in for the order, as the storefront would open it; for a buyer
  // Stripe already knows when customer is given.
  std::string OpenSession(const std::string& orderID, const std::string& customer = "") {
    auto http = base::http::Client::New({.CAFile = standin_->CAFile()}).value();
    const std::string form = "mode=payment&client_reference_id=" + orderID + "&metadata%5Border_id%5D=" + orderID +
                             "&line_items%5B0%5D%5Bquantity%5D=1&line_items%5B0%5D%5Bprice_data%5D%5Bcurrency%5D=eur"
                             "&line_items%5B0%5D%5Bprice_data%5D%5Bunit_amount%5D=1000&expires_at=" +
                             std::to_string(nowSeconds() + 3600) + (customer.empty() ? "" : "&customer=" + customer);
    auto got = http->Do(
        base::Context::Background().WithTimeout(10s),
        {.Method = "POST",
         .URL = standin_->APIBase() + "/v1/checkout/sessions",
         .Headers = {{"Authorization", "Bearer " + kKey}, {"Content-Type", "application/x-www-form-urlencoded"}},
         .Body = form});
    EXPECT_TRUE(got && got->Status == 200);
    return std::string(boost::json::parse(got->Body).at("id").as_string());
  }

  // Waits until pred holds of the stored order, at most 30 s by default (the worker passes
  // every 5 s).
  bool WaitForOrder(const std::string& id, const std::function<bool(const commerce::Order&)>& pred,
                    std::chrono::seconds within = 30s) {
    auto store = Store();
    for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
      auto o = store.OrderByID(base::Context::Background(), id);
      if (o && pred(*o)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // The failure text of the event once the worker has finished it, waiting at most 30 s;
  // "<pending>" when it never was.
  std::string FinishedEvent(const std::string& id, std::chrono::seconds within = 30s) {
    std::string failure;
    for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
      failure = EventFailure(id);
      if (failure != "<pending>" && failure != "<absent>") return failure;
      std::this_thread::sleep_for(100ms);
    }
    return failure;
  }
  static bool Paid(const commerce::Order& o) { return o.Status == "paid"; }
  // Has the stand-in's buyer pay the session, giving the shipping address a physical order
  // needs.
  void PayShipped(const std::string& session) {
    standin_->Control("/_standin/sessions/" + session, {{"pay", true},
                                                        {"collected_information",
                                                         {{"shipping_details",
                                                           {{"name", "Robin Buyer"},
                                                            {"address",
                                                             {{"line1", "1 Main St"},
                                                              {"city", "Toronto"},
                                                              {"state", "ON"},
                                                              {"postal_code", "M5V 1A1"},
                                                              {"country", "CA"}}}}}}}});
  }
  // Places the order, has the stand-in's buyer pay its session and delivers the event; the
  // server must run. Answers the session.
  std::string PayOrder(const std::string& orderID, const std::string& customer = "") {
    PlaceOrder(orderID);
    std::string session = OpenSession(orderID, customer);
    standin_->Control("/_standin/sessions/" + session, {{"pay", true}});
    EXPECT_EQ(PostWebhook(eventBody("evt_paid_" + orderID, "checkout.session.completed", session)).status, 200);
    return session;
  }
  // Staff ask for the paid order's full refund, audited as the order page records it.
  void RequestFullRefund(const commerce::Order& paid, const std::string& refundID) {
    const base::Time now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    const commerce::Refund refund = commerce::testing::FullRefund(paid, refundID, now);
    auto requested = Store().RequestFullRefundAudited(base::Context::Background(), paid.UpdatedAt, refund,
                                                      {.ID = "audit_" + refundID,
                                                       .OrganizationID = std::string(kHomeOrganization),
                                                       .ActorUserID = "user_staff_1",
                                                       .Action = "order.refund.request",
                                                       .ResourceType = "refund",
                                                       .ResourceID = refund.ID,
                                                       .Summary = "Refund requested by a test",
                                                       .CreatedAt = now});
    ASSERT_TRUE(requested) << requested.error().Message();
  }
  std::string LeaseHolder() {
    platform::testing::Database db(DatabasePath());
    return db.one<std::string>("SELECT holder FROM commerce_worker_leases WHERE name='stripe-reconciliation-v1'")
        .value_or("<none>");
  }
  std::string EventFailure(const std::string& id) {
    auto statuses = Store().StripeEventStatuses(base::Context::Background(), 200).value();
    for (const auto& s : statuses) {
      if (s.ID == id) return s.ProcessedAt == base::Time{} ? "<pending>" : s.Failure;
    }
    return "<absent>";
  }

  static stripe::StandIn* standin_;
};
stripe::StandIn* StripeE2E::standin_ = nullptr;

TEST_F(StripeE2E, TheWebhookVerifiesStoresOnceAndAnswers) {
  Start();
  EXPECT_NE(Log().find("payment gateway points at a Stripe stand-in"), std::string::npos);
  auto get = Get("/webhooks/stripe");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.Header("allow"), "POST");

  const std::string body = eventBody("evt_e2e_1", "invoice.paid", "in_1");
  for (int i = 0; i < 2; ++i) {
    auto ok = PostWebhook(body);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "accepted\n");
    EXPECT_EQ(ok.Header("cache-control"), "no-store");
  }

  const struct {
    std::string name;
    std::string body;
    std::int64_t t;
    std::string secret;
  } refused[] = {
      {"301 seconds old", eventBody("evt_e2e_2", "invoice.paid", "in_1"), nowSeconds() - 301, kWebhookSecret},
      {"another secret", eventBody("evt_e2e_3", "invoice.paid", "in_1"), 0, "whsec_another_0123456789abc"},
      {"another API release", eventBody("evt_e2e_4", "invoice.paid", "in_1", "2025-03-31.basil"), 0, kWebhookSecret},
      {"1 MiB and one byte", body + std::string((std::size_t{1} << 20) + 1 - body.size(), ' '), 0, kWebhookSecret},
  };
  for (const auto& c : refused) {
    auto got = PostWebhook(c.body, c.t, c.secret);
    EXPECT_EQ(got.status, 400) << c.name;
    EXPECT_EQ(got.body, "invalid webhook\n") << c.name;
  }
  EXPECT_EQ(Store().StripeReconciliationSummary(base::Context::Background()).value().Received, 1);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(StripeE2E, WithPaymentsDisabledTheWebhookIsUnavailable) {
  SetEnv("TAVERMOSS_STRIPE_MODE", "disabled");
  SetEnv("TAVERMOSS_STRIPE_SECRET_KEY", "");
  SetEnv("TAVERMOSS_STRIPE_WEBHOOK_SECRET", "");
  SetEnv("TAVERMOSS_TEST_STRIPE_API_BASE", "");
  Start();
  auto got = PostWebhook(eventBody("evt_e2e_1", "invoice.paid", "in_1"));
  EXPECT_EQ(got.status, 503);
  EXPECT_EQ(got.body, "webhook unavailable\n");
  EXPECT_EQ(Stop(), 0);
}

TEST_F(StripeE2E, APaidSessionPaysItsOrderAndAFailedOneCancels) {
  PlaceOrder("order_paid_1");
  PlaceOrder("order_failed_1");
  const std::string paid = OpenSession("order_paid_1");
  const std::string failed = OpenSession("order_failed_1");
  standin_->Control("/_standin/sessions/" + paid, {{"pay", true}});
  standin_->Control("/_standin/sessions/" + failed, {{"status", "complete"},
                                                     {"payment_status", "unpaid"},
                                                     {"customer", "cus_test_failed"},
                                                     {"customer_details",
                                                      {{"email", "buyer@example.com"},
                                                       {"name", "Robin Buyer"},
                                                       {"address",
                                                        {{"line1", "1 Main St"},
                                                         {"city", "Toronto"},
                                                         {"state", "ON"},
                                                         {"postal_code", "M5V 1A1"},
                                                         {"country", "CA"}}}}}});
  // Stripe fails once; the event waits for a later pass.
  standin_->Fault("/v1/checkout/sessions/" + paid, "500");
  Start();
  ASSERT_EQ(PostWebhook(eventBody("evt_paid_1", "checkout.session.completed", paid)).status, 200);
  ASSERT_EQ(PostWebhook(eventBody("evt_failed_1", "checkout.session.async_payment_failed", failed)).status, 200);

  EXPECT_TRUE(WaitForOrder("order_paid_1", [](const commerce::Order& o) { return o.Status == "paid"; }));
  EXPECT_TRUE(WaitForOrder("order_failed_1", [](const commerce::Order& o) { return o.Status == "cancelled"; }));
  const commerce::Order o = Store().OrderByID(base::Context::Background(), "order_paid_1").value();
  EXPECT_EQ(o.StripeCheckoutID, paid);
  EXPECT_TRUE(o.ReceiptURL.starts_with("https://pay.stripe.com/receipts/"));
  EXPECT_NE(Log().find("Stripe reconciliation deferred"), std::string::npos);

  bool expanded = false;
  for (const auto& r : standin_->Requests()) {
    if (r.path != "/v1/checkout/sessions/" + paid) continue;
    expanded =
        r.expand == std::vector<std::string>{"payment_intent.latest_charge", "invoice", "subscription.latest_invoice"};
    EXPECT_EQ(r.stripeVersion, "2026-07-29.dahlia");
    EXPECT_EQ(r.authorization, "Bearer " + kKey);
  }
  EXPECT_TRUE(expanded);
  EXPECT_EQ(EventFailure("evt_paid_1"), "");
  EXPECT_EQ(EventFailure("evt_failed_1"), "");
  EXPECT_EQ(Log().find(kKey), std::string::npos);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(StripeE2E, ARequestedRefundIsCreatedAtStripeWithItsKeyAndReconciled) {
  Start();
  PayOrder("order_refund_1");
  ASSERT_TRUE(WaitForOrder("order_refund_1", Paid));
  const commerce::Order paid = Store().OrderByID(base::Context::Background(), "order_refund_1").value();

  // Staff ask for the refund; Stripe fails the first attempt, the worker tries again.
  standin_->Fault("/v1/refunds", "500");
  ASSERT_NO_FATAL_FAILURE(RequestFullRefund(paid, "refund_e2e_0001"));

  EXPECT_TRUE(WaitForOrder(
      "order_refund_1", [](const commerce::Order& o) { return o.Status == "refunded"; }, 60s));
  const commerce::Refund stored = Store().RefundForOrder(base::Context::Background(), paid.ID).value();
  EXPECT_EQ(stored.Status, "succeeded");
  EXPECT_TRUE(stored.StripeRefundID.starts_with("re_test_")) << stored.StripeRefundID;
  EXPECT_NE(Log().find("Stripe refund creation deferred"), std::string::npos);
  int attempts = 0;
  for (const auto& r : standin_->Requests()) {
    if (r.method != "POST" || r.path != "/v1/refunds") continue;
    ++attempts;
    // Every attempt is the same request under the local refund's identifier, so Stripe
    // can never make two refunds of it.
    EXPECT_EQ(r.idempotencyKey, "refund_e2e_0001");
    EXPECT_EQ(r.Field("payment_intent"), paid.StripePaymentIntentID);
    EXPECT_EQ(r.Field("amount"), std::to_string(paid.Total));
  }
  EXPECT_EQ(attempts, 2);

  // Stripe's later word on the refund settles it again, to the same state.
  ASSERT_EQ(PostWebhook(eventBody("evt_refund_updated_1", "refund.updated", stored.StripeRefundID)).status, 200);
  EXPECT_EQ(FinishedEvent("evt_refund_updated_1"), "");
  EXPECT_EQ(Store().OrderByID(base::Context::Background(), paid.ID).value().Status, "refunded");
  EXPECT_EQ(Stop(), 0);
}

// Automation acts on orders with a key from an independent client: it packs a paid order of
// a physical product and requests its refund, which the worker creates at Stripe, and it
// cancels a pending order that never reached Checkout, which gives its stock back.
TEST_F(StripeE2E, AnAutomationClientPacksRefundsAndCancelsOrders) {
  const base::Context ctx = base::Context::Background();
  {
    platform::testing::Database db(DatabasePath());
    db.insertUser("manager_01");
    db.insertMember(kHomeOrganization, "manager_01", "store-manager");
  }
  ASSERT_NO_FATAL_FAILURE(PlaceTeeOrders({"order_api_paid_1", "order_api_pending_1"}, "manager_01"));
  auto reserved = [&] { return Store().InventoryByStockID(ctx, "variant_tee_small").value().Reserved; };
  ASSERT_EQ(reserved(), 2);

  const std::string token = IssueEditingKey("key_orders_e2e_1", "manager_01",
                                            {"orders:read", "orders:fulfill", "orders:refund"}, "fulfilment script");
  ASSERT_FALSE(token.empty());

  Start();
  const std::string session = OpenSession("order_api_paid_1");
  PayShipped(session);
  ASSERT_EQ(PostWebhook(eventBody("evt_paid_api_1", "checkout.session.completed", session)).status, 200);
  ASSERT_TRUE(WaitForOrder("order_api_paid_1", Paid)) << FinishedEvent("evt_paid_api_1");

  std::string client = TAVERMOSS_STRIPE_STANDIN;
  client.replace(client.rfind("standin.py"), std::string("standin.py").size(), "orders_api_client.py");
  const std::string command = "/usr/bin/python3 '" + client + "' 'http://" + Address() + "' '" + token +
                              "' order_api_paid_1 order_api_pending_1 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

  EXPECT_TRUE(WaitForOrder(
      "order_api_paid_1", [](const commerce::Order& o) { return o.Status == "refunded"; }, 60s));
  EXPECT_EQ(Store().OrderByID(ctx, "order_api_pending_1").value().Status, "cancelled");
  EXPECT_EQ(reserved(), 0);
  platform::testing::Database db(DatabasePath());
  EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM commerce_audit_events WHERE summary LIKE "
                                 "'% via API key key_orders_e2e_1' AND actor_user_id='manager_01'")
                .value_or(-1),
            3);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(StripeE2E, ASubscriptionEventWaitsForItsCustomersBinding) {
  const std::int64_t now = nowSeconds();
  standin_->Control(
      "/_standin/objects",
      {{"kind", "subscription"},
       {"object",
        {{"id", "sub_test_e2e_1"},
         {"object", "subscription"},
         {"customer", "cus_test_e2e_sub"},
         {"status", "active"},
         {"currency", "eur"},
         {"livemode", false},
         {"created", now},
         {"cancel_at_period_end", false},
         {"cancel_at", nullptr},
         {"canceled_at", nullptr},
         {"items",
          {{"object", "list"},
           {"has_more", false},
           {"data",
            boost::json::array{
                {{"quantity", 1},
                 {"current_period_start", now},
                 {"current_period_end", now + 30 * 86400},
                 {"price",
                  {{"unit_amount", 900},
                   {"currency", "eur"},
                   {"recurring", {{"interval", "month"}, {"interval_count", 1}, {"usage_type", "licensed"}}}}}}}}}}}}});
  Start();
  ASSERT_EQ(PostWebhook(eventBody("evt_sub_created_1", "customer.subscription.created", "sub_test_e2e_1")).status, 200);
  // No organization is bound to the customer yet: the event waits.
  auto logged = [&] { return Log().find("Stripe subscription reconciliation deferred") != std::string::npos; };
  for (int i = 0; i < 300 && !logged(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(logged());
  EXPECT_EQ(EventFailure("evt_sub_created_1"), "<pending>");

  // A paid order of the buyer binds their organization to that customer; the waiting event
  // then files the subscription under it.
  PayOrder("order_sub_1", "cus_test_e2e_sub");
  ASSERT_TRUE(WaitForOrder("order_sub_1", Paid));
  EXPECT_EQ(FinishedEvent("evt_sub_created_1", 60s), "");
  const auto subscriptions = Store().SubscriptionsForOrganization(base::Context::Background(), "org_buyer", 10).value();
  ASSERT_EQ(subscriptions.size(), 1u);
  EXPECT_EQ(subscriptions[0].ID, "sub_test_e2e_1");
  EXPECT_EQ(subscriptions[0].Amount, 900);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(StripeE2E, OfTwoServersOnOneFileOneHoldsTheLease) {
  Start();
  // The first server's worker takes the lease at its first pass.
  std::string first;
  for (int i = 0; i < 100 && (first = LeaseHolder()) == "<none>"; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_NE(first, "<none>");

  ChildProcess second({}, Environment());
  ASSERT_TRUE(second.WaitForErr(
      [](const std::string& err) { return err.find("\"server started\"") != std::string::npos; }, 60s))
      << second.Err();
  // Passes of both come and go; the lease stays with the first.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(LeaseHolder(), first);

  // Once the first has stopped, the second takes over within the lease's 30 s and settles
  // what arrives.
  EXPECT_EQ(Stop(), 0);
  PlaceOrder("order_lease_1");
  const std::string session = OpenSession("order_lease_1");
  standin_->Control("/_standin/sessions/" + session, {{"pay", true}});
  const std::string body = eventBody("evt_lease_1", "checkout.session.completed", session);
  const std::int64_t t = nowSeconds();
  const std::string header =
      "t=" + std::to_string(t) + ",v1=" + commerce::stripe::detail::SignV1(kWebhookSecret, t, body);
  const std::string address = [&] {
    const std::string err = second.Err();
    const std::string key = "\"listen\":\"";
    const std::size_t at = err.find(key);
    return at == std::string::npos ? std::string()
                                   : err.substr(at + key.size(), err.find('"', at + key.size()) - at - key.size());
  }();
  auto posted = Do(address, {.method = "POST",
                             .target = "/webhooks/stripe",
                             .headers = {{"Stripe-Signature", header}, {"Content-Type", "application/json"}},
                             .body = body});
  ASSERT_TRUE(posted && posted->status == 200);
  EXPECT_TRUE(WaitForOrder("order_lease_1", Paid, 60s));
  EXPECT_NE(LeaseHolder(), first);
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(30s), 0) << second.Err();
}

TEST_F(StripeE2E, ABrokenOrderDocumentEndsTheProcess) {
  PlaceOrder("order_broken_1");
  const std::string session = OpenSession("order_broken_1");
  standin_->Control("/_standin/sessions/" + session, {{"pay", true}});
  platform::testing::Database(DatabasePath())
      .exec("UPDATE commerce_orders SET document=? WHERE id=?", std::string(R"({"id":"order_broken_1")"),
            std::string("order_broken_1"));
  Start();
  ASSERT_EQ(PostWebhook(eventBody("evt_broken_1", "checkout.session.completed", session)).status, 200);
  // The store cannot be trusted with this file any more: the worker's failure stops the
  // server, which says why.
  EXPECT_NE(WaitForExit(), 0);
  EXPECT_NE(Log().find("commerce worker: reconcile checkout: commerce/sqlite: invalid stored order"), std::string::npos)
      << Log();
  EXPECT_EQ(EventFailure("evt_broken_1"), "<pending>");
}

// Another process holds the database's write lock longer than the busy time-out, as a manual
// sqlite3 session, a backup or a VACUUM does: the server keeps serving and stays ready, its
// worker only puts its passes off, and once the lock is given back the worker settles what
// has arrived.
TEST_F(StripeE2E, AWriteLockHeldPastTheBusyTimeOutOnlyPausesTheWorker) {
  PublishNews("content_lock_1", "held-lock-news", "Served while the file is locked", "Still here.");
  Start();
  // Once the worker has made its first pass, the lock lands between two of them.
  std::string holder;
  for (int i = 0; i < 100 && (holder = LeaseHolder()) == "<none>"; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_NE(holder, "<none>");

  auto lock = base::sqlite::Conn::Open(DatabasePath(), base::sqlite::kOpenReadWrite);
  ASSERT_TRUE(lock) << lock.error().Message();
  ASSERT_TRUE(lock->Exec("BEGIN IMMEDIATE"));
  const std::string deferred =
      R"("level":"WARN","msg":"Stripe reconciliation pass deferred","reason":"store unavailable",)"
      R"("step":"acquire lease","error":"commerce worker: acquire lease: database is locked")";
  bool logged = false;
  for (int i = 0; i < 200 && !(logged = Log().find(deferred) != std::string::npos); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(logged) << Log();
  const HTTPResponse page = Get("/news/held-lock-news/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Served while the file is locked"), std::string::npos);
  EXPECT_EQ(Get("/readyz").status, 200);

  ASSERT_TRUE(lock->Exec("ROLLBACK"));
  ASSERT_EQ(PostWebhook(eventBody("evt_after_lock_1", "invoice.paid", "in_1")).status, 200);
  EXPECT_EQ(FinishedEvent("evt_after_lock_1"), "event type is not handled by this generation");
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(Log().find("commerce reconciliation:"), std::string::npos) << Log();
}

// Another process takes the database's write lock in the middle of the worker's passes and
// holds it past the busy time-out, as an operator's sqlite3 session or a backup script
// does. Here that process is the Stripe stand-in, which takes the lock while it answers the
// worker's call for a chosen object, so that the lock is already held when the worker's
// next write of that pass begins: the write that pays an order, the one that records a
// refund Stripe has just made, the one that applies a refund's outcome. Each hold lasts
// 7 s, past the 5 s busy time-out. The server never stops and keeps answering,
// each pass that meets a lock is put off, and once the lock is given back the backlog
// drains with every event finished once and every order, hold and refund applied once.
TEST_F(StripeE2E, WriteLocksTakenInTheMiddleOfPassesNeverStopTheServer) {
  constexpr double kHold = 7;
  const base::Context ctx = base::Context::Background();
  PublishNews("content_locks_1", "locked-news", "Served through every lock", "Still here.");
  // The backlog: six support orders, and two of one tee each from a stock of five.
  const std::vector<std::string> support = {"order_locks_01", "order_locks_02", "order_locks_03",
                                            "order_locks_04", "order_locks_05", "order_locks_06"};
  ASSERT_NO_FATAL_FAILURE(PlaceTeeOrders({"order_locks_tee", "order_locks_gone"}, "user_staff_1"));
  for (const auto& id : support) PlaceOrder(id);
  auto stock = [&] {
    const commerce::Inventory i = Store().InventoryByStockID(ctx, "variant_tee_small").value();
    return std::pair{i.OnHand, i.Reserved};
  };
  ASSERT_EQ(stock(), (std::pair<std::int64_t, std::int64_t>{5, 2}));

  Start();
  // An order paid before any lock, to be refunded under one.
  PayOrder("order_locks_refund");
  ASSERT_TRUE(WaitForOrder("order_locks_refund", Paid));

  // Someone keeps reading the site throughout.
  struct Reader {
    std::atomic<bool> reading{true};
    std::atomic<int> answered{0};
    std::mutex mu;
    std::vector<std::string> unanswered;
    std::thread thread;
    explicit Reader(std::string address)
        : thread([this, address = std::move(address)] {
            while (reading) {
              for (const std::string target : {"/healthz", "/news/locked-news/"}) {
                auto got = e2e::Get(address, target);
                if (got && got->status == 200) {
                  ++answered;
                } else {
                  const std::lock_guard guard(mu);
                  unanswered.push_back(target + ": " + (got ? std::to_string(got->status) : got.error().Message()));
                }
              }
              std::this_thread::sleep_for(200ms);
            }
          }) {}
    ~Reader() { Stop(); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    void Stop() {
      reading = false;
      if (thread.joinable()) thread.join();
    }
  } reader(Address());
  // Waits for cond, giving up at once when the worker's failure has stopped the server.
  auto until = [&](const std::function<bool()>& cond, std::chrono::seconds within) {
    for (auto end = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < end;) {
      if (cond()) return true;
      if (Log().find("commerce reconciliation:") != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    return cond();
  };

  // The stand-in holds the lock while it answers for the paid tee's session; the other
  // events of the backlog come before and after it.
  std::vector<std::pair<std::string, std::string>> events;  // event, order
  for (const auto& id : support) {
    const std::string session = OpenSession(id);
    standin_->Control("/_standin/sessions/" + session, {{"pay", true}});
    events.emplace_back("evt_locks_paid_" + id, session);
  }
  const std::string teeSession = OpenSession("order_locks_tee");
  PayShipped(teeSession);
  const std::string goneSession = OpenSession("order_locks_gone");
  standin_->Control("/_standin/sessions/" + goneSession, {{"status", "expired"}});
  standin_->HoldWriteLock(DatabasePath(), kHold, "/v1/checkout/sessions/" + teeSession);
  for (const auto& [id, session] : events) {
    ASSERT_EQ(PostWebhook(eventBody(id, "checkout.session.completed", session)).status, 200);
  }
  ASSERT_EQ(PostWebhook(eventBody("evt_locks_tee", "checkout.session.completed", teeSession)).status, 200);
  ASSERT_EQ(PostWebhook(eventBody("evt_locks_gone", "checkout.session.expired", goneSession)).status, 200);
  events.emplace_back("evt_locks_tee", teeSession);
  events.emplace_back("evt_locks_gone", goneSession);
  auto settled = [&] { return Store().StripeReconciliationSummary(ctx).value().Pending == 0; };
  ASSERT_TRUE(until(settled, 90s)) << Log();
  for (const auto& [id, session] : events) EXPECT_EQ(EventFailure(id), "") << id;

  // Staff ask for a refund: the stand-in holds the lock while it makes it, so the worker
  // cannot record it and asks again at a later pass.
  standin_->HoldWriteLock(DatabasePath(), kHold, "/v1/refunds", 1);
  const commerce::Order paid = Store().OrderByID(ctx, "order_locks_refund").value();
  ASSERT_NO_FATAL_FAILURE(RequestFullRefund(paid, "refund_locks_0001"));
  ASSERT_TRUE(until([&] { return Store().OrderByID(ctx, paid.ID).value().Status == "refunded"; }, 90s)) << Log();
  const commerce::Refund made = Store().RefundForOrder(ctx, paid.ID).value();

  // Stripe's word on that refund comes while the stand-in holds the lock again.
  standin_->HoldWriteLock(DatabasePath(), kHold, "/v1/refunds/" + made.StripeRefundID);
  ASSERT_EQ(PostWebhook(eventBody("evt_locks_refund", "refund.updated", made.StripeRefundID)).status, 200);
  ASSERT_TRUE(until(settled, 90s)) << Log();
  EXPECT_EQ(EventFailure("evt_locks_refund"), "");

  reader.Stop();
  EXPECT_EQ(Stop(), 0);

  // Three holds, each given back after outlasting the busy time-out.
  const auto holds = standin_->Holds();
  ASSERT_EQ(holds.size(), 3u);
  for (const auto& h : holds) {
    EXPECT_GE(h.released - h.taken, kHold - 0.5) << h.path;
  }
  // Each met the write after the call: one pass put off at that step, then a later one
  // got through.
  const std::string log = Log();
  auto deferred = [&](std::string_view step) {
    return occurrences(log, R"("msg":"Stripe reconciliation pass deferred","reason":"store unavailable","step":")" +
                                std::string(step) + R"(","error":"commerce worker: )");
  };
  EXPECT_EQ(deferred("reconcile checkout"), 1u) << log;
  EXPECT_EQ(deferred("reconcile created refund"), 1u) << log;
  EXPECT_EQ(deferred("reconcile refund"), 1u) << log;
  EXPECT_EQ(log.find("commerce reconciliation:"), std::string::npos) << log;
  EXPECT_EQ(log.find(R"("level":"ERROR")"), std::string::npos) << log;
  EXPECT_TRUE(reader.unanswered.empty()) << reader.unanswered.front();
  EXPECT_GT(reader.answered.load(), 100);

  // Everything was applied once.
  for (const auto& id : support) EXPECT_EQ(Store().OrderByID(ctx, id).value().Status, "paid") << id;
  EXPECT_EQ(Store().OrderByID(ctx, "order_locks_tee").value().Status, "paid");
  EXPECT_EQ(Store().OrderByID(ctx, "order_locks_gone").value().Status, "cancelled");
  EXPECT_EQ(stock(), (std::pair<std::int64_t, std::int64_t>{4, 0}));
  EXPECT_EQ(made.Status, "succeeded");
  int creations = 0;
  for (const auto& r : standin_->Requests()) {
    if (r.method != "POST" || r.path != "/v1/refunds") continue;
    ++creations;
    EXPECT_EQ(r.idempotencyKey, "refund_locks_0001");
  }
  EXPECT_EQ(creations, 2) << "asked again under the same key, after the first answer could not be recorded";
  const auto summary = Store().StripeReconciliationSummary(ctx).value();
  // The backlog's, the refunded order's payment before the locks and the refund's.
  EXPECT_EQ(summary.Received, static_cast<std::int64_t>(events.size()) + 2);
  EXPECT_EQ(summary.Succeeded, summary.Received);
  EXPECT_EQ(summary.Pending, 0);
}

TEST_F(StripeE2E, TheReconciliationPageShowsTheCounts) {
  InsertUser("user_e2e_owner");
  InsertUser("user_e2e_author");
  {
    platform::testing::Database db(DatabasePath());
    db.insertMember(kHomeOrganization, "user_e2e_owner", "owner");
    db.insertMember(kHomeOrganization, "user_e2e_author", "author");
  }
  PlaceOrder("order_counts_1");
  const std::string paid = OpenSession("order_counts_1");
  standin_->Control("/_standin/sessions/" + paid, {{"pay", true}});
  // Stripe keeps failing for one session: its event stays pending.
  standin_->Fault("/v1/checkout/sessions/cs_test_unreachable", "500", 1000);
  Start();
  ASSERT_EQ(PostWebhook(eventBody("evt_counts_paid", "checkout.session.completed", paid)).status, 200);
  ASSERT_EQ(PostWebhook(eventBody("evt_counts_invoice", "invoice.paid", "in_1")).status, 200);
  ASSERT_EQ(PostWebhook(eventBody("evt_counts_waiting", "checkout.session.completed", "cs_test_unreachable")).status,
            200);
  EXPECT_EQ(FinishedEvent("evt_counts_paid"), "");
  EXPECT_EQ(FinishedEvent("evt_counts_invoice"), "event type is not handled by this generation");

  const HTTPResponse page = Get("/admin/commerce/reconciliation/", {{"Cookie", SessionCookie("user_e2e_owner")}});
  ASSERT_EQ(page.status, 200) << page.body;
  for (const std::string row : {"<dt>Received</dt><dd>3</dd>", "<dt>Pending</dt><dd>1</dd>",
                                "<dt>Reconciled</dt><dd>1</dd>", "<dt>Rejected</dt><dd>1</dd>"}) {
    EXPECT_NE(page.body.find(row), std::string::npos) << row << "\n" << page.body;
  }
  EXPECT_EQ(page.body.find("<dt>Oldest pending</dt><dd>none</dd>"), std::string::npos);
  EXPECT_NE(page.body.find("evt_counts_waiting"), std::string::npos);
  // Neither payloads nor credentials reach the page.
  EXPECT_EQ(page.body.find("api_version"), std::string::npos);
  EXPECT_EQ(page.body.find(kKey), std::string::npos);
  EXPECT_EQ(page.body.find(kWebhookSecret), std::string::npos);

  EXPECT_EQ(Get("/admin/commerce/reconciliation/", {{"Cookie", SessionCookie("user_e2e_author")}}).status, 403);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(StripeE2E, AReaderThatKeepsItsStoreOpenSeesTheWorkersOutcome) {
  Start();
  // A store opened before the event arrives and kept across the worker's pass: each read is
  // its own snapshot, so none may keep showing the event as pending.
  auto held = Store();
  ASSERT_EQ(PostWebhook(eventBody("evt_held_1", "invoice.paid", "in_1")).status, 200);
  std::string failure = "<pending>";
  for (int i = 0; i < 300 && failure == "<pending>"; ++i) {
    for (const auto& s : held.StripeEventStatuses(base::Context::Background(), 10).value()) {
      if (s.ID == "evt_held_1" && s.ProcessedAt != base::Time{}) failure = s.Failure;
    }
    if (failure == "<pending>") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(failure, "event type is not handled by this generation");
  EXPECT_TRUE(held.PendingStripeEvents(base::Context::Background(), 32).value().empty());
  EXPECT_EQ(Stop(), 0);
}

// Heads that declare a 1 MiB body and send none of it, on the sign-in form, the webhook and
// addresses the site does not serve, from a host it does not serve either: 64 of them, then
// 200. A sign-in, an editing-API save and a signed webhook are answered as without them.
TEST_F(StripeE2E, HeadsThatNeverSendTheirBodiesTurnNobodyAway) {
  SetEnv("TAVERMOSS_PUBLIC_ORIGIN", "https://ferrolin.test");
  {
    platform::testing::Database db(DatabasePath());
    db.insertUser("publisher_01");
    db.insertMember(kHomeOrganization, "publisher_01", "publisher");
  }
  const std::string key = IssueEditingKey("key_budget_e2e_1", "publisher_01", {"content:read", "content:write"});
  ASSERT_FALSE(key.empty());
  Start();
  // A sign-in form posted as a browser would, with the page's form cookie and token; the
  // account is unknown, so the answer is the form again after a full password check.
  auto signIn = [&] {
    const HTTPResponse page = Get("/login/");
    EXPECT_EQ(page.status, 200);
    std::smatch token;
    EXPECT_TRUE(std::regex_search(page.body, token, std::regex("name=\"csrf_token\" value=\"([^\"]+)\"")));
    const std::string cookie = page.Header("set-cookie").substr(0, page.Header("set-cookie").find(';'));
    return Post("/login/", "csrf_token=" + std::string(token[1]) + "&email=nobody%40example.test&password=a+password",
                {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Cookie", cookie},
                 {"Origin", "https://ferrolin.test"}});
  };
  auto save = [&](int n) {
    const std::string draft = fmt::format(
        R"({{"id":"","kind":"news","revision":0,"slug":"budget-note-{}","title":"Budget note {}","summary":"S",)"
        R"("markdown":"Body.","metadata":{{"schema":"ferrolin.news.v1","topics":[]}}}})",
        n, n);
    return Post("/api/admin/v1/content/save", draft,
                {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}});
  };
  auto webhook = [&](int n) {
    return PostWebhook(eventBody("evt_budget_" + std::to_string(n), "invoice.paid", "in_" + std::to_string(n)));
  };
  const HTTPResponse signedIn = signIn(), saved = save(0), hooked = webhook(0);
  ASSERT_EQ(signedIn.status, 401) << signedIn.body;
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_EQ(hooked.status, 200) << hooked.body;

  const struct {
    std::string method, target, host;
  } heads[] = {{"POST", "/login/", "localhost"},
               {"POST", "/webhooks/stripe", "localhost"},
               {"PUT", "/no/such/address", "unknown.example"}};
  int n = 0;
  for (const int idle : {64, 200}) {
    std::vector<Sent> waiting;
    for (int i = 0; i < idle; ++i) {
      const auto& h = heads[i % 3];
      auto sent = e2e::Send(Address(), {.method = h.method,
                                        .target = h.target,
                                        .host = h.host,
                                        .headers = {{"Content-Length", std::to_string(1 << 20)}},
                                        .body = ""});
      ASSERT_TRUE(sent) << sent.error().Message();
      waiting.push_back(std::move(*sent));
    }
    ++n;
    const HTTPResponse again = signIn();
    EXPECT_EQ(again.status, signedIn.status) << idle << " idle heads: " << again.body;
    EXPECT_EQ(save(n).status, 200) << idle << " idle heads";
    const HTTPResponse hookedAgain = webhook(n);
    EXPECT_EQ(hookedAgain.status, 200) << idle << " idle heads: " << hookedAgain.body;
    EXPECT_EQ(hookedAgain.body, hooked.body) << idle << " idle heads";
  }
  EXPECT_EQ(Log().find("request bodies refused"), std::string::npos);
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace tavermoss::e2e
