/*
 * Renders every account-area page from one AccountView. AccountPage writes the full HTML document
 * itself (head, header, intro, optional error, body, footer) and picks at most one body through an
 * ordered chain of flag checks. The scripted bodies share cardStart, labelInput and
 * scriptMessages. Together these give each card its root data attribute, token, form and message
 * paragraphs. The plain bodies are ordinary POST forms with a hidden csrf_token. A view with
 * several flags set gets only the first matching body, and a view matching none gets only the
 * intro.
 */
#include "internal/site/account.h"

#include "base/timefmt/timefmt.h"
#include "internal/site/page_parts.h"
#include "vintra/writer.h"

#include <string_view>
#include <utility>

namespace tavermoss::site {
namespace {

using base::Context;
using base::Result;

// The error and status paragraphs every script-driven card ends with.
void scriptMessages(vintra::Writer& out) {
  // Both paragraphs start empty and the error one is also hidden. Nothing in them shows until the
  // script fills them.
  out.WriteString(
      "<p class=\"form-error\" role=\"alert\" data-passkey-error hidden></p>\n"
      "<p class=\"form-help\" role=\"status\" aria-live=\"polite\" data-passkey-status></p>\n");
}

// The opening of a script-driven card: its root attribute and the token the script sends.
void cardStart(vintra::Writer& out, std::string_view root, std::string_view token) {
  // root is written raw rather than escaped; every caller passes a fixed attribute name. The token
  // is escaped with WriteAttr.
  out.WriteString("<div class=\"account-card\" ");
  out.WriteString(root);
  out.WriteString(" data-csrf-token=\"");
  out.WriteAttr(token);
  out.WriteString("\">\n");
}

// Every scripted form uses the same input id, passkey-label. A page writes at most one body, so
// the id stays unique within the page.
void labelInput(vintra::Writer& out, std::string_view defaultLabel) {
  out.WriteString(
      "<label for=\"passkey-label\">Passkey label</label>\n"
      "<input id=\"passkey-label\" name=\"label\" maxlength=\"80\" autocomplete=\"off\" required value=\"");
  out.WriteAttr(defaultLabel);
  out.WriteString("\">\n");
}

// The hidden block in which the script lists replacement recovery codes.
void recoveryResult(vintra::Writer& out, std::string_view paragraph) {
  // paragraph is written raw with WriteString rather than WriteText, so it must already be valid
  // markup. Both callers pass fixed text.
  out.WriteString(
      "<div class=\"recovery-codes\" data-recovery-result hidden>\n"
      "<h2>Save these replacement recovery codes now</h2>\n<p>");
  out.WriteString(paragraph);
  out.WriteString(
      "</p>\n<ol data-recovery-codes></ol>\n"
      "<a class=\"action\" href=\"/login/\">Return to sign in</a>\n"
      "</div>\n");
}

// The assisted-recovery body holds two new-password fields and a passkey label in one
// script-driven form with no method or action. The hidden code list and the message paragraphs
// follow. Its password limits of 12 to 1024 characters match the registration form.
void assistedCard(vintra::Writer& out, const AccountView& v) {
  cardStart(out, "data-passkey-assisted", v.CSRFToken);
  out.WriteString(
      "<h2>Replace your account credentials</h2>\n"
      "<p>The reviewed recovery secret stays in this browser's URL fragment. It is removed from the address bar "
      "before enrollment begins and is never sent with the page request.</p>\n"
      "<form class=\"account-form\" data-passkey-form>\n"
      "<label for=\"password\">New password</label>\n"
      "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"new-password\" minlength=\"12\" "
      "maxlength=\"1024\" required>\n"
      "<label for=\"password_confirmation\">Confirm new password</label>\n"
      "<input id=\"password_confirmation\" name=\"password_confirmation\" type=\"password\" "
      "autocomplete=\"new-password\" minlength=\"12\" maxlength=\"1024\" required>\n");
  labelInput(out, "Recovered passkey");
  out.WriteString("<button type=\"submit\">Replace credentials</button>\n</form>\n");
  recoveryResult(out,
                 "Each replacement code works once and is not shown again. You are not signed in until you return "
                 "to the sign-in page.");
  scriptMessages(out);
  out.WriteString("</div>\n");
}

// The only plain-POST recovery step: email, password and one recovery code go to /recover/ with
// the hidden csrf_token. The email is prefilled from v.Email, escaped, and is empty when the view
// has none.
void recoveryForm(vintra::Writer& out, const AccountView& v) {
  out.WriteString("<form class=\"account-form\" method=\"post\" action=\"/recover/\">\n");
  hiddenInput(out, "csrf_token", v.CSRFToken);
  out.WriteString(
      "<label for=\"email\">Email</label>\n"
      "<input id=\"email\" name=\"email\" type=\"email\" autocomplete=\"username\" maxlength=\"320\" required "
      "value=\"");
  out.WriteAttr(v.Email);
  out.WriteString(
      "\">\n"
      "<label for=\"password\">Password</label>\n"
      "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"current-password\" "
      "maxlength=\"1024\" required>\n"
      "<label for=\"recovery_code\">Recovery code</label>\n"
      "<input id=\"recovery_code\" name=\"recovery_code\" autocomplete=\"one-time-code\" maxlength=\"64\" required>\n"
      "<button type=\"submit\">Continue account recovery</button>\n"
      "<p class=\"form-help\">This consumes one recovery code, signs out every session and grants only enough "
      "authority to enroll a replacement passkey and replace the remaining codes.</p>\n"
      "</form>\n"
      "<p><a class=\"text-link\" href=\"/login/\">Back to sign in</a></p>\n");
}

// The restricted recovery body. It has only a passkey label, and then the same hidden code list as
// the assisted card, with different wording.
void replacementCard(vintra::Writer& out, const AccountView& v) {
  cardStart(out, "data-passkey-recovery", v.CSRFToken);
  out.WriteString(
      "<h2>Create a replacement passkey</h2>\n"
      "<p>This restricted recovery does not sign you in. Complete the authenticator prompt, save the replacement "
      "codes and return to the normal sign-in.</p>\n"
      "<form class=\"account-form\" data-passkey-form>\n");
  labelInput(out, "Recovery passkey");
  out.WriteString("<button type=\"submit\">Create replacement passkey</button>\n</form>\n");
  recoveryResult(out,
                 "Every previous recovery code is now invalid. Each replacement code works once and is not shown "
                 "again.");
  scriptMessages(out);
  out.WriteString("</div>\n");
}

// The first owner's enrollment body. Unlike both recovery cards it has no recovery-code result
// block, and its button says it also signs in.
void bootstrapCard(vintra::Writer& out, const AccountView& v) {
  cardStart(out, "data-passkey-bootstrap", v.CSRFToken);
  out.WriteString(
      "<h2>Create your first passkey</h2>\n"
      "<p>The enrollment secret stays in this browser's URL fragment. It is removed from the address bar before "
      "enrollment begins and is never sent with the page request.</p>\n"
      "<form class=\"account-form\" data-passkey-form>\n");
  labelInput(out, "Primary passkey");
  out.WriteString(
      "<button type=\"submit\">Create passkey and sign in</button>\n</form>\n"
      "<p class=\"form-help\">The enrollment link works once and expires after fifteen minutes. If enrollment is "
      "interrupted after the authenticator prompt begins, the operator's local recovery command issues another "
      "link.</p>\n");
  scriptMessages(out);
  out.WriteString("</div>\n");
}

// The sign-in card carries two tokens. PasskeyCSRFToken goes on the card root for the passkey
// sign-in, and CSRFToken is the password form's hidden field. NextURL is written on the root even
// when empty, but as a hidden next field only when non-empty.
void loginCard(vintra::Writer& out, const AccountView& v) {
  out.WriteString("<div class=\"account-card\" data-passkey-login data-csrf-token=\"");
  out.WriteAttr(v.PasskeyCSRFToken);
  out.WriteString("\" data-next-url=\"");
  out.WriteAttr(v.NextURL);
  out.WriteString("\">\n<form class=\"account-form\" method=\"post\" action=\"/login/\">\n");
  hiddenInput(out, "csrf_token", v.CSRFToken);
  if (!v.NextURL.empty()) hiddenInput(out, "next", v.NextURL);
  out.WriteString(
      "<label for=\"email\">Email</label>\n"
      "<input id=\"email\" name=\"email\" type=\"email\" autocomplete=\"username\" maxlength=\"320\" required "
      "value=\"");
  out.WriteAttr(v.Email);
  out.WriteString(
      "\">\n"
      "<label for=\"password\">Password</label>\n"
      "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"current-password\" "
      "maxlength=\"1024\" required>\n"
      "<button type=\"submit\">Sign in with password</button>\n"
      "</form>\n"
      "<p class=\"form-help\">Or use a discoverable passkey for a phishing-resistant sign-in.</p>\n"
      "<form class=\"account-form\" data-passkey-form>\n"
      "<button type=\"submit\">Sign in with a passkey</button>\n"
      "</form>\n");
  scriptMessages(out);
  out.WriteString("</div>\n<p>New here? <a class=\"text-link\" href=\"");
  // The register link passes next only when NextURL is set, and then always as "/join/" rather
  // than NextURL's own value. For "/join/", the only non-empty value AccountView documents, this
  // gives "/register/?next=/join/".
  out.WriteURL(v.NextURL.empty() ? "/register/" : "/register/?next=/join/");
  out.WriteString(
      "\">Create an account</a></p>\n"
      "<p>Lost access to your passkey? <a class=\"text-link\" href=\"/recover/\">Use your password and a recovery "
      "code</a></p>\n");
}

// The security body lists passkeys in view order. LastUsed is written only when HasLastUsedDate is
// set, whatever LastUsed holds. An empty list gets a notice instead, and the add form is written
// in both cases.
void securityCard(vintra::Writer& out, const AccountView& v) {
  cardStart(out, "data-passkey-security", v.CSRFToken);
  out.WriteString("<h2>Your passkeys</h2>\n");
  if (!v.Passkeys.empty()) {
    out.WriteString("<ul class=\"passkey-list\">\n");
    for (const PasskeyView& p : v.Passkeys) {
      out.WriteString("<li><strong>");
      out.WriteText(p.Label);
      out.WriteString("</strong> Created ");
      out.WriteText(p.Created);
      if (p.HasLastUsedDate) {
        out.WriteString(" \xC2\xB7 last used ");
        out.WriteText(p.LastUsed);
      }
      out.WriteString("</li>\n");
    }
    out.WriteString("</ul>\n");
  } else {
    out.WriteString(
        "<p>No passkey is enrolled. Ordinary use continues with your password; privileged operations stay "
        "unavailable until you add one.</p>\n");
  }
  out.WriteString("<form class=\"account-form\" data-passkey-form>\n");
  labelInput(out, "Primary passkey");
  out.WriteString("<button type=\"submit\">Add a passkey</button>\n</form>\n<p class=\"form-help\">At least ");
  // The count is converted with std::to_string between fixed words. A count of 2 yields "At least
  // 2 passkey is required", which the test checks.
  out.WriteText(std::to_string(v.PasskeyRequiredCount));
  out.WriteString(
      " passkey is required for privileged actions. A second, independent passkey is strongly recommended before "
      "production changes are enabled.</p>\n");
  scriptMessages(out);
  out.WriteString("<p><a class=\"text-link\" href=\"/account/\">Back to account</a></p>\n</div>\n");
}

// Shows the one-time recovery codes after registration, each escaped in its own list item, in view
// order. The continue label is chosen by exact comparison: only "/join/" gets the invitation
// wording, and any other ContinueURL, such as "/account/", gets the account wording.
void registrationResult(vintra::Writer& out, const AccountView& v) {
  out.WriteString(
      "<div class=\"recovery-codes\" aria-labelledby=\"recovery-heading\">\n"
      "<h2 id=\"recovery-heading\">Save these recovery codes now</h2>\n"
      "<p>Each code works once and will not be shown again. Store a printed copy away from this computer.</p>\n"
      "<ol>\n");
  for (const std::string& code : v.RecoveryCodes) {
    out.WriteString("<li><code>");
    out.WriteText(code);
    out.WriteString("</code></li>\n");
  }
  out.WriteString("</ol>\n<a class=\"action\" href=\"");
  out.WriteURL(v.ContinueURL);
  out.WriteString("\">");
  out.WriteString(v.ContinueURL == "/join/" ? "Continue to invitation" : "Continue to your account");
  out.WriteString("</a>\n</div>\n");
}

// The signed-in overview. Both administration links appear only with CanAdmin. The first takes its
// address from AdminURL, while the API-keys link is fixed.
void overview(vintra::Writer& out, const AccountView& v) {
  out.WriteString("<div class=\"account-card\">\n<dl>\n<dt>Email</dt>\n<dd>");
  out.WriteText(v.Email);
  out.WriteString("</dd>\n<dt>Username</dt>\n<dd>");
  out.WriteText(v.Username);
  out.WriteString("</dd>\n<dt>Display name</dt>\n<dd>");
  out.WriteText(v.DisplayName);
  out.WriteString(
      "</dd>\n</dl>\n<div class=\"actions\">\n"
      "<a href=\"/account/security/\">Security and passkeys</a>\n"
      "<a href=\"/account/billing/\">Billing and subscriptions</a>\n");
  if (v.CanAdmin) {
    out.WriteString("<a href=\"");
    out.WriteURL(v.AdminURL);
    out.WriteString("\">Administration</a>\n<a href=\"/admin/api-keys/\">Automation API keys</a>\n");
  }
  out.WriteString(
      "</div>\n<form method=\"post\" action=\"/logout/\">\n"
      "<button type=\"submit\">Sign out</button>\n</form>\n</div>\n");
}

// Re-fills email, username and display name from the view, each escaped, but never the password.
// The username pattern needs a letter or digit first, then 2 to 63 more characters, so 3 to 64 in
// total. That agrees with the minlength and maxlength attributes.
void registrationForm(vintra::Writer& out, const AccountView& v) {
  out.WriteString("<form class=\"account-form\" method=\"post\" action=\"/register/\">\n");
  hiddenInput(out, "csrf_token", v.CSRFToken);
  if (!v.NextURL.empty()) hiddenInput(out, "next", v.NextURL);
  out.WriteString(
      "<label for=\"email\">Email</label>\n"
      "<input id=\"email\" name=\"email\" type=\"email\" autocomplete=\"email\" maxlength=\"320\" required value=\"");
  out.WriteAttr(v.Email);
  out.WriteString(
      "\">\n<label for=\"username\">Username</label>\n"
      "<input id=\"username\" name=\"username\" autocomplete=\"username\" minlength=\"3\" maxlength=\"64\" "
      "pattern=\"[A-Za-z0-9][A-Za-z0-9_.\\-]{2,63}\" required value=\"");
  out.WriteAttr(v.Username);
  out.WriteString(
      "\">\n<label for=\"display_name\">Display name</label>\n"
      "<input id=\"display_name\" name=\"display_name\" autocomplete=\"name\" maxlength=\"128\" required value=\"");
  out.WriteAttr(v.DisplayName);
  out.WriteString(
      "\">\n<label for=\"password\">Password</label>\n"
      "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"new-password\" minlength=\"12\" "
      "maxlength=\"1024\" required>\n"
      "<p class=\"form-help\">A passkey is optional for ordinary use. Sensitive browser actions (credential changes, "
      "access management, fulfilment, refunds) require one; routine content and catalog editing do not prompt "
      "repeatedly.</p>\n"
      "<button type=\"submit\">Create account</button>\n"
      "</form>\n<p>Already have an account? <a class=\"text-link\" href=\"");
  // Same rule as the sign-in page's register link: any non-empty NextURL becomes next=/join/.
  out.WriteURL(v.NextURL.empty() ? "/login/" : "/login/?next=/join/");
  out.WriteString("\">Sign in</a></p>\n");
}

}  // namespace

// One time format for account and back-office pages. The test shows seconds and below are dropped,
// not rounded: 09:05:59 plus a nanosecond prints as 09:05.
std::string humanAccountTime(base::Time t) { return base::timefmt::FormatDateTimeUTC(t); }

// Returns a component that owns the view. It writes the whole document itself instead of going
// through Document, so the order of head, header, main and footer is fixed here.
vintra::ComponentFunc AccountPage(AccountView v) {
  return [v = std::move(v)](const Context& ctx, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString(
        "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<meta name=\"robots\" content=\"noindex,nofollow\">\n<title>");
    // The title uses WriteRCDATA inside <title> and WriteText in the h1, and the description uses
    // WriteAttr in the meta tag and WriteText in the intro. Each call matches its HTML context.
    out.WriteRCDATA(v.Title);
    out.WriteString(" \xE2\x80\x94 Ferrolin</title>\n<meta name=\"description\" content=\"");
    out.WriteAttr(v.Description);
    out.WriteString(
        "\">\n<link rel=\"icon\" href=\"/assets/favicon.svg\" type=\"image/svg+xml\">\n"
        "<link rel=\"stylesheet\" href=\"");
    out.WriteURL(v.Page.StylesheetURL);
    out.WriteString("\">\n");
    // The script tag is written only when a URL is set, with its integrity and anonymous
    // crossorigin, and deferred until the document is parsed. A non-empty URL also selects the
    // security body below unless an earlier flag wins.
    if (!v.PasskeyScriptURL.empty()) {
      out.WriteString("<script src=\"");
      out.WriteURL(v.PasskeyScriptURL);
      out.WriteString("\" integrity=\"");
      out.WriteAttr(v.PasskeyScriptIntegrity);
      out.WriteString("\" crossorigin=\"anonymous\" defer></script>\n");
    }
    out.WriteString("</head>\n<body class=\"utility-page\">\n<div class=\"page\">\n");
    // The header gets an empty Current, and the footer below an empty RenderedAt.
    out.Render(ctx, SiteHeader({.Current = {}}));
    out.WriteString(
        "<main id=\"content\">\n<section class=\"account-shell\" aria-labelledby=\"account-heading\">\n"
        "<div class=\"account-intro\">\n<p class=\"label\">Private account</p>\n<h1 id=\"account-heading\">");
    out.WriteText(v.Title);
    out.WriteString("</h1>\n<p class=\"intro\">");
    out.WriteText(v.Description);
    out.WriteString("</p>\n</div>\n");
    if (!v.Error.empty()) {
      out.WriteString("<p class=\"form-error\" role=\"alert\">");
      out.WriteText(v.Error);
      out.WriteString("</p>\n");
    }
    // Each flag is tested only when all earlier ones are false. A view with SignedIn and a script
    // URL shows the security card, not the overview. A signed-in view with recovery codes but no
    // script shows the codes. The registration form is chosen by exact title, so a view matching
    // nothing gets only the intro and any error.
    if (v.AssistedRecovery) {
      assistedCard(out, v);
    } else if (v.RecoveryStart) {
      recoveryForm(out, v);
    } else if (v.RecoveryPasskey) {
      replacementCard(out, v);
    } else if (v.PasskeyBootstrap) {
      bootstrapCard(out, v);
    } else if (v.PasskeyLogin) {
      loginCard(out, v);
    } else if (!v.PasskeyScriptURL.empty()) {
      securityCard(out, v);
    } else if (!v.RecoveryCodes.empty()) {
      registrationResult(out, v);
    } else if (v.SignedIn) {
      overview(out, v);
    } else if (v.Title == "Create your account") {
      registrationForm(out, v);
    }
    out.WriteString("</section>\n</main>\n");
    out.Render(ctx, SiteFooter({.YsmerURL = v.Page.YsmerURL, .RenderedAt = {}}));
    out.WriteString("</div>\n</body>\n</html>\n");
    return out.Err();
  };
}

}  // namespace tavermoss::site
