/*
 * Checks that each record encodes to the exact bytes of a golden file under testdata, decodes back
 * to an equal record, and re-encodes to the same bytes. It also checks that the document tolerates
 * an unknown member. Further tests pin down null empty lists, the exact error messages and member
 * paths for malformed input, and that decoding replaces rather than merges into the record.
 */
#include "web/commerce/document.h"

#include "web/commerce/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tavermoss::commerce {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::T0;

// Reads a golden file from $TAVERMOSS_TESTDATA/testdata, or from ./testdata when the variable is
// unset; binary mode keeps the bytes exact for the byte-for-byte comparison.
std::string golden(const std::string& name) {
  const char* dir = std::getenv("TAVERMOSS_TESTDATA");
  std::ifstream in(std::string(dir != nullptr ? dir : ".") + "/testdata/" + name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  // A missing file reads as empty; this reports it but still returns the empty string, so the
  // comparison that follows fails too.
  EXPECT_FALSE(bytes.str().empty()) << "missing test data " << name;
  return bytes.str();
}

// The golden bytes are the record's encoding; they decode to the record, also with a member
// the record does not have, and decoding then encoding gives the same bytes back.
template <class R>
void expectGolden(const std::string& name, const R& record) {
  SCOPED_TRACE(name);
  const std::string want = golden(name);
  auto encoded = EncodeDocument(record);
  ASSERT_TRUE(encoded) << encoded.error().Message();
  EXPECT_EQ(*encoded, want);

  auto decoded = Decode<R>(want);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  // Equality here relies on the record's operator==, so only the fields it compares are checked by
  // the round trip.
  EXPECT_TRUE(*decoded == record);
  auto again = EncodeDocument(*decoded);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, want);

  // substr(1) drops the opening brace so the unknown member becomes the first one; this needs the
  // golden object to have at least one member, or a trailing comma would make the JSON invalid.
  // The nested array with a fraction and a null shows that unknown members of any shape are
  // skipped.
  const std::string grown = "{\"added_later\":{\"nested\":[1,2.5,null]}," + want.substr(1);
  auto lenient = Decode<R>(grown);
  ASSERT_TRUE(lenient) << lenient.error().Message();
  EXPECT_TRUE(*lenient == record);
}

TEST(Documents, ProductWithOptionsAndCustomerFields) {
  Product p = testing::TeeShirt();
  // The &, <, > and newline exercise the writer's escaping in the golden bytes.
  p.Description = "Soft & light <cotton>\nwashes warm";
  p.CustomerFields.push_back(
      {.ID = "colour", .Label = "Colour", .Kind = "select", .Required = true, .Choices = {"red", "blue"}});
  p.Revision = 3;
  p.UpdatedAt = At(1ns);
  // Validating first keeps the golden file a record that the rest of the code would accept.
  ASSERT_TRUE(p.Validate());
  expectGolden("product.json", p);
}

TEST(Documents, VariantWithSortedSelections) {
  Variant v = testing::SmallTee();
  // Given size before colour, the document still lists colour first.
  v.Selections = {{"size", "small"}, {"colour", "red"}};
  v.UpdatedAt = At(500ms);
  expectGolden("variant.json", v);
}

TEST(Documents, CustomerSetPriceLeavesOutItsEmptyMembers) {
  expectGolden("price_customer_set.json", testing::SupportPrice());
}

TEST(Documents, OrderWithTwoLinesPoliciesAndAnEmptyAddress) {
  ResolvedLine tee = testing::TeeLine(2);
  // CustomerData is left out when empty; here it carries characters that need escaping inside a
  // line's map.
  tee.CustomerData = {{"engraving", "For <Jo> & co\nlove"}};
  Order o = testing::PendingOrder("order_1", {tee, testing::SupportLine(1000)});
  o.Status = "paid";
  o.Shipping = 450;
  o.Total = 6450;
  for (std::string kind : {"terms", "privacy", "refund", "shipping"}) {
    o.Merchant.AcceptedPolicies.push_back(
        {.Kind = kind, .Revision = kind + "-2026-01", .URL = "https://shop.example/policies/" + kind});
  }
  // ShippingAddress stays unset and is still written as an object of empty members, which the test
  // name calls the empty address.
  o.BillingAddress = testing::Home();
  o.StripeCheckoutID = "cs_test_1";
  o.StripePaymentIntentID = "pi_1";
  // The & in the URL is escaped in the golden bytes like any other string.
  o.ReceiptURL = "https://pay.example/r?id=1&x=2";
  o.UpdatedAt = At(30min + 500ms);
  ASSERT_TRUE(o.Validate());
  expectGolden("order.json", o);
}

TEST(Documents, RefundWithEveryMember) {
  const Refund r{.ID = "refund_1",
                 .OrderID = "order_1",
                 .RequestedByUserID = "user_staff",
                 .StripeRefundID = "re_1",
                 .PaymentIntentID = "pi_1",
                 .Currency = "eur",
                 .Reason = "requested_by_customer",
                 .Status = "failed",
                 .Failure = "card expired",
                 .PreviousOrderStatus = "fulfilled",
                 .Amount = 6450,
                 .CreatedAt = At(23h),
                 .UpdatedAt = At(23h + 5min + 1ns)};
  ASSERT_TRUE(r.Validate());
  expectGolden("refund.json", r);
}

TEST(Documents, SubscriptionWithUnsetTimes) {
  // CancelAt and CanceledAt are never set, so they encode as the unset time and must decode back
  // to it.
  const Subscription s{.ID = "sub_1",
                       .OrganizationID = "org_buyer",
                       .CustomerID = "cus_1",
                       .Status = "active",
                       .Currency = "eur",
                       .Interval = "month",
                       .Amount = 900,
                       .CurrentPeriodStart = T0(),
                       .CurrentPeriodEnd = At(720h),
                       .CreatedAt = T0(),
                       .UpdatedAt = At(500ms)};
  ASSERT_TRUE(s.Validate());
  expectGolden("subscription.json", s);
}

TEST(Documents, EmptyListsAndMapsThatStayAreNullAndReadBackAsEmpty) {
  Variant v = testing::SmallTee();
  v.Selections.clear();
  auto encoded = EncodeDocument(v);
  ASSERT_TRUE(encoded);
  // Matching the comma after null shows that the member is written as null and followed by more
  // members, not left out.
  EXPECT_NE(encoded->find("\"selections\":null,"), std::string::npos) << *encoded;
  auto decoded = Decode<Variant>(*encoded);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->Selections.empty());

  // Lists that may be left out also accept an explicit null.
  auto product = Decode<Product>(R"({"id":"p1x","options":null,"customer_fields":null})");
  ASSERT_TRUE(product) << product.error().Message();
  EXPECT_TRUE(product->Options.empty());
  // A null list inside a nested object is accepted too, and the order's own Lines reads back
  // empty.
  auto order = Decode<Order>(R"({"Lines":null,"Merchant":{"accepted_policies":null}})");
  ASSERT_TRUE(order) << order.error().Message();
  EXPECT_TRUE(order->Lines.empty());
}

TEST(Documents, RefusesWhatIsNotTheRecord) {
  // Each JSON text is decoded as a Product and must fail with ErrInvalidDocument and this exact
  // message. The path names where decoding stopped, such as options[1] for the second option that
  // is no object, and a null id is refused like any other non-string.
  const struct {
    std::string name, json, want;
  } cases[] = {
      {"not JSON", "{", "commerce: invalid document: json: invalid document: incomplete JSON"},
      {"trailing data", R"({"id":"a"} x)", "commerce: invalid document: json: trailing data after document"},
      {"repeated member", R"({"id":"a","id":"b"})", "commerce: invalid document: json: duplicate object member \"id\""},
      {"an array", "[]", "commerce: invalid document: document is not an object"},
      {"text of another type", R"({"id":5})", "commerce: invalid document: id is not a string"},
      {"null text", R"({"id":null})", "commerce: invalid document: id is not a string"},
      {"integer written as a fraction", R"({"revision":1.0})",
       "commerce: invalid document: revision is not a 64-bit integer"},
      {"integer beyond 64 bits", R"({"revision":9223372036854775808})",
       "commerce: invalid document: revision is not a 64-bit integer"},
      {"flag as text", R"({"options":[{"required":"yes"}]})",
       "commerce: invalid document: options[0].required is not a boolean"},
      {"option that is no object", R"({"options":[{"id":"a"},7]})",
       "commerce: invalid document: options[1] is not an object"},
      {"time without zone", R"({"created_at":"2026-03-01T10:00:00"})",
       "commerce: invalid document: created_at is not an RFC 3339 time"},
      {"choice of another type", R"({"customer_fields":[{"choices":["a",1]}]})",
       "commerce: invalid document: customer_fields[0].choices holds a value that is not a string"},
  };
  for (const auto& c : cases) {
    auto got = Decode<Product>(c.json);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(ErrInvalidDocument)) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  const struct {
    std::string name, json, want;
  } nested[] = {
      {"selection value of another type", R"({"Lines":[{"selections":{"size":1}}]})",
       "commerce: invalid document: Lines[0].selections holds a value that is not a string"},
      {"address of another type", R"({"BillingAddress":"2 Hill Road"})",
       "commerce: invalid document: BillingAddress is not an object"},
      {"merchant policy of another type", R"({"Merchant":{"accepted_policies":{"kind":"terms"}}})",
       "commerce: invalid document: Merchant.accepted_policies is not an array"},
  };
  for (const auto& c : nested) {
    auto got = Decode<Order>(c.json);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

TEST(Documents, DecodingReplacesWhatTheRecordHeld) {
  Product p = testing::TeeShirt();
  // Decoding into a filled product must replace it, not merge into it.
  ASSERT_TRUE(DecodeDocument(R"({"id":"product_other"})", p));
  EXPECT_EQ(p.ID, "product_other");
  // Options and Revision come back empty and 0 because decode starts from the zero record, not
  // from what p held.
  EXPECT_TRUE(p.Options.empty());
  EXPECT_EQ(p.Revision, 0);
}

}  // namespace
}  // namespace tavermoss::commerce
