// The account's billing pages: the orders a person placed with the subscriptions of their
// personal organization, the hand-over to Stripe's hosted billing portal, and the durable
// record of one order. They work in every payment mode; only the portal needs the gateway.
// The account area's router sends its billing addresses here, each behind its own gate.
#pragma once

#include "base/error/error.h"
#include "internal/site/commerce_views.h"
#include "internal/web/kit.h"
#include "web/commerce/order.h"

#include <string_view>

namespace tavermoss::web::accountpages {

// Stripe's billing-portal host: the only host whose portal addresses are followed.
inline constexpr std::string_view kStripePortalHost = "billing.stripe.com";

// Whether an address Stripe gave for the portal may be followed: https, exactly the portal
// host without a port, no user information, a path under "/p/session/", no fragment.
bool validStripePortalURL(std::string_view address);

class Billing {
 public:
  explicit Billing(RequestKit& kit) : kit_(kit) {}
  Billing(const Billing&) = delete;
  Billing& operator=(const Billing&) = delete;

  // GET and HEAD of /account/billing/.
  bool accountBilling(http::ResponseWriter& w, http::Request& r);
  // POST of /account/billing/portal.
  bool accountBillingPortal(http::ResponseWriter& w, http::Request& r);
  // GET and HEAD of /account/orders/<id>/, for an identifier the router accepted.
  void accountOrder(http::ResponseWriter& w, http::Request& r, std::string_view id);

 private:
  // The Stripe customer bound to the user's personal organization; commerce::ErrNotFound
  // when there is no such organization or no binding.
  base::Result<commerce::Customer> personalStripeCustomer(const base::Context& ctx, std::string_view userID) const;
  void billingPage(http::ResponseWriter& w, const http::Request& r, int status, site::BillingView view) const;
  void plainAnswer(http::ResponseWriter& w, std::string_view text, int status) const;

  RequestKit& kit_;
};

}  // namespace tavermoss::web::accountpages
