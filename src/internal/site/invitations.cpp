/*
 * Renders the staff invitation page and the join page. Both public functions clear the section and
 * render time from a copy of the PageView, build the PageScript from the view before moving the
 * view into the main lambda, and return Document with NoIndex, a meta description and the
 * utility-page body class. The admin page writes a hidden output panel, the create form and the
 * invitation history. The join page writes either an accept form for a signed-in person or sign-in
 * and registration links. No form has an action: each carries data- attributes for the script to
 * act on.
 */
#include "internal/site/invitations.h"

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

// The create form and every revoke form carry this same pair of URLs, so both point the script at
// one pair of endpoints, and data-invitation-action tells create from revoke.
constexpr std::string_view kMutationURLs =
    " data-begin-url=\"/admin/invitations/mutation/begin\""
    " data-finish-url=\"/admin/invitations/mutation/finish\"";

// Role options follow v.RoleOptions in order, each written as the name, a dash and the
// description. An empty Description still leaves the dash after the name. An option is preselected
// only when its Selected flag is set; with none set, the select shows its first option. The
// lifetime defaults to seven days.
void createForm(vintra::Writer& out, const InvitationAdminView& v) {
  out.WriteString(
      "<form class=\"account-form account-card\" data-invitation-command data-invitation-action=\"create\"");
  out.WriteString(kMutationURLs);
  out.WriteString(
      ">\n<h2>Create an invitation</h2>\n"
      "<label>Email <input name=\"email\" type=\"email\" autocomplete=\"off\" maxlength=\"320\" required></label>\n"
      "<label>Direct role <select name=\"role\" required>\n");
  for (const InvitationRoleOptionView& o : v.RoleOptions) {
    out.WriteString("<option value=\"");
    out.WriteAttr(o.Name);
    out.WriteString(o.Selected ? "\" selected>" : "\">");
    out.WriteText(o.Name);
    out.WriteString(" \xE2\x80\x94 ");
    out.WriteText(o.Description);
    out.WriteString("</option>\n");
  }
  out.WriteString(
      "</select></label>\n"
      "<label>Expires <select name=\"lifetime\" required>\n"
      "<option value=\"1h\">One hour</option>\n"
      "<option value=\"1d\">One day</option>\n"
      "<option value=\"7d\" selected>Seven days</option>\n"
      "<option value=\"30d\">Thirty days</option>\n"
      "</select></label>\n"
      "<button class=\"action\" type=\"submit\">Approve and create</button>\n"
      "<p class=\"form-help\">No e-mail is sent automatically: pass the link on yourself. Team membership remains a "
      "separate reviewed operation.</p>\n"
      "</form>\n");
}

// Writes one history card. With TeamCount 1 the role line gains "· 1 reviewed team membership",
// and with 3 it gains "· 3 reviewed team memberships". A count of 0 or less writes nothing, so the
// sentence ends right after the role.
void historyRow(vintra::Writer& out, const InvitationView& i) {
  out.WriteString("<article class=\"feature-card\">\n<p class=\"label\">");
  out.WriteText(i.Status);
  out.WriteString("</p>\n<h3>");
  out.WriteText(i.Email);
  out.WriteString("</h3>\n<p>Direct role: <strong>");
  out.WriteText(i.Role);
  out.WriteString("</strong>");
  if (i.TeamCount > 0) {
    out.WriteString(" \xC2\xB7 ");
    out.WriteText(std::to_string(i.TeamCount));
    out.WriteString(i.TeamCount == 1 ? " reviewed team membership" : " reviewed team memberships");
  }
  out.WriteString(".</p>\n<p class=\"form-help\">Created ");
  out.WriteText(i.Created);
  out.WriteString(" \xC2\xB7 expires ");
  out.WriteText(i.Expires);
  out.WriteString(".</p>\n");
  // Only revocable invitations get a form. It names the invitation in the hidden invitation_id
  // field and carries the confirmation question in data-confirm.
  if (i.CanRevoke) {
    out.WriteString("<form data-invitation-command data-invitation-action=\"revoke\"");
    out.WriteString(kMutationURLs);
    out.WriteString(
        " data-confirm=\"Revoke this invitation? Its secret will stop working immediately.\">\n"
        "<input type=\"hidden\" name=\"invitation_id\" value=\"");
    out.WriteAttr(i.ID);
    out.WriteString(
        "\">\n<button class=\"action action--danger\" type=\"submit\">Approve revocation</button>\n"
        "</form>\n");
  }
  out.WriteString("</article>\n");
}

// The error and status lines of the join page, signed in or not.
void joinMessages(vintra::Writer& out) {
  out.WriteString(
      "<p class=\"form-error\" role=\"alert\" data-join-error hidden></p>\n"
      "<p class=\"form-help\" role=\"status\" aria-live=\"polite\" data-join-status></p>\n");
}

}  // namespace

vintra::ComponentFunc InvitationAdminPage(InvitationAdminView v) {
  PageView page = v.Page;
  page.Current.clear();
  page.RenderedAt.clear();
  // The passkey script's fields are read now, because v is moved into the lambda below.
  std::vector<PageScript> scripts{{.URL = v.PasskeyScriptURL, .Integrity = v.PasskeyScriptIntegrity}};
  vintra::ComponentFunc main = [v = std::move(v)](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString(
        "<section class=\"account-shell\" aria-labelledby=\"invitation-heading\" data-invitation-admin "
        "data-csrf-token=\"");
    // The token sits on the section, not in any form, so every create and revoke form reaches it
    // only through the script.
    out.WriteAttr(v.CSRFToken);
    // The output panel starts hidden, with a link that has no address. Since the secret never
    // reaches this template, the link gets a target only from the script.
    out.WriteString(
        "\">\n<div class=\"account-intro\">\n<p class=\"label\">Home organization administration</p>\n"
        "<h1 id=\"invitation-heading\">Invitations.</h1>\n"
        "<p class=\"intro\">Invite a person to one reviewed home-organization role. The generated secret is shown "
        "once, in the fragment of the link. Every change needs a fresh passkey, and only a current direct Owner can "
        "create or revoke an Owner invitation.</p>\n</div>\n"
        "<p class=\"form-error\" role=\"alert\" data-invitation-error hidden></p>\n"
        "<p class=\"form-help\" role=\"status\" aria-live=\"polite\" data-invitation-status></p>\n"
        "<div class=\"recovery-codes\" data-invitation-output hidden>\n"
        "<h2>Invitation created</h2>\n"
        "<p>Give this link only to the invited person. The secret is in the link's fragment, is not sent with the "
        "first page request, works once and is not shown again once this page changes.</p>\n"
        "<a class=\"text-link\" data-invitation-link></a>\n"
        "<button class=\"action\" type=\"button\" data-copy-invitation>Copy invitation link</button>\n"
        "</div>\n");
    createForm(out, v);
    out.WriteString(
        "<section aria-labelledby=\"invitation-history-heading\">\n"
        "<h2 id=\"invitation-history-heading\">Invitation history</h2>\n");
    // An empty history writes a sentence instead of an empty feature-list container.
    if (v.Invitations.empty()) {
      out.WriteString("<p>No invitations have been created yet.</p>\n");
    } else {
      out.WriteString("<div class=\"feature-list\">\n");
      for (const InvitationView& i : v.Invitations) historyRow(out, i);
      out.WriteString("</div>\n");
    }
    out.WriteString(
        "</section>\n"
        "<p><a class=\"text-link\" href=\"/admin/\">Back to administration</a></p>\n"
        "</section>\n");
    return out.Err();
  };
  // The description goes into Document's Head slot and is written after the title.
  return Document({
      .Title = "Invitations",
      .NoIndex = true,
      .Page = std::move(page),
      .Head = metaDescription("Create and revoke single-use invitations to the home organization."),
      .Scripts = std::move(scripts),
      .Main = std::move(main),
      .BodyClass = "utility-page",
  });
}

vintra::ComponentFunc JoinInvitationPage(JoinInvitationView v) {
  PageView page = v.Page;
  page.Current.clear();
  page.RenderedAt.clear();
  std::vector<PageScript> scripts{{.URL = v.ScriptURL, .Integrity = v.ScriptIntegrity}};
  vintra::ComponentFunc main = [v = std::move(v)](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString(
        "<section class=\"account-shell\" aria-labelledby=\"join-heading\" data-invitation-join data-signed-in=\"");
    // data-signed-in is written as "true" or "false". The data-csrf-token attribute appears only
    // in the signed-in branch, because a signed-out view carries no token.
    if (v.SignedIn) {
      out.WriteString("true\" data-csrf-token=\"");
      out.WriteAttr(v.CSRFToken);
    } else {
      out.WriteString("false");
    }
    out.WriteString(
        "\">\n<div class=\"account-intro\">\n<p class=\"label\">Single-use invitation</p>\n"
        "<h1 id=\"join-heading\">Join the Ferrolin team.</h1>\n<p class=\"intro\">");
    // Signed in, the page names the account's address and offers the accept form. The status lines
    // follow the form, and after them comes a hidden link onward to the account.
    if (v.SignedIn) {
      out.WriteString("You are signed in as <strong>");
      out.WriteText(v.Email);
      out.WriteString(
          "</strong>. Accept only if the invitation was issued for exactly this address.</p>\n</div>\n"
          "<form class=\"account-form account-card\" data-join-form>\n"
          "<button class=\"action\" type=\"submit\">Accept invitation</button>\n"
          "</form>\n");
      joinMessages(out);
      out.WriteString(
          "<p data-join-complete hidden><a class=\"action\" href=\"/account/\">Continue to your account</a></p>\n");
    } else {
      // Signed out, the page offers sign-in and registration links that both return to /join/
      // through next, then the same status lines. No form and no continue link are written.
      out.WriteString(
          "The invitation secret stays in this browser while you sign in or create a personal account. It is "
          "removed from the address bar before any request is made.</p>\n</div>\n"
          "<div class=\"account-card\">\n"
          "<a class=\"action\" href=\"/login/?next=/join/\">Sign in</a>\n"
          "<a class=\"action\" href=\"/register/?next=/join/\">Create account</a>\n"
          "</div>\n");
      joinMessages(out);
    }
    out.WriteString("</section>\n");
    return out.Err();
  };
  return Document({
      .Title = "Join the team",
      .NoIndex = true,
      .Page = std::move(page),
      .Head = metaDescription("Accept a reviewed invitation to the Ferrolin home organization."),
      .Scripts = std::move(scripts),
      .Main = std::move(main),
      .BodyClass = "utility-page",
  });
}

}  // namespace tavermoss::site
