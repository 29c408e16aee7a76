// The catalog pages and the catalog command, through the real handler over a real commerce
// store: what each command answers, what it writes (one audit row per change, none per
// refusal), and what the pages show.
#include "internal/web/backoffice/catalog.h"
#include "internal/web/backoffice/test_support.h"

#include "base/json/json.h"
#include "internal/commerceadmin/catalog.h"
#include "web/commerce/errors.h"
#include "web/commerce/sqlite/store.h"
#include "web/commerce/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tavermoss::web::backofficetest {
namespace {

using backoffice::adminCatalogID;
using backoffice::catalogMoney;
using commerceadmin::decodeCatalogJSON;
using commerceadmin::parseCatalogInt;
using ::testing::HasSubstr;
using ::testing::Not;

// Two store-manager users. The second lets TwoSavesFromOneRevision send a save from the same
// revision as a different actor.
inline constexpr std::string_view kManager = "user_store_mgr";
inline constexpr std::string_view kManager2 = "user_store_mg2";

// A JSON object of string members, plus raw members written as they stand.
std::string body(const std::vector<std::pair<std::string, std::string>>& members,
                 const std::vector<std::pair<std::string, std::string>>& raw = {}) {
  // String members are written first, then raw members exactly as given. A raw "false" therefore
  // becomes a JSON boolean, while the same text as a string member would arrive as the string
  // "false".
  base::json::Writer out;
  out.BeginObject();
  for (const auto& [k, v] : members) out.StringMember(k, v);
  for (const auto& [k, v] : raw) out.Key(k).RawValue(v);
  out.EndObject();
  return out.Bytes();
}

using Members = std::vector<std::pair<std::string, std::string>>;

// Builds a complete product command that passes every check. Options and customer fields travel as
// JSON text inside string members ("[]"), not as nested arrays. Only the action, product ID and
// slug vary between callers.
Members productMembers(std::string action, std::string id, std::string slug) {
  return {{"action", std::move(action)}, {"product_id", std::move(id)}, {"slug", std::move(slug)},
          {"kind", "physical"},          {"tax_code", "txcd_99999999"}, {"name", "Mug"},
          {"summary", "A mug"},          {"description", "Stoneware"},  {"inventory_mode", "finite"},
          {"options_json", "[]"},        {"customer_fields_json", "[]"}};
}

// Members with some replaced or added.
Members with(Members m, const Members& changes) {
  // Each change overwrites every member with that key, not just the first, and keeps the member's
  // position. A key not present is appended at the end. For example, with(kPrice,
  // {{"minimum_amount", ""}}) keeps the key but empties it, so the command still sees the member.
  for (const auto& [k, v] : changes) {
    bool found = false;
    for (auto& [mk, mv] : m) {
      if (mk == k) {
        mv = v;
        found = true;
      }
    }
    if (!found) m.emplace_back(k, v);
  }
  return m;
}

// Each test gets a fresh store seeded by seed(), an open handle on the same database for direct
// queries, and a fixture clock one hour past the seeded records.
class CatalogTest : public BackOfficeFixture {
 protected:
  void SetUp() override {
    BackOfficeFixture::SetUp();
    // A direct handle on the fixture's database file. It inserts the users and memberships the
    // handler checks, and counts or reads audit rows without going through the store.
    db_ = std::make_unique<platform::testing::Database>(cfg_.DatabasePath);
    for (auto user : {kManager, kManager2}) {
      db_->insertUser(user);
      db_->insertMember(platform::testing::kHomeOrganization, user, "store-manager");
    }
    // Runs only after both managers and their memberships exist in the database.
    build(commerce::Mode::Test);
    // The seeded records are made at T0; changes come an hour later.
    clock_.Set(commerce::testing::At(std::chrono::hours(1)));
    // Seeding comes after the clock moves, so the seed audit rows carry the later time. Tests
    // compare audit counts before and after a command, so these rows never affect an expectation.
    seed();
  }

  void TearDown() override {
    // The direct handle is closed before the base fixture tears down, the reverse of the order in
    // SetUp.
    db_.reset();
    BackOfficeFixture::TearDown();
  }

  // Valid only after build() has created state_.
  commerce::sqlite::Store& store() { return *state_->CommerceStore; }

  // Every call pre-increments seeded_, so seed audit IDs run audit_seed_1, audit_seed_2, and so
  // on, and never repeat within one fixture. The actor is kOwner, not a manager, which keeps the
  // manager's own audit rows distinguishable in the queries below.
  commerce::sqlite::AuditEvent audit(std::string_view type, std::string_view id) {
    return {.ID = "audit_seed_" + std::to_string(++seeded_),
            .OrganizationID = std::string(platform::testing::kHomeOrganization),
            .ActorUserID = std::string(kOwner),
            .Action = "catalog.seed",
            .ResourceType = std::string(type),
            .ResourceID = std::string(id),
            .Summary = "Seeded",
            .CreatedAt = clock_.Now()};
  }

  // The tee shirt (finite, a size option) with its small variant, stock and price; a
  // support product with a customer-set price; a stored product of the kind "service".
  void seed() {
    using namespace commerce::testing;
    // Each record is created before anything that refers to it: a product before its variant, and
    // a variant before its price and stock. A failed ASSERT returns from seed only, but as a fatal
    // failure during SetUp it makes gtest skip the test body.
    ASSERT_TRUE(store().CreateProductAudited(kCtx, TeeShirt(), audit("product", "product_tee")));
    ASSERT_TRUE(store().CreateVariantAudited(kCtx, SmallTee(), audit("variant", "variant_tee_small")));
    ASSERT_TRUE(store().CreatePriceAudited(kCtx, SmallTeePrice(), audit("price", "price_tee_small")));
    // Five on hand for the small variant; the product page shows this as "5 on hand · 0 reserved".
    ASSERT_TRUE(
        store().SetInventoryAudited(kCtx, "variant_tee_small", 5, T0(), audit("inventory", "variant_tee_small")));
    // The support product's price is used by cases that mix up which product a price or variant
    // belongs to.
    ASSERT_TRUE(store().CreateProductAudited(kCtx, Support(), audit("product", "product_support")));
    ASSERT_TRUE(store().CreatePriceAudited(kCtx, SupportPrice(), audit("price", "price_support")));
    // The command refuses kind "service" on create, so this product is stored directly. Tests then
    // check that updates, variants and prices aimed at an already stored service are all refused.
    commerce::Product service = Support();
    service.ID = "product_service";
    service.Slug = "service";
    service.Kind = "service";
    ASSERT_TRUE(store().CreateProductAudited(kCtx, service, audit("product", "product_service")));
    // A second tee price that is created and then retired. Retiring it again gives 409, and the
    // product page lists it as inactive with no retire form.
    commerce::Price inactive = SmallTeePrice();
    inactive.ID = "price_tee_old";
    ASSERT_TRUE(store().CreatePriceAudited(kCtx, inactive, audit("price", "price_tee_old")));
    ASSERT_TRUE(store().DeactivatePriceAudited(kCtx, "price_tee_old", audit("price", "price_tee_old")));
    // A physical product with unlimited inventory. Setting its stock is refused just as it is for
    // the unlimited support product.
    commerce::Product poster = TeeShirt();
    poster.ID = "product_poster";
    poster.Slug = "poster";
    poster.InventoryMode = "unlimited";
    ASSERT_TRUE(store().CreateProductAudited(kCtx, poster, audit("product", "product_poster")));
    // A made-to-order variant selecting size "large". Setting its stock is refused, and the
    // product page lists no stock for it. Because it selects "large", an update that drops that
    // value is refused.
    commerce::Variant made = SmallTee();
    made.ID = "variant_tee_made";
    made.SKU = "TEE-M";
    made.Name = "Made tee";
    made.Selections = {{"size", "large"}};
    made.Inventory = "made_to_order";
    ASSERT_TRUE(store().CreateVariantAudited(kCtx, made, audit("variant", "variant_tee_made")));
  }

  // Counts every audit row, seed rows included. If the query yields nothing the result is -1, so a
  // broken read shows up as a mismatch rather than as zero.
  std::int64_t audits() { return db_->one<std::int64_t>("SELECT COUNT(*) FROM commerce_audit_events").value_or(-1); }

  // A same-origin catalog command of user carrying the catalog token.
  Response mutate(std::string json, std::string_view user = kManager,
                  std::string_view contentType = "application/json") {
    // A request that passes every guard: a JSON content type, the fixture's own origin, and a CSRF
    // token bound to this user and the purpose "catalog-mutate". TheCallsGuard changes one of
    // these at a time.
    http::Request r = request("POST", "/admin/catalog/mutation", std::move(json), user);
    r.Header().Set("Content-Type", std::string(contentType));
    r.Header().Set("Origin", std::string(kOrigin));
    r.Header().Set("X-CSRF-Token", csrfOf(user, "catalog-mutate"));
    return serve(std::move(r));
  }

  // Sends no body and no extra headers. The method parameter lets tests send HEAD and POST to the
  // page addresses.
  Response page(std::string_view target, std::string_view user = kManager, std::string_view method = "GET") {
    return serve(request(method, target, {}, user));
  }

  std::unique_ptr<platform::testing::Database> db_;
  // The number of seed audit rows so far; it keeps audit() IDs unique.
  int seeded_ = 0;
};

// Returns the "error" member of a JSON answer, or a labelled fallback so a failed expectation
// prints what came back. For example, a plain "forbidden\n" body yields "(not json) forbidden\n".
std::string errorCode(const Response& got) {
  auto doc = base::json::Parse(got.body);
  if (!doc || !doc->Root().is_object()) return "(not json) " + got.body;
  const auto* code = doc->Root().as_object().if_contains("error");
  return code != nullptr && code->is_string() ? std::string(code->as_string()) : "(no code)";
}

// ---- the command's cases ----

struct commandCase {
  // Becomes the test's name after the sanitizing in INSTANTIATE_TEST_SUITE_P, so names must stay
  // unique once non-alphanumerics turn into underscores.
  std::string name;
  Members members;
  // Members written verbatim, such as customer_set as a JSON boolean or null.
  std::vector<std::pair<std::string, std::string>> raw{};
  // The expected HTTP status: 200 for success, 409 for a revision or ownership conflict, 422 for
  // failed field checks.
  int status;
};

// Updates the seeded tee at its stored revision 1 and makes it active, which needs a tax code. The
// options keep both "small", selected by variant_tee_small, and "large", selected by
// variant_tee_made. Cases derived from it change one thing at a time.
const Members kTeeUpdate = with(
    productMembers("update_product", "product_tee", "tee-shirt"),
    {{"revision", "1"},
     {"status", "active"},
     {"options_json",
      R"([{"id":"size","label":"Size","required":true,"values":[{"id":"small","label":"Small"},{"id":"large","label":"Large"}]}])"}});
// The currency arrives padded and upper-case and is stored as "eur". Amounts are strings, but
// customer_set is absent; each case must add it as a raw boolean (kFixed or true), or the command
// is refused.
const Members kPrice = {{"action", "create_price"}, {"product_id", "product_tee"}, {"price_id", "price_new_001"},
                        {"currency", " EUR "},      {"unit_amount", "1200"},       {"minimum_amount", "0"},
                        {"maximum_amount", "0"},    {"billing", "one_time"},       {"tax_behavior", "exclusive"}};
// A new tee variant selecting "large" of the tee's only option, with finite stock.
const Members kVariant = {{"action", "create_variant"},
                          {"product_id", "product_tee"},
                          {"variant_id", "variant_new_01"},
                          {"sku", "TEE-L"},
                          {"name", "Large tee"},
                          {"selections_json", R"({"size":"large"})"},
                          {"inventory_mode", "finite"}};
// stock_id names what is counted: either a variant (here the small tee) or the product itself.
const Members kStock = {
    {"action", "set_inventory"}, {"product_id", "product_tee"}, {"stock_id", "variant_tee_small"}, {"on_hand", "9"}};
// The raw JSON boolean false for customer_set, marking a fixed price.
const std::pair<std::string, std::string> kFixed{"customer_set", "false"};

std::vector<commandCase> commandCases() {
  // 32766 spaces. "[" + big + "]" is exactly 32768 bytes and is accepted, while "[ " + big + "]"
  // is 32769 bytes and refused, which pins the options text limit at 32768 bytes.
  const std::string big(32768 - 2, ' ');
  return {
      {"create", productMembers("create_product", "product_mug", "mug"), {}, 200},
      {"action is case-sensitive", productMembers("Create_Product", "product_mug", "mug"), {}, 422},
      {"action is trimmed", productMembers("  create_product \t", "product_mug", "mug"), {}, 200},
      {"unknown action", productMembers("delete_product", "product_mug", "mug"), {}, 422},
      {"empty options", with(productMembers("create_product", "product_mug", "mug"), {{"options_json", ""}}), {}, 422},
      {"null options",
       with(productMembers("create_product", "product_mug", "mug"), {{"options_json", "null"}}),
       {},
       200},
      {"options then other text",
       with(productMembers("create_product", "product_mug", "mug"), {{"options_json", "[] x"}}),
       {},
       422},
      {"options of 32768 bytes",
       with(productMembers("create_product", "product_mug", "mug"), {{"options_json", "[" + big + "]"}}),
       {},
       200},
      {"options of 32769 bytes",
       with(productMembers("create_product", "product_mug", "mug"), {{"options_json", "[ " + big + "]"}}),
       {},
       422},
      {"option with unknown member",
       with(productMembers("create_product", "product_mug", "mug"),
            {{"options_json", R"([{"id":"size","label":"Size","values":[{"id":"s","label":"S"}],"colour":"red"}])"}}),
       {},
       422},
      {"missing customer fields",
       with(productMembers("create_product", "product_mug", "mug"), {{"customer_fields_json", ""}}),
       {},
       422},
      {"kind service", with(productMembers("create_product", "product_mug", "mug"), {{"kind", "service"}}), {}, 422},
      {"support with finite stock",
       with(productMembers("create_product", "product_mug", "mug"), {{"kind", "support"}}),
       {},
       422},
      {"support unlimited",
       with(productMembers("create_product", "product_mug", "mug"),
            {{"kind", "support"}, {"inventory_mode", "unlimited"}}),
       {},
       200},
      {"bad slug", productMembers("create_product", "product_mug", "Mug Slug"), {}, 422},
      {"update", kTeeUpdate, {}, 200},
      {"update revision 0", with(kTeeUpdate, {{"revision", "0"}}), {}, 422},
      {"update revision 1000000000", with(kTeeUpdate, {{"revision", "1000000000"}}), {}, 422},
      {"update revision +1", with(kTeeUpdate, {{"revision", " +1 "}}), {}, 200},
      {"update older revision", with(kTeeUpdate, {{"revision", "2"}}), {}, 409},
      {"update another kind", with(kTeeUpdate, {{"kind", "support"}, {"inventory_mode", "unlimited"}}), {}, 409},
      {"update missing product", with(kTeeUpdate, {{"product_id", "product_gone"}}), {}, 409},
      {"update active without tax code", with(kTeeUpdate, {{"tax_code", ""}}), {}, 422},
      {"update adds an option under variants",
       with(
           kTeeUpdate,
           {{"options_json",
             R"([{"id":"size","label":"Size","values":[{"id":"small","label":"S"},{"id":"large","label":"L"}]},{"id":"fit","label":"Fit","values":[{"id":"slim","label":"Slim"}]}])"}}),
       {},
       422},
      {"update drops a selected value",
       with(kTeeUpdate, {{"options_json", R"([{"id":"size","label":"Size","values":[{"id":"large","label":"L"}]}])"}}),
       {},
       422},
      {"update of a stored service",
       with(kTeeUpdate, {{"product_id", "product_service"},
                         {"kind", "service"},
                         {"slug", "service"},
                         {"inventory_mode", "unlimited"}}),
       {},
       422},
      {"create variant", kVariant, {}, 200},
      {"variant selecting no value", with(kVariant, {{"selections_json", "{}"}}), {}, 422},
      {"variant with empty selections text", with(kVariant, {{"selections_json", ""}}), {}, 422},
      {"variant of a missing product", with(kVariant, {{"product_id", "product_gone"}}), {}, 422},
      {"variant of a stored service",
       with(kVariant, {{"product_id", "product_service"}, {"selections_json", "{}"}}),
       {},
       422},
      {"update variant of another product",
       {{"action", "update_variant"},
        {"product_id", "product_support"},
        {"variant_id", "variant_tee_small"},
        {"revision", "1"},
        {"sku", "X"},
        {"name", "X"},
        {"selections_json", "{}"},
        {"inventory_mode", "finite"},
        {"status", "draft"}},
       {},
       409},
      {"update variant",
       {{"action", "update_variant"},
        {"product_id", "product_tee"},
        {"variant_id", "variant_tee_small"},
        {"revision", "1"},
        {"sku", "TEE-S"},
        {"name", "Small"},
        {"selections_json", R"({"size":"small"})"},
        {"inventory_mode", "finite"},
        {"status", "active"}},
       {},
       200},
      {"fixed price", kPrice, {kFixed}, 200},
      {"price without customer_set", kPrice, {}, 422},
      {"price with null customer_set", kPrice, {{"customer_set", "null"}}, 422},
      {"price without bounds", with(kPrice, {{"minimum_amount", ""}}), {kFixed}, 422},
      {"customer-set price",
       with(kPrice, {{"unit_amount", "0"}, {"minimum_amount", "500"}, {"maximum_amount", "10000"}}),
       {{"customer_set", "true"}},
       200},
      {"price of a missing product", with(kPrice, {{"product_id", "product_gone"}}), {kFixed}, 422},
      {"price of another product's variant",
       with(kPrice, {{"product_id", "product_support"}, {"variant_id", "variant_tee_small"}}),
       {kFixed},
       422},
      {"price of a stored service", with(kPrice, {{"product_id", "product_service"}}), {kFixed}, 422},
      {"price of a variant", with(kPrice, {{"variant_id", "variant_tee_small"}}), {kFixed}, 200},
      {"retire price",
       {{"action", "deactivate_price"}, {"product_id", "product_tee"}, {"price_id", "price_tee_small"}},
       {},
       200},
      {"retire retired price",
       {{"action", "deactivate_price"}, {"product_id", "product_tee"}, {"price_id", "price_tee_old"}},
       {},
       409},
      {"retire another product's price",
       {{"action", "deactivate_price"}, {"product_id", "product_support"}, {"price_id", "price_tee_small"}},
       {},
       409},
      {"stock of a finite variant", kStock, {}, 200},
      {"stock -1", with(kStock, {{"on_hand", "-1"}}), {}, 422},
      {"stock of an unlimited product",
       with(kStock, {{"product_id", "product_support"}, {"stock_id", "product_support"}}),
       {},
       422},
      {"stock of a physical unlimited product",
       with(kStock, {{"product_id", "product_poster"}, {"stock_id", "product_poster"}}),
       {},
       422},
      {"stock of a made-to-order variant", with(kStock, {{"stock_id", "variant_tee_made"}}), {}, 422},
      {"stock of a missing product", with(kStock, {{"product_id", "product_gone"}}), {}, 422},
      {"stock of the finite product itself", with(kStock, {{"stock_id", "product_tee"}}), {}, 200},
  };
}

// Each case on a catalog of its own.
class CatalogCommandTest : public CatalogTest, public ::testing::WithParamInterface<commandCase> {};

// gtest runs SetUp for every parameter, so each case starts from the same seeded catalog, and no
// case can see another's writes.
TEST_P(CatalogCommandTest, AnswersByItsChecks) {
  const commandCase& c = GetParam();
  const std::int64_t before = audits();
  const Response got = mutate(body(c.members, c.raw));
  EXPECT_EQ(got.status, c.status) << got.body;
  // Every answer, success or refusal, carries the no-store header.
  EXPECT_EQ(got.header.Get("Cache-Control"), "private, no-store");
  // On success the location points to the command's product page, and exactly one audit row is
  // added. Stock commands also redirect by product_id, not stock_id. If product_id appeared twice,
  // the loop would keep the last value.
  if (c.status == 200) {
    EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
    std::string product;
    for (const auto& [k, v] : c.members) {
      if (k == "product_id") product = v;
    }
    // For example, the "create" case answers {"location":"/admin/catalog/product_mug/"} followed
    // by a newline.
    EXPECT_EQ(got.body, "{\"location\":\"/admin/catalog/" + product + "/\"}\n");
    EXPECT_EQ(audits(), before + 1);
    return;
  }
  // A refusal writes no audit row.
  EXPECT_EQ(audits(), before);
  // All 409s share one body, and so do all 422s, whatever check failed. The case name is the only
  // record of which rule a case exercises.
  if (c.status == 409) {
    EXPECT_EQ(got.body,
              "{\"error\":\"revision_conflict\",\"message\":\"The catalog changed. Reload its current revision "
              "before saving.\"}\n");
  } else {
    EXPECT_EQ(got.body,
              "{\"error\":\"invalid_input\",\"message\":\"Check the catalog fields, product tax code, and variant "
              "selections.\"}\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CatalogCommandTest, ::testing::ValuesIn(commandCases()),
                         [](const ::testing::TestParamInfo<commandCase>& info) {
                           std::string name;
                           // Test names allow only letters, digits and underscores. For example,
                           // "update revision +1" becomes "update_revision__1".
                           for (char ch : info.param.name)
                             name.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
                           return name;
                         });

TEST_F(CatalogTest, WhatASuccessfulCommandWrites) {
  // The command asks for status "active", yet a created product is stored as a draft at revision
  // 1. Its creation time is the fixture clock, one hour past the seed.
  ASSERT_EQ(mutate(body(with(productMembers("create_product", "product_mug", "mug"), {{"status", "active"}}))).status,
            200);
  auto mug = store().ProductByID(kCtx, "product_mug");
  ASSERT_TRUE(mug);
  EXPECT_EQ(mug->Status, "draft");
  EXPECT_EQ(mug->Revision, 1);
  EXPECT_EQ(mug->CreatedAt, clock_.Now());
  // The audit row for the new product names the manager who sent the command, not the seed's
  // owner.
  auto row = db_->one<std::string, std::string, std::string, std::string, std::string>(
      "SELECT actor_user_id, action, resource_type, resource_id, summary FROM commerce_audit_events "
      "WHERE resource_id='product_mug'");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, std::make_tuple(std::string(kManager), std::string("catalog.product.create"), std::string("product"),
                                  std::string("product_mug"), std::string("Draft catalog product created")));

  // A lower-cased, trimmed currency; the price is active.
  ASSERT_EQ(mutate(body(kPrice, {kFixed})).status, 200);
  auto price = store().PriceByID(kCtx, "price_new_001");
  ASSERT_TRUE(price);
  // Trimmed and lower-cased from " EUR "; a new price is stored active.
  EXPECT_EQ(price->Currency, "eur");
  EXPECT_TRUE(price->Active);

  ASSERT_EQ(mutate(body(kStock)).status, 200);
  auto stock = store().InventoryByStockID(kCtx, "variant_tee_small");
  ASSERT_TRUE(stock);
  // Replaces the seeded count of 5 with 9.
  EXPECT_EQ(stock->OnHand, 9);
  // Filtering on action and actor picks the manager's inventory row and skips the seed's inventory
  // row.
  auto summary = db_->one<std::string>(
      "SELECT summary FROM commerce_audit_events WHERE action='catalog.inventory.set' AND actor_user_id=?", kManager);
  EXPECT_EQ(summary.value_or(""), "Finite inventory count updated");
}

TEST_F(CatalogTest, StockCannotFallBelowWhatOrdersHold) {
  // A pending order holding 3 of the tee. Its timestamps are set to the fixture clock, floored to
  // whole seconds.
  commerce::Order order = commerce::testing::PendingOrder("order_hold_01", {commerce::testing::TeeLine(3)});
  order.CreatedAt = order.UpdatedAt = std::chrono::floor<std::chrono::seconds>(clock_.Now());
  // The reservation holds stock for 30 minutes.
  ASSERT_TRUE(store().CreateOrderAndReserve(kCtx, std::chrono::minutes(30), order));
  const std::int64_t before = audits();
  // 2 on hand is below the 3 reserved, so the command answers 409 and writes nothing. 3 equals the
  // reservation and is accepted, so on-hand may not drop below what orders hold.
  EXPECT_EQ(mutate(body(with(kStock, {{"on_hand", "2"}}))).status, 409);
  EXPECT_EQ(audits(), before);
  EXPECT_EQ(mutate(body(with(kStock, {{"on_hand", "3"}}))).status, 200);
  EXPECT_EQ(audits(), before + 1);
}

TEST_F(CatalogTest, TwoSavesFromOneRevision) {
  // Both saves claim revision 1. The first moves the product to revision 2, so the second, from
  // another manager, conflicts.
  EXPECT_EQ(mutate(body(kTeeUpdate), kManager).status, 200);
  EXPECT_EQ(mutate(body(with(kTeeUpdate, {{"name", "Other"}})), kManager2).status, 409);
  EXPECT_EQ(store().ProductByID(kCtx, "product_tee")->Revision, 2);
  // The stored name is "Mug" from the first save; the second save's "Other" never landed.
  EXPECT_EQ(store().ProductByID(kCtx, "product_tee")->Name, "Mug");
}

// Each command passes the field checks but collides in the store: a slug already in use, a product
// ID already in use, and an update taking the support product's slug. All three answer a
// plain-text 500 and add no audit row.
TEST_F(CatalogTest, TakenIdentifiersAndSlugsAreInternalErrors) {
  const std::int64_t before = audits();
  for (const Members& m :
       {productMembers("create_product", "product_mug", "tee-shirt"),
        productMembers("create_product", "product_tee", "fresh-slug"), with(kTeeUpdate, {{"slug", "support"}})}) {
    const Response got = mutate(body(m));
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, "internal server error\n");
  }
  EXPECT_EQ(audits(), before);
}

TEST_F(CatalogTest, BodiesThatCannotBeRead) {
  const std::string valid = body(productMembers("create_product", "product_mug", "mug"));
  // Pads a valid body with white space before its closing brace to exactly n bytes.
  auto sized = [&valid](std::size_t n) {
    std::string b = valid;
    b.insert(b.size() - 1, std::string(n - b.size(), ' '));
    return b;
  };
  // kPrice without unit_amount, so a raw numeric unit_amount can be added without sending the key
  // twice.
  Members withoutAmount;
  for (const auto& m : kPrice) {
    if (m.first != "unit_amount") withoutAmount.push_back(m);
  }
  struct readCase {
    std::string name, body, contentType;
    int status;
  };
  // Read failures answer 400 with their own message, unlike the 422 of failed field checks. The
  // content type must be exactly application/json, with no parameters. The size limit is 98304
  // bytes. Members must have the expected JSON types, unknown members and trailing data are
  // refused, and the document must be complete.
  const std::vector<readCase> cases = {
      {"charset", valid, "application/json; charset=utf-8", 400},
      {"form", valid, "application/x-www-form-urlencoded", 400},
      {"98305 bytes", sized(98305), "application/json", 400},
      {"98304 bytes", sized(98304), "application/json", 200},
      {"number amount", body(withoutAmount, {kFixed, {"unit_amount", "100"}}), "application/json", 400},
      {"string customer_set", body(kPrice, {{"customer_set", "\"true\""}}), "application/json", 400},
      {"unknown member", body(kPrice, {kFixed, {"price", "\"1\""}}), "application/json", 400},
      {"trailing data", valid + "{}", "application/json", 400},
      {"malformed", "{\"action\":", "application/json", 400},
  };
  // All cases share one fixture. Only the 98304-byte case succeeds, creating product_mug once, so
  // no later case collides with it.
  for (const readCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = audits();
    const Response got = mutate(c.body, kManager, c.contentType);
    EXPECT_EQ(got.status, c.status) << got.body;
    // Only refusals are checked for their body and audit count.
    if (c.status == 400) {
      EXPECT_EQ(got.body, "{\"error\":\"invalid_input\",\"message\":\"The catalog fields are invalid.\"}\n");
      EXPECT_EQ(audits(), before);
    }
  }
}

TEST_F(CatalogTest, TheCallsGuard) {
  const std::string valid = body(productMembers("create_product", "product_mug", "mug"));
  // The method first, before anybody is asked for.
  Response got = serve(request("GET", "/admin/catalog/mutation"));
  EXPECT_EQ(got.status, 405);
  EXPECT_EQ(got.header.Get("Allow"), "POST");

  got = serve(request("POST", "/admin/catalog/mutation", valid));
  EXPECT_EQ(got.status, 401);
  EXPECT_EQ(got.body, "authentication required\n");

  // kAuthor is not given the store-manager membership in SetUp, so the plain-text 403 comes from
  // the role check.
  got = mutate(valid, kAuthor);
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(got.body, "forbidden\n");

  http::Request r = request("POST", "/admin/catalog/mutation", valid, kManager);
  r.Header().Set("Content-Type", "application/json");
  r.Header().Set("Origin", std::string(kOrigin));
  // A valid token for another purpose is refused with the JSON csrf error. The next request shows
  // that the right token from a foreign origin is refused the same way.
  r.Header().Set("X-CSRF-Token", csrfOf(kManager, "content-publish"));
  got = serve(std::move(r));
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(errorCode(got), "csrf");

  r = request("POST", "/admin/catalog/mutation", valid, kManager);
  r.Header().Set("Content-Type", "application/json");
  r.Header().Set("Origin", "https://elsewhere.example");
  r.Header().Set("X-CSRF-Token", csrfOf(kManager, "catalog-mutate"));
  got = serve(std::move(r));
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(errorCode(got), "csrf");
  // None of the refused requests created the product.
  EXPECT_FALSE(store().ProductByID(kCtx, "product_mug"));
}

// ---- the pages ----

TEST_F(CatalogTest, IndexListsProductsAndProposesIdentifiers) {
  Response got = page("/admin/catalog/");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(got.header.Get("Cache-Control"), "private, no-store");
  EXPECT_THAT(got.body, HasSubstr("<title>Catalog administration \xE2\x80\x94 Ferrolin</title>"));
  EXPECT_THAT(got.body, HasSubstr("Private commerce \xC2\xB7 test mode"));
  EXPECT_THAT(got.body, HasSubstr("<a href=\"/admin/catalog/product_tee/\">Tee shirt</a>"));
  // The page embeds the user's catalog-mutate token for the client to send back in X-CSRF-Token.
  EXPECT_THAT(got.body, HasSubstr("data-csrf-token=\"" + csrfOf(kManager, "catalog-mutate") + "\""));
  EXPECT_THAT(got.body,
              HasSubstr("<form class=\"account-form\" data-catalog-mutation data-action=\"create_product\">"));
  // The seeded tee is listed with its slug, its revision and its stored time in UTC.
  EXPECT_THAT(got.body, HasSubstr("<code>tee-shirt</code> \xC2\xB7 revision 1 \xC2\xB7 2026-03-01 10:00 UTC"));
  // Takes the 32 characters after the first product_id value attribute: "product_" plus 24,
  // matching the pattern below. If the attribute is missing, it returns an empty string.
  const auto proposed = [](const std::string& html) {
    const std::string marker = "name=\"product_id\" value=\"";
    const auto at = html.find(marker);
    return at == std::string::npos ? std::string() : html.substr(at + marker.size(), 32);
  };
  const std::string first = proposed(got.body);
  EXPECT_THAT(first, ::testing::MatchesRegex("product_[A-Za-z0-9_-]{24}"));
  // A second load proposes a different identifier, so each page view generates a fresh one.
  EXPECT_NE(proposed(page("/admin/catalog/").body), first);

  // HEAD answers the same status with an empty body.
  got = page("/admin/catalog/", kManager, "HEAD");
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body.empty());
}

TEST_F(CatalogTest, ProductPageShowsVariantsPricesAndStock) {
  const Response got = page("/admin/catalog/product_tee/");
  ASSERT_EQ(got.status, 200);
  const std::string& html = got.body;
  EXPECT_THAT(html, HasSubstr("<h1 id=\"catalog-heading\">Tee shirt.</h1>"));
  // The kind is carried in a hidden input, not an editable field.
  EXPECT_THAT(html, HasSubstr("<input type=\"hidden\" name=\"kind\" value=\"physical\">"));
  EXPECT_THAT(html, HasSubstr("<option value=\"active\" selected>Active</option>"));
  // Selections are shown as JSON text with quotes escaped as &#34;.
  EXPECT_THAT(html, HasSubstr("{&#34;size&#34;:&#34;small&#34;}"));
  // The active price can be retired; the retired one cannot.
  EXPECT_THAT(html, HasSubstr("<h3>25.00 EUR</h3>"));
  EXPECT_THAT(html, HasSubstr("active \xC2\xB7 one_time \xC2\xB7 tax exclusive"));
  EXPECT_THAT(html, HasSubstr("<code>price_tee_small</code> \xC2\xB7 variant <code>variant_tee_small</code>"));
  EXPECT_THAT(html, HasSubstr("inactive \xC2\xB7 one_time"));
  // No form carries the retired price's ID, while the active price has a form with its price_id.
  EXPECT_EQ(html.find("value=\"price_tee_old\""), std::string::npos);
  EXPECT_THAT(html, HasSubstr("name=\"price_id\" value=\"price_tee_small\""));
  // Only the finite variant's counted stock; the product's own was never set.
  EXPECT_THAT(html, HasSubstr("<h3>Small tee</h3>\n<p>5 on hand \xC2\xB7 0 reserved</p>"));
  // The product's own stock was never set, so it has no stock block.
  EXPECT_EQ(html.find("<h3>Tee shirt</h3>"), std::string::npos);
  // The made-to-order variant has no counted stock, so it is not listed.
  EXPECT_EQ(html.find("<code>variant_tee_made</code> \xC2\xB7"), std::string::npos);
  // The tax mode is empty in this fixture's configuration.
  EXPECT_THAT(html, HasSubstr("Current tax mode: <code></code>."));

  // The final slash may be missing.
  const Response slashless = page("/admin/catalog/product_tee");
  EXPECT_EQ(slashless.status, 200);
  EXPECT_THAT(slashless.body, HasSubstr("<h1 id=\"catalog-heading\">Tee shirt.</h1>"));
}

TEST_F(CatalogTest, ProductAddressesThatFindNothing) {
  // In order: a doubled slash, an unknown ID, an ID starting with an underscore, a nested path,
  // and a two-letter ID. Each answers 404.
  for (const char* target : {"/admin/catalog/product_tee//", "/admin/catalog/product_gone/", "/admin/catalog/_tee/",
                             "/admin/catalog/a/b/", "/admin/catalog/ab/"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(page(target).status, 404);
  }
  // An anonymous page request is redirected to the login page, whereas the anonymous command
  // answered 401.
  Response got = serve(request("GET", "/admin/catalog/product_tee/"));
  EXPECT_EQ(got.status, 302);
  EXPECT_EQ(got.header.Get("Location"), "/login/");
  EXPECT_EQ(page("/admin/catalog/product_tee/", kAuthor).status, 403);
  EXPECT_EQ(page("/admin/catalog/", kAuthor).status, 403);
  // Pages accept only GET and HEAD.
  got = serve(request("POST", "/admin/catalog/product_tee/", {}, kManager));
  EXPECT_EQ(got.status, 405);
  EXPECT_EQ(got.header.Get("Allow"), "GET, HEAD");
}

TEST_F(CatalogTest, ShownValuesStayEscaped) {
  commerce::Product p = commerce::testing::TeeShirt();
  p.ID = "product_odd";
  p.Slug = "odd";
  // Markup in the name and a closing textarea tag in the description must both reach the page as
  // text.
  p.Name = "<b>Bold</b> & co";
  p.Description = "before</textarea><script>alert(1)</script>";
  // Empty options are rendered as "null", which the "null options" case shows the command accepts
  // back.
  p.Options = {};
  // Stored directly, bypassing the command's checks, so values the command might refuse can still
  // reach the page.
  ASSERT_TRUE(store().CreateProductAudited(kCtx, p, audit("product", "product_odd")));
  const std::string index = page("/admin/catalog/").body;
  EXPECT_THAT(index, HasSubstr("&lt;b&gt;Bold&lt;/b&gt; &amp; co</a>"));
  EXPECT_THAT(index, Not(HasSubstr("<b>Bold</b>")));
  const std::string html = page("/admin/catalog/product_odd/").body;
  EXPECT_THAT(html, HasSubstr("<h1 id=\"catalog-heading\">&lt;b&gt;Bold&lt;/b&gt; &amp; co.</h1>"));
  // The name appears escaped in the index link, the heading and the input value.
  EXPECT_THAT(html, HasSubstr("value=\"&lt;b&gt;Bold&lt;/b&gt; &amp; co\""));
  EXPECT_THAT(html, HasSubstr("before&lt;/textarea&gt;&lt;script&gt;alert(1)&lt;/script&gt;</textarea>"));
  EXPECT_THAT(html, Not(HasSubstr("<script>alert")));
  // No options: the text the form sends back unchanged.
  EXPECT_THAT(html, HasSubstr("rows=\"7\">null</textarea>"));
}

TEST_F(CatalogTest, PriceAmounts) {
  // A customer-set price bounded by 500 and 10000 minor units is shown as the range 5.00 to 100.00
  // EUR, with the two ends joined.
  ASSERT_EQ(mutate(body(with(kPrice, {{"unit_amount", "0"}, {"minimum_amount", "500"}, {"maximum_amount", "10000"}}),
                        {{"customer_set", "true"}}))
                .status,
            200);
  EXPECT_THAT(page("/admin/catalog/product_tee/").body, HasSubstr("<h3>5.00\xE2\x80\x93"
                                                                  "100.00 EUR</h3>"));
  struct moneyCase {
    std::int64_t amount;
    std::string text;
  };
  // catalogMoney divides minor units by 100 and always shows two decimals: 5 gives 0.05 and 1250
  // gives 12.50. 999999999 is the largest value parseCatalogInt accepts.
  for (const moneyCase& c :
       std::vector<moneyCase>{{0, "0.00"}, {5, "0.05"}, {1250, "12.50"}, {999999999, "9999999.99"}}) {
    EXPECT_EQ(catalogMoney(c.amount), c.text);
  }
}

// ---- the small parsers ----

TEST(CatalogParsers, Integers) {
  struct intCase {
    std::string text;
    std::int64_t minimum;
    std::optional<std::int64_t> want;
  };
  // Surrounding white space is trimmed and one leading plus sign is allowed. The minimum is
  // inclusive, so "0" passes with minimum 0 and fails with 1. 999999999 is the largest accepted
  // value. Decimals, doubled signs, trailing letters, empty text and values too large for 64 bits
  // are all refused.
  const std::vector<intCase> cases = {
      {"12", 0, 12},
      {" 7 ", 1, 7},
      {"+7", 1, 7},
      {"0", 0, 0},
      {"0", 1, std::nullopt},
      {"-1", 0, std::nullopt},
      {"999999999", 1, 999999999},
      {"1000000000", 0, std::nullopt},
      {"", 0, std::nullopt},
      {"1.5", 0, std::nullopt},
      {"+-1", 0, std::nullopt},
      {"12a", 0, std::nullopt},
      {"99999999999999999999", 0, std::nullopt},
  };
  for (const intCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseCatalogInt(c.text, c.minimum);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      // Every refusal carries ErrInvalidValue, whichever rule failed.
      EXPECT_TRUE(got.error().Is(commerce::ErrInvalidValue));
    }
  }
}

TEST(CatalogParsers, Documents) {
  // decodeCatalogJSON picks its schema from the type of the target it is given.
  std::vector<commerce::Option> options;
  // White space around the document is accepted.
  EXPECT_TRUE(decodeCatalogJSON(R"( [{"id":"size","label":"Size","required":true,"values":[{"id":"s","label":"S"}]}] )",
                                options));
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0].Values[0].ID, "s");
  // "null" decodes to an empty list and clears the one option decoded just before.
  EXPECT_TRUE(decodeCatalogJSON("null", options));
  EXPECT_TRUE(options.empty());
  // An object where an array is expected, or a number where an ID string is expected, fails.
  EXPECT_FALSE(decodeCatalogJSON("{}", options));
  EXPECT_FALSE(decodeCatalogJSON(R"([{"id":1}])", options));

  std::vector<commerce::CustomerField> fields;
  EXPECT_TRUE(decodeCatalogJSON(
      R"([{"id":"note","label":"Note","kind":"text","required":false,"max_bytes":40,"choices":[]}])", fields));
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].MaxBytes, 40);
  // max_bytes must be an integer, so 1.5 is refused.
  EXPECT_FALSE(decodeCatalogJSON(R"([{"max_bytes":1.5}])", fields));

  std::map<std::string, std::string> selections;
  EXPECT_TRUE(decodeCatalogJSON(R"({"size":"s"})", selections));
  EXPECT_EQ(selections.at("size"), "s");
  // Selections must map strings to strings. Duplicate keys and empty text are refused.
  EXPECT_FALSE(decodeCatalogJSON(R"({"size":1})", selections));
  EXPECT_FALSE(decodeCatalogJSON(R"({"a":"1","a":"2"})", selections));
  EXPECT_FALSE(decodeCatalogJSON("", selections));
}

TEST(CatalogParsers, ProductAddresses) {
  // The trailing slash is optional. An ID may begin with a digit and contain dots, colons and
  // hyphens.
  EXPECT_EQ(adminCatalogID("/admin/catalog/product_tee/").value_or(""), "product_tee");
  EXPECT_EQ(adminCatalogID("/admin/catalog/product_tee").value_or(""), "product_tee");
  EXPECT_EQ(adminCatalogID("/admin/catalog/9a.b:c-d/").value_or(""), "9a.b:c-d");
  // Refused: no ID, a doubled slash, an ID starting with a hyphen, and a nested path.
  for (const char* path : {"/admin/catalog/", "/admin/catalog/x//", "/admin/catalog/-ab/", "/admin/catalog/a/b"}) {
    EXPECT_FALSE(adminCatalogID(path)) << path;
  }
  // 128 characters is the longest ID accepted; 129 is refused.
  EXPECT_FALSE(adminCatalogID("/admin/catalog/" + std::string(129, 'a')));
  EXPECT_TRUE(adminCatalogID("/admin/catalog/" + std::string(128, 'a')));
}

}  // namespace
}  // namespace tavermoss::web::backofficetest
