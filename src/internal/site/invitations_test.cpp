// The two invitation pages as rendered markup: what the script hooks on, what a history
// row says, and that every value is escaped.
#include "internal/site/invitations.h"

#include "vintra/sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tavermoss::site {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Renders the page built from the view into a string. A render failure is reported with its
// message, but the markup written so far is still returned, so the caller's checks run and show
// what came out.
template <class View, class Page>
std::string render(View v, Page page) {
  vintra::StringSink sink;
  auto r = vintra::Render(base::Context::Background(), sink, page(std::move(v)));
  EXPECT_TRUE(r) << r.error().Message();
  return sink.Take();
}

// The CSRF token holds a quote and angle brackets, and one role description holds angle brackets,
// so the tests can see each escaped where it lands. The second role has an empty description and
// is the selected one.
InvitationAdminView adminView() {
  InvitationAdminView v;
  v.Page.StylesheetURL = "/assets/landing.css";
  v.CSRFToken = "csrf\"<token>";
  v.PasskeyScriptURL = "/assets/invitations.abc.js";
  v.PasskeyScriptIntegrity = "sha384-xyz";
  v.RoleOptions = {{.Name = "author", .Description = "Writes <drafts>", .Selected = false},
                   {.Name = "customer-support", .Description = "", .Selected = true}};
  return v;
}

// One history row whose email needs escaping. Status, team count and revocability vary per case,
// while the created and expiry texts are matched literally by HistoryRows.
InvitationView row(std::string status, std::int64_t teams, bool canRevoke) {
  return {.ID = "inv_0001_abcd",
          .Email = "a<b>@example.test",
          .Role = "author",
          .Status = std::move(status),
          .Created = "2024-01-01 00:00 UTC",
          .Expires = "2024-01-08 00:00 UTC",
          .TeamCount = teams,
          .CanRevoke = canRevoke};
}

TEST(InvitationAdminPage, HooksTheScriptOnEscapedValues) {
  InvitationAdminView v = adminView();
  v.Invitations = {row("Pending", 0, true)};
  const std::string html = render(v, InvitationAdminPage);
  // The script tag must carry the integrity value and anonymous crossorigin and be deferred, with
  // the attributes in exactly this order.
  EXPECT_THAT(html, HasSubstr("<script src=\"/assets/invitations.abc.js\" integrity=\"sha384-xyz\" "
                              "crossorigin=\"anonymous\" defer></script>"));
  EXPECT_THAT(html, HasSubstr("<meta name=\"robots\" content=\"noindex,nofollow\">"));
  // The token's quote comes out as &#34; and its brackets as entities, so the token cannot end the
  // attribute early.
  EXPECT_THAT(html, HasSubstr("data-invitation-admin data-csrf-token=\"csrf&#34;&lt;token&gt;\""));
  EXPECT_THAT(html, HasSubstr("<option value=\"customer-support\" selected>customer-support \xE2\x80\x94 </option>"));
  EXPECT_THAT(html, HasSubstr("<option value=\"author\">author \xE2\x80\x94 Writes &lt;drafts&gt;</option>"));
  // The view sets no duration, so the seven-day option being selected comes from the page itself.
  EXPECT_THAT(html, HasSubstr("<option value=\"7d\" selected>Seven days</option>"));
  EXPECT_THAT(html, HasSubstr("<h3>a&lt;b&gt;@example.test</h3>"));
  EXPECT_THAT(html, HasSubstr("<input type=\"hidden\" name=\"invitation_id\" value=\"inv_0001_abcd\">"));
  EXPECT_THAT(html, HasSubstr("data-confirm=\"Revoke this invitation? Its secret will stop working immediately.\""));
  // No inline script element and no style attribute may appear; the only script is the external
  // one checked above.
  EXPECT_THAT(html, Not(HasSubstr("<script>")));
  EXPECT_THAT(html, Not(HasSubstr("style=")));
}

TEST(InvitationAdminPage, HistoryRows) {
  struct Case {
    const char* what;
    InvitationView row;
    std::string shown;
    bool revocable;
  };
  // Zero teams shows the direct role, one team the singular membership wording and two the plural;
  // only the first case can be revoked.
  const Case cases[] = {
      {"no teams", row("Pending", 0, true), "Direct role: <strong>author</strong>.</p>", true},
      {"one team", row("Pending", 1, false), "<strong>author</strong> \xC2\xB7 1 reviewed team membership.</p>", false},
      {"two teams", row("Expired", 2, false), "<strong>author</strong> \xC2\xB7 2 reviewed team memberships.</p>",
       false},
  };
  for (const Case& c : cases) {
    InvitationAdminView v = adminView();
    v.Invitations = {c.row};
    const std::string html = render(v, InvitationAdminPage);
    EXPECT_THAT(html, HasSubstr(c.shown)) << c.what;
    // The status text sits unchanged in the label paragraph; every case's status is plain text
    // that needs no escaping.
    EXPECT_THAT(html, HasSubstr("<p class=\"label\">" + c.row.Status + "</p>")) << c.what;
    EXPECT_THAT(html, HasSubstr("Created 2024-01-01 00:00 UTC \xC2\xB7 expires 2024-01-08 00:00 UTC.")) << c.what;
    // Whether the revoke approval appears must follow CanRevoke exactly, in both directions.
    EXPECT_EQ(html.find("Approve revocation") != std::string::npos, c.revocable) << c.what;
  }
  // A view with no invitations shows the empty message and no list container.
  const std::string empty = render(adminView(), InvitationAdminPage);
  EXPECT_THAT(empty, HasSubstr("No invitations have been created yet."));
  EXPECT_THAT(empty, Not(HasSubstr("feature-list")));
}

TEST(JoinInvitationPage, SignedInAndSignedOut) {
  JoinInvitationView v;
  v.Page.StylesheetURL = "/assets/landing.css";
  v.ScriptURL = "/assets/invitations.abc.js";
  v.ScriptIntegrity = "sha384-xyz";

  // With SignedIn left false, the page offers sign-in and account-creation links that return to
  // /join/ and keeps the error paragraph hidden; it writes neither the join form nor a CSRF token.
  const std::string out = render(v, JoinInvitationPage);
  EXPECT_THAT(out, HasSubstr("data-invitation-join data-signed-in=\"false\">"));
  EXPECT_THAT(out, HasSubstr("href=\"/login/?next=/join/\">Sign in</a>"));
  EXPECT_THAT(out, HasSubstr("href=\"/register/?next=/join/\">Create account</a>"));
  EXPECT_THAT(out, HasSubstr("data-join-error hidden"));
  EXPECT_THAT(out, Not(HasSubstr("data-join-form")));
  EXPECT_THAT(out, Not(HasSubstr("data-csrf-token")));

  // The same view signed in: the token's ampersand and the email's brackets must come out escaped,
  // the form and the hidden completion link appear, and the sign-in link is gone.
  v.SignedIn = true;
  v.Email = "x<y>@example.test";
  v.CSRFToken = "tok&en";
  const std::string in = render(v, JoinInvitationPage);
  EXPECT_THAT(in, HasSubstr("data-signed-in=\"true\" data-csrf-token=\"tok&amp;en\""));
  EXPECT_THAT(in, HasSubstr("<strong>x&lt;y&gt;@example.test</strong>"));
  EXPECT_THAT(in, HasSubstr("data-join-form"));
  EXPECT_THAT(in, HasSubstr("<p data-join-complete hidden><a class=\"action\" href=\"/account/\">"));
  EXPECT_THAT(in, Not(HasSubstr("/login/?next=/join/")));
}

}  // namespace
}  // namespace tavermoss::site
