/*
 * Tests the subscription store: Stripe subscription snapshots are reconciled into rows filed under
 * the organization their customer is bound to, then listed back. Each test starts with two
 * customers bound to two organizations and drives ReconcileSubscription and
 * SubscriptionsForOrganization. Rows are read and altered through a separate connection.
 * Whole-file dumps taken before and after a call prove that a refused or repeated write changed
 * nothing, and stored documents are corrupted by hand to check that reads and updates reject them.
 */
#include "web/commerce/sqlite/test_support.h"

namespace tavermoss::commerce::sqlite {
namespace {

using namespace testing;

class SubscriptionTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // cus_1 is bound to org_buyer and cus_2 to org_other; a snapshot for any other customer has no
    // organization to go to.
    Exec("INSERT INTO commerce_customers VALUES ('org_buyer','user_buyer','cus_1',1772359200,1772359200)");
    Exec("INSERT INTO commerce_customers VALUES ('org_other','user_other','cus_2',1772359200,1772359200)");
  }
};

TEST_F(SubscriptionTest, FiledUnderTheBoundOrganizationAndFollowingStripe) {
  // The default snapshot is sub_1 on cus_1, as the expected record shows, reconciled one minute
  // after T0.
  ASSERT_TRUE(S().ReconcileSubscription(kCtx, MonthlySnapshot(), At(1min)));
  // OrganizationID comes from the customer row, and UpdatedAt comes from the reconcile time rather
  // than the snapshot.
  const Subscription first{.ID = "sub_1",
                           .OrganizationID = "org_buyer",
                           .CustomerID = "cus_1",
                           .Status = "active",
                           .Currency = "eur",
                           .Interval = "month",
                           .Amount = 900,
                           .CurrentPeriodStart = T0(),
                           .CurrentPeriodEnd = At(720h),
                           .CreatedAt = T0(),
                           .UpdatedAt = At(1min)};
  EXPECT_EQ(S().SubscriptionsForOrganization(kCtx, "org_buyer", 100).value(), std::vector<Subscription>{first});

  SubscriptionSnapshot renewed = MonthlySnapshot();
  renewed.Status = "past_due";
  renewed.CurrentPeriodStart = At(720h);
  renewed.CurrentPeriodEnd = At(1440h);
  renewed.CancelAtPeriodEnd = true;
  renewed.CancelAt = At(1440h);
  // The renewal at 721h is later than the stored UpdatedAt of 1min, so it replaces the state.
  ASSERT_TRUE(S().ReconcileSubscription(kCtx, renewed, At(721h)));
  const std::string once = Dump();
  // This at equals the stored UpdatedAt, which is not older, so it is accepted; the unchanged dump
  // shows an identical rewrite.
  ASSERT_TRUE(S().ReconcileSubscription(kCtx, renewed, At(721h))) << "the same snapshot at the same time";
  EXPECT_EQ(Dump(), once);

  Subscription second = S().SubscriptionsForOrganization(kCtx, "org_buyer", 100).value().at(0);
  EXPECT_EQ(second.Status, "past_due");
  EXPECT_EQ(second.CancelAt, At(1440h));
  EXPECT_EQ(second.UpdatedAt, At(721h));
  // The created_at column keeps T0 from the insert, while current_period_end follows the renewal
  // to 1440h.
  EXPECT_EQ(Count("SELECT created_at FROM commerce_subscriptions"), base::timefmt::UnixSeconds(T0()));
  EXPECT_EQ(Count("SELECT current_period_end FROM commerce_subscriptions"), base::timefmt::UnixSeconds(At(1440h)));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM commerce_subscriptions WHERE status='past_due' AND "
                  "stripe_customer_id='cus_1' AND organization_id='org_buyer'"),
            1);
}

TEST_F(SubscriptionTest, RefusedSnapshotsStoreNothing) {
  // Stored with UpdatedAt 1h; the cases below use 2h so that time alone does not refuse them.
  ASSERT_TRUE(S().ReconcileSubscription(kCtx, MonthlySnapshot(), At(1h)));
  // The subscription moves to the other organization's customer: never.
  Exec("UPDATE commerce_customers SET organization_id='org_moved' WHERE organization_id='org_buyer'");
  // sub_2 with a weekly interval is expected to fail the snapshot's own validation.
  SubscriptionSnapshot weekly = MonthlySnapshot("sub_2");
  weekly.Interval = "week";
  const struct {
    std::string name;
    SubscriptionSnapshot snapshot;
    base::Time at;
    std::string want;
  } cases[] = {
      {"a customer no paid order has bound", MonthlySnapshot("sub_3", "cus_9"), At(1h), "commerce: not found"},
      {"another organization now", MonthlySnapshot(), At(2h), kConflict},
      {"another customer", MonthlySnapshot("sub_1", "cus_2"), At(2h), kConflict},
      {"breaking the snapshot rule", weekly, At(2h), kInvalid},
      {"before its creation", MonthlySnapshot("sub_4"), T0() - 1s, kInvalid},
  };
  // Each case must fail with its own text and leave the dump exactly as it was.
  for (const auto& c : cases) {
    ExpectRefusedUnchanged(c.name, c.want, [&] { return S().ReconcileSubscription(kCtx, c.snapshot, c.at); });
  }
  // The binding is restored, so the only fault left in the next call is its time: 59min is before
  // the stored 1h.
  Exec("UPDATE commerce_customers SET organization_id='org_buyer' WHERE organization_id='org_moved'");
  ExpectRefusedUnchanged("older than the stored state", kConflict,
                         [&] { return S().ReconcileSubscription(kCtx, MonthlySnapshot(), At(59min)); });
}

TEST_F(SubscriptionTest, ListsAreNewestFirstAndShowOnlyValidRecordsOfTheOrganization) {
  EXPECT_TRUE(S().SubscriptionsForOrganization(kCtx, "org_buyer", 100).value().empty());
  // sub_a is created at 0 and sub_b and sub_c both at 60 minutes, all reconciled at 2h.
  for (const auto& [id, created] : {std::pair{"sub_a", 0}, std::pair{"sub_b", 60}, std::pair{"sub_c", 60}}) {
    SubscriptionSnapshot s = MonthlySnapshot(id);
    s.CreatedAt = s.CurrentPeriodStart = At(std::chrono::minutes(created));
    ASSERT_TRUE(S().ReconcileSubscription(kCtx, s, At(2h)));
  }
  // sub_z belongs to cus_2 and is filed under org_other, so it must stay out of org_buyer's list.
  ASSERT_TRUE(S().ReconcileSubscription(kCtx, MonthlySnapshot("sub_z", "cus_2"), At(2h)));
  std::vector<std::string> ids;
  for (const auto& s : S().SubscriptionsForOrganization(kCtx, "org_buyer", 200).value()) ids.push_back(s.ID);
  // Newest first, and the tie at 60 minutes is broken by id, which puts sub_b before sub_c.
  EXPECT_EQ(ids, (std::vector<std::string>{"sub_b", "sub_c", "sub_a"}));
  EXPECT_EQ(Outcome(S().SubscriptionsForOrganization(kCtx, "org_buyer", 201)), kInvalid);
  EXPECT_EQ(Outcome(S().SubscriptionsForOrganization(kCtx, "org_buyer", 0)), kInvalid);
  EXPECT_EQ(Outcome(S().SubscriptionsForOrganization(kCtx, "o", 10)), kInvalid);

  const std::string corrupt = "commerce/sqlite: invalid stored subscription";
  // A row filed under this organization whose document names another.
  Exec(R"(UPDATE commerce_subscriptions SET organization_id='org_buyer' WHERE id='sub_z')");
  EXPECT_EQ(Outcome(S().SubscriptionsForOrganization(kCtx, "org_buyer", 200)), corrupt);
  Exec(R"(UPDATE commerce_subscriptions SET organization_id='org_other' WHERE id='sub_z')");
  // An Amount of 0 in the document breaks the subscription's rules, so the document fails when it
  // is decoded.
  Exec(R"(UPDATE commerce_subscriptions SET document=replace(document,'"Amount":900','"Amount":0') WHERE id='sub_a')");
  EXPECT_EQ(Outcome(S().SubscriptionsForOrganization(kCtx, "org_buyer", 200)), corrupt);
  // Reconcile decodes the stored sub_a before updating it, so the corrupt record also refuses the
  // update.
  ExpectRefusedUnchanged("a stored record that fails its rules", corrupt,
                         [&] { return S().ReconcileSubscription(kCtx, MonthlySnapshot("sub_a"), At(3h)); });
}

}  // namespace
}  // namespace tavermoss::commerce::sqlite
