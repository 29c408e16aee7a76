// The view records of the staff test storefront and of the account's billing and order
// pages: plain values that the handlers fill per request and the two page templates read.
// Every text here is already what people read (money as "USD 12.50", statuses as labels).
#pragma once

#include "internal/site/chrome.h"
#include "vintra/component.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tavermoss::site {

// One label-value row of a definition list: a selection, a customer answer.
struct BillingFieldView {
  std::string Label{};
  std::string Value{};
};

// One accepted policy revision.
struct CommercePolicyView {
  std::string Label{};
  std::string Revision{};
  std::string URL{};
};

// ---- storefront ----

struct StoreOfferView {
  std::string ProductID{};
  std::string VariantID{};  // empty for a product-level price
  std::string PriceID{};
  std::string Label{};  // the variant's name, else the product's
  std::string Amount{};
  // The price's bounds as plain decimals of whole units ("5.00"), without currency.
  std::string MinimumAmount{};
  std::string MaximumAmount{};
  std::string Billing{};
  std::string Interval{};
  std::string FormPrefix{};  // "line.<n>." of the line this offer's form fills
  bool CustomerSet = false;
  bool Available = false;
  std::vector<BillingFieldView> Selections{};  // the variant's option choices
};

struct StoreCustomerFieldView {
  std::string ID{};
  std::string Label{};
  std::string Kind{};  // "text", "select" or "checkbox"
  bool Required = false;
  std::int64_t MaxBytes = 0;
  std::vector<std::string> Choices{};
};

struct StoreProductView {
  std::string ID{};
  std::string Slug{};
  std::string Kind{};
  std::string Name{};
  std::string Summary{};
  std::string Description{};
  std::string URL{};  // the product page
  std::vector<StoreOfferView> Offers{};
  std::vector<StoreCustomerFieldView> CustomerFields{};
};

struct StoreCartLineView {
  std::string ProductID{};
  std::string VariantID{};
  std::string PriceID{};
  std::string Name{};
  std::string Variant{};
  std::string Amount{};
  std::string LineTotal{};
  std::string FormPrefix{};
  std::int64_t Quantity = 0;
  std::int64_t CustomerAmount = 0;  // minor units the form carried
  bool CustomerSet = false;
  std::vector<BillingFieldView> Selections{};
  std::vector<BillingFieldView> CustomerData{};
};

// One storefront page; at most one of the flags is set, and the error pages set none (or
// IsRetry, when Checkout could not be opened).
struct StorefrontView {
  PageView Page{};
  std::string Title{};
  std::string StoreURL{};
  std::string CartURL{};
  std::string SelectURL{};
  std::string CheckoutURL{};
  std::string RetryURL{};
  std::string CSRFToken{};
  std::string CartCSRFToken{};
  std::string Error{};
  bool IsIndex = false;
  bool IsProduct = false;
  bool IsCart = false;
  bool IsRetry = false;
  bool IsComplete = false;
  std::vector<StoreProductView> Products{};
  StoreProductView Product{};
  std::vector<StoreCartLineView> CartLines{};
  std::vector<CommercePolicyView> Policies{};
  std::string OrderID{};
  std::string CheckoutAttempt{};
  std::string Total{};
};

// The one page template of the storefront. Every form carries all lines of the cart so far
// in hidden fields, in the cart form's numbered shape.
vintra::ComponentFunc StorefrontPage(StorefrontView v);

// ---- billing and orders ----

struct BillingOrderSummaryView {
  std::string ID{};
  std::string URL{};
  std::string Status{};
  std::string Total{};
  std::string Created{};
  std::string Updated{};
  std::int64_t LineCount = 0;
};

struct BillingSubscriptionView {
  std::string ID{};
  std::string Status{};
  std::string Amount{};
  std::string Interval{};
  std::string PeriodStart{};
  std::string PeriodEnd{};
  std::string Updated{};
  bool CancelAtPeriodEnd = false;
};

struct BillingLineView {
  std::string ProductName{};
  std::string VariantName{};
  std::string SKU{};
  std::string UnitAmount{};
  std::string LineTotal{};
  std::string Billing{};
  std::string Interval{};
  std::int64_t Quantity = 0;
  std::vector<BillingFieldView> Selections{};
  std::vector<BillingFieldView> CustomerData{};
};

// One order as the buyer and staff read it.
struct BillingOrderView {
  std::string ID{};
  std::string Status{};
  std::string Currency{};
  std::string Created{};
  std::string Updated{};
  std::string Subtotal{};
  std::string Tax{};
  std::string Shipping{};
  std::string Total{};
  std::string BillingEmail{};
  std::string ReceiptURL{};
  std::string SubscriptionID{};
  std::string TrackingCarrier{};
  std::string TrackingNumber{};
  std::string MerchantLegalName{};
  std::string MerchantOperatingName{};
  std::string MerchantAddress{};
  std::string TermsRevision{};
  std::string PrivacyRevision{};
  std::string RefundRevision{};
  std::vector<std::string> BillingAddress{};
  std::vector<std::string> ShippingAddress{};
  std::vector<BillingLineView> Lines{};
  std::vector<CommercePolicyView> Policies{};
};

struct BillingView {
  PageView Page{};
  std::string Title{};
  std::vector<BillingOrderSummaryView> Orders{};
  std::vector<BillingSubscriptionView> Subscriptions{};
  BillingOrderView Order{};
  bool IsDetail = false;
  bool PortalAvailable = false;
  std::string PortalCSRFToken{};
};

// The account's order list (with subscriptions and the portal form) or one order record.
vintra::ComponentFunc BillingPage(BillingView v);

}  // namespace tavermoss::site
