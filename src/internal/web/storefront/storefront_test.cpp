// The staff test storefront through the whole handler over real stores: who may see it,
// how its addresses answer, what the pages offer, and what a checkout stores and sends.
#include "internal/content/metadata.h"
#include "internal/web/commerce_test_support.h"
#include "internal/web/storefront/cart_form.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavermoss::web::storefront {
namespace {

using namespace commercetest;
using ::testing::HasSubstr;
using ::testing::Not;

using Fields = std::vector<std::pair<std::string, std::string>>;

// Fixture helpers that drive the storefront the way a browser would: each review starts from the
// product page's own offer form, so its CSRF token and line identifiers come from the rendered
// page rather than being built by hand. The two counters read the database directly, so a test can
// check what a refused or repeated request left behind.
class StorefrontTest : public StorefrontFixture {
 protected:
  // The review page of one line of the product at the quantity, reached through the product
  // page's own offer form.
  base::http::ResponseRecorder review(std::string_view slug, int quantity = 1, const Person* who = nullptr) {
    // The buyer is the default person. A test passes another person only when it needs a different
    // session.
    const Person& p = who ? *who : buyer_;
    auto page = get("/store/products/" + std::string(slug) + "/", p);
    // EXPECT rather than ASSERT, so a bad product page still falls through to the POST. The caller
    // then checks that response's status and sees the body.
    EXPECT_EQ(page.Code(), 200) << page.Body();
    // Only the form whose action is /store/cart/ is taken. A product that offers nothing yields no
    // fields, and the POST that follows is then expected to fail.
    Fields fields = formFields(page.Body(), "/store/cart/");
    // The offer form holds a single line at index 0. Only its quantity is overridden, and every
    // other field stays as rendered.
    setField(fields, "line.0.quantity", std::to_string(quantity));
    return post("/store/cart/", p, fields);
  }
  // The checkout form of a review page, with the policies accepted.
  Fields checkoutForm(const std::string& reviewHTML) {
    Fields f = formFields(reviewHTML, "/store/checkout/");
    // The value must be exactly "yes". CheckoutRefusesFormsThatWereNotAccepted shows that both a
    // missing field and "on" are refused with 400.
    f.emplace_back("accept_policies", "yes");
    return f;
  }
  // Counts every order row whatever its status, so pending orders left by failed Checkout openings
  // are included.
  std::int64_t orders() { return count("SELECT COUNT(*) FROM commerce_orders"); }
  // Only reservations with no released_at count, which means holds that are still active. Released
  // rows are ignored.
  std::int64_t holds() { return count("SELECT COUNT(*) FROM commerce_reservations WHERE released_at IS NULL"); }
};

TEST_F(StorefrontTest, EveryRefusalIsTheOrdinaryNotFoundPage) {
  // The product exists and is sellable for staff. Every 404 below therefore comes from the guard,
  // not from a missing product.
  seedProduct("mug", "support", 1250, "usd", std::nullopt);
  // Same user id as the buyer, but a 31-byte cookie. The guard must treat it exactly like having
  // no session.
  const Person shortCookie{"user_buyer_01", std::string(31, 'b')};
  const Person noCookie{"user_buyer_01", ""};
  struct Case {
    std::string name;
    Person who;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"signed out", signedOut_, [] {}},
      {"without catalog.manage", member_, [] {}},
      {"31-byte session cookie", shortCookie, [] {}},
      {"no session cookie", noCookie, [] {}},
      {"live mode", buyer_, [&] { build(commerce::Mode::Live); }},
      {"payments disabled", buyer_, [&] { build(commerce::Mode::Disabled); }},
      {"no gateway", buyer_, [&] { state_->Stripe.reset(); }},
  };
  // Arrangements are not undone, so each case runs on whatever state the cases before it left
  // behind.
  for (const Case& c : cases) {
    c.arrange();
    // Both "/store" and "/store/" are tried. For staff, "/store" answers with a 308 redirect, so
    // an empty Location here shows the guard answers before the trailing-slash redirect.
    for (const std::string target : {"/store/", "/store", "/store/checkout/", "/store/products/mug/"}) {
      // POST is tried too. For staff, POST /store/ is 405, so a 404 here shows the refusal comes
      // before the method check.
      for (const std::string method : {"GET", "POST"}) {
        auto w = serve(method, target, c.who);
        EXPECT_EQ(w.Code(), 404) << c.name << " " << method << " " << target;
        EXPECT_EQ(w.SentHeader().Get("Location"), "") << c.name << " " << target;
        // A refused visitor gets the site's ordinary not-found page, identical to the one for any
        // unknown address.
        EXPECT_THAT(w.Body(), HasSubstr("<h1 id=\"not-found-heading\">Not found</h1>")) << c.name << " " << target;
      }
    }
  }
}

TEST_F(StorefrontTest, AddressesAnswerForStaff) {
  struct Case {
    std::string method, target;
    int status;
    std::string location, allow;
  };
  // Only GET gets the trailing-slash 308, and the query is kept (x=1). POST without the slash is
  // 404. Each 405 names the allowed methods in Allow. GET /store/cart/ with no order query sends
  // the visitor back to the index with a 302.
  const std::vector<Case> cases = {
      {"GET", "/store?x=1", 308, "/store/?x=1", ""},
      {"POST", "/store", 404, "", ""},
      {"POST", "/store/cart", 404, "", ""},
      {"GET", "/store/cart", 308, "/store/cart/", ""},
      {"GET", "/store/checkout/retry", 308, "/store/checkout/retry/", ""},
      {"GET", "/store/products/", 404, "", ""},
      {"GET", "/store/products/a/b/", 404, "", ""},
      {"GET", "/store/products/mug", 308, "/store/products/mug/", ""},
      {"DELETE", "/store/products/mug/", 405, "", "GET, HEAD"},
      {"GET", "/store/elsewhere/", 404, "", ""},
      {"POST", "/store/", 405, "", "GET, HEAD"},
      {"GET", "/store/cart/select/", 405, "", "POST"},
      {"PUT", "/store/cart/", 405, "", "GET, HEAD, POST"},
      {"GET", "/store/checkout/", 405, "", "POST"},
      {"POST", "/store/checkout/complete/", 405, "", "GET, HEAD"},
      {"GET", "/store/cart/", 302, "/store/", ""},
      {"GET", "/store/products/no-such-thing/", 404, "", ""},
  };
  for (const Case& c : cases) {
    auto w = serve(c.method, c.target, buyer_);
    EXPECT_EQ(w.Code(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.SentHeader().Get("Location"), c.location) << c.method << " " << c.target;
    EXPECT_EQ(w.SentHeader().Get("Allow"), c.allow) << c.method << " " << c.target;
  }
  // A path that only begins like the storefront belongs to the rest of the site.
  EXPECT_THAT(get("/storefront", buyer_).Body(), Not(HasSubstr("Stripe test mode")));
}

TEST_F(StorefrontTest, TheNavigationLinkFollowsTheGuard) {
  const std::string link = "<a href=\"/store/\"";
  // The link appears in the shared layout of unrelated pages, here a missing news page, for a
  // buyer who passes the guard.
  EXPECT_THAT(get("/news/nothing/", buyer_).Body(), HasSubstr(link));
  EXPECT_THAT(get("/news/nothing/", member_).Body(), Not(HasSubstr(link)));
  EXPECT_THAT(get("/news/nothing/", Person{"user_buyer_01", ""}).Body(), Not(HasSubstr(link)));
  // No build() follows the reset, so the guard must consult the gateway at request time, not when
  // the handler is built.
  state_->Stripe.reset();
  EXPECT_THAT(get("/news/nothing/", buyer_).Body(), Not(HasSubstr(link)));
}

TEST_F(StorefrontTest, IndexListsSellableActiveProducts) {
  auto empty = get("/store/", buyer_);
  EXPECT_EQ(empty.Code(), 200);
  EXPECT_THAT(empty.Body(), HasSubstr("No active test products"));
  // Storefront pages must never be cached, not even by the browser, because they carry per-session
  // forms.
  EXPECT_EQ(empty.SentHeader().Get("Cache-Control"), "private, no-store");

  seedProduct("mug", "physical", 1250, "usd", 3, "Blue mug");
  // A service product is neither listed nor reachable by its own page. In these tests only
  // physical and support products are sold.
  seedProduct("call", "service", 9000, "usd", std::nullopt, "Consulting call");
  auto page = get("/store/", buyer_);
  EXPECT_THAT(page.Body(), HasSubstr("<h2>Blue mug</h2>"));
  EXPECT_THAT(page.Body(), HasSubstr("href=\"/store/products/mug/\">Configure test purchase"));
  EXPECT_THAT(page.Body(), Not(HasSubstr("Consulting call")));
  EXPECT_EQ(get("/store/products/call/", buyer_).Code(), 404);

  // HEAD is answered like GET with status 200, but with an empty body.
  auto head = serve("HEAD", "/store/", buyer_);
  EXPECT_EQ(head.Code(), 200);
  EXPECT_EQ(head.Body(), "");
}

TEST_F(StorefrontTest, OffersShowWhatCanBeBoughtNow) {
  seedProduct("sold-out", "support", 1000, "usd", 5);
  // Seeded with no stock row and then switched to finite inventory. A finite product with no stock
  // row must show as unavailable, not as unlimited.
  seedProduct("no-stock-row", "support", 1000, "usd", std::nullopt);
  ok(store().UpdateProductAudited(
      kCtx, 1,
      [&] {
        auto p = *store().ProductByID(kCtx, "product_no-stock-row");
        p.InventoryMode = "finite";
        p.Revision = 2;
        return p;
      }(),
      audit("product", "product_no-stock-row", "catalog.product.update")));
  seedProduct("plenty", "support", 1000, "usd", std::nullopt);
  // A physical product with no stock row stays available while shipping rates exist. The check
  // further down removes them.
  seedProduct("parcel", "physical", 1000, "usd", std::nullopt);
  // Hold all five units of the sold-out product.
  seedProduct("filler", "support", 1, "usd", std::nullopt);
  // Reviewing all five units and opening Checkout reserves the whole stock. The product page must
  // then treat the product as sold out, even though no sale has completed.
  auto held = review("sold-out", 5);
  ASSERT_EQ(held.Code(), 200) << held.Body();
  ASSERT_EQ(post("/store/checkout/", buyer_, checkoutForm(held.Body())).Code(), 303);

  const std::string unavailable = "Unavailable in the current test inventory.";
  struct Case {
    std::string slug;
    bool available;
  };
  for (const Case& c :
       std::vector<Case>{{"sold-out", false}, {"no-stock-row", false}, {"plenty", true}, {"parcel", true}}) {
    auto page = get("/store/products/" + c.slug + "/", buyer_);
    EXPECT_EQ(page.Code(), 200) << c.slug;
    // Availability is judged two ways: by the unavailable message, and by whether an add-to-cart
    // form is rendered at all.
    EXPECT_EQ(page.Body().find(unavailable) == std::string::npos, c.available) << c.slug;
    EXPECT_EQ(formFields(page.Body(), "/store/cart/").empty(), !c.available) << c.slug;
  }

  // Physical goods wait for a shipping rate.
  shippingRates_.clear();
  // Rebuilding picks up the emptied shipping-rate list. Only the physical product is checked
  // afterwards.
  build();
  EXPECT_THAT(get("/store/products/parcel/", buyer_).Body(), HasSubstr(unavailable));

  // A customer-set price shows its bounds and offers its lowest amount.
  ok(store().CreatePriceAudited(kCtx,
                                commerce::Price{.ID = "price_plenty_tip",
                                                .ProductID = "product_plenty",
                                                .Currency = "usd",
                                                .CustomerSet = true,
                                                .MinimumAmount = 500,
                                                .MaximumAmount = 250000,
                                                .Billing = "one_time",
                                                .TaxBehavior = "exclusive",
                                                .Active = true,
                                                .CreatedAt = clock_.Now()},
                                audit("price", "price_plenty_tip", "catalog.price.create")));
  auto tip = get("/store/products/plenty/", buyer_);
  EXPECT_THAT(tip.Body(), HasSubstr("<p>5.00 to 2500.00</p>"));
  EXPECT_THAT(tip.Body(), HasSubstr("name=\"line.0.customer_amount\" inputmode=\"decimal\" value=\"5.00\""));
}

TEST_F(StorefrontTest, ProductsWithOptionsSellThroughActiveVariantsOnly) {
  auto tee = commerce::testing::TeeShirt();
  tee.CreatedAt = tee.UpdatedAt = clock_.Now();
  ok(store().CreateProductAudited(kCtx, tee, audit("product", tee.ID, "catalog.product.create")));
  auto small = commerce::testing::SmallTee();
  // The variant is a draft, so its variant-bound price must not be offered.
  small.Status = "draft";
  ok(store().CreateVariantAudited(kCtx, small, audit("variant", small.ID, "catalog.variant.create")));
  ok(store().CreatePriceAudited(kCtx, commerce::testing::SmallTeePrice(),
                                audit("price", "price_tee_small", "catalog.price.create")));
  auto wide = commerce::testing::SmallTeePrice();
  wide.ID = "price_tee_any";
  // Clearing the variant makes this a product-wide price. It is still not offered, because the
  // product's options require an active variant.
  wide.VariantID.clear();
  ok(store().CreatePriceAudited(kCtx, wide, audit("price", wide.ID, "catalog.price.create")));
  auto page = get("/store/products/tee-shirt/", buyer_);
  EXPECT_EQ(page.Code(), 200);
  EXPECT_THAT(page.Body(), HasSubstr("No purchasable offers"));
}

TEST_F(StorefrontTest, ReviewPricesTheCartAndListsThePolicies) {
  seedProduct("mug", "physical", 1250, "usd", 10, "Blue mug");
  auto page = review("mug", 3);
  ASSERT_EQ(page.Code(), 200) << page.Body();
  // 1250 minor units × 3 = 3750, rendered as USD 37.50. That is also the whole total, since there
  // is only one line.
  EXPECT_THAT(page.Body(), HasSubstr("<p>3 × USD 12.50 = <strong>USD 37.50</strong></p>"));
  EXPECT_THAT(page.Body(), HasSubstr("Test total before Stripe tax or shipping: <strong>USD 37.50</strong>"));
  // A physical cart asks for terms, privacy, refund and shipping, in that order.
  const std::string& html = page.Body();
  // Each label is searched for from where the previous one was found, so the labels must appear in
  // the listed order.
  std::size_t at = 0;
  for (const std::string label : {"Terms of sale", "Privacy policy", "Refund policy", "Shipping policy"}) {
    const std::size_t found = html.find(label, at);
    EXPECT_NE(found, std::string::npos) << label;
    at = found;
  }
  EXPECT_THAT(html, Not(HasSubstr("Subscription policy")));
  // A review only prices the cart. It creates no order.
  EXPECT_EQ(count("SELECT COUNT(*) FROM commerce_orders"), 0);

  // Each review draws a new attempt.
  auto again = review("mug", 3);
  // Two reviews of the same cart render different checkout forms, so each review carries its own
  // checkout attempt value.
  EXPECT_NE(formFields(again.Body(), "/store/checkout/"), formFields(html, "/store/checkout/"));
}

TEST_F(StorefrontTest, EveryFormReadsBackAsTheSameLines) {
  // The name contains HTML-special characters so that the escaped heading can be checked at the
  // end.
  seedProduct("mug", "support", 1250, "usd", std::nullopt, "Blue <mug> & \"cup\"");
  seedProduct("cap", "support", 700, "usd", std::nullopt, "Cap");
  // The later CreatedAt makes the customer-set price the cap's newest price, which the comment
  // below relies on.
  clock_.Advance(std::chrono::seconds(1));
  ok(store().CreatePriceAudited(kCtx,
                                commerce::Price{.ID = "price_cap_tip",
                                                .ProductID = "product_cap",
                                                .Currency = "usd",
                                                .CustomerSet = true,
                                                .MinimumAmount = 500,
                                                .MaximumAmount = 5000,
                                                .Billing = "one_time",
                                                .TaxBehavior = "exclusive",
                                                .Active = true,
                                                .CreatedAt = clock_.Now()},
                                audit("price", "price_cap_tip", "catalog.price.create")));
  auto first = review("mug", 2);
  ASSERT_EQ(first.Code(), 200) << first.Body();
  // The review page's form for adding another product carries the mug line. next_product_id
  // chooses which product's offers come next.
  Fields another = formFields(first.Body(), "/store/cart/select/");
  setField(another, "next_product_id", "product_cap");
  auto select = post("/store/cart/select/", buyer_, another);
  ASSERT_EQ(select.Code(), 200) << select.Body();
  EXPECT_THAT(select.Body(), HasSubstr("1 existing line item will be preserved"));
  // The customer-set offer of the cap is the newest price, so its form comes first.
  Fields offer = formFields(select.Body(), "/store/cart/");
  setField(offer, "line.1.customer_amount", "12.5");
  auto reviewed = post("/store/cart/", buyer_, offer);
  ASSERT_EQ(reviewed.Code(), 200) << reviewed.Body();

  const std::vector<commerce::CartLineInput> want = {
      {.ProductID = "product_mug", .VariantID = "", .PriceID = "price_mug", .Quantity = 2},
      {.ProductID = "product_cap", .VariantID = "", .PriceID = "price_cap_tip", .Quantity = 1, .CustomerAmount = 1250},
  };
  // Both the checkout form and the add-another form of the final review must encode exactly the
  // same two lines.
  for (const std::string action : {"/store/checkout/", "/store/cart/select/"}) {
    base::http::Values form;
    // The fields are encoded and parsed the way a browser submission would be, before they are
    // read as cart lines.
    ASSERT_TRUE(base::http::ParseQuery(encodeForm(formFields(reviewed.Body(), action)), form));
    auto lines = storefrontCartInputs(form);
    ASSERT_TRUE(lines) << action;
    EXPECT_EQ(*lines, want) << action;
    // The amount still reads back as 1250 while this field is absent, so these forms carry it
    // under another name.
    EXPECT_FALSE(form.Has("line.1.customer_amount")) << action;
  }
  EXPECT_THAT(reviewed.Body(), HasSubstr("<h3>Blue &lt;mug&gt; &amp; &#34;cup&#34;</h3>"));
}

TEST_F(StorefrontTest, ReviewRefusals) {
  seedProduct("mug", "support", 1250, "usd", std::nullopt);
  auto page = get("/store/products/mug/", buyer_);
  // The offer form is captured before the price is retired, just as a stale browser tab would hold
  // it.
  const Fields offer = formFields(page.Body(), "/store/cart/");

  // The price retired between the product page and the review.
  ok(store().DeactivatePriceAudited(kCtx, "price_mug", audit("price", "price_mug", "catalog.price.deactivate")));
  auto retired = post("/store/cart/", buyer_, offer);
  // A stale offer gets 422 with a readable message, unlike the forged or malformed requests below,
  // which get 400.
  EXPECT_EQ(retired.Code(), 422);
  EXPECT_THAT(retired.Body(), HasSubstr("The selected offer is no longer available."));

  seedProduct("cup", "support", 1250, "usd", std::nullopt);
  const Fields cup = formFields(get("/store/products/cup/", buyer_).Body(), "/store/cart/");
  Fields forged = cup;
  setField(forged, "csrf_token", "forged");
  struct Case {
    std::string name;
    Fields fields;
    std::string origin;
  };
  for (const Case& c : std::vector<Case>{{"forged token", forged, std::string(kOrigin)},
                                         {"foreign origin", cup, "https://elsewhere.example"},
                                         {"malformed cart",
                                          [&] {
                                            Fields f = cup;
                                            // One unknown field is enough to make the whole cart
                                            // form invalid.
                                            f.emplace_back("note", "x");
                                            return f;
                                          }(),
                                          std::string(kOrigin)}}) {
    // The origin is passed explicitly so that a foreign Origin header can be sent with an
    // otherwise valid form.
    auto w = serve("POST", "/store/cart/", buyer_, encodeForm(c.fields), c.origin);
    EXPECT_EQ(w.Code(), 400) << c.name;
    // All three failures share one plain-text body, which says nothing about which check failed.
    EXPECT_EQ(w.Body(), "invalid test storefront request\n") << c.name;
  }

  // One badly configured policy, even of a kind this cart does not need, fails every review.
  merchant_.AcceptedPolicies.back().URL = "http://ferrolin.dev/policies/subscription/";
  // build() is needed for the handler to see the changed merchant policies.
  build();
  // The cup's unmodified form is still valid. Only the policy configuration makes this request
  // fail.
  auto misconfigured = post("/store/cart/", buyer_, cup);
  EXPECT_EQ(misconfigured.Code(), 503);
  EXPECT_THAT(misconfigured.Body(), HasSubstr("The staff Checkout policy configuration is incomplete."));
}

TEST_F(StorefrontTest, ACartHoldsAtMostThirtyTwoLines) {
  seedProduct("pin", "support", 100, "usd", std::nullopt);
  const Fields offer = formFields(get("/store/products/pin/", buyer_).Body(), "/store/cart/");
  auto cart = [&](int n) {
    Fields f;
    // The token is taken from the first field of the real offer form, so this relies on the CSRF
    // token being rendered first.
    f.emplace_back("csrf_token", offer.front().second);
    for (int i = 0; i < n; ++i) {
      const std::string p = "line." + std::to_string(i) + ".";
      f.insert(f.end(), {{p + "product_id", "product_pin"},
                         {p + "variant_id", ""},
                         {p + "price_id", "price_pin"},
                         {p + "quantity", "1"}});
    }
    // next_product_id goes last so that pop_back() turns a select form into a plain cart-review
    // form.
    f.emplace_back("next_product_id", "product_pin");
    return f;
  };
  // Thirty-one lines plus a new selection give a page with a thirty-second line at index 31.
  // Thirty-two lines plus a selection would make thirty-three, and that request is refused.
  auto thirtyFirst = post("/store/cart/select/", buyer_, cart(31));
  ASSERT_EQ(thirtyFirst.Code(), 200) << thirtyFirst.Body();
  EXPECT_THAT(thirtyFirst.Body(), HasSubstr("name=\"line.31.quantity\""));
  EXPECT_EQ(post("/store/cart/select/", buyer_, cart(32)).Code(), 400);

  Fields full = cart(32);
  full.pop_back();
  // A full cart of thirty-two lines still reviews, but the review no longer offers a way to add
  // another item.
  auto review32 = post("/store/cart/", buyer_, full);
  ASSERT_EQ(review32.Code(), 200);
  EXPECT_THAT(review32.Body(), Not(HasSubstr("Configure another item")));
  Fields full31 = cart(31);
  full31.pop_back();
  EXPECT_THAT(post("/store/cart/", buyer_, full31).Body(), HasSubstr("Configure another item"));
}

TEST_F(StorefrontTest, CheckoutRefusesFormsThatWereNotAccepted) {
  seedProduct("mug", "support", 1250, "usd", std::nullopt);
  auto page = review("mug");
  const Fields form = checkoutForm(page.Body());
  auto without = form;
  std::erase_if(without, [](const auto& f) { return f.first == "accept_policies"; });
  auto on = form;
  // The acceptance value must be exactly "yes"; a checkbox's default "on" is refused.
  setField(on, "accept_policies", "on");
  // The token of another review's attempt.
  auto other = form;
  // Field 1 of a checkout form is taken as its attempt value, here from a second, separate review.
  setField(other, "checkout_attempt", formFields(review("mug").Body(), "/store/checkout/")[1].second);
  for (const auto& [name, fields] : std::vector<std::pair<std::string, Fields>>{
           {"no acceptance", without}, {"acceptance on", on}, {"another attempt", other}}) {
    auto w = post("/store/checkout/", buyer_, fields);
    EXPECT_EQ(w.Code(), 400) << name;
    EXPECT_EQ(w.Body(), "invalid test storefront request\n") << name;
  }
  EXPECT_EQ(orders(), 0);
  // None of the refusals reaches the gateway, and none stores an order.
  EXPECT_TRUE(stripe_->checkouts.empty());
}

TEST_F(StorefrontTest, ARepeatedCheckoutPostReusesItsOrder) {
  seedProduct("mug", "physical", 1250, "usd", 4);
  auto page = review("mug", 2);
  const Fields form = checkoutForm(page.Body());
  auto first = post("/store/checkout/", buyer_, form);
  ASSERT_EQ(first.Code(), 303) << first.Body();
  EXPECT_EQ(first.SentHeader().Get("Location"), stripe_->checkoutURL);
  // The second post comes two minutes later, so any value derived from its own clock would differ
  // from the first.
  clock_.Advance(std::chrono::minutes(2));
  auto second = post("/store/checkout/", buyer_, form);
  ASSERT_EQ(second.Code(), 303) << second.Body();

  // One order and a reservation total of 2, not 4. The repeated post neither reorders nor holds
  // stock again.
  EXPECT_EQ(orders(), 1);
  EXPECT_EQ(count("SELECT SUM(quantity) FROM commerce_reservations"), 2);
  ASSERT_EQ(stripe_->checkouts.size(), 2u);
  const auto& a = stripe_->checkouts[0];
  const auto& b = stripe_->checkouts[1];
  // Both gateway calls share one operation id, which is derived from the order id.
  EXPECT_EQ(a.OperationID, b.OperationID);
  EXPECT_EQ(a.OperationID, "checkout_" + a.OrderID);
  EXPECT_EQ(a.ExpiresAt, b.ExpiresAt);
  // The expiry is fixed by the first post: its time floored to whole seconds plus 60 minutes. The
  // clock has since moved two minutes, so those two minutes are subtracted here.
  EXPECT_EQ(a.ExpiresAt, std::chrono::floor<std::chrono::seconds>(clock_.Now() - std::chrono::minutes(2)) +
                             std::chrono::minutes(60));
  EXPECT_EQ(a.SuccessPath, "/store/checkout/complete/?order=" + a.OrderID);
  // Cancelling in Checkout leads back to the cart page for this order, which shows the retry form.
  EXPECT_EQ(a.CancelPath, "/store/cart/?order=" + a.OrderID);
  EXPECT_EQ(a.CustomerEmail, "user_buyer_01@example.test");
  EXPECT_EQ(a.ShippingRateIDs, shippingRates_);
  // With the fixture's tax mode, automatic tax is not requested.
  EXPECT_FALSE(a.AutomaticTax);

  auto order = store().OrderByID(kCtx, a.OrderID);
  ASSERT_TRUE(order);
  EXPECT_EQ(order->Status, "pending");
  EXPECT_EQ(order->OrganizationID, "org_personal_buyer");
  EXPECT_EQ(order->StripeCheckoutID, "cs_test_" + a.OperationID);
  // The order keeps its own copy of the merchant's accepted policies.
  EXPECT_EQ(order->Merchant.AcceptedPolicies.size(), 4u);
  // The hold ends an hour after the order.
  EXPECT_EQ(count("SELECT expires_at - created_at FROM commerce_reservations"), 3600);
}

TEST_F(StorefrontTest, ConfigurationRefusalsStoreNothing) {
  seedProduct("mug", "support", 1250, "usd", 4);
  // Tax "manual": the storefront sells only without tax or with Stripe's.
  taxMode_ = "manual";
  build();
  // The policies are accepted and the form is valid, so the 503 comes from the tax mode alone.
  auto manual = post("/store/checkout/", buyer_, checkoutForm(review("mug").Body()));
  EXPECT_EQ(manual.Code(), 503);
  EXPECT_THAT(manual.Body(),
              HasSubstr("The staff Checkout configuration is incomplete. No order or payment was created."));

  // With Stripe's tax, a line that charges a Stripe price would always be refused by the
  // gateway, so it is refused before stock is held.
  taxMode_ = "stripe";
  build();
  ok(store().CreatePriceAudited(kCtx,
                                commerce::Price{.ID = "price_mug_stripe",
                                                .ProductID = "product_mug",
                                                .Currency = "usd",
                                                .UnitAmount = 1250,
                                                .Billing = "one_time",
                                                .StripePriceID = "price_1Stripe",
                                                .TaxBehavior = "exclusive",
                                                .Active = true,
                                                .CreatedAt = clock_.Now()},
                                audit("price", "price_mug_stripe", "catalog.price.create")));
  // With the plain price retired, the review can only offer the price that names a Stripe price.
  ok(store().DeactivatePriceAudited(kCtx, "price_mug", audit("price", "price_mug", "catalog.price.deactivate")));
  auto priced = post("/store/checkout/", buyer_, checkoutForm(review("mug").Body()));
  EXPECT_EQ(priced.Code(), 503) << priced.Body();
  EXPECT_EQ(orders(), 0);
  // The refusal comes before any order, hold or gateway call.
  EXPECT_EQ(holds(), 0);
  EXPECT_TRUE(stripe_->checkouts.empty());
}

TEST_F(StorefrontTest, APublishedPolicyPageReplacesTheConfiguredRevision) {
  seedProduct("mug", "support", 1250, "usd", std::nullopt);
  persistence::ContentRevision r;
  r.ContentID = "content_refunds_01";
  r.Kind = "policy";
  r.Slug = "refunds";
  r.Title = "Refunds";
  r.Markdown = "Refunds within 30 days.\n";
  // The page's metadata marks it as a refund policy, which is how it comes to replace the
  // configured refund policy.
  r.MetadataJSON = *content::NewPolicyMetadata("refund")->Encode();
  r.AuthorUserID = "user_buyer_01";
  r.CreatedAt = clock_.Now();
  const persistence::AuditEvent event{
      "audit-refunds-01", cfg_.HomeOrganizationID, "user_buyer_01", "content.change", "content",
      r.ContentID,        "changed content",       clock_.Now()};
  ok(state_->AppStore->CreateContentDraft(kCtx, r, event));
  auto published = event;
  published.ID = "audit-refunds-02";
  // Only a published revision affects checkout. The draft alone is not enough.
  ok(state_->AppStore->TransitionContent(kCtx, r.ContentID, 1, "published", "user_buyer_01", clock_.Now(), published));

  auto page = review("mug");
  EXPECT_THAT(page.Body(), HasSubstr("<a href=\"https://ferrolin.dev/policies/refunds/revisions/2/\">Refund policy</a>"
                                     "</dt><dd><code>refund-content-r2</code>"));
  ASSERT_EQ(post("/store/checkout/", buyer_, checkoutForm(page.Body())).Code(), 303);
  auto order = store().OrderByID(kCtx, stripe_->checkouts.back().OrderID);
  ASSERT_TRUE(order);
  // The refund revision now comes from the published page, while the terms keep their configured
  // revision.
  EXPECT_EQ(order->Merchant.RefundRevision, "refund-content-r2");
  EXPECT_EQ(order->Merchant.TermsRevision, "terms-2026-01");
}

TEST_F(StorefrontTest, AutomaticTaxIsAskedForOnlyWithStripeTax) {
  seedProduct("mug", "support", 1250, "usd", std::nullopt);
  taxMode_ = "stripe";
  build();
  ASSERT_EQ(post("/store/checkout/", buyer_, checkoutForm(review("mug").Body())).Code(), 303);
  ASSERT_EQ(stripe_->checkouts.size(), 1u);
  EXPECT_TRUE(stripe_->checkouts[0].AutomaticTax);
}

TEST_F(StorefrontTest, TheLastUnitGoesToOneCheckout) {
  seedProduct("mug", "support", 1250, "usd", 1);
  // Both reviews succeed against a single unit, because a review holds no stock.
  auto one = review("mug");
  auto two = review("mug");
  ASSERT_EQ(post("/store/checkout/", buyer_, checkoutForm(one.Body())).Code(), 303);
  auto late = post("/store/checkout/", buyer_, checkoutForm(two.Body()));
  // The second checkout finds nothing left to hold and gets 409 instead of a second order.
  EXPECT_EQ(late.Code(), 409);
  EXPECT_THAT(late.Body(),
              HasSubstr("The selected offer changed or sold out. Return to the test store and try again."));
  EXPECT_EQ(orders(), 1);
}

TEST_F(StorefrontTest, AFailedCheckoutOpeningKeepsTheOrderForARetry) {
  seedProduct("mug", "support", 1250, "usd", 10);
  const std::string good = stripe_->checkoutURL;
  // Rejected URLs: wrong host, plain http, wrong path, a non-default port, and user info in the
  // authority.
  for (const std::string bad :
       {"https://checkout.example.com/c/pay/cs_test_a1", "http://checkout.stripe.com/c/pay/cs_1",
        "https://checkout.stripe.com/pay/cs_test_a1", "https://checkout.stripe.com:8443/c/pay/x",
        "https://user@checkout.stripe.com/c/pay/x"}) {
    stripe_->checkoutURL = bad;
    auto failed = post("/store/checkout/", buyer_, checkoutForm(review("mug").Body()));
    ASSERT_EQ(failed.Code(), 503) << bad;
    EXPECT_THAT(failed.Body(), HasSubstr("Stripe test Checkout could not be opened."));
    EXPECT_THAT(logs_->Contents(), HasSubstr("start staff test Checkout"));
  }
  // Each rejected URL leaves its pending order and its hold in place, which gives five of each.
  EXPECT_EQ(orders(), 5);
  EXPECT_EQ(holds(), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM commerce_orders WHERE status = 'pending'"), 5);

  // The retry page's form opens Checkout for the same order once Stripe answers well.
  stripe_->checkoutURL = "https://checkout.stripe.com/c/pay/cs_test_a1";
  stripe_->checkoutError = "stripe: down";
  auto down = post("/store/checkout/", buyer_, checkoutForm(review("mug").Body()));
  ASSERT_EQ(down.Code(), 503);
  const Fields retry = formFields(down.Body(), "/store/checkout/retry/");
  // The retry form holds two fields. Field 1 is the order id used below.
  ASSERT_EQ(retry.size(), 2u);
  stripe_->checkoutError.clear();
  stripe_->checkoutURL = good;
  auto retried = post("/store/checkout/retry/", buyer_, retry);
  EXPECT_EQ(retried.Code(), 303) << retried.Body();
  EXPECT_EQ(retried.SentHeader().Get("Location"), good);
  // The retry opens Checkout under the same operation id as the call that failed.
  EXPECT_EQ(stripe_->checkouts.back().OperationID, stripe_->checkouts[stripe_->checkouts.size() - 2].OperationID);

  // Stripe's cancel link shows the same retry form.
  const std::string orderID = retry[1].second;
  auto cancelReturn = get("/store/cart/?order=" + orderID, buyer_);
  EXPECT_EQ(cancelReturn.Code(), 200);
  EXPECT_THAT(cancelReturn.Body(), HasSubstr("Retry Stripe test Checkout"));
  // Another member never sees it; the retry window closes after 30 minutes.
  EXPECT_EQ(post("/store/checkout/retry/", buyer_, {{"csrf_token", "x"}, {"order_id", orderID}}).Code(), 400);
  // Past 31 minutes, both the cancel-return page and the retry answer 404.
  clock_.Advance(std::chrono::minutes(31));
  EXPECT_EQ(get("/store/cart/?order=" + orderID, buyer_).Code(), 404);
  EXPECT_EQ(post("/store/checkout/retry/", buyer_, retry).Code(), 404);
}

TEST_F(StorefrontTest, PagesWhoseFormsLeadToStripeLetTheBrowserFollow) {
  // A browser holds the target of a form post's redirect to the page's form-action, so the
  // pages whose forms are answered with Stripe's addresses name Stripe's host there, and
  // no other page does.
  seedProduct("mug", "support", 1250, "usd", 10);
  auto formAction = [](const base::http::ResponseRecorder& w) {
    const std::string csp = w.SentHeader().Get("Content-Security-Policy");
    const std::size_t at = csp.find("form-action ");
    // The directive is cut at the next ';'. If the header has no form-action, the whole header is
    // returned so that a mismatch shows it.
    return at == std::string::npos ? csp : csp.substr(at, csp.find(';', at) - at);
  };
  const std::string checkout = "form-action 'self' https://checkout.stripe.com";
  const std::string portal = "form-action 'self' https://billing.stripe.com";

  EXPECT_EQ(formAction(get("/store/", buyer_)), "form-action 'self'");
  EXPECT_EQ(formAction(get("/store/products/mug/", buyer_)), "form-action 'self'");
  auto reviewed = review("mug");
  // The review page's checkout form is answered with a redirect to Stripe's Checkout host.
  EXPECT_EQ(formAction(reviewed), checkout);
  stripe_->checkoutError = "stripe: down";
  auto down = post("/store/checkout/", buyer_, checkoutForm(reviewed.Body()));
  ASSERT_EQ(down.Code(), 503);
  // The failure page carries the retry form, which also leads to Checkout.
  EXPECT_EQ(formAction(down), checkout);
  const std::string orderID = formFields(down.Body(), "/store/checkout/retry/").at(1).second;
  EXPECT_EQ(formAction(get("/store/cart/?order=" + orderID, buyer_)), checkout);

  EXPECT_EQ(formAction(get("/account/billing/", buyer_)), "form-action 'self'");
  // Inserting a customer row makes the billing page offer a portal form, whose redirect goes to
  // Stripe's billing host.
  Database(cfg_.DatabasePath)
      .exec(
          "INSERT INTO commerce_customers(organization_id,created_by_user_id,stripe_customer_id,created_at,"
          "updated_at) VALUES(?,?,?,?,?)",
          "org_personal_buyer", "user_buyer_01", "cus_test_buyer", platform::testing::kSeedTime,
          platform::testing::kSeedTime);
  EXPECT_EQ(formAction(get("/account/billing/", buyer_)), portal);
  // The order record page has no form that leads to Stripe.
  EXPECT_EQ(formAction(get("/account/orders/" + orderID + "/", buyer_)), "form-action 'self'");
}

TEST_F(StorefrontTest, TheCompletionPageBelongsToTheBuyer) {
  seedProduct("mug", "support", 1250, "usd", std::nullopt);
  ASSERT_EQ(post("/store/checkout/", buyer_, checkoutForm(review("mug").Body())).Code(), 303);
  const std::string orderID = stripe_->checkouts.back().OrderID;
  auto done = get("/store/checkout/complete/?order=" + orderID, buyer_);
  EXPECT_EQ(done.Code(), 200);
  EXPECT_THAT(done.Body(), HasSubstr("href=\"/account/orders/" + orderID + "/\">View durable order record"));
  // An unknown order id answers 404.
  EXPECT_EQ(get("/store/checkout/complete/?order=order_nobody", buyer_).Code(), 404);
  // Another member's order stays hidden.
  placeOrder("order_member_0001", "user_member_01", "org_personal_member");
  // An order that belongs to another member's organization answers 404, exactly like an unknown
  // one.
  EXPECT_EQ(get("/store/checkout/complete/?order=order_member_0001", buyer_).Code(), 404);
}

}  // namespace
}  // namespace tavermoss::web::storefront
