// The order commands over real stores on a temporary database: which input each action
// takes, who may take it, which stored states allow it, and that a change leaves its order,
// refund and audit row together or nothing at all.
#include "internal/commerceadmin/orders.h"

#include "internal/commerceadmin/orders_test_support.h"
#include "internal/platform/state.h"
#include "internal/platform/test_support.h"
#include "web/commerce/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tavermoss::commerceadmin {
namespace {

using namespace std::chrono_literals;

const base::Context kCtx = base::Context::Background();
const std::string kHome(platform::testing::kHomeOrganization);
// The owner role, which the cases show may pack, cancel and refund.
const Actor kOwner{.UserID = "user_owner_01"};
const Actor kFulfiller{.UserID = "user_fulfil_01"};  // order.fulfill, not order.refund
const Actor kSupport{.UserID = "user_support_01"};   // order.view alone

// Each test gets a fresh migrated database with three members of the home organization, inserted
// before the state is opened.
class OrderCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = platform::testing::TestConfig(dir_);
    platform::testing::MigrateWithHome(cfg_);
    {
      platform::testing::Database db(cfg_.DatabasePath);
      // The roles differ in permission: fulfillment may pack and fulfil but not cancel or refund,
      // and customer-support may do neither.
      for (const auto& [actor, role] : {std::pair{kOwner, "owner"}, std::pair{kFulfiller, "fulfillment"},
                                        std::pair{kSupport, "customer-support"}}) {
        db.insertUser(actor.UserID);
        db.insertMember(kHome, actor.UserID, role);
      }
    }
    auto state = platform::Open(kCtx, cfg_);
    ASSERT_TRUE(state) << state.error().Message();
    state_ = std::move(*state);
  }
  void TearDown() override {
    if (state_) (void)state_->Close();
  }

  // gateway defaults to true so refunds can be decided; one case passes false.
  Stores stores(bool gateway = true) const {
    return Stores{.Commerce = *state_->CommerceStore,
                  .Access = *state_->Access,
                  .HomeOrganizationID = kHome,
                  .GatewayConfigured = gateway};
  }

  // intent defaults to "pi_1" so paid orders are refundable. Pass "" for an order without a
  // payment intent, and a session ID for one attached to Checkout.
  commerce::Order seed(std::string id, std::string status, std::vector<commerce::ResolvedLine> lines,
                       std::string intent = "pi_1", std::string session = "") {
    return testing::seedOrder(*state_->CommerceStore, cfg_.DatabasePath, clock_.Now(), std::move(id), std::move(status),
                              std::move(lines), std::move(intent), std::move(session));
  }

  // A failed read is flagged, and an empty order is returned so the test goes on to report
  // mismatches.
  commerce::Order stored(std::string_view id) {
    auto o = state_->CommerceStore->OrderByID(kCtx, id);
    EXPECT_TRUE(o) << o.error().Message();
    return o ? *o : commerce::Order{};
  }

  std::int64_t count(std::string_view sql) {
    platform::testing::Database db(cfg_.DatabasePath);
    // -1 when the query returns no value.
    return db.one<std::int64_t>(sql).value_or(-1);
  }

  // The error of deciding the action, or nothing when it was decided.
  std::optional<base::Error> refusal(const Actor& actor, const OrderMutationInput& in, bool gateway = true) {
    auto command = orderCommand(kCtx, stores(gateway), actor, in);
    if (command) return std::nullopt;
    return command.error();
  }

  platform::testing::TempDir dir_;
  config::Config cfg_;
  std::unique_ptr<platform::State> state_;
  // Starts at the commerce test epoch; the write tests advance it so each write's time differs
  // from the seeded update time.
  base::FakeClock clock_{commerce::testing::T0()};
  // A fixed seed keeps the drawn IDs the same on every run.
  base::SeededRandom random_{7};
};

// ---- deciding an action ----

TEST_F(OrderCommandTest, MalformedInputIsInvalidBeforeAnythingIsRead) {
  // Exactly at the byte limits; the cases below add one byte.
  const std::string carrier120(120, 'c'), tracking240(240, 't');
  // Each case breaks one rule: letter case, padding, an unknown word, ID shape or length, a field
  // the action forbids or lacks, over-long, multi-line or non-UTF-8 text, or a refund reason
  // outside the allowed set.
  const OrderMutationInput cases[] = {
      {.Action = "Pack", .OrderID = "order_paid_01"},
      {.Action = " pack", .OrderID = "order_paid_01"},
      {.Action = "pack", .OrderID = "order_paid_01 "},
      {.Action = "ship", .OrderID = "order_paid_01"},
      {.Action = "pack", .OrderID = "or"},
      {.Action = "pack", .OrderID = "_order_paid_01"},
      {.Action = "pack", .OrderID = std::string(129, 'o')},
      {.Action = "pack", .OrderID = "order_paid_01", .Carrier = "DHL"},
      {.Action = "pack", .OrderID = "order_paid_01", .Reason = "duplicate"},
      {.Action = "fulfill", .OrderID = "order_paid_01", .Carrier = "DHL"},
      {.Action = "fulfill", .OrderID = "order_paid_01", .Carrier = carrier120 + "c", .Tracking = "T"},
      {.Action = "fulfill", .OrderID = "order_paid_01", .Carrier = "DHL", .Tracking = tracking240 + "t"},
      {.Action = "fulfill", .OrderID = "order_paid_01", .Carrier = "DHL", .Tracking = "T\n2"},
      {.Action = "fulfill", .OrderID = "order_paid_01", .Carrier = "\xff", .Tracking = "T"},
      {.Action = "cancel", .OrderID = "order_paid_01", .Reason = "duplicate"},
      {.Action = "refund", .OrderID = "order_paid_01", .Reason = "other"},
      {.Action = "refund", .OrderID = "order_paid_01", .Tracking = "T", .Reason = "duplicate"},
  };
  // No order is seeded, so ErrInvalid here shows the input was refused before any order read;
  // input that passed would give ErrNotFound.
  for (const OrderMutationInput& in : cases) {
    auto err = refusal(kOwner, in);
    ASSERT_TRUE(err) << in.Action << " " << in.OrderID;
    EXPECT_TRUE(err->Is(ErrInvalid)) << in.Action << " " << in.OrderID << ": " << err->Message();
  }
  // The longest carrier and tracking number pass the input checks; the order is missing.
  auto longest =
      refusal(kOwner, {.Action = "fulfill", .OrderID = "order_x_01", .Carrier = carrier120, .Tracking = tracking240});
  ASSERT_TRUE(longest);
  // ErrNotFound rather than ErrInvalid shows that 120 and 240 bytes are within the limits.
  EXPECT_TRUE(longest->Is(ErrNotFound)) << longest->Message();
}

TEST_F(OrderCommandTest, PermissionAndGatewayDecideWhoMayAct) {
  // A paid order with a physical line and a pending one without intent or session: every action in
  // the cases is eligible, so each refusal comes from permission or the gateway.
  seed("order_paid_01", "paid", {commerce::testing::TeeLine()});
  seed("order_pending_01", "pending", {commerce::testing::TeeLine()}, "");
  struct Case {
    const char* name;
    Actor actor;
    OrderMutationInput in;
    bool gateway;
    bool allowed;
  };
  const Case cases[] = {
      {"fulfiller packs", kFulfiller, {.Action = "pack", .OrderID = "order_paid_01"}, true, true},
      {"fulfiller may not cancel", kFulfiller, {.Action = "cancel", .OrderID = "order_pending_01"}, true, false},
      {"fulfiller may not refund",
       kFulfiller,
       {.Action = "refund", .OrderID = "order_paid_01", .Reason = "duplicate"},
       true,
       false},
      {"support may not pack", kSupport, {.Action = "pack", .OrderID = "order_paid_01"}, true, false},
      {"owner cancels", kOwner, {.Action = "cancel", .OrderID = "order_pending_01"}, true, true},
      {"owner refunds", kOwner, {.Action = "refund", .OrderID = "order_paid_01", .Reason = "duplicate"}, true, true},
      {"nobody refunds without a gateway",
       kOwner,
       {.Action = "refund", .OrderID = "order_paid_01", .Reason = "duplicate"},
       false,
       false},
      {"a stranger", Actor{.UserID = "user_stranger_1"}, {.Action = "pack", .OrderID = "order_paid_01"}, true, false},
  };
  for (const Case& c : cases) {
    // Both orders exist and are eligible, so a refusal must be ErrForbidden, never ErrConflict or
    // ErrNotFound.
    auto err = refusal(c.actor, c.in, c.gateway);
    if (c.allowed) {
      EXPECT_FALSE(err) << c.name << ": " << err->Message();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_TRUE(err->Is(ErrForbidden)) << c.name << ": " << err->Message();
    }
  }
}

TEST_F(OrderCommandTest, OnlyEligibleOrdersAreActedOn) {
  // One order for each state the rules tell apart: order_no_intent is paid without a payment
  // intent, and order_attached_1 is pending with a Checkout session.
  seed("order_paid_01", "paid", {commerce::testing::TeeLine()});
  seed("order_paid_sup", "paid", {commerce::testing::SupportLine()});
  seed("order_packing_01", "packing", {commerce::testing::TeeLine()});
  seed("order_pending_01", "pending", {commerce::testing::TeeLine()}, "");
  seed("order_attached_1", "pending", {commerce::testing::TeeLine()}, "", "cs_attached");
  seed("order_no_intent", "paid", {commerce::testing::TeeLine()}, "");
  // refund_pending is none of paid, packing or fulfilled, so neither pack nor refund applies.
  seed("order_refunding", "refund_pending", {commerce::testing::TeeLine()});
  const std::tuple<std::string, std::string, std::string, std::string, bool> cases[] = {
      // action, order, carrier/tracking, reason, eligible
      {"pack", "order_paid_01", "", "", true},
      {"pack", "order_paid_sup", "", "", false},  // nothing physical to pack
      {"pack", "order_packing_01", "", "", false},
      {"fulfill", "order_packing_01", "DHL", "", true},
      {"fulfill", "order_paid_01", "DHL", "", false},
      {"cancel", "order_pending_01", "", "", true},
      {"cancel", "order_attached_1", "", "", false},  // Checkout already began
      {"cancel", "order_paid_01", "", "", false},
      {"refund", "order_packing_01", "", "duplicate", true},
      {"refund", "order_no_intent", "", "duplicate", false},
      {"refund", "order_pending_01", "", "duplicate", false},
      {"refund", "order_refunding", "", "duplicate", false},
      {"pack", "order_refunding", "", "", false},
  };
  // Each case is checked both through orderActionEligible and through orderCommand, which must
  // agree with it.
  for (const auto& [action, order, carrier, reason, eligible] : cases) {
    // A carrier brings tracking JD0001 with it, so a fulfil case has both fields and passes the
    // input checks.
    const OrderMutationInput in{.Action = action,
                                .OrderID = order,
                                .Carrier = carrier,
                                .Tracking = carrier.empty() ? "" : "JD0001",
                                .Reason = reason};
    const commerce::Order o = stored(order);
    EXPECT_EQ(orderActionEligible(action, o), eligible) << action << " " << order;
    auto command = orderCommand(kCtx, stores(), kOwner, in);
    if (!eligible) {
      ASSERT_FALSE(command) << action << " " << order;
      EXPECT_TRUE(command.error().Is(ErrConflict)) << command.error().Message();
      continue;
    }
    ASSERT_TRUE(command) << action << " " << order << ": " << command.error().Message();
    // The command carries the order as stored: what an approval binds and the write guards.
    EXPECT_EQ(command->Status, o.Status);
    EXPECT_EQ(command->PaymentIntent, o.StripePaymentIntentID);
    EXPECT_EQ(command->Currency, o.Currency);
    EXPECT_EQ(command->Total, o.Total);
    EXPECT_EQ(command->UpdatedAt, o.UpdatedAt);
  }
  // A well-formed ID with no stored order is ErrNotFound, not ErrConflict.
  auto missing = refusal(kOwner, {.Action = "pack", .OrderID = "order_missing_1"});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->Is(ErrNotFound)) << missing->Message();
}

// ---- performing it ----

TEST_F(OrderCommandTest, EachActionWritesItsChangeWithItsAuditRow) {
  // The steps run in order on order_paid_01 through pack, fulfil and refund, so the refund records
  // fulfilled as the previous status.
  seed("order_paid_01", "paid", {commerce::testing::TeeLine()});
  seed("order_pending_01", "pending", {commerce::testing::TeeLine()}, "");
  // The owner acting through an editing key; the row's actor stays the owner's user ID.
  const Actor viaKey{.UserID = kOwner.UserID, .EditingKeyID = "key_abcdefgh"};
  struct Step {
    Actor actor;
    OrderMutationInput in;
    std::string status;  // of the order afterwards
    std::string action, resourceType, summary;
  };
  const Step steps[] = {
      {kFulfiller,
       {.Action = "pack", .OrderID = "order_paid_01"},
       "packing",
       "order.pack",
       "order",
       "Order entered packing"},
      {kFulfiller,
       {.Action = "fulfill", .OrderID = "order_paid_01", .Carrier = "DHL", .Tracking = "JD0001"},
       "fulfilled",
       "order.fulfill",
       "order",
       "Order fulfilled with tracking"},
      {viaKey,
       {.Action = "refund", .OrderID = "order_paid_01", .Reason = "requested_by_customer"},
       "refund_pending",
       "order.refund.request",
       "refund",
       "Full order refund requested via API key key_abcdefgh"},
      {kOwner,
       {.Action = "cancel", .OrderID = "order_pending_01"},
       "cancelled",
       "order.cancel",
       "order",
       "Unattached pending order cancelled"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.action);
    // Each step runs a minute later, so the order's new update time differs from the one it was
    // decided on and equals Now().
    clock_.Advance(1min);
    // Decided afresh each step, so its guard is the update time the previous step wrote.
    auto command = orderCommand(kCtx, stores(), s.actor, s.in);
    ASSERT_TRUE(command) << command.error().Message();
    auto done = performOrderCommand(kCtx, stores(), clock_, random_, s.actor, *command);
    ASSERT_TRUE(done) << done.error().Message();
    const commerce::Order o = stored(s.in.OrderID);
    EXPECT_EQ(o.Status, s.status);
    EXPECT_EQ(o.UpdatedAt, clock_.Now());

    platform::testing::Database db(cfg_.DatabasePath);
    // Matched by action, which is unique here because each step has a different one.
    auto row = db.one<std::string, std::string, std::string, std::string, std::string, std::int64_t>(
        "SELECT organization_id,actor_user_id,resource_type,resource_id,summary,created_at "
        "FROM commerce_audit_events WHERE action=?",
        s.action);
    ASSERT_TRUE(row);
    const auto& [org, actor, type, resource, summary, created] = *row;
    EXPECT_EQ(org, kHome);
    EXPECT_EQ(actor, s.actor.UserID);
    EXPECT_EQ(type, s.resourceType);
    EXPECT_EQ(summary, s.summary);
    // The row's created_at is stored as Unix seconds.
    EXPECT_EQ(created, base::timefmt::UnixSeconds(clock_.Now()));
    if (s.in.Action == kOrderRefund) {
      // The refund ID is drawn at random, so the row is matched against the stored refund rather
      // than a fixed value.
      auto refund = state_->CommerceStore->RefundForOrder(kCtx, s.in.OrderID);
      ASSERT_TRUE(refund);
      EXPECT_EQ(resource, refund->ID);
      EXPECT_EQ(refund->Status, "requested");
      // A full refund: the whole order total.
      EXPECT_EQ(refund->Amount, o.Total);
      EXPECT_EQ(refund->PreviousOrderStatus, "fulfilled");
      EXPECT_EQ(refund->RequestedByUserID, kOwner.UserID);
      EXPECT_EQ(refund->Reason, "requested_by_customer");
    } else {
      EXPECT_EQ(resource, s.in.OrderID);
    }
  }
}

TEST_F(OrderCommandTest, AnOrderThatMovedOnIsAConflictAndNothingIsWritten) {
  commerce::Order paid = seed("order_paid_01", "paid", {commerce::testing::TeeLine()});
  auto command = orderCommand(kCtx, stores(), kOwner, {.Action = "pack", .OrderID = paid.ID});
  ASSERT_TRUE(command);
  // Another change between the decision and the write.
  paid.UpdatedAt += 1s;
  // Written straight to the database, outside the store, as another change would be.
  testing::rewriteOrder(cfg_.DatabasePath, paid);
  clock_.Advance(1min);
  auto done = performOrderCommand(kCtx, stores(), clock_, random_, kOwner, *command);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Is(ErrConflict)) << done.error().Message();
  // Still paid with no audit row: the guarded change and its row failed together.
  EXPECT_EQ(stored(paid.ID).Status, "paid");
  EXPECT_EQ(count("SELECT COUNT(*) FROM commerce_audit_events"), 0);
}

TEST_F(OrderCommandTest, AFailingRandomSourceWritesNothing) {
  const commerce::Order paid = seed("order_paid_01", "paid", {commerce::testing::TeeLine()});
  // Refund is used because it is the only action that draws a second ID.
  auto command = orderCommand(kCtx, stores(), kOwner, {.Action = "refund", .OrderID = paid.ID, .Reason = "duplicate"});
  ASSERT_TRUE(command);
  clock_.Advance(1min);
  // The audit ID is drawn, the refund ID is not.
  base::FailingRandom random(1);
  auto done = performOrderCommand(kCtx, stores(), clock_, random, kOwner, *command);
  ASSERT_FALSE(done);
  // The random failure keeps its own identity; it is not renamed to a refusal.
  EXPECT_TRUE(done.error().Is(base::ErrRandomFailed)) << done.error().Message();
  EXPECT_EQ(stored(paid.ID).Status, "paid");
  // Neither a refund nor an audit row exists, and the order stays paid.
  EXPECT_EQ(count("SELECT COUNT(*) FROM commerce_refunds"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM commerce_audit_events"), 0);
}

}  // namespace
}  // namespace tavermoss::commerceadmin
