// Cart resolution with the store as its catalog.

#include "web/commerce/cart.h"

#include "web/commerce/sqlite/test_support.h"

namespace tavermoss::commerce::sqlite {
namespace {

using namespace testing;

// Builds on the seeded catalog with one price for each cart rule: a draft product with its own
// price, a monthly and a yearly plan, a price in another currency and an inactive price.
class StoreCartTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base setup opens the store before anything is seeded into it.
    StoreTest::SetUp();
    SeedCatalog();
    // A draft product with a price of its own, and a monthly and a yearly support plan.
    Product draft = commerce::testing::Support();
    draft.ID = "product_draft";
    draft.Slug = "draft-support";
    draft.Status = "draft";
    // The draft status is what the "draft product" case expects to make the product unavailable.
    ASSERT_TRUE(S().CreateProductAudited(kCtx, draft, Audit("product", draft.ID, "catalog.product.create")));
    Price draftPrice = commerce::testing::SupportPrice();
    draftPrice.ID = "price_draft";
    draftPrice.ProductID = draft.ID;
    ASSERT_TRUE(S().CreatePriceAudited(kCtx, draftPrice, Audit("price", draftPrice.ID, "catalog.price.create")));
    // Two recurring plans on the same product, in the same currency and at the same amount but
    // with different intervals; a case below expects them to resolve together in one cart.
    for (const auto& [id, interval] : {std::pair{"price_monthly", "month"}, std::pair{"price_yearly", "year"}}) {
      Price plan{.ID = id,
                 .ProductID = "product_support",
                 .Currency = "eur",
                 .UnitAmount = 900,
                 .Billing = "recurring",
                 .Interval = interval,
                 .TaxBehavior = "inclusive",
                 .Active = true,
                 .CreatedAt = T0()};
      // Each price is created with its own audit event naming that price, as the audited writes
      // require.
      ASSERT_TRUE(S().CreatePriceAudited(kCtx, plan, Audit("price", id, "catalog.price.create")));
    }
    // Identical to the support price except for its currency, so that a cart holding both mixes
    // currencies.
    Price usd = commerce::testing::SupportPrice();
    usd.ID = "price_support_usd";
    usd.Currency = "usd";
    ASSERT_TRUE(S().CreatePriceAudited(kCtx, usd, Audit("price", usd.ID, "catalog.price.create")));
    // A copy that is stored already inactive, so resolving it is expected to report the product as
    // unavailable.
    Price inactive = commerce::testing::SupportPrice();
    inactive.ID = "price_inactive";
    inactive.Active = false;
    ASSERT_TRUE(S().CreatePriceAudited(kCtx, inactive, Audit("price", inactive.ID, "catalog.price.create")));
  }

  // A line for the small tee: a variant price with a fixed amount and the size selection the
  // variant was made with.
  static CartLineInput tee() {
    return CartLineInput{.ProductID = "product_tee",
                         .VariantID = "variant_tee_small",
                         .PriceID = "price_tee_small",
                         .Quantity = 1,
                         .Selections = {{"size", "small"}}};
  }
  // A support line; an amount of 0 means the customer gave no amount, which the customer-set
  // support price refuses.
  static CartLineInput support(std::string price, std::int64_t amount = 0) {
    return CartLineInput{
        .ProductID = "product_support", .PriceID = std::move(price), .Quantity = 1, .CustomerAmount = amount};
  }
};

TEST_F(StoreCartTest, ResolvesAgainstTheStoredCatalog) {
  // The one message shared by both mixing cases below.
  const std::string mix = "commerce: one checkout cannot mix currency or one-time and recurring billing";
  const struct {
    std::string name;
    std::vector<CartLineInput> lines;
    std::string want;
  } cases[] = {
      {"a tee and support", {tee(), support("price_support", 700)}, "ok"},
      {"product that does not exist",
       {[] {
         // Each line case copies a helper line and changes one field inside an immediately invoked
         // lambda.
         CartLineInput l = tee();
         l.ProductID = "product_none";
         return l;
       }()},
       "commerce: not found"},
      {"price that does not exist", {support("price_none")}, "commerce: not found"},
      {"variant that does not exist",
       {[] {
         CartLineInput l = tee();
         // An unknown variant is reported as a price that does not belong to the selection, not as
         // not found.
         l.VariantID = "variant_none";
         return l;
       }()},
       "commerce: price does not belong to the selected product"},
      {"draft product",
       {CartLineInput{.ProductID = "product_draft", .PriceID = "price_draft", .Quantity = 1, .CustomerAmount = 700}},
       "commerce: product is unavailable"},
      {"inactive price", {support("price_inactive", 700)}, "commerce: product is unavailable"},
      {"product-wide price with a variant",
       {[] {
         // A price meant for the whole product, sent with a variant.
         CartLineInput l = support("price_support", 700);
         l.VariantID = "variant_tee_small";
         return l;
       }()},
       "commerce: price does not belong to the selected product"},
      {"price of another product",
       {[] {
         CartLineInput l = tee();
         l.PriceID = "price_support";
         l.CustomerAmount = 700;
         return l;
       }()},
       "commerce: price does not belong to the selected product"},
      {"amount for a fixed price",
       {[] {
         CartLineInput l = tee();
         // A customer amount is not accepted on a price with a fixed amount.
         l.CustomerAmount = 2500;
         return l;
       }()},
       "commerce: price does not belong to the selected product"},
      {"lowest amount", {support("price_support", 500)}, "ok"},
      {"highest amount", {support("price_support", 5000)}, "ok"},
      {"below the bounds",
       {support("price_support", 499)},
       "commerce: customer amount is outside the configured bounds"},
      {"above the bounds",
       {support("price_support", 5001)},
       "commerce: customer amount is outside the configured bounds"},
      {"no amount for a customer-set price",
       {support("price_support")},
       "commerce: customer amount is outside the configured bounds"},
      {"one-time then recurring", {support("price_support", 700), support("price_monthly")}, mix},
      {"two currencies", {support("price_support", 700), support("price_support_usd", 700)}, mix},
      {"monthly and yearly", {support("price_monthly"), support("price_yearly")}, "ok"},
  };
  // The store is passed as the catalog that ResolveCart reads; Outcome gives "ok" or the error
  // message.
  for (const auto& c : cases) EXPECT_EQ(Outcome(ResolveCart(kCtx, &S(), c.lines)), c.want) << c.name;
}

TEST_F(StoreCartTest, ReadsThroughTheCatalogInterface) {
  // Reading through a Catalog reference checks that the store serves those reads through that
  // interface.
  Catalog& catalog = S();
  EXPECT_EQ(catalog.ProductBySlug(kCtx, "tee-shirt").value(), commerce::testing::TeeShirt());
  // One tee line must resolve to exactly the TeeLine fixture.
  auto lines = ResolveCart(kCtx, &catalog, {tee()});
  ASSERT_TRUE(lines) << lines.error().Message();
  EXPECT_EQ(*lines, std::vector<ResolvedLine>{commerce::testing::TeeLine()});
}

}  // namespace
}  // namespace tavermoss::commerce::sqlite
