/*
 * Reads a posted storefront form into cart lines and refuses the whole form on any flaw.
 * storefrontCartInputs walks every field once: control fields must appear once, "line.<n>.<field>"
 * names are regrouped into one value set per number, and any other name marks the bare shape. A
 * form with no numbered field goes whole to storefrontCartInput as one line; otherwise each number
 * from 0 up gets its own call. storefrontCartInput reads the fixed fields, the quantity and the
 * optional amount, then files the remaining selection and customer fields.
 */
#include "internal/web/storefront/cart_form.h"

#include "base/text/text.h"
#include "web/commerce/errors.h"

#include <charconv>
#include <limits>
#include <map>

namespace tavermoss::web::storefront {
namespace {

using commerce::CartLineInput;

// Every refusal here carries only this sentinel, so callers can test it with Is but never learn
// which field failed.
base::Error invalid() { return base::Error(commerce::ErrInvalidValue); }

// A base-10 signed 64-bit integer: an optional sign and at least one digit, nothing else.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The magnitude is built unsigned so that the int64 minimum, which has no positive twin, stays
  // reachable; the check before each step refuses digits past the unsigned range.
  std::uint64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  constexpr auto maxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > maxPositive + 1) return std::nullopt;
    if (magnitude == maxPositive + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > maxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// The line number of a numbered field: canonical decimal 0 to 31.
std::optional<int> lineNumber(std::string_view s) {
  // Two characters at most, and no leading zero on two digits: "7" and "31" pass, while "07", "00"
  // and "32" fail, giving the 32 numbers of kMaxCartLines.
  if (s.empty() || s.size() > 2) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (s.size() == 2 && s.front() == '0') return std::nullopt;
  const int n = s.size() == 1 ? s[0] - '0' : (s[0] - '0') * 10 + (s[1] - '0');
  if (n > 31) return std::nullopt;
  return n;
}

constexpr std::string_view kLinePrefix = "line.";
constexpr std::string_view kSelectionPrefix = "selection.";
constexpr std::string_view kCustomerPrefix = "customer.";
constexpr std::string_view kAmount = "customer_amount";
constexpr std::string_view kAmountMinor = "customer_amount_minor";

// Names the line reader passes over: the line's own fixed fields and the control fields.
bool skippedByLine(std::string_view name) {
  // The fixed fields are read before the catch-all loop, so it must skip them; control fields are
  // skipped because the bare shape hands the whole form, controls included, to that loop.
  return storefrontControlField(name) || name == "product_id" || name == "variant_id" || name == "price_id" ||
         name == "quantity" || name == kAmount || name == kAmountMinor;
}

}  // namespace

bool storefrontControlField(std::string_view name) {
  return name == "csrf_token" || name == "checkout_attempt" || name == "accept_policies" || name == "next_product_id";
}

bool storefrontLineField(std::string_view name) {
  if (name == "product_id" || name == "variant_id" || name == "price_id" || name == "quantity" || name == kAmount ||
      name == kAmountMinor) {
    return true;
  }
  // A bare "selection." with no key is not a line field, so the numbered shape refuses an empty
  // key while the bare shape lets it through.
  if (name.starts_with(kSelectionPrefix)) return name.size() > kSelectionPrefix.size();
  if (name.starts_with(kCustomerPrefix)) return name.size() > kCustomerPrefix.size();
  return false;
}

std::optional<std::string> singleFormValue(const base::http::Values& form, std::string_view name) {
  const auto& values = form.All(name);
  if (values.size() != 1) return std::nullopt;
  return std::string(base::text::TrimSpace(values.front()));
}

base::Result<std::int64_t> parseStorefrontAmount(std::string_view text) {
  const std::string_view s = base::text::TrimSpace(text);
  if (s.empty() || s.front() == '+' || s.front() == '-') return invalid();
  const std::size_t point = s.find('.');
  if (point != std::string_view::npos && s.find('.', point + 1) != std::string_view::npos) return invalid();
  const std::string_view whole = s.substr(0, point);
  // Nine whole digits cap the result at 999999999.99, that is 99999999999 minor units.
  if (whole.empty() || whole.size() > 9) return invalid();
  const auto units = parseInt64(whole);
  if (!units) return invalid();
  std::int64_t amount = *units * 100;
  if (point == std::string_view::npos) return amount;
  const std::string_view fraction = s.substr(point + 1);
  if (fraction.empty() || fraction.size() > 2) return invalid();
  for (char c : fraction) {
    if (c < '0' || c > '9') return invalid();
  }
  // One decimal counts as tenths: "12.5" gives 1200 + 50 = 1250, while "12.05" gives 1200 + 0 + 5
  // = 1205.
  amount += (fraction[0] - '0') * 10;
  if (fraction.size() == 2) amount += fraction[1] - '0';
  return amount;
}

base::Result<CartLineInput> storefrontCartInput(const base::http::Values& fields, bool minor) {
  const auto productID = singleFormValue(fields, "product_id");
  const auto variantID = singleFormValue(fields, "variant_id");
  const auto priceID = singleFormValue(fields, "price_id");
  const auto quantityText = singleFormValue(fields, "quantity");
  if (!productID || !variantID || !priceID || !quantityText) return invalid();
  const auto quantity = parseInt64(*quantityText);
  if (!quantity || *quantity < 1 || *quantity > 100) return invalid();

  CartLineInput line{.ProductID = *productID, .VariantID = *variantID, .PriceID = *priceID, .Quantity = *quantity};

  const std::string_view amountField = minor ? kAmountMinor : kAmount;
  if (fields.Has(amountField)) {
    const auto& values = fields.All(amountField);
    if (values.size() != 1) return invalid();
    std::optional<std::int64_t> amount;
    if (minor) {
      // The minor-unit value is parsed untrimmed, so a leading blank fails, while the whole-unit
      // text is trimmed by parseStorefrontAmount.
      amount = parseInt64(values.front());
    } else if (auto parsed = parseStorefrontAmount(values.front())) {
      amount = *parsed;
    }
    if (!amount || *amount <= 0) return invalid();
    line.CustomerAmount = *amount;
  }

  // Every field, the fixed ones included, must hold one value; this is what refuses a repeated
  // numbered field.
  for (const auto& [name, values] : fields) {
    if (values.size() != 1) return invalid();
    if (skippedByLine(name)) continue;
    if (name.starts_with(kSelectionPrefix)) {
      line.Selections[name.substr(kSelectionPrefix.size())] = values.front();
    } else if (name.starts_with(kCustomerPrefix)) {
      line.CustomerData[name.substr(kCustomerPrefix.size())] = values.front();
    } else {
      return invalid();
    }
  }
  return line;
}

base::Result<std::vector<CartLineInput>> storefrontCartInputs(const base::http::Values& form) {
  // An ordered map, so lines come back in number order whatever order the fields were posted in.
  std::map<int, base::http::Values> numbered;
  bool bare = false;
  for (const auto& [name, values] : form) {
    if (storefrontControlField(name)) {
      if (values.size() != 1) return invalid();
      continue;
    }
    if (!std::string_view(name).starts_with(kLinePrefix)) {
      bare = true;
      continue;
    }
    const std::string_view rest = std::string_view(name).substr(kLinePrefix.size());
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return invalid();
    const std::string_view field = rest.substr(dot + 1);
    const auto n = lineNumber(rest.substr(0, dot));
    if (!n || !storefrontLineField(field)) return invalid();
    // Values go under the short field name, so line.0.quantity sent twice becomes a two-value
    // quantity that storefrontCartInput refuses.
    for (const std::string& v : values) numbered[*n].Add(field, v);
  }

  if (numbered.empty()) {
    if (form.Has(kAmount) && form.Has(kAmountMinor)) return invalid();
    // The whole form, controls included, makes one line; an empty form or one with only control
    // fields fails there for want of product_id.
    return std::vector<CartLineInput>{TM_TRY(storefrontCartInput(form, form.Has(kAmountMinor)))};
  }
  if (bare || numbered.size() > kMaxCartLines) return invalid();
  std::vector<CartLineInput> lines;
  lines.reserve(numbered.size());
  for (int i = 0; i < static_cast<int>(numbered.size()); ++i) {
    const auto it = numbered.find(i);
    if (it == numbered.end()) return invalid();
    const base::http::Values& fields = it->second;
    if (fields.Has(kAmount) && fields.Has(kAmountMinor)) return invalid();
    lines.push_back(TM_TRY(storefrontCartInput(fields, fields.Has(kAmountMinor))));
  }
  return lines;
}

}  // namespace tavermoss::web::storefront
