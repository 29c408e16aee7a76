/*
 * Tests the inbox and lease methods of Store against the StoreTest database. Helpers build valid
 * events, and tables of named cases each change one thing and expect a refusal through
 * ExpectRefusedUnchanged. Raw SQL sometimes adds triggers, rewrites columns or replaces a table,
 * to show how writes and reads treat rows the store itself would never produce. Times come from T0
 * and At, so every receipt, finish and lease boundary below is an offset from one base time.
 */
#include "web/commerce/sqlite/test_support.h"

namespace tavermoss::commerce::sqlite {
namespace {

using namespace testing;

// A fresh event: no processed time and no failure, which is the only shape RecordStripeEvent
// accepts; tests vary the identifier, the receipt time and the payload.
StripeEvent event(std::string id, base::Time received, std::string payload = R"({"id":"evt"})") {
  return StripeEvent{.ID = std::move(id),
                     .Type = "checkout.session.completed",
                     .ObjectID = "cs_1",
                     .Payload = std::move(payload),
                     .ReceivedAt = received};
}

class InboxTest : public StoreTest {};

TEST_F(InboxTest, AnEventIsStoredOnceAndKeepsItsFirstDelivery) {
  EXPECT_EQ(S().RecordStripeEvent(kCtx, event("evt_1", T0(), "first")).value(), true);
  // The second delivery differs in time and payload; false means it was passed over, and the
  // pending list below shows the first delivery's values survived.
  EXPECT_EQ(S().RecordStripeEvent(kCtx, event("evt_1", At(1h), "second")).value(), false);
  auto pending = S().PendingStripeEvents(kCtx, 32);
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, std::vector<StripeEvent>{event("evt_1", T0(), "first")});

  // Each change breaks exactly one rule on an otherwise valid evt_2, so a refusal can only come
  // from that change.
  const struct {
    std::string name;
    std::function<void(StripeEvent&)> change;
  } refused[] = {
      {"already processed", [](StripeEvent& e) { e.ProcessedAt = At(1s); }},
      {"carrying a failure", [](StripeEvent& e) { e.Failure = "x"; }},
      {"empty payload", [](StripeEvent& e) { e.Payload.clear(); }},
      {"not an event identifier", [](StripeEvent& e) { e.ID = "cs_1"; }},
  };
  for (const auto& c : refused) {
    StripeEvent e = event("evt_2", T0());
    c.change(e);
    ExpectRefusedUnchanged(c.name, kInvalid, [&] { return S().RecordStripeEvent(kCtx, e); });
  }
}

// Only a repeated identifier is passed over: a store that refuses the row must say so, or
// the receiver would acknowledge an event that was never kept.
TEST_F(InboxTest, AnInsertTheDatabaseRefusesIsAnErrorNotARepeat) {
  // The trigger aborts every insert, so the error message must come back to the caller rather than
  // a false that would look like a repeat.
  Exec(
      "CREATE TRIGGER refuse_events BEFORE INSERT ON commerce_stripe_events "
      "BEGIN SELECT RAISE(ABORT, 'inbox unavailable'); END");
  auto got = S().RecordStripeEvent(kCtx, event("evt_1", T0()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "inbox unavailable");
  Exec("DROP TRIGGER refuse_events");

  // A table whose own check refuses the row: a constraint failure is no repeat either.
  ExecScript(
      "DROP TABLE commerce_stripe_events;"
      "CREATE TABLE commerce_stripe_events (id TEXT PRIMARY KEY, event_type TEXT NOT NULL, object_id TEXT NOT NULL,"
      " payload BLOB NOT NULL CHECK(length(payload) < 8), received_at INTEGER NOT NULL, processed_at INTEGER,"
      " failure TEXT NOT NULL DEFAULT '')");
  got = S().RecordStripeEvent(kCtx, event("evt_1", T0(), "a payload too long"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "CHECK constraint failed: length(payload) < 8");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM commerce_stripe_events"), 0);
}

TEST_F(InboxTest, SummaryCountsEveryOutcome) {
  // On an empty table the aggregate's COALESCE gives zero counts and no pending time, which equals
  // a default summary.
  EXPECT_EQ(S().StripeReconciliationSummary(kCtx).value(), ReconciliationSummary{});
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(S().RecordStripeEvent(kCtx, event(fmt::format("evt_{}", i), At(std::chrono::minutes(i)))));
  // evt_0 finishes clean and evt_1 with a failure; evt_2 to evt_4 stay pending, and evt_2,
  // received at two minutes, is the oldest of them.
  ASSERT_TRUE(S().FinishStripeEvent(kCtx, "evt_0", At(1h), ""));
  ASSERT_TRUE(S().FinishStripeEvent(kCtx, "evt_1", At(1h), "checkout reconciliation was permanently rejected"));
  EXPECT_EQ(
      S().StripeReconciliationSummary(kCtx).value(),
      (ReconciliationSummary{.Received = 5, .Pending = 3, .Succeeded = 1, .Failed = 1, .OldestPending = At(2min)}));

  // A receipt time stored as 0 reads as unset, which a pending count cannot have.
  Exec("UPDATE commerce_stripe_events SET received_at=0 WHERE id='evt_2'");
  EXPECT_EQ(Outcome(S().StripeReconciliationSummary(kCtx)), "commerce/sqlite: invalid reconciliation summary");
}

TEST_F(InboxTest, ListsTakeTheOldestPendingAndTheNewestStatuses) {
  // Insertion runs newest first, so any order in the results comes from the queries' ORDER BY, not
  // from the order of insertion.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(
        S().RecordStripeEvent(kCtx, event(fmt::format("evt_{:02d}", 39 - i), At(std::chrono::seconds(39 - i)))));
  }
  auto pending = S().PendingStripeEvents(kCtx, 32);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 32u);
  EXPECT_EQ(pending->front().ID, "evt_00");
  EXPECT_EQ(pending->back().ID, "evt_31");
  // 32 is the largest batch; 33 and 0 are both out of range.
  EXPECT_EQ(Outcome(S().PendingStripeEvents(kCtx, 33)), kInvalid);
  EXPECT_EQ(Outcome(S().PendingStripeEvents(kCtx, 0)), kInvalid);

  ASSERT_TRUE(S().FinishStripeEvent(kCtx, "evt_39", At(1h), "rejected"));
  // The two newest: evt_39 with its outcome, then evt_38 still pending, so its processed time is
  // unset and its failure empty.
  auto statuses = S().StripeEventStatuses(kCtx, 2);
  ASSERT_TRUE(statuses);
  EXPECT_EQ(*statuses,
            (std::vector<StripeEventStatus>{
                {.ID = "evt_39",
                 .Type = "checkout.session.completed",
                 .ObjectID = "cs_1",
                 .ReceivedAt = At(39s),
                 .ProcessedAt = At(1h),
                 .Failure = "rejected"},
                {.ID = "evt_38", .Type = "checkout.session.completed", .ObjectID = "cs_1", .ReceivedAt = At(38s)},
            }));
  EXPECT_EQ(Outcome(S().StripeEventStatuses(kCtx, 201)), kInvalid);
  EXPECT_EQ(Outcome(S().StripeEventStatuses(kCtx, 200)), "ok");

  // Ties of receipt time: newest list by identifier descending, pending ascending.
  Exec("UPDATE commerce_stripe_events SET received_at=1772359200");
  EXPECT_EQ(S().StripeEventStatuses(kCtx, 1).value().front().ID, "evt_39");
  EXPECT_EQ(S().PendingStripeEvents(kCtx, 1).value().front().ID, "evt_00");

  // A failure on an unprocessed event breaks the status rule only.
  Exec("UPDATE commerce_stripe_events SET failure='x' WHERE id='evt_38'");
  EXPECT_EQ(Outcome(S().StripeEventStatuses(kCtx, 10)), "commerce/sqlite: invalid stored Stripe event status");
  EXPECT_EQ(Outcome(S().PendingStripeEvents(kCtx, 32)), "ok");
  // A blank type fails event validation, which the pending list does apply, so the pending list is
  // now refused too.
  Exec("UPDATE commerce_stripe_events SET event_type=' ' WHERE id='evt_07'");
  EXPECT_EQ(Outcome(S().PendingStripeEvents(kCtx, 32)), "commerce/sqlite: invalid stored Stripe event");
}

TEST_F(InboxTest, PendingEventsCanBeReadPastAGivenOne) {
  for (int i = 0; i < 40; ++i) {
    // i / 2 puts two events in each second: evt_30 and evt_31 were both received at 15 seconds.
    ASSERT_TRUE(S().RecordStripeEvent(kCtx, event(fmt::format("evt_{:02d}", i), At(std::chrono::seconds(i / 2)))));
  }
  auto first = S().PendingStripeEventsAfter(kCtx, base::Time{}, "", 32).value();
  ASSERT_EQ(first.size(), 32u);
  // evt_31 shares its receipt second with evt_30: the identifier breaks the tie.
  auto rest = S().PendingStripeEventsAfter(kCtx, first.back().ReceivedAt, first.back().ID, 32).value();
  ASSERT_EQ(rest.size(), 8u);
  EXPECT_EQ(rest.front().ID, "evt_32");
  EXPECT_EQ(rest.back().ID, "evt_39");
  // A cursor can name any pending event: from (15s, evt_30) the next is evt_31, same second,
  // higher identifier.
  auto fromTie = S().PendingStripeEventsAfter(kCtx, At(15s), "evt_30", 32).value();
  EXPECT_EQ(fromTie.front().ID, "evt_31");
}

TEST_F(InboxTest, FinishingRecordsTheFirstOutcomeOnly) {
  ASSERT_TRUE(S().RecordStripeEvent(kCtx, event("evt_1", At(10s))));
  ASSERT_TRUE(S().RecordStripeEvent(kCtx, event("evt_2", At(10s))));
  // Unknown ids that look like events give not found; ids without the evt_ prefix are refused
  // before any lookup.
  const struct {
    std::string name;
    std::string id;
    base::Time at;
    std::string failure;
    std::string want;
  } refused[] = {
      {"before its receipt", "evt_1", At(9s), "", kInvalid},
      {"zero time", "evt_1", base::Time{}, "", kInvalid},
      {"failure of 501 bytes", "evt_1", At(1h), std::string(501, 'f'), kInvalid},
      {"failure with NUL", "evt_1", At(1h), std::string("a\0b", 3), kInvalid},
      {"failure that is not UTF-8", "evt_1", At(1h), "caf\xE9", kInvalid},
      {"not an event", "cs_1", At(1h), "", kInvalid},
      {"an event never received", "evt_9", At(1h), "", "commerce: not found"},
  };
  for (const auto& c : refused) {
    ExpectRefusedUnchanged(c.name, c.want, [&] { return S().FinishStripeEvent(kCtx, c.id, c.at, c.failure); });
  }

  // A failure of only spaces is no failure.
  ASSERT_TRUE(S().FinishStripeEvent(kCtx, "evt_1", At(10s), "   "));
  ASSERT_TRUE(S().FinishStripeEvent(kCtx, "evt_2", At(1min), "  rejected \n"));
  // Later finishes still return ok, but the dump proves they changed nothing.
  const std::string first = Dump();
  ASSERT_TRUE(S().FinishStripeEvent(kCtx, "evt_1", At(2min), "later failure"));
  ASSERT_TRUE(S().FinishStripeEvent(kCtx, "evt_2", At(2min), ""));
  EXPECT_EQ(Dump(), first);
  EXPECT_EQ(S().StripeReconciliationSummary(kCtx).value(),
            (ReconciliationSummary{.Received = 2, .Succeeded = 1, .Failed = 1}));
  // evt_2 is stored with its failure trimmed.
  EXPECT_EQ(S().StripeEventStatuses(kCtx, 10).value()[0].Failure, "rejected");
}

TEST_F(InboxTest, TheLeaseIsHeldByOneHolderUntilItsEndingSecond) {
  const std::string lease = "stripe-reconciliation-v1";
  // Every call must succeed; the returned bool only says whether this holder now has the lease.
  auto acquire = [&](const std::string& holder, base::Time at, std::chrono::nanoseconds d = 30s) {
    auto held = S().AcquireLease(kCtx, lease, holder, at, d);
    EXPECT_TRUE(held) << held.error().Message();
    return held && *held;
  };
  // holder-a holds until 30 seconds.
  EXPECT_TRUE(acquire("holder-a", T0()));
  EXPECT_FALSE(acquire("holder-b", At(1s)));
  EXPECT_FALSE(acquire("holder-b", At(30s) - 1ns)) << "still the 29th second";
  // Renewing at 10 seconds moves the end to 40 seconds, which is why holder-b is still refused at
  // 30.
  EXPECT_TRUE(acquire("holder-a", At(10s))) << "a holder renews its own lease";
  EXPECT_FALSE(acquire("holder-b", At(30s)));
  EXPECT_TRUE(acquire("holder-b", At(40s))) << "taken from the second the renewed lease ends";
  EXPECT_FALSE(acquire("holder-a", At(41s)));
  // holder-b's lease from 40 seconds ended at 70; being its own holder, it could also have renewed
  // before that.
  EXPECT_TRUE(acquire("holder-b", At(5min))) << "renewed after it ran out";

  const struct {
    std::string name, holder;
    base::Time at;
    std::chrono::nanoseconds duration;
  } refused[] = {
      {"61 seconds", "holder-a", At(10min), 61s},
      {"under a second", "holder-a", At(10min), 999ms},
      {"no holder", "", At(10min), 30s},
      {"zero time", "holder-a", base::Time{}, 30s},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(Outcome(S().AcquireLease(kCtx, lease, c.holder, c.at, c.duration)), kInvalid) << c.name;
  }
  EXPECT_EQ(Outcome(S().AcquireLease(kCtx, "", "holder-a", At(10min), 30s)), kInvalid);
  // holder-b's lease from five minutes has run out by ten, so holder-c takes it; 60s and then 1s
  // show both bounds are accepted.
  EXPECT_TRUE(acquire("holder-c", At(10min), 60s));
  EXPECT_TRUE(acquire("holder-c", At(10min), 1s));
}

}  // namespace
}  // namespace tavermoss::commerce::sqlite
