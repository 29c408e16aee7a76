/*
 * Tests ResolveCart, validateCustomerData and RequiredPolicyKinds against an in-memory catalog
 * that SetUp fills with the tee and support records from test_support. Each ResolveCart test
 * starts from the valid lines that tee() and support() build, changes one thing, and checks the
 * error sentinel and often its exact message. The catalog's read counter shows how far resolution
 * got before it stopped. Table cases stream their name into every assertion, so a failure names
 * its case.
 */
#include "web/commerce/cart.h"

#include "web/commerce/errors.h"
#include "web/commerce/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tavermoss::commerce {
namespace {

// One background context for every call; MemoryCatalog never looks at it.
const base::Context kCtx = base::Context::Background();

// A catalog in memory that counts its reads; the store's own behaviour is tested over the
// real store.
class MemoryCatalog final : public Catalog {
 public:
  // std::less<> makes the maps transparent, so find can look up a std::string_view without
  // building a std::string.
  std::map<std::string, Product, std::less<>> products;
  std::map<std::string, Variant, std::less<>> variants;
  std::map<std::string, Price, std::less<>> prices;
  // Counts every lookup by identifier, hits and misses alike; ProductBySlug does not count. A test
  // that compares it must reset it first or read it before any other call.
  int reads = 0;

  base::Result<Price> PriceByID(const base::Context&, std::string_view id) override { return find(prices, id); }
  base::Result<Product> ProductByID(const base::Context&, std::string_view id) override { return find(products, id); }
  // Always ErrNotFound, and not counted as a read.
  base::Result<Product> ProductBySlug(const base::Context&, std::string_view) override {
    return base::Error(ErrNotFound);
  }
  base::Result<Variant> VariantByID(const base::Context&, std::string_view id) override { return find(variants, id); }

 private:
  template <class M>
  auto find(const M& m, std::string_view id) -> base::Result<typename M::mapped_type> {
    // Counted before the lookup, so a missing record still adds one read.
    ++reads;
    auto it = m.find(id);
    if (it == m.end()) return base::Error(ErrNotFound);
    // Returns a copy. A test that edits a record must write it back into the map, as the variant
    // cases below do.
    return it->second;
  }
};

class ResolveCartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tee product has one variant and a price tied to that variant. The support product has
    // neither variants nor selections and has a customer-set price.
    catalog_.products = {{"product_tee", testing::TeeShirt()}, {"product_support", testing::Support()}};
    catalog_.variants = {{"variant_tee_small", testing::SmallTee()}};
    catalog_.prices = {{"price_tee_small", testing::SmallTeePrice()}, {"price_support", testing::SupportPrice()}};
  }

  // A line that resolves: the small variant, its price, and the one selection that variant holds.
  // Quantity defaults to 1.
  static CartLineInput tee(std::int64_t quantity = 1) {
    return CartLineInput{.ProductID = "product_tee",
                         .VariantID = "variant_tee_small",
                         .PriceID = "price_tee_small",
                         .Quantity = quantity,
                         .Selections = {{"size", "small"}}};
  }
  // A line for the customer-set support price, with amount as the chosen unit amount; no variant
  // and no selections.
  static CartLineInput support(std::int64_t amount) {
    return CartLineInput{
        .ProductID = "product_support", .PriceID = "price_support", .Quantity = 1, .CustomerAmount = amount};
  }

  MemoryCatalog catalog_;
};

// The bare message, with no "cart line" detail, and zero reads show that these checks run before
// any line is looked at.
TEST_F(ResolveCartTest, RefusesAWrongSizedCartBeforeAnyRead) {
  const struct {
    std::string name;
    Catalog* catalog;
    std::vector<CartLineInput> lines;
  } cases[] = {
      {"no catalog", nullptr, {tee()}},
      {"empty cart", &catalog_, {}},
      {"33 lines", &catalog_, std::vector<CartLineInput>(33, tee())},
  };
  for (const auto& c : cases) {
    auto got = ResolveCart(kCtx, c.catalog, c.lines);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), "commerce: invalid value") << c.name;
    // reads is never reset in this loop, so it stays 0 only if no case read anything.
    EXPECT_EQ(catalog_.reads, 0) << c.name;
  }
  // 32 identical lines resolve, so 32 is allowed and repeated lines are not refused.
  EXPECT_TRUE(ResolveCart(kCtx, &catalog_, std::vector<CartLineInput>(32, tee())));
}

TEST_F(ResolveCartTest, NamesTheFirstMalformedLineAfterReadingTheOnesBefore) {
  const struct {
    std::string name;
    std::function<void(CartLineInput&)> change;
  } cases[] = {
      {"quantity 0", [](CartLineInput& l) { l.Quantity = 0; }},
      {"quantity 101", [](CartLineInput& l) { l.Quantity = 101; }},
      {"product identifier out of shape", [](CartLineInput& l) { l.ProductID = "p"; }},
      {"price identifier out of shape", [](CartLineInput& l) { l.PriceID = "price one"; }},
      {"variant identifier out of shape", [](CartLineInput& l) { l.VariantID = "v!"; }},
  };
  for (const auto& c : cases) {
    catalog_.reads = 0;
    std::vector<CartLineInput> lines = {tee(), support(700), tee()};
    c.change(lines[2]);
    auto got = ResolveCart(kCtx, &catalog_, lines);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(ErrInvalidValue)) << c.name;
    EXPECT_EQ(got.error().Message(), "commerce: invalid value: cart line 3") << c.name;
    EXPECT_EQ(catalog_.reads, 5) << c.name << ": product, price and variant of line 1, product and price of line 2";
  }
}

TEST_F(ResolveCartTest, BuildsEachLineFromProductPriceAndVariant) {
  CartLineInput withEngraving = tee(3);
  // The tee must declare an "engraving" text field for this to pass. The answer is carried
  // unchanged into the resolved line.
  withEngraving.CustomerData = {{"engraving", "For Jo"}};
  auto got = ResolveCart(kCtx, &catalog_, {withEngraving, support(1200)});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);

  // The expected lines come from test_support, so the whole ResolvedLine is compared field by
  // field through operator==.
  ResolvedLine wantTee = testing::TeeLine(3);
  wantTee.CustomerData = {{"engraving", "For Jo"}};
  EXPECT_EQ((*got)[0], wantTee);
  EXPECT_EQ((*got)[1], testing::SupportLine(1200));

  // The variant's own inventory mode wins over the product's.
  Variant madeToOrder = testing::SmallTee();
  madeToOrder.Inventory = "made_to_order";
  // Written back because the catalog hands out copies.
  catalog_.variants["variant_tee_small"] = madeToOrder;
  got = ResolveCart(kCtx, &catalog_, {tee()});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)[0].InventoryMode, "made_to_order");
}

// Each case breaks a single condition. Every one must come back as ErrProductUnavailable, even
// where the variant itself fails its own rule, which would be ErrInvalidValue on its own.
TEST_F(ResolveCartTest, AVariantMustBeActiveOwnedAndSelectedExactly) {
  const struct {
    std::string name;
    std::function<void(Variant&, CartLineInput&)> change;
  } cases[] = {
      {"draft variant", [](Variant& v, CartLineInput&) { v.Status = "draft"; }},
      {"variant breaking its rule", [](Variant& v, CartLineInput&) { v.SKU = ""; }},
      {"variant of another product", [](Variant& v, CartLineInput&) { v.ProductID = "product_support"; }},
      {"other selection",
       [](Variant&, CartLineInput& l) {
         l.Selections = {{"size", "large"}};
       }},
      {"an extra selection", [](Variant&, CartLineInput& l) { l.Selections["colour"] = "red"; }},
      {"no selection", [](Variant&, CartLineInput& l) { l.Selections.clear(); }},
      {"no variant for a product with options",
       [](Variant&, CartLineInput& l) {
         l.VariantID.clear();
         l.PriceID = "price_tee_all";
       }},
  };
  // A price for the product as a whole. It lets the "no variant" case reach the
  // product-has-options check instead of failing on a price tied to the small variant.
  Price productWide = testing::SmallTeePrice();
  productWide.ID = "price_tee_all";
  productWide.VariantID.clear();
  catalog_.prices["price_tee_all"] = productWide;
  for (const auto& c : cases) {
    Variant v = testing::SmallTee();
    CartLineInput line = tee();
    c.change(v, line);
    // The variant is replaced on each pass, so one case's change never carries into the next.
    catalog_.variants["variant_tee_small"] = v;
    auto got = ResolveCart(kCtx, &catalog_, {line});
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(ErrProductUnavailable)) << c.name << ": " << got.error().Message();
  }
  // Selections on a product sold without variants are refused as well, not ignored.
  CartLineInput selectionsWithoutVariant = support(700);
  selectionsWithoutVariant.Selections = {{"size", "small"}};
  auto got = ResolveCart(kCtx, &catalog_, {selectionsWithoutVariant});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrProductUnavailable));
}

TEST_F(ResolveCartTest, CustomerDataErrorsComeBackUnchanged) {
  CartLineInput line = tee();
  // "monogram" is not one of the tee's fields. The message keeps validateCustomerData's own
  // detail, with no "cart line" added.
  line.CustomerData = {{"monogram", "JB"}};
  auto got = ResolveCart(kCtx, &catalog_, {line});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "commerce: invalid value: customer data");
}

TEST(ValidateCustomerData, Cases) {
  // Limits used below: name is required with 10 bytes, note takes 20, colour is a select of 4
  // bytes, gift is a checkbox of 5 bytes, and tiny has MaxBytes 0, which means a limit of 1 byte.
  const std::vector<CustomerField> fields = {
      {.ID = "note", .Label = "Note", .Kind = "text", .MaxBytes = 20},
      {.ID = "name", .Label = "Name", .Kind = "text", .Required = true, .MaxBytes = 10},
      {.ID = "colour", .Label = "Colour", .Kind = "select", .MaxBytes = 4, .Choices = {"red", "blue"}},
      {.ID = "gift", .Label = "Gift", .Kind = "checkbox", .MaxBytes = 5},
      {.ID = "tiny", .Label = "Tiny", .Kind = "checkbox"},
  };
  using Data = std::map<std::string, std::string>;
  const std::string data = "commerce: invalid value: customer data";
  const std::string required = "commerce: invalid value: required customer field";
  // Worked limits: "Jonathan Q." is 11 bytes and fails, while "Jonathan Q" is 10 and passes. Six
  // entries for five fields fail before any entry is looked at, so that message has no detail.
  const struct {
    std::string name;
    Data in;
    std::string want;  // empty: accepted as given
  } cases[] = {
      {"required field alone", {{"name", "Jo"}}, ""},
      {"every field", {{"name", "Jo"}, {"note", "hi"}, {"colour", "blue"}, {"gift", "false"}}, ""},
      {"text with a line break", {{"name", "Jo"}, {"note", "two\nlines"}}, ""},
      {"optional field blank", {{"name", "Jo"}, {"note", "  "}}, ""},
      {"required field missing", {{"note", "hi"}}, required},
      {"required field of spaces", {{"name", "   "}}, required},
      {"no data at all", {}, required},
      {"unknown field", {{"name", "Jo"}, {"monogram", "JB"}}, data},
      {"more entries than fields",
       {{"a1", "x"}, {"a2", "x"}, {"a3", "x"}, {"a4", "x"}, {"a5", "x"}, {"a6", "x"}},
       "commerce: invalid value"},
      {"over the byte limit", {{"name", "Jonathan Q."}}, data},
      {"at the byte limit", {{"name", "Jonathan Q"}}, ""},
      {"NUL in a value", {{"name", std::string("J\0o", 3)}}, data},
      {"invalid UTF-8", {{"name", "J\xFF"}}, data},
      {"select with a line break", {{"name", "Jo"}, {"colour", "red\n"}}, data},
      {"select outside its choices",
       {{"name", "Jo"}, {"colour", "pink"}},
       "commerce: invalid value: customer selection"},
      {"checkbox true", {{"name", "Jo"}, {"gift", "true"}}, ""},
      {"checkbox yes", {{"name", "Jo"}, {"gift", "yes"}}, "commerce: invalid value: customer checkbox"},
      // Without MaxBytes the limit is one byte, which neither "true" nor "false" fits.
      {"checkbox without max bytes", {{"name", "Jo"}, {"tiny", "true"}}, data},
      {"checkbox without max bytes, one byte",
       {{"name", "Jo"}, {"tiny", "t"}},
       "commerce: invalid value: customer checkbox"},
  };
  for (const auto& c : cases) {
    auto got = validateCustomerData(fields, c.in);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      // An accepted map equals its input, so blank optional values and line breaks in text fields
      // are kept, not trimmed.
      EXPECT_EQ(*got, c.in) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Is(ErrInvalidValue)) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
  // No fields and no data is a success with an empty map, not a required-field error.
  auto none = validateCustomerData({}, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(RequiredPolicyKinds, FollowTheLineKindsAndBilling) {
  // A support line made recurring, which should add cancellation and subscription but not
  // shipping.
  ResolvedLine recurring = testing::SupportLine();
  recurring.Billing = "recurring";
  recurring.Interval = "month";
  using Kinds = std::vector<std::string>;
  EXPECT_EQ(RequiredPolicyKinds({testing::TeeLine()}), (Kinds{"terms", "privacy", "refund", "shipping"}));
  EXPECT_EQ(RequiredPolicyKinds({recurring}), (Kinds{"terms", "privacy", "refund", "cancellation", "subscription"}));
  EXPECT_EQ(RequiredPolicyKinds({testing::SupportLine()}), (Kinds{"terms", "privacy", "refund"}));
  // Order is fixed, whatever the order of the lines: terms, privacy, refund, then shipping, then
  // cancellation and subscription. Two tee lines still add shipping once.
  EXPECT_EQ(RequiredPolicyKinds({recurring, testing::TeeLine(), testing::TeeLine()}),
            (Kinds{"terms", "privacy", "refund", "shipping", "cancellation", "subscription"}));
}

}  // namespace
}  // namespace tavermoss::commerce
