// The order endpoints of the editing API through the whole handler over real stores: the
// reads in the order record's JSON form, and the actions, which pass only for the endpoint,
// mode and order state the caller names.
#include "base/json/json.h"
#include "base/timefmt/timefmt.h"
#include "internal/commerceadmin/orders_test_support.h"
#include "internal/web/commerce_test_support.h"
#include "internal/web/editingapi/test_support.h"
#include "web/commerce/document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavermoss::web::editingtest {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

class OrderAPITest : public EditingFixture {
 protected:
  void SetUp() override {
    EditingFixture::SetUp();
    state_->Stripe = std::make_unique<commercetest::StripeStandIn>();
    buildMode(commerce::Mode::Test);
    // The key may read, fulfill and refund orders; its ID is kept so the audit rows written for
    // its actions can be matched by their summaries.
    token_ = issue("user_owner", {"orders:read", "orders:fulfill", "orders:refund"});
    keyID_ = lastKeyID_;
  }

  // Rebuilds the handler as EditingFixture::build does, but with a commerce mode, so a test can
  // switch modes over the same stores; the new handler replaces the old one, so later calls see
  // the new mode and the current gateway.
  void buildMode(commerce::Mode mode) {
    logs_ = std::make_shared<base::log::StringSink>();
    Options o;
    o.AllowedHosts = {"ferrolin.dev"};
    o.Logger = base::log::Logger(logs_);
    o.PublicOrigin = std::string(kOrigin);
    o.Platform = state_.get();
    o.CommerceMode = mode;
    o.Clock = &clock_;
    o.Random = &random_;
    auto h = Handler::New(std::move(o));
    ASSERT_TRUE(h) << h.error().Message();
    handler_ = std::move(*h);
  }

  commerce::sqlite::Store& store() { return *state_->CommerceStore; }

  // Seeds an order stamped with the fake clock's current time, so orders seeded between clock
  // advances get distinct update times; the intent and session strings are passed to the seeding
  // helper as given.
  commerce::Order seed(std::string id, std::string status, std::string intent = "pi_1", std::string session = "") {
    return commerceadmin::testing::seedOrder(store(), cfg_.DatabasePath, clock_.Now(), std::move(id), std::move(status),
                                             {commerce::testing::TeeLine()}, std::move(intent), std::move(session));
  }

  // Reads the order back from the store; on failure the expectation marks the test failed and a
  // default order is returned, so the caller can go on.
  commerce::Order stored(std::string_view id) {
    auto o = store().OrderByID(kCtx, id);
    EXPECT_TRUE(o) << o.error().Message();
    return o ? *o : commerce::Order{};
  }

  // The body of an action on the order as the caller read it; more adds members.
  static std::string body(std::string_view action, const commerce::Order& o, std::string_view mode = "test",
                          std::string_view updatedAt = "", std::string_view more = "") {
    // An empty updatedAt sends the order's own update time in nanosecond RFC 3339; any other text
    // is sent as given, even text that is not a time.
    const std::string at = updatedAt.empty() ? base::timefmt::FormatRFC3339Nano(o.UpdatedAt) : std::string(updatedAt);
    // more is appended raw before the closing brace, so it must begin with a comma.
    return "{\"action\":\"" + std::string(action) + "\",\"order_id\":\"" + o.ID + "\",\"mode\":\"" + std::string(mode) +
           "\",\"expected_updated_at\":\"" + at + "\",\"expected_status\":\"" + o.Status +
           "\",\"expected_total\":" + std::to_string(o.Total) + ",\"expected_currency\":\"" + o.Currency + "\"" +
           std::string(more) + "}";
  }

  std::string token_;
  std::string keyID_;
};

TEST_F(OrderAPITest, TheReadsGiveTheStoredRecordsNewestFirst) {
  Response got = api("GET", "orders", token_);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "{\"items\":[],\"truncated\":false}\n");

  // Seeds 100 orders one second apart, so their update times are distinct and ordered by seeding.
  for (int i = 0; i < 100; ++i) {
    seed("order_" + std::to_string(1000 + i), "paid");
    clock_.Advance(1s);
  }
  got = api("GET", "orders", token_);
  ASSERT_EQ(got.status, 200);
  auto doc = base::json::Parse(got.body);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Root().at("items").as_array().size(), 100u);
  EXPECT_FALSE(doc->Root().at("truncated").as_bool());

  // A 101st order, newer than all the others, makes the list still hold 100 items but marked
  // truncated, and the list starts with this newest order.
  const commerce::Order newest = seed("order_2000", "paid");
  got = api("GET", "orders", token_);
  ASSERT_EQ(got.status, 200);
  doc = base::json::Parse(got.body);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Root().at("items").as_array().size(), 100u);
  EXPECT_TRUE(doc->Root().at("truncated").as_bool());
  // The expected item is the stored record run through EncodeDocument, so the list and the single
  // read must both give exactly the document form.
  const std::string newestDocument = *commerce::EncodeDocument(stored(newest.ID));
  EXPECT_TRUE(got.body.starts_with("{\"items\":[" + newestDocument + ",")) << got.body.substr(0, 200);

  got = api("GET", "orders/order_2000", token_);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, newestDocument + "\n");
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(api("GET", "orders/order_missing", token_).body, errorBody("not_found", "Order not found."));
}

// The cases run in order against the same two orders, so every refused case must come before the
// pack that succeeds: after it the paid order is in packing and the seeded expectations would no
// longer match.
TEST_F(OrderAPITest, AnActionPassesOnlyForItsEndpointModeAndTheOrderAsRead) {
  const commerce::Order paid = seed("order_paid_01", "paid");
  const commerce::Order pending = seed("order_pending_01", "pending", "");
  clock_.Advance(1min);
  const std::string notEligible = errorBody("order_conflict", "The order is not in an eligible state.");
  const std::string mismatch =
      errorBody("order_conflict", "Order expectations do not match. Read the order before retrying.");
  // The hand-written bodies below use this second-precision form of the seeded time; the offset
  // case sends 2023-12-31T23:00:00-01:00, which is 2024-01-01T00:00:00Z, the time pinned before
  // the loop, and its success shows that instants are compared, not text.
  const std::string paidAt = base::timefmt::FormatRFC3339(paid.UpdatedAt);
  ASSERT_TRUE(paidAt.ends_with("Z"));
  struct Case {
    std::string name;
    std::string endpoint;
    std::string body;
    int status;
    std::string reply;
  };
  // An action naming another endpoint is refused with 422 before its mode is looked at, as the
  // bogus mode in the first case shows; a mode other than the exact lower-case word gives 409;
  // unknown members, a time that does not parse and bodies over 4096 bytes give 400; a missing or
  // different time, status, total or currency case gives the mismatch reply; a missing order is
  // answered like an ineligible one.
  const std::vector<Case> cases = {
      {"cancel through the refund endpoint, whatever the mode", "orders/refund", body("cancel", pending, "bogus"), 422,
       errorBody("invalid_action", "This action does not match the endpoint.")},
      {"refund through the fulfillment endpoint", "orders/fulfillment",
       body("refund", paid, "test", "", ",\"reason\":\"duplicate\""), 422,
       errorBody("invalid_action", "This action does not match the endpoint.")},
      {"pack through the cancel endpoint", "orders/cancel", body("pack", paid), 422,
       errorBody("invalid_action", "This action does not match the endpoint.")},
      {"mode in capitals", "orders/fulfillment", body("pack", paid, "TEST"), 409,
       errorBody("mode_mismatch", "The request must name the current commerce mode.")},
      {"another mode", "orders/fulfillment", body("pack", paid, "live"), 409,
       errorBody("mode_mismatch", "The request must name the current commerce mode.")},
      {"unknown member", "orders/fulfillment", body("pack", paid, "test", "", ",\"note\":\"x\""), 400,
       errorBody("invalid_input", "Invalid order fields.")},
      {"update time that is no time", "orders/fulfillment", body("pack", paid, "test", "yesterday"), 400,
       errorBody("invalid_input", "Invalid order fields.")},
      {"more than 4096 bytes", "orders/fulfillment",
       body("pack", paid, "test", "", ",\"carrier\":\"" + std::string(4096, 'c') + "\""), 400,
       errorBody("invalid_input", "Invalid order fields.")},
      {"one second later", "orders/fulfillment",
       body("pack", paid, "test", base::timefmt::FormatRFC3339(paid.UpdatedAt + 1s)), 409, mismatch},
      {"no update time", "orders/fulfillment",
       "{\"action\":\"pack\",\"order_id\":\"order_paid_01\",\"mode\":\"test\",\"expected_status\":\"paid\","
       "\"expected_total\":2500,\"expected_currency\":\"eur\"}",
       409, mismatch},
      {"another status", "orders/fulfillment",
       "{\"action\":\"pack\",\"order_id\":\"order_paid_01\",\"mode\":\"test\",\"expected_updated_at\":\"" + paidAt +
           "\",\"expected_status\":\"packing\",\"expected_total\":2500,\"expected_currency\":\"eur\"}",
       409, mismatch},
      {"another total", "orders/fulfillment",
       "{\"action\":\"pack\",\"order_id\":\"order_paid_01\",\"mode\":\"test\",\"expected_updated_at\":\"" + paidAt +
           "\",\"expected_status\":\"paid\",\"expected_total\":2501,\"expected_currency\":\"eur\"}",
       409, mismatch},
      {"currency in capitals", "orders/fulfillment",
       "{\"action\":\"pack\",\"order_id\":\"order_paid_01\",\"mode\":\"test\",\"expected_updated_at\":\"" + paidAt +
           "\",\"expected_status\":\"paid\",\"expected_total\":2500,\"expected_currency\":\"EUR\"}",
       409, mismatch},
      {"malformed fields", "orders/fulfillment", body("pack", paid, "test", "", ",\"carrier\":\"DHL\""), 409,
       notEligible},
      {"an order not eligible", "orders/cancel", body("cancel", paid), 409, notEligible},
      {"no such order", "orders/fulfillment", "{\"action\":\"pack\",\"order_id\":\"order_missing\",\"mode\":\"test\"}",
       409, notEligible},
      {"the same instant in another offset", "orders/fulfillment",
       body("pack", paid, "test", "2023-12-31T23:00:00-01:00"), 200,
       "{\"accepted\":true,\"order_id\":\"order_paid_01\",\"reconciliation_required\":false}\n"},
      {"cancel of the pending order", "orders/cancel", body("cancel", pending), 200,
       "{\"accepted\":true,\"order_id\":\"order_pending_01\",\"reconciliation_required\":false}\n"},
  };
  // Checked once the table is built and before any call, so a different start time stops the test
  // before the offset case can pass or fail for the wrong reason.
  ASSERT_EQ(paidAt, "2024-01-01T00:00:00Z");
  for (const Case& c : cases) {
    const Response got = api("POST", c.endpoint, token_, c.body);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body, c.reply) << c.name;
  }
  // The one successful pack moved the paid order to packing, and the one successful cancel moved
  // the pending order to cancelled.
  EXPECT_EQ(stored(paid.ID).Status, "packing");
  EXPECT_EQ(stored(pending.ID).Status, "cancelled");

  // Exactly "application/json".
  Call wrongType{"POST", "/api/admin/v1/orders/fulfillment", body("fulfill", stored(paid.ID)), {}};
  // A media type with a charset parameter is refused as invalid input, because the JSON body
  // reader accepts only the exact header value.
  wrongType.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json; charset=utf-8"}};
  EXPECT_EQ(serve(wrongType).body, errorBody("invalid_input", "Invalid order fields."));

  // The audit rows name the key.
  platform::testing::Database db(cfg_.DatabasePath);
  // Counts the audit rows of the successful pack and cancel, whose summaries end in the ID of the
  // key that made the calls; exactly 2 are expected.
  auto summaries = db.one<std::int64_t>(
      "SELECT COUNT(*) FROM commerce_audit_events WHERE summary IN (?, ?) AND actor_user_id='user_owner'",
      "Order entered packing via API key " + keyID_, "Unattached pending order cancelled via API key " + keyID_);
  ASSERT_TRUE(summaries);
  EXPECT_EQ(*summaries, 2);
}

// A refund is accepted but only requested: the order moves to refund_pending, a refund row waits
// in requested status, and the reply marks reconciliation as required.
TEST_F(OrderAPITest, ARefundIsRequestedForTheWorker) {
  const commerce::Order paid = seed("order_paid_01", "paid");
  clock_.Advance(1min);
  Response got = api("POST", "orders/refund", token_, body("refund", paid, "test", "", ",\"reason\":\"duplicate\""));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "{\"accepted\":true,\"order_id\":\"order_paid_01\",\"reconciliation_required\":true}\n");
  EXPECT_EQ(stored(paid.ID).Status, "refund_pending");
  auto refund = store().RefundForOrder(kCtx, paid.ID);
  ASSERT_TRUE(refund);
  EXPECT_EQ(refund->Reason, "duplicate");
  EXPECT_EQ(refund->Status, "requested");

  // Without a gateway nobody may ask for one.
  const commerce::Order other = seed("order_paid_02", "paid");
  // Dropping the gateway and rebuilding the handler makes the refund endpoint answer 403 even for
  // a paid order that would otherwise qualify.
  state_->Stripe.reset();
  buildMode(commerce::Mode::Test);
  got = api("POST", "orders/refund", token_, body("refund", other, "test", "", ",\"reason\":\"duplicate\""));
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(got.body, errorBody("unavailable", "This order action is not available to this account."));
}

// In disabled commerce mode the mode word the request must carry is disabled; test is then refused
// with 409 like any other mode mismatch.
TEST_F(OrderAPITest, WithPaymentsDisabledTheModeWordIsDisabled) {
  const commerce::Order paid = seed("order_paid_01", "paid");
  clock_.Advance(1min);
  buildMode(commerce::Mode::Disabled);
  EXPECT_EQ(api("POST", "orders/fulfillment", token_, body("pack", paid, "test")).status, 409);
  EXPECT_EQ(api("POST", "orders/fulfillment", token_, body("pack", paid, "disabled")).status, 200);
}

}  // namespace
}  // namespace tavermoss::web::editingtest
