/*
 * Serves the signed-in person's billing list, the hand-over to Stripe's hosted billing portal and
 * the record of one order. Each handler first asks kit_.signedInOrToSignIn for a principal, which
 * answers a signed-out visitor itself. It then reads the stores from kit_.platform() and answers
 * 500 when one is missing. The list mints a CSRF token bound to the session cookie and
 * kPortalPurpose. accountBillingPortal verifies that same pairing before calling Stripe and
 * follows the returned address only when validStripePortalURL accepts it. An order is looked up by
 * identifier alone and shown only when its user is the principal.
 */
#include "internal/web/accountpages/billing.h"

#include "base/timefmt/timefmt.h"
#include "base/url/url.h"
#include "internal/site/order_records.h"
#include "internal/web/commerce_kit.h"
#include "web/authhttp/cookie.h"
#include "web/authhttp/csrf.h"
#include "web/commerce/errors.h"
#include "web/websec/origin.h"

#include <chrono>

namespace tavermoss::web::accountpages {
namespace {

// Minted in accountBilling and verified in accountBillingPortal; if the two purposes differed,
// every portal post would fail.
constexpr std::string_view kPortalPurpose = "billing-portal";
constexpr std::string_view kBillingPath = "/account/billing/";
// Applied to the request's context below, so the Stripe call also ends if the request does.
constexpr auto kPortalCallTimeout = std::chrono::seconds(10);

// Every shown time goes through this UTC format, so the list and the detail page agree.
std::string humanAccountTime(base::Time t) { return base::timefmt::FormatDateTimeUTC(t); }

}  // namespace

// The host is compared exactly, so a subdomain of the portal host or an explicit port such as :443
// fails. The escaped path must start with "/p/session/", so "/p/sessions/" fails. Both the decoded
// and the raw fragment must be empty. An upper-case scheme passes, as the tests show, because the
// parsed scheme compares equal to "https".
bool validStripePortalURL(std::string_view address) {
  auto u = base::url::Parse(address);
  return u && u->scheme == "https" && u->host == kStripePortalHost && !u->user &&
         u->EscapedPath().starts_with("/p/session/") && u->fragment.empty() && u->rawFragment.empty();
}

void Billing::plainAnswer(http::ResponseWriter& w, std::string_view text, int status) const {
  // Set before WriteError writes the body, since headers cannot change after that.
  w.Header().Set("Cache-Control", "no-store");
  http::WriteError(w, text, status);
}

void Billing::billingPage(http::ResponseWriter& w, const http::Request& r, int status, site::BillingView view) const {
  // The portal form is answered with a redirect to Stripe's billing portal.
  if (view.PortalAvailable) allowFormTarget(w.Header(), "https://" + std::string(kStripePortalHost));
  // Uses the same private, no-store caching as the other account pages; a render failure answers
  // 500.
  auto page = rendered(site::BillingPage(std::move(view)), "text/html; charset=utf-8", "private, no-store", true);
  if (!page) {
    kit_.internalError(w, page.error());
    return;
  }
  kit_.writeStatus(w, r, status, *page);
}

base::Result<commerce::Customer> Billing::personalStripeCustomer(const base::Context& ctx,
                                                                 std::string_view userID) const {
  const platform::State* state = kit_.platform();
  // Any missing store ends the lookup with a plain error, which callers answer with 500 because it
  // is not ErrNotFound.
  if (state == nullptr || !state->Organizations || !state->AuthStore || !state->CommerceStore) {
    return base::NewError("web: billing dependencies unavailable");
  }
  // TM_TRY returns personalOrganizationID's error unchanged. That includes ErrNotFound for no
  // personal organization and the error for more than one active one.
  const std::string organizationID = TM_TRY(personalOrganizationID(ctx, kit_, userID));
  return state->CommerceStore->CustomerForOrganization(ctx, organizationID);
}

bool Billing::accountBilling(http::ResponseWriter& w, http::Request& r) {
  // A signed-out visitor has already been sent to sign in (302 to /login/ in the tests), so the
  // request is handled.
  const auto principal = kit_.signedInOrToSignIn(w, r);
  if (!principal) return true;
  const platform::State* state = kit_.platform();
  if (state == nullptr || !state->CommerceStore) {
    kit_.internalError(w, base::NewError("web: commerce store unavailable"));
    return true;
  }
  const std::string& userID = principal->User.ID;
  // At most 200 orders. With 250 on record the tests see the newest 200, newest first, so that
  // order comes from the store.
  auto orders = state->CommerceStore->OrdersForUser(r.Context(), userID, 200);
  if (!orders) {
    kit_.internalError(w, orders.error());
    return true;
  }
  site::BillingView v;
  v.Page = kit_.pageViewFor(r.Path(), "");
  v.Title = "Billing and orders";
  for (const commerce::Order& o : *orders) {
    // Each row links to the canonical slashed address, which accountOrders serves without a
    // redirect.
    v.Orders.push_back({.ID = o.ID,
                        .URL = "/account/orders/" + o.ID + "/",
                        .Status = site::orderStatusLabel(o.Status),
                        .Total = site::formatOrderMoney(o.Total, o.Currency),
                        .Created = humanAccountTime(o.CreatedAt),
                        .Updated = humanAccountTime(o.UpdatedAt),
                        .LineCount = static_cast<std::int64_t>(o.Lines.size())});
  }
  // Having no personal organization is normal: the page lists orders without subscriptions. Any
  // other failure, such as two active personal organizations, answers 500.
  auto organization = personalOrganizationID(r.Context(), kit_, userID);
  if (organization) {
    auto subscriptions = state->CommerceStore->SubscriptionsForOrganization(r.Context(), *organization, 100);
    if (!subscriptions) {
      kit_.internalError(w, subscriptions.error());
      return true;
    }
    for (const commerce::Subscription& s : *subscriptions) {
      v.Subscriptions.push_back({.ID = s.ID,
                                 .Status = site::subscriptionStatusLabel(s.Status),
                                 .Amount = site::formatOrderMoney(s.Amount, s.Currency),
                                 .Interval = site::intervalLabel(s.Interval),
                                 .PeriodStart = humanAccountTime(s.CurrentPeriodStart),
                                 .PeriodEnd = humanAccountTime(s.CurrentPeriodEnd),
                                 .Updated = humanAccountTime(s.UpdatedAt),
                                 .CancelAtPeriodEnd = s.CancelAtPeriodEnd});
    }
  } else if (!organization.error().Is(commerce::ErrNotFound)) {
    kit_.internalError(w, organization.error());
    return true;
  }
  // The portal section exists only when there is a gateway; without a bound customer it is quietly
  // left off.
  if (state->Stripe) {
    auto customer = personalStripeCustomer(r.Context(), userID);
    if (customer) {
      // The principal came from the context, but the portal token needs the session cookie itself;
      // without the cookie the visitor is sent to sign in.
      auto token = authhttp::SessionToken(r, authhttp::SessionCookie());
      if (!token) {
        kit_.redirectTemporary(w, "/login/");
        return true;
      }
      auto csrf = authhttp::CSRFToken(*token, kPortalPurpose);
      if (!csrf) {
        kit_.internalError(w, csrf.error());
        return true;
      }
      v.PortalCSRFToken = std::move(*csrf);
      // A customer whose Stripe customer ID is empty keeps the form hidden, even though a token
      // was minted.
      v.PortalAvailable = !customer->StripeCustomerID.empty();
    } else if (!customer.error().Is(commerce::ErrNotFound)) {
      kit_.internalError(w, customer.error());
      return true;
    }
  }
  billingPage(w, r, 200, std::move(v));
  return true;
}

bool Billing::accountBillingPortal(http::ResponseWriter& w, http::Request& r) {
  const auto principal = kit_.signedInOrToSignIn(w, r);
  if (!principal) return true;
  const platform::State* state = kit_.platform();
  // Checked before the form, so without a gateway even a post with a bogus token answers 503.
  if (state == nullptr || !state->Stripe) {
    plainAnswer(w, "billing portal unavailable", 503);
    return true;
  }
  const auto token = authhttp::SessionToken(r, authhttp::SessionCookie());
  // Every refusal gets the same 400: no session cookie, an unparsed form, a foreign origin, zero
  // or several csrf_token fields, or a token of another session or purpose. The chain stops at the
  // first failure, and the form is parsed before PostForm is read.
  const bool accepted = token && kit_.parseForm(w, r) && websec::SameOrigin(r, kit_.publicOrigin()) &&
                        r.PostForm().All("csrf_token").size() == 1 &&
                        authhttp::VerifyCSRF(*token, kPortalPurpose, r.PostForm().Get("csrf_token"));
  if (!accepted) {
    plainAnswer(w, "invalid request", 400);
    return true;
  }
  auto customer = personalStripeCustomer(r.Context(), principal->User.ID);
  if (!customer) {
    // A person without a bound customer has no portal to open: 404, not a server error.
    if (customer.error().Is(commerce::ErrNotFound)) {
      kit_.notFound(w, r);
    } else {
      kit_.internalError(w, customer.error());
    }
    return true;
  }
  // A fresh key for each post, passed to CreatePortal; in the tests two posts never share one.
  auto key = kit_.randomOpaqueID("portal_");
  if (!key) {
    kit_.internalError(w, key.error());
    return true;
  }
  const base::Context call = r.Context().WithTimeout(kPortalCallTimeout);
  // kBillingPath is passed as the return path of the portal session.
  auto address = state->Stripe->CreatePortal(call, *key, customer->StripeCustomerID, kBillingPath);
  if (!address) {
    // Any Stripe failure, a timeout included, answers the same 503 as a missing gateway.
    plainAnswer(w, "billing portal unavailable", 503);
    return true;
  }
  if (!validStripePortalURL(*address)) {
    // An address outside the portal rule is never followed and is treated as a server fault.
    kit_.internalError(w, base::NewError("web: Stripe returned an invalid billing portal URL"));
    return true;
  }
  // A redirect after the post; the tests see 303.
  kit_.redirectAfterPost(w, *address);
  return true;
}

void Billing::accountOrder(http::ResponseWriter& w, http::Request& r, std::string_view id) {
  // Its own check: an order page's method counts only once its address proved well formed,
  // and every address below "/account/orders/" is one row.
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    kit_.methodNotAllowed(w, "GET, HEAD");
    return;
  }
  const auto principal = kit_.signedInOrToSignIn(w, r);
  if (!principal) return;
  const platform::State* state = kit_.platform();
  if (state == nullptr || !state->CommerceStore) {
    kit_.internalError(w, base::NewError("web: commerce store unavailable"));
    return;
  }
  // Looked up by identifier alone, so ownership is checked separately below.
  auto order = state->CommerceStore->OrderByID(r.Context(), id);
  if (!order) {
    if (order.error().Is(commerce::ErrNotFound)) {
      kit_.notFound(w, r);
    } else {
      kit_.internalError(w, order.error());
    }
    return;
  }
  // Another person's order, also one placed for the same organization, is never shown and
  // answers exactly as a missing one.
  if (order->UserID != principal->User.ID) {
    kit_.notFound(w, r);
    return;
  }
  site::BillingView v;
  // IsDetail together with Order switches the shared billing page to the record of one order.
  v.Page = kit_.pageViewFor(r.Path(), "");
  v.Title = "Order " + order->ID;
  v.Order = site::billingOrderView(*order);
  v.IsDetail = true;
  billingPage(w, r, 200, std::move(v));
}

}  // namespace tavermoss::web::accountpages
