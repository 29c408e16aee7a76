// The staff test storefront under its configured slug (the addresses of
// storefront_paths.h). It opens only to signed-in staff who manage the catalog, while
// payments run in test mode with a gateway; every refusal is the ordinary not-found page,
// so nothing tells a refused visitor that a storefront exists.
//
// No cart is kept on the server: every form carries the whole cart (cart_form.h) and every
// step resolves it again against the current catalog. Only the checkout post stores
// anything: a pending order with its stock holds, in one transaction, before the buyer is
// sent to Stripe's hosted Checkout. The storefront never marks an order paid; the
// reconciliation worker does, from Stripe's signed events.
#pragma once

#include "base/error/error.h"
#include "internal/commerceadmin/settings.h"
#include "internal/site/commerce_views.h"
#include "internal/web/kit.h"
#include "internal/web/routes.h"
#include "internal/web/storefront_paths.h"
#include "web/auth/auth.h"
#include "web/commerce/cart.h"
#include "web/commerce/merchant.h"
#include "web/commerce/order.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::web::storefront {

// Stripe's hosted Checkout host: the only host whose Checkout addresses the storefront follows.
inline constexpr std::string_view kStripeCheckoutHost = "checkout.stripe.com";

// A Checkout session ends, and the order's stock is held, this long after the order was
// made. Stripe refuses a session that expires sooner than 30 minutes after its creation,
// and the session is always created after the order, so the two share a longer span;
// the buyer's retry window stays at 30 minutes (kRetryWindow).
inline constexpr std::chrono::minutes kCheckoutLifetime{60};

// "prefix" followed by 18 random bytes in unpadded URL-safe Base64 (24 characters).
base::Result<std::string> randomOpaqueID(base::Random& random, std::string_view prefix);

// Whether an address Stripe gave for Checkout may be followed: https, exactly Stripe's
// Checkout host without a port, no user information, a path under "/c/pay/".
bool validStripeCheckoutURL(std::string_view address);

// The check the gateway makes of a Checkout request's lines, made before an order is
// stored so that a cart the gateway would always refuse stores nothing.
base::Result<void> checkoutLinesAccepted(const std::vector<commerce::ResolvedLine>& lines, bool automaticTax,
                                         const std::vector<std::string>& shippingRateIDs);

// The cart line views of the resolved lines (with what each posted line carried) and the
// total in minor units; ErrInvalidValue for lists of other or no length, or a sum past
// 64 bits.
base::Result<std::pair<std::vector<site::StoreCartLineView>, std::int64_t>> storefrontCartView(
    const std::vector<commerce::ResolvedLine>& resolved, const std::vector<commerce::CartLineInput>& posted);

class Storefront {
 public:
  Storefront(RequestKit& kit, commerceadmin::Settings settings);
  Storefront(const Storefront&) = delete;
  Storefront& operator=(const Storefront&) = delete;

  // Answers the base address and every path under the index; false, having written
  // nothing, for any other path.
  bool storeRoute(http::ResponseWriter& w, http::Request& r);

  const Routes& routes() const { return routes_; }
  const commerceadmin::Settings& settings() const { return settings_; }

 private:
  struct staff {
    std::string token;  // the session token, the secret of the storefront's CSRF tokens
    auth::Principal principal;
  };

  // The storefront's table: the exact addresses, the product pages, then the rest of the
  // storefront. The request log names a slashless form by the address it redirects to.
  static std::vector<Route<Storefront, const staff&>> table(const storefrontPaths& p);

  // The staff guard: the session token and principal, or nothing once the request has been
  // answered (the not-found page, or 500 when authorization itself failed).
  std::optional<staff> staffTestStorePrincipal(http::ResponseWriter& w, http::Request& r);
  void storefrontBadRequest(http::ResponseWriter& w) const;

  // Browsing (pages.cpp).
  bool storefrontIndex(http::ResponseWriter& w, http::Request& r, const staff& s);
  // Every path below the products: a product page, its slash redirect, or the not-found page.
  bool storefrontProducts(http::ResponseWriter& w, http::Request& r, const staff& s);
  base::Result<std::vector<site::StoreProductView>> activeStorefrontProducts(const base::Context& ctx);
  site::StoreProductView storefrontProductSummary(const commerce::Product& p) const;
  void storefrontProduct(http::ResponseWriter& w, http::Request& r, const staff& s, std::string_view slug);
  base::Result<site::StoreProductView> storefrontProductDetail(const base::Context& ctx, std::size_t line,
                                                               const commerce::Product& product);
  bool storefrontSelect(http::ResponseWriter& w, http::Request& r, const staff& s);
  bool storefrontCart(http::ResponseWriter& w, http::Request& r, const staff& s);
  base::Result<std::vector<commerce::ResolvedLine>> resolveStorefrontCart(
      const base::Context& ctx, const std::vector<commerce::CartLineInput>& lines);
  // A post of the storefront's forms: parsed, same-origin and carrying the token of purpose.
  bool acceptedPost(http::ResponseWriter& w, http::Request& r, const staff& s, std::string_view purpose);
  site::StorefrontView newStorefrontView(const http::Request& r, std::string title) const;
  void storefrontPage(http::ResponseWriter& w, const http::Request& r, int status, site::StorefrontView view);

  // Checkout (checkout.cpp).
  bool storefrontCheckout(http::ResponseWriter& w, http::Request& r, const staff& s);
  bool storefrontCheckoutRetry(http::ResponseWriter& w, http::Request& r, const staff& s);
  void startTestCheckout(http::ResponseWriter& w, http::Request& r, const staff& s, const commerce::Order& order);
  bool storefrontComplete(http::ResponseWriter& w, http::Request& r, const staff& s);
  base::Result<commerce::Order> createPendingTestOrder(const base::Context& ctx,
                                                       const std::vector<commerce::ResolvedLine>& lines,
                                                       std::string_view attempt, const auth::Principal& principal);
  void unavailablePage(http::ResponseWriter& w, const http::Request& r, int status, std::string title,
                       std::string sentence);

  RequestKit& kit_;
  const commerceadmin::Settings settings_;
  const RouteTable<Storefront, const staff&> routes_;
};

// Every handler gets the signed-in staff the guard found. The base address is the index's
// slashless form; its own row gives it its policy and navigation key and names it in the
// request log by the index.
inline std::vector<Route<Storefront, const Storefront::staff&>> Storefront::table(const storefrontPaths& p) {
  return {
      {.path = p.baseNoSlash, .policy = Policy::Form, .nav = "storefront", .log = Log::Text, .label = p.index},
      {.path = p.index,
       .slashless = true,
       .methods = {Method::Get, Method::Head},
       .serve = &Storefront::storefrontIndex},
      {.path = p.selectItem, .slashless = true, .methods = {Method::Post}, .serve = &Storefront::storefrontSelect},
      {.path = p.cart,
       .slashless = true,
       .methods = {Method::Get, Method::Head, Method::Post},
       .serve = &Storefront::storefrontCart},
      {.path = p.checkout, .slashless = true, .methods = {Method::Post}, .serve = &Storefront::storefrontCheckout},
      {.path = p.retry, .slashless = true, .methods = {Method::Post}, .serve = &Storefront::storefrontCheckoutRetry},
      {.path = p.complete,
       .slashless = true,
       .methods = {Method::Get, Method::Head},
       .serve = &Storefront::storefrontComplete},
      {.path = p.products, .match = Match::Below, .serve = &Storefront::storefrontProducts},
      {.path = p.index, .match = Match::Below, .policy = Policy::Form, .nav = "storefront"},
  };
}

}  // namespace tavermoss::web::storefront
