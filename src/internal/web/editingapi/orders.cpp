// The order endpoints of the editing API: the list and one order as stored, and the staff
// actions, which automation takes without a passkey but only on the state it last read.
#include "internal/commerceadmin/orders.h"
#include "base/json/json.h"
#include "base/timefmt/timefmt.h"
#include "internal/web/commerce_kit.h"
#include "internal/web/editing.h"
#include "internal/web/editingapi/editing_api.h"
#include "web/commerce/document.h"
#include "web/commerce/mode.h"
#include "web/commerce/sqlite/store.h"

#include <array>
#include <optional>
#include <string>

namespace tavermoss::web::editingapi {
namespace {

constexpr std::size_t kMaxOrderMutationBytes = 4096;

// The replies of an action refused as the order is stored now.
constexpr std::array kOrderDecisionAnswers = {
    editingAnswer{&commerceadmin::ErrForbidden, 403, "unavailable",
                  "This order action is not available to this account."},
    editingAnswer{&commerceadmin::ErrInvalid, 409, "order_conflict", "The order is not in an eligible state."},
    editingAnswer{&commerceadmin::ErrConflict, 409, "order_conflict", "The order is not in an eligible state."},
    editingAnswer{&commerceadmin::ErrNotFound, 409, "order_conflict", "The order is not in an eligible state."},
};
// The replies of an action whose order changed before it was written.
constexpr std::array kOrderWriteAnswers = {
    editingAnswer{&commerceadmin::ErrConflict, 409, "order_conflict",
                  "The order changed before the operation committed."},
    editingAnswer{&commerceadmin::ErrInvalid, 409, "order_conflict",
                  "The order changed before the operation committed."},
    editingAnswer{&commerceadmin::ErrNotFound, 409, "order_conflict",
                  "The order changed before the operation committed."},
};

// The body of an order action: the action's fields and what the caller last read.
struct apiOrderMutationInput {
  commerceadmin::OrderMutationInput action{};
  std::string mode{};
  // Absent: the caller read nothing, which matches no stored order.
  std::optional<base::Time> expectedUpdatedAt{};
  std::string expectedStatus{};
  std::int64_t expectedTotal = 0;
  std::string expectedCurrency{};
};

// Strict: exactly "application/json", at most 4096 bytes, only the record's members, and an
// update time in RFC 3339 (any offset).
base::Result<apiOrderMutationInput> readAPIOrderMutation(const http::Request& r) {
  apiOrderMutationInput in;
  std::string updatedAt;
  bool hasUpdatedAt = false;
  TM_TRY(readBoundedJSON(r, kMaxOrderMutationBytes, [&](base::json::ObjectReader& body) {
    hasUpdatedAt = body.Has("expected_updated_at");
    body.String("action", in.action.Action)
        .String("order_id", in.action.OrderID)
        .String("carrier", in.action.Carrier)
        .String("tracking", in.action.Tracking)
        .String("reason", in.action.Reason)
        .String("mode", in.mode)
        .String("expected_updated_at", updatedAt)
        .String("expected_status", in.expectedStatus)
        .Int("expected_total", in.expectedTotal)
        .String("expected_currency", in.expectedCurrency);
  }));
  if (hasUpdatedAt) in.expectedUpdatedAt = TM_TRY(base::timefmt::ParseRFC3339(updatedAt));
  return in;
}

// Whether the action word may be sent to the endpoint.
bool fitsEndpoint(std::string_view endpoint, std::string_view action) {
  if (endpoint == "orders/refund") return action == "refund";
  if (endpoint == "orders/cancel") return action == "cancel";
  if (endpoint == "orders/fulfillment") return action == "pack" || action == "fulfill";
  return false;
}

}  // namespace

void EditingAPI::orderList(http::ResponseWriter& w, const http::Request& r, const persistence::EditingKey&,
                           std::string_view) {
  const platform::State& state = *kit_.platform();
  if (state.CommerceStore == nullptr) {
    kit_.internalError(w, base::NewError("web: commerce store unavailable"), "list orders");
    return;
  }
  auto orders = state.CommerceStore->Orders(r.Context(), kMaxListedItems + 1);
  if (!orders) {
    kit_.internalError(w, orders.error(), "list orders");
    return;
  }
  base::json::Writer out;
  out.BeginObject().Key("items").BeginArray();
  const std::size_t shown = std::min<std::size_t>(orders->size(), kMaxListedItems);
  for (std::size_t i = 0; i < shown; ++i) {
    auto document = commerce::EncodeDocument((*orders)[i]);
    if (!document) {
      kit_.internalError(w, document.error(), "list orders");
      return;
    }
    out.RawValue(*document);
  }
  out.EndArray().BoolMember("truncated", orders->size() > static_cast<std::size_t>(kMaxListedItems)).EndObject();
  editingJSON(w, 200, out);
}

void EditingAPI::orderRead(http::ResponseWriter& w, const http::Request& r, const persistence::EditingKey&,
                           std::string_view id) {
  const platform::State& state = *kit_.platform();
  if (state.CommerceStore == nullptr) {
    editingError(w, 404, "not_found", "Order not found.");
    return;
  }
  auto order = state.CommerceStore->OrderByID(r.Context(), id);
  if (!order) {
    editingError(w, 404, "not_found", "Order not found.");
    return;
  }
  auto document = commerce::EncodeDocument(*order);
  if (!document) {
    kit_.internalError(w, document.error(), "read order");
    return;
  }
  base::json::Writer out;
  out.RawValue(*document);
  editingJSON(w, 200, out);
}

void EditingAPI::orderMutation(http::ResponseWriter& w, const http::Request& r, const persistence::EditingKey& key,
                               std::string_view) {
  apiOrderMutation(w, r, {.UserID = key.UserID, .EditingKeyID = key.ID},
                   std::string_view(r.Path()).substr(kPathPrefix.size()));
}

void EditingAPI::apiOrderMutation(http::ResponseWriter& w, const http::Request& r, const commerceadmin::Actor& actor,
                                  std::string_view endpoint) {
  auto in = readAPIOrderMutation(r);
  if (!in) {
    editingError(w, 400, "invalid_input", "Invalid order fields.");
    return;
  }
  // Before the mode and the order are looked at: a call of the wrong endpoint is a fault of
  // the caller whatever the state.
  if (!fitsEndpoint(endpoint, in->action.Action)) {
    editingError(w, 422, "invalid_action", "This action does not match the endpoint.");
    return;
  }
  if (in->mode != commerce::String(kit_.commerceMode())) {
    editingError(w, 409, "mode_mismatch", "The request must name the current commerce mode.");
    return;
  }
  auto stores = commerceStores(kit_);
  auto command = stores ? commerceadmin::orderCommand(r.Context(), *stores, actor, in->action)
                        : base::Result<commerceadmin::OrderMutationCommand>(stores.error());
  if (!command) {
    if (!answerEditingError(w, command.error(), kOrderDecisionAnswers)) {
      kit_.internalError(w, command.error(), "decide order action");
    }
    return;
  }
  // The same instant in any offset matches; the rest must be exactly what was read.
  if (!in->expectedUpdatedAt || *in->expectedUpdatedAt != command->UpdatedAt || in->expectedStatus != command->Status ||
      in->expectedTotal != command->Total || in->expectedCurrency != command->Currency) {
    editingError(w, 409, "order_conflict", "Order expectations do not match. Read the order before retrying.");
    return;
  }
  auto done = commerceadmin::performOrderCommand(r.Context(), *stores, kit_.clock(), kit_.random(), actor, *command);
  if (!done) {
    if (!answerEditingError(w, done.error(), kOrderWriteAnswers)) {
      kit_.internalError(w, done.error(), "perform order action");
    }
    return;
  }
  base::json::Writer out;
  out.BeginObject()
      .BoolMember("accepted", true)
      .StringMember("order_id", command->OrderID)
      .BoolMember("reconciliation_required", command->Action == commerceadmin::kOrderRefund)
      .EndObject();
  editingJSON(w, 200, out);
}

}  // namespace tavermoss::web::editingapi
