// Subscriptions: the last known state of each Stripe subscription of a bound customer.

#include "web/commerce/sqlite/internal.h"
#include "web/commerce/sqlite/store.h"

namespace tavermoss::commerce::sqlite {

namespace {

using base::sqlite::Conn;
using commerce::Subscription;

// Upper bound on the limit SubscriptionsForOrganization accepts: the tests show 200 passes and 201
// is refused.
constexpr int kMaxSubscriptionList = 200;
// Record kind handed to decodeStored and storedList; the tests show it in the error text "invalid
// stored subscription".
constexpr std::string_view kSubscription = "subscription";

}  // namespace

base::Result<void> Store::ReconcileSubscription(const base::Context& ctx,
                                                const commerce::SubscriptionSnapshot& snapshot, base::Time at) {
  // Refuses a snapshot that breaks its own rules, or one seen before its creation, before any
  // transaction opens, so nothing is written. For example, CreatedAt T0 with at T0-1s gives
  // ErrInvalidValue.
  if (!snapshot.Validate() || at < snapshot.CreatedAt) return base::Error(ErrInvalidValue);
  // The customer lookup, the read of the stored state and the write share one write transaction,
  // so the row checked below is the row that gets replaced.
  return writeTx(pool_, ctx, [&](Tx& tx) -> base::Result<void> {
    // The customer row maps the Stripe customer to the organization it is bound to.
    auto organization = TM_TRY(tx.QueryRow<std::string>(
        "SELECT organization_id FROM commerce_customers WHERE stripe_customer_id=?", snapshot.CustomerID));
    // No paid order has bound the customer yet; the event waits for it.
    if (!organization) return base::Error(ErrNotFound);

    // Snapshot fields plus the bound organization; UpdatedAt is the reconcile time, not a Stripe
    // field.
    const Subscription next{
        .ID = snapshot.ID,
        .OrganizationID = *organization,
        .CustomerID = snapshot.CustomerID,
        .Status = snapshot.Status,
        .Currency = snapshot.Currency,
        .Interval = snapshot.Interval,
        .Amount = snapshot.Amount,
        .CancelAtPeriodEnd = snapshot.CancelAtPeriodEnd,
        .CurrentPeriodStart = snapshot.CurrentPeriodStart,
        .CurrentPeriodEnd = snapshot.CurrentPeriodEnd,
        .CancelAt = snapshot.CancelAt,
        .CanceledAt = snapshot.CanceledAt,
        .CreatedAt = snapshot.CreatedAt,
        .UpdatedAt = at,
    };
    // Checked again because the merged record has rules of its own beyond the snapshot's.
    if (!next.Validate()) return base::Error(ErrInvalidValue);
    const std::string document = TM_TRY(commerce::EncodeDocument(next));

    // The stored document is the previous state, and it must be read before anything is
    // overwritten.
    auto stored = TM_TRY(tx.QueryRow<std::string>("SELECT document FROM commerce_subscriptions WHERE id=?", next.ID));
    // On first sighting the row is inserted: created_at comes from the snapshot and updated_at
    // from at.
    if (!stored) {
      return tx.Exec(
          "INSERT INTO commerce_subscriptions(id,organization_id,stripe_customer_id,status,current_period_end,"
          "document,created_at,updated_at) VALUES(?,?,?,?,?,?,?,?)",
          next.ID, next.OrganizationID, next.CustomerID, next.Status, unixSeconds(next.CurrentPeriodEnd),
          base::sqlite::Blob(document), unixSeconds(next.CreatedAt), unixSeconds(at));
    }
    // A stored document that fails to decode or breaks its rules stops the write. The test expects
    // "invalid stored subscription" here.
    const Subscription previous = TM_TRY(decodeStored<Subscription>(*stored, kSubscription));
    // A subscription never changes hands, and an older state never replaces a newer one.
    if (previous.OrganizationID != next.OrganizationID || previous.CustomerID != next.CustomerID ||
        at < previous.UpdatedAt) {
      // Equal times pass. Replaying the same snapshot at the same time rewrites identical values,
      // and the test checks that this leaves the file unchanged.
      return base::Error(ErrRevisionConflict);
    }
    // The organization, customer and created_at columns are left as inserted; only the state
    // columns and the document change.
    TM_TRY(tx.Exec("UPDATE commerce_subscriptions SET status=?,current_period_end=?,document=?,updated_at=? WHERE id=?",
                   next.Status, unixSeconds(next.CurrentPeriodEnd), base::sqlite::Blob(document), unixSeconds(at),
                   next.ID));
    // The result depends on how many rows the UPDATE changed, as judged by oneChanged.
    return oneChanged(tx);
  });
}

base::Result<std::vector<Subscription>> Store::SubscriptionsForOrganization(const base::Context& ctx,
                                                                            std::string_view organizationID,
                                                                            int limit) {
  // A malformed organization key or a limit outside 1..200 is refused before a connection is
  // taken. The tests refuse "o", 0 and 201.
  if (!storeKey(organizationID) || !limitWithin(limit, kMaxSubscriptionList)) return base::Error(ErrInvalidValue);
  return pool_.WithConn(ctx, [&](Conn& c) {
    // Rows come newest first by creation, with equal times ordered by id. The predicate checks
    // that each decoded document names this organization, so a row whose column and document
    // disagree makes the whole list fail.
    return storedList<Subscription>(
        c, kSubscription, [&](const Subscription& s) { return s.OrganizationID == organizationID; },
        "SELECT document FROM commerce_subscriptions WHERE organization_id=? ORDER BY created_at DESC,id LIMIT ?",
        organizationID, limit);
  });
}

}  // namespace tavermoss::commerce::sqlite
