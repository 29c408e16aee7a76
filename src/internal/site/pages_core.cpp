/*
 * Builds two components the core handler answers with: the not-found page, wrapped in the shared
 * Document skeleton, and the per-request account navigation fragment. Each public function moves
 * its view into a lambda that runs later against a sink. The lambda writes through a
 * vintra::Writer and returns the writer's accumulated error from Err, so write failures are
 * reported once at the end rather than after each call. navItem is shared by the fixed account
 * items, while the store link is written inline because its label is escaped text.
 */
#include "internal/site/pages_core.h"

#include "internal/site/document.h"
#include "vintra/writer.h"

#include <string_view>
#include <utility>

namespace tavermoss::site {
namespace {

using base::Context;
using base::Result;

// One item of the account list; the link is current exactly when its key is the view's.
void navItem(vintra::Writer& out, const AccountNavigationView& v, std::string_view key, vintra::Value href,
             std::string_view markupText) {
  out.WriteString("<li><a href=\"");
  out.WriteURL(href);
  out.WriteString("\"");
  // aria-current goes only on the link whose key equals v.Current; an empty Current matches none
  // of the keys passed here.
  if (v.Current == key) out.WriteString(" aria-current=\"page\"");
  out.WriteString(">");
  // markupText is written raw, so callers pass already-escaped markup such as "Billing &amp;
  // orders".
  out.WriteString(markupText);
  out.WriteString("</a></li>\n");
}

}  // namespace

vintra::ComponentFunc NotFound(NotFoundView v) {
  PageView page = std::move(v.Page);
  // Cleared so the skeleton has no rendering time to show; the test expects no <time element on
  // this page.
  page.RenderedAt.clear();
  std::string path = std::move(v.Path);
  // path is captured by value, so the lambda owns it after NotFound returns. WriteText escapes it,
  // so "/<script>&x" comes out as "/&lt;script&gt;&amp;x".
  vintra::ComponentFunc main = [path](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString(
        "<section class=\"project\" aria-labelledby=\"not-found-heading\">\n"
        "<p class=\"label\">404</p>\n"
        "<h1 id=\"not-found-heading\">Not found</h1>\n"
        "<p class=\"description\">This site has no public page at <code>");
    out.WriteText(path);
    out.WriteString(
        "</code>.</p>\n"
        "<a class=\"action\" href=\"/\">Return home</a>\n"
        "</section>\n");
    return out.Err();
  };
  // NoIndex makes the skeleton emit the robots noindex,nofollow meta, and there is no Head, so no
  // description or canonical link is written.
  return Document({
      .Title = "Not found",
      .NoIndex = true,
      .Page = std::move(page),
      .Head = std::nullopt,
      .Scripts = {},
      .Main = std::move(main),
  });
}

vintra::ComponentFunc AccountNavigation(AccountNavigationView v) {
  // The whole view is moved into the lambda, so rendering does not depend on the caller's view
  // still existing.
  return [v = std::move(v)](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    // Without accounts only a newline is written, so the header's markers enclose whitespace and
    // no links, whatever Current holds.
    if (!v.AccountsEnabled) {
      out.WriteString("\n");
      return out.Err();
    }
    out.WriteString("\n<ul class=\"nav-links nav-account\" data-account-navigation>\n");
    // The store link appears for signed-in and anonymous visitors alike whenever StoreURL is set,
    // and it always comes first in the list.
    if (!v.StoreURL.empty()) {
      out.WriteString("<li><a href=\"");
      out.WriteURL(v.StoreURL);
      out.WriteString("\"");
      if (v.Current == "storefront") out.WriteString(" aria-current=\"page\"");
      out.WriteString(">");
      out.WriteText(v.StoreLabel);
      out.WriteString("</a></li>\n");
    }
    if (v.SignedIn) {
      navItem(out, v, "account", "/account/", "Account");
      navItem(out, v, "security", "/account/security/", "Security");
      navItem(out, v, "billing", "/account/billing/", "Billing &amp; orders");
      // Admin is added only for a non-empty AdminURL; the same key match decides whether it is
      // current.
      if (!v.AdminURL.empty()) navItem(out, v, "admin", v.AdminURL, "Admin");
    } else {
      navItem(out, v, "register", "/register/", "Register");
      navItem(out, v, "login", "/login/", "Login");
    }
    out.WriteString("</ul>\n");
    return out.Err();
  };
}

}  // namespace tavermoss::site
