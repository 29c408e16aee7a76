// The staff order pages and the two steps of a passkey-approved order action.
#include "internal/commerceadmin/orders.h"
#include "base/json/json.h"
#include "internal/policy/policy.h"
#include "internal/site/account.h"
#include "internal/site/order_admin.h"
#include "internal/site/order_records.h"
#include "internal/web/approval.h"
#include "internal/web/backoffice/back_office.h"
#include "internal/web/backoffice/order_binding.h"
#include "internal/web/commerce_kit.h"
#include "internal/web/staff_guards.h"
#include "web/commerce/errors.h"
#include "web/commerce/sqlite/store.h"
#include "web/websec/csrf.h"

#include <string>
#include <utility>

namespace tavermoss::web::backoffice {
namespace {

// Prefix of every order page. The list is the prefix itself, and each detail page is the prefix,
// an order identifier and one trailing slash.
constexpr std::string_view kOrdersPath = "/admin/orders/";
// The purpose the detail page's CSRF token is issued for. Both approval steps pass the same
// purpose to contentMutationPrincipal.
constexpr std::string_view kOrderPurpose = "order-mutate";
// The newest orders the list shows.
constexpr int kListedOrders = 200;
// Body limits of the two approval steps. The finish step's is larger because its body also carries
// the ceremony token and the browser's assertion.
constexpr std::size_t kMaxBeginBytes = 16384;
constexpr std::size_t kMaxFinishBytes = 196608;

// The identifier an order page's path names: the path less the section's prefix and one
// trailing "/", which must be a valid order identifier.
std::optional<std::string> adminOrderID(std::string_view path) {
  if (!path.starts_with(kOrdersPath)) return std::nullopt;
  std::string_view rest = path.substr(kOrdersPath.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  // For "/admin/orders/abc/" or "/admin/orders/abc" the rest is "abc". For "/admin/orders/a/b/" it
  // is "a/b", refused for its inner slash. The bare prefix leaves it empty and is refused.
  if (rest.empty() || rest.find('/') != std::string_view::npos || !commerceadmin::validOrderID(rest)) {
    return std::nullopt;
  }
  return std::string(rest);
}

// Renders the view as a private, no-store HTML page and answers 200. A render failure is answered
// as an internal error instead, and nothing else is written.
void orderAdminPage(const RequestKit& kit, http::ResponseWriter& w, const http::Request& r, site::OrderAdminView v) {
  auto page = rendered(site::OrderAdminPage(std::move(v)), "text/html; charset=utf-8", "private, no-store", true);
  if (!page) {
    kit.internalError(w, page.error(), "render order page");
    return;
  }
  kit.writeStatus(w, r, 200, *page);
}

// A view carrying only the page frame for the path. Callers fill in the title, the back link and
// the contents.
site::OrderAdminView baseView(const RequestKit& kit, std::string_view path) {
  site::OrderAdminView v;
  v.Page = kit.pageViewFor(path, "");
  return v;
}

// The store the order pages read; the platform always opens it, so its absence is a fault.
commerce::sqlite::Store* commerceStore(const RequestKit& kit) {
  // Null also when the platform itself is absent.
  return kit.platform() != nullptr ? kit.platform()->CommerceStore.get() : nullptr;
}

// The body of both approval steps: the action, and at the second step the ceremony token
// and the browser's assertion (as its JSON text). Absent members are empty.
struct orderApprovalInput {
  commerceadmin::OrderMutationInput action{};
  std::string CeremonyToken{};
  std::string Credential{};
};

bool readOrderMutation(const http::Request& r, std::size_t limit, orderApprovalInput& in) {
  // Reads at most limit bytes of JSON into in. The credential is taken as raw JSON text rather
  // than a string value. Any failure of the read, including an oversized body, gives false.
  auto read = readBoundedJSON(r, limit, [&in](base::json::ObjectReader& body) {
    body.String("action", in.action.Action)
        .String("order_id", in.action.OrderID)
        .String("carrier", in.action.Carrier)
        .String("tracking", in.action.Tracking)
        .String("reason", in.action.Reason)
        .String("ceremony_token", in.CeremonyToken)
        .Raw("credential", in.Credential);
  });
  return static_cast<bool>(read);
}

// The plain-text answer of an order command's refusal: 409 when the order moved on or is
// not eligible, 403 for an action the caller may not take, 404 for no such order, 400 for
// malformed input; anything else is an internal error.
void orderCommandError(const RequestKit& kit, http::ResponseWriter& w, const base::Error& err) {
  // Every plain refusal is marked no-store before its text is written. An internal error goes
  // through the kit instead.
  auto plain = [&w](std::string_view text, int status) {
    w.Header().Set("Cache-Control", "no-store");
    http::WriteError(w, text, status);
  };
  if (err.Is(commerceadmin::ErrConflict)) {
    plain("order changed; reload and try again", 409);
  } else if (err.Is(commerceadmin::ErrForbidden)) {
    plain("forbidden", 403);
  } else if (err.Is(commerceadmin::ErrNotFound)) {
    plain("not found", 404);
  } else if (err.Is(commerceadmin::ErrInvalid)) {
    plain("passkey request failed", 400);
  } else {
    kit.internalError(w, err, "order command failed");
  }
}

// The command of the action for the actor, decided on the order as stored now; nothing
// once the refusal has been answered.
std::optional<commerceadmin::OrderMutationCommand> decideOrderAction(const RequestKit& kit, http::ResponseWriter& w,
                                                                     const http::Request& r, std::string_view actor,
                                                                     const commerceadmin::OrderMutationInput& in) {
  // Both a failed store lookup and a refused decision are answered through orderCommandError. A
  // store error matching none of the four kinds therefore becomes an internal error.
  auto stores = commerceStores(kit);
  if (!stores) {
    orderCommandError(kit, w, stores.error());
    return std::nullopt;
  }
  // Only the actor's user identifier is passed as identity. The refusal kinds mapped by
  // orderCommandError come from this decision.
  auto command = commerceadmin::orderCommand(r.Context(), *stores, {.UserID = std::string(actor)}, in);
  if (!command) {
    orderCommandError(kit, w, command.error());
    return std::nullopt;
  }
  return std::move(*command);
}

// How both steps of an order action's approval name it in the log.
ApprovalLog orderApprovalLog(const commerceadmin::OrderMutationCommand& command) {
  // Both steps build this from the decided command, so their log entries for one action name the
  // same action and order.
  return {.finish = "finish order approval",
          .clone = "order approval authenticator clone signal",
          .change = {{"action", command.Action}, {"order_id", command.OrderID}}};
}

}  // namespace

// Lists up to kListedOrders orders for staff holding the order-view permission. Each branch writes
// its own answer, so the handler always returns true.
bool BackOffice::adminOrderIndex(http::ResponseWriter& w, http::Request& r) {
  auto staff = contentPrincipal(kit_, w, r, policy::kOrderView, true);
  if (!staff) return true;
  commerce::sqlite::Store* store = commerceStore(kit_);
  if (store == nullptr) {
    kit_.internalError(w, base::NewError("web: commerce store unavailable"), "list orders");
    return true;
  }
  auto orders = store->Orders(r.Context(), kListedOrders);
  if (!orders) {
    kit_.internalError(w, orders.error(), "list orders");
    return true;
  }
  site::OrderAdminView v = baseView(kit_, kOrdersPath);
  v.Title = "Orders";
  v.BackURL = "/account/";
  v.BackLabel = "Back to your account";
  v.IsIndex = true;
  for (const commerce::Order& o : *orders) {
    // Each row links to the detail path with its trailing slash, the form adminOrderDetail serves
    // without redirecting.
    v.Orders.push_back({.ID = o.ID,
                        .URL = std::string(kOrdersPath) + o.ID + "/",
                        .Status = site::orderStatusLabel(o.Status),
                        .Total = site::formatOrderMoney(o.Total, o.Currency),
                        .BillingEmail = o.BillingEmail,
                        .Created = site::humanAccountTime(o.CreatedAt),
                        .Updated = site::humanAccountTime(o.UpdatedAt),
                        .LineCount = static_cast<std::int64_t>(o.Lines.size()),
                        .Physical = o.HasPhysicalFulfillment()});
  }
  orderAdminPage(kit_, w, r, std::move(v));
  return true;
}

// Shows one order. It shows the forms of only those actions the viewer may take and the order
// allows, and adds a CSRF token and the passkey script when any form shows.
bool BackOffice::adminOrderDetail(http::ResponseWriter& w, http::Request& r) {
  auto staff = contentPrincipal(kit_, w, r, policy::kOrderView, true);
  if (!staff) return true;
  const auto id = adminOrderID(r.Path());
  if (!id) {
    kit_.notFound(w, r);
    return true;
  }
  // A valid identifier reached without the trailing slash, such as "/admin/orders/abc", is
  // redirected to "/admin/orders/abc/" rather than served under two paths.
  if (r.Path() != std::string(kOrdersPath) + *id + "/") {
    kit_.redirectSlash(w, r);
    return true;
  }
  commerce::sqlite::Store* store = commerceStore(kit_);
  if (store == nullptr) {
    kit_.internalError(w, base::NewError("web: commerce store unavailable"), "read order");
    return true;
  }
  auto order = store->OrderByID(r.Context(), *id);
  if (!order) {
    // Only a missing order is answered 404. Any other read failure is internal.
    if (order.error().Is(commerce::ErrNotFound)) {
      kit_.notFound(w, r);
    } else {
      kit_.internalError(w, order.error(), "read order");
    }
    return true;
  }
  const std::string& viewer = staff->principal.User.ID;
  // A failed permission lookup stops the page rather than quietly hiding the forms.
  auto mayFulfill = contentPermission(kit_, r.Context(), viewer, policy::kOrderFulfill);
  if (!mayFulfill) {
    kit_.internalError(w, mayFulfill.error(), "authorize order actions");
    return true;
  }
  auto mayRefund = contentPermission(kit_, r.Context(), viewer, policy::kOrderRefund);
  if (!mayRefund) {
    kit_.internalError(w, mayRefund.error(), "authorize order actions");
    return true;
  }

  const commerce::Order& o = *order;
  site::OrderAdminView v = baseView(kit_, r.Path());
  v.Title = "Order " + o.ID;
  v.BackURL = std::string(kOrdersPath);
  v.BackLabel = "Back to orders";
  v.Order = site::billingOrderView(o);
  v.CustomerOrganizationID = o.OrganizationID;
  v.CustomerUserID = o.UserID;
  // The command's own permission and state tests, so a form shows exactly when its action
  // would pass them now.
  v.ShowPack = *mayFulfill && commerceadmin::orderActionEligible(commerceadmin::kOrderPack, o);
  v.ShowFulfill = *mayFulfill && commerceadmin::orderActionEligible(commerceadmin::kOrderFulfill, o);
  v.ShowCancel = *mayRefund && commerceadmin::orderActionEligible(commerceadmin::kOrderCancel, o);
  // A refund form also needs the Stripe client to be configured on the platform.
  v.ShowRefund = *mayRefund && kit_.platform()->Stripe != nullptr &&
                 commerceadmin::orderActionEligible(commerceadmin::kOrderRefund, o);

  // No refund for the order is the usual case and leaves v.Refund unset. Any other read error
  // stops the page.
  auto refund = store->RefundForOrder(r.Context(), o.ID);
  if (refund) {
    v.Refund = {.ID = refund->ID,
                .Status = site::refundStatusLabel(refund->Status),
                .Amount = site::formatOrderMoney(refund->Amount, refund->Currency),
                .Reason = site::refundReasonLabel(refund->Reason),
                .ProviderID = refund->StripeRefundID,
                .Failure = refund->Failure,
                .Created = site::humanAccountTime(refund->CreatedAt),
                .Updated = site::humanAccountTime(refund->UpdatedAt)};
  } else if (!refund.error().Is(commerce::ErrNotFound)) {
    kit_.internalError(w, refund.error(), "read order refund");
    return true;
  }

  // The token and the passkey script are issued only when at least one form shows, so a read-only
  // order page carries neither.
  if (v.ShowPack || v.ShowFulfill || v.ShowCancel || v.ShowRefund) {
    auto token = websec::CSRFToken(staff->sessionToken, kOrderPurpose);
    if (!token) {
      kit_.internalError(w, token.error(), "order page token");
      return true;
    }
    v.CSRFToken = std::move(*token);
    v.PasskeyScriptURL = kit_.scripts().orders.url;
    v.PasskeyScriptIntegrity = kit_.scripts().orders.sri;
  }
  orderAdminPage(kit_, w, r, std::move(v));
  return true;
}

// First approval step. It reads the action, decides it on the stored order, builds the binding and
// starts a passkey ceremony bound to it, without changing the order.
bool BackOffice::adminOrderMutationBegin(http::ResponseWriter& w, http::Request& r) {
  auto staff = contentMutationPrincipal(kit_, w, r, policy::kOrderView, kOrderPurpose);
  if (!staff) return true;
  const platform::State& state = *kit_.platform();
  const std::string& actor = staff->principal.User.ID;

  orderApprovalInput in;
  // A malformed or oversized body is refused before any store is touched.
  if (!readOrderMutation(r, kMaxBeginBytes, in)) {
    kit_.passkeyBadRequest(w);
    return true;
  }
  // Deciding before the passkey service check means a stale, forbidden or missing order is refused
  // without a ceremony being started.
  auto command = decideOrderAction(kit_, w, r, actor, in.action);
  if (!command) return true;
  if (state.Passkeys == nullptr) {
    kit_.internalError(w, base::NewError("web: passkey service unavailable"), "begin order approval");
    return true;
  }
  // The binding covers the decided command rather than the raw input, so the status and update
  // time it carries are those of the stored order.
  auto binding = orderBinding(state.HomeOrganizationID, actor, *command);
  if (!binding) {
    kit_.internalError(w, binding.error(), "begin order approval");
    return true;
  }
  beginApproval(kit_, w, r, actor, *binding, {.refusal = "begin order approval", .failure = "begin order approval"},
                orderApprovalLog(*command));
  return true;
}

// Second approval step. It decides the action again, verifies the assertion against a binding
// rebuilt from that decision, performs the command and answers with the order page's location.
bool BackOffice::adminOrderMutationFinish(http::ResponseWriter& w, http::Request& r) {
  auto staff = contentMutationPrincipal(kit_, w, r, policy::kOrderView, kOrderPurpose);
  if (!staff) return true;
  const platform::State& state = *kit_.platform();
  const std::string& actor = staff->principal.User.ID;

  orderApprovalInput in;
  if (!readOrderMutation(r, kMaxFinishBytes, in)) {
    kit_.passkeyBadRequest(w);
    return true;
  }
  // Decided again on the order as stored now: the binding is rebuilt from current state,
  // never from anything the first step saw, so any change in between fails the approval.
  auto command = decideOrderAction(kit_, w, r, actor, in.action);
  if (!command) return true;
  // A missing or malformed ceremony token or credential, or no passkey service, is a bad request.
  // It is tested after the decision, so a stale order is answered 409 first.
  auto answer = approvalAnswerOf(in.CeremonyToken, in.Credential);
  if (!answer || state.Passkeys == nullptr) {
    kit_.passkeyBadRequest(w);
    return true;
  }
  // Had the order's status or update time changed since the first step, this binding differs from
  // the one the ceremony was started with.
  auto binding = orderBinding(state.HomeOrganizationID, actor, *command);
  if (!binding) {
    kit_.internalError(w, binding.error(), "finish order approval");
    return true;
  }
  // finishApproval answers its own failures. The order is changed only after the assertion has
  // been checked against this freshly built binding.
  if (!finishApproval(kit_, w, r, *answer, actor, *binding, orderApprovalLog(*command))) {
    return true;
  }

  // A store lookup failure is folded into the same result as the command's, so both take the error
  // path below.
  auto stores = commerceStores(kit_);
  auto done = stores ? commerceadmin::performOrderCommand(r.Context(), *stores, kit_.clock(), kit_.random(),
                                                          {.UserID = actor}, *command)
                     : base::Result<void>(stores.error());
  if (!done) {
    // Conflict, invalid input and a vanished order get their plain answers here. Any other
    // failure, a forbidden one included, is internal.
    if (done.error().Is(commerceadmin::ErrConflict) || done.error().Is(commerceadmin::ErrInvalid) ||
        done.error().Is(commerceadmin::ErrNotFound)) {
      orderCommandError(kit_, w, done.error());
    } else {
      kit_.internalError(w, done.error(), "perform order action");
    }
    return true;
  }
  base::json::Writer out;
  // On success the body is, for example, {"location":"/admin/orders/abc/"} followed by a newline.
  // The script can then load the updated detail page.
  out.BeginObject().StringMember("location", std::string(kOrdersPath) + command->OrderID + "/").EndObject();
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(out.Bytes() + "\n");
  return true;
}

}  // namespace tavermoss::web::backoffice
