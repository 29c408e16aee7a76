// The staff actions on stored orders, shared by the back office (each action approved by a
// fresh passkey) and the editing API (each action stating what the caller last read):
// pack a paid order with physical lines, fulfil a packing one with its tracking, cancel a
// pending order that never reached Checkout, and request the full refund of a paid one.
//
// orderCommand decides an action against the order as stored now; the command it gives
// carries that order's state, which becomes both the approval's binding and the optimistic
// guard of the write that performOrderCommand makes.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/http/response.h"
#include "internal/web/kit.h"
#include "web/commerce/order.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tavermoss::web::backoffice {

// The longest carrier and tracking number, in bytes.
inline constexpr std::size_t kMaxOrderCarrierBytes = 120;
inline constexpr std::size_t kMaxOrderTrackingBytes = 240;

// The body of both approval steps; absent members are empty. The ceremony token and the
// credential are the finishing step's.
struct orderMutationInput {
  std::string Action{};
  std::string OrderID{};
  std::string Carrier{};
  std::string Tracking{};
  std::string Reason{};
  std::string CeremonyToken{};
  // The browser's assertion as its JSON text.
  std::string Credential{};
};

// An action decided against the stored order: the input fields and the order's state.
struct orderMutationCommand {
  std::string Action{};
  std::string OrderID{};
  std::string Carrier{};
  std::string Tracking{};
  std::string Reason{};
  std::string Status{};
  std::string PaymentIntent{};
  std::string Currency{};
  std::int64_t Total = 0;
  base::Time UpdatedAt{};
};

// An order identifier as the order pages and actions accept it.
bool validOrderID(std::string_view id);
// Stripe's refund reasons, exact and case-sensitive.
bool validOrderRefundReason(std::string_view reason);
// A refund may be requested: paid, packing or fulfilled, with a payment intent and a
// total above zero.
bool refundableOrder(const commerce::Order& order);

// The action for the acting user, decided against the order as stored now. Errors:
// commerce::ErrInvalidValue for malformed input; commerce::ErrProductUnavailable when the
// user lacks the action's permission, or for a refund while no Stripe gateway runs;
// commerce::ErrNotFound for no such order; commerce::ErrRevisionConflict when the order is
// not eligible now; an authorization or store failure as it came.
base::Result<orderMutationCommand> orderCommand(const RequestKit& kit, const base::Context& ctx,
                                                std::string_view actorUserID, const orderMutationInput& in);

// The document a passkey approval of the command is bound to: compact JSON, members in a
// fixed order, the optional ones left out when empty (or zero), the update time in UTC with
// the fraction's trailing zeros dropped, and <, > and & escaped inside strings.
// The writer fails only when misused; such a fault of this program approves nothing.
base::Result<std::string> orderBinding(std::string_view organizationID, std::string_view actorUserID,
                                       const orderMutationCommand& command);

// Makes the audited store change of the command, guarded by the order's update time: one
// clock reading for the audit row, the refund and the change. An editing key in the
// request context is named in the audit summary.
base::Result<void> performOrderCommand(const RequestKit& kit, const base::Context& ctx, std::string_view actorUserID,
                                       const orderMutationCommand& command);

// The plain-text answer of a command error: 409 for a conflict, 403 for an action not
// available, 404 for no such order, 400 for malformed input, else an internal error.
void orderCommandError(const RequestKit& kit, http::ResponseWriter& w, const base::Error& err);

}  // namespace tavermoss::web::backoffice
