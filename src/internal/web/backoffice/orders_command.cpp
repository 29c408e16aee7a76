/*
 * Turns a staff request to pack, fulfil, cancel or refund an order into a checked command, renders
 * that command as the JSON document a passkey approval is bound to, writes the audited store
 * change, and maps command errors to HTTP answers. orderCommand checks the input's shape, the
 * actor's permission and the stored order's eligibility, then copies the order's status, payment
 * intent, currency, total and update time into the command. orderBinding serializes exactly those
 * fields, so an approval signed over one state of the order matches no other state.
 * performOrderCommand hands the same update time to the store as the guard of its write, and
 * orderCommandError turns each failure into a status and a plain body.
 */
#include "internal/web/backoffice/orders_command.h"

#include "base/json/json.h"
#include "base/text/text.h"
#include "base/timefmt/timefmt.h"
#include "internal/policy/policy.h"
#include "internal/web/editing.h"
#include "internal/web/staff_guards.h"
#include "web/commerce/errors.h"
#include "web/commerce/sqlite/audit.h"
#include "web/commerce/sqlite/store.h"

#include <re2/re2.h>

#include <utility>

namespace tavermoss::web::backoffice {
namespace {

// Emitted as the first member of every binding, so a different value yields a different document
// for the same command.
constexpr std::string_view kOrderBindingVersion = "ferrolin.order-mutation.v1";

// The four action names are compared byte for byte: "Pack" matches none of them and falls through
// to ErrInvalidValue.
constexpr std::string_view kActionPack = "pack";
constexpr std::string_view kActionFulfill = "fulfill";
constexpr std::string_view kActionCancel = "cancel";
constexpr std::string_view kActionRefund = "refund";

// True when the text has no leading or trailing blanks; "DHL " fails while the empty string
// passes, so padded input is refused rather than trimmed.
bool trimmed(std::string_view s) { return base::text::TrimSpace(s) == s; }

// Whether the action passes the permission and state tests at this moment, given the
// order as stored.
bool eligible(std::string_view action, const commerce::Order& o) {
  // Pack needs a paid order for which HasPhysicalFulfillment holds; a service-only order or one
  // already packing fails, and orderCommand answers a conflict.
  if (action == kActionPack) return o.Status == commerce::kOrderPaid && o.HasPhysicalFulfillment();
  if (action == kActionFulfill) return o.Status == commerce::kOrderPacking && o.HasPhysicalFulfillment();
  // Cancel applies only to pending orders with no Checkout session id; an order carrying a session
  // fails even while it is still pending.
  if (action == kActionCancel) return o.Status == commerce::kOrderPending && o.StripeCheckoutID.empty();
  if (action == kActionRefund) return refundableOrder(o);
  // Any other action is never eligible.
  return false;
}

}  // namespace

bool validOrderID(std::string_view id) {
  // Full match of one letter or digit followed by 2 to 127 letters, digits, _, ., : or -, so 3 to
  // 128 characters: "ab" and a 129-character id fail, and "_order" fails on its first character.
  // The static pattern is built once, on first use.
  static const re2::RE2 pattern("[A-Za-z0-9][A-Za-z0-9_.:-]{2,127}");
  return re2::RE2::FullMatch(re2::StringPiece(id.data(), id.size()), pattern);
}

bool validOrderRefundReason(std::string_view reason) {
  // Exact comparisons, so "DUPLICATE", "other" and the empty string are all refused.
  return reason == "requested_by_customer" || reason == "duplicate" || reason == "fraudulent";
}

bool refundableOrder(const commerce::Order& o) {
  // A refund needs one of three settled statuses, a payment intent to refund against and a
  // positive total; a pending order is never refundable.
  return (o.Status == commerce::kOrderPaid || o.Status == commerce::kOrderPacking ||
          o.Status == commerce::kOrderFulfilled) &&
         !o.StripePaymentIntentID.empty() && o.Total > 0;
}

base::Result<orderMutationCommand> orderCommand(const RequestKit& kit, const base::Context& ctx,
                                                std::string_view actorUserID, const orderMutationInput& in) {
  // Every text member must arrive already trimmed and the id must match validOrderID; these checks
  // come before any permission or store lookup.
  if (!trimmed(in.Action) || !trimmed(in.OrderID) || !trimmed(in.Carrier) || !trimmed(in.Tracking) ||
      !trimmed(in.Reason) || !validOrderID(in.OrderID)) {
    return base::Error(commerce::ErrInvalidValue);
  }
  // Limits are in bytes, not characters: 40 three-byte characters make 120 bytes and pass the
  // carrier limit, while one more byte fails.
  if (in.Carrier.size() > kMaxOrderCarrierBytes || in.Tracking.size() > kMaxOrderTrackingBytes) {
    return base::Error(commerce::ErrInvalidValue);
  }
  // The order refuses such a carrier or tracking number when it is written; refusing it
  // here spares a passkey ceremony that could never succeed.
  for (std::string_view text : {std::string_view(in.Carrier), std::string_view(in.Tracking)}) {
    if (!base::text::ValidUTF8(text) || !base::text::IsSingleLine(text)) return base::Error(commerce::ErrInvalidValue);
  }

  // noTracking holds only when both are empty; pack, cancel and refund require it, while fulfil
  // requires both to be filled.
  const bool noTracking = in.Carrier.empty() && in.Tracking.empty();
  std::string_view permission;
  if (in.Action == kActionPack) {
    // Pack takes neither tracking nor a reason, and shares the fulfil permission.
    if (!noTracking || !in.Reason.empty()) return base::Error(commerce::ErrInvalidValue);
    permission = policy::kOrderFulfill;
  } else if (in.Action == kActionFulfill) {
    if (in.Carrier.empty() || in.Tracking.empty() || !in.Reason.empty()) return base::Error(commerce::ErrInvalidValue);
    permission = policy::kOrderFulfill;
  } else if (in.Action == kActionCancel) {
    if (!noTracking || !in.Reason.empty()) return base::Error(commerce::ErrInvalidValue);
    // Cancel is gated by the refund permission, so a member holding only the fulfil permission is
    // refused with 403.
    permission = policy::kOrderRefund;
  } else if (in.Action == kActionRefund) {
    // A refund takes no tracking and exactly one of the three reasons.
    if (!noTracking || !validOrderRefundReason(in.Reason)) return base::Error(commerce::ErrInvalidValue);
    // Nobody can refund while no gateway runs: the worker could never create the refund.
    if (kit.platform() == nullptr || kit.platform()->Stripe == nullptr) {
      return base::Error(commerce::ErrProductUnavailable);
    }
    permission = policy::kOrderRefund;
  } else {
    return base::Error(commerce::ErrInvalidValue);
  }

  // Permission is tested before the order is read, so a user lacking it gets ErrProductUnavailable
  // (403) whether or not the order exists; a failed authorization lookup returns its own error.
  const bool allowed = TM_TRY(contentPermission(kit, ctx, actorUserID, permission));
  if (!allowed) return base::Error(commerce::ErrProductUnavailable);

  const platform::State* state = kit.platform();
  // This plain error matches none of the cases in orderCommandError and so is answered as an
  // internal error.
  if (state == nullptr || state->CommerceStore == nullptr) return base::NewError("web: commerce store unavailable");
  // A missing order's ErrNotFound passes through unchanged and becomes 404.
  const commerce::Order order = TM_TRY(state->CommerceStore->OrderByID(ctx, in.OrderID));
  // An order in a state the action does not apply to is reported as a revision conflict, answered
  // with 409.
  if (!eligible(in.Action, order)) return base::Error(commerce::ErrRevisionConflict);

  // The stored order's state travels with the input; orderBinding and performOrderCommand both
  // read it, so the approval and the write's guard describe the same snapshot.
  return orderMutationCommand{.Action = in.Action,
                              .OrderID = in.OrderID,
                              .Carrier = in.Carrier,
                              .Tracking = in.Tracking,
                              .Reason = in.Reason,
                              .Status = order.Status,
                              .PaymentIntent = order.StripePaymentIntentID,
                              .Currency = order.Currency,
                              .Total = order.Total,
                              .UpdatedAt = order.UpdatedAt};
}

base::Result<std::string> orderBinding(std::string_view organizationID, std::string_view actorUserID,
                                       const orderMutationCommand& c) {
  // Members go out in a fixed order: version, ids, action, status and updated_at always appear,
  // and the rest only when non-empty.
  base::json::Writer out;
  out.BeginObject()
      .StringMember("version", kOrderBindingVersion)
      .StringMember("organization_id", organizationID)
      .StringMember("user_id", actorUserID)
      .StringMember("action", c.Action)
      .StringMember("order_id", c.OrderID)
      .StringMember("status", c.Status)
      .StringMember("updated_at", base::timefmt::FormatRFC3339Nano(c.UpdatedAt))
      .OmitEmptyString("carrier", c.Carrier)
      .OmitEmptyString("tracking", c.Tracking)
      .OmitEmptyString("reason", c.Reason)
      .OmitEmptyString("payment_intent", c.PaymentIntent)
      .OmitEmptyString("currency", c.Currency);
  // amount appears only for a nonzero total; with Total 0 the object closes right after currency.
  if (c.Total != 0) out.IntMember("amount", c.Total);
  out.EndObject();
  // A writer error is wrapped and returned, so no binding text is produced from a half-built
  // document.
  if (auto done = out.Err(); !done) return base::Wrap(done.error(), "web: order binding");
  return out.Bytes();
}

base::Result<void> performOrderCommand(const RequestKit& kit, const base::Context& ctx, std::string_view actorUserID,
                                       const orderMutationCommand& c) {
  const platform::State* state = kit.platform();
  if (state == nullptr || state->CommerceStore == nullptr) return base::NewError("web: commerce store unavailable");
  commerce::sqlite::Store& store = *state->CommerceStore;

  // One reading: the store requires the audit row, the refund and the change to agree.
  const base::Time now = kit.clock().Now();
  // The audit id is drawn before branching on the action; a refund draws a second id for its
  // refund row.
  std::string auditID = TM_TRY(kit.randomOpaqueID("audit_"));
  // Action and Summary are filled per branch below; ResourceType and ResourceID name the order and
  // are switched to the refund for a refund request.
  commerce::sqlite::AuditEvent audit{.ID = std::move(auditID),
                                     .OrganizationID = state->HomeOrganizationID,
                                     .ActorUserID = std::string(actorUserID),
                                     .Action = {},
                                     .ResourceType = std::string(commerce::sqlite::kResourceOrder),
                                     .ResourceID = c.OrderID,
                                     .Summary = {},
                                     .CreatedAt = now};

  if (c.Action == kActionPack) {
    audit.Action = commerce::sqlite::kActionOrderPack;
    audit.Summary = editingAuditSummary(ctx, "Order entered packing");
    // c.UpdatedAt is the update time orderCommand read, passed as the expected value of the
    // guarded write, with now as the time of the change.
    return store.MarkOrderPackingAudited(ctx, c.OrderID, c.UpdatedAt, now, audit);
  }
  if (c.Action == kActionFulfill) {
    audit.Action = commerce::sqlite::kActionOrderFulfill;
    audit.Summary = editingAuditSummary(ctx, "Order fulfilled with tracking");
    return store.FulfillOrderAudited(ctx, c.OrderID, c.Carrier, c.Tracking, c.UpdatedAt, now, audit);
  }
  if (c.Action == kActionCancel) {
    audit.Action = commerce::sqlite::kActionOrderCancel;
    audit.Summary = editingAuditSummary(ctx, "Unattached pending order cancelled");
    return store.CancelUnattachedOrderAudited(ctx, c.OrderID, c.UpdatedAt, now, audit);
  }
  if (c.Action == kActionRefund) {
    std::string refundID = TM_TRY(kit.randomOpaqueID("refund_"));
    // The refund is full: Amount is the whole order total, and PreviousOrderStatus keeps the
    // status the order leaves, e.g. fulfilled for an order refunded after shipping.
    const commerce::Refund refund{.ID = std::move(refundID),
                                  .OrderID = c.OrderID,
                                  .RequestedByUserID = std::string(actorUserID),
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
    // The refund request's audit row points at the refund, not at the order.
    audit.ResourceType = commerce::sqlite::kResourceRefund;
    audit.ResourceID = refund.ID;
    audit.Summary = editingAuditSummary(ctx, "Full order refund requested");
    return store.RequestFullRefundAudited(ctx, c.UpdatedAt, refund, audit);
  }
  // Any action other than the four reaches this point and writes nothing.
  return base::Error(commerce::ErrInvalidValue);
}

void orderCommandError(const RequestKit& kit, http::ResponseWriter& w, const base::Error& err) {
  // Each answer sets no-store before WriteError, because the headers go out together with the
  // status.
  auto plain = [&w](std::string_view text, int status) {
    w.Header().Set("Cache-Control", "no-store");
    http::WriteError(w, text, status);
  };
  if (err.Is(commerce::ErrRevisionConflict)) {
    plain("order changed; reload and try again", 409);
  } else if (err.Is(commerce::ErrProductUnavailable)) {
    plain("forbidden", 403);
  } else if (err.Is(commerce::ErrNotFound)) {
    plain("not found", 404);
  } else if (err.Is(commerce::ErrInvalidValue)) {
    // Malformed input answers 400 with the generic passkey failure text, without saying which
    // field was wrong.
    plain("passkey request failed", 400);
  } else {
    // Errors matching none of the four, such as a store failure or a missing store, go to the
    // kit's internal-error answer.
    kit.internalError(w, err, "order command failed");
  }
}

}  // namespace tavermoss::web::backoffice
