/*
 * Renders the home-organization access management page as a document component. AccessAdminPage
 * builds the main body, which writes a shared error, status and recovery-output area, then one
 * member card per AccessMemberView in the view's order. Each card can hold three kinds of command
 * form: role, membership lifecycle and recovery. commandAttributes tags every one with its kind,
 * begin and finish URLs, and the success and failure messages for the page script. The CSRF token
 * sits once on the section root rather than in each form. Which forms appear depends only on the
 * view's Active and Can* flags, and nothing here checks permissions.
 */
#include "internal/site/access_admin.h"

#include "internal/site/document.h"
#include "internal/site/page_parts.h"
#include "vintra/writer.h"

#include <string_view>
#include <utility>

namespace tavermoss::site {
namespace {

using base::Context;
using base::Result;

// The head fragment handed to Document as Head. Its text is constant, so the writer's error state
// can only come from the sink.
vintra::ComponentFunc description() {
  return [](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString(
        "<meta name=\"description\" content=\"Manage the home organization's members, their direct roles and "
        "owner-assisted account recovery.\">\n");
    return out.Err();
  };
}

// The attributes every command form carries: what the script reads to run the approval.
void commandAttributes(vintra::Writer& out, std::string_view kind, std::string_view beginURL,
                       std::string_view finishURL, std::string_view success, std::string_view failure) {
  // The bare data-access-command attribute marks the form for the script. URLs go through WriteURL
  // and the other values through WriteAttr, so each value is written for its own context.
  out.WriteString(" data-access-command data-access-kind=\"");
  out.WriteAttr(kind);
  out.WriteString("\" data-begin-url=\"");
  out.WriteURL(beginURL);
  out.WriteString("\" data-finish-url=\"");
  out.WriteURL(finishURL);
  out.WriteString("\" data-success=\"");
  out.WriteAttr(success);
  out.WriteString("\" data-failure=\"");
  out.WriteAttr(failure);
  // Only the last value's quote is closed here. The caller writes the form tag's closing bracket,
  // so it can still append data-confirm after these attributes.
  out.WriteString("\"");
}

// Writes the direct-role form. It holds the target user, one repeated expected_binding_id hidden
// field per binding ID, and a select built from RoleOptions. A member with two direct bindings
// sends two expected_binding_id fields, echoing what the page showed.
void roleForm(vintra::Writer& out, const AccessMemberView& m) {
  out.WriteString("<form class=\"access-control\"");
  commandAttributes(out, "role", "/admin/access/role/begin", "/admin/access/role/finish",
                    "Direct role saved. Reloading the audited state\xE2\x80\xA6",
                    "The role change was not approved. The member or role may have changed; reload and try again.");
  out.WriteString(">\n");
  hiddenInput(out, "target_user_id", m.UserID);
  for (const std::string& id : m.ExpectedBindingIDs) hiddenInput(out, "expected_binding_id", id);
  out.WriteString("<label>Direct role <select name=\"role\" required");
  // An inactive member still gets the form, but the select and the button are both disabled.
  if (!m.Active) out.WriteString(" disabled");
  out.WriteString(">\n");
  // Without a single current role, an empty placeholder is preselected, and the required select
  // then forces an explicit choice. With HasSingleRole set there is no placeholder, and only the
  // options' Selected flags decide the initial choice.
  if (!m.HasSingleRole) out.WriteString("<option value=\"\" selected>Choose one role</option>\n");
  for (const AccessRoleOptionView& option : m.RoleOptions) {
    out.WriteString("<option value=\"");
    out.WriteAttr(option.Name);
    // The role name is written twice: escaped as the value attribute, then as visible text. An
    // option with an empty Description still gets the separator after its name.
    out.WriteString(option.Selected ? "\" selected>" : "\">");
    out.WriteText(option.Name);
    out.WriteString(" \xE2\x80\x94 ");
    out.WriteText(option.Description);
    out.WriteString("</option>\n");
  }
  out.WriteString("</select></label>\n");
  out.WriteString(m.Active ? "<button type=\"submit\" class=\"action\">Approve role change</button>\n"
                           : "<button type=\"submit\" class=\"action\" disabled>Role change unavailable</button>\n");
  out.WriteString("</form>\n");
}

// The text of one lifecycle form: the action value sent as a hidden field, the button label and
// CSS class, and the script's success and failure messages.
struct lifecycleAction {
  std::string_view action, button, buttonClass, success, failure;
};

constexpr lifecycleAction kSuspend{
    "suspend", "Suspend membership", "action", "Membership suspended. Reloading the audited state\xE2\x80\xA6",
    "The suspension was not approved. Membership may have changed; reload and try again."};
constexpr lifecycleAction kReactivate{
    "reactivate", "Reactivate membership", "action",
    "Membership reactivated without restoring former teams. Reloading the audited state\xE2\x80\xA6",
    "The reactivation was not approved. Membership may have changed; reload and try again."};
// Only removal carries the danger class. lifecycleGroup also passes confirm only for this action.
constexpr lifecycleAction kRemove{"remove", "Remove membership", "action action--danger",
                                  "Home-organization membership removed. Reloading the audited state\xE2\x80\xA6",
                                  "The removal was not approved. Membership may have changed; reload and try again."};

constexpr std::string_view kRemoveConfirm =
    "Remove this member from the home organization? Their direct grants and team memberships are removed; their "
    "personal account and personal organization stay.";

// Writes one lifecycle form. expected_status echoes the membership status the page showed, next to
// the target user and the action. When confirm is set, the fixed removal question is added as
// data-confirm before the tag's closing bracket.
void lifecycleForm(vintra::Writer& out, const AccessMemberView& m, const lifecycleAction& a, bool confirm) {
  out.WriteString("<form class=\"access-action\"");
  commandAttributes(out, "membership", "/admin/access/membership/begin", "/admin/access/membership/finish", a.success,
                    a.failure);
  if (confirm) {
    out.WriteString(" data-confirm=\"");
    out.WriteAttr(kRemoveConfirm);
    out.WriteString("\"");
  }
  out.WriteString(">\n");
  hiddenInput(out, "target_user_id", m.UserID);
  hiddenInput(out, "expected_status", m.MembershipStatus);
  hiddenInput(out, "action", a.action);
  out.WriteString("<button type=\"submit\" class=\"");
  out.WriteAttr(a.buttonClass);
  out.WriteString("\">");
  out.WriteText(a.button);
  out.WriteString("</button>\n</form>\n");
}

// The group and both help paragraphs are written even when CanSuspend, CanReactivate and CanRemove
// are all false, which leaves an empty actions div. Forms follow in the fixed order suspend,
// reactivate, remove. A member with CanSuspend and CanRemove gets two forms, and only the second
// asks for confirmation.
void lifecycleGroup(vintra::Writer& out, const AccessMemberView& m) {
  out.WriteString("<div class=\"access-lifecycle\" role=\"group\" aria-label=\"Membership lifecycle for ");
  out.WriteAttr(m.DisplayName);
  out.WriteString(
      "\">\n<p class=\"form-help\">Suspension removes effective home-organization access and team memberships at "
      "once. Reactivation restores the membership but not former teams.</p>\n"
      "<div class=\"access-actions\">\n");
  if (m.CanSuspend) lifecycleForm(out, m, kSuspend, false);
  if (m.CanReactivate) lifecycleForm(out, m, kReactivate, false);
  if (m.CanRemove) lifecycleForm(out, m, kRemove, true);
  out.WriteString(
      "</div>\n<p class=\"form-help\">Removal takes away the member's direct grants and team memberships in the home "
      "organization; the personal account and personal organization stay.</p>\n</div>\n");
}

// Writes the owner-assisted recovery form. Unlike the fixed removal question, its data-confirm
// text embeds the member's display name through WriteAttr. The reason's length and required limits
// are set as textarea attributes. No further check of them appears in this code.
void recoveryForm(vintra::Writer& out, const AccessMemberView& m) {
  out.WriteString("<form class=\"account-form access-recovery\"");
  commandAttributes(out, "recovery", "/admin/access/recovery/begin", "/admin/access/recovery/finish",
                    "Recovery enrollment created. Copy it now; it will not be displayed again.",
                    "The recovery enrollment was not issued. Confirm that you are a current direct owner with an "
                    "enrolled passkey, then reload and try again.");
  out.WriteString(" data-confirm=\"Issue account recovery for ");
  out.WriteAttr(m.DisplayName);
  out.WriteString(
      "? The member's existing password, passkeys, recovery codes, sessions and pending ceremonies are invalidated "
      "at once.\">\n");
  hiddenInput(out, "target_user_id", m.UserID);
  out.WriteString(
      "<label>Human-review reason <textarea name=\"reason\" minlength=\"8\" maxlength=\"240\" rows=\"3\" required "
      "placeholder=\"Record the evidence you reviewed, without any secret material\"></textarea></label>\n"
      "<button type=\"submit\" class=\"action action--danger\">Issue recovery enrollment</button>\n"
      "<p class=\"form-help\">For owners only. No password, recovery code, authenticator detail or other secret "
      "belongs in the reason.</p>\n"
      "</form>\n");
}

// Writes one member card. The label calls any status other than exactly "active" suspended, while
// the raw MembershipStatus and AccountStatus are also printed. The role area shows the role form
// if CanManageRole is set, else the owner-protected notice if OwnerProtected is set, else nothing;
// CanManageRole wins when both are set. The lifecycle group always follows, and the recovery form
// only with CanRecover.
void memberCard(vintra::Writer& out, const AccessMemberView& m) {
  out.WriteString("<article class=\"feature-card access-member-card\">\n<p class=\"label\">");
  out.WriteString(m.MembershipStatus == "active" ? "Active member" : "Suspended member");
  out.WriteString("</p>\n<h2>");
  out.WriteText(m.DisplayName);
  out.WriteString("</h2>\n<p><strong>");
  out.WriteText(m.Username);
  out.WriteString("</strong> \xC2\xB7 ");
  out.WriteText(m.Email);
  out.WriteString("</p>\n<p>Membership: ");
  out.WriteText(m.MembershipStatus);
  out.WriteString(" \xC2\xB7 account: ");
  out.WriteText(m.AccountStatus);
  out.WriteString(" \xC2\xB7 current direct role: ");
  out.WriteText(m.CurrentRoles);
  out.WriteString(".</p>\n<div class=\"access-controls\">\n");
  if (m.CanManageRole) {
    roleForm(out, m);
  } else if (m.OwnerProtected) {
    out.WriteString(
        "<p class=\"access-control\"><strong>Owner protected.</strong> A current direct owner must approve changes "
        "to this member's role or membership.</p>\n");
  }
  lifecycleGroup(out, m);
  if (m.CanRecover) recoveryForm(out, m);
  out.WriteString("</div>\n</article>\n");
}

}  // namespace

// Builds the page from a copy of the shared PageView with Current and RenderedAt cleared. The
// passkey script is the page's only script. Both the page copy and the script entry read from v
// before the lambda below moves v, so these lines must stay above it.
vintra::ComponentFunc AccessAdminPage(AccessAdminView v) {
  PageView page = v.Page;
  page.Current.clear();
  page.RenderedAt.clear();
  std::vector<PageScript> scripts{{.URL = v.PasskeyScriptURL, .Integrity = v.PasskeyScriptIntegrity}};
  // The lambda owns the whole view. Each render writes the same markup from the stored members and
  // token.
  vintra::ComponentFunc main = [v = std::move(v)](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString(
        "<section class=\"account-shell\" aria-labelledby=\"access-heading\" data-access-admin data-csrf-token=\"");
    out.WriteAttr(v.CSRFToken);
    out.WriteString(
        "\">\n"
        "<p class=\"label\">Home organization administration</p>\n"
        "<h1 id=\"access-heading\">Access management.</h1>\n"
        "<p>Manage membership and one direct organization-wide role per member. Team and narrower project grants are "
        "managed separately. Every change needs a fresh passkey assertion and keeps the final active owner.</p>\n"
        "<p class=\"form-error\" role=\"alert\" data-access-error hidden></p>\n"
        "<p class=\"form-help\" role=\"status\" aria-live=\"polite\" data-access-status></p>\n"
        "<div class=\"recovery-codes\" data-access-recovery-output hidden>\n"
        "<h2>Recovery enrollment created</h2>\n"
        "<p>The member's former password, passkeys, recovery codes, sessions and pending ceremonies are now invalid. "
        "Give this link only to the reviewed member: it works once, expires after fifteen minutes and is not shown "
        "again once this page changes.</p>\n"
        "<p><a class=\"text-link\" data-access-recovery-link></a></p>\n"
        "<button type=\"button\" data-copy-recovery>Copy recovery link</button>\n"
        "</div>\n"
        "<div class=\"feature-list\">\n");
    // Members are written in the given order. An empty list leaves the feature list empty, with no
    // notice.
    for (const AccessMemberView& m : v.Members) memberCard(out, m);
    out.WriteString(
        "</div>\n"
        "<p><a class=\"text-link\" href=\"/admin/\">Back to administration</a></p>\n"
        "</section>\n");
    return out.Err();
  };
  // NoIndex and the utility body class go to Document. The role-independent head text comes from
  // description, and the main body from the lambda above.
  return Document({
      .Title = "Access management",
      .NoIndex = true,
      .Page = std::move(page),
      .Head = description(),
      .Scripts = std::move(scripts),
      .Main = std::move(main),
      .BodyClass = "utility-page",
  });
}

}  // namespace tavermoss::site
