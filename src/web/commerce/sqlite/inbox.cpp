// The inbox of verified Stripe webhook events and the worker's lease.

#include "web/commerce/sqlite/internal.h"
#include "web/commerce/sqlite/store.h"

#include <limits>

#include "base/text/text.h"

#include <tuple>

namespace tavermoss::commerce::sqlite {

namespace {

using base::sqlite::Conn;
using commerce::StripeEvent;
using commerce::StripeEventStatus;

// Largest limit for StripeEventStatuses: 200 is accepted, 201 refused.
constexpr int kMaxStatusList = 200;
// Largest batch of pending events: 32 is accepted, 33 and 0 refused.
constexpr int kMaxPendingList = 32;
// Measured in bytes before trimming, so 501 bytes is refused even if mostly spaces.
constexpr std::size_t kMaxFailureBytes = 500;
// Lease durations from kMinLease to kMaxLease inclusive are accepted; 999ms and 61s are refused.
constexpr auto kMinLease = std::chrono::seconds(1);
constexpr auto kMaxLease = std::chrono::seconds(60);

// A processing time read from its column; NULL is the unset time, and a value outside the
// representable range is nullopt.
std::optional<base::Time> processedTime(const std::optional<std::int64_t>& seconds) {
  // NULL maps to the unset time, so an unprocessed or absent value fits a plain time field; only a
  // present value can fail conversion.
  if (!seconds) return base::Time{};
  return columnTime(*seconds);
}

}  // namespace

// Returns true when the event is newly stored and false when its id is already there, in which
// case the first delivery's row stays as it was.
base::Result<bool> Store::RecordStripeEvent(const base::Context& ctx, const StripeEvent& event) {
  // Only a fresh event may enter: one already carrying a processed time or failure is refused.
  if (!event.Validate() || event.ProcessedAt != base::Time{} || !event.Failure.empty()) {
    return base::Error(ErrInvalidValue);
  }
  return writeTx(pool_, ctx, [&](Tx& tx) -> base::Result<bool> {
    // Only a repeated identifier is passed over. Any other refusal (a constraint, a trigger)
    // is an error, so the receiver never acknowledges an event it did not store.
    TM_TRY(tx.Exec(
        "INSERT INTO commerce_stripe_events(id,event_type,object_id,payload,received_at) VALUES(?,?,?,?,?) "
        "ON CONFLICT(id) DO NOTHING",
        event.ID, event.Type, event.ObjectID, base::sqlite::Blob(event.Payload), unixSeconds(event.ReceivedAt)));
    // DO NOTHING leaves a duplicate id with no change, so Changes() is 0 and the result false; a
    // new row gives 1.
    return tx.Changes() == 1;
  });
}

base::Result<commerce::ReconciliationSummary> Store::StripeReconciliationSummary(const base::Context& ctx) {
  return pool_.WithConn(ctx, [&](Conn& c) -> base::Result<commerce::ReconciliationSummary> {
    // Summing comparisons counts the rows that match; COALESCE turns the NULL sum of an empty
    // table into 0, and the MIN over CASE is NULL when nothing is pending.
    auto row = TM_TRY((c.QueryRow<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::optional<std::int64_t>>(
        "SELECT COUNT(*),"
        "COALESCE(SUM(processed_at IS NULL),0),"
        "COALESCE(SUM(processed_at IS NOT NULL AND failure=''),0),"
        "COALESCE(SUM(processed_at IS NOT NULL AND failure<>''),0),"
        "MIN(CASE WHEN processed_at IS NULL THEN received_at END) "
        "FROM commerce_stripe_events")));
    const base::Error bad = base::NewError("commerce/sqlite: invalid reconciliation summary");
    if (!row) return bad;
    auto& [received, pending, succeeded, failed, oldest] = *row;
    // Reuses processedTime so no pending event becomes the unset time, while an out-of-range
    // receipt fails the whole summary.
    const auto oldestPending = processedTime(oldest);
    if (!oldestPending) return bad;
    commerce::ReconciliationSummary summary{.Received = received,
                                            .Pending = pending,
                                            .Succeeded = succeeded,
                                            .Failed = failed,
                                            .OldestPending = *oldestPending};
    // Validation has the last word; a pending event whose receipt is stored as 0 reads as unset
    // and fails it.
    if (!summary.Validate()) return bad;
    return summary;
  });
}

base::Result<std::vector<StripeEventStatus>> Store::StripeEventStatuses(const base::Context& ctx, int limit) {
  if (!limitWithin(limit, kMaxStatusList)) return base::Error(ErrInvalidValue);
  return pool_.WithConn(ctx, [&](Conn& c) -> base::Result<std::vector<StripeEventStatus>> {
    auto rows =
        TM_TRY((c.Query<std::string, std::string, std::string, std::int64_t, std::optional<std::int64_t>, std::string>(
            "SELECT id,event_type,object_id,received_at,processed_at,failure FROM commerce_stripe_events "
            "ORDER BY received_at DESC,id DESC LIMIT ?",
            limit)));
    std::vector<StripeEventStatus> out;
    out.reserve(rows.size());
    for (auto& [id, type, object, received, processed, failure] : rows) {
      const auto receivedAt = columnTime(received);
      const auto processedAt = processedTime(processed);
      StripeEventStatus status{.ID = std::move(id),
                               .Type = std::move(type),
                               .ObjectID = std::move(object),
                               .ReceivedAt = receivedAt.value_or(base::Time{}),
                               .ProcessedAt = processedAt.value_or(base::Time{}),
                               .Failure = std::move(failure)};
      // One bad row refuses the whole list instead of being skipped; value_or only fills the
      // struct long enough to decide.
      if (!receivedAt || !processedAt || !status.Validate()) return invalidStored("Stripe event status");
      out.push_back(std::move(status));
    }
    return out;
  });
}

base::Result<std::vector<StripeEvent>> Store::PendingStripeEvents(const base::Context& ctx, int limit) {
  // Both cursor parts empty means reading from the oldest pending event.
  return PendingStripeEventsAfter(ctx, base::Time{}, "", limit);
}

base::Result<std::vector<StripeEvent>> Store::PendingStripeEventsAfter(const base::Context& ctx,
                                                                       base::Time afterReceivedAt,
                                                                       std::string_view afterID, int limit) {
  if (!limitWithin(limit, kMaxPendingList)) return base::Error(ErrInvalidValue);
  const bool from = afterReceivedAt != base::Time{} || !afterID.empty();
  // With no cursor the lowest int64 is used, so received_at>? holds for every row.
  const std::int64_t after = from ? unixSeconds(afterReceivedAt) : std::numeric_limits<std::int64_t>::min();
  return pool_.WithConn(ctx, [&](Conn& c) -> base::Result<std::vector<StripeEvent>> {
    auto rows = TM_TRY((c.Query<std::string, std::string, std::string, std::string, std::int64_t, std::string>(
        "SELECT id,event_type,object_id,payload,received_at,failure FROM commerce_stripe_events "
        "WHERE processed_at IS NULL AND (received_at>? OR (received_at=? AND id>?)) ORDER BY received_at,id LIMIT ?",
        after, after, std::string(afterID), limit)));
    std::vector<StripeEvent> out;
    out.reserve(rows.size());
    for (auto& [id, type, object, payload, received, failure] : rows) {
      const auto receivedAt = columnTime(received);
      StripeEvent event{.ID = std::move(id),
                        .Type = std::move(type),
                        .ObjectID = std::move(object),
                        .Payload = std::move(payload),
                        .ReceivedAt = receivedAt.value_or(base::Time{}),
                        .Failure = std::move(failure)};
      if (!receivedAt || !event.Validate()) return invalidStored("Stripe event");
      out.push_back(std::move(event));
    }
    return out;
  });
}

// Records the first outcome of a stored event: an empty failure after trimming is a success,
// anything else a failure.
base::Result<void> Store::FinishStripeEvent(const base::Context& ctx, std::string_view eventID, base::Time at,
                                            std::string_view failure) {
  // Valid UTF-8 too: the status list refuses a stored failure that is not, and one such row
  // would break it for good.
  if (!eventID.starts_with("evt_") || eventID.size() > 255 || at == base::Time{} || failure.size() > kMaxFailureBytes ||
      failure.find('\0') != std::string_view::npos || !base::text::ValidUTF8(failure)) {
    return base::Error(ErrInvalidValue);
  }
  return writeTx(pool_, ctx, [&](Tx& tx) -> base::Result<void> {
    auto row = TM_TRY((tx.QueryRow<std::int64_t, std::optional<std::int64_t>>(
        "SELECT received_at,processed_at FROM commerce_stripe_events WHERE id=?", eventID)));
    if (!row) return base::Error(ErrNotFound);
    const auto& [received, processed] = *row;
    // Compared in whole seconds, so finishing in the receipt's own second is accepted and one
    // second earlier is refused.
    if (unixSeconds(at) < received) return base::Error(ErrInvalidValue);
    // The first outcome stands: a finished event never changes again.
    if (processed) return base::Ok();
    // Trimming turns a failure of only spaces into an empty one; the processed_at IS NULL guard
    // keeps the update from touching a finished row, and oneChanged then checks the row was
    // updated.
    TM_TRY(tx.Exec("UPDATE commerce_stripe_events SET processed_at=?,failure=? WHERE id=? AND processed_at IS NULL",
                   unixSeconds(at), base::text::TrimSpace(failure), eventID));
    return oneChanged(tx);
  });
}

// Returns true when the caller holds the lease after the call and false when another holder's live
// lease stands.
base::Result<bool> Store::AcquireLease(const base::Context& ctx, std::string_view name, std::string_view holder,
                                       base::Time at, std::chrono::nanoseconds duration) {
  if (name.empty() || holder.empty() || at == base::Time{} || duration < kMinLease || duration > kMaxLease) {
    return base::Error(ErrInvalidValue);
  }
  return writeTx(pool_, ctx, [&](Tx& tx) -> base::Result<bool> {
    // One statement decides: a free or expired lease, or one the caller already holds, is
    // taken; another holder's live lease leaves the row as it is.
    TM_TRY(
        tx.Exec("INSERT INTO commerce_worker_leases(name,holder,expires_at) VALUES(?,?,?) "
                "ON CONFLICT(name) DO UPDATE SET holder=excluded.holder,expires_at=excluded.expires_at "
                "WHERE commerce_worker_leases.expires_at<=? OR commerce_worker_leases.holder=excluded.holder",
                name, holder, unixSeconds(at + duration), unixSeconds(at)));
    // A DO UPDATE whose WHERE fails changes no row, giving 0 and false; an insert or an update
    // gives 1.
    return tx.Changes() == 1;
  });
}

}  // namespace tavermoss::commerce::sqlite
