/*
 * Implements the shared checks that the commerce records' Validate methods combine. Character
 * classes are explicit ASCII ranges, and each word test compares the whole text against a fixed
 * list. bounded is the common base for free text, and validEmail and validHTTPSURL add their own
 * parsing on top of it.
 */
#include "web/commerce/rules.h"

#include "base/mail/mail.h"
#include "base/text/text.h"
#include "base/url/url.h"
#include "web/commerce/errors.h"

#include <algorithm>
#include <initializer_list>
#include <string>

namespace tavermoss::commerce {

namespace {

// Explicit ASCII ranges, unaffected by the locale that <cctype> functions consult; no byte of a
// multi-byte UTF-8 character matches.
bool asciiLetterOrDigit(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// An exact, case-sensitive match, so "Paid" or "paid " is not "paid".
bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

}  // namespace

// Wraps ErrInvalidValue so callers comparing errors still see it, with the detail appended after
// its text.
base::Error invalid(std::string_view detail) {
  return base::Error::WrapText(base::Error(ErrInvalidValue),
                               std::string(ErrInvalidValue.Text()) + ": " + std::string(detail));
}

// Length counts bytes and is checked before UTF-8 validity. NUL is refused separately because it
// is valid UTF-8. The blank test trims white space, so " " fails unless blankAllowed.
bool bounded(std::string_view s, std::size_t limit, bool blankAllowed) {
  if (s.size() > limit || !base::text::ValidUTF8(s)) return false;
  if (s.find('\0') != std::string_view::npos) return false;
  return blankAllowed || !base::text::TrimSpace(s).empty();
}

bool identifier(std::string_view s) {
  // Needs 3 to 128 bytes of ASCII letters, digits and "_ . : -"; "ab" or any non-ASCII byte fails.
  if (s.size() < 3 || s.size() > 128) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return asciiLetterOrDigit(c) || c == '_' || c == '.' || c == ':' || c == '-'; });
}

bool validSlug(std::string_view s) {
  if (s.size() < 3 || s.size() > 128) return false;
  // Because both ends must be a letter or digit, "-ab" fails, while inner hyphens, even doubled,
  // pass.
  if (!lowerOrDigit(s.front()) || !lowerOrDigit(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return lowerOrDigit(c) || c == '-'; });
}

bool validTaxCode(std::string_view s) {
  constexpr std::string_view prefix = "txcd_";
  // Exactly 13 bytes, the 5-byte prefix and 8 digits, e.g. "txcd_12345678".
  if (s.size() != prefix.size() + 8 || !s.starts_with(prefix)) return false;
  return std::all_of(s.begin() + prefix.size(), s.end(), digit);
}

// Any 3 bytes that lower-casing leaves unchanged pass: "eur" passes, "EUR" and "Eur" fail.
bool validCurrency(std::string_view s) { return s.size() == 3 && base::text::ToLowerSimple(s) == s; }

bool validInventoryMode(std::string_view s) { return oneOf(s, {"unlimited", "finite", "made_to_order"}); }

bool validEmail(std::string_view s) {
  if (!bounded(s, 320, false)) return false;
  // CR and LF are refused before parsing, whatever the parser would make of them.
  if (s.find_first_of("\r\n") != std::string_view::npos) return false;
  return base::mail::IsBareAddress(s);
}

bool validHTTPSURL(std::string_view s) {
  // The size and blank check runs first, so text over 2048 bytes is never parsed.
  if (!bounded(s, 2048, false)) return false;
  // A "#" can only open a fragment (the parser refuses it anywhere else unescaped), and an
  // empty fragment is still one.
  if (s.find('#') != std::string_view::npos) return false;
  auto u = base::url::Parse(s);
  if (!u) return false;
  // Besides the https scheme, the URL needs a host and no user part (even an empty one fails), and
  // its fragment must be empty.
  return u->scheme == "https" && !u->host.empty() && !u->user.has_value() && u->fragment.empty();
}

bool validOptionalHTTPSURL(std::string_view s) { return s.empty() || validHTTPSURL(s); }

// Only the prefix and length are checked, so "cs_" alone passes, as the order test expects.
bool stripeID(std::string_view s, std::string_view prefix) { return s.starts_with(prefix) && s.size() < 256; }
bool validSubscriptionID(std::string_view s) { return stripeID(s, "sub_"); }
bool validCustomerID(std::string_view s) { return stripeID(s, "cus_"); }

bool validOrderStatus(std::string_view s) {
  return oneOf(s, {"pending", "paid", "packing", "fulfilled", "refund_pending", "cancelled", "refunded"});
}
bool validProviderRefundStatus(std::string_view s) {
  return oneOf(s, {"pending", "requires_action", "succeeded", "failed", "canceled"});
}
// "requested" is the store's own starting status, accepted alongside the provider's five.
bool validRefundStatus(std::string_view s) { return s == kRefundRequested || validProviderRefundStatus(s); }
bool validRefundReason(std::string_view s) { return oneOf(s, {"duplicate", "fraudulent", "requested_by_customer"}); }
bool validRefundableOrderStatus(std::string_view s) { return oneOf(s, {"paid", "packing", "fulfilled"}); }
bool validSubscriptionStatus(std::string_view s) {
  return oneOf(s,
               {"active", "paused", "unpaid", "canceled", "past_due", "trialing", "incomplete", "incomplete_expired"});
}
bool validPolicyKind(std::string_view s) {
  return oneOf(s, {"terms", "privacy", "refund", "shipping", "cancellation", "subscription"});
}

}  // namespace tavermoss::commerce
