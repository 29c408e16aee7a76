/*
 * Renders the staff order pages as one HTML document. OrderAdminPage keeps the view and returns a
 * component that writes the head, the shared site header, the main section and the footer. The
 * main section shows either the order list or one order's detail, chosen by IsIndex; the detail is
 * a fixed sequence of cards (customer, lines, refund, actions, tracking), and each optional card
 * writes nothing when it has nothing to show. Values from the view go through WriteText,
 * WriteAttr, WriteURL or WriteRCDATA according to where they land, while WriteString receives only
 * literals from this file. Writer errors are not checked between writes; the component returns
 * out.Err() once, at the end.
 */
#include "internal/site/order_admin.h"

#include "internal/site/order_lines.h"
#include "internal/site/record_rows.h"
#include "vintra/writer.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tavermoss::site {
namespace {

using base::Context;
using base::Result;

using records::codeRow;
using records::row;

// An empty address writes nothing, not even its heading; billingAddressLines yields no lines when
// the name is empty, so an address without a name is left out here.
void addressBlock(vintra::Writer& out, std::string_view heading, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  out.WriteString("<h3>");
  out.WriteString(heading);
  out.WriteString("</h3>\n");
  records::addressLines(out, lines);
}

// With no orders, one placeholder card is written and the function returns before the list
// container is opened, so an empty list never leaves an empty content-list div.
void listBody(vintra::Writer& out, const OrderAdminView& v) {
  if (v.Orders.empty()) {
    out.WriteString(
        "<section class=\"account-card\">\n<h2>No orders yet</h2>\n"
        "<p>Test and future production orders will appear here after their local snapshot is durably "
        "created.</p>\n</section>\n");
    return;
  }
  out.WriteString("<div class=\"content-list\">\n");
  for (const OrderAdminSummaryView& o : v.Orders) {
    out.WriteString("<article class=\"content-card\">\n<p class=\"label\">");
    out.WriteText(o.Status);
    // The physical marker is appended inside the same label paragraph as the status, after it.
    if (o.Physical) out.WriteString(" · physical fulfillment");
    out.WriteString("</p>\n<h2>Order ");
    out.WriteText(o.ID);
    out.WriteString("</h2>\n<p><strong>");
    out.WriteText(o.Total);
    out.WriteString("</strong> · ");
    // The count is turned into text first so it goes through the same text writer as the other
    // values; for example 3 gives "3 line items".
    out.WriteText(std::to_string(o.LineCount));
    out.WriteString(" line items · ");
    out.WriteText(o.BillingEmail);
    out.WriteString("</p>\n<p class=\"form-help\">Created ");
    out.WriteText(o.Created);
    out.WriteString(" · updated ");
    out.WriteText(o.Updated);
    out.WriteString("</p>\n<a class=\"action\" href=\"");
    // The order's link lands in an href, so it goes through the URL writer rather than the text
    // writer.
    out.WriteURL(o.URL);
    out.WriteString("\">Review order</a>\n</article>\n");
  }
  out.WriteString("</div>\n");
}

// Every row in the list is written even when its value is empty; only the two address blocks after
// it can be left out.
void customerCard(vintra::Writer& out, const OrderAdminView& v) {
  const BillingOrderView& o = v.Order;
  out.WriteString(
      "<section class=\"account-card\" aria-labelledby=\"order-customer-heading\">\n"
      "<h2 id=\"order-customer-heading\">Customer and totals</h2>\n<dl>\n");
  row(out, "Billing email", o.BillingEmail);
  codeRow(out, "Customer organization", v.CustomerOrganizationID);
  codeRow(out, "Customer account", v.CustomerUserID);
  row(out, "Subtotal", o.Subtotal);
  row(out, "Tax", o.Tax);
  row(out, "Shipping", o.Shipping);
  row(out, "Total", o.Total);
  row(out, "Last updated", o.Updated);
  out.WriteString("</dl>\n");
  addressBlock(out, "Billing address", o.BillingAddress);
  addressBlock(out, "Shipping address", o.ShippingAddress);
  out.WriteString("</section>\n");
}

// The staff arrangement of order lines: billing words below the amounts, the SKU after the total,
// and the selections and buyer fields as definition lists.
void linesCard(vintra::Writer& out, const BillingOrderView& o) {
  out.WriteString(
      "<section class=\"account-card\" aria-labelledby=\"order-lines-heading\">\n"
      "<h2 id=\"order-lines-heading\">Immutable order lines</h2>\n");
  OrderLineRows(out, o.Lines, kStaffOrderLines);
  out.WriteString("</section>\n");
}

// An empty refund ID means there is no refund, so the whole card is skipped; the provider ID and
// failure rows are added only when they are set.
void refundCard(vintra::Writer& out, const OrderRefundView& r) {
  if (r.ID.empty()) return;
  out.WriteString(
      "<section class=\"account-card\" aria-labelledby=\"order-refund-heading\">\n"
      "<h2 id=\"order-refund-heading\">Latest refund</h2>\n<dl>\n");
  row(out, "Status", r.Status);
  row(out, "Amount", r.Amount);
  row(out, "Reason", r.Reason);
  row(out, "Requested", r.Created);
  row(out, "Last reconciled", r.Updated);
  if (!r.ProviderID.empty()) codeRow(out, "Stripe refund", r.ProviderID);
  if (!r.Failure.empty()) row(out, "Provider result", r.Failure);
  out.WriteString("</dl>\n</section>\n");
}

// Every action form opens the same way: the action word goes in data-action and the order ID in a
// hidden order_id field, both written through the attribute writer.
void formStart(vintra::Writer& out, std::string_view action, std::string_view orderID) {
  out.WriteString("<form class=\"account-form\" data-order-mutation data-action=\"");
  out.WriteAttr(action);
  out.WriteString("\">\n<input type=\"hidden\" name=\"order_id\" value=\"");
  out.WriteAttr(orderID);
  out.WriteString("\">\n");
}

// The button text is written with WriteString; every caller passes a literal from this file.
void formEnd(vintra::Writer& out, std::string_view button) {
  out.WriteString("<button class=\"action\" type=\"submit\">");
  out.WriteString(button);
  out.WriteString("</button>\n</form>\n");
}

void actionsCard(vintra::Writer& out, const OrderAdminView& v) {
  // When no action is allowed, the card is left out entirely rather than shown with only its
  // heading and note.
  if (!v.ShowPack && !v.ShowFulfill && !v.ShowCancel && !v.ShowRefund) return;
  const std::string& id = v.Order.ID;
  out.WriteString(
      "<section class=\"account-card\" aria-labelledby=\"order-actions-heading\">\n"
      "<h2 id=\"order-actions-heading\">Audited actions</h2>\n"
      "<p>Every action requires a fresh passkey assertion bound to this exact order and current durable state.</p>\n");
  // Forms follow the fixed order pack, fulfill, cancel, refund, each only when its flag is set;
  // several can appear at once, all carrying the same order ID.
  if (v.ShowPack) {
    formStart(out, "pack", id);
    formEnd(out, "Approve packing");
  }
  if (v.ShowFulfill) {
    formStart(out, "fulfill", id);
    out.WriteString(
        "<label for=\"order-carrier\">Carrier</label>\n"
        "<input id=\"order-carrier\" name=\"carrier\" type=\"text\" maxlength=\"120\" required autocomplete=\"off\">\n"
        "<label for=\"order-tracking\">Tracking number</label>\n"
        "<input id=\"order-tracking\" name=\"tracking\" type=\"text\" maxlength=\"240\" required "
        "autocomplete=\"off\">\n");
    formEnd(out, "Approve fulfillment");
  }
  if (v.ShowCancel) {
    formStart(out, "cancel", id);
    out.WriteString(
        "<p class=\"form-help\">Cancellation is available only before a Stripe Checkout Session exists and atomically "
        "releases finite reservations.</p>\n");
    formEnd(out, "Approve cancellation");
  }
  // The refund form states the order's full formatted total as the amount; its reason values are
  // the same keys refundReasonLabel maps.
  if (v.ShowRefund) {
    formStart(out, "refund", id);
    out.WriteString(
        "<label for=\"order-refund-reason\">Stripe refund reason</label>\n"
        "<select id=\"order-refund-reason\" name=\"reason\" required>\n"
        "<option value=\"requested_by_customer\">Requested by customer</option>\n"
        "<option value=\"duplicate\">Duplicate</option>\n"
        "<option value=\"fraudulent\">Fraudulent</option>\n"
        "</select>\n<p class=\"form-help\">This queues a full ");
    out.WriteText(v.Order.Total);
    out.WriteString(
        " refund. The order remains locked until the worker re-fetches Stripe's result. Selecting fraudulent may "
        "affect Stripe Radar block lists.</p>\n");
    formEnd(out, "Approve full Stripe refund");
  }
  out.WriteString("</section>\n");
}

void trackingCard(vintra::Writer& out, const BillingOrderView& o) {
  // Tracking is shown only when a tracking number exists; the carrier may still be empty and is
  // written as it stands.
  if (o.TrackingNumber.empty()) return;
  out.WriteString("<section class=\"account-card\">\n<h2>Tracking</h2>\n<p>");
  out.WriteText(o.TrackingCarrier);
  out.WriteString(" · <code>");
  out.WriteText(o.TrackingNumber);
  out.WriteString("</code></p>\n</section>\n");
}

// Cards are written in this order whatever the order's state; each card decides for itself whether
// it writes anything.
void detailBody(vintra::Writer& out, const OrderAdminView& v) {
  customerCard(out, v);
  linesCard(out, v.Order);
  refundCard(out, v.Refund);
  actionsCard(out, v);
  trackingCard(out, v.Order);
}

// The outer section carries the CSRF token in an attribute, so it goes through the attribute
// writer.
void mainBody(vintra::Writer& out, const OrderAdminView& v) {
  out.WriteString(
      "<section class=\"account-shell\" aria-labelledby=\"orders-heading\" data-order-admin data-csrf-token=\"");
  out.WriteAttr(v.CSRFToken);
  out.WriteString(
      "\">\n<div class=\"account-intro\">\n<p class=\"label\">Home organization administration</p>\n"
      "<h1 id=\"orders-heading\">");
  // The index heading is fixed text; the detail heading shows the order ID, and the intro under it
  // shows status, total and creation time.
  if (v.IsIndex) {
    out.WriteString(
        "Orders.</h1>\n<p class=\"intro\">Durable order snapshots and their explicit fulfillment state. Disabling new "
        "sales never removes this history.</p>\n");
  } else {
    out.WriteString("Order ");
    out.WriteText(v.Order.ID);
    out.WriteString("</h1>\n<p class=\"intro\">");
    out.WriteText(v.Order.Status);
    out.WriteString(" · ");
    out.WriteText(v.Order.Total);
    out.WriteString(" · created ");
    out.WriteText(v.Order.Created);
    out.WriteString("</p>\n");
  }
  // The error and status paragraphs are written empty and marked by data attributes; the error one
  // starts hidden.
  out.WriteString(
      "</div>\n"
      "<p class=\"form-error\" role=\"alert\" data-order-error hidden></p>\n"
      "<p class=\"form-help\" role=\"status\" aria-live=\"polite\" data-order-status></p>\n");
  if (v.IsIndex) {
    listBody(out, v);
  } else {
    detailBody(out, v);
  }
  // The back link closes both the list page and the detail page.
  out.WriteString("<p><a class=\"text-link\" href=\"");
  out.WriteURL(v.BackURL);
  out.WriteString("\">");
  out.WriteText(v.BackLabel);
  out.WriteString("</a>.</p>\n</section>\n");
}

}  // namespace

// Written whole here rather than through the shared document skeleton: these pages name
// themselves as administration in their title.
vintra::ComponentFunc OrderAdminPage(OrderAdminView view) {
  // The view is moved into a shared const object captured by the lambda, so copies of the returned
  // component share one view, which stays alive as long as any of them.
  auto v = std::make_shared<const OrderAdminView>(std::move(view));
  return [v](const Context& ctx, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString(
        "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<meta name=\"robots\" content=\"noindex,nofollow\">\n<title>");
    // The title goes through the RCDATA writer because the title element's content is read as
    // text, not markup.
    out.WriteRCDATA(v->Title);
    out.WriteString(
        " \xE2\x80\x94 Ferrolin administration</title>\n"
        "<meta name=\"description\" content=\"Private, audited Ferrolin order administration.\">\n"
        "<link rel=\"icon\" href=\"/assets/favicon.svg\" type=\"image/svg+xml\">\n<link rel=\"stylesheet\" href=\"");
    out.WriteURL(v->Page.StylesheetURL);
    out.WriteString("\">\n");
    // The script tag is added only when a script URL is set; its integrity value is written as an
    // attribute.
    if (!v->PasskeyScriptURL.empty()) {
      out.WriteString("<script src=\"");
      out.WriteURL(v->PasskeyScriptURL);
      out.WriteString("\" integrity=\"");
      out.WriteAttr(v->PasskeyScriptIntegrity);
      out.WriteString("\" crossorigin=\"anonymous\" defer></script>\n");
    }
    out.WriteString("</head>\n<body class=\"utility-page\">\n<div class=\"page\">\n");
    // The shared header is rendered with no current section, and the footer below with no render
    // time.
    out.Render(ctx, SiteHeader({.Current = {}}));
    out.WriteString("<main id=\"content\">\n");
    mainBody(out, *v);
    out.WriteString("</main>\n");
    out.Render(ctx, SiteFooter({.YsmerURL = v->Page.YsmerURL, .RenderedAt = {}}));
    out.WriteString("</div>\n</body>\n</html>\n");
    // Any write failure the writer recorded during the calls above is returned here.
    return out.Err();
  };
}

}  // namespace tavermoss::site
