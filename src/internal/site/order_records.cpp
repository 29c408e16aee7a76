/*
 * Turns stored commerce records into display text: money amounts with their currency, labels for
 * status, reason, policy, billing and interval words, address lines, and the full order record
 * view. The label functions share one lookup over small tables and fall back to a fixed word for
 * anything not listed, so unknown stored values still render. billingOrderView puts these
 * together, formatting each amount with its own currency and building the addresses, lines and
 * policies through the helpers above it.
 */
#include "internal/site/order_records.h"

#include "base/text/text.h"
#include "base/timefmt/timefmt.h"

#include <fmt/format.h>

namespace tavermoss::site {
namespace {

// Pairs a stored word with the text shown for it.
struct label {
  std::string_view stored;
  std::string_view shown;
};

// Scans the table in order and returns the first match; a word not in the table, the empty word
// included, gets the fallback.
template <std::size_t N>
std::string lookup(const label (&table)[N], std::string_view word, std::string_view otherwise) {
  for (const label& l : table) {
    if (l.stored == word) return std::string(l.shown);
  }
  return std::string(otherwise);
}

// Only ASCII a to z change; every other byte stays, so "usd" becomes "USD" and non-ASCII text
// passes through unchanged.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string humanAccountTime(base::Time t) { return base::timefmt::FormatDateTimeUTC(t); }

}  // namespace

std::string formatCents(std::int64_t amount) {
  // Amounts shown are never negative; a negative one keeps its sign in front.
  const bool negative = amount < 0;
  // The magnitude is taken in unsigned arithmetic, so even the most negative int64 is negated
  // without signed overflow.
  const auto magnitude = negative ? 0 - static_cast<std::uint64_t>(amount) : static_cast<std::uint64_t>(amount);
  // Whole units, then cents padded to two digits: 123456 gives "1234.56", 5 gives "0.05" and -5
  // gives "-0.05".
  return fmt::format("{}{}.{:02d}", negative ? "-" : "", magnitude / 100, magnitude % 100);
}

std::string formatOrderMoney(std::int64_t amount, std::string_view currency) {
  // For example 123456 with "usd" gives "USD 1234.56"; the currency text itself is not checked.
  return upper(currency) + " " + formatCents(amount);
}

std::string orderStatusLabel(std::string_view status) {
  static constexpr label table[] = {{"pending", "Pending"},
                                    {"paid", "Paid"},
                                    {"packing", "Packing"},
                                    {"fulfilled", "Fulfilled"},
                                    {"refund_pending", "Refund pending"},
                                    {"cancelled", "Cancelled"},
                                    {"refunded", "Refunded"}};
  // Statuses not in the table read "Unknown".
  return lookup(table, status, "Unknown");
}

std::string subscriptionStatusLabel(std::string_view status) {
  static constexpr label table[] = {{"active", "Active"},         {"paused", "Paused"},
                                    {"unpaid", "Unpaid"},         {"canceled", "Cancelled"},
                                    {"past_due", "Past due"},     {"trialing", "Trialing"},
                                    {"incomplete", "Incomplete"}, {"incomplete_expired", "Incomplete and expired"}};
  return lookup(table, status, "Unknown");
}

std::string refundStatusLabel(std::string_view status) {
  static constexpr label table[] = {{"requested", "Queued"},
                                    {"pending", "Pending at Stripe"},
                                    {"requires_action", "Requires action"},
                                    {"succeeded", "Succeeded"},
                                    {"failed", "Failed"},
                                    {"canceled", "Cancelled"}};
  return lookup(table, status, "Unknown");
}

std::string refundReasonLabel(std::string_view reason) {
  static constexpr label table[] = {
      {"duplicate", "Duplicate"}, {"fraudulent", "Fraudulent"}, {"requested_by_customer", "Requested by customer"}};
  return lookup(table, reason, "Unknown");
}

std::string commercePolicyLabel(std::string_view kind) {
  static constexpr label table[] = {{"terms", "Terms of sale"},
                                    {"refund", "Refund policy"},
                                    {"privacy", "Privacy policy"},
                                    {"shipping", "Shipping policy"},
                                    {"cancellation", "Cancellation policy"},
                                    {"subscription", "Subscription policy"}};
  return lookup(table, kind, "Policy");
}

// Anything but exactly "recurring", the empty string included, reads "One-time".
std::string billingLabel(std::string_view billing) { return billing == "recurring" ? "Recurring" : "One-time"; }

std::string intervalLabel(std::string_view interval) {
  if (interval == "year") return "Annual";
  if (interval == "month") return "Monthly";
  // Any other interval gives an empty string, which the line rows treat as no interval.
  return {};
}

std::vector<BillingFieldView> sortedBillingFields(const std::map<std::string, std::string>& fields) {
  // std::map orders its keys by byte already.
  std::vector<BillingFieldView> out;
  out.reserve(fields.size());
  // Each map key occurs once, so there is exactly one row per key.
  for (const auto& [key, value] : fields) out.push_back({.Label = key, .Value = value});
  return out;
}

std::vector<std::string> billingAddressLines(std::string_view name, std::string_view line1, std::string_view line2,
                                             std::string_view city, std::string_view region,
                                             std::string_view postalCode, std::string_view country) {
  // A missing name drops the whole address, even when the other parts are set.
  if (name.empty()) return {};
  // The first street line is kept even when empty and the second only when set, so a named address
  // has four or five lines.
  std::vector<std::string> lines{std::string(name), std::string(line1)};
  if (!line2.empty()) lines.emplace_back(line2);
  // For example "Berlin", "BE" and "10115" give "Berlin, BE 10115"; the joined text is then
  // trimmed before it is stored.
  const std::string place = fmt::format("{}, {} {}", city, region, postalCode);
  lines.emplace_back(base::text::TrimSpace(place));
  lines.emplace_back(country);
  return lines;
}

std::vector<CommercePolicyView> commercePolicyViews(const std::vector<commerce::PolicySnapshot>& policies) {
  std::vector<CommercePolicyView> out;
  out.reserve(policies.size());
  for (const auto& p : policies) {
    // Unknown policy kinds are labelled "Policy", and the input order is kept.
    out.push_back({.Label = commercePolicyLabel(p.Kind), .Revision = p.Revision, .URL = p.URL});
  }
  return out;
}

BillingOrderView billingOrderView(const commerce::Order& o) {
  BillingOrderView v;
  v.ID = o.ID;
  // The stored status is mapped to its label, and the currency is upper-cased for display.
  v.Status = orderStatusLabel(o.Status);
  v.Currency = upper(o.Currency);
  v.Created = humanAccountTime(o.CreatedAt);
  v.Updated = humanAccountTime(o.UpdatedAt);
  // The order's amounts use the order's currency, while each line below uses its own line
  // currency.
  v.Subtotal = formatOrderMoney(o.Subtotal, o.Currency);
  v.Tax = formatOrderMoney(o.Tax, o.Currency);
  v.Shipping = formatOrderMoney(o.Shipping, o.Currency);
  v.Total = formatOrderMoney(o.Total, o.Currency);
  v.BillingEmail = o.BillingEmail;
  v.ReceiptURL = o.ReceiptURL;
  v.SubscriptionID = o.StripeSubscriptionID;
  v.TrackingCarrier = o.TrackingCarrier;
  v.TrackingNumber = o.TrackingNumber;
  v.MerchantLegalName = o.Merchant.LegalName;
  v.MerchantOperatingName = o.Merchant.OperatingName;
  v.MerchantAddress = o.Merchant.Address;
  v.TermsRevision = o.Merchant.TermsRevision;
  v.PrivacyRevision = o.Merchant.PrivacyRevision;
  v.RefundRevision = o.Merchant.RefundRevision;
  const auto& b = o.BillingAddress;
  // Both addresses go through the same helper, so a nameless address becomes an empty list, which
  // the staff page then leaves out.
  v.BillingAddress = billingAddressLines(b.Name, b.Line1, b.Line2, b.City, b.Region, b.PostalCode, b.Country);
  const auto& s = o.ShippingAddress;
  v.ShippingAddress = billingAddressLines(s.Name, s.Line1, s.Line2, s.City, s.Region, s.PostalCode, s.Country);
  for (const commerce::ResolvedLine& l : o.Lines) {
    // Each line's amounts are formatted with that line's currency, and the line total is computed
    // here from the unit amount and quantity rather than read from the record.
    v.Lines.push_back({
        .ProductName = l.ProductName,
        .VariantName = l.VariantName,
        .SKU = l.SKU,
        .UnitAmount = formatOrderMoney(l.UnitAmount, l.Currency),
        // The order rule keeps every line total within 64 bits.
        .LineTotal = formatOrderMoney(l.UnitAmount * l.Quantity, l.Currency),
        .Billing = billingLabel(l.Billing),
        .Interval = intervalLabel(l.Interval),
        .Quantity = l.Quantity,
        .Selections = sortedBillingFields(l.Selections),
        .CustomerData = sortedBillingFields(l.CustomerData),
    });
  }
  // The policies come from the merchant snapshot stored on the order, in the order they are
  // stored.
  v.Policies = commercePolicyViews(o.Merchant.AcceptedPolicies);
  return v;
}

}  // namespace tavermoss::site
