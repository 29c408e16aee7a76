// The small rules that the commerce records share, for the records' own Validate and for
// the commerce store, whose lookup keys have the record identifier's shape.
#pragma once

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "web/commerce/merchant.h"
#include "web/commerce/order.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tavermoss::commerce {

// ErrInvalidValue with a detail: its text is "commerce: invalid value: <detail>", and it
// still is ErrInvalidValue.
base::Error invalid(std::string_view detail);

// Valid UTF-8, at most limit bytes, free of NUL, and not blank (empty or only Unicode white
// space) unless blank is allowed.
bool bounded(std::string_view s, std::size_t limit, bool blankAllowed);
// "^[A-Za-z0-9_.:-]{3,128}$": record identifiers and the store's lookup keys.
bool identifier(std::string_view s);
// "^[a-z0-9][a-z0-9-]{1,126}[a-z0-9]$".
bool validSlug(std::string_view s);
// "^txcd_[0-9]{8}$".
bool validTaxCode(std::string_view s);
// Exactly 3 bytes, equal to its own lower-case form.
bool validCurrency(std::string_view s);
// "unlimited", "finite" or "made_to_order".
bool validInventoryMode(std::string_view s);
// One bare RFC 5322 address, at most 320 bytes, that is the whole text: display names,
// angle brackets, comments, quoting that parsing removes and surrounding blanks fail.
bool validEmail(std::string_view s);
// An absolute https URL of at most 2048 bytes with a host, no user information and no
// fragment; a query is allowed.
bool validHTTPSURL(std::string_view s);
// Empty, or validHTTPSURL.
bool validOptionalHTTPSURL(std::string_view s);
// A Stripe identifier: begins with prefix and is shorter than 256 bytes (the prefix alone
// passes).
bool stripeID(std::string_view s, std::string_view prefix);
bool validSubscriptionID(std::string_view s);  // "sub_"
bool validCustomerID(std::string_view s);      // "cus_"

// Word tests.
bool validOrderStatus(std::string_view s);
bool validRefundStatus(std::string_view s);  // "requested" or a provider refund status
bool validProviderRefundStatus(std::string_view s);
bool validRefundReason(std::string_view s);
bool validRefundableOrderStatus(std::string_view s);  // "paid", "packing", "fulfilled"
bool validSubscriptionStatus(std::string_view s);
bool validPolicyKind(std::string_view s);

// One order line of an order in currency.
bool validResolvedLine(std::string_view currency, const ResolvedLine& line);
// At most 6 distinct kinds with revision and https address each, among them terms, privacy
// and refund, plus shipping for a physical order and cancellation and subscription for a
// recurring one.
bool validAcceptedPolicies(const std::vector<PolicySnapshot>& policies, bool physical, bool recurring);
// Every field valid UTF-8 without NUL within its limit; wholly empty only when allowed;
// otherwise name, first line, city, region and postal code present and a two-byte
// upper-case country.
bool validAddress(bool emptyAllowed, const Address& a);
// A currency, "month" or "year", and 1 to one below the largest 64-bit value.
bool validSubscriptionAmount(std::string_view currency, std::string_view interval, std::int64_t amount);
// Creation and period start at or after 1970-01-01T00:00:01Z, the period ending after it
// starts, and the two end times unset or at or after that floor.
bool validSubscriptionTimes(base::Time created, base::Time periodStart, base::Time periodEnd, base::Time cancelAt,
                            base::Time canceledAt);

}  // namespace tavermoss::commerce
