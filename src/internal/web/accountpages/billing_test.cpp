// The account's billing pages over real stores: the order list with subscriptions and the
// portal form, the hand-over to Stripe's billing portal, and the record of one order.
#include "internal/web/accountpages/billing.h"
#include "internal/web/commerce_test_support.h"
#include "web/websec/csrf.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavermoss::web::accountpages {
namespace {

using namespace commercetest;
using ::testing::HasSubstr;
using ::testing::Not;

// Uses StorefrontFixture's people (buyer_, member_, lonely_, signedOut_), its database and the
// stripe_ double whose recorded portal calls the tests inspect.
class BillingTest : public StorefrontFixture {
 protected:
  // Every request defaults to the site's own origin; tests pass another origin to exercise the
  // same-origin check.
  base::http::ResponseRecorder call(std::string_view method, std::string_view target, const Person& who,
                                    std::string body = {}, std::string_view origin = kOrigin) {
    return serve(method, target, who, std::move(body), origin);
  }

  // Writes the organization-to-customer binding straight into the database, always created by the
  // buyer at the seed time.
  void bindCustomer(std::string_view organization, std::string_view customer) {
    Database(cfg_.DatabasePath)
        .exec(
            "INSERT INTO commerce_customers(organization_id,created_by_user_id,stripe_customer_id,created_at,"
            "updated_at) VALUES(?,?,?,?,?)",
            organization, "user_buyer_01", customer, platform::testing::kSeedTime, platform::testing::kSeedTime);
  }

  // The portal form of the buyer's billing page, posted back.
  base::http::ResponseRecorder portal(std::string_view origin = kOrigin) {
    // Fetches the page first, so the post carries the page's real form fields, including the
    // csrf_token it minted; the 200 is checked along the way.
    auto page = call("GET", "/account/billing/", buyer_);
    EXPECT_EQ(page.Code(), 200);
    return call("POST", "/account/billing/portal", buyer_,
                encodeForm(formFields(page.Body(), "/account/billing/portal")), origin);
  }
};

TEST_F(BillingTest, TheListShowsTheBuyersOwnOrders) {
  // Before any order: the empty state, no portal mention without a bound customer, and the private
  // no-store caching of account pages.
  auto empty = call("GET", "/account/billing/", buyer_);
  EXPECT_EQ(empty.Code(), 200);
  EXPECT_THAT(empty.Body(), HasSubstr("<h2>No orders yet</h2>"));
  EXPECT_THAT(empty.Body(), Not(HasSubstr("Stripe billing portal")));
  EXPECT_EQ(empty.SentHeader().Get("Cache-Control"), "private, no-store");

  placeOrder("order_buyer_0001", "user_buyer_01", "org_personal_buyer");
  // The member's order must not appear on the buyer's list.
  placeOrder("order_member_0001", "user_member_01", "org_personal_member");
  auto page = call("GET", "/account/billing/", buyer_);
  EXPECT_THAT(page.Body(), HasSubstr("<h2>Order order_buyer_0001</h2>"));
  // The plural stands for one line too.
  EXPECT_THAT(page.Body(), HasSubstr("<strong>EUR 10.00</strong> · 1 line items · created 2026-12-14 21:00 UTC"));
  EXPECT_THAT(page.Body(), HasSubstr("href=\"/account/orders/order_buyer_0001/\">View purchase record"));
  EXPECT_THAT(page.Body(), Not(HasSubstr("order_member_0001")));

  // HEAD must match GET's ETag and Content-Length while sending an empty body.
  auto head = call("HEAD", "/account/billing/", buyer_);
  EXPECT_EQ(head.Code(), 200);
  EXPECT_EQ(head.Body(), "");
  EXPECT_EQ(head.SentHeader().Get("ETag"), page.SentHeader().Get("ETag"));
  EXPECT_EQ(head.SentHeader().Get("Content-Length"), page.SentHeader().Get("Content-Length"));

  // Only GET and HEAD are routed for the list, and the 405 says so.
  EXPECT_EQ(call("POST", "/account/billing/", buyer_).SentHeader().Get("Allow"), "GET, HEAD");
  // A signed-out visitor is redirected to sign in.
  auto signedOut = call("GET", "/account/billing/", signedOut_);
  EXPECT_EQ(signedOut.Code(), 302);
  EXPECT_EQ(signedOut.SentHeader().Get("Location"), "/login/");
  // Without any personal organization the list still shows, without subscriptions or portal.
  EXPECT_EQ(call("GET", "/account/billing/", lonely_).Code(), 200);
}

TEST_F(BillingTest, TheSubscriptionsOfThePersonalOrganizationAreListed) {
  bindCustomer("org_personal_buyer", "cus_test_buyer");
  bindCustomer("org_personal_member", "cus_test_member");
  auto at = [](const char* text) { return *base::timefmt::ParseRFC3339(text); };
  // Gives each snapshot a shared currency and period, then reconciles it at the given time; the
  // page shows that reconciliation time as "reconciled".
  auto file = [&](commerce::SubscriptionSnapshot s, const char* created, const char* reconciled) {
    s.Currency = "usd";
    s.CurrentPeriodStart = at("2026-12-01T00:00:00Z");
    s.CurrentPeriodEnd = at("2027-01-01T00:00:00Z");
    s.CreatedAt = at(created);
    ok(store().ReconcileSubscription(kCtx, s, at(reconciled)));
  };
  file({.ID = "sub_test_monthly",
        .CustomerID = "cus_test_buyer",
        .Status = "active",
        .Interval = "month",
        .Amount = 1500,
        .CancelAtPeriodEnd = true},
       "2026-11-01T00:00:00Z", "2026-12-14T20:00:00Z");
  file({.ID = "sub_test_yearly",
        .CustomerID = "cus_test_buyer",
        .Status = "past_due",
        .Interval = "year",
        .Amount = 12000},
       "2026-11-15T00:00:00Z", "2026-12-14T20:30:00Z");
  file({.ID = "sub_test_member",
        .CustomerID = "cus_test_member",
        .Status = "active",
        .Interval = "month",
        .Amount = 700},
       "2026-11-01T00:00:00Z", "2026-12-14T20:00:00Z");

  const std::string body = call("GET", "/account/billing/", buyer_).Body();
  EXPECT_THAT(body, HasSubstr("<h2 id=\"subscriptions-heading\">Subscriptions</h2>"));
  // Amounts are in minor units: 1500 renders as USD 15.00 and 12000 as USD 120.00. The lower-case
  // currency is shown upper-case, and the interval maps to Monthly or Annual.
  EXPECT_THAT(body, HasSubstr("<p class=\"label\">Active</p>\n<h3>USD 15.00 · Monthly</h3>"));
  EXPECT_THAT(body, HasSubstr("<p class=\"label\">Past due</p>\n<h3>USD 120.00 · Annual</h3>"));
  EXPECT_THAT(body, HasSubstr("<p>Current billing period: 2026-12-01 00:00 UTC through 2027-01-01 00:00 UTC.</p>"));
  EXPECT_THAT(body, HasSubstr("<code>sub_test_monthly</code> · reconciled 2026-12-14 20:00 UTC"));
  // Only the subscription that ends with its period says so.
  const std::size_t monthly = body.find("sub_test_monthly"), yearly = body.find("sub_test_yearly");
  // The positions found in the body prove both that the notice sits with the monthly subscription
  // and that the list runs newest first.
  const std::size_t notice = body.find("Cancellation is scheduled for the end of this billing period.");
  ASSERT_NE(notice, std::string::npos);
  // Searching past the first notice finds nothing, so exactly one notice appears.
  EXPECT_EQ(body.find("Cancellation is scheduled", notice + 1), std::string::npos);
  // Newest first: the yearly one began later; another person's is not shown.
  EXPECT_LT(yearly, notice);
  EXPECT_LT(notice, monthly);
  EXPECT_THAT(body, Not(HasSubstr("sub_test_member")));
}

TEST_F(BillingTest, ALongHistoryListsTheNewest200Orders) {
  // Advancing the clock a minute per order gives each order its own creation time, so newest-first
  // is well defined.
  for (int i = 0; i < 250; ++i) {
    placeOrder(fmt::format("order_buyer_{:04d}", i), "user_buyer_01", "org_personal_buyer");
    clock_.Advance(std::chrono::minutes(1));
  }
  const std::string body = call("GET", "/account/billing/", buyer_).Body();
  std::size_t shown = 0;
  for (std::size_t at = body.find("View purchase record"); at != std::string::npos;
       at = body.find("View purchase record", at + 1)) {
    ++shown;
  }
  // Each detail link is one listed order: orders 0050 through 0249 are shown and 0000 through 0049
  // are cut.
  EXPECT_EQ(shown, 200u);
  EXPECT_THAT(body, HasSubstr("<h2>Order order_buyer_0249</h2>"));
  EXPECT_THAT(body, HasSubstr("<h2>Order order_buyer_0050</h2>"));
  EXPECT_THAT(body, Not(HasSubstr("<h2>Order order_buyer_0049</h2>")));
  EXPECT_LT(body.find("order_buyer_0249"), body.find("order_buyer_0050"));
}

TEST_F(BillingTest, ThePortalFormAppearsOnceACustomerIsBound) {
  // Without a customer the form is absent; binding one makes it appear.
  EXPECT_THAT(call("GET", "/account/billing/", buyer_).Body(), Not(HasSubstr("Manage billing in Stripe")));
  bindCustomer("org_personal_buyer", "cus_test_buyer");
  auto page = call("GET", "/account/billing/", buyer_);
  EXPECT_THAT(page.Body(), HasSubstr("Manage billing in Stripe"));

  auto redirected = portal();
  // Each post opens a new portal session carrying the customer, the return path and a fresh key.
  EXPECT_EQ(redirected.Code(), 303);
  EXPECT_EQ(redirected.SentHeader().Get("Location"), stripe_->portalURL);
  EXPECT_EQ(portal().Code(), 303);
  ASSERT_EQ(stripe_->portals.size(), 2u);
  EXPECT_EQ(stripe_->portals[0].customer, "cus_test_buyer");
  EXPECT_EQ(stripe_->portals[0].returnPath, "/account/billing/");
  // The key is the "portal_" prefix plus an opaque part, 31 characters in all here.
  EXPECT_EQ(stripe_->portals[0].key.size(), 31u);
  EXPECT_TRUE(stripe_->portals[0].key.starts_with("portal_"));
  EXPECT_NE(stripe_->portals[0].key, stripe_->portals[1].key);

  // Without a gateway the page still lists, without the form, and the portal is unavailable.
  state_->Stripe.reset();
  // Dropping the gateway hides the form and makes the portal answer 503 before the bogus token is
  // even checked.
  EXPECT_THAT(call("GET", "/account/billing/", buyer_).Body(), Not(HasSubstr("Manage billing in Stripe")));
  auto off = call("POST", "/account/billing/portal", buyer_, "csrf_token=x");
  EXPECT_EQ(off.Code(), 503);
  EXPECT_EQ(off.Body(), "billing portal unavailable\n");
}

TEST_F(BillingTest, OnlyStripesPortalAddressesAreFollowed) {
  bindCustomer("org_personal_buyer", "cus_test_buyer");
  struct Case {
    std::string url;
    int status;
  };
  // Runs the whole flow for each address. Only the portal host over https, without a port, user
  // information, fragment or a path outside /p/session/, yields 303. Every other address is
  // refused as 500, and an upper-case scheme still passes.
  for (const Case& c : std::vector<Case>{
           {"https://billing.stripe.com/p/session/test_1?locale=en", 303},
           {"HTTPS://billing.stripe.com/p/session/test_1", 303},
           {"https://billing.stripe.com/p/sessions/test_1", 500},
           {"https://billing.stripe.com:443/p/session/test_1", 500},
           {"https://user@billing.stripe.com/p/session/test_1", 500},
           {"https://billing.stripe.com/p/session/test_1#top", 500},
           {"https://evil.billing.stripe.com/p/session/test_1", 500},
           {"http://billing.stripe.com/p/session/test_1", 500},
       }) {
    stripe_->portalURL = c.url;
    EXPECT_EQ(portal().Code(), c.status) << c.url;
  }
  // A failing gateway answers 503 with the plain text, not 500.
  stripe_->portalError = "stripe: down";
  auto down = portal();
  EXPECT_EQ(down.Code(), 503);
  EXPECT_EQ(down.Body(), "billing portal unavailable\n");
}

TEST_F(BillingTest, PortalRefusals) {
  bindCustomer("org_personal_buyer", "cus_test_buyer");
  auto page = call("GET", "/account/billing/", buyer_);
  // The genuine token from the page, reused by the cases that vary something else.
  const std::string token = formFields(page.Body(), "/account/billing/portal").at(0).second;
  struct Case {
    std::string name;
    Person who;
    std::string body, origin;
  };
  // Each case breaks one condition of the portal check, and all must answer the identical 400
  // text.
  for (const Case& c : std::vector<Case>{
           {"no token", buyer_, "", std::string(kOrigin)},
           {"token of another session", Person{"user_buyer_01", std::string(43, 'z')}, "csrf_token=" + token,
            std::string(kOrigin)},
           {"token of another purpose", buyer_, "csrf_token=" + *websec::CSRFToken(buyer_.token, "staff-test-cart"),
            std::string(kOrigin)},
           {"foreign origin", buyer_, "csrf_token=" + token, "https://elsewhere.example"},
           {"no session cookie", Person{"user_buyer_01", ""}, "csrf_token=" + token, std::string(kOrigin)},
       }) {
    auto w = call("POST", "/account/billing/portal", c.who, c.body, c.origin);
    EXPECT_EQ(w.Code(), 400) << c.name;
    EXPECT_EQ(w.Body(), "invalid request\n") << c.name;
  }
  // No refused post reached the gateway.
  EXPECT_TRUE(stripe_->portals.empty());
  // The portal address is not routed for GET: Allow names POST alone.
  EXPECT_EQ(call("GET", "/account/billing/portal", buyer_).SentHeader().Get("Allow"), "POST");

  // Without a bound customer there is no portal to open.
  auto member = call("POST", "/account/billing/portal", member_,
                     "csrf_token=" + *websec::CSRFToken(member_.token, "billing-portal"));
  // The member has a valid token but no bound customer, so the portal answers 404.
  EXPECT_EQ(member.Code(), 404);
}

TEST_F(BillingTest, TwoPersonalOrganizationsAreAnError) {
  {
    Database db(cfg_.DatabasePath);
    // A second personal organization for the buyer makes the lookup ambiguous. Both the list and
    // the portal answer 500, and the cause is logged.
    personal(db, "org_personal_buyer2", "user_buyer_01");
  }
  EXPECT_EQ(call("GET", "/account/billing/", buyer_).Code(), 500);
  EXPECT_EQ(call("POST", "/account/billing/portal", buyer_,
                 "csrf_token=" + *websec::CSRFToken(buyer_.token, "billing-portal"))
                .Code(),
            500);
  EXPECT_THAT(logs_->Contents(), HasSubstr("web: account has multiple active personal organizations"));
}

TEST_F(BillingTest, InactivePersonalOrganizationsDoNotCount) {
  {
    Database db(cfg_.DatabasePath);
    // Two organizations must be ignored: an archived personal organization with an active
    // membership, and a personal organization joined with a suspended membership. That leaves the
    // buyer's one personal organization, so the portal still opens.
    db.insertOrganization("org_personal_archived", true, "archived");
    db.exec("INSERT INTO qmv_organization_memberships(organization_id,user_id,status,joined_at) VALUES(?,?,'active',?)",
            "org_personal_archived", "user_buyer_01", platform::testing::kSeedTime);
    db.insertOrganization("org_personal_suspended", true);
    db.exec(
        "INSERT INTO qmv_organization_memberships(organization_id,user_id,status,joined_at) "
        "VALUES(?,?,'suspended',?)",
        "org_personal_suspended", "user_buyer_01", platform::testing::kSeedTime);
  }
  bindCustomer("org_personal_buyer", "cus_test_buyer");
  EXPECT_EQ(portal().Code(), 303);
}

TEST_F(BillingTest, TheOrderPageShowsOnlyTheBuyersOwnRecord) {
  // The member's order belongs to the buyer's organization, so only the user check keeps it hidden
  // from the buyer.
  placeOrder("order_member_0002", "user_member_01", "org_personal_buyer");
  placeOrder("order_buyer_0003", "user_buyer_01", "org_personal_buyer");

  auto own = call("GET", "/account/orders/order_buyer_0003/", buyer_);
  EXPECT_EQ(own.Code(), 200);
  EXPECT_THAT(own.Body(), HasSubstr("<h1 id=\"billing-heading\">Order order_buyer_0003</h1>"));
  EXPECT_THAT(own.Body(), HasSubstr("<p>1 × EUR 10.00 = <strong>EUR 10.00</strong></p>"));
  EXPECT_THAT(own.Body(), HasSubstr("<p class=\"label\">One-time</p>"));
  EXPECT_THAT(own.Body(), HasSubstr("<code>terms-2026-01</code>"));
  EXPECT_THAT(own.Body(), HasSubstr("<body class=\"utility-page\">"));

  // Another member's order, even for the same organization, reads exactly as a missing one.
  auto others = call("GET", "/account/orders/order_member_0002/", buyer_);
  auto missing = call("GET", "/account/orders/order_nobody_0001/", buyer_);
  EXPECT_EQ(others.Code(), 404);
  EXPECT_EQ(missing.Code(), 404);
  // The not-found page echoes the requested path; removing it lets the two bodies be compared byte
  // for byte.
  auto withoutPath = [](std::string body, std::string_view path) {
    const std::size_t at = body.find(path);
    if (at != std::string::npos) body.erase(at, path.size());
    return body;
  };
  EXPECT_EQ(withoutPath(others.Body(), "/account/orders/order_member_0002/"),
            withoutPath(missing.Body(), "/account/orders/order_nobody_0001/"));

  // HEAD of an order page matches GET's ETag with an empty body.
  auto head = call("HEAD", "/account/orders/order_buyer_0003/", buyer_);
  EXPECT_EQ(head.Code(), 200);
  EXPECT_EQ(head.Body(), "");
  EXPECT_EQ(head.SentHeader().Get("ETag"), own.SentHeader().Get("ETag"));
  // A signed-out visitor is sent to sign in. A POST is refused with Allow "GET, HEAD", checked
  // once the identifier has proved well formed.
  EXPECT_EQ(call("GET", "/account/orders/order_buyer_0003/", signedOut_).Code(), 302);
  EXPECT_EQ(call("POST", "/account/orders/order_buyer_0003/", buyer_).SentHeader().Get("Allow"), "GET, HEAD");
}

TEST_F(BillingTest, TheAccountAreaRoutesItsBillingAddresses) {
  placeOrder("order_buyer_0004", "user_buyer_01", "org_personal_buyer");
  struct Case {
    std::string method, target;
    int status;
    std::string location;
  };
  // Slashless forms redirect with 308 for GET, while a POST to the slashless billing address is
  // not found. "-order" starts with a dash and "ab" is under three characters, so both answer 404
  // before any order lookup.
  for (const Case& c : std::vector<Case>{
           {"GET", "/account/billing", 308, "/account/billing/"},
           {"POST", "/account/billing", 404, ""},
           {"GET", "/account/orders/order_buyer_0004", 308, "/account/orders/order_buyer_0004/"},
           {"GET", "/account/orders/order_buyer_0004/", 200, ""},
           {"GET", "/account/orders/-order/", 404, ""},
           {"GET", "/account/orders/ab/", 404, ""},
       }) {
    auto w = call(c.method, c.target, buyer_);
    EXPECT_EQ(w.Code(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.SentHeader().Get("Location"), c.location) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace tavermoss::web::accountpages
