/*
 * Writes the order-line cards shared by the buyer's order page, the staff page and the cart
 * review. An OrderLineStyle decides the card's class and which optional parts appear and where.
 * For each line it writes, in order: an optional billing label, the product heading, the amounts
 * paragraph with an optional inline SKU, an optional SKU paragraph, optional billing help and
 * optional field lists. billingWords supplies the billing text for both billing placements.
 */
#include "internal/site/order_lines.h"

#include "internal/site/record_rows.h"

#include <string>

namespace tavermoss::site {
namespace {

void billingWords(vintra::Writer& out, const BillingLineView& l) {
  out.WriteText(l.Billing);
  // An empty interval adds no separator, so "One-time" stands alone while "Recurring" with
  // "Monthly" becomes "Recurring · Monthly".
  if (!l.Interval.empty()) {
    out.WriteString(" · ");
    out.WriteText(l.Interval);
  }
}

}  // namespace

void OrderLineRows(vintra::Writer& out, std::span<const BillingLineView> lines, const OrderLineStyle& style) {
  using Billing = OrderLineStyle::Billing;
  using SKU = OrderLineStyle::SKU;
  for (const BillingLineView& l : lines) {
    out.WriteString("<article class=\"");
    out.WriteString(style.articleClass);
    out.WriteString("\">\n");
    // Hidden billing writes neither the label above nor the help below.
    if (style.billing == Billing::LabelAbove) {
      out.WriteString("<p class=\"label\">");
      billingWords(out, l);
      out.WriteString("</p>\n");
    }
    out.WriteString("<h3>");
    out.WriteText(l.ProductName);
    if (!l.VariantName.empty()) {
      out.WriteString(" — ");
      out.WriteText(l.VariantName);
    }
    out.WriteString("</h3>\n<p>");
    out.WriteText(std::to_string(l.Quantity));
    out.WriteString(" × ");
    out.WriteText(l.UnitAmount);
    out.WriteString(" = <strong>");
    out.WriteText(l.LineTotal);
    out.WriteString("</strong>");
    // A line without a SKU shows none in either SKU style.
    if (style.sku == SKU::AfterTotal && !l.SKU.empty()) {
      out.WriteString(" · SKU <code>");
      out.WriteText(l.SKU);
      out.WriteString("</code>");
    }
    out.WriteString("</p>\n");
    if (style.sku == SKU::OwnParagraph && !l.SKU.empty()) {
      out.WriteString("<p>SKU <code>");
      out.WriteText(l.SKU);
      out.WriteString("</code></p>\n");
    }
    if (style.billing == Billing::HelpBelow) {
      out.WriteString("<p class=\"form-help\">");
      billingWords(out, l);
      out.WriteString("</p>\n");
    }
    // Empty selections and buyer fields write nothing, as the bare line in the tests shows with
    // fields turned on.
    if (style.fields) {
      records::fieldList(out, l.Selections);
      records::fieldList(out, l.CustomerData);
    }
    out.WriteString("</article>\n");
  }
}

}  // namespace tavermoss::site
