// The staff actions on stored orders, shared by the back office (each action approved by a
// fresh passkey) and the editing API (each action stating what the caller last read): pack
// a paid order with physical lines, fulfil a packing one with its tracking, cancel a
// pending order that never reached Checkout, and request the full refund of a paid one.
//
// orderCommand decides an action against the order as stored now; the command it gives
// carries that order's state, which becomes both what an approval is bound to and the
// optimistic guard of the write that performOrderCommand makes.
#pragma once

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/random/random.h"
#include "internal/commerceadmin/commerceadmin.h"
#include "web/commerce/order.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavermoss::commerceadmin {

// The four action words.
inline constexpr std::string_view kOrderPack = "pack";
inline constexpr std::string_view kOrderFulfill = "fulfill";
inline constexpr std::string_view kOrderCancel = "cancel";
inline constexpr std::string_view kOrderRefund = "refund";

// The longest carrier and tracking number, in bytes.
inline constexpr std::size_t kMaxOrderCarrierBytes = 120;
inline constexpr std::size_t kMaxOrderTrackingBytes = 240;

// An action as the caller sent it; absent fields are empty.
struct OrderMutationInput {
  std::string Action{};
  std::string OrderID{};
  std::string Carrier{};
  std::string Tracking{};
  std::string Reason{};
};

// An action decided against the stored order: the input fields and the order's state.
struct OrderMutationCommand {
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
// A refund may be requested: paid, packing or fulfilled, with a payment intent and a
// total above zero.
bool refundableOrder(const commerce::Order& order);
// Whether the order's state allows the action now (permissions and the gateway aside):
// pack a paid order and fulfil a packing one, each with a physical line; cancel a pending
// order without a Checkout session; refund a refundable one.
bool orderActionEligible(std::string_view action, const commerce::Order& order);

// The action for the actor, decided against the order as stored now. Errors: ErrInvalid
// for malformed input; ErrForbidden when the actor lacks the action's permission in the
// home organization, or for a refund while no gateway runs; ErrNotFound for no such order;
// ErrConflict when the order is not eligible now; an authorization or store failure as it
// came.
base::Result<OrderMutationCommand> orderCommand(const base::Context& ctx, const Stores& stores, const Actor& actor,
                                                const OrderMutationInput& in);

// Makes the audited store change of the command, guarded by the order's update time: one
// clock reading for the audit row, the refund and the change. Errors: ErrConflict when the
// stored order moved on, ErrInvalid when the changed order breaks its rules, ErrNotFound
// when it is gone; the random source's and other store failures as they came.
base::Result<void> performOrderCommand(const base::Context& ctx, const Stores& stores, const base::Clock& clock,
                                       base::Random& random, const Actor& actor, const OrderMutationCommand& command);

}  // namespace tavermoss::commerceadmin
