/*
 * Renders the signed-in account's billing page, whose main region is either a list of
 * subscriptions and orders or one order's full purchase record, chosen by the view's IsDetail
 * flag. BillingPage freezes the view in a shared immutable object. The returned component writes
 * the shell section and hands one Writer to listBody or detailBody, which use the row helpers,
 * address and the order-line renderer. Output streams straight to the sink; individual writes are
 * not checked, and any failure is reported once from out.Err() at the end. Both bodies must emit
 * the heading whose id labels the shell section.
 */
#include "internal/site/commerce_views.h"
#include "internal/site/document.h"
#include "internal/site/order_lines.h"
#include "internal/site/page_parts.h"
#include "internal/site/record_rows.h"
#include "vintra/writer.h"

#include <memory>
#include <string>
#include <utility>

namespace tavermoss::site {
namespace {

using base::Context;
using base::Result;

using records::codeRow;
using records::row;

// Writes the overview in a fixed order. The intro comes first, then the portal card only when
// PortalAvailable, then a subscriptions section only when there are subscriptions. Next comes one
// card per order, or a single placeholder card when Orders is empty, and finally the link back to
// the account page.
void listBody(vintra::Writer& out, const BillingView& v) {
  // The h1 carries id billing-heading because the shell section written in BillingPage names that
  // id in aria-labelledby; detailBody writes the same id for the same reason.
  out.WriteString(
      "<div class=\"account-intro\">\n<p class=\"label\">Private account</p>\n"
      "<h1 id=\"billing-heading\">Billing and orders</h1>\n"
      "<p class=\"intro\">Durable purchase records remain available even while new sales and Checkout creation are "
      "disabled pending final operator validation.</p>\n</div>\n");
  if (v.PortalAvailable) {
    out.WriteString(
        "<section class=\"account-card\" aria-labelledby=\"billing-portal-heading\">\n"
        "<h2 id=\"billing-portal-heading\">Stripe billing portal</h2>\n"
        "<p>Manage existing subscriptions, payment methods, invoices, and receipts securely with Stripe.</p>\n"
        "<form method=\"post\" action=\"/account/billing/portal\">\n"
        "<input type=\"hidden\" name=\"csrf_token\" value=\"");
    // The portal form posts the CSRF token as a hidden field; the value sits inside attribute
    // quotes, hence WriteAttr rather than WriteText.
    out.WriteAttr(v.PortalCSRFToken);
    out.WriteString(
        "\">\n<button class=\"action\" type=\"submit\">Manage billing in Stripe</button>\n</form>\n</section>\n");
  }
  if (!v.Subscriptions.empty()) {
    out.WriteString(
        "<section class=\"billing-section\" aria-labelledby=\"subscriptions-heading\">\n"
        "<h2 id=\"subscriptions-heading\">Subscriptions</h2>\n<div class=\"content-list\">\n");
    // Each subscription becomes one card with its status, amount and interval, and its billing
    // period range. The scheduled-cancellation note appears only when CancelAtPeriodEnd is set.
    // The card ends with the subscription ID and its reconciliation time.
    for (const BillingSubscriptionView& s : v.Subscriptions) {
      out.WriteString("<article class=\"content-card billing-order\">\n<p class=\"label\">");
      out.WriteText(s.Status);
      out.WriteString("</p>\n<h3>");
      out.WriteText(s.Amount);
      out.WriteString(" · ");
      out.WriteText(s.Interval);
      out.WriteString(
          "</h3>\n<p class=\"form-help\">Current provider price before tax or discounts.</p>\n"
          "<p>Current billing period: ");
      out.WriteText(s.PeriodStart);
      out.WriteString(" through ");
      out.WriteText(s.PeriodEnd);
      out.WriteString(".</p>\n");
      if (s.CancelAtPeriodEnd) {
        out.WriteString("<p><strong>Cancellation is scheduled for the end of this billing period.</strong></p>\n");
      }
      out.WriteString("<p class=\"form-help\">Stripe subscription <code>");
      out.WriteText(s.ID);
      out.WriteString("</code> · reconciled ");
      out.WriteText(s.Updated);
      out.WriteString("</p>\n</article>\n");
    }
    out.WriteString("</div>\n</section>\n");
  }
  if (!v.Orders.empty()) {
    // Orders get a plain list with no section heading, unlike subscriptions; LineCount is an
    // integer and is converted with std::to_string before writing.
    out.WriteString("<div class=\"content-list\">\n");
    for (const BillingOrderSummaryView& o : v.Orders) {
      out.WriteString("<article class=\"content-card billing-order\">\n<p class=\"label\">");
      out.WriteText(o.Status);
      out.WriteString("</p>\n<h2>Order ");
      out.WriteText(o.ID);
      out.WriteString("</h2>\n<p><strong>");
      out.WriteText(o.Total);
      out.WriteString("</strong> · ");
      out.WriteText(std::to_string(o.LineCount));
      out.WriteString(" line items · created ");
      out.WriteText(o.Created);
      out.WriteString("</p>\n<p class=\"form-help\">Last updated ");
      out.WriteText(o.Updated);
      out.WriteString("</p>\n<a class=\"action\" href=\"");
      // The order's link target goes through WriteURL, the writer method this file uses for every
      // href built from view data.
      out.WriteURL(o.URL);
      out.WriteString("\">View purchase record</a>\n</article>\n");
    }
    out.WriteString("</div>\n");
  } else {
    out.WriteString(
        "<div class=\"account-card\">\n<h2>No orders yet</h2>\n"
        "<p>The store is not open. When commerce is explicitly approved later, completed purchase records will "
        "appear here.</p>\n</div>\n");
  }
  out.WriteString("<p><a class=\"text-link\" href=\"/account/\">Back to account</a></p>\n");
}

// Writes one address card, or nothing when lines is empty. The heading is written with WriteString
// as it stands, and both callers pass fixed labels.
void address(vintra::Writer& out, std::string_view heading, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  out.WriteString("<div class=\"account-card\">\n<h2>");
  out.WriteString(heading);
  out.WriteString("</h2>\n");
  records::addressLines(out, lines);
  out.WriteString("</div>\n");
}

// Writes one order's record in a fixed order: title and actions, summary, line items, totals,
// addresses, then merchant and policies. Optional parts depend on emptiness: the receipt link on
// ReceiptURL, the subscription row on SubscriptionID, and the tracking row on TrackingNumber.
void detailBody(vintra::Writer& out, const BillingOrderView& o) {
  out.WriteString(
      "<div class=\"account-intro\">\n<p class=\"label\">Private purchase record</p>\n"
      "<h1 id=\"billing-heading\">Order ");
  out.WriteText(o.ID);
  out.WriteString(
      "</h1>\n<p class=\"intro\">A durable snapshot of the order as accepted. Print or save this page for your "
      "records.</p>\n</div>\n<div class=\"actions billing-actions\">\n"
      "<a class=\"action\" href=\"/account/billing/\">All orders</a>\n");
  if (!o.ReceiptURL.empty()) {
    out.WriteString("<a class=\"action\" href=\"");
    out.WriteURL(o.ReceiptURL);
    // With rel=noreferrer the browser sends no Referer header when following this link.
    out.WriteString("\" rel=\"noreferrer\">Stripe receipt or invoice</a>\n");
  }
  out.WriteString(
      "</div>\n<section class=\"account-card billing-record\" aria-labelledby=\"order-summary-heading\">\n"
      "<h2 id=\"order-summary-heading\">Order summary</h2>\n<dl>\n");
  row(out, "Status", o.Status);
  row(out, "Created", o.Created);
  row(out, "Updated", o.Updated);
  row(out, "Billing email", o.BillingEmail);
  if (!o.SubscriptionID.empty()) codeRow(out, "Subscription", o.SubscriptionID);
  // Only TrackingNumber is tested. An empty carrier still writes the separator, so the cell reads
  // the separator followed by the number.
  if (!o.TrackingNumber.empty()) {
    out.WriteString("<div><dt>Tracking</dt><dd>");
    out.WriteText(o.TrackingCarrier);
    out.WriteString(" · ");
    out.WriteText(o.TrackingNumber);
    out.WriteString("</dd></div>\n");
  }
  out.WriteString(
      "</dl>\n</section>\n<section class=\"billing-section\" aria-labelledby=\"line-items-heading\">\n"
      "<h2 id=\"line-items-heading\">Line items</h2>\n<div class=\"content-list\">\n");
  // Line items are rendered by the shared OrderLineRows helper, using the account-page setting
  // kAccountOrderLines.
  OrderLineRows(out, o.Lines, kAccountOrderLines);
  out.WriteString(
      "</div>\n</section>\n<section class=\"account-card billing-record\" aria-labelledby=\"totals-heading\">\n"
      "<h2 id=\"totals-heading\">Totals</h2>\n<dl>\n");
  row(out, "Subtotal", o.Subtotal);
  row(out, "Tax", o.Tax);
  row(out, "Shipping", o.Shipping);
  // Total is written by hand rather than through row so its value can be wrapped in strong.
  out.WriteString("<div><dt>Total</dt><dd><strong>");
  out.WriteText(o.Total);
  out.WriteString("</strong></dd></div>\n</dl>\n</section>\n");
  // The addresses section appears when at least one address has lines. Because address skips an
  // empty list, an order with only a shipping address gets a section holding just that card.
  if (!o.BillingAddress.empty() || !o.ShippingAddress.empty()) {
    out.WriteString("<section class=\"billing-addresses\" aria-label=\"Order addresses\">\n");
    address(out, "Billing address", o.BillingAddress);
    address(out, "Shipping address", o.ShippingAddress);
    out.WriteString("</section>\n");
  }
  out.WriteString(
      "<section class=\"account-card billing-record\" aria-labelledby=\"merchant-heading\">\n"
      "<h2 id=\"merchant-heading\">Merchant and accepted policies</h2>\n<dl>\n<div><dt>Merchant</dt><dd>");
  out.WriteText(o.MerchantLegalName);
  // With an operating name, the cell reads the legal name, then "operating as", then the operating
  // name; otherwise it shows the legal name alone.
  if (!o.MerchantOperatingName.empty()) {
    out.WriteString(" operating as ");
    out.WriteText(o.MerchantOperatingName);
  }
  out.WriteString("</dd></div>\n");
  row(out, "Address", o.MerchantAddress);
  // Each accepted policy becomes a linked label with its revision code. When no policies are
  // recorded, the three fixed revision fields are shown instead.
  if (!o.Policies.empty()) {
    for (const CommercePolicyView& p : o.Policies) {
      out.WriteString("<div><dt><a href=\"");
      out.WriteURL(p.URL);
      out.WriteString("\">");
      out.WriteText(p.Label);
      out.WriteString("</a></dt><dd><code>");
      out.WriteText(p.Revision);
      out.WriteString("</code></dd></div>\n");
    }
  } else {
    codeRow(out, "Terms revision", o.TermsRevision);
    codeRow(out, "Privacy revision", o.PrivacyRevision);
    codeRow(out, "Refund revision", o.RefundRevision);
  }
  out.WriteString("</dl>\n</section>\n");
}

}  // namespace

// Builds the page component. The view is moved into a shared const object, so the main closure,
// and any copy of it, reads one view that outlives this call.
vintra::ComponentFunc BillingPage(BillingView view) {
  auto v = std::make_shared<const BillingView>(std::move(view));
  vintra::ComponentFunc main = [v](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString("<section class=\"account-shell billing-shell\" aria-labelledby=\"billing-heading\">\n");
    // IsDetail selects the body: in detail mode only Order is read, otherwise only the list fields
    // are.
    if (v->IsDetail) {
      detailBody(out, v->Order);
    } else {
      listBody(out, *v);
    }
    out.WriteString("</section>\n");
    return out.Err();
  };
  // The document gets a copy of the page view with Current and RenderedAt emptied; v->Page itself
  // stays as it was.
  PageView page = v->Page;
  page.Current.clear();
  page.RenderedAt.clear();
  vintra::ComponentFunc head = metaDescription("Private durable Ferrolin order records.");
  // The title comes from the view, NoIndex is set and no scripts are attached.
  return Document({
      .Title = v->Title,
      .NoIndex = true,
      .Page = std::move(page),
      .Head = std::move(head),
      .Scripts = {},
      .Main = std::move(main),
      .BodyClass = "utility-page",
  });
}

}  // namespace tavermoss::site
