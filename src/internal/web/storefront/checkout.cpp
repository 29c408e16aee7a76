// The test checkout: a reviewed cart becomes a pending order with its stock held, and the
// buyer is sent to Stripe's hosted Checkout; a failed opening keeps the order for a retry
// with the same idempotency key.
#include "internal/site/order_records.h"
#include "internal/web/commerce_kit.h"
#include "internal/web/storefront/cart_form.h"
#include "internal/web/storefront/lookups.h"
#include "internal/web/storefront/storefront.h"

#include "base/url/url.h"
#include "web/authhttp/csrf.h"
#include "web/commerce/errors.h"
#include "web/websec/origin.h"

#include <chrono>

namespace tavermoss::web::storefront {
namespace {

// The checkout purpose is this prefix plus the posted attempt, so a token verifies only for its
// own attempt; the retry purpose is fixed.
constexpr std::string_view kCheckoutPurposePrefix = "staff-test-checkout:";
constexpr std::string_view kRetryPurpose = "staff-test-checkout-retry";
constexpr std::string_view kAttemptPrefix = "attempt_";
// Each Stripe call may take this long.
constexpr auto kStripeCallTimeout = std::chrono::seconds(15);

// "attempt_" and 24 characters of unpadded URL-safe Base64.
bool validAttempt(std::string_view s) {
  // The prefix plus exactly 24 characters, 32 in all; the suffix is checked because it becomes
  // part of the order ID.
  if (!s.starts_with(kAttemptPrefix) || s.size() != kAttemptPrefix.size() + 24) return false;
  for (char c : s.substr(kAttemptPrefix.size())) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool taxCode(std::string_view s) {
  // "txcd_" followed by eight digits, 13 characters in all.
  if (s.size() != 13 || !s.starts_with("txcd_")) return false;
  for (char c : s.substr(5)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Wrapping ErrProductUnavailable makes storefrontCheckout answer these refusals with the 503
// configuration page instead of a server error.
base::Error incomplete(std::string_view why) { return base::Wrap(base::Error(commerce::ErrProductUnavailable), why); }

}  // namespace

base::Result<void> checkoutLinesAccepted(const std::vector<commerce::ResolvedLine>& lines, bool automaticTax,
                                         const std::vector<std::string>& shippingRateIDs) {
  // Checked without calling the gateway: 1 to 32 lines sharing the first line's billing, each with
  // a positive amount and quantity, a currency and a name.
  if (lines.empty() || lines.size() > kMaxCartLines) return incomplete("web: Checkout line count");
  bool physical = false;
  for (const commerce::ResolvedLine& l : lines) {
    if (l.Billing != lines.front().Billing || l.UnitAmount < 1 || l.Quantity < 1 || l.Currency.empty() ||
        l.ProductName.empty()) {
      return incomplete("web: Checkout line");
    }
    // With automatic tax every line needs an empty StripePriceID, a txcd_ tax code and an
    // exclusive or inclusive tax behavior.
    if (automaticTax && (!l.StripePriceID.empty() || !taxCode(l.TaxCode) ||
                         (l.TaxBehavior != "exclusive" && l.TaxBehavior != "inclusive"))) {
      return incomplete("web: Checkout line cannot use automatic tax");
    }
    physical = physical || l.ProductKind == "physical";
  }
  // One physical line is enough to require one-time billing and 1 to 5 shipping rate IDs, each
  // starting "shr_".
  if (physical) {
    if (lines.front().Billing != "one_time" || shippingRateIDs.empty() || shippingRateIDs.size() > 5) {
      return incomplete("web: Checkout shipping");
    }
    for (const std::string& id : shippingRateIDs) {
      if (id.size() < 4 || !id.starts_with("shr_")) return incomplete("web: Checkout shipping rate");
    }
  }
  return base::Ok();
}

// Renders the storefront page with the given status and an error sentence; used for the 409 and
// 503 answers.
void Storefront::unavailablePage(http::ResponseWriter& w, const http::Request& r, int status, std::string title,
                                 std::string sentence) {
  site::StorefrontView v = newStorefrontView(r, std::move(title));
  v.Error = std::move(sentence);
  storefrontPage(w, r, status, std::move(v));
}

bool Storefront::storefrontCheckout(http::ResponseWriter& w, http::Request& r, const staff& s) {
  // Every check that fails before the cart is resolved gives the same bad request, so the answer
  // does not say which one failed.
  if (!kit_.parseForm(w, r) || !websec::SameOrigin(r, kit_.publicOrigin())) {
    storefrontBadRequest(w);
    return true;
  }
  const base::http::Values& form = r.PostForm();
  const auto attempt = singleFormValue(form, "checkout_attempt");
  const auto& tokens = form.All("csrf_token");
  // The policy box, a well-formed attempt and a single CSRF token bound to that attempt are
  // required before any cart work.
  if (form.Get("accept_policies") != "yes" || !attempt || !validAttempt(*attempt) || tokens.size() != 1 ||
      !authhttp::VerifyCSRF(s.token, std::string(kCheckoutPurposePrefix) + *attempt, tokens.front())) {
    storefrontBadRequest(w);
    return true;
  }
  auto lines = storefrontCartInputs(form);
  if (!lines) {
    storefrontBadRequest(w);
    return true;
  }
  auto resolved = resolveStorefrontCart(r.Context(), *lines);
  if (!resolved) {
    storefrontBadRequest(w);
    return true;
  }
  // The attempt seeds the order ID, so posting the same review form again reaches the same order.
  auto order = createPendingTestOrder(r.Context(), *resolved, *attempt, s.principal);
  if (!order) {
    const base::Error& err = order.error();
    // Sold-out stock maps to 409, configuration and value refusals to 503 with no order placed,
    // anything else to a server error.
    if (err.Is(commerce::ErrInsufficientInventory)) {
      unavailablePage(w, r, 409, "Test Checkout unavailable",
                      "The selected offer changed or sold out. Return to the test store and try again.");
    } else if (err.Is(commerce::ErrProductUnavailable) || err.Is(commerce::ErrInvalidValue)) {
      unavailablePage(w, r, 503, "Test Checkout unavailable",
                      "The staff Checkout configuration is incomplete. No order or payment was created.");
    } else {
      kit_.internalError(w, err);
    }
    return true;
  }
  startTestCheckout(w, r, s, *order);
  return true;
}

bool Storefront::storefrontCheckoutRetry(http::ResponseWriter& w, http::Request& r, const staff& s) {
  // The retry token uses a fixed purpose, since the retry page carries an order ID but no attempt.
  const bool accepted = kit_.parseForm(w, r) && websec::SameOrigin(r, kit_.publicOrigin()) &&
                        r.PostForm().All("csrf_token").size() == 1 &&
                        authhttp::VerifyCSRF(s.token, kRetryPurpose, r.PostForm().Get("csrf_token"));
  if (!accepted) {
    storefrontBadRequest(w);
    return true;
  }
  // Only the signed-in user's pending order can be retried; any other ID gets the not-found page.
  auto order = ownedPendingOrder(r.Context(), kit_, s.principal.User.ID, r.PostForm().Get("order_id"));
  if (!order) {
    kit_.notFound(w, r);
    return true;
  }
  startTestCheckout(w, r, s, *order);
  return true;
}

void Storefront::startTestCheckout(http::ResponseWriter& w, http::Request& r, const staff& s,
                                   const commerce::Order& order) {
  const platform::State& state = *kit_.platform();
  std::string customerID;
  // A missing customer record is not an error: Checkout then opens with an empty CustomerID. Any
  // other lookup failure stops here.
  if (auto customer = state.CommerceStore->CustomerForOrganization(r.Context(), order.OrganizationID)) {
    customerID = customer->StripeCustomerID;
  } else if (!customer.error().Is(commerce::ErrNotFound)) {
    kit_.internalError(w, customer.error());
    return;
  }
  const storefrontPaths& p = kit_.storefront();
  const std::string query = "?order=" + base::url::QueryEscape(order.ID);
  // OperationID comes from the order ID alone and ExpiresAt from the stored CreatedAt, so a retry
  // of one order sends the same request.
  const commerce::stripe::CheckoutRequest request{
      .OperationID = "checkout_" + order.ID,
      .OrderID = order.ID,
      .CustomerID = customerID,
      .CustomerEmail = order.BillingEmail,
      .Lines = order.Lines,
      .SuccessPath = p.complete + query,
      .CancelPath = p.cart + query,
      .ShippingRateIDs = settings_.ShippingRateIDs,
      .AutomaticTax = settings_.TaxMode == "stripe",
      // Fixed by the stored order, so every retry repeats the same parameters.
      .ExpiresAt = order.CreatedAt + kCheckoutLifetime,
  };

  auto opened = [&]() -> base::Result<std::string> {
    // Only the Stripe call runs under the 15-second limit; attaching the session uses the
    // request's own context.
    const base::Context call = r.Context().WithTimeout(kStripeCallTimeout);
    const commerce::stripe::CheckoutSession session = TM_TRY(state.Stripe->CreateCheckout(call, request));
    // The URL is checked before the session is attached, so an unusable URL leaves the order
    // unattached and shows the retry page.
    if (!validStripeCheckoutURL(session.URL)) return base::NewError("web: Stripe returned an invalid Checkout URL");
    TM_TRY(state.CommerceStore->AttachCheckout(r.Context(), order.ID, session.ID, kit_.clock().Now()));
    return session.URL;
  }();
  if (opened) {
    kit_.redirectAfterPost(w, *opened);
    return;
  }
  kit_.logger().Error("start staff test Checkout",
                      {{"user_id", s.principal.User.ID}, {"order_id", order.ID}, {"error", opened.error()}});
  // The retry page needs a token for the fixed retry purpose and the order ID; it answers 503.
  auto token = authhttp::CSRFToken(s.token, kRetryPurpose);
  if (!token) {
    kit_.internalError(w, token.error());
    return;
  }
  site::StorefrontView v = newStorefrontView(r, "Test Checkout unavailable");
  v.IsRetry = true;
  v.CSRFToken = std::move(*token);
  v.OrderID = order.ID;
  v.Error = "Stripe test Checkout could not be opened. The pending order is preserved for an idempotent retry.";
  storefrontPage(w, r, 503, std::move(v));
}

bool Storefront::storefrontComplete(http::ResponseWriter& w, http::Request& r, const staff& s) {
  // A missing order and another user's order both get the not-found page, so others' orders are
  // not revealed.
  auto order = kit_.platform()->CommerceStore->OrderByID(r.Context(), r.Query().Get("order"));
  if (!order || order->UserID != s.principal.User.ID) {
    kit_.notFound(w, r);
    return true;
  }
  site::StorefrontView v = newStorefrontView(r, "Test Checkout returned");
  v.IsComplete = true;
  v.OrderID = order->ID;
  storefrontPage(w, r, 200, std::move(v));
  return true;
}

base::Result<commerce::Order> Storefront::createPendingTestOrder(const base::Context& ctx,
                                                                 const std::vector<commerce::ResolvedLine>& lines,
                                                                 std::string_view attempt,
                                                                 const auth::Principal& principal) {
  // The storefront sells only with tax off or computed by Stripe.
  if (lines.empty() || lines.size() > kMaxCartLines || settings_.TaxMode == "manual" || !validAttempt(attempt)) {
    return base::Error(commerce::ErrProductUnavailable);
  }
  // The order belongs to the user's personal organization; a failed lookup ends the attempt with
  // that error.
  const std::string organizationID = TM_TRY(personalOrganizationID(ctx, kit_, principal.User.ID));
  // "attempt_" plus 24 characters becomes "order_" plus the same 24, so one attempt maps to one
  // order.
  const std::string orderID = "order_" + std::string(attempt.substr(kAttemptPrefix.size()));
  std::int64_t subtotal = 0;
  for (const commerce::ResolvedLine& l : lines) {
    std::int64_t lineTotal = 0;
    // Both each line's product and the running subtotal are checked, e.g. 1250 × 3 adds 3750;
    // overflow gives ErrInvalidValue, shown by the caller as the 503 page.
    if (__builtin_mul_overflow(l.UnitAmount, l.Quantity, &lineTotal) ||
        __builtin_add_overflow(subtotal, lineTotal, &subtotal)) {
      return base::Error(commerce::ErrInvalidValue);
    }
  }
  auto accepted = acceptedPoliciesForLines(ctx, kit_, settings_.Merchant, lines);
  if (!accepted) return base::Error(commerce::ErrProductUnavailable);

  commerce::MerchantSnapshot merchant = settings_.Merchant;
  merchant.AcceptedPolicies = *accepted;
  // The terms, privacy and refund revisions come from the accepted list; a kind missing from it
  // keeps the merchant settings' revision.
  for (const commerce::PolicySnapshot& p : *accepted) {
    if (p.Kind == "terms") merchant.TermsRevision = p.Revision;
    if (p.Kind == "privacy") merchant.PrivacyRevision = p.Revision;
    if (p.Kind == "refund") merchant.RefundRevision = p.Revision;
  }
  // Whole seconds, as the store keeps them: a retry then reads back the very CreatedAt
  // from which this request computed the Checkout expiry.
  const base::Time now = std::chrono::floor<std::chrono::seconds>(kit_.clock().Now());
  const commerce::Order order{
      .ID = orderID,
      .OrganizationID = organizationID,
      .UserID = principal.User.ID,
      .Status = "pending",
      .Currency = lines.front().Currency,
      .Subtotal = subtotal,
      .Tax = 0,
      .Shipping = 0,
      .Total = subtotal,
      .Lines = lines,
      .Merchant = std::move(merchant),
      .BillingEmail = principal.User.Email,
      .CreatedAt = now,
      .UpdatedAt = now,
  };
  if (auto valid = order.Validate(); !valid) {
    return base::Wrap(valid.error(), "web: test Checkout configuration is incomplete");
  }
  // A cart the gateway would always refuse is answered now, before it holds any stock.
  TM_TRY(checkoutLinesAccepted(lines, settings_.TaxMode == "stripe", settings_.ShippingRateIDs));

  // Stock is held for kCheckoutLifetime together with creating the order.
  auto stored = kit_.platform()->CommerceStore->CreateOrderAndReserve(ctx, kCheckoutLifetime, order);
  if (!stored) {
    // The same review form posted again finds the order its attempt already placed.
    if (auto existing = ownedPendingOrder(ctx, kit_, principal.User.ID, orderID)) return *existing;
    // Any other failure, including an order ID that is not this user's pending order, is passed
    // on.
    return stored.error();
  }
  return order;
}

}  // namespace tavermoss::web::storefront
