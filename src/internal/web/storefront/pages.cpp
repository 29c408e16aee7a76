// The browsing steps: the product list, a product page, the add-another-product step and
// the order review (with, on GET, the retry form of the buyer's pending order).
#include "internal/site/order_records.h"
#include "internal/web/commerce_kit.h"
#include "internal/web/storefront/cart_form.h"
#include "internal/web/storefront/lookups.h"
#include "internal/web/storefront/storefront.h"

#include "web/authhttp/csrf.h"
#include "web/commerce/errors.h"
#include "web/websec/origin.h"

#include <limits>
#include <map>

namespace tavermoss::web::storefront {
namespace {

// Purposes bound into the storefront's CSRF tokens, so acceptedPost ties each form's token to its
// own step. The checkout purpose gets the review page's attempt ID appended, which makes that
// token unique to one review.
constexpr std::string_view kCartPurpose = "staff-test-cart";
constexpr std::string_view kCheckoutPurposePrefix = "staff-test-checkout:";
constexpr std::string_view kRetryPurpose = "staff-test-checkout-retry";

// Only support and physical products are sold here; services are not.
bool sellableKind(std::string_view kind) { return kind == "support" || kind == "physical"; }

// Requires both an active status and a sold kind. The index uses only sellableKind, because its
// list already comes from ActiveProducts.
bool sellable(const commerce::Product& p) { return p.Status == "active" && sellableKind(p.Kind); }

// The form-field prefix of cart line n. For example, n = 2 gives "line.2.", and the views carry it
// as FormPrefix.
std::string linePrefix(std::size_t n) { return "line." + std::to_string(n) + "."; }

}  // namespace

// Pairs resolved[i] with posted[i] by index. Each line view takes prices from the resolved line
// and the customer amount from the posted one, and the running total is kept in minor units.
base::Result<std::pair<std::vector<site::StoreCartLineView>, std::int64_t>> storefrontCartView(
    const std::vector<commerce::ResolvedLine>& resolved, const std::vector<commerce::CartLineInput>& posted) {
  // Lines are matched by position, so the two lists must be the same length. An empty cart is
  // refused as well.
  if (resolved.empty() || resolved.size() != posted.size()) return base::Error(commerce::ErrInvalidValue);
  std::vector<site::StoreCartLineView> views;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    const commerce::ResolvedLine& l = resolved[i];
    std::int64_t lineTotal = 0;
    // For example, a UnitAmount of 1250 at Quantity 3 gives a lineTotal of 3750, which is added to
    // total. A product or sum past 64 bits refuses the whole cart instead of wrapping.
    if (__builtin_mul_overflow(l.UnitAmount, l.Quantity, &lineTotal) ||
        __builtin_add_overflow(total, lineTotal, &total)) {
      return base::Error(commerce::ErrInvalidValue);
    }
    // Each view formats its money with its own line's currency.
    views.push_back({
        .ProductID = l.ProductID,
        .VariantID = l.VariantID,
        .PriceID = l.PriceID,
        .Name = l.ProductName,
        .Variant = l.VariantName,
        .Amount = site::formatOrderMoney(l.UnitAmount, l.Currency),
        .LineTotal = site::formatOrderMoney(lineTotal, l.Currency),
        .FormPrefix = linePrefix(i),
        .Quantity = l.Quantity,
        .CustomerAmount = posted[i].CustomerAmount,
        .CustomerSet = posted[i].CustomerAmount > 0,
        .Selections = site::sortedBillingFields(l.Selections),
        .CustomerData = site::sortedBillingFields(l.CustomerData),
    });
  }
  // The total carries no currency; callers format it with the first line's currency.
  return std::pair{std::move(views), total};
}

// The shared frame of every storefront page: its title plus the index, cart, select, checkout and
// retry addresses from the configured paths.
site::StorefrontView Storefront::newStorefrontView(const http::Request& r, std::string title) const {
  const storefrontPaths& p = kit_.storefront();
  site::StorefrontView v;
  v.Page = kit_.pageViewFor(r.Path(), "");
  v.Title = std::move(title);
  v.StoreURL = p.index;
  v.CartURL = p.cart;
  v.SelectURL = p.selectItem;
  v.CheckoutURL = p.checkout;
  v.RetryURL = p.retry;
  return v;
}

// Renders the view as private, no-store HTML, so a page carrying a CSRF token is not kept in
// caches. A render failure becomes the internal-error answer instead of a partial page.
void Storefront::storefrontPage(http::ResponseWriter& w, const http::Request& r, int status,
                                site::StorefrontView view) {
  // The checkout and retry forms are answered with a redirect to Stripe's hosted Checkout.
  if (view.IsCart || view.IsRetry) allowFormTarget(w.Header(), "https://" + std::string(kStripeCheckoutHost));
  auto page = rendered(site::StorefrontPage(std::move(view)), "text/html; charset=utf-8", "private, no-store", true);
  if (!page) {
    kit_.internalError(w, page.error());
    return;
  }
  kit_.writeStatus(w, r, status, *page);
}

// The checks run in order: form parsing, then the same-origin test against the public origin, then
// the token. The first failure stops the rest.
bool Storefront::acceptedPost(http::ResponseWriter& w, http::Request& r, const staff& s, std::string_view purpose) {
  if (!kit_.parseForm(w, r) || !websec::SameOrigin(r, kit_.publicOrigin())) return false;
  const auto& tokens = r.PostForm().All("csrf_token");
  // Exactly one csrf_token field is accepted. A form with none, or with two where one is valid,
  // fails.
  return tokens.size() == 1 && authhttp::VerifyCSRF(s.token, purpose, tokens.front());
}

// The URL is the products address plus the slug and a slash. For example, "/store/products/" and
// "mug" give "/store/products/mug/", which storeRoute serves as a product page.
site::StoreProductView Storefront::storefrontProductSummary(const commerce::Product& p) const {
  return {.ID = p.ID,
          .Slug = p.Slug,
          .Kind = p.Kind,
          .Name = p.Name,
          .Summary = p.Summary,
          .Description = p.Description,
          .URL = kit_.storefront().products + p.Slug + "/"};
}

base::Result<std::vector<site::StoreProductView>> Storefront::activeStorefrontProducts(const base::Context& ctx) {
  // At most 200 active products are fetched, and services are filtered out afterwards, so the list
  // can hold fewer than 200.
  const auto products = TM_TRY(kit_.platform()->CommerceStore->ActiveProducts(ctx, 200));
  std::vector<site::StoreProductView> out;
  for (const commerce::Product& p : products) {
    if (sellableKind(p.Kind)) out.push_back(storefrontProductSummary(p));
  }
  return out;
}

bool Storefront::storefrontIndex(http::ResponseWriter& w, http::Request& r, const staff&) {
  auto products = activeStorefrontProducts(r.Context());
  if (!products) {
    kit_.internalError(w, products.error());
    return true;
  }
  site::StorefrontView v = newStorefrontView(r, "Stripe test store");
  v.IsIndex = true;
  v.Products = std::move(*products);
  storefrontPage(w, r, 200, std::move(v));
  return true;
}

// Builds a product's page: its customer fields and one offer per active price. The offer's form
// prefix comes from the line number, so the add form posts as that cart line.
base::Result<site::StoreProductView> Storefront::storefrontProductDetail(const base::Context& ctx, std::size_t line,
                                                                         const commerce::Product& product) {
  // Line indexes above 31 are refused. storefrontSelect passes the current cart size, which it
  // keeps below kMaxCartLines.
  if (line > 31) return base::Error(commerce::ErrInvalidValue);
  auto& store = *kit_.platform()->CommerceStore;
  site::StoreProductView v = storefrontProductSummary(product);
  for (const commerce::CustomerField& f : product.CustomerFields) {
    v.CustomerFields.push_back({.ID = f.ID,
                                .Label = f.Label,
                                .Kind = f.Kind,
                                .Required = f.Required,
                                .MaxBytes = f.MaxBytes,
                                .Choices = f.Choices});
  }
  // Only active variants are kept, keyed by ID. The std::less<> comparator lets find take the
  // price's VariantID without building a new key.
  std::map<std::string, commerce::Variant, std::less<>> variants;
  // At most 500 variants and 500 prices are read per product.
  for (commerce::Variant& variant : TM_TRY(store.VariantsForProduct(ctx, product.ID, 500))) {
    if (variant.Status == "active") variants.emplace(variant.ID, std::move(variant));
  }
  const auto prices = TM_TRY(store.PricesForProduct(ctx, product.ID, 500));
  for (const commerce::Price& price : prices) {
    if (!price.Active) continue;
    site::StoreOfferView offer{
        .ProductID = product.ID,
        .VariantID = price.VariantID,
        .PriceID = price.ID,
        .Label = product.Name,
        .Amount = site::formatOrderMoney(price.UnitAmount, price.Currency),
        .MinimumAmount = site::formatCents(price.MinimumAmount),
        .MaximumAmount = site::formatCents(price.MaximumAmount),
        .Billing = site::billingLabel(price.Billing),
        .Interval = site::intervalLabel(price.Interval),
        .FormPrefix = linePrefix(line),
        .CustomerSet = price.CustomerSet,
        .Available = true,
        .Selections = {},
    };
    // A variant price draws stock from the variant, and a plain price draws it from the product.
    // The pair picks which inventory record is consulted.
    std::string inventoryMode, stockID;
    if (!price.VariantID.empty()) {
      const auto it = variants.find(price.VariantID);
      // A price whose variant is inactive or absent is dropped entirely, not shown as unavailable.
      if (it == variants.end()) continue;
      offer.Label = it->second.Name;
      offer.Selections = site::sortedBillingFields(it->second.Selections);
      inventoryMode = it->second.Inventory;
      stockID = it->second.ID;
    } else {
      // A product with options is sold through its variants only.
      if (!product.Options.empty()) continue;
      inventoryMode = product.InventoryMode;
      stockID = product.ID;
    }
    // Only finite inventory is checked; any other mode leaves the offer available. A missing stock
    // record counts as none, while any other read error fails the whole page.
    if (inventoryMode == "finite") {
      auto stock = store.InventoryByStockID(ctx, stockID);
      if (stock) {
        offer.Available = stock->Available() > 0;
      } else if (stock.error().Is(commerce::ErrNotFound)) {
        offer.Available = false;
      } else {
        return stock.error();
      }
    }
    // Physical goods need a shipping rate to be offered at Checkout.
    if (product.Kind == "physical" && settings_.ShippingRateIDs.empty()) offer.Available = false;
    // Unavailable offers are still listed, with Available false.
    v.Offers.push_back(std::move(offer));
  }
  return v;
}

void Storefront::storefrontProduct(http::ResponseWriter& w, http::Request& r, const staff& s, std::string_view slug) {
  // Its own check: a product page's method counts only once its address proved well
  // formed, and every address below the products is one row.
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    kit_.methodNotAllowed(w, "GET, HEAD");
    return;
  }
  // Only ErrNotFound becomes the not-found page; any other store error is a 500.
  auto product = kit_.platform()->CommerceStore->ProductBySlug(r.Context(), slug);
  if (!product) {
    if (product.error().Is(commerce::ErrNotFound)) {
      kit_.notFound(w, r);
    } else {
      kit_.internalError(w, product.error());
    }
    return;
  }
  // An inactive product, or one of a kind not sold here, answers exactly like a missing slug.
  if (!sellable(*product)) {
    kit_.notFound(w, r);
    return;
  }
  auto detail = storefrontProductDetail(r.Context(), 0, *product);
  if (!detail) {
    kit_.internalError(w, detail.error());
    return;
  }
  // The page's add form carries a cart-purpose token, the token that storefrontSelect and the cart
  // post check.
  auto token = authhttp::CSRFToken(s.token, kCartPurpose);
  if (!token) {
    kit_.internalError(w, token.error());
    return;
  }
  site::StorefrontView v = newStorefrontView(r, product->Name);
  v.IsProduct = true;
  v.CSRFToken = std::move(*token);
  v.Product = std::move(*detail);
  storefrontPage(w, r, 200, std::move(v));
}

base::Result<std::vector<commerce::ResolvedLine>> Storefront::resolveStorefrontCart(
    const base::Context& ctx, const std::vector<commerce::CartLineInput>& lines) {
  if (lines.empty() || lines.size() > kMaxCartLines) return base::Error(commerce::ErrInvalidValue);
  auto& store = *kit_.platform()->CommerceStore;
  for (const commerce::CartLineInput& line : lines) {
    const commerce::Product product = TM_TRY(store.ProductByID(ctx, line.ProductID));
    if (!sellableKind(product.Kind)) return base::Error(commerce::ErrProductUnavailable);
  }
  return commerce::ResolveCart(ctx, &store, lines);
}

// Shows the next product to add, below the cart the form carried. The posted cart is resolved
// again first, so a cart that no longer resolves is refused before any product is read.
bool Storefront::storefrontSelect(http::ResponseWriter& w, http::Request& r, const staff& s) {
  if (!acceptedPost(w, r, s, kCartPurpose)) {
    storefrontBadRequest(w);
    return true;
  }
  const auto next = singleFormValue(r.PostForm(), "next_product_id");
  auto lines = storefrontCartInputs(r.PostForm());
  // The new line must still get a number of at most 31.
  if (!next || !lines || lines->size() >= kMaxCartLines) {
    storefrontBadRequest(w);
    return true;
  }
  // Here, any resolution failure is a plain 400, unlike the cart review's 422 page.
  auto resolved = resolveStorefrontCart(r.Context(), *lines);
  if (!resolved) {
    storefrontBadRequest(w);
    return true;
  }
  auto product = kit_.platform()->CommerceStore->ProductByID(r.Context(), *next);
  if (!product) {
    if (product.error().Is(commerce::ErrNotFound)) {
      kit_.notFound(w, r);
    } else {
      kit_.internalError(w, product.error());
    }
    return true;
  }
  if (!sellable(*product)) {
    kit_.notFound(w, r);
    return true;
  }
  // The new product's offers take the next free line. For example, with two posted lines its
  // prefix is "line.2.".
  auto detail = storefrontProductDetail(r.Context(), lines->size(), *product);
  if (!detail) {
    kit_.internalError(w, detail.error());
    return true;
  }
  // Only the line views are used here; the total in cart->second is not shown on this page.
  auto cart = storefrontCartView(*resolved, *lines);
  if (!cart) {
    kit_.internalError(w, cart.error());
    return true;
  }
  auto token = authhttp::CSRFToken(s.token, kCartPurpose);
  if (!token) {
    kit_.internalError(w, token.error());
    return true;
  }
  site::StorefrontView v = newStorefrontView(r, product->Name);
  v.IsProduct = true;
  v.CSRFToken = std::move(*token);
  v.Product = std::move(*detail);
  v.CartLines = std::move(cart->first);
  storefrontPage(w, r, 200, std::move(v));
  return true;
}

// On GET or HEAD, shows the retry form of the buyer's pending order. On POST, resolves the posted
// cart into the review page that leads to checkout.
bool Storefront::storefrontCart(http::ResponseWriter& w, http::Request& r, const staff& s) {
  if (r.Method() == "GET" || r.Method() == "HEAD") {
    const std::string orderID = r.Query().Get("order");
    // Without an order parameter there is nothing to retry, so the visitor is sent to the index.
    if (orderID.empty()) {
      kit_.redirectTemporary(w, kit_.storefront().index);
      return true;
    }
    auto order = ownedPendingOrder(r.Context(), kit_, s.principal.User.ID, orderID);
    if (!order) {
      // Every failure of ownedPendingOrder, a store read error included, answers with the
      // not-found page.
      kit_.notFound(w, r);
      return true;
    }
    auto token = authhttp::CSRFToken(s.token, kRetryPurpose);
    if (!token) {
      kit_.internalError(w, token.error());
      return true;
    }
    site::StorefrontView v = newStorefrontView(r, "Retry test Checkout");
    v.IsRetry = true;
    v.CSRFToken = std::move(*token);
    v.OrderID = order->ID;
    storefrontPage(w, r, 200, std::move(v));
    return true;
  }
  if (!acceptedPost(w, r, s, kCartPurpose)) {
    storefrontBadRequest(w);
    return true;
  }
  auto lines = storefrontCartInputs(r.PostForm());
  if (!lines) {
    storefrontBadRequest(w);
    return true;
  }
  auto resolved = resolveStorefrontCart(r.Context(), *lines);
  // A cart that no longer resolves gets a 422 page with a message rather than a bare 400.
  if (!resolved) {
    site::StorefrontView v = newStorefrontView(r, "Review test order");
    v.Error = "The selected offer is no longer available. Return to the test store and try again.";
    storefrontPage(w, r, 422, std::move(v));
    return true;
  }
  // A fresh attempt ID per review. It goes into the checkout token's purpose and into the page as
  // CheckoutAttempt.
  auto attempt = randomOpaqueID(kit_.random(), "attempt_");
  if (!attempt) {
    kit_.internalError(w, attempt.error());
    return true;
  }
  auto checkoutToken = authhttp::CSRFToken(s.token, std::string(kCheckoutPurposePrefix) + *attempt);
  if (!checkoutToken) {
    kit_.internalError(w, checkoutToken.error());
    return true;
  }
  auto cart = storefrontCartView(*resolved, *lines);
  if (!cart) {
    kit_.internalError(w, cart.error());
    return true;
  }
  // Missing policy setup ends the review with a 503 before anything is stored.
  auto policies = acceptedPoliciesForLines(r.Context(), kit_, settings_.Merchant, *resolved);
  if (!policies) {
    site::StorefrontView v = newStorefrontView(r, "Test Checkout unavailable");
    v.Error = "The staff Checkout policy configuration is incomplete. No order or payment was created.";
    storefrontPage(w, r, 503, std::move(v));
    return true;
  }
  // A second token with the cart purpose, so the review page's add-product forms still pass
  // storefrontSelect.
  auto cartToken = authhttp::CSRFToken(s.token, kCartPurpose);
  if (!cartToken) {
    kit_.internalError(w, cartToken.error());
    return true;
  }
  // The product list lets the review page offer more products to add.
  auto products = activeStorefrontProducts(r.Context());
  if (!products) {
    kit_.internalError(w, products.error());
    return true;
  }
  site::StorefrontView v = newStorefrontView(r, "Review test order");
  v.IsCart = true;
  v.CSRFToken = std::move(*checkoutToken);
  v.CartCSRFToken = std::move(*cartToken);
  v.Products = std::move(*products);
  v.CartLines = std::move(cart->first);
  v.Policies = site::commercePolicyViews(*policies);
  v.CheckoutAttempt = std::move(*attempt);
  // Cart resolution keeps every line in the first line's currency.
  v.Total = site::formatOrderMoney(cart->second, resolved->front().Currency);
  storefrontPage(w, r, 200, std::move(v));
  return true;
}

}  // namespace tavermoss::web::storefront
