// The catalog endpoints of the editing API: the reads in their stored document form, and
// catalog changes made through a key, audited as such.
#include "internal/web/editingapi/test_support.h"

#include "base/json/json.h"
#include "web/commerce/document.h"
#include "web/commerce/sqlite/store.h"
#include "web/commerce/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tavermoss::web::editingtest {
namespace {

using ::testing::HasSubstr;

// The body of a create_product request. Sending it a second time is refused because product_mug
// then already exists.
const std::string kCreate =
    R"({"action":"create_product","product_id":"product_mug","slug":"mug","kind":"physical","name":"Mug",)"
    R"("inventory_mode":"finite","options_json":"[]","customer_fields_json":"[]"})";

// Adds direct access to the commerce store, so products can be seeded with their own audit rows
// without going through the API.
class CatalogAPITest : public EditingFixture {
 protected:
  commerce::sqlite::Store& store() { return *state_->CommerceStore; }

  // Each seeded audit gets a distinct ID from the seeded_ counter, so several seeds in one test
  // never share an ID.
  commerce::sqlite::AuditEvent audit(std::string type, std::string id) {
    return {.ID = "audit_seed_" + std::to_string(++seeded_),
            .OrganizationID = std::string(kHomeOrganization),
            .ActorUserID = "user_owner",
            .Action = "catalog.seed",
            .ResourceType = std::move(type),
            .ResourceID = std::move(id),
            .Summary = "Seeded",
            .CreatedAt = clock_.Now()};
  }

  void seedProduct(const commerce::Product& p) {
    ASSERT_TRUE(store().CreateProductAudited(kCtx, p, audit("product", p.ID)));
  }

  // A failed count query yields -1, so any comparison against an expected count fails instead of
  // passing by chance.
  std::int64_t audits() { return db_->one<std::int64_t>("SELECT COUNT(*) FROM commerce_audit_events").value_or(-1); }

  int seeded_ = 0;
};

TEST_F(CatalogAPITest, AChangeThroughAKeyNamesTheKey) {
  const std::string token = issue("user_owner", {"catalog:write"});
  const std::int64_t before = audits();
  // A successful create answers with the product's admin location, not with the product document.
  Response got = api("POST", "catalog/mutation", token, kCreate);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(got.body, "{\"location\":\"/admin/catalog/product_mug/\"}\n");
  EXPECT_EQ(audits(), before + 1);
  auto row = db_->one<std::string, std::string>(
      "SELECT actor_user_id, summary FROM commerce_audit_events WHERE resource_id='product_mug'");
  ASSERT_TRUE(row);
  EXPECT_EQ(std::get<0>(*row), "user_owner");
  // The audit row names the key owner as the actor, and its summary ends with the ID of the key
  // that was issued last.
  EXPECT_EQ(std::get<1>(*row), "Draft catalog product created via API key " + lastKeyID_);

  // A refusal writes nothing, whether the body or the catalog refuses it.
  got = api("POST", "catalog/mutation", token, kCreate);
  // The repeated create is refused by the catalog with a 500, and nothing more is written.
  EXPECT_EQ(got.status, 500);
  // The same body, but the Content-Type carries a charset. The body reader refuses that with 400
  // before the catalog command runs.
  Call call{"POST",
            "/api/admin/v1/catalog/mutation",
            kCreate,
            {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json; charset=utf-8"}}};
  got = serve(call);
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, "{\"error\":\"invalid_input\",\"message\":\"The catalog fields are invalid.\"}\n");
  // A negative on_hand passes the body reader but is refused by the catalog with 422.
  got = api("POST", "catalog/mutation", token,
            R"({"action":"set_inventory","product_id":"product_mug","stock_id":"product_mug","on_hand":"-1"})");
  EXPECT_EQ(got.status, 422);
  // None of the three refusals added an audit row; the count is still the one from the create.
  EXPECT_EQ(audits(), before + 1);
}

// A key with only catalog:read is refused with 403 even on POST. A GET is refused with 405 and an
// Allow of POST, and neither request creates the product.
TEST_F(CatalogAPITest, MutationNeedsTheWriteScopeAndPost) {
  const std::string reader = issue("user_owner", {"catalog:read"});
  Response got = api("POST", "catalog/mutation", reader, kCreate);
  EXPECT_EQ(got.status, 403);
  EXPECT_THAT(got.body, HasSubstr("\"scope_required\""));
  got = api("GET", "catalog/mutation", reader);
  EXPECT_EQ(got.status, 405);
  EXPECT_EQ(got.header.Get("Allow"), "POST");
  EXPECT_FALSE(store().ProductByID(kCtx, "product_mug"));
}

// With no products, the list is an empty array and truncated is false.
TEST_F(CatalogAPITest, ListIsCappedAtOneHundred) {
  const std::string token = issue("user_owner", {"catalog:read"});
  Response got = api("GET", "catalog", token);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "{\"items\":[],\"truncated\":false}\n");

  commerce::Product p = commerce::testing::Support();
  // Exactly 100 products fill the list without setting truncated.
  for (int i = 0; i < 100; ++i) {
    p.ID = "product_" + std::to_string(1000 + i);
    p.Slug = "slug-" + std::to_string(1000 + i);
    seedProduct(p);
  }
  got = api("GET", "catalog", token);
  ASSERT_EQ(got.status, 200);
  auto doc = base::json::Parse(got.body);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Root().at("items").as_array().size(), 100u);
  EXPECT_FALSE(doc->Root().at("truncated").as_bool());
  // Each item is the product's stored document.
  EXPECT_THAT(got.body, HasSubstr(*commerce::EncodeDocument(*store().ProductByID(kCtx, "product_1000"))));

  // A 101st product makes truncated true while the list still holds 100 items. The limit query
  // parameter does not shrink the list.
  p.ID = "product_2000";
  p.Slug = "slug-2000";
  seedProduct(p);
  got = api("GET", "catalog?limit=5", token);
  doc = base::json::Parse(got.body);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Root().at("items").as_array().size(), 100u);
  EXPECT_TRUE(doc->Root().at("truncated").as_bool());
}

// Members are in name order (prices, product, variants), and a product without variants or prices
// gets empty arrays.
TEST_F(CatalogAPITest, ProductReadCarriesVariantsAndPrices) {
  const std::string token = issue("user_owner", {"catalog:read"});
  seedProduct(commerce::testing::Support());
  Response got = api("GET", "catalog/product_support", token);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "{\"prices\":[],\"product\":" + *commerce::EncodeDocument(commerce::testing::Support()) +
                          ",\"variants\":[]}\n");

  seedProduct(commerce::testing::TeeShirt());
  ASSERT_TRUE(store().CreateVariantAudited(kCtx, commerce::testing::SmallTee(), audit("variant", "variant_tee_small")));
  ASSERT_TRUE(store().CreatePriceAudited(kCtx, commerce::testing::SmallTeePrice(), audit("price", "price_tee_small")));
  got = api("GET", "catalog/product_tee", token);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "{\"prices\":[" + *commerce::EncodeDocument(commerce::testing::SmallTeePrice()) +
                          "],\"product\":" + *commerce::EncodeDocument(commerce::testing::TeeShirt()) +
                          ",\"variants\":[" + *commerce::EncodeDocument(commerce::testing::SmallTee()) + "]}\n");

  // Both an unknown ID and an empty ID answer 404 "Product not found."
  for (const char* path : {"catalog/product_gone", "catalog/"}) {
    got = api("GET", path, token);
    EXPECT_EQ(got.status, 404) << path;
    EXPECT_EQ(got.body, "{\"error\":\"not_found\",\"message\":\"Product not found.\"}\n");
  }
  // A path below a product ID matches no route and gets the unknown-endpoint error.
  got = api("GET", "catalog/product_tee/variants", token);
  EXPECT_EQ(got.status, 404);
  EXPECT_THAT(got.body, HasSubstr("Unknown editing endpoint."));
}

}  // namespace
}  // namespace tavermoss::web::editingtest
