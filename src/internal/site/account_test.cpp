/*
 * Tests AccountPage and humanAccountTime by rendering views into a string sink and searching the
 * HTML for substrings. render fails the test when rendering returns an error, but still returns
 * whatever was written. view builds a minimal view with a stylesheet, description and token, which
 * each test then adjusts. The body-selection test relies on each body writing one marker that no
 * other body writes.
 */
#include "internal/site/account.h"

#include "vintra/sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tavermoss::site {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string render(AccountView v) {
  vintra::StringSink sink;
  auto r = vintra::Render(base::Context::Background(), sink, AccountPage(std::move(v)));
  EXPECT_TRUE(r) << r.error().Message();
  return sink.Take();
}

AccountView view(std::string title) {
  AccountView v;
  v.Page.StylesheetURL = "/assets/landing.css";
  v.Title = std::move(title);
  v.Description = "A page of the account area.";
  v.CSRFToken = "token-1";
  return v;
}

// The body a view selects, named by a marker only that body writes.
TEST(AccountPage, TheFlagsSelectOneBodyInOrder) {
  struct Case {
    const char* what;
    AccountView v;
    std::string body;
  };
  auto with = [](auto change) {
    AccountView v = view("Some page");
    change(v);
    return v;
  };
  // Most cases set a winning flag together with a lower-priority one, so each checks one step of
  // the chain. The recovery-form case, for example, sets RecoveryStart and RecoveryPasskey and
  // expects only the /recover/ form.
  const Case cases[] = {
      {"assisted wins over everything", with([](AccountView& v) {
         v.AssistedRecovery = v.RecoveryStart = v.SignedIn = true;
         v.PasskeyScriptURL = "/assets/passkeys.1.js";
       }),
       "data-passkey-assisted"},
      {"recovery form", with([](AccountView& v) { v.RecoveryStart = v.RecoveryPasskey = true; }),
       "action=\"/recover/\""},
      {"replacement passkey", with([](AccountView& v) { v.RecoveryPasskey = v.PasskeyBootstrap = true; }),
       "data-passkey-recovery"},
      {"owner enrollment", with([](AccountView& v) { v.PasskeyBootstrap = v.PasskeyLogin = true; }),
       "data-passkey-bootstrap"},
      {"sign-in", with([](AccountView& v) { v.PasskeyLogin = true; }), "data-passkey-login"},
      {"signed in with a script is the security card", with([](AccountView& v) {
         v.SignedIn = true;
         v.PasskeyScriptURL = "/assets/passkeys.1.js";
       }),
       "data-passkey-security"},
      {"codes", with([](AccountView& v) {
         v.RecoveryCodes = {"aaaa-bbbb"};
         v.SignedIn = true;
       }),
       "Save these recovery codes now"},
      {"overview", with([](AccountView& v) { v.SignedIn = true; }), "action=\"/logout/\""},
      {"registration form by its title", view("Create your account"), "action=\"/register/\""},
  };
  const std::string markers[] = {"data-passkey-assisted",         "action=\"/recover/\"", "data-passkey-recovery",
                                 "data-passkey-bootstrap",        "data-passkey-login",   "data-passkey-security",
                                 "Save these recovery codes now", "action=\"/logout/\"",  "action=\"/register/\""};
  // For every case exactly one marker must appear, the one named by body, and all the others must
  // be absent. This checks both the winning body and that no second body is written.
  for (const Case& c : cases) {
    const std::string html = render(c.v);
    for (const std::string& m : markers) {
      EXPECT_EQ(html.find(m) != std::string::npos, m == c.body) << c.what << ": " << m;
    }
  }
  // A title that matches no branch, with no flags set, yields a page without any form.
  EXPECT_THAT(render(view("Another title")), Not(HasSubstr("<form")));
}

// The first render has no script URL, so no script tag at all. The second checks the exact tag,
// the head fixtures, and that the page has no inline style or inline script.
TEST(AccountPage, HeadCarriesTheScriptOnlyWhenGiven) {
  AccountView v = view("Sign in");
  v.PasskeyLogin = true;
  EXPECT_THAT(render(v), Not(HasSubstr("<script")));
  v.PasskeyScriptURL = "/assets/passkeys.0123456789abcdef.js";
  v.PasskeyScriptIntegrity = "sha384-abc";
  const std::string html = render(v);
  EXPECT_THAT(html, HasSubstr("<script src=\"/assets/passkeys.0123456789abcdef.js\" integrity=\"sha384-abc\" "
                              "crossorigin=\"anonymous\" defer></script>"));
  EXPECT_THAT(html, HasSubstr("<title>Sign in \xE2\x80\x94 Ferrolin</title>"));
  EXPECT_THAT(html, HasSubstr("<meta name=\"robots\" content=\"noindex,nofollow\">"));
  EXPECT_THAT(html, HasSubstr("<body class=\"utility-page\">"));
  EXPECT_THAT(html, Not(HasSubstr("style=")));
  EXPECT_THAT(html, Not(HasSubstr("<script>")));
}

// Renders the sign-in and registration pages with NextURL empty and with "/join/", checking the
// cross links and the hidden next field. The email containing a quote checks attribute escaping,
// which yields &#34;.
TEST(AccountPage, ContinuationTargets) {
  struct Case {
    std::string next;
    std::string registerLink, loginLink;
    bool hiddenNext;
  };
  const Case cases[] = {
      {"", "href=\"/register/\"", "href=\"/login/\"", false},
      {"/join/", "href=\"/register/?next=/join/\"", "href=\"/login/?next=/join/\"", true},
  };
  for (const Case& c : cases) {
    AccountView login = view("Sign in");
    login.PasskeyLogin = true;
    login.NextURL = c.next;
    login.Email = "a\"b@example.test";
    const std::string page = render(login);
    EXPECT_THAT(page, HasSubstr(c.registerLink));
    EXPECT_EQ(page.find("name=\"next\"") != std::string::npos, c.hiddenNext) << c.next;
    EXPECT_THAT(page, HasSubstr("value=\"a&#34;b@example.test\""));

    AccountView reg = view("Create your account");
    reg.NextURL = c.next;
    const std::string form = render(reg);
    EXPECT_THAT(form, HasSubstr(c.loginLink));
    EXPECT_EQ(form.find("name=\"next\"") != std::string::npos, c.hiddenNext) << c.next;
  }
  // ContinueURL "/join/" picks the invitation label and "/account/" the account label. The two
  // codes must appear in their given order.
  for (const auto& [target, text] : {std::pair<std::string, std::string>{"/join/", "Continue to invitation"},
                                     {"/account/", "Continue to your account"}}) {
    AccountView result = view("Account created");
    result.RecoveryCodes = {"code-one", "code-two"};
    result.ContinueURL = target;
    const std::string html = render(result);
    EXPECT_THAT(html, HasSubstr("href=\"" + target + "\">" + text + "</a>"));
    EXPECT_THAT(html, HasSubstr("<li><code>code-one</code></li>\n<li><code>code-two</code></li>"));
  }
}

// Renders first with no passkeys, then with two. The first passkey's label checks text escaping,
// and without HasLastUsedDate it must lack the last-used part.
TEST(AccountPage, SecurityCardListsPasskeys) {
  AccountView v = view("Security and passkeys");
  v.SignedIn = true;
  v.PasskeyScriptURL = "/assets/passkeys.1.js";
  v.PasskeyRequiredCount = 2;
  std::string none = render(v);
  EXPECT_THAT(none, HasSubstr("No passkey is enrolled"));
  EXPECT_THAT(none, HasSubstr("<button type=\"submit\">Add a passkey</button>"));
  EXPECT_THAT(none, HasSubstr("At least 2 passkey is required"));

  v.Passkeys = {{.Label = "Laptop <1>", .Created = "2026-01-02 03:04 UTC", .LastUsed = "", .HasLastUsedDate = false},
                {.Label = "Phone",
                 .Created = "2026-01-03 00:00 UTC",
                 .LastUsed = "2026-02-01 10:30 UTC",
                 .HasLastUsedDate = true}};
  const std::string html = render(v);
  EXPECT_THAT(html, HasSubstr("<li><strong>Laptop &lt;1&gt;</strong> Created 2026-01-02 03:04 UTC</li>"));
  EXPECT_THAT(
      html,
      HasSubstr(
          "<li><strong>Phone</strong> Created 2026-01-03 00:00 UTC \xC2\xB7 last used 2026-02-01 10:30 UTC</li>"));
  EXPECT_THAT(html, Not(HasSubstr("No passkey is enrolled")));
}

// The administration links must be absent until CanAdmin and AdminURL are both set.
TEST(AccountPage, OverviewOffersAdministrationOnlyWhenAllowed) {
  AccountView v = view("My account");
  v.SignedIn = true;
  v.Email = "a@example.test";
  EXPECT_THAT(render(v), Not(HasSubstr("Administration")));
  v.CanAdmin = true;
  v.AdminURL = "/admin/";
  const std::string html = render(v);
  EXPECT_THAT(html, HasSubstr("<a href=\"/admin/\">Administration</a>"));
  EXPECT_THAT(html, HasSubstr("<a href=\"/admin/api-keys/\">Automation API keys</a>"));
  EXPECT_THAT(html, HasSubstr("<dd>a@example.test</dd>"));
}

// A time of 09:05:59 plus one nanosecond prints as 09:05, so the format truncates to the minute
// and appends UTC.
TEST(HumanAccountTime, UTCToTheMinute) {
  using namespace std::chrono;
  const base::Time t = sys_days{year{2026} / 3 / 4} + hours{9} + minutes{5} + seconds{59} + nanoseconds{1};
  EXPECT_EQ(humanAccountTime(t), "2026-03-04 09:05 UTC");
}

}  // namespace
}  // namespace tavermoss::site
