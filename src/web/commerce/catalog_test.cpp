/*
 * Tests the product, variant and price rules, ValidateVariantForProduct, Inventory::Available and
 * shared rules such as validEmail and invalid. Most record cases go through ExpectRuleCases, which
 * is given a valid record from test_support and a list of named changes, each marked pass or fail.
 * Paired cases such as 64 and 65 values, 4096 and 4097 bytes, or 131072 and 131073 bytes pin each
 * limit from both sides. expectRule covers calls whose exact message matters.
 */
#include "web/commerce/catalog.h"

#include "web/commerce/errors.h"
#include "web/commerce/rules.h"
#include "web/commerce/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tavermoss::commerce {
namespace {

using namespace std::chrono_literals;
using testing::ExpectRuleCases;
using testing::T0;

// A rule answers success, or ErrInvalidValue under exactly the text given.
void expectRule(const base::Result<void>& got, const std::string& wantError, const std::string& name) {
  // An empty wanted text means the call must succeed. The error message is only built if that
  // expectation fails.
  if (wantError.empty()) {
    EXPECT_TRUE(got) << name << ": " << got.error().Message();
    return;
  }
  ASSERT_FALSE(got) << name;
  EXPECT_TRUE(got.error().Is(ErrInvalidValue)) << name;
  EXPECT_EQ(got.error().Message(), wantError) << name;
}

// The sentinel's message when no detail is attached.
const std::string kInvalid = "commerce: invalid value";

// Values v100, v101 and so on, all distinct and of one shape, so only the count varies between
// cases.
Option optionWithValues(std::string id, int n) {
  Option o{.ID = std::move(id), .Label = "Option"};
  for (int i = 0; i < n; ++i) o.Values.push_back({.ID = "v" + std::to_string(100 + i), .Label = "Value"});
  return o;
}

TEST(ProductRule, Cases) {
  // The tee base is active with a tax code, has a "size" option with at least two values, and has
  // at least one customer field. Some changes assign two fields through the comma operator.
  ExpectRuleCases<Product>(
      testing::TeeShirt(),
      {
          {"valid as made", [](Product&) {}, true},
          {"draft without tax code", [](Product& p) { p.Status = "draft", p.TaxCode = ""; }, true},
          {"active without tax code", [](Product& p) { p.TaxCode = ""; }, false},
          {"tax code with seven digits", [](Product& p) { p.TaxCode = "txcd_1234567"; }, false},
          {"description of 131072 bytes", [](Product& p) { p.Description = std::string(131072, 'd'); }, true},
          {"description of 131073 bytes", [](Product& p) { p.Description = std::string(131073, 'd'); }, false},
          {"summary of only spaces", [](Product& p) { p.Summary = "   "; }, true},
          {"name of only spaces", [](Product& p) { p.Name = "   "; }, false},
          {"name of 161 bytes", [](Product& p) { p.Name = std::string(161, 'n'); }, false},
          {"name with NUL", [](Product& p) { p.Name = std::string("a\0b", 3); }, false},
          {"name not UTF-8", [](Product& p) { p.Name = "caf\xE9"; }, false},
          {"identifier of two characters", [](Product& p) { p.ID = "ab"; }, false},
          {"identifier with a slash", [](Product& p) { p.ID = "product/1"; }, false},
          {"slug with upper case", [](Product& p) { p.Slug = "Tee"; }, false},
          {"slug ending in a dash", [](Product& p) { p.Slug = "tee-"; }, false},
          {"revision 0", [](Product& p) { p.Revision = 0; }, false},
          {"unset creation", [](Product& p) { p.CreatedAt = {}; }, false},
          {"update before creation", [](Product& p) { p.UpdatedAt = T0() - 1ns; }, false},
          {"unknown kind", [](Product& p) { p.Kind = "digital"; }, false},
          {"unknown status", [](Product& p) { p.Status = "live"; }, false},
          {"unknown inventory mode", [](Product& p) { p.InventoryMode = "infinite"; }, false},
          {"option with no values", [](Product& p) { p.Options = {optionWithValues("colour", 0)}; }, false},
          {"option with 64 values", [](Product& p) { p.Options = {optionWithValues("colour", 64)}; }, true},
          {"option with 65 values", [](Product& p) { p.Options = {optionWithValues("colour", 65)}; }, false},
          {"value repeated in one option", [](Product& p) { p.Options[0].Values[1].ID = p.Options[0].Values[0].ID; },
           false},
          {"value identifier shared by two options",
           [](Product& p) {
             // "small" is already a value of "size"; reusing it under another option passes.
             p.Options.push_back({.ID = "fit", .Label = "Fit", .Values = {{.ID = "small", .Label = "Slim"}}});
           },
           true},
          {"nine options",
           [](Product& p) {
             // Nine options is one over the limit of 8.
             p.Options.clear();
             for (int i = 0; i < 9; ++i) p.Options.push_back(optionWithValues("opt" + std::to_string(i), 1));
           },
           false},
          {"two options of one identifier", [](Product& p) { p.Options.push_back(optionWithValues("size", 1)); },
           false},
          {"field with an option's identifier", [](Product& p) { p.CustomerFields[0].ID = "size"; }, false},
          {"text field without max bytes", [](Product& p) { p.CustomerFields[0].MaxBytes = 0; }, false},
          {"max bytes 4096", [](Product& p) { p.CustomerFields[0].MaxBytes = 4096; }, true},
          {"max bytes 4097", [](Product& p) { p.CustomerFields[0].MaxBytes = 4097; }, false},
          {"negative max bytes", [](Product& p) { p.CustomerFields[0].MaxBytes = -1; }, false},
          {"select field without choices",
           [](Product& p) { p.CustomerFields[0] = {.ID = "colour", .Label = "Colour", .Kind = "select"}; }, false},
          {"select field with repeated choices",
           [](Product& p) {
             // Passes: the rule does not look for repeated choices.
             p.CustomerFields[0] = {.ID = "colour", .Label = "Colour", .Kind = "select", .Choices = {"red", "red"}};
           },
           true},
          {"checkbox field with choices",
           [](Product& p) {
             // Fails because only a select may carry choices.
             p.CustomerFields[0] = {.ID = "gift", .Label = "Gift", .Kind = "checkbox", .Choices = {"yes"}};
           },
           false},
          {"checkbox field without max bytes",
           [](Product& p) { p.CustomerFields[0] = {.ID = "gift", .Label = "Gift", .Kind = "checkbox"}; }, true},
          {"blank choice",
           [](Product& p) {
             p.CustomerFields[0] = {.ID = "colour", .Label = "Colour", .Kind = "select", .Choices = {" "}};
           },
           false},
      });
}

// Unlike products, a variant's update time may come before its creation.
TEST(VariantRule, Cases) {
  ExpectRuleCases<Variant>(
      testing::SmallTee(),
      {
          {"valid as made", [](Variant&) {}, true},
          {"update before creation passes", [](Variant& v) { v.UpdatedAt = T0() - 1h; }, true},
          {"unset update", [](Variant& v) { v.UpdatedAt = {}; }, false},
          {"SKU of 129 bytes", [](Variant& v) { v.SKU = std::string(129, 's'); }, false},
          {"blank name", [](Variant& v) { v.Name = " "; }, false},
          {"bad product identifier", [](Variant& v) { v.ProductID = "p"; }, false},
          {"selection value out of shape", [](Variant& v) { v.Selections["size"] = "x y"; }, false},
          {"unknown inventory mode", [](Variant& v) { v.Inventory = "some"; }, false},
          {"revision 0", [](Variant& v) { v.Revision = 0; }, false},
          {"nine selections",
           [](Variant& v) {
             // Added on top of the base's "size" selection, so well over the limit of 8.
             for (int i = 0; i < 9; ++i) v.Selections["opt" + std::to_string(i)] = "val";
           },
           false},
      });
}

// The fixed-price base; the second table below starts from the customer-set one.
TEST(PriceRule, Cases) {
  ExpectRuleCases<Price>(
      testing::SmallTeePrice(),
      {
          {"valid as made", [](Price&) {}, true},
          {"inactive price passes", [](Price& p) { p.Active = false; }, true},
          {"upper-case currency", [](Price& p) { p.Currency = "EUR"; }, false},
          {"four-letter currency", [](Price& p) { p.Currency = "euro"; }, false},
          {"one-time with interval", [](Price& p) { p.Interval = "month"; }, false},
          {"recurring without interval", [](Price& p) { p.Billing = "recurring"; }, false},
          {"recurring yearly", [](Price& p) { p.Billing = "recurring", p.Interval = "year"; }, true},
          {"recurring weekly", [](Price& p) { p.Billing = "recurring", p.Interval = "week"; }, false},
          {"unknown tax behaviour", [](Price& p) { p.TaxBehavior = "none"; }, false},
          {"fixed price of 0", [](Price& p) { p.UnitAmount = 0; }, false},
          {"fixed price with a minimum", [](Price& p) { p.MinimumAmount = 1; }, false},
          {"unset creation", [](Price& p) { p.CreatedAt = {}; }, false},
          {"variant identifier out of shape", [](Price& p) { p.VariantID = "v"; }, false},
          {"Stripe price of any shape on a fixed price", [](Price& p) { p.StripePriceID = "whatever"; }, true},
      });
  // The support price is customer-set, so its bounds, amount and Stripe price follow the other
  // branch of Price::Validate.
  ExpectRuleCases<Price>(
      testing::SupportPrice(),
      {
          {"customer-set as made", [](Price&) {}, true},
          {"minimum equal to maximum", [](Price& p) { p.MinimumAmount = 500, p.MaximumAmount = 500; }, true},
          {"maximum below minimum", [](Price& p) { p.MaximumAmount = 499; }, false},
          {"minimum 0", [](Price& p) { p.MinimumAmount = 0; }, false},
          {"with a unit amount", [](Price& p) { p.UnitAmount = 100; }, false},
          {"with a Stripe price", [](Price& p) { p.StripePriceID = "price_123"; }, false},
      });
}

TEST(ValidateVariantForProduct, ChecksOwnerOptionsAndValues) {
  // Two options, while SmallTee selects only size, so the plain variant fails on the count.
  Product two = testing::TeeShirt();
  two.Options.push_back({.ID = "colour", .Label = "Colour", .Values = {{.ID = "red", .Label = "Red"}}});
  const struct {
    std::string name;
    Product product;
    std::function<void(Variant&)> change;
    std::string want;
  } cases[] = {
      {"fits", testing::TeeShirt(), [](Variant&) {}, ""},
      {"one of two options selected", two, [](Variant&) {}, "commerce: invalid value: variant selections"},
      {"both selected", two, [](Variant& v) { v.Selections["colour"] = "red"; }, ""},
      {"a value the option lacks", two,
       [](Variant& v) {
         v.Selections = {{"size", "medium"}, {"colour", "red"}};
       },
       "commerce: invalid value: variant selection"},
      {"a selection under another key", two,
       [](Variant& v) {
         // The counts match, so the failure comes from "colour" not being found, not from the
         // count.
         v.Selections = {{"size", "small"}, {"shade", "red"}};
       },
       "commerce: invalid value: variant selection"},
      {"another product's variant", testing::TeeShirt(), [](Variant& v) { v.ProductID = "product_other"; }, kInvalid},
      {"variant breaking its rule", testing::TeeShirt(), [](Variant& v) { v.Revision = 0; }, kInvalid},
  };
  for (const auto& c : cases) {
    Variant v = testing::SmallTee();
    c.change(v);
    expectRule(ValidateVariantForProduct(c.product, v), c.want, c.name);
  }
  // A product with an empty Name fails its own rule, so the call returns the sentinel with no
  // detail before any selection is looked at.
  Product broken = testing::TeeShirt();
  broken.Name = "";
  expectRule(ValidateVariantForProduct(broken, testing::SmallTee()), kInvalid, "product breaking its rule");
}

TEST(Inventory, AvailableNeverGoesBelowZero) {
  // Reserved equal to or above OnHand yields 0, never a negative count.
  const struct { std::int64_t onHand, reserved, want; } cases[] = {{5, 3, 2}, {3, 3, 0}, {3, 5, 0}, {0, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ((Inventory{.OnHand = c.onHand, .Reserved = c.reserved}.Available()), c.want)
        << c.onHand << " - " << c.reserved;
  }
}

TEST(SharedRules, EmailAndHTTPSAddresses) {
  const struct {
    std::string text;
    bool email;
  } emails[] = {
      {"jo@example.com", true},
      {"Jo <jo@example.com>", false},
      {"<jo@example.com>", false},
      {" jo@example.com", false},
      {"jo@example.com ", false},
      {"jo@example.com (Jo)", false},
      {"\"jo\"@example.com", false},
      {"jo@example.com\r\n", false},
      {"", false},
      {std::string(310, 'a') + "@example.com", false},
  };
  // Only a bare address passes: display names, angle brackets, quotes, surrounding spaces,
  // comments, line endings and an over-long address are refused.
  for (const auto& c : emails) EXPECT_EQ(validEmail(c.text), c.email) << c.text;

  const struct {
    std::string text;
    bool https;
  } urls[] = {
      {"https://shop.example/receipt?id=1", true},
      {"https://shop.example", true},
      {"HTTPS://shop.example/r", true},
      {"http://shop.example/r", false},
      {"https://jo@shop.example/r", false},
      {"https://shop.example/r#top", false},
      {"https://shop.example/r#", false},
      {"https:///r", false},
      {"/relative", false},
      {"https://shop.example/" + std::string(2030, 'p'), false},
  };
  // The scheme is matched without regard to case. User info, any fragment (even an empty one), a
  // missing host, a relative path and an over-long URL are refused.
  for (const auto& c : urls) EXPECT_EQ(validHTTPSURL(c.text), c.https) << c.text;
  // The optional form accepts only the empty text; a blank one still has to be a valid URL.
  EXPECT_TRUE(validOptionalHTTPSURL(""));
  EXPECT_FALSE(validOptionalHTTPSURL(" "));
}

TEST(SharedRules, DetailedInvalidValueStillIsTheSentinel) {
  // invalid keeps the ErrInvalidValue identity and appends ": " and the detail to its message.
  const base::Error e = invalid("variant selection");
  EXPECT_TRUE(e.Is(ErrInvalidValue));
  EXPECT_FALSE(e.Is(ErrNotFound));
  EXPECT_EQ(e.Message(), "commerce: invalid value: variant selection");
}

}  // namespace
}  // namespace tavermoss::commerce
