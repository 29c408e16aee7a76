// The commerce store: the catalog, inventory, orders with their stock reservations, Stripe
// customer bindings, refunds, subscriptions, the inbox of Stripe webhook events, the worker
// lease and the commerce audit log, kept in the commerce schema of the one database file
// that the identity and application stores share (each with its own pool and version table).
//
// A Store is one pool of at most four connections on that file. Every connection runs with
// a 5 s busy time-out, foreign keys, write-ahead logging and full synchronous commits, and
// every write transaction begins IMMEDIATE, so the checks and writes of one operation see
// no other writer; a second writer waits for the lock up to the busy time-out.
//
// The server requires exactly schema version 5 (RequireCurrentSchema) and never migrates
// by itself; the operator's migrate command brings a file there (Migrate). All methods may
// be called from any number of threads at once.
//
// Rows keep a few key columns beside the record's canonical document (document.h), which is
// the authority. Every record is checked by its rule before it is written and again when it
// is read; a stored one that fails is reported as "commerce/sqlite: invalid stored <kind>"
// and never handed out, and one such row fails a whole list. Arguments out of range are
// refused with ErrInvalidValue before the database is asked. Every write is one IMMEDIATE
// transaction; a guarded update that does not change exactly one row is
// ErrRevisionConflict, and a staff change commits with its audit row or not at all.
// Database errors (a duplicate identifier, a busy file) are returned as they are.
#pragma once

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sqlite/pool.h"
#include "web/commerce/cart.h"
#include "web/commerce/catalog.h"
#include "web/commerce/order.h"
#include "web/commerce/sqlite/audit.h"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tavermoss::commerce::sqlite {

// The commerce schema version this program reads and writes.
inline constexpr std::int64_t kSchemaVersion = 5;

class Store final : public commerce::Catalog {
 public:
  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() override = default;

  // Closes the connection pool; later calls answer the pool's closed error.
  base::Result<void> Close();
  // Checks that the database answers.
  base::Result<void> Ping(const base::Context& ctx);

  // ---- schema ----

  // The stored schema version: 0 when the version table is absent or empty.
  base::Result<std::int64_t> CurrentSchema(const base::Context& ctx);
  // Succeeds only at exactly kSchemaVersion; any other version, older or newer, gives
  // "commerce/sqlite: schema version N; run migration for version 5". A failed read is
  // returned as it is.
  base::Result<void> RequireCurrentSchema(const base::Context& ctx);
  // Brings the schema to kSchemaVersion in one transaction: creates what is missing, adds
  // the audit log's organization column to an older table, records versions 1 to 5 (a
  // version already recorded keeps its first time). A failure keeps nothing and is returned
  // as it is. A newer stored version is refused before anything changes.
  base::Result<void> Migrate(const base::Context& ctx);

  // ---- catalog (catalog.cpp) ----

  // Lists take a limit of 1 to 500. Products: newest change first. ActiveProducts: those of
  // status "active", oldest first. Variants: newest change first; prices: newest first; a
  // stored one of another product than the one asked for fails the list.
  base::Result<std::vector<commerce::Product>> Products(const base::Context& ctx, int limit);
  base::Result<std::vector<commerce::Product>> ActiveProducts(const base::Context& ctx, int limit);
  base::Result<std::vector<commerce::Variant>> VariantsForProduct(const base::Context& ctx, std::string_view productID,
                                                                  int limit);
  base::Result<std::vector<commerce::Price>> PricesForProduct(const base::Context& ctx, std::string_view productID,
                                                              int limit);
  // ErrNotFound when no count was ever set for the stock identifier.
  base::Result<commerce::Inventory> InventoryByStockID(const base::Context& ctx, std::string_view stockID);
  // Single reads: ErrNotFound when there is no such row (an empty key finds none).
  base::Result<commerce::Product> ProductByID(const base::Context& ctx, std::string_view id) override;
  base::Result<commerce::Product> ProductBySlug(const base::Context& ctx, std::string_view slug) override;
  base::Result<commerce::Variant> VariantByID(const base::Context& ctx, std::string_view id) override;
  base::Result<commerce::Price> PriceByID(const base::Context& ctx, std::string_view id) override;

  // Audited catalog writes; the event must name the record written. A product or variant
  // is created at revision 1 and each update names the revision it read and writes the next
  // one. A duplicate identifier or slug is the database's own constraint error.
  base::Result<void> CreateProductAudited(const base::Context& ctx, const commerce::Product& product,
                                          const AuditEvent& event);
  // Refused, with the stored variants' own invalid-value error, when a variant of the
  // product would no longer fit its options.
  base::Result<void> UpdateProductAudited(const base::Context& ctx, std::int64_t expectedRevision,
                                          const commerce::Product& product, const AuditEvent& event);
  // The owning product must exist (ErrNotFound) and the variant fit its options.
  base::Result<void> CreateVariantAudited(const base::Context& ctx, const commerce::Variant& variant,
                                          const AuditEvent& event);
  // A variant never moves to another product: a changed ProductID is a conflict.
  base::Result<void> UpdateVariantAudited(const base::Context& ctx, std::int64_t expectedRevision,
                                          const commerce::Variant& variant, const AuditEvent& event);
  // The product (and a named variant, which must be the product's) must exist.
  base::Result<void> CreatePriceAudited(const base::Context& ctx, const commerce::Price& price,
                                        const AuditEvent& event);
  // The one change a price allows, once: an inactive or unreadable price is a conflict.
  base::Result<void> DeactivatePriceAudited(const base::Context& ctx, std::string_view priceID,
                                            const AuditEvent& event);
  // Sets the units on hand; a new stock identifier starts with nothing reserved, and a count
  // below the units reserved is a conflict that changes nothing.
  base::Result<void> SetInventoryAudited(const base::Context& ctx, std::string_view stockID, std::int64_t onHand,
                                         base::Time updatedAt, const AuditEvent& event);

  // ---- orders and stock reservations (orders.cpp) ----

  // Stores a new pending order (no Stripe identifiers, update time = creation time) and
  // holds stock for each finite line for the hold of 1 minute to 1 hour. Every hold must
  // find enough available stock, else ErrInsufficientInventory and nothing is stored. A
  // line's stock is its variant's, else its product's; its hold is named by the order and
  // the line's 1-based position among all lines.
  base::Result<void> CreateOrderAndReserve(const base::Context& ctx, std::chrono::nanoseconds hold,
                                           const commerce::Order& order);
  // Binds the Checkout session to the pending order; the same session again changes
  // nothing, another one is a conflict.
  base::Result<void> AttachCheckout(const base::Context& ctx, std::string_view orderID, std::string_view sessionID,
                                    base::Time at);
  base::Result<commerce::Order> OrderByID(const base::Context& ctx, std::string_view id);
  // Newest first, at most limit (1 to 500).
  base::Result<std::vector<commerce::Order>> Orders(const base::Context& ctx, int limit);
  base::Result<std::vector<commerce::Order>> OrdersForUser(const base::Context& ctx, std::string_view userID,
                                                           int limit);
  // Staff moves of an order, each guarded by the update time the staff member saw and
  // audited under the action "order.pack", "order.fulfill" or "order.cancel", whose time must
  // be now. Pack: paid to packing, for an order with a physical line. Fulfil: packing to
  // fulfilled with a carrier and tracking number (trimmed, not blank). Cancel: a pending
  // order without a Checkout session, its open holds given back.
  base::Result<void> MarkOrderPackingAudited(const base::Context& ctx, std::string_view orderID,
                                             base::Time expectedUpdatedAt, base::Time now, const AuditEvent& event);
  base::Result<void> FulfillOrderAudited(const base::Context& ctx, std::string_view orderID, std::string_view carrier,
                                         std::string_view trackingNumber, base::Time expectedUpdatedAt, base::Time now,
                                         const AuditEvent& event);
  base::Result<void> CancelUnattachedOrderAudited(const base::Context& ctx, std::string_view orderID,
                                                  base::Time expectedUpdatedAt, base::Time now,
                                                  const AuditEvent& event);
  // The organization's Stripe customer; ErrNotFound while it has none.
  base::Result<commerce::Customer> CustomerForOrganization(const base::Context& ctx, std::string_view organizationID);

  // ---- Stripe event inbox and worker lease (inbox.cpp) ----

  // Stores a verified, unprocessed event once: true when it is new, false for a repeated
  // identifier, whose first payload and receipt time stay.
  base::Result<bool> RecordStripeEvent(const base::Context& ctx, const commerce::StripeEvent& event);
  base::Result<commerce::ReconciliationSummary> StripeReconciliationSummary(const base::Context& ctx);
  // Newest receipt first, without payloads; limit 1 to 200.
  base::Result<std::vector<commerce::StripeEventStatus>> StripeEventStatuses(const base::Context& ctx, int limit);
  // Unprocessed events, oldest receipt first; limit 1 to 32.
  base::Result<std::vector<commerce::StripeEvent>> PendingStripeEvents(const base::Context& ctx, int limit);
  // The same order, only those after the given event (keyset form): the worker reads past
  // events it has put off.
  base::Result<std::vector<commerce::StripeEvent>> PendingStripeEventsAfter(const base::Context& ctx,
                                                                            base::Time afterReceivedAt,
                                                                            std::string_view afterID, int limit);
  // Records the outcome of a pending event (the failure text trimmed; empty for success).
  // An event already finished keeps its first outcome and this succeeds without change.
  base::Result<void> FinishStripeEvent(const base::Context& ctx, std::string_view eventID, base::Time at,
                                       std::string_view failure);
  // Takes or renews the named lease for duration (1 s to 60 s): true when the caller now
  // holds it. Another holder's lease can be taken from the second it ends.
  base::Result<bool> AcquireLease(const base::Context& ctx, std::string_view name, std::string_view holder,
                                  base::Time at, std::chrono::nanoseconds duration);

  // ---- Checkout reconciliation (reconcile.cpp) ----

  // Applies a completed or expired Checkout session to its order: paid (customer bound,
  // holds committed) or cancelled (holds released). Applying the same session again
  // changes nothing, except that a paid order may gain its receipt address.
  base::Result<void> ReconcileCheckout(const base::Context& ctx, const commerce::CheckoutSnapshot& snapshot,
                                       base::Time at);
  // A session whose delayed payment failed stays complete and unpaid for good: cancels its
  // pending order, gives the holds back and records the session. The same session again
  // changes nothing; an order in any other state is ErrRevisionConflict.
  base::Result<void> CancelFailedCheckout(const base::Context& ctx, const commerce::CheckoutSnapshot& snapshot,
                                          base::Time at);

  // ---- refunds (refunds.cpp) ----

  // Records a requested refund of the whole order and moves the order to refund_pending,
  // audited as "order.refund.request"; only when the order's latest refund, if any, failed
  // or was canceled.
  base::Result<void> RequestFullRefundAudited(const base::Context& ctx, base::Time expectedOrderUpdatedAt,
                                              const commerce::Refund& refund, const AuditEvent& event);
  // The order's latest refund; ErrNotFound when it has none.
  base::Result<commerce::Refund> RefundForOrder(const base::Context& ctx, std::string_view orderID);
  // Refunds still to be created at Stripe, oldest first; limit 1 to 32.
  base::Result<std::vector<commerce::Refund>> PendingRefundRequests(const base::Context& ctx, int limit);
  // The same order, only those after the given refund (keyset form).
  base::Result<std::vector<commerce::Refund>> PendingRefundRequestsAfter(const base::Context& ctx,
                                                                         base::Time afterCreatedAt,
                                                                         std::string_view afterID, int limit);
  // Applies Stripe's state of a refund to the local refund and its order.
  base::Result<void> ReconcileRefund(const base::Context& ctx, const commerce::RefundSnapshot& snapshot, base::Time at);
  // A requested refund that Stripe refused for good, so no Stripe refund exists: marked
  // failed with Stripe's message, and the order returns to its status before the request,
  // so staff can ask again. ErrRevisionConflict unless the refund is still requested.
  base::Result<void> FailRefundRequest(const base::Context& ctx, std::string_view refundID, std::string_view failure,
                                       base::Time at);

  // ---- subscriptions (subscriptions.cpp) ----

  // Files Stripe's state of a subscription under the organization bound to its customer
  // (ErrNotFound while no paid order has bound the customer).
  base::Result<void> ReconcileSubscription(const base::Context& ctx, const commerce::SubscriptionSnapshot& snapshot,
                                           base::Time at);
  // Newest first; limit 1 to 200.
  base::Result<std::vector<commerce::Subscription>> SubscriptionsForOrganization(const base::Context& ctx,
                                                                                 std::string_view organizationID,
                                                                                 int limit);

  // The pool, for this package's operations and for tests that inspect the file.
  base::sqlite::Pool& DB() { return pool_; }

 private:
  friend base::Result<Store> Open(std::string_view path);
  explicit Store(base::sqlite::Pool pool) : pool_(std::move(pool)) {}

  using CheckoutPathFn = base::Result<bool> (*)(base::sqlite::Tx&, commerce::Order&, base::Time,
                                                const commerce::CheckoutSnapshot&);
  base::Result<void> applyCheckout(const base::Context& ctx, const commerce::CheckoutSnapshot& snapshot, base::Time at,
                                   CheckoutPathFn path);

  base::sqlite::Pool pool_;
};

// Opens the commerce store on the database file at path: the path must be clean and
// absolute, its parent an existing directory that is not a symbolic link; a missing file is
// created exclusively with mode 0600, an existing one must be a regular file (no symbolic
// link) and is set to mode 0600. The database must answer within 10 seconds.
base::Result<Store> Open(std::string_view path);

}  // namespace tavermoss::commerce::sqlite
