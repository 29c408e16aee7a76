/*
 * Renders the staff-only test storefront page, whose main section contains one block for each of
 * the view's flags, in this order: IsIndex, IsProduct, IsCart, IsRetry, IsComplete. The cart
 * travels with the forms. The forms for adding an offer, checking out and picking another product
 * each re-emit every current cart line as hidden inputs through carriedLine, so each post carries
 * the whole cart. StorefrontPage shares one immutable copy of the view with the main component. It
 * then wraps that component in Document with indexing turned off and no section marked current.
 */
#include "internal/site/commerce_views.h"
#include "internal/site/document.h"
#include "internal/site/order_lines.h"
#include "internal/site/page_parts.h"
#include "vintra/writer.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavermoss::site {
namespace {

using base::Context;
using base::Result;

// The hidden fields that carry one cart line into the next step, in the cart form's grammar.
void carriedLine(vintra::Writer& out, const StoreCartLineView& l) {
  // Every name is the line's FormPrefix plus a fixed key, so the fields of different lines in one
  // form stay apart.
  hiddenInput(out, l.FormPrefix + "product_id", l.ProductID);
  hiddenInput(out, l.FormPrefix + "variant_id", l.VariantID);
  hiddenInput(out, l.FormPrefix + "price_id", l.PriceID);
  hiddenInput(out, l.FormPrefix + "quantity", std::to_string(l.Quantity));
  // The visible decimal amount is never carried: the minor units read back exactly.
  if (l.CustomerSet) hiddenInput(out, l.FormPrefix + "customer_amount_minor", std::to_string(l.CustomerAmount));
  // Selections and customer data are keyed by label under "selection." and "customer.", so each
  // line brings all of its configuration with it.
  for (const BillingFieldView& s : l.Selections) hiddenInput(out, l.FormPrefix + "selection." + s.Label, s.Value);
  for (const BillingFieldView& c : l.CustomerData) hiddenInput(out, l.FormPrefix + "customer." + c.Label, c.Value);
}

// Lines are written in vector order, and the forms below all use this helper, so every form
// carries them the same way.
void carriedLines(vintra::Writer& out, const std::vector<StoreCartLineView>& lines) {
  for (const StoreCartLineView& l : lines) carriedLine(out, l);
}

void indexBlock(vintra::Writer& out, const StorefrontView& v) {
  // An empty catalog shows a hint in place of an empty list, and the function returns early.
  if (v.Products.empty()) {
    out.WriteString(
        "<div class=\"account-card\">\n<h2>No active test products</h2>\n"
        "<p>Activate a product and an immutable price in the private catalog before exercising Checkout.</p>\n"
        "</div>\n");
    return;
  }
  out.WriteString("<div class=\"content-list\">\n");
  for (const StoreProductView& p : v.Products) {
    out.WriteString("<article class=\"content-card store-product\">\n<p class=\"label\">");
    out.WriteText(p.Kind);
    out.WriteString("</p>\n<h2>");
    out.WriteText(p.Name);
    out.WriteString("</h2>\n<p>");
    out.WriteText(p.Summary);
    out.WriteString("</p>\n<a class=\"action\" href=\"");
    // Product addresses go through WriteURL, as every link and form action in this file does.
    out.WriteURL(p.URL);
    out.WriteString("\">Configure test purchase</a>\n</article>\n");
  }
  out.WriteString("</div>\n");
}

// The field is named with the prefix, then "customer.", then the field's ID. Kind "select" gives a
// list whose first option has an empty value, and "checkbox" posts "true" only when ticked. Any
// other kind falls back to a textarea whose maxlength is MaxBytes.
void customerField(vintra::Writer& out, const std::string& prefix, const StoreCustomerFieldView& f) {
  const std::string name = prefix + "customer." + f.ID;
  out.WriteString("<label>");
  if (f.Kind == "select") {
    out.WriteText(f.Label);
    out.WriteString("\n<select name=\"");
    out.WriteAttr(name);
    out.WriteString("\">\n<option value=\"\">Choose</option>\n");
    for (const std::string& choice : f.Choices) {
      out.WriteString("<option value=\"");
      out.WriteAttr(choice);
      out.WriteString("\">");
      out.WriteText(choice);
      out.WriteString("</option>\n");
    }
    out.WriteString("</select>");
  } else if (f.Kind == "checkbox") {
    out.WriteString("<input type=\"checkbox\" name=\"");
    out.WriteAttr(name);
    out.WriteString("\" value=\"true\"> ");
    out.WriteText(f.Label);
  } else {
    out.WriteText(f.Label);
    out.WriteString("\n<textarea name=\"");
    out.WriteAttr(name);
    out.WriteString("\" maxlength=\"");
    out.WriteAttr(std::to_string(f.MaxBytes));
    out.WriteString("\"></textarea>");
  }
  out.WriteString("</label>\n");
}

// Posts to CartURL with the CSRF token, then every existing cart line, then the new offer's
// identifiers under the offer's own prefix. The quantity input allows 1 to 100 through its min and
// max.
void offerForm(vintra::Writer& out, const StorefrontView& v, const StoreOfferView& o) {
  out.WriteString("<form class=\"account-form\" method=\"post\" action=\"");
  out.WriteURL(v.CartURL);
  out.WriteString("\">\n");
  hiddenInput(out, "csrf_token", v.CSRFToken);
  carriedLines(out, v.CartLines);
  hiddenInput(out, o.FormPrefix + "product_id", o.ProductID);
  hiddenInput(out, o.FormPrefix + "variant_id", o.VariantID);
  hiddenInput(out, o.FormPrefix + "price_id", o.PriceID);
  for (const BillingFieldView& s : o.Selections) hiddenInput(out, o.FormPrefix + "selection." + s.Label, s.Value);
  out.WriteString("<label>Quantity\n<input name=\"");
  out.WriteAttr(o.FormPrefix + "quantity");
  out.WriteString("\" type=\"number\" min=\"1\" max=\"100\" value=\"1\" required></label>\n");
  // A customer-set amount is typed in dollars under customer_amount and prefilled with the
  // minimum. Lines already in the cart carry customer_amount_minor instead.
  if (o.CustomerSet) {
    out.WriteString("<label>Amount in dollars\n<input name=\"");
    out.WriteAttr(o.FormPrefix + "customer_amount");
    out.WriteString("\" inputmode=\"decimal\" value=\"");
    out.WriteAttr(o.MinimumAmount);
    out.WriteString("\" required></label>\n");
  }
  // The customer fields come from the product being viewed, not from the offer, so every offer's
  // form asks for the same fields.
  for (const StoreCustomerFieldView& f : v.Product.CustomerFields) customerField(out, o.FormPrefix, f);
  out.WriteString("<button class=\"action\" type=\"submit\">Review test order</button>\n</form>\n");
}

void productBlock(vintra::Writer& out, const StorefrontView& v) {
  const StoreProductView& p = v.Product;
  // Tells the user how many lines will be kept. An n of 1 reads "1 existing line item", and 3
  // reads "3 existing line items".
  if (!v.CartLines.empty()) {
    const std::size_t n = v.CartLines.size();
    out.WriteString(
        "<section class=\"account-card billing-record\" aria-labelledby=\"current-cart-heading\">\n"
        "<h2 id=\"current-cart-heading\">Current test cart</h2>\n<p>");
    out.WriteText(std::to_string(n));
    out.WriteString(n == 1 ? " existing line item" : " existing line items");
    out.WriteString(" will be preserved when you add this offer.</p>\n</section>\n");
  }
  out.WriteString("<section class=\"account-card\" aria-labelledby=\"product-heading\">\n<p class=\"label\">");
  out.WriteText(p.Kind);
  out.WriteString("</p>\n<h2 id=\"product-heading\">");
  out.WriteText(p.Name);
  out.WriteString("</h2>\n<p>");
  out.WriteText(p.Summary);
  out.WriteString("</p>\n<p>");
  out.WriteText(p.Description);
  out.WriteString("</p>\n</section>\n");
  // A product without offers stops after its description, with no offer list.
  if (p.Offers.empty()) {
    out.WriteString(
        "<div class=\"account-card\">\n<h2>No purchasable offers</h2>\n"
        "<p>This product has no active, in-stock test price.</p>\n</div>\n");
    return;
  }
  out.WriteString("<div class=\"content-list store-offers\">\n");
  for (const StoreOfferView& o : p.Offers) {
    out.WriteString("<article class=\"content-card\">\n<p class=\"label\">");
    out.WriteText(o.Billing);
    // The interval follows the billing label only when it is non-empty.
    if (!o.Interval.empty()) {
      out.WriteString(" · ");
      out.WriteText(o.Interval);
    }
    out.WriteString("</p>\n<h2>");
    out.WriteText(o.Label);
    out.WriteString("</h2>\n");
    // A customer-set offer shows its allowed range, and a fixed offer shows its single amount.
    if (o.CustomerSet) {
      out.WriteString("<p>");
      out.WriteText(o.MinimumAmount);
      out.WriteString(" to ");
      out.WriteText(o.MaximumAmount);
      out.WriteString("</p>\n");
    } else {
      out.WriteString("<p><strong>");
      out.WriteText(o.Amount);
      out.WriteString("</strong></p>\n");
    }
    // An unavailable offer gets a message instead of a form, so it cannot be added.
    if (o.Available) {
      offerForm(out, v, o);
    } else {
      out.WriteString("<p class=\"form-error\">Unavailable in the current test inventory.</p>\n");
    }
    out.WriteString("</article>\n");
  }
  out.WriteString("</div>\n");
}

void cartBlock(vintra::Writer& out, const StorefrontView& v) {
  out.WriteString(
      "<section class=\"account-card billing-record\" aria-labelledby=\"cart-heading\">\n"
      "<h2 id=\"cart-heading\">Order review</h2>\n"
      "<p>Stripe will collect billing details. The local catalog was re-read to calculate this test order.</p>\n");
  // Cart lines are mapped to BillingLineView so that OrderLineRows can print them in the
  // cart-review layout.
  std::vector<BillingLineView> lines;
  lines.reserve(v.CartLines.size());
  for (const StoreCartLineView& l : v.CartLines) {
    lines.push_back({.ProductName = l.Name,
                     .VariantName = l.Variant,
                     .UnitAmount = l.Amount,
                     .LineTotal = l.LineTotal,
                     .Quantity = l.Quantity});
  }
  OrderLineRows(out, lines, kCartReviewLines);
  out.WriteString("<p class=\"store-total\">Test total before Stripe tax or shipping: <strong>");
  out.WriteText(v.Total);
  out.WriteString(
      "</strong></p>\n</section>\n"
      "<section class=\"account-card billing-record\" aria-labelledby=\"policy-heading\">\n"
      "<h2 id=\"policy-heading\">Policies for this order</h2>\n"
      "<p>Review the exact revisions that will be recorded with the order.</p>\n<dl>\n");
  // Each policy is listed with its revision, which the text above says is recorded with the order.
  for (const CommercePolicyView& p : v.Policies) {
    out.WriteString("<div><dt><a href=\"");
    out.WriteURL(p.URL);
    out.WriteString("\">");
    out.WriteText(p.Label);
    out.WriteString("</a></dt><dd><code>");
    out.WriteText(p.Revision);
    out.WriteString("</code></dd></div>\n");
  }
  // The checkout form carries the CSRF token, the checkout attempt and every line. The policy
  // checkbox is required before the form can be submitted.
  out.WriteString("</dl>\n</section>\n<form class=\"account-form\" method=\"post\" action=\"");
  out.WriteURL(v.CheckoutURL);
  out.WriteString("\">\n");
  hiddenInput(out, "csrf_token", v.CSRFToken);
  hiddenInput(out, "checkout_attempt", v.CheckoutAttempt);
  carriedLines(out, v.CartLines);
  out.WriteString(
      "<label><input type=\"checkbox\" name=\"accept_policies\" value=\"yes\" required>"
      " I accept the policy revisions listed above.</label>\n"
      "<button class=\"action\" type=\"submit\">Continue to Stripe test Checkout</button>\n</form>\n");
  // A 33rd line could not be carried: the form holds lines 0 to 31.
  if (v.CartLines.size() < 32 && !v.Products.empty()) {
    // Shown only when there are products to choose from. It posts to SelectURL with the cart's own
    // CSRF token, not the checkout token, and carries the lines again.
    out.WriteString("<form class=\"account-form\" method=\"post\" action=\"");
    out.WriteURL(v.SelectURL);
    out.WriteString("\">\n");
    hiddenInput(out, "csrf_token", v.CartCSRFToken);
    carriedLines(out, v.CartLines);
    out.WriteString(
        "<label>Add another product\n<select name=\"next_product_id\" required>\n"
        "<option value=\"\">Choose a product</option>\n");
    for (const StoreProductView& p : v.Products) {
      out.WriteString("<option value=\"");
      out.WriteAttr(p.ID);
      out.WriteString("\">");
      out.WriteText(p.Name);
      out.WriteString("</option>\n");
    }
    out.WriteString(
        "</select></label>\n<button class=\"action\" type=\"submit\">Configure another item</button>\n</form>\n");
  }
}

// The retry form carries only the token and the order ID, with no cart lines.
void retryBlock(vintra::Writer& out, const StorefrontView& v) {
  out.WriteString(
      "<section class=\"account-card\">\n<h2>Checkout needs another attempt</h2>\n"
      "<p>The durable pending order is preserved. Retrying uses the same Stripe idempotency key, so it cannot "
      "create a second Checkout session for this order.</p>\n<form method=\"post\" action=\"");
  out.WriteURL(v.RetryURL);
  out.WriteString("\">\n");
  hiddenInput(out, "csrf_token", v.CSRFToken);
  hiddenInput(out, "order_id", v.OrderID);
  out.WriteString(
      "<button class=\"action\" type=\"submit\">Retry Stripe test Checkout</button>\n</form>\n</section>\n");
}

void completeBlock(vintra::Writer& out, const StorefrontView& v) {
  out.WriteString(
      "<section class=\"account-card\">\n<h2>Stripe returned to Ferrolin</h2>\n"
      "<p>Payment state is not inferred from this browser return. The order remains pending until a signed "
      "Stripe event is durably stored and reconciled against current Stripe state.</p>\n"
      "<a class=\"action\" href=\"");
  // The order record's address is built from OrderID and passes through WriteURL like every other
  // link.
  out.WriteURL("/account/orders/" + v.OrderID + "/");
  out.WriteString("\">View durable order record</a>\n</section>\n");
}

}  // namespace

vintra::ComponentFunc StorefrontPage(StorefrontView view) {
  // The view is moved once into a shared pointer to const, so copies of the main component all
  // share the same view.
  auto v = std::make_shared<const StorefrontView>(std::move(view));
  vintra::ComponentFunc main = [v](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString(
        "<section class=\"account-shell store-shell\" aria-labelledby=\"store-heading\">\n"
        "<div class=\"account-intro\">\n<p class=\"label\">Private staff test · Stripe test mode</p>\n"
        "<h1 id=\"store-heading\">");
    out.WriteText(v->Title);
    out.WriteString(
        "</h1>\n<p class=\"intro\">This surface creates Stripe test objects only. It is hidden from customers and "
        "cannot run against live commerce.</p>\n<div class=\"actions\">\n<a class=\"action\" href=\"");
    out.WriteURL(v->StoreURL);
    out.WriteString(
        "\">Test store</a>\n<a class=\"action\" href=\"/admin/catalog/\">Catalog</a>\n"
        "<a class=\"action\" href=\"/account/billing/\">Test orders</a>\n</div>\n</div>\n"
        "<div class=\"notice\" role=\"status\"><strong>TEST MODE.</strong> No real payment is accepted and no "
        "public storefront is enabled.</div>\n");
    // A non-empty Error is announced as an alert above whichever blocks follow.
    if (!v->Error.empty()) {
      out.WriteString("<p class=\"form-error\" role=\"alert\">");
      out.WriteText(v->Error);
      out.WriteString("</p>\n");
    }
    // Each flag is checked on its own, so several blocks can render together, always in this
    // order.
    if (v->IsIndex) indexBlock(out, *v);
    if (v->IsProduct) productBlock(out, *v);
    if (v->IsCart) cartBlock(out, *v);
    if (v->IsRetry) retryBlock(out, *v);
    if (v->IsComplete) completeBlock(out, *v);
    out.WriteString("</section>\n");
    // The writer's first error, if any, becomes the component's result.
    return out.Err();
  };
  // Works on a copy of the page with Current and RenderedAt cleared, so the document receives
  // neither.
  PageView page = v->Page;
  page.Current.clear();
  page.RenderedAt.clear();
  vintra::ComponentFunc head = metaDescription("Private staff-only Stripe test storefront.");
  // NoIndex keeps the page out of search indexes, and Scripts is empty, so the page loads no
  // scripts.
  return Document({
      .Title = v->Title,
      .NoIndex = true,
      .Page = std::move(page),
      .Head = std::move(head),
      .Scripts = {},
      .Main = std::move(main),
  });
}

}  // namespace tavermoss::site
