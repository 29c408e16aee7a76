// The cart form reader: which posts make which lines, and which are refused whole.
#include "internal/web/storefront/cart_form.h"

#include "web/commerce/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavermoss::web::storefront {
namespace {

using commerce::CartLineInput;

// A body that fails to parse is reported together with the body, and the test goes on with
// whatever was parsed.
base::http::Values form(std::string_view body) {
  base::http::Values v;
  EXPECT_TRUE(base::http::ParseQuery(body, v)) << body;
  return v;
}

// The fields of one line under a prefix ("" for the bare shape).
std::string lineFields(std::string_view prefix, std::string_view product = "product_a") {
  // variant_id is always sent once with an empty value, so the baseline line has an empty
  // VariantID yet passes the field check.
  const std::string p(prefix);
  return p + "product_id=" + std::string(product) + "&" + p + "variant_id=&" + p + "price_id=price_a&" + p +
         "quantity=1";
}

TEST(CartForm, AcceptedFormsGiveTheirLines) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<CartLineInput> want;
  };
  // The baseline line; each variant below changes only the fields its case is about.
  const CartLineInput a{.ProductID = "product_a", .VariantID = "", .PriceID = "price_a", .Quantity = 1};
  CartLineInput b = a;
  b.ProductID = "product_b";
  CartLineInput three = a;
  three.Quantity = 3;
  CartLineInput amount = a;
  // 1250 minor units is what "1250" in minor units and "12.50" or " 12.5" in whole units must all
  // produce.
  amount.CustomerAmount = 1250;
  CartLineInput chosen = a;
  chosen.VariantID = "variant_s";
  chosen.Selections = {{"size", "s"}};
  // Customer data keeps its blanks and markup after decoding, because the reader neither trims nor
  // escapes these values.
  chosen.CustomerData = {{"engraving", " Hi <b> "}};
  CartLineInput emptyKey = a;
  // The bare shape passes an empty selection key on, while the numbered shape refuses one, as a
  // malformed case below shows.
  emptyKey.Selections = {{"", "x"}};

  const std::vector<Case> cases = {
      {"bare line", lineFields(""), {a}},
      {"two numbered lines in number order", lineFields("line.1.", "product_b") + "&" + lineFields("line.0."), {a, b}},
      {"controls beside the bare shape",
       lineFields("") + "&csrf_token=t&checkout_attempt=x&accept_policies=yes&next_product_id=p",
       {a}},
      {"controls beside the numbered shape", lineFields("line.0.") + "&csrf_token=t&next_product_id=p", {a}},
      {"quantity with blanks around it", "product_id=product_a&variant_id=&price_id=price_a&quantity=%203%20", {three}},
      {"identifiers are trimmed", "product_id=%20product_a%20&variant_id=%20&price_id=price_a&quantity=1", {a}},
      {"minor amount", lineFields("line.0.") + "&line.0.customer_amount_minor=1250", {amount}},
      {"whole-unit amount", lineFields("line.0.") + "&line.0.customer_amount=12.50", {amount}},
      {"whole-unit amount with a leading blank", lineFields("") + "&customer_amount=%2012.5", {amount}},
      {"selections and customer data kept as sent",
       "line.0.product_id=product_a&line.0.variant_id=variant_s&line.0.price_id=price_a&line.0.quantity=1"
       "&line.0.selection.size=s&line.0.customer.engraving=%20Hi%20%3Cb%3E%20",
       {chosen}},
      {"bare selection with an empty key is left to resolution", lineFields("") + "&selection.=x", {emptyKey}},
  };
  for (const Case& c : cases) {
    auto got = storefrontCartInputs(form(c.body));
    // Stops at the first rejected case and shows its error message.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(CartForm, MalformedFormsAreRefusedWhole) {
  const std::string line0 = lineFields("line.0.");
  // "%2B" decodes to '+', and "number 32" is one past the last allowed line number; each case must
  // fail as a whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"line 1 without line 0", lineFields("line.1.")},
      {"a gap in the numbers", line0 + "&" + lineFields("line.2.")},
      {"leading zero", lineFields("line.00.")},
      {"signed number", "line.%2B1.quantity=1&" + line0},
      {"number 32", line0 + "&line.32.quantity=1"},
      {"negative number", line0 + "&line.-1.quantity=1"},
      {"empty number", line0 + "&line..quantity=1"},
      {"no field part", line0 + "&line.0=1"},
      {"unknown line field", line0 + "&line.0.colour=red"},
      {"numbered beside a bare field", line0 + "&quantity=1"},
      {"field outside the grammar", lineFields("") + "&note=x"},
      {"repeated control field", lineFields("") + "&csrf_token=a&csrf_token=b"},
      {"repeated numbered field", line0 + "&line.0.quantity=2"},
      {"repeated selection", line0 + "&line.0.selection.size=s&line.0.selection.size=m"},
      {"quantity 0", "product_id=p&variant_id=&price_id=q&quantity=0"},
      {"quantity 101", "product_id=p&variant_id=&price_id=q&quantity=101"},
      {"fractional quantity", "product_id=p&variant_id=&price_id=q&quantity=2.5"},
      {"empty quantity", "product_id=p&variant_id=&price_id=q&quantity="},
      {"missing variant field", "product_id=p&price_id=q&quantity=1"},
      {"both amounts in one line", line0 + "&line.0.customer_amount=1&line.0.customer_amount_minor=100"},
      {"both amounts bare", lineFields("") + "&customer_amount=1&customer_amount_minor=100"},
      {"minor amount with a leading blank", line0 + "&line.0.customer_amount_minor=%201250"},
      {"zero amount", line0 + "&line.0.customer_amount=0"},
      {"zero amount with decimals", line0 + "&line.0.customer_amount=0.00"},
      {"negative minor amount", line0 + "&line.0.customer_amount_minor=-5"},
      {"numbered selection without a key", line0 + "&line.0.selection.=x"},
      {"only control fields", "csrf_token=t"},
      {"empty form", ""},
  };
  for (const auto& [name, body] : cases) {
    auto got = storefrontCartInputs(form(body));
    // A refusal carrying any other error than ErrInvalidValue also fails the test.
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(got.error().Is(commerce::ErrInvalidValue)) << name << ": " << got.error().Message();
  }
}

TEST(CartForm, ThirtyTwoLinesAtMost) {
  std::string body;
  for (int i = 0; i < 32; ++i) body += (i ? "&" : "") + lineFields("line." + std::to_string(i) + ".");
  auto full = storefrontCartInputs(form(body));
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->size(), 32u);
}

TEST(CartForm, AmountsInWholeUnits) {
  // The largest accepted amount, nine whole digits and two decimals, gives 99999999999.
  const std::vector<std::pair<std::string, std::int64_t>> accepted = {
      {"12", 1200}, {"12.5", 1250}, {"12.05", 1205}, {"0.99", 99}, {" 7 ", 700}, {"999999999.99", 99999999999},
  };
  for (const auto& [text, want] : accepted) {
    auto got = parseStorefrontAmount(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, want) << text;
  }
  // Among these, "1." and ".5" have an empty part, "1234567890" has ten whole digits, and "1 .5"
  // fails because the inner blank is no digit.
  for (const std::string text :
       {"", " ", "1,000", "1.", ".5", "1.234", "-3", "+3", "1234567890", "1.2.3", "1.a", "0x10", "1 .5"}) {
    EXPECT_FALSE(parseStorefrontAmount(text)) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace tavermoss::web::storefront
