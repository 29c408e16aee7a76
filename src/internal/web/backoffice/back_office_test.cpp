// The back-office router, the section gates, the staff guards and the dashboard, through
// the real handler over real stores.
#include "internal/web/backoffice/test_support.h"

#include "internal/web/kit.h"
#include "internal/web/staff_guards.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tavermoss::web::backofficetest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What a request came to: a status and, by kind, the Location, the Allow header, a plain
// text body or the not-found page.
struct expected {
  std::string method;
  std::string target;
  int status;
  std::string detail;  // Location for 3xx, Allow for 405, the plain body otherwise; "page" for the not-found page
};

void check(const Response& got, const expected& c) {
  SCOPED_TRACE(c.method + " " + c.target);
  EXPECT_EQ(got.status, c.status);
  if (c.status >= 300 && c.status < 400) {
    EXPECT_EQ(got.header.Get("Location"), c.detail);
  } else if (c.status == 405) {
    EXPECT_EQ(got.header.Get("Allow"), c.detail);
  } else if (c.detail == "page") {
    EXPECT_THAT(got.header.Get("Content-Type"), HasSubstr("text/html"));
    EXPECT_THAT(got.body, HasSubstr("Not found"));
  } else {
    EXPECT_EQ(got.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(got.body, c.detail + "\n");
    EXPECT_EQ(got.header.Get("Cache-Control"), "no-store");
  }
}

class BackOfficeRouterTest : public BackOfficeFixture {};

TEST_F(BackOfficeRouterTest, AnonymousRequestsReachTheAddressesGatesAndHandlers) {
  const expected cases[] = {
      // Slashless forms redirect with the raw query, for GET and HEAD only, whatever the gate.
      {"GET", "/admin", 308, "/admin/"},
      {"HEAD", "/admin/content", 308, "/admin/content/"},
      {"GET", "/admin/content?kind=news&x=%2F", 308, "/admin/content/?kind=news&x=%2F"},
      {"GET", "/admin/content/new?kind=policy", 308, "/admin/content/new/?kind=policy"},
      {"GET", "/admin/commerce/reconciliation", 308, "/admin/commerce/reconciliation/"},
      {"GET", "/admin/commerce", 308, "/admin/commerce/"},
      {"POST", "/admin/content", 404, "page"},
      {"DELETE", "/admin", 404, "page"},
      // Payments are disabled: the commerce section's gate answers; the catalog's passes
      // since the commerce store always exists.
      {"GET", "/admin/commerce/", 404, "page"},
      {"POST", "/admin/commerce/credentials/begin", 404, "page"},
      // Handlers reached: the content pages send anonymous visitors to sign in, calls get 401.
      {"GET", "/admin/", 302, "/login/"},
      {"PUT", "/admin/", 405, "GET, HEAD"},
      {"GET", "/admin/content/", 302, "/login/"},
      {"POST", "/admin/content/new/", 302, "/login/"},
      {"GET", "/admin/content/content_abc/", 302, "/login/"},
      {"POST", "/admin/content/save", 401, "authentication required"},
      {"GET", "/admin/content/save", 405, "POST"},
      {"POST", "/admin/content/transition", 401, "authentication required"},
      {"GET", "/admin/content/transition", 405, "POST"},
      // "/admin/content/save/" is an editor address, whose handler takes GET and HEAD only.
      {"POST", "/admin/content/save/", 405, "GET, HEAD"},
      {"POST", "/admin/content/", 405, "GET, HEAD"},
      {"GET", "/admin/access/", 302, "/login/"},
      {"POST", "/admin/access/role/begin", 401, "authentication required"},
      {"GET", "/admin/orders/", 302, "/login/"},
      {"GET", "/admin/orders/order_1/", 302, "/login/"},
      {"POST", "/admin/orders/mutation/begin", 401, "authentication required"},
      {"GET", "/admin/orders/mutation/finish", 405, "POST"},
      // "/admin/orders/mutation/begin/" is an order address, whose handler takes GET and HEAD only.
      {"POST", "/admin/orders/mutation/begin/", 405, "GET, HEAD"},
      // The catalog's pages send anonymous visitors to sign in; its call gets 401.
      {"GET", "/admin/catalog/product_1", 302, "/login/"},
      {"GET", "/admin/catalog/", 302, "/login/"},
      {"POST", "/admin/catalog/mutation", 401, "authentication required"},
      {"GET", "/admin/catalog/mutation", 405, "POST"},
      // Not the router's: exact bytes only, and the editing-keys page is answered elsewhere;
      // a POST the router declines meets the handler's own 405.
      {"POST", "/Admin/", 405, "GET, HEAD"},
      {"POST", "/admin//content/", 405, "GET, HEAD"},
      {"POST", "/admin/api-keys/", 405, "GET, HEAD"},
      {"POST", "/admin/unknown/", 405, "GET, HEAD"},
  };
  for (const expected& c : cases) check(serve(request(c.method, c.target)), c);
}

TEST_F(BackOfficeRouterTest, WithoutPlatformStateTheGatesAnswerAndRedirectsStay) {
  build(commerce::Mode::Test, /*withState=*/false);
  const expected cases[] = {
      {"GET", "/admin/", 404, "not found"},
      {"GET", "/admin/access/role/begin", 404, "not found"},
      {"GET", "/admin/orders/order_1", 404, "not found"},
      {"GET", "/admin/content/", 404, "page"},
      {"GET", "/admin/media/", 404, "page"},
      {"GET", "/admin/catalog/", 404, "page"},
      {"GET", "/admin/commerce/", 404, "page"},
      {"GET", "/admin", 308, "/admin/"},
      {"GET", "/admin/media", 308, "/admin/media/"},
  };
  for (const expected& c : cases) check(serve(request(c.method, c.target)), c);
}

TEST_F(BackOfficeRouterTest, CommerceSectionOpensWhenPaymentsRun) {
  build(commerce::Mode::Test);
  // Past the gate an anonymous visitor is sent to sign in, and an anonymous GET of the
  // slashless reconciliation form still redirects.
  check(serve(request("GET", "/admin/commerce/reconciliation")),
        {"GET", "/admin/commerce/reconciliation", 308, "/admin/commerce/reconciliation/"});
  const Response settings = serve(request("GET", "/admin/commerce/"));
  EXPECT_EQ(settings.status, 302);
  EXPECT_EQ(settings.header.Get("Location"), "/login/");
}

class StaffGuardTest : public BackOfficeFixture {};

// The guard of pages and calls, over the content index (a page) and the save call.
TEST_F(StaffGuardTest, PagesAndCallsPerPrincipalCookieOrganizationAndDecision) {
  struct guardCase {
    std::string name;
    std::optional<std::string_view> user;
    bool cookie;
    bool homeOrganization;
    int page;  // status of GET /admin/content/
    int call;  // status of POST /admin/content/save
  };
  const guardCase cases[] = {
      {"no principal", std::nullopt, false, true, 302, 401},
      {"no session cookie", kOwner, false, true, 404, 404},
      {"no home organization", kOwner, true, false, 404, 404},
      {"authorization error", "not an identifier!", true, true, 500, 500},
      {"denied", kNobody, true, true, 403, 403},
      {"allowed", kAuthor, true, true, 200, 401},  // the call then lacks its form and token
  };
  const std::string home = state_->HomeOrganizationID;
  for (const guardCase& c : cases) {
    SCOPED_TRACE(c.name);
    state_->HomeOrganizationID = c.homeOrganization ? home : "";
    const Response page = serve(request("GET", "/admin/content/", {}, c.user, c.cookie));
    EXPECT_EQ(page.status, c.page);
    const Response call = serve(request("POST", "/admin/content/save", {}, c.user, c.cookie));
    EXPECT_EQ(call.status, c.call);
    for (const Response* r : {&page, &call}) {
      if (r->status == 404) {
        EXPECT_THAT(r->body, HasSubstr("Not found"));  // the HTML page, also for a call
      }
      if (r->status == 403) {
        EXPECT_EQ(r->body, "forbidden\n");
      }
      if (r->status != 200) {
        EXPECT_THAT(r->header.Get("Cache-Control"), HasSubstr("no-store"));
      }
    }
  }
  state_->HomeOrganizationID = home;
  EXPECT_THAT(logs_->Contents(), HasSubstr("invalid authorization request"));
}

TEST_F(StaffGuardTest, MutationGuardChecksOriginTokenAndCredentialLimiter) {
  auto kit = RequestKit::New({.AllowedHosts = {"example.com"},
                              .PublicOrigin = std::string(kOrigin),
                              .Platform = state_.get(),
                              .Files = files_,
                              .Clock = &clock_,
                              .Random = &random_});
  ASSERT_TRUE(kit) << kit.error().Message();
  auto call = [&](std::string_view origin, const std::string& token) {
    http::Request r = request("POST", "/admin/orders/mutation/begin", "{}", kOwner);
    r.Header().Set("Origin", origin);
    r.Header().Set("X-CSRF-Token", token);
    http::ResponseRecorder rec;
    auto caller = contentMutationPrincipal(**kit, rec, r, "order.view", "order-mutate");
    return std::make_pair(caller.has_value(), rec.Code());
  };
  const std::string good = csrfOf(kOwner, "order-mutate");
  EXPECT_EQ(call("https://evil.example", good), std::make_pair(false, 401));
  EXPECT_EQ(call(kOrigin, csrfOf(kOwner, "content-publish")), std::make_pair(false, 401));
  EXPECT_EQ(call(kOrigin, ""), std::make_pair(false, 401));
  // The refusals above spent no credential attempt: eight pass, the ninth is refused.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(call(kOrigin, good).first, true) << i;
  EXPECT_EQ(call(kOrigin, good), std::make_pair(false, 401));

  http::Request denied = request("POST", "/admin/orders/mutation/begin", "{}", kAuthor);
  http::ResponseRecorder rec;
  EXPECT_FALSE(contentMutationPrincipal(**kit, rec, denied, "order.view", "order-mutate"));
  EXPECT_EQ(rec.Code(), 403);
}

class DashboardTest : public BackOfficeFixture {};

TEST_F(DashboardTest, LinksFollowEachHeldCapability) {
  const std::vector<std::string> all = {"/admin/api-keys/", "/admin/access/",  "/admin/invitations/",
                                        "/admin/content/",  "/admin/media/",   "/admin/catalog/",
                                        "/admin/orders/",   "/admin/commerce/"};
  struct dashCase {
    std::string_view user;
    commerce::Mode mode;
    int status;
    std::vector<std::string> links;
  };
  const dashCase cases[] = {
      {kAccessOnly, commerce::Mode::Disabled, 200, {"/admin/api-keys/", "/admin/access/", "/admin/invitations/"}},
      {kAuthor, commerce::Mode::Disabled, 200, {"/admin/api-keys/", "/admin/content/", "/admin/media/"}},
      {kOwner,
       commerce::Mode::Disabled,
       200,
       {"/admin/api-keys/", "/admin/access/", "/admin/invitations/", "/admin/content/", "/admin/media/",
        "/admin/catalog/", "/admin/orders/"}},
      {kOwner, commerce::Mode::Test, 200, all},
      {kCommerceOnly, commerce::Mode::Test, 200, {"/admin/api-keys/", "/admin/commerce/"}},
      {kCommerceOnly, commerce::Mode::Disabled, 403, {}},
      {kNobody, commerce::Mode::Test, 403, {}},
  };
  for (const dashCase& c : cases) {
    SCOPED_TRACE(std::string(c.user) + (c.mode == commerce::Mode::Test ? " test" : " disabled"));
    build(c.mode);
    const Response got = serve(request("GET", "/admin/", {}, c.user));
    ASSERT_EQ(got.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(got.body, "forbidden\n");
      EXPECT_EQ(got.header.Get("Cache-Control"), "no-store");
      continue;
    }
    EXPECT_EQ(got.header.Get("Cache-Control"), "private, no-store");
    EXPECT_EQ(got.header.Get("X-Robots-Tag"), "noindex, nofollow");
    EXPECT_THAT(got.body, HasSubstr("<body class=\"utility-page\">"));
    EXPECT_THAT(got.body, HasSubstr("<h1 id=\"admin-heading\">Administration.</h1>"));
    EXPECT_THAT(got.body, HasSubstr("href=\"/account/\">Back to your account</a>"));
    std::size_t at = 0;
    for (const std::string& link : all) {
      const std::string anchor = "<a class=\"action\" href=\"" + link + "\">";
      const bool shown = std::find(c.links.begin(), c.links.end(), link) != c.links.end();
      const std::size_t found = got.body.find(anchor);
      EXPECT_EQ(found != std::string::npos, shown) << link;
      if (shown && found != std::string::npos) {
        EXPECT_GT(found, at) << link << " out of order";
        at = found;
      }
    }
  }
}

TEST_F(DashboardTest, HeadAndAnonymous) {
  const Response head = serve(request("HEAD", "/admin/", {}, kOwner));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The dashboard reads only the principal: no cookie is needed to see it.
  EXPECT_EQ(serve(request("GET", "/admin/", {}, kOwner, /*cookie=*/false)).status, 200);
}

}  // namespace
}  // namespace tavermoss::web::backofficetest
