/*
 * Renders the catalog back office: either an index page listing products with a form that creates
 * a draft, or one product's page with forms for its definition, variants, prices and finite stock.
 * CatalogAdminPage moves the view into the main closure, which writes the shell and dispatches on
 * IsIndex to the section writers. All of those build on the same small helpers for sections,
 * labelled inputs, selects, textareas and form start and end. No form carries a method or action
 * attribute: each names its command in data-action beside a data-catalog-mutation marker. The CSRF
 * token sits once on the shell section, not in each form.
 */
#include "internal/site/catalog_admin.h"

#include "internal/site/document.h"
#include "internal/site/page_parts.h"
#include "vintra/writer.h"

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tavermoss::site {
namespace {

using base::Context;
using base::Result;

// One select option: value is what the form submits and label is what the user sees.
struct choice {
  std::string_view value;
  std::string_view label;
};

// Option tables for the selects, in display order. The first entry is the one the browser shows
// when no option is marked selected, so create forms start on support, unlimited and one time.
constexpr choice kKinds[] = {{"support", "Support contribution"}, {"physical", "Physical merchandise"}};
constexpr choice kInventoryModes[] = {
    {"unlimited", "Unlimited"}, {"finite", "Finite"}, {"made_to_order", "Made to order"}};
constexpr choice kStatuses[] = {{"draft", "Draft"}, {"active", "Active"}, {"archived", "Archived"}};
constexpr choice kBillings[] = {{"one_time", "One time"}, {"recurring", "Recurring"}};
// The first interval has an empty value, so a price created without choosing an interval submits
// interval as empty, displayed as Not recurring.
constexpr choice kIntervals[] = {{"", "Not recurring"}, {"month", "Monthly"}, {"year", "Annual"}};
constexpr choice kTaxBehaviors[] = {{"exclusive", "Add applicable tax at Checkout"},
                                    {"inclusive", "Amount includes applicable tax"}};

// Opens a form with the command name in data-action and no method or action. Passing accountForm
// as false drops the account-form class, as the inline retire-price form inside a price card does.
// Every form opened here is closed by submit.
void formStart(vintra::Writer& out, std::string_view action, bool accountForm = true) {
  out.WriteString(accountForm ? "<form class=\"account-form\" data-catalog-mutation data-action=\""
                              : "<form data-catalog-mutation data-action=\"");
  out.WriteAttr(action);
  out.WriteString("\">\n");
}

// Writes the submit button and also closes the form that formStart opened, so the two calls must
// always be paired.
void submit(vintra::Writer& out, std::string_view label) {
  out.WriteString("<button class=\"action\" type=\"submit\">");
  out.WriteText(label);
  out.WriteString("</button>\n</form>\n");
}

// A text input inside its label; attrs is static markup (constraints) written as it stands.
void input(vintra::Writer& out, std::string_view label, std::string_view name, std::string_view attrs,
           vintra::Value value) {
  out.WriteString("<label>");
  out.WriteText(label);
  out.WriteString("\n<input type=\"text\" name=\"");
  out.WriteAttr(name);
  out.WriteString("\" ");
  out.WriteString(attrs);
  out.WriteString(" value=\"");
  // The value goes inside the attribute quotes through WriteAttr; callers pass an empty literal,
  // or a default, for new records and the stored field for edits.
  out.WriteAttr(value);
  out.WriteString("\"></label>\n");
}

// A number input bounded to 0 through 999999999, with required adding the required attribute. The
// value may be empty, as for the on-hand count, which leaves the field blank.
void number(vintra::Writer& out, std::string_view label, std::string_view name, bool required, std::string_view value) {
  out.WriteString("<label>");
  out.WriteText(label);
  out.WriteString("\n<input type=\"number\" name=\"");
  out.WriteAttr(name);
  out.WriteString(required ? "\" required min=\"0\" max=\"999999999\" value=\""
                           : "\" min=\"0\" max=\"999999999\" value=\"");
  out.WriteAttr(value);
  out.WriteString("\"></label>\n");
}

// A textarea whose maxlength and rows are integers converted to text. The content goes through
// WriteRCDATA because in HTML a textarea's body is RCDATA, not ordinary element text.
void textarea(vintra::Writer& out, std::string_view label, std::string_view name, int maxLength, int rows,
              vintra::Value value) {
  out.WriteString("<label>");
  out.WriteText(label);
  out.WriteString("\n<textarea name=\"");
  out.WriteAttr(name);
  out.WriteString("\" maxlength=\"");
  out.WriteText(std::to_string(maxLength));
  out.WriteString("\" rows=\"");
  out.WriteText(std::to_string(rows));
  out.WriteString("\">");
  out.WriteRCDATA(value);
  out.WriteString("</textarea></label>\n");
}

// A select inside its label; the option equal to selected carries the attribute, and with
// none marked the browser's first option applies.
void select(vintra::Writer& out, std::string_view label, std::string_view name, bool required,
            std::span<const choice> choices, std::string_view selected = {}) {
  out.WriteString("<label>");
  out.WriteText(label);
  out.WriteString("\n<select name=\"");
  out.WriteAttr(name);
  out.WriteString(required ? "\" required>\n" : "\">\n");
  for (const choice& c : choices) {
    out.WriteString("<option value=\"");
    out.WriteAttr(c.value);
    // An empty selected marks nothing, so the empty-valued Not recurring option is never
    // explicitly selected; it is still displayed because it comes first.
    out.WriteString(!selected.empty() && c.value == selected ? "\" selected>" : "\">");
    out.WriteText(c.label);
    out.WriteString("</option>\n");
  }
  out.WriteString("</select></label>\n");
}

// Opens a section labelled by its own h2, writing the same id both in aria-labelledby and on the
// heading, so each id must be unique on the page. Callers close the section themselves.
void sectionStart(vintra::Writer& out, std::string_view id, std::string_view heading) {
  out.WriteString("<section class=\"catalog-section\" aria-labelledby=\"");
  out.WriteAttr(id);
  out.WriteString("\">\n<h2 id=\"");
  out.WriteAttr(id);
  out.WriteString("\">");
  out.WriteText(heading);
  out.WriteString("</h2>\n");
}

// A link styled as an action button, with href written through WriteURL and the label as element
// text.
void actionLink(vintra::Writer& out, std::string_view href, std::string_view label) {
  out.WriteString("<a class=\"action\" href=\"");
  out.WriteURL(href);
  out.WriteString("\">");
  out.WriteText(label);
  out.WriteString("</a>\n");
}

// ---- the index ----

void createProductForm(vintra::Writer& out, const CatalogAdminView& v) {
  sectionStart(out, "new-product-heading", "Create a draft product");
  formStart(out, "create_product");
  // The new product's identifier is the one the view proposes, sent as a hidden field. Kind and
  // inventory mode are required and start on their first options.
  hiddenInput(out, "product_id", v.NewProductID);
  select(out, "Kind", "kind", true, kKinds);
  // The slug pattern accepts lower-case letters and digits in hyphen-separated runs: blue-mug
  // matches, while -mug, mug- and blue--mug do not.
  input(out, "Slug", "slug", "required pattern=\"[a-z0-9]+(?:-[a-z0-9]+)*\" maxlength=\"127\"", "");
  input(out, "Name", "name", "required maxlength=\"160\"", "");
  // The tax code pattern is txcd_ plus eight digits, 5 + 8 = 13 characters, which is why maxlength
  // is 13. Here the field is optional, while the edit form makes it required.
  input(out, "Stripe product tax code", "tax_code",
        "pattern=\"txcd_[0-9]{8}\" maxlength=\"13\" placeholder=\"txcd_########\"", "");
  textarea(out, "Summary", "summary", 500, 3, "");
  textarea(out, "Description", "description", 131072, 8, "");
  select(out, "Inventory mode", "inventory_mode", true, kInventoryModes);
  // Both JSON fields start as an empty array, [], on a new product.
  textarea(out, "Options JSON", "options_json", 32768, 5, "[]");
  textarea(out, "Customer fields JSON", "customer_fields_json", 32768, 5, "[]");
  out.WriteString(
      "<p class=\"form-help\">New products always begin as drafts. Copy the exact product tax code selected in Stripe "
      "after classification; it is required before activation. Support products must use unlimited inventory and "
      "promise no entitlement, charitable receipt, or tax deduction.</p>\n");
  submit(out, "Create draft");
  out.WriteString("</section>\n");
}

// Lists every product as a card linking to its EditURL, showing kind, status, slug, revision and
// update time, or shows a single notice when there are none.
void productList(vintra::Writer& out, const CatalogAdminView& v) {
  sectionStart(out, "products-heading", "Products");
  if (v.Products.empty()) {
    out.WriteString("<div class=\"account-card\">\n<p>No private catalog products exist yet.</p>\n</div>\n");
  } else {
    out.WriteString("<div class=\"content-list\">\n");
    for (const CatalogProductView& p : v.Products) {
      out.WriteString("<article class=\"content-card\">\n<p class=\"label\">");
      out.WriteText(p.Kind);
      out.WriteString(" \xC2\xB7 ");
      out.WriteText(p.Status);
      out.WriteString("</p>\n<h3><a href=\"");
      out.WriteURL(p.EditURL);
      out.WriteString("\">");
      out.WriteText(p.Name);
      out.WriteString("</a></h3>\n<p>");
      out.WriteText(p.Summary);
      out.WriteString("</p>\n<p class=\"form-help\"><code>");
      out.WriteText(p.Slug);
      out.WriteString("</code> \xC2\xB7 revision ");
      out.WriteText(std::to_string(p.Revision));
      out.WriteString(" \xC2\xB7 ");
      out.WriteText(p.Updated);
      out.WriteString("</p>\n</article>\n");
    }
    out.WriteString("</div>\n");
  }
  out.WriteString("</section>\n");
}

// ---- the product page ----

void productForm(vintra::Writer& out, const CatalogProductView& p) {
  sectionStart(out, "product-heading", "Product definition");
  formStart(out, "update_product");
  hiddenInput(out, "product_id", p.ID);
  // The revision the page was rendered from goes back with the save, converted from its integer
  // form.
  hiddenInput(out, "revision", std::to_string(p.Revision));
  // Kind is sent as a hidden field and shown as text only; the form offers no control to change
  // it.
  hiddenInput(out, "kind", p.Kind);
  out.WriteString("<p><strong>Kind:</strong> ");
  out.WriteText(p.Kind);
  out.WriteString(". Product kind is immutable.</p>\n");
  input(out, "Slug", "slug", "required pattern=\"[a-z0-9]+(?:-[a-z0-9]+)*\" maxlength=\"127\"", p.Slug);
  input(out, "Name", "name", "required maxlength=\"160\"", p.Name);
  input(out, "Stripe product tax code", "tax_code", "required pattern=\"txcd_[0-9]{8}\" maxlength=\"13\"", p.TaxCode);
  textarea(out, "Summary", "summary", 500, 3, p.Summary);
  textarea(out, "Description", "description", 131072, 8, p.Description);
  // Status and inventory mode are preselected from the stored values, and both selects are
  // required here.
  select(out, "Status", "status", true, kStatuses, p.Status);
  select(out, "Inventory mode", "inventory_mode", true, kInventoryModes, p.InventoryMode);
  textarea(out, "Options JSON", "options_json", 32768, 7, p.OptionsJSON);
  textarea(out, "Customer fields JSON", "customer_fields_json", 32768, 7, p.CustomerFieldsJSON);
  submit(out, "Save product");
  out.WriteString("</section>\n");
}

// Each variant is its own update form carrying the product, variant and revision it was rendered
// from. Unlike in the product form, its inventory and status selects are not required.
void variantCard(vintra::Writer& out, const CatalogProductView& p, const CatalogVariantView& x) {
  out.WriteString("<article class=\"content-card\">\n");
  formStart(out, "update_variant");
  hiddenInput(out, "product_id", p.ID);
  hiddenInput(out, "variant_id", x.ID);
  hiddenInput(out, "revision", std::to_string(x.Revision));
  out.WriteString("<p class=\"label\">");
  out.WriteText(x.Status);
  out.WriteString(" \xC2\xB7 revision ");
  out.WriteText(std::to_string(x.Revision));
  out.WriteString("</p>\n<h3>");
  out.WriteText(x.Name);
  out.WriteString("</h3>\n<p><code>");
  out.WriteText(x.ID);
  out.WriteString("</code></p>\n");
  input(out, "SKU", "sku", "required maxlength=\"128\"", x.SKU);
  input(out, "Name", "name", "required maxlength=\"160\"", x.Name);
  textarea(out, "Selections JSON", "selections_json", 16384, 5, x.SelectionsJSON);
  select(out, "Inventory mode", "inventory_mode", false, kInventoryModes, x.InventoryMode);
  select(out, "Status", "status", false, kStatuses, x.Status);
  submit(out, "Save variant");
  out.WriteString("</article>\n");
}

// Lists the existing variant forms, if any, then always appends the create form. A new variant
// gets the proposed NewVariantID, an empty SKU and name, selections {}, and no status field.
void variants(vintra::Writer& out, const CatalogAdminView& v) {
  sectionStart(out, "variants-heading", "Variants");
  if (!v.Variants.empty()) {
    out.WriteString("<div class=\"content-list\">\n");
    for (const CatalogVariantView& x : v.Variants) variantCard(out, v.Product, x);
    out.WriteString("</div>\n");
  }
  formStart(out, "create_variant");
  hiddenInput(out, "product_id", v.Product.ID);
  hiddenInput(out, "variant_id", v.NewVariantID);
  input(out, "SKU", "sku", "required maxlength=\"128\"", "");
  input(out, "Name", "name", "required maxlength=\"160\"", "");
  textarea(out, "Selections JSON", "selections_json", 16384, 5, "{}");
  select(out, "Inventory mode", "inventory_mode", false, kInventoryModes);
  submit(out, "Create variant");
  out.WriteString("</section>\n");
}

// Shows a price read-only: active or inactive, billing, the interval when set, tax behaviour, then
// amount and currency. Only an active price gets a form, which retires it; inactive prices have no
// controls.
void priceCard(vintra::Writer& out, const CatalogProductView& p, const CatalogPriceView& x) {
  out.WriteString("<article class=\"content-card\">\n<p class=\"label\">");
  out.WriteText(x.Active ? "active" : "inactive");
  out.WriteString(" \xC2\xB7 ");
  out.WriteText(x.Billing);
  if (!x.Interval.empty()) {
    out.WriteString(" / ");
    out.WriteText(x.Interval);
  }
  out.WriteString(" \xC2\xB7 tax ");
  out.WriteText(x.TaxBehavior);
  out.WriteString("</p>\n<h3>");
  out.WriteText(x.Amount);
  out.WriteString(" ");
  out.WriteText(x.Currency);
  out.WriteString("</h3>\n<p><code>");
  out.WriteText(x.ID);
  out.WriteString("</code>");
  // The variant ID is shown only when VariantID is non-empty.
  if (!x.VariantID.empty()) {
    out.WriteString(" \xC2\xB7 variant <code>");
    out.WriteText(x.VariantID);
    out.WriteString("</code>");
  }
  out.WriteString("</p>\n");
  if (x.Active) {
    formStart(out, "deactivate_price", false);
    hiddenInput(out, "product_id", p.ID);
    hiddenInput(out, "price_id", x.ID);
    submit(out, "Retire price");
  }
  out.WriteString("</article>\n");
}

// Existing prices are listed without edit controls, and the create form always follows them.
void prices(vintra::Writer& out, const CatalogAdminView& v) {
  sectionStart(out, "prices-heading", "Immutable prices");
  if (!v.Prices.empty()) {
    out.WriteString("<div class=\"content-list\">\n");
    for (const CatalogPriceView& x : v.Prices) priceCard(out, v.Product, x);
    out.WriteString("</div>\n");
  }
  formStart(out, "create_price");
  hiddenInput(out, "product_id", v.Product.ID);
  hiddenInput(out, "price_id", v.NewPriceID);
  input(out, "Variant ID (optional)", "variant_id", "maxlength=\"128\"", "");
  // Currency defaults to cad and must be exactly three characters, with minlength and maxlength
  // both 3.
  input(out, "Currency", "currency", "required minlength=\"3\" maxlength=\"3\"", "cad");
  number(out, "Fixed amount in cents", "unit_amount", true, "0");
  // The checkbox submits customer_set=true only when ticked; an unticked box sends no field at
  // all.
  out.WriteString(
      "<label class=\"feature-choice\"><input type=\"checkbox\" name=\"customer_set\" value=\"true\"> Customer chooses "
      "an amount</label>\n");
  // Minimum and maximum start at 0 and are not required, so a fixed-price submission can leave
  // both at 0.
  number(out, "Minimum cents", "minimum_amount", false, "0");
  number(out, "Maximum cents", "maximum_amount", false, "0");
  select(out, "Billing", "billing", false, kBillings);
  select(out, "Recurring interval", "interval", false, kIntervals);
  select(out, "Tax behavior", "tax_behavior", true, kTaxBehaviors);
  input(out, "Existing Stripe Price ID (optional)", "stripe_price_id", "maxlength=\"128\"", "");
  out.WriteString(
      "<p class=\"form-help\">A price is never edited after creation. Retire it and create another. Customer-selected "
      "amounts must leave fixed amount at zero and provide bounded minimum and maximum values. Existing Stripe Price "
      "IDs cannot be used while tax mode is <code>stripe</code>, because their remote tax configuration cannot be "
      "proven against the local order snapshot. Current tax mode: <code>");
  // The view's current tax mode is shown inside the help text, next to the rule it governs.
  out.WriteText(v.TaxMode);
  out.WriteString("</code>.</p>\n");
  submit(out, "Create price");
  out.WriteString("</section>\n");
}

// Shows the on-hand and reserved counts for each stock record, then a form that sets one count.
// The stock ID defaults to the product's own ID, and the quantity starts blank but is required.
void inventory(vintra::Writer& out, const CatalogAdminView& v) {
  sectionStart(out, "inventory-heading", "Finite inventory");
  if (!v.Inventory.empty()) {
    out.WriteString("<div class=\"content-list\">\n");
    for (const CatalogInventoryView& s : v.Inventory) {
      out.WriteString("<article class=\"content-card\">\n<h3>");
      out.WriteText(s.Label);
      out.WriteString("</h3>\n<p>");
      out.WriteText(std::to_string(s.OnHand));
      out.WriteString(" on hand \xC2\xB7 ");
      out.WriteText(std::to_string(s.Reserved));
      out.WriteString(" reserved</p>\n<p class=\"form-help\"><code>");
      out.WriteText(s.StockID);
      out.WriteString("</code> \xC2\xB7 ");
      out.WriteText(s.Updated);
      out.WriteString("</p>\n</article>\n");
    }
    out.WriteString("</div>\n");
  }
  formStart(out, "set_inventory");
  hiddenInput(out, "product_id", v.Product.ID);
  input(out, "Product or variant stock ID", "stock_id", "required maxlength=\"128\"", v.Product.ID);
  number(out, "On-hand quantity", "on_hand", true, "");
  submit(out, "Save inventory count");
  out.WriteString("</section>\n");
}

}  // namespace

// Everything taken from v is read before the closure's init-capture moves v in; the page copy and
// the script entry would otherwise read a moved-from view.
vintra::ComponentFunc CatalogAdminPage(CatalogAdminView v) {
  PageView page = v.Page;
  // Current and RenderedAt are cleared only on the copy handed to Document.
  page.Current.clear();
  page.RenderedAt.clear();
  std::vector<PageScript> scripts{{.URL = v.PasskeyScriptURL, .Integrity = v.PasskeyScriptIntegrity}};
  // The closure owns the view by value, so the component's data lives as long as the closure does.
  vintra::ComponentFunc main = [v = std::move(v)](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString(
        "<section class=\"account-shell catalog-admin\" aria-labelledby=\"catalog-heading\" data-catalog-admin "
        "data-csrf-token=\"");
    out.WriteAttr(v.CSRFToken);
    out.WriteString("\">\n<div class=\"account-intro\">\n<p class=\"label\">Private commerce \xC2\xB7 ");
    out.WriteText(v.Mode);
    out.WriteString(" mode</p>\n<h1 id=\"catalog-heading\">");
    // The heading reads Catalog. on the index, and the product's name plus a full stop on a
    // product page. In both cases its id is catalog-heading, the shell's label.
    if (v.IsIndex) {
      out.WriteString("Catalog.");
    } else {
      out.WriteText(v.Product.Name);
      out.WriteString(".");
    }
    out.WriteString(
        "</h1>\n<p class=\"intro\">Authoritative products, variants, immutable prices, and inventory. Edits use your "
        "signed-in session and current role, and commit with their organization-scoped audit.</p>\n"
        "<div class=\"actions\">\n");
    actionLink(out, "/admin/", "Administration");
    actionLink(out, "/admin/catalog/", "All products");
    // The error and status paragraphs start empty, and the error one is also hidden; the server
    // never writes into them.
    out.WriteString(
        "</div>\n</div>\n"
        "<p class=\"form-error\" role=\"alert\" data-catalog-error hidden></p>\n"
        "<p class=\"form-help\" role=\"status\" aria-live=\"polite\" data-catalog-status></p>\n");
    // IsIndex picks the index sections. Otherwise the product page uses v.Product both for the
    // definition and for the product_id in every variant, price and inventory form.
    if (v.IsIndex) {
      createProductForm(out, v);
      productList(out, v);
    } else {
      productForm(out, v.Product);
      variants(out, v);
      prices(out, v);
      inventory(out, v);
    }
    out.WriteString("</section>\n");
    return out.Err();
  };
  // The document has a fixed title, NoIndex set, and the single script entry built above.
  return Document({
      .Title = "Catalog administration",
      .NoIndex = true,
      .Page = std::move(page),
      .Head = metaDescription("Privately manage the bounded Ferrolin catalog."),
      .Scripts = std::move(scripts),
      .Main = std::move(main),
      .BodyClass = "utility-page",
  });
}

}  // namespace tavermoss::site
