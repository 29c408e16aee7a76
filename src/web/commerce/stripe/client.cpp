/*
 * Validates the gateway's settings and builds the Client, then runs the checkout and portal
 * requests and the checkout retrieval through detail::API, checking every answer before any of it
 * is returned. Each method first checks its inputs locally and returns ErrInvalidValue without
 * contacting Stripe. Only then does it build a Form in send order, post it or fetch with
 * expansions, and compare the answer's identifier, hosted address, live-mode flag and order
 * binding with what was configured or sent. The free path and address checks are shared by these
 * methods and exercised directly by the tests. The Client holds only config_ and api_, both set
 * once in New.
 */
#include "web/commerce/stripe/client.h"

#include "base/url/rules.h"
#include "base/url/url.h"
#include "web/commerce/errors.h"
#include "web/commerce/rules.h"

#include <algorithm>
#include <chrono>

namespace tavermoss::commerce::stripe {

namespace json = boost::json;
using detail::ExpandableID;
using detail::Form;
using detail::Int;
using detail::Obj;
using detail::ProviderState;
using detail::Str;

namespace {

// Stripe's API keys: a 3-character kind ("sk_" secret, "rk_" restricted), the mode word
// and "_", then the key proper. A publishable key ("pk_") can authorise nothing here.
constexpr std::size_t kKeyPrefixLength = 8;
// The body after the 8-character prefix must be at least this long, so the shortest accepted key
// is 24 characters, such as the 8-character test prefix followed by 16 more.
constexpr std::size_t kKeyMinimumRest = 16;
constexpr std::string_view kWebhookSecretPrefix = "whsec_";
// 6 characters of prefix plus at least 16 more.
constexpr std::size_t kWebhookSecretMinimumLength = 22;
// Upper bounds on checkout lines and on shipping rates, enforced in CreateCheckout before any
// request is built.
constexpr std::size_t kMaxLines = 32;
constexpr std::size_t kMaxShippingRates = 5;

// Stripe's published hosts of the pages it serves to buyers.
constexpr std::string_view kCheckoutHost = "checkout.stripe.com";
constexpr std::string_view kPortalHost = "billing.stripe.com";
constexpr std::string_view kReceiptHost = "pay.stripe.com";
constexpr std::string_view kInvoiceHost = "invoice.stripe.com";

// The key travels in an HTTP header: a space, a control byte or a line break in it would
// either be refused by Stripe at the first payment or split the request.
bool visibleASCII(std::string_view s) {
  // A byte of 0x80 or above fails whether char is signed (it is then negative, so not above a
  // space) or unsigned (it is then not below 0x7f). Any non-ASCII byte is therefore refused along
  // with spaces, NUL, CR, LF and DEL.
  return std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// Disabled and any out-of-range mode return false, which New reports as ErrKeyModeMismatch.
// Example: a restricted live key of 24 characters in Live mode passes the length check (24 ≥ 8 +
// 16), its first three characters are "rk_", and the five characters at offset 3 equal "live_".
bool keyMatchesMode(std::string_view key, commerce::Mode mode) {
  std::string_view word;
  switch (mode) {
    case commerce::Mode::Test: word = "test_"; break;
    case commerce::Mode::Live: word = "live_"; break;
    case commerce::Mode::Disabled:
    default: return false;
  }
  // The length is checked first, so the prefix comparisons below always have the characters they
  // read.
  if (key.size() < kKeyPrefixLength + kKeyMinimumRest || !visibleASCII(key)) return false;
  const std::string_view kind = key.substr(0, 3);
  return (kind == "sk_" || kind == "rk_") && key.substr(3, word.size()) == word;
}

#ifdef TAVERMOSS_TEST_STRIPE_API
// Compiled only in test builds. It accepts an https loopback host with an explicit port and
// nothing else: no user information, query, forced empty query, fragment, or path (not even "/").
bool loopbackHTTPSWithPort(std::string_view base) {
  auto u = base::url::Parse(base);
  if (!u || u->scheme != "https" || u->user || !u->rawQuery.empty() || u->forceQuery || !u->fragment.empty()) {
    return false;
  }
  if (!u->path.empty()) return false;
  const std::string host = u->Hostname();
  return (host == "127.0.0.1" || host == "::1" || host == "localhost") && !u->Port().empty();
}
#endif

bool hasScheme(const base::url::URL& u) { return !u.scheme.empty(); }

base::Error invalidValue() { return base::Error(ErrInvalidValue); }

}  // namespace

// Accepts only a site-relative path that can be appended to the public origin. The raw '#' search
// also catches a '#' that leaves the parsed fragment empty.
bool safePath(std::string_view path) {
  // A leading "//" is refused up front, because the URL parser would read what follows it as a
  // host.
  if (path.empty() || path.front() != '/' || path.starts_with("//")) return false;
  auto u = base::url::Parse(path);
  if (!u) return false;
  return !hasScheme(*u) && u->host.empty() && !u->user && u->fragment.empty() &&
         path.find('#') == std::string_view::npos;
}

namespace {

// An https address on exactly host, without user information; the escaped path checked by
// the caller.
std::optional<base::url::URL> hostedOn(std::string_view address, std::string_view host) {
  // The host is compared exactly, port included, so an explicit default port or a longer host that
  // merely begins with the expected one is refused, as the tests show.
  auto u = base::url::Parse(address);
  if (!u || u->scheme != "https" || u->user || u->host != host) return std::nullopt;
  return *u;
}

// The raw search catches a bare '#' that produces no parsed fragment.
bool hasFragment(const base::url::URL& u, std::string_view address) {
  return !u.fragment.empty() || address.find('#') != std::string_view::npos;
}

}  // namespace

// A fragment is allowed here. The size test adds nothing to the prefix test, so the prefix alone
// is accepted.
bool hostedCheckoutURL(std::string_view address) {
  auto u = hostedOn(address, kCheckoutHost);
  if (!u) return false;
  const std::string path = u->EscapedPath();
  return path.size() >= 7 && path.starts_with("/c/pay/");
}

// Unlike checkout, a fragment is refused. The prefix alone, with nothing after it, still passes.
bool hostedPortalURL(std::string_view address) {
  auto u = hostedOn(address, kPortalHost);
  if (!u || hasFragment(*u, address)) return false;
  const std::string path = u->EscapedPath();
  return path.size() >= 11 && path.starts_with("/p/session/");
}

// Empty passes because a checkout may carry no receipt at all. Each path prefix is accepted only
// on its own host, so a receipt path on the invoice host fails.
bool hostedPurchaseRecordURL(std::string_view address) {
  if (address.empty()) return true;
  auto u = base::url::Parse(address);
  if (!u || u->scheme != "https" || u->user || hasFragment(*u, address)) return false;
  const std::string path = u->EscapedPath();
  if (u->host == kReceiptHost) return path.starts_with("/receipts/");
  if (u->host == kInvoiceHost) return path.starts_with("/i/");
  return false;
}

// Int reads a missing member as 0, so an absent Stripe timestamp becomes the zero time here. For
// example, providerTime(0) and providerTime(-5) both return base::Time{}.
base::Time providerTime(std::int64_t seconds) {
  if (seconds <= 0) return base::Time{};
  return base::Time{std::chrono::seconds(seconds)};
}

// The key is checked first, so a bad key hides a bad webhook secret.
base::Result<void> CheckCredentials(std::string_view secretKey, std::string_view webhookSecret, commerce::Mode mode) {
  if (!keyMatchesMode(secretKey, mode)) return base::Error(ErrKeyModeMismatch);
  if (!webhookSecret.starts_with(kWebhookSecretPrefix) || webhookSecret.size() < kWebhookSecretMinimumLength) {
    return base::Error(ErrInvalidWebhookSecret);
  }
  return {};
}

// The origin is checked before the credentials, and the normalized origin replaces the caller's
// string only once both checks have passed.
base::Result<std::unique_ptr<Client>> New(Config config) {
  auto origin = base::url::ExactHTTPSOrigin(config.PublicOrigin);
  if (!origin) return base::Error(ErrInvalidPublicOrigin);
  TM_TRY(CheckCredentials(config.SecretKey, config.WebhookSecret, config.Mode));
  config.PublicOrigin = std::move(*origin);
  std::string apiBase(detail::kDefaultAPIBase);
  base::http::ClientConfig httpConfig;
#ifdef TAVERMOSS_TEST_STRIPE_API
  // A custom API base is refused outside test mode even in test builds, and it brings its own CA
  // file for the HTTP client.
  if (!config.TestAPIBase.empty()) {
    if (config.Mode != commerce::Mode::Test || !loopbackHTTPSWithPort(config.TestAPIBase)) {
      return base::Error(ErrTestAPIBase);
    }
    apiBase = config.TestAPIBase;
    httpConfig.CAFile = config.TestCAFile;
  }
#endif
  // A failure to create the HTTP client is returned as New's error, and no Client is built.
  auto http = TM_TRY(base::http::Client::New(httpConfig));
  // config.SecretKey is passed as an lvalue and copied, so both the API and the kept Config hold
  // the key.
  auto api = std::make_unique<detail::API>(std::move(apiBase), config.SecretKey, std::move(http));
  // The constructor is private, so make_unique cannot reach it; New, as a friend, uses new
  // directly.
  return std::unique_ptr<Client>(new Client(std::move(config), std::move(api)));
}

Client::Client(Config config, std::unique_ptr<detail::API> api) : config_(std::move(config)), api_(std::move(api)) {}

base::Result<CheckoutSession> Client::CreateCheckout(const base::Context& ctx, const CheckoutRequest& request) const {
  const auto& lines = request.Lines;
  // Every check below runs before any network call, and each failure gives the same bare
  // ErrInvalidValue.
  if (request.OperationID.empty() || request.OrderID.empty()) return invalidValue();
  if (lines.empty() || lines.size() > kMaxLines) return invalidValue();
  if (!safePath(request.SuccessPath) || !safePath(request.CancelPath)) return invalidValue();
  if (request.CustomerID.empty() && request.CustomerEmail.empty()) return invalidValue();
  // The zero time means unset, and an expiry is mandatory.
  if (request.ExpiresAt == base::Time{}) return invalidValue();

  // The first line's billing kind picks the session mode. Every other line must match it, so one
  // checkout never mixes one-time and recurring items.
  const std::string billing = lines.front().Billing;
  const bool subscription = billing == "recurring";
  const std::string mode = subscription ? "subscription" : "payment";
  bool physical = false;
  for (const ResolvedLine& line : lines) {
    if (line.Billing != billing || line.UnitAmount < 1 || line.Quantity < 1 || line.Currency.empty() ||
        line.ProductName.empty()) {
      return invalidValue();
    }
    if (request.AutomaticTax) {
      // A tax code is "txcd_" followed by exactly 8 digits, 13 characters in all. With automatic
      // tax, a line must use inline price data rather than a price ID, so its tax code and tax
      // behaviour are actually sent.
      const bool taxCode =
          line.TaxCode.size() == 13 && line.TaxCode.starts_with("txcd_") &&
          std::all_of(line.TaxCode.begin() + 5, line.TaxCode.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!line.StripePriceID.empty() || !taxCode ||
          (line.TaxBehavior != "exclusive" && line.TaxBehavior != "inclusive")) {
        return invalidValue();
      }
    }
    if (line.ProductKind == "physical") physical = true;
  }
  // Physical goods are allowed only in one-time payments, and they need between 1 and
  // kMaxShippingRates shipping-rate identifiers, each beginning "shr_".
  if (physical) {
    if (billing != "one_time") return invalidValue();
    if (request.ShippingRateIDs.empty() || request.ShippingRateIDs.size() > kMaxShippingRates) return invalidValue();
    for (const auto& rate : request.ShippingRateIDs) {
      if (rate.size() < 4 || !rate.starts_with("shr_")) return invalidValue();
    }
  }

  // duration_cast truncates any sub-second part, and expires_at is sent as whole Unix seconds.
  const auto expires = std::chrono::duration_cast<std::chrono::seconds>(request.ExpiresAt.time_since_epoch()).count();
  // The order ID is sent twice so that RetrieveCheckout can require client_reference_id and
  // metadata[order_id] to agree.
  Form form{
      {"mode", mode},
      {"client_reference_id", request.OrderID},
      {"metadata[order_id]", request.OrderID},
      {"success_url", config_.PublicOrigin + request.SuccessPath},
      {"cancel_url", config_.PublicOrigin + request.CancelPath},
      {"billing_address_collection", "required"},
      {"expires_at", std::to_string(expires)},
      {"automatic_tax[enabled]", request.AutomaticTax ? "true" : "false"},
  };
  if (request.AutomaticTax) form.emplace_back("tax_id_collection[enabled]", "true");
  // An existing customer is reused, and with automatic tax Stripe may update its address and name.
  // Otherwise only the email is sent, with customer creation requested for payment mode alone.
  if (!request.CustomerID.empty()) {
    form.emplace_back("customer", request.CustomerID);
    if (request.AutomaticTax) {
      form.emplace_back("customer_update[address]", "auto");
      form.emplace_back("customer_update[name]", "auto");
    }
  } else {
    form.emplace_back("customer_email", request.CustomerEmail);
    if (!subscription) form.emplace_back("customer_creation", "always");
  }
  // The index i names each line line_items[i]. A line with a price ID sends only its quantity and
  // that ID, skipping all price_data through continue.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const ResolvedLine& line = lines[i];
    const std::string item = "line_items[" + std::to_string(i) + "]";
    form.emplace_back(item + "[quantity]", std::to_string(line.Quantity));
    if (!line.StripePriceID.empty()) {
      form.emplace_back(item + "[price]", line.StripePriceID);
      continue;
    }
    const std::string data = item + "[price_data]";
    form.emplace_back(data + "[currency]", line.Currency);
    form.emplace_back(data + "[unit_amount]", std::to_string(line.UnitAmount));
    if (!line.TaxBehavior.empty()) form.emplace_back(data + "[tax_behavior]", line.TaxBehavior);
    form.emplace_back(data + "[product_data][name]", line.ProductName);
    if (!line.TaxCode.empty()) form.emplace_back(data + "[product_data][tax_code]", line.TaxCode);
    // The interval is sent only for recurring checkouts.
    if (subscription) form.emplace_back(data + "[recurring][interval]", line.Interval);
  }
  if (physical) {
    // Shipping is limited to one allowed country. Each rate goes in as shipping_options[i] in the
    // order given.
    form.emplace_back("shipping_address_collection[allowed_countries][0]", "CA");
    if (!request.CustomerID.empty()) form.emplace_back("customer_update[shipping]", "auto");
    for (std::size_t i = 0; i < request.ShippingRateIDs.size(); ++i) {
      form.emplace_back("shipping_options[" + std::to_string(i) + "][shipping_rate]", request.ShippingRateIDs[i]);
    }
  }

  // The caller's OperationID is the idempotency key, so a retried call with the same ID maps to
  // the same Stripe request.
  auto answer = api_->Post(ctx, "/v1/checkout/sessions", form, request.OperationID);
  if (!answer) return base::Wrap(answer.error(), "commerce/stripe: create Checkout session");
  const json::object& s = *answer;
  const std::string id = Str(s, "id");
  const std::string url = Str(s, "url");
  const std::int64_t expiresAt = Int(s, "expires_at");
  // The session is accepted only with its expected identifier prefix, a checkout-host address, a
  // positive expiry and a live-mode flag equal to the configured mode.
  if (!stripeID(id, "cs_") || !hostedCheckoutURL(url) || expiresAt <= 0 ||
      detail::Bool(s, "livemode") != (config_.Mode == commerce::Mode::Live)) {
    return ProviderState("Checkout session is incomplete or invalid");
  }
  return CheckoutSession{
      .ID = id,
      .URL = url,
      .CustomerID = ExpandableID(s, "customer"),
      .ExpiresAt = providerTime(expiresAt),
  };
}

namespace {

// Stripe's "state" becomes Region. Name is left for the caller to fill from the enclosing object.
Address address(const json::object& a) {
  return Address{
      .Line1 = Str(a, "line1"),
      .Line2 = Str(a, "line2"),
      .City = Str(a, "city"),
      .Region = Str(a, "state"),
      .PostalCode = Str(a, "postal_code"),
      .Country = Str(a, "country"),
  };
}

}  // namespace

base::Result<CheckoutSnapshot> Client::RetrieveCheckout(const base::Context& ctx, std::string_view sessionID) const {
  if (!stripeID(sessionID, "cs_")) return invalidValue();
  // The expansions bring in the charge, the session's invoice and the subscription's latest
  // invoice within this one call, so the receipt address can be read below.
  auto answer = api_->Get(ctx, "/v1/checkout/sessions/" + detail::Segment(sessionID),
                          {"payment_intent.latest_charge", "invoice", "subscription.latest_invoice"});
  if (!answer) return base::Wrap(answer.error(), "commerce/stripe: retrieve Checkout session");
  const json::object& s = *answer;
  // The answer must echo the requested identifier and match the configured mode before anything
  // else is read.
  if (Str(s, "id") != sessionID || detail::Bool(s, "livemode") != (config_.Mode == commerce::Mode::Live)) {
    return ProviderState("Checkout session does not match configured mode");
  }
  const std::string reference = Str(s, "client_reference_id");
  std::string metadataOrder;
  if (const json::object* metadata = Obj(s, "metadata")) metadataOrder = Str(*metadata, "order_id");
  // Both order references must be present and equal, matching what CreateCheckout sent.
  if (reference.empty() || metadataOrder.empty() || reference != metadataOrder) {
    return ProviderState("Checkout session order binding is invalid");
  }

  CheckoutSnapshot snap{
      .ID = Str(s, "id"),
      .OrderID = reference,
      .CustomerID = ExpandableID(s, "customer"),
      .Status = Str(s, "status"),
      .PaymentStatus = Str(s, "payment_status"),
      .Currency = Str(s, "currency"),
      .PaymentIntentID = ExpandableID(s, "payment_intent"),
      .SubscriptionID = ExpandableID(s, "subscription"),
      .Subtotal = Int(s, "amount_subtotal"),
      .Total = Int(s, "amount_total"),
      .Live = detail::Bool(s, "livemode"),
  };
  if (const json::object* details = Obj(s, "customer_details")) {
    snap.BillingEmail = Str(*details, "email");
    if (const json::object* a = Obj(*details, "address")) {
      snap.BillingAddress = address(*a);
      // The first non-empty of the three name members wins. If all three are empty, Name stays
      // empty. It is read only when an address object is present.
      for (const char* key : {"name", "individual_name", "business_name"}) {
        snap.BillingAddress.Name = Str(*details, key);
        if (!snap.BillingAddress.Name.empty()) break;
      }
    }
  }
  // When total_details is absent, discount, tax and shipping keep the snapshot's defaults.
  if (const json::object* totals = Obj(s, "total_details")) {
    snap.Discount = Int(*totals, "amount_discount");
    snap.Tax = Int(*totals, "amount_tax");
    snap.Shipping = Int(*totals, "amount_shipping");
  }
  if (const json::object* collected = Obj(s, "collected_information")) {
    if (const json::object* shipping = Obj(*collected, "shipping_details")) {
      if (const json::object* a = Obj(*shipping, "address")) {
        snap.ShippingAddress = address(*a);
        snap.ShippingAddress.Name = Str(*shipping, "name");
      }
    }
  }
  // The receipt: the charge's, replaced by the subscription's latest invoice (even without
  // an address), replaced by the session's own invoice when that has one.
  if (const json::object* intent = Obj(s, "payment_intent")) {
    // A missing intent or charge leaves ReceiptURL empty, which hostedPurchaseRecordURL accepts.
    if (const json::object* charge = Obj(*intent, "latest_charge")) snap.ReceiptURL = Str(*charge, "receipt_url");
  }
  if (const json::object* sub = Obj(s, "subscription")) {
    if (const json::object* invoice = Obj(*sub, "latest_invoice")) {
      snap.ReceiptURL = Str(*invoice, "hosted_invoice_url");
    }
  }
  // Only a non-empty hosted address replaces the one found earlier.
  if (const json::object* invoice = Obj(s, "invoice")) {
    const std::string hosted = Str(*invoice, "hosted_invoice_url");
    if (!hosted.empty()) snap.ReceiptURL = hosted;
  }
  // Both the receipt address and the snapshot's own Validate must pass, or nothing is returned.
  if (!hostedPurchaseRecordURL(snap.ReceiptURL) || !snap.Validate()) {
    return ProviderState("Checkout session is incomplete or invalid");
  }
  return snap;
}

base::Result<std::string> Client::CreatePortal(const base::Context& ctx, std::string_view idempotencyKey,
                                               std::string_view customerID, std::string_view returnPath) const {
  // The customer must be a "cus_" identifier and the return path site-relative. Here the
  // idempotency key comes from the caller rather than a request field.
  if (idempotencyKey.empty() || customerID.size() < 4 || !customerID.starts_with("cus_") || !safePath(returnPath)) {
    return invalidValue();
  }
  const Form form{
      {"customer", std::string(customerID)},
      {"return_url", config_.PublicOrigin + std::string(returnPath)},
  };
  auto answer = api_->Post(ctx, "/v1/billing_portal/sessions", form, idempotencyKey);
  if (!answer) return base::Wrap(answer.error(), "commerce/stripe: create portal session");
  std::string url = Str(*answer, "url");
  // Only a portal-host address without a fragment is handed back to be shown to the buyer.
  if (!hostedPortalURL(url)) return ProviderState("billing portal session URL is invalid");
  return url;
}

}  // namespace tavermoss::commerce::stripe
