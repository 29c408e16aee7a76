/*
 * Checks the rendered HTML of the core pages through pagetest::render. NotFound is checked by
 * substring matches on the full document. AccountNavigation is checked by exact comparison of the
 * fragment for a table of visitors. The exact strings pin down item order, the escaping of the
 * path and the store label, and which single link carries aria-current.
 */
#include "internal/site/pages_core.h"
#include "internal/site/render_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tavermoss::site {
namespace {

using pagetest::render;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(NotFound, ShowsThePathEscapedInAPrivatePageWithoutSection) {
  PageView page;
  page.StylesheetURL = "/assets/landing.css";
  page.Current = "";
  page.RenderedAt = "2026-01-01T00:00:00Z";  // never shown on the not-found page
  // The path holds <, > and & so that its escaped form can be checked inside the code element
  // below.
  const std::string html = render(NotFound({.Page = page, .Path = "/<script>&x"}));
  EXPECT_THAT(html, HasSubstr("<meta name=\"robots\" content=\"noindex,nofollow\">"));
  // The expected title carries the suffix the skeleton appends to the page's own title.
  EXPECT_THAT(html, HasSubstr("<title>Not found \xE2\x80\x94 Ferrolin</title>"));
  EXPECT_THAT(html, HasSubstr("<code>/&lt;script&gt;&amp;x</code>"));
  EXPECT_THAT(html, HasSubstr("<section class=\"project\" aria-labelledby=\"not-found-heading\">"));
  EXPECT_THAT(html, HasSubstr("<p class=\"label\">404</p>"));
  EXPECT_THAT(html, HasSubstr("<h1 id=\"not-found-heading\">Not found</h1>"));
  EXPECT_THAT(html, HasSubstr("<a class=\"action\" href=\"/\">Return home</a>"));
  // The two account navigation markers must appear adjacent, with nothing between them, in this
  // rendered page.
  EXPECT_THAT(html, HasSubstr(std::string(kAccountNavigationStart) + std::string(kAccountNavigationEnd)));
  // With an empty page.Current and no account links, no element anywhere in the document may be
  // marked current.
  EXPECT_THAT(html, Not(HasSubstr("aria-current")));
  EXPECT_THAT(html, Not(HasSubstr("<time")));
}

TEST(AccountNavigation, FragmentPerVisitor) {
  struct Case {
    const char* what;
    AccountNavigationView view;
    std::string want;
  };
  // The first case shows that Current is ignored when accounts are off. The third shows that the
  // store link precedes the account links and that its label is escaped. The fourth shows that
  // Admin disappears with an empty AdminURL.
  const Case cases[] = {
      {"accounts unavailable", {.AccountsEnabled = false, .Current = "login"}, "\n"},
      {"anonymous on the sign-in page",
       {.AccountsEnabled = true, .Current = "login"},
       "\n<ul class=\"nav-links nav-account\" data-account-navigation>\n"
       "<li><a href=\"/register/\">Register</a></li>\n"
       "<li><a href=\"/login/\" aria-current=\"page\">Login</a></li>\n"
       "</ul>\n"},
      {"signed-in staff in the storefront",
       {.AccountsEnabled = true,
        .SignedIn = true,
        .Current = "storefront",
        .StoreURL = "/test-shop/",
        .StoreLabel = "Test <Shop>",
        .AdminURL = "/admin/"},
       "\n<ul class=\"nav-links nav-account\" data-account-navigation>\n"
       "<li><a href=\"/test-shop/\" aria-current=\"page\">Test &lt;Shop&gt;</a></li>\n"
       "<li><a href=\"/account/\">Account</a></li>\n"
       "<li><a href=\"/account/security/\">Security</a></li>\n"
       "<li><a href=\"/account/billing/\">Billing &amp; orders</a></li>\n"
       "<li><a href=\"/admin/\">Admin</a></li>\n"
       "</ul>\n"},
      {"signed in without back office, on billing",
       {.AccountsEnabled = true, .SignedIn = true, .Current = "billing"},
       "\n<ul class=\"nav-links nav-account\" data-account-navigation>\n"
       "<li><a href=\"/account/\">Account</a></li>\n"
       "<li><a href=\"/account/security/\">Security</a></li>\n"
       "<li><a href=\"/account/billing/\" aria-current=\"page\">Billing &amp; orders</a></li>\n"
       "</ul>\n"},
  };
  // The case description is streamed into the failure message, so a mismatch names its case.
  for (const Case& c : cases) EXPECT_EQ(render(AccountNavigation(c.view)), c.want) << c.what;
}

}  // namespace
}  // namespace tavermoss::site
