// The order-line rows: each page's arrangement byte for byte, since the buyer's order page,
// the staff order page and the storefront review must keep their markup, and every value
// escaped.
#include "internal/site/order_lines.h"

#include "vintra/sink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavermoss::site {
namespace {

// Writes the rows straight through a Writer into a string and checks that the writer recorded no
// error.
std::string rows(const std::vector<BillingLineView>& lines, const OrderLineStyle& style) {
  vintra::StringSink sink;
  vintra::Writer out(sink);
  OrderLineRows(out, lines, style);
  EXPECT_TRUE(out.Err());
  return sink.Take();
}

// A line with every optional part, values that need escaping included.
BillingLineView fullLine() {
  return {.ProductName = "Tee <b>",
          .VariantName = "Large & co",
          .SKU = "SKU-1",
          .UnitAmount = "EUR 10.00",
          .LineTotal = "EUR 20.00",
          .Billing = "Recurring",
          .Interval = "Monthly",
          .Quantity = 2,
          .Selections = {{.Label = "Size", .Value = "L"}},
          .CustomerData = {{.Label = "Note", .Value = "hi <x>"}}};
}

// A line without variant, SKU, interval or fields.
BillingLineView bareLine() {
  return {.ProductName = "Support",
          .UnitAmount = "EUR 5.00",
          .LineTotal = "EUR 5.00",
          .Billing = "One-time",
          .Quantity = 1};
}

TEST(OrderLineRows, EachPageKeepsItsArrangement) {
  // Shared by all three styles: the brackets and ampersand in the product and variant names come
  // out as entities.
  const std::string heading = "<h3>Tee &lt;b&gt; — Large &amp; co</h3>\n";
  // Two separate definition lists, selections first and then buyer fields, with the brackets in
  // the note escaped.
  const std::string fields =
      "<dl>\n<div><dt>Size</dt><dd>L</dd></div>\n</dl>\n<dl>\n<div><dt>Note</dt><dd>hi &lt;x&gt;</dd></div>\n</dl>\n";
  struct Case {
    const char* name;
    OrderLineStyle style;
    std::string full, bare;
  };
  // Each case gives the exact markup for the full line and for the bare line. The bare line shows
  // no separator after its billing word, no SKU and no field lists; the cart review shows no
  // billing words, SKU or fields at all, since its style leaves them at their defaults.
  const Case cases[] = {
      {"account order page", kAccountOrderLines,
       "<article class=\"content-card billing-line\">\n<p class=\"label\">Recurring · Monthly</p>\n" + heading +
           "<p>2 × EUR 10.00 = <strong>EUR 20.00</strong></p>\n<p>SKU <code>SKU-1</code></p>\n" + fields +
           "</article>\n",
       "<article class=\"content-card billing-line\">\n<p class=\"label\">One-time</p>\n<h3>Support</h3>\n"
       "<p>1 × EUR 5.00 = <strong>EUR 5.00</strong></p>\n</article>\n"},
      {"staff order page", kStaffOrderLines,
       "<article class=\"content-card\">\n" + heading +
           "<p>2 × EUR 10.00 = <strong>EUR 20.00</strong> · SKU <code>SKU-1</code></p>\n"
           "<p class=\"form-help\">Recurring · Monthly</p>\n" +
           fields + "</article>\n",
       "<article class=\"content-card\">\n<h3>Support</h3>\n<p>1 × EUR 5.00 = <strong>EUR 5.00</strong></p>\n"
       "<p class=\"form-help\">One-time</p>\n</article>\n"},
      {"storefront review", kCartReviewLines,
       "<article class=\"billing-line\">\n" + heading +
           "<p>2 × EUR 10.00 = <strong>EUR 20.00</strong></p>\n</article>\n",
       "<article class=\"billing-line\">\n<h3>Support</h3>\n<p>1 × EUR 5.00 = <strong>EUR 5.00</strong></p>\n"
       "</article>\n"},
  };
  for (const Case& c : cases) {
    // The trace names the style in any failure message from the checks below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows({fullLine()}, c.style), c.full);
    EXPECT_EQ(rows({bareLine()}, c.style), c.bare);
    // Two lines give the two single outputs joined with nothing between, in the order given.
    EXPECT_EQ(rows({fullLine(), bareLine()}, c.style), c.full + c.bare);
    // No lines give no output, for every style.
    EXPECT_EQ(rows({}, c.style), "");
  }
}

}  // namespace
}  // namespace tavermoss::site
