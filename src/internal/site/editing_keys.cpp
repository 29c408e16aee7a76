/*
 * Builds the automation-keys page. EditingKeysPage clears the section and render time from a copy
 * of the PageView, wraps the page script in a PageScript, and hands Document a main component.
 * That component writes the intro, the create form when any scope can be delegated, a hidden panel
 * for a new key's token, the error and status lines, and one card per key. The token is never in
 * the template: the panel's textarea is written empty, and forms carry data- attributes and no
 * action for the script to find.
 */
#include "internal/site/editing_keys.h"

#include "internal/site/document.h"
#include "vintra/writer.h"

#include <utility>

namespace tavermoss::site {
namespace {

using base::Context;
using base::Result;

// One checkbox per delegable scope, in the order of v.Scopes, all named "scopes" so several
// checked boxes submit one repeated field. The lifetime values are in hours (168 is 7 days), and 1
// hour is preselected.
void createForm(vintra::Writer& out, const EditingKeysView& v) {
  out.WriteString(
      "<form class=\"account-form\" data-key-create aria-labelledby=\"create-heading\">\n"
      "<h2 id=\"create-heading\">Create a key</h2>\n"
      "<label for=\"key-label\">Label</label>\n"
      "<input id=\"key-label\" name=\"label\" type=\"text\" maxlength=\"80\" required autocomplete=\"off\" "
      "placeholder=\"Release notes assistant\">\n"
      "<fieldset>\n<legend>Allowed actions</legend>\n"
      "<p><button type=\"button\" data-key-scopes-all>Select all available</button> "
      "<button type=\"button\" data-key-scopes-none>Clear selection</button></p>\n");
  for (const std::string& scope : v.Scopes) {
    out.WriteString("<label><input type=\"checkbox\" name=\"scopes\" value=\"");
    out.WriteAttr(scope);
    out.WriteString("\"> ");
    out.WriteText(scope);
    out.WriteString("</label>\n");
  }
  out.WriteString(
      "</fieldset>\n"
      "<label for=\"key-lifetime\">Lifetime</label>\n"
      "<select id=\"key-lifetime\" name=\"lifetime_hours\">\n"
      "<option value=\"1\" selected>1 hour</option>\n"
      "<option value=\"24\">1 day</option>\n"
      "<option value=\"168\">7 days</option>\n"
      "<option value=\"720\">30 days</option>\n"
      "</select>\n"
      "<p class=\"help\">Creating a key needs one passkey approval; using it does not. An account holds at most 20 "
      "active keys.</p>\n"
      "<button type=\"submit\">Create key with passkey</button>\n"
      "</form>\n");
}

// Writes one key card. The revoke form appears only when CanRevoke is set and sends the key's ID
// as the hidden field id.
void keyCard(vintra::Writer& out, const EditingKeyView& k) {
  out.WriteString("<article class=\"key-card\">\n<h3>");
  out.WriteText(k.Label);
  out.WriteString("</h3>\n<p><code>");
  out.WriteText(k.ID);
  out.WriteString("</code> \xC2\xB7 ");
  out.WriteText(k.Status);
  out.WriteString("</p>\n<p>");
  out.WriteText(k.Scopes);
  out.WriteString("</p>\n<p>Expires ");
  out.WriteText(k.Expires);
  out.WriteString("</p>\n");
  if (k.CanRevoke) {
    out.WriteString("<form data-key-revoke>\n<input type=\"hidden\" name=\"id\" value=\"");
    out.WriteAttr(k.ID);
    out.WriteString("\">\n<button type=\"submit\">Revoke key</button>\n</form>\n");
  }
  out.WriteString("</article>\n");
}

}  // namespace

vintra::ComponentFunc EditingKeysPage(EditingKeysView v) {
  PageView page = v.Page;
  // The header then marks no section, and the footer gets an empty render time.
  page.Current.clear();
  page.RenderedAt.clear();
  // Read before the lambda below takes v by move, since the script's address and digest come from
  // v.
  std::vector<PageScript> scripts{{.URL = v.ScriptURL, .Integrity = v.ScriptIntegrity}};
  vintra::ComponentFunc main = [v = std::move(v)](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString(
        "<section class=\"account-shell\" aria-labelledby=\"keys-heading\" data-editing-keys data-csrf-token=\"");
    // The CSRF token sits on the section as data-csrf-token; no form here carries it as a field.
    out.WriteAttr(v.CSRFToken);
    out.WriteString(
        "\">\n"
        "<p class=\"label\">Developer tools</p>\n"
        "<h1 id=\"keys-heading\">Automation API keys</h1>\n"
        "<p>Keys let command-line, assistant and accessibility tools work for you. Each key belongs to you and to "
        "this organization, expires by itself and never exceeds your own permissions.</p>\n"
        "<p><a href=\"/admin/\">Administration</a> \xC2\xB7 <a href=\"/account/security/\">Account security</a></p>\n"
        "<p class=\"help\">Choose only the capabilities a tool needs. Configuration and refund scopes work in test and "
        "live payment modes, and financial actions are real in live mode. Stored secrets are never returned. Keep a "
        "key like a password: out of prompts and out of repositories.</p>\n");
    // An empty Scopes list, as for a person with no editing permissions, leaves out the whole
    // creation form and writes a note instead; the key list and its revoke forms are still
    // written.
    if (!v.Scopes.empty()) {
      createForm(out, v);
    } else {
      out.WriteString(
          "<p>You have no editing permissions to delegate. You can still revoke your existing keys below.</p>\n");
    }
    // The result section starts hidden, with an empty readonly textarea, so a token appears only
    // if the script fills it after creation.
    out.WriteString(
        "<section class=\"key-result\" data-key-result aria-labelledby=\"secret-heading\" hidden>\n"
        "<h2 id=\"secret-heading\">Save this key now</h2>\n"
        "<p>This value is shown once. Only its digest is kept, so a lost key cannot be shown again and must be "
        "replaced.</p>\n"
        "<label for=\"key-token\">API key</label>\n"
        "<textarea id=\"key-token\" data-key-token rows=\"3\" readonly autocomplete=\"off\" "
        "spellcheck=\"false\"></textarea>\n"
        "<button type=\"button\" data-key-dismiss>I saved it \xE2\x80\x94 hide key</button>\n"
        "</section>\n"
        "<p class=\"form-error\" data-key-error role=\"alert\" hidden></p>\n"
        "<p class=\"form-status\" data-key-status role=\"status\" aria-live=\"polite\"></p>\n"
        "<section aria-labelledby=\"keys-list-heading\">\n"
        "<h2 id=\"keys-list-heading\">Your keys</h2>\n");
    for (const EditingKeyView& k : v.Keys) keyCard(out, k);
    out.WriteString(
        "<p class=\"help\">Revoking a key stops new requests at once; a request already running may finish. Signing "
        "out does not revoke keys.</p>\n"
        "</section>\n"
        "</section>\n");
    return out.Err();
  };
  // No extra head elements are written here; NoIndex and the utility-page body class mark it as a
  // private account page.
  return Document({
      .Title = "Automation API keys",
      .NoIndex = true,
      .Page = std::move(page),
      .Head = std::nullopt,
      .Scripts = std::move(scripts),
      .Main = std::move(main),
      .BodyClass = "utility-page",
  });
}

}  // namespace tavermoss::site
