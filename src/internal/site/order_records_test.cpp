// Commerce records as people read them, and the two templates that show them.
#include "internal/site/order_records.h"

#include "base/timefmt/timefmt.h"
#include "vintra/sink.h"
#include "web/commerce/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavermoss::site {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Renders a component into a string sink. A failed render is recorded as a test failure with its
// message, and whatever had been written is still returned so the later assertions report as well.
std::string render(const vintra::Component& c) {
  vintra::StringSink sink;
  auto done = vintra::Render(base::Context::Background(), sink, c);
  EXPECT_TRUE(done) << done.error().Message();
  return sink.String();
}

// Amounts are minor units divided by 100 with two decimals whatever the currency, so 500 in "jpy"
// reads "JPY 5.00". The code is upper-cased and put first. The largest int64, 9223372036854775807,
// comes out as 92233720368547758.07, so the split into whole and fractional parts must hold at
// that extreme.
TEST(Records, MoneyTexts) {
  const std::vector<std::tuple<std::int64_t, std::string, std::string>> cases = {
      {123456, "usd", "USD 1234.56"},
      {5, "eur", "EUR 0.05"},
      {500, "jpy", "JPY 5.00"},
      {0, "usd", "USD 0.00"},
      {7, "gbp", "GBP 0.07"},
      {100000, "usd", "USD 1000.00"},
      {std::numeric_limits<std::int64_t>::max(), "usd", "USD 92233720368547758.07"},
  };
  for (const auto& [amount, currency, want] : cases) EXPECT_EQ(formatOrderMoney(amount, currency), want);
  // formatCents gives the same number without a currency: 250000 becomes "2500.00".
  EXPECT_EQ(formatCents(250000), "2500.00");
}

// Each label function maps known stored values to readable text. Matching is case-sensitive, so
// "Paid" is unknown. The fallback differs by function: "Unknown" for statuses and reasons,
// "Policy" for policy kinds, and an empty string for an unknown interval.
TEST(Records, Labels) {
  EXPECT_EQ(orderStatusLabel("refund_pending"), "Refund pending");
  EXPECT_EQ(orderStatusLabel("Paid"), "Unknown");
  EXPECT_EQ(subscriptionStatusLabel("incomplete_expired"), "Incomplete and expired");
  EXPECT_EQ(subscriptionStatusLabel("cancelled"), "Unknown");
  EXPECT_EQ(refundStatusLabel("requested"), "Queued");
  EXPECT_EQ(refundStatusLabel(""), "Unknown");
  EXPECT_EQ(refundReasonLabel("requested_by_customer"), "Requested by customer");
  EXPECT_EQ(refundReasonLabel("other"), "Unknown");
  EXPECT_EQ(commercePolicyLabel("subscription"), "Subscription policy");
  EXPECT_EQ(commercePolicyLabel("warranty"), "Policy");
  EXPECT_EQ(billingLabel("recurring"), "Recurring");
  EXPECT_EQ(billingLabel("one_time"), "One-time");
  EXPECT_EQ(intervalLabel("year"), "Annual");
  EXPECT_EQ(intervalLabel("week"), "");
}

// A complete address gives the name, both street lines, one "city, state postal" line and the
// country.
TEST(Records, AddressLines) {
  using L = std::vector<std::string>;
  EXPECT_EQ(billingAddressLines("Jo", "2 Hill Road", "Flat 3", "Lakeside", "North", "12345", "GB"),
            (L{"Jo", "2 Hill Road", "Flat 3", "Lakeside, North 12345", "GB"}));
  // With only a name, the first street line and the country stay as empty entries and an empty
  // second street line is dropped. The city line shrinks to a bare comma.
  EXPECT_EQ(billingAddressLines("Jo", "", "", "", "", "", ""), (L{"Jo", "", ",", ""}));
  // Without a name no lines are produced at all, whatever else is filled in.
  EXPECT_EQ(billingAddressLines("", "2 Hill Road", "", "Lakeside", "North", "1", "GB"), L{});
}

// A pending order of two lines: a tee line with two selections and a customer field full of markup
// characters, and a support line whose currency is set to "eur". Subtotal and total are 6000 minor
// units, and a billing address is set but no shipping address.
commerce::Order order() {
  auto tee = commerce::testing::TeeLine(2);
  tee.Selections = {{"size", "small"}, {"colour", "blue"}};
  tee.CustomerData = {{"engraving", "<Jo & \"Al\">"}};
  auto o = commerce::testing::PendingOrder("order_record_0001", {tee, commerce::testing::SupportLine(1000)});
  o.Lines[1].Currency = "eur";
  o.Subtotal = o.Total = 6000;
  o.BillingAddress = commerce::testing::Home();
  return o;
}

TEST(Records, OrderRecordView) {
  // The total of 6000 reads "EUR 60.00", and the tee line at 2500 a unit gives a 5000 line total
  // for its quantity of two.
  const auto v = billingOrderView(order());
  EXPECT_EQ(v.Status, "Pending");
  EXPECT_EQ(v.Currency, "EUR");
  EXPECT_EQ(v.Total, "EUR 60.00");
  EXPECT_EQ(v.Created, "2026-03-01 10:00 UTC");
  ASSERT_EQ(v.Lines.size(), 2u);
  EXPECT_EQ(v.Lines[0].UnitAmount, "EUR 25.00");
  EXPECT_EQ(v.Lines[0].LineTotal, "EUR 50.00");
  ASSERT_EQ(v.Lines[0].Selections.size(), 2u);
  EXPECT_EQ(v.Lines[0].Selections[0].Label, "colour");  // ascending key order
  // A line with no interval shows an empty interval rather than "Unknown".
  EXPECT_EQ(v.Lines[1].Interval, "");
  EXPECT_EQ(v.BillingAddress.size(), 4u);
  // With no shipping address on the order, the view holds no shipping lines.
  EXPECT_TRUE(v.ShippingAddress.empty());
}

TEST(Records, OrderPage) {
  auto o = order();
  site::BillingView view{.Title = "Order order_record_0001", .Order = billingOrderView(o), .IsDetail = true};
  // Without accepted policies the page falls back to naming the terms revision. The engraving's
  // angle brackets and ampersand arrive escaped, and its quotes arrive as &#34;.
  const std::string withoutPolicies = render(site::BillingPage(view));
  EXPECT_THAT(withoutPolicies, HasSubstr("<dt>Terms revision</dt><dd><code>terms-2026-01</code>"));
  EXPECT_THAT(withoutPolicies, HasSubstr("<h2>Billing address</h2>"));
  EXPECT_THAT(withoutPolicies, Not(HasSubstr("<h2>Shipping address</h2>")));
  EXPECT_THAT(withoutPolicies, HasSubstr("<p class=\"label\">One-time</p>"));
  EXPECT_THAT(withoutPolicies, HasSubstr("<dd>&lt;Jo &amp; &#34;Al&#34;&gt;</dd>"));
  EXPECT_THAT(withoutPolicies, HasSubstr("<h3>Tee shirt — Small tee</h3>"));

  // Once the merchant records an accepted terms policy, a link to that revision replaces the
  // "Terms revision" entry. Clearing the billing address as well leaves neither address, so no
  // "Order addresses" block is written.
  o.Merchant.AcceptedPolicies = {
      {.Kind = "terms", .Revision = "terms-content-r4", .URL = "https://ferrolin.dev/policies/terms/revisions/4/"}};
  o.BillingAddress = {};
  view.Order = billingOrderView(o);
  const std::string withPolicies = render(site::BillingPage(view));
  EXPECT_THAT(withPolicies,
              HasSubstr("<a href=\"https://ferrolin.dev/policies/terms/revisions/4/\">Terms of sale</a>"));
  EXPECT_THAT(withPolicies, Not(HasSubstr("Terms revision")));
  EXPECT_THAT(withPolicies, Not(HasSubstr("Order addresses")));

  // A stored receipt address of another scheme fails the page.
  view.Order.ReceiptURL = "javascript:alert(1)";
  vintra::StringSink sink;
  // The render itself is expected to fail rather than write the link.
  EXPECT_FALSE(vintra::Render(base::Context::Background(), sink, site::BillingPage(view)));
}

TEST(Records, StorefrontPageForms) {
  site::StorefrontView v{.Title = "Mug", .CartURL = "/store/cart/", .IsProduct = true};
  v.CartLines = {{.ProductID = "product_a",
                  .PriceID = "price_a",
                  .FormPrefix = "line.0.",
                  .Quantity = 2,
                  .CustomerAmount = 1250,
                  .CustomerSet = true,
                  .Selections = {{.Label = "size\"><b>", .Value = "<small>"}}}};
  v.Product = {.Name = "Mug",
               .Offers = {{.ProductID = "product_b", .PriceID = "price_b", .FormPrefix = "line.1.", .Available = true}},
               .CustomerFields = {{.ID = "colour", .Label = "Colour", .Kind = "select", .Choices = {"red"}},
                                  {.ID = "gift", .Label = "Gift wrap", .Kind = "checkbox"}}};
  // The earlier cart line is carried in the form under its prefix, with its chosen amount as minor
  // units in customer_amount_minor and never as customer_amount. The offer without a variant still
  // gets an empty variant_id input. A selection's label and value are escaped inside attributes,
  // the select starts with an empty "Choose" option, and the checkbox posts "true".
  const std::string html = render(site::StorefrontPage(v));
  EXPECT_THAT(html, HasSubstr("1 existing line item will be preserved"));
  EXPECT_THAT(html, HasSubstr("name=\"line.0.customer_amount_minor\" value=\"1250\""));
  EXPECT_THAT(html, Not(HasSubstr("name=\"line.0.customer_amount\"")));
  EXPECT_THAT(html, HasSubstr("name=\"line.1.variant_id\" value=\"\""));
  EXPECT_THAT(html, HasSubstr("name=\"line.0.selection.size&#34;&gt;&lt;b&gt;\" value=\"&lt;small&gt;\""));
  EXPECT_THAT(html, HasSubstr("<option value=\"\">Choose</option>\n<option value=\"red\">red</option>"));
  EXPECT_THAT(html, HasSubstr("name=\"line.1.customer.gift\" value=\"true\"> Gift wrap"));

  v.CartLines.push_back(v.CartLines.front());
  // Duplicating the cart line switches the notice to its plural form.
  EXPECT_THAT(render(site::StorefrontPage(v)), HasSubstr("2 existing line items will be preserved"));

  // An error view shows only its alert inside the section and writes no form.
  site::StorefrontView error{.Title = "Test Checkout unavailable", .Error = "Sold out."};
  const std::string errorPage = render(site::StorefrontPage(error));
  EXPECT_THAT(errorPage, HasSubstr("<p class=\"form-error\" role=\"alert\">Sold out.</p>\n</section>"));
  EXPECT_THAT(errorPage, Not(HasSubstr("<form")));
}

}  // namespace
}  // namespace tavermoss::site
