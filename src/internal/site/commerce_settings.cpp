/*
 * Renders two private, noindexed utility pages for commerce administration. The settings page
 * shows credential state, the webhook destination, checkout readiness, merchant and policy
 * evidence, and a credential replacement form; the reconciliation page summarizes received webhook
 * events. Each page factory copies the view's PageView, clears its section and rendering time,
 * moves the view into a main-content lambda and hands head, scripts and main to Document. The card
 * helpers all append to one shared vintra::Writer in the order the page calls them, so the first
 * failed write stops all later output and Err reports it.
 */
#include "internal/site/commerce_settings.h"

#include "internal/site/document.h"
#include "internal/site/page_parts.h"
#include "vintra/writer.h"

#include <string>
#include <string_view>
#include <utility>

namespace tavermoss::site {
namespace {

using base::Context;
using base::Result;

// Stripe's key prefixes: the kind, then the mode word for secret and restricted keys.
std::string secretKeyPrefix(std::string_view mode) {
  // Any mode other than exactly "live" gets the test prefix: "live" yields "sk_live_", while
  // "test", "Live" or an empty mode yield "sk_test_".
  return "sk_" + std::string(mode == "live" ? "live" : "test") + "_";
}
// Follows the same mode rule as secretKeyPrefix, for the restricted key kind.
std::string restrictedKeyPrefix(std::string_view mode) {
  return "rk_" + std::string(mode == "live" ? "live" : "test") + "_";
}
constexpr std::string_view kPublishableKeyPrefix = "pk_";

// Opens a row and leaves the dd open; every caller must write the value and close it with </dd>.
void term(vintra::Writer& out, std::string_view name) {
  out.WriteString("<dt>");
  out.WriteText(name);
  out.WriteString("</dt><dd>");
}

// The value goes through WriteText, so markup characters in stored names or timestamps are
// escaped.
void settingRow(vintra::Writer& out, std::string_view name, std::string_view value) {
  term(out, name);
  out.WriteText(value);
  out.WriteString("</dd>\n");
}

void settingCodeRow(vintra::Writer& out, std::string_view name, std::string_view value) {
  term(out, name);
  out.WriteString("<code>");
  out.WriteText(value);
  out.WriteString("</code></dd>\n");
}

// Reports only whether credentials are configured and stored, never their values; the Last
// replaced row appears only when Updated is non-empty.
void credentialCard(vintra::Writer& out, const CommerceSettingsView& v) {
  out.WriteString("<section class=\"account-card\">\n<dl>\n");
  settingRow(out, "Runtime provider", v.RuntimeConfigured ? "configured" : "unconfigured");
  settingRow(out, "Runtime source", v.Source);
  settingRow(out, "Encrypted database value", v.StoredConfigured ? "stored" : "not stored");
  if (!v.Updated.empty()) settingRow(out, "Last replaced", v.Updated);
  settingCodeRow(out, "Webhook endpoint", v.WebhookURL);
  out.WriteString(
      "</dl>\n"
      "<p><a class=\"action\" href=\"/admin/commerce/reconciliation/\">View webhook reconciliation</a></p>\n"
      "</section>\n");
}

// Lists WebhookEvents in the view's order, one code item each; an empty list leaves an empty ul.
void webhookCard(vintra::Writer& out, const CommerceSettingsView& v) {
  out.WriteString(
      "<section class=\"account-card billing-record\" aria-labelledby=\"commerce-webhook-heading\">\n"
      "<h2 id=\"commerce-webhook-heading\">Stripe event destination</h2>\n"
      "<p>Create a <strong>Your account</strong> webhook endpoint using <strong>snapshot</strong> events. Do not "
      "select Connected accounts or All events for this single-merchant integration.</p>\n<dl>\n");
  settingCodeRow(out, "Endpoint URL", v.WebhookURL);
  settingCodeRow(out, "SDK API version", v.WebhookAPIVersion);
  out.WriteString(
      "<dt>Compatible versions</dt><dd>The pinned version, or a later monthly <code>.dahlia</code> version such as "
      "<code>2026-08-26.dahlia</code></dd>\n");
  settingRow(out, "Delivery", "HTTPS webhook endpoint");
  out.WriteString("</dl>\n<h3>Selected events</h3>\n<ul>\n");
  for (const std::string& event : v.WebhookEvents) {
    out.WriteString("<li><code>");
    out.WriteText(event);
    out.WriteString("</code></li>\n");
  }
  out.WriteString(
      "</ul>\n"
      "<p class=\"form-help\">Test and live destinations have different signing secrets. Keep this endpoint enabled "
      "even when new Checkout creation is disabled; completed payments, subscriptions, and refunds still require "
      "reconciliation.</p>\n"
      "</section>\n");
}

// Each Checkout flag maps to one of two fixed phrases. ShippingRateCount prints as a decimal
// number, e.g. 3 gives "3".
void readinessCard(vintra::Writer& out, const CommerceSettingsView& v) {
  constexpr std::string_view kStaff = "ready for staff testing";
  constexpr std::string_view kNotReady = "not ready";
  out.WriteString(
      "<section class=\"account-card billing-record\" aria-labelledby=\"commerce-readiness-heading\">\n"
      "<h2 id=\"commerce-readiness-heading\">Checkout readiness</h2>\n"
      "<p>This reports configuration only. Catalog lifecycle, payment mode, and the explicit public-launch decision "
      "remain separate concerns.</p>\n<dl>\n");
  settingRow(out, "Merchant snapshot", v.MerchantReady ? "ready" : "incomplete");
  settingRow(out, "One-time support Checkout", v.BaseCheckoutReady ? kStaff : kNotReady);
  settingRow(out, "Physical merchandise Checkout", v.PhysicalCheckoutReady ? kStaff : kNotReady);
  settingRow(out, "Recurring Checkout", v.RecurringCheckoutReady ? kStaff : kNotReady);
  settingRow(out, "Complete live configuration", v.LiveConfigurationReady ? "ready for final review" : kNotReady);
  settingCodeRow(out, "Tax mode", v.TaxMode);
  settingRow(out, "Canadian shipping rates", std::to_string(v.ShippingRateCount));
  out.WriteString(
      "</dl>\n"
      "<p><a class=\"action\" href=\"/admin/catalog/\">Prepare catalog</a> "
      "<a class=\"action\" href=\"/admin/content/\">Manage content</a></p>\n"
      "</section>\n");
}

// An empty operating name drops its row, and an empty address shows "not configured"; the legal
// name is always listed, even when empty.
void merchantCard(vintra::Writer& out, const CommerceSettingsView& v) {
  out.WriteString(
      "<section class=\"account-card billing-record\" aria-labelledby=\"commerce-merchant-heading\">\n"
      "<h2 id=\"commerce-merchant-heading\">Merchant and policy evidence</h2>\n<dl>\n");
  settingRow(out, "Legal name", v.MerchantLegalName);
  if (!v.MerchantOperatingName.empty()) settingRow(out, "Operating name", v.MerchantOperatingName);
  settingRow(out, "Address", v.MerchantAddress.empty() ? std::string_view("not configured") : v.MerchantAddress);
  out.WriteString("</dl>\n<h3>Policy documents</h3>\n<dl>\n");
  for (const CommercePolicyStatusView& p : v.Policies) {
    out.WriteString("<dt>");
    out.WriteText(p.Label);
    out.WriteString(" <small>\xC2\xB7 ");
    out.WriteText(p.Purpose);
    out.WriteString("</small></dt><dd>");
    // A configured policy links its URL, labelled with its revision; otherwise the row links
    // CreateURL. Either address goes through WriteURL, so a refused scheme fails the whole page.
    if (p.Configured) {
      out.WriteString("<a href=\"");
      out.WriteURL(p.URL);
      out.WriteString("\"><code>");
      out.WriteText(p.Revision);
      out.WriteString("</code></a>");
    } else {
      out.WriteString("<a href=\"");
      out.WriteURL(p.CreateURL);
      out.WriteString("\">Create policy draft</a>");
    }
    out.WriteString("</dd>\n");
  }
  out.WriteString("</dl>\n</section>\n");
}

// The inputs are always empty: a stored secret is never written back into a page.
void replacementForm(vintra::Writer& out, const CommerceSettingsView& v) {
  out.WriteString(
      "<form class=\"account-form\" data-commerce-settings-form>\n"
      "<input type=\"hidden\" name=\"revision\" value=\"");
  // The view's revision number is echoed in a hidden field; e.g. Revision 7 writes value="7".
  out.WriteAttr(std::to_string(v.Revision));
  out.WriteString(
      "\">\n"
      "<label>Stripe secret key <input name=\"secret_key\" type=\"password\" autocomplete=\"new-password\" "
      "minlength=\"24\" maxlength=\"512\" required></label>\n"
      "<label>Stripe webhook signing secret <input name=\"webhook_secret\" type=\"password\" "
      "autocomplete=\"new-password\" minlength=\"22\" maxlength=\"512\" required></label>\n"
      "<p class=\"form-help\">Use the <code>");
  // The example prefixes follow Mode, so a live page shows the live secret and restricted prefixes
  // and any other mode shows the test ones.
  out.WriteText(secretKeyPrefix(v.Mode) + "\xE2\x80\xA6");
  out.WriteString("</code> secret key for this environment, or a compatible <code>");
  out.WriteText(restrictedKeyPrefix(v.Mode) + "\xE2\x80\xA6");
  out.WriteString(
      "</code> restricted key with the permissions required by Checkout, Customer Portal, reconciliation, and "
      "refunds. The <code>");
  out.WriteText(std::string(kPublishableKeyPrefix) + "\xE2\x80\xA6");
  out.WriteString(
      "</code> publishable key is intentionally not collected because this server-rendered hosted Checkout flow "
      "does not run Stripe.js.</p>\n"
      "<button class=\"action\" type=\"submit\">Approve and replace credentials</button>\n"
      "</form>\n"
      "<p class=\"form-help\">A successful replacement is durable immediately. Restart this service once to make the "
      "new encrypted credentials active; webhook verification continues with the currently loaded secret until that "
      "restart.</p>\n");
}

}  // namespace

// The page copy is taken before v is moved into the lambda below. Clearing Current leaves no
// navigation link marked, and clearing RenderedAt drops the footer's rendering-time paragraph.
vintra::ComponentFunc CommerceSettingsPage(CommerceSettingsView v) {
  PageView page = v.Page;
  page.Current.clear();
  page.RenderedAt.clear();
  // The passkey script is passed with its integrity value; this is the only page here that gets a
  // script.
  std::vector<PageScript> scripts{{.URL = v.PasskeyScriptURL, .Integrity = v.PasskeyScriptIntegrity}};
  vintra::ComponentFunc head = metaDescription("Passkey-protected private Stripe configuration.");
  vintra::ComponentFunc main = [v = std::move(v)](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString(
        "<section class=\"account-shell\" aria-labelledby=\"commerce-settings-heading\" data-commerce-settings "
        "data-csrf-token=\"");
    // The CSRF token goes into a data attribute through WriteAttr, so a quote in it is escaped
    // instead of ending the attribute.
    out.WriteAttr(v.CSRFToken);
    out.WriteString("\">\n<div class=\"account-intro\">\n<p class=\"label\">Private commerce configuration \xC2\xB7 ");
    out.WriteText(v.Mode);
    out.WriteString(
        " mode</p>\n"
        "<h1 id=\"commerce-settings-heading\">Stripe credentials.</h1>\n"
        "<p class=\"intro\">Replace the server-side Stripe API and webhook credentials. Values are encrypted before "
        "SQLite receives them and are never rendered back into this page.</p>\n"
        "</div>\n");
    credentialCard(out, v);
    webhookCard(out, v);
    readinessCard(out, v);
    merchantCard(out, v);
    // Without a sealing key no form is written at all, only the alert, so this page offers no
    // inputs for credentials.
    if (v.KeyAvailable) {
      replacementForm(out, v);
    } else {
      out.WriteString(
          "<p class=\"form-error\" role=\"alert\">No settings sealing key is available to this process. Initialize "
          "and configure the external key file before entering Stripe credentials.</p>\n");
    }
    // The empty error and status paragraphs are written in both branches, the error one hidden.
    out.WriteString(
        "<p class=\"form-error\" role=\"alert\" data-commerce-settings-error hidden></p>\n"
        "<p class=\"form-help\" role=\"status\" aria-live=\"polite\" data-commerce-settings-status></p>\n"
        "<p><a class=\"text-link\" href=\"/account/\">Back to your account</a>.</p>\n"
        "</section>\n");
    return out.Err();
  };
  return Document({
      .Title = "Commerce settings",
      .NoIndex = true,
      .Page = std::move(page),
      .Head = std::move(head),
      .Scripts = std::move(scripts),
      .Main = std::move(main),
      .BodyClass = "utility-page",
  });
}

// Sets up the page the same way as the settings page but with no scripts; the counts and events
// are display only.
vintra::ComponentFunc CommerceReconciliationPage(CommerceReconciliationView v) {
  PageView page = v.Page;
  page.Current.clear();
  page.RenderedAt.clear();
  vintra::ComponentFunc head = metaDescription("Secret-free durable Stripe webhook reconciliation status.");
  vintra::ComponentFunc main = [v = std::move(v)](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString(
        "<section class=\"account-shell\" aria-labelledby=\"stripe-reconciliation-heading\">\n"
        "<div class=\"account-intro\">\n"
        "<p class=\"label\">Private commerce operations</p>\n"
        "<h1 id=\"stripe-reconciliation-heading\">Stripe reconciliation.</h1>\n"
        "<p class=\"intro\">Durable webhook receipt and worker outcomes. Signed event payloads and provider "
        "credentials are never rendered here.</p>\n"
        "</div>\n"
        "<section class=\"account-card billing-record\" aria-labelledby=\"stripe-reconciliation-summary-heading\">\n"
        "<h2 id=\"stripe-reconciliation-summary-heading\">Processing summary</h2>\n<dl>\n");
    // Succeeded and Failed appear under the labels Reconciled and Rejected, and each count prints
    // as a decimal number.
    settingRow(out, "Received", std::to_string(v.Received));
    settingRow(out, "Pending", std::to_string(v.Pending));
    settingRow(out, "Reconciled", std::to_string(v.Succeeded));
    settingRow(out, "Rejected", std::to_string(v.Failed));
    // An empty OldestPending shows "none".
    settingRow(out, "Oldest pending", v.OldestPending.empty() ? std::string_view("none") : v.OldestPending);
    out.WriteString(
        "</dl>\n</section>\n"
        "<section class=\"account-card\" aria-labelledby=\"stripe-reconciliation-events-heading\">\n"
        "<h2 id=\"stripe-reconciliation-events-heading\">Recent durable events</h2>\n");
    // With no events the table is left out entirely instead of being rendered empty.
    if (v.Events.empty()) {
      out.WriteString("<p>No Stripe webhook events have been received.</p>\n");
    } else {
      out.WriteString(
          "<div class=\"table-wrap\">\n<table>\n<thead><tr><th scope=\"col\">Event</th><th scope=\"col\">Type</th>"
          "<th scope=\"col\">Object</th><th scope=\"col\">State</th><th scope=\"col\">Received</th>"
          "<th scope=\"col\">Processed</th><th scope=\"col\">Outcome</th></tr></thead>\n<tbody>\n");
      constexpr std::string_view kNone = "\xE2\x80\x94";
      for (const CommerceReconciliationEventView& e : v.Events) {
        out.WriteString("<tr><th scope=\"row\"><code>");
        out.WriteText(e.ID);
        out.WriteString("</code></th><td>");
        out.WriteText(e.Type);
        out.WriteString("</td><td><code>");
        out.WriteText(e.ObjectID);
        out.WriteString("</code></td><td>");
        out.WriteText(e.State);
        out.WriteString("</td><td>");
        out.WriteText(e.Received);
        out.WriteString("</td><td>");
        // An empty Processed or Failure value shows the kNone placeholder, so every row keeps its
        // seven cells to match the seven headers.
        out.WriteText(e.Processed.empty() ? kNone : std::string_view(e.Processed));
        out.WriteString("</td><td>");
        out.WriteText(e.Failure.empty() ? kNone : std::string_view(e.Failure));
        out.WriteString("</td></tr>\n");
      }
      out.WriteString("</tbody>\n</table>\n</div>\n");
    }
    out.WriteString(
        "</section>\n"
        "<p><a class=\"text-link\" href=\"/admin/commerce/\">Back to commerce settings</a>.</p>\n"
        "</section>\n");
    return out.Err();
  };
  // Scripts is explicitly empty, so this page loads no script.
  return Document({
      .Title = "Stripe reconciliation",
      .NoIndex = true,
      .Page = std::move(page),
      .Head = std::move(head),
      .Scripts = {},
      .Main = std::move(main),
      .BodyClass = "utility-page",
  });
}

}  // namespace tavermoss::site
