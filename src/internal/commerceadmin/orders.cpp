/*
 * Decides and performs the staff order actions. orderCommand checks the input's shape first, then
 * the actor's permission in the home organization, then the order as stored. It then copies that
 * order's status, payment intent, currency, total and update time into the command.
 * performOrderCommand builds one audit row from a single clock reading and passes it, with that
 * update time as the guard, to the store's audited call for the action. A refund also gets a
 * refund record. fromOrderStore renames the store's refusals to this package's identities, and any
 * other error passes through unchanged.
 */
#include "internal/commerceadmin/orders.h"

#include "base/text/text.h"
#include "internal/policy/policy.h"
#include "web/commerce/errors.h"
#include "web/commerce/rules.h"
#include "web/commerce/sqlite/audit.h"

#include <re2/re2.h>

#include <utility>

namespace tavermoss::commerceadmin {
namespace {

// True when s has no leading or trailing white space. Padded input is refused rather than trimmed,
// so " pack" is invalid instead of being read as pack.
bool trimmed(std::string_view s) { return base::text::TrimSpace(s) == s; }

// The store's refusals of an order read or change, as this package names them.
base::Error fromOrderStore(const base::Error& err) {
  // Only these three store identities are renamed; anything else, such as a database failure,
  // comes back as it was.
  if (err.Is(commerce::ErrRevisionConflict)) return base::Error(ErrConflict);
  if (err.Is(commerce::ErrNotFound)) return base::Error(ErrNotFound);
  if (err.Is(commerce::ErrInvalidValue)) return base::Error(ErrInvalid);
  return err;
}

// Lets a store call's result be returned directly: success passes through unchanged, and a failure
// goes through the mapping above.
base::Result<void> fromOrderStore(base::Result<void> done) {
  if (!done) return fromOrderStore(done.error());
  return done;
}

}  // namespace

bool validOrderID(std::string_view id) {
  // One letter or digit, then 2 to 127 letters, digits or any of _ . : -, so 3 to 128 bytes in
  // all. "or" (2 bytes), a leading underscore and 129 'o's all fail.
  static const re2::RE2 pattern("[A-Za-z0-9][A-Za-z0-9_.:-]{2,127}");
  return re2::RE2::FullMatch(re2::StringPiece(id.data(), id.size()), pattern);
}

bool refundableOrder(const commerce::Order& o) {
  // All three must hold, so a paid order seeded with an empty payment intent is not refundable.
  return commerce::validRefundableOrderStatus(o.Status) && !o.StripePaymentIntentID.empty() && o.Total > 0;
}

bool orderActionEligible(std::string_view action, const commerce::Order& o) {
  // Pack and fulfil both need a physical line, so a paid order of support lines alone cannot be
  // packed.
  if (action == kOrderPack) return o.Status == commerce::kOrderPaid && o.HasPhysicalFulfillment();
  if (action == kOrderFulfill) return o.Status == commerce::kOrderPacking && o.HasPhysicalFulfillment();
  // A pending order that already has a Checkout session ID is not cancelled here.
  if (action == kOrderCancel) return o.Status == commerce::kOrderPending && o.StripeCheckoutID.empty();
  if (action == kOrderRefund) return refundableOrder(o);
  // Any other action word is never eligible.
  return false;
}

base::Result<OrderMutationCommand> orderCommand(const base::Context& ctx, const Stores& stores, const Actor& actor,
                                                const OrderMutationInput& in) {
  // The checks run from cheapest to dearest: shape, lengths and encoding, then the fields each
  // action takes, then permission, and only then the stored order. A malformed request is
  // therefore ErrInvalid even when the order does not exist.
  if (!trimmed(in.Action) || !trimmed(in.OrderID) || !trimmed(in.Carrier) || !trimmed(in.Tracking) ||
      !trimmed(in.Reason) || !validOrderID(in.OrderID)) {
    return base::Error(ErrInvalid);
  }
  // Lengths are in bytes: 120 and 240 pass, and one byte more fails.
  if (in.Carrier.size() > kMaxOrderCarrierBytes || in.Tracking.size() > kMaxOrderTrackingBytes) {
    return base::Error(ErrInvalid);
  }
  // The order refuses such a carrier or tracking number when it is written; refusing it
  // here spares a passkey ceremony that could never succeed.
  for (std::string_view text : {std::string_view(in.Carrier), std::string_view(in.Tracking)}) {
    // A tracking number that holds a line break, or text that is not UTF-8, is refused here.
    if (!base::text::ValidUTF8(text) || !base::text::IsSingleLine(text)) return base::Error(ErrInvalid);
  }

  // Pack, cancel and refund take neither carrier nor tracking; fulfil needs both.
  const bool noTracking = in.Carrier.empty() && in.Tracking.empty();
  std::string_view permission;
  // Each branch checks the fields its action allows and picks the permission it needs. Cancel
  // needs the refund permission, not the fulfil one.
  if (in.Action == kOrderPack) {
    if (!noTracking || !in.Reason.empty()) return base::Error(ErrInvalid);
    permission = policy::kOrderFulfill;
  } else if (in.Action == kOrderFulfill) {
    if (in.Carrier.empty() || in.Tracking.empty() || !in.Reason.empty()) return base::Error(ErrInvalid);
    permission = policy::kOrderFulfill;
  } else if (in.Action == kOrderCancel) {
    if (!noTracking || !in.Reason.empty()) return base::Error(ErrInvalid);
    permission = policy::kOrderRefund;
  } else if (in.Action == kOrderRefund) {
    if (!noTracking || !commerce::validRefundReason(in.Reason)) return base::Error(ErrInvalid);
    // Nobody can refund while no gateway runs: the worker could never create the refund.
    if (!stores.GatewayConfigured) return base::Error(ErrForbidden);
    permission = policy::kOrderRefund;
  } else {
    // Action words must match exactly, so "Pack" or "ship" end here.
    return base::Error(ErrInvalid);
  }

  // Permission is asked only in the home organization, so a user who is not a member there is
  // refused with ErrForbidden.
  access::Scope scope;
  scope.OrganizationID = stores.HomeOrganizationID;
  // If Authorize itself fails, that error is returned as it came, not as ErrForbidden.
  const access::Decision decision = TM_TRY(stores.Access.Authorize(ctx, actor.UserID, permission, scope));
  if (!decision.Allowed) return base::Error(ErrForbidden);

  // The order is read only after the permission check, so an actor without permission gets
  // ErrForbidden whether or not the order exists.
  auto order = stores.Commerce.OrderByID(ctx, in.OrderID);
  if (!order) return fromOrderStore(order.error());
  // An order that exists but is not eligible gives ErrConflict, kept apart from ErrNotFound for a
  // missing order.
  if (!orderActionEligible(in.Action, *order)) return base::Error(ErrConflict);

  // UpdatedAt is the guard the write compares against; Status later becomes the refund's previous
  // order status.
  return OrderMutationCommand{.Action = in.Action,
                              .OrderID = in.OrderID,
                              .Carrier = in.Carrier,
                              .Tracking = in.Tracking,
                              .Reason = in.Reason,
                              .Status = order->Status,
                              .PaymentIntent = order->StripePaymentIntentID,
                              .Currency = order->Currency,
                              .Total = order->Total,
                              .UpdatedAt = order->UpdatedAt};
}

base::Result<void> performOrderCommand(const base::Context& ctx, const Stores& stores, const base::Clock& clock,
                                       base::Random& random, const Actor& actor, const OrderMutationCommand& c) {
  commerce::sqlite::Store& store = stores.Commerce;
  // One reading: the store requires the audit row, the refund and the change to agree.
  const base::Time now = clock.Now();
  // The audit ID is drawn before any store call, so a failing random source returns here with
  // nothing written.
  std::string auditID = TM_TRY(base::OpaqueID(random, "audit_"));
  // Action and Summary are filled in by each branch below; a refund also points the row at the
  // refund.
  commerce::sqlite::AuditEvent audit{.ID = std::move(auditID),
                                     .OrganizationID = stores.HomeOrganizationID,
                                     .ActorUserID = actor.UserID,
                                     .Action = {},
                                     .ResourceType = std::string(commerce::sqlite::kResourceOrder),
                                     .ResourceID = c.OrderID,
                                     .Summary = {},
                                     .CreatedAt = now};

  if (c.Action == kOrderPack) {
    audit.Action = commerce::sqlite::kActionOrderPack;
    audit.Summary = auditSummary(actor, "Order entered packing");
    // The store makes the change only if the order's update time still equals c.UpdatedAt, and
    // writes the audit row in the same call. A mismatch comes back as ErrConflict.
    return fromOrderStore(store.MarkOrderPackingAudited(ctx, c.OrderID, c.UpdatedAt, now, audit));
  }
  if (c.Action == kOrderFulfill) {
    audit.Action = commerce::sqlite::kActionOrderFulfill;
    audit.Summary = auditSummary(actor, "Order fulfilled with tracking");
    return fromOrderStore(store.FulfillOrderAudited(ctx, c.OrderID, c.Carrier, c.Tracking, c.UpdatedAt, now, audit));
  }
  if (c.Action == kOrderCancel) {
    audit.Action = commerce::sqlite::kActionOrderCancel;
    audit.Summary = auditSummary(actor, "Unattached pending order cancelled");
    return fromOrderStore(store.CancelUnattachedOrderAudited(ctx, c.OrderID, c.UpdatedAt, now, audit));
  }
  if (c.Action == kOrderRefund) {
    // Drawn after the audit ID, so a source that fails on this second draw still leaves no refund
    // or audit row.
    std::string refundID = TM_TRY(base::OpaqueID(random, "refund_"));
    // The refund is always for the whole total, c.Total. It records the status the order had when
    // the action was decided, for example fulfilled.
    const commerce::Refund refund{.ID = std::move(refundID),
                                  .OrderID = c.OrderID,
                                  .RequestedByUserID = actor.UserID,
                                  .StripeRefundID = {},
                                  .PaymentIntentID = c.PaymentIntent,
                                  .Currency = c.Currency,
                                  .Reason = c.Reason,
                                  .Status = std::string(commerce::kRefundRequested),
                                  .Failure = {},
                                  .PreviousOrderStatus = c.Status,
                                  .Amount = c.Total,
                                  .CreatedAt = now,
                                  .UpdatedAt = now};
    audit.Action = commerce::sqlite::kActionRefundRequest;
    // A refund's audit row names the refund, not the order.
    audit.ResourceType = commerce::sqlite::kResourceRefund;
    audit.ResourceID = refund.ID;
    audit.Summary = auditSummary(actor, "Full order refund requested");
    return fromOrderStore(store.RequestFullRefundAudited(ctx, c.UpdatedAt, refund, audit));
  }
  // Commands built by orderCommand never reach this, because it refuses unknown actions.
  return base::Error(ErrInvalid);
}

}  // namespace tavermoss::commerceadmin
