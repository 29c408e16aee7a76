/*
 * Exercises the store's catalog reads and audited writes against a seeded database. Argument
 * checks run on a closed store, so only refusals made before the database show up. Reads are
 * compared with the seeded fixtures in their stated orders, and rows edited by raw SQL show that
 * records breaking their rules are reported rather than returned. Writes are checked for revision
 * steps, uniqueness, ownership of variants and prices, one-time price deactivation and stock never
 * set below its reserved units, each refusal going through ExpectRefusedUnchanged.
 */
#include "web/commerce/sqlite/test_support.h"

#include <gmock/gmock.h>

namespace tavermoss::commerce::sqlite {
namespace {

using namespace testing;
using ::testing::HasSubstr;

class CatalogStoreTest : public StoreTest {};

TEST_F(CatalogStoreTest, ListLimitsAndEmptyKeysAreRefusedBeforeTheDatabase) {
  SeedCatalog();
  // A closed store answers its closed error to anything that reaches the database.
  ASSERT_TRUE(S().Close());
  const struct {
    std::string name;
    std::function<std::string()> call;
    std::string want;
  } cases[] = {
      {"products limit 0", [&] { return Outcome(S().Products(kCtx, 0)); }, kInvalid},
      {"products limit 501", [&] { return Outcome(S().Products(kCtx, 501)); }, kInvalid},
      {"active products limit -1", [&] { return Outcome(S().ActiveProducts(kCtx, -1)); }, kInvalid},
      {"variants without product", [&] { return Outcome(S().VariantsForProduct(kCtx, "", 10)); }, kInvalid},
      {"variants limit 501", [&] { return Outcome(S().VariantsForProduct(kCtx, "product_tee", 501)); }, kInvalid},
      {"prices without product", [&] { return Outcome(S().PricesForProduct(kCtx, "", 10)); }, kInvalid},
      {"prices limit 0", [&] { return Outcome(S().PricesForProduct(kCtx, "product_tee", 0)); }, kInvalid},
      {"stock without identifier", [&] { return Outcome(S().InventoryByStockID(kCtx, "")); }, kInvalid},
      {"products limit 500 reaches the database", [&] { return Outcome(S().Products(kCtx, 500)); },
       "sqlite: database is closed"},
  };
  // The last case gets the closed error, which shows that a limit of 500 passes the bound and
  // reaches the database.
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.want) << c.name;
}

TEST_F(CatalogStoreTest, ReadsGiveBackWhatWasWrittenInTheStatedOrder) {
  SeedCatalog();
  Product draft = commerce::testing::Support();
  draft.ID = "product_draft";
  draft.Slug = "draft-thing";
  draft.Status = "draft";
  // Created and updated an hour after the seeded products, so it is the newest change.
  draft.CreatedAt = draft.UpdatedAt = At(1h);
  ASSERT_TRUE(S().CreateProductAudited(kCtx, draft, Audit("product", "product_draft", "catalog.product.create")));

  auto all = S().Products(kCtx, 10);
  ASSERT_TRUE(all) << all.error().Message();
  // Three products: the two seeded ones and the draft.
  ASSERT_EQ(all->size(), 3u);
  // Newest change first, ties by identifier.
  EXPECT_EQ((*all)[0].ID, "product_draft");
  EXPECT_EQ((*all)[1].ID, "product_support");
  EXPECT_EQ((*all)[2].ID, "product_tee");
  EXPECT_EQ((*all)[2], commerce::testing::TeeShirt());

  auto active = S().ActiveProducts(kCtx, 10);
  ASSERT_TRUE(active);
  // The draft is left out of the active list.
  ASSERT_EQ(active->size(), 2u);
  EXPECT_EQ((*active)[0].ID, "product_support");

  EXPECT_EQ(S().ProductBySlug(kCtx, "tee-shirt").value(), commerce::testing::TeeShirt());
  EXPECT_EQ(S().VariantByID(kCtx, "variant_tee_small").value(), commerce::testing::SmallTee());
  EXPECT_EQ(S().PriceByID(kCtx, "price_support").value(), commerce::testing::SupportPrice());
  EXPECT_EQ(S().VariantsForProduct(kCtx, "product_tee", 5).value(),
            std::vector<Variant>{commerce::testing::SmallTee()});
  EXPECT_EQ(S().PricesForProduct(kCtx, "product_tee", 5).value(),
            std::vector<Price>{commerce::testing::SmallTeePrice()});
  // The seeded stock has 5 units on hand, none reserved, counted at T0.
  EXPECT_EQ(S().InventoryByStockID(kCtx, "variant_tee_small").value(),
            (Inventory{.StockID = "variant_tee_small", .OnHand = 5, .Reserved = 0, .UpdatedAt = T0()}));
}

TEST_F(CatalogStoreTest, MissingRowsAreNotFound) {
  SeedCatalog();
  const struct {
    std::string name;
    std::function<std::string()> call;
  } cases[] = {
      {"product by unknown slug", [&] { return Outcome(S().ProductBySlug(kCtx, "no-such-thing")); }},
      {"product by empty slug", [&] { return Outcome(S().ProductBySlug(kCtx, "")); }},
      {"product by identifier", [&] { return Outcome(S().ProductByID(kCtx, "product_none")); }},
      {"variant", [&] { return Outcome(S().VariantByID(kCtx, "variant_none")); }},
      {"price", [&] { return Outcome(S().PriceByID(kCtx, "")); }},
      {"stock never counted", [&] { return Outcome(S().InventoryByStockID(kCtx, "product_support")); }},
  };
  // Each missing row, including lookups by an empty slug or an empty price identifier, is reported
  // as not found.
  for (const auto& c : cases) EXPECT_EQ(c.call(), kNotFound) << c.name;
  // Listing variants of an unknown product is an empty success, not not found.
  EXPECT_EQ(Outcome(S().VariantsForProduct(kCtx, "product_none", 5)), "ok");
}

// A row edited behind the store's back is reported, never handed out, and fails any list
// it would be part of.
TEST_F(CatalogStoreTest, StoredRecordsFailingTheirRulesAreNeverHandedOut) {
  // wantSingle is what a single read answers and want is what the list answers, since they can
  // differ.
  const struct {
    std::string name;
    std::string edit;
    std::function<std::string()> single;
    std::function<std::string()> list;
    std::string want;
    std::string wantSingle;
  } cases[] = {
      {"product without a name",
       R"(UPDATE commerce_products SET document=replace(document,'"name":"Tee shirt"','"name":""') WHERE id='product_tee')",
       [&] { return Outcome(S().ProductByID(kCtx, "product_tee")); }, [&] { return Outcome(S().Products(kCtx, 10)); },
       "commerce/sqlite: invalid stored product", "commerce/sqlite: invalid stored product"},
      {"product that is not JSON", "UPDATE commerce_products SET document='{' WHERE id='product_tee'",
       [&] { return Outcome(S().ProductBySlug(kCtx, "tee-shirt")); },
       [&] { return Outcome(S().ActiveProducts(kCtx, 10)); }, "commerce/sqlite: invalid stored product",
       "commerce/sqlite: invalid stored product"},
      // A single read does not compare the owner: the record itself is valid.
      {"variant of another product",
       R"(UPDATE commerce_variants SET document=replace(document,'"product_id":"product_tee"','"product_id":"product_support"'))",
       [&] { return Outcome(S().VariantByID(kCtx, "variant_tee_small")); },
       [&] { return Outcome(S().VariantsForProduct(kCtx, "product_tee", 10)); },
       "commerce/sqlite: invalid stored variant", "ok"},
      {"variant at revision 0",
       R"(UPDATE commerce_variants SET document=replace(document,'"revision":1','"revision":0'))",
       [&] { return Outcome(S().VariantByID(kCtx, "variant_tee_small")); },
       [&] { return Outcome(S().VariantsForProduct(kCtx, "product_tee", 10)); },
       "commerce/sqlite: invalid stored variant", "commerce/sqlite: invalid stored variant"},
      {"price in capitals",
       R"(UPDATE commerce_prices SET document=replace(document,'"currency":"eur"','"currency":"EUR"') WHERE id='price_tee_small')",
       [&] { return Outcome(S().PriceByID(kCtx, "price_tee_small")); },
       [&] { return Outcome(S().PricesForProduct(kCtx, "product_tee", 10)); }, "commerce/sqlite: invalid stored price",
       "commerce/sqlite: invalid stored price"},
      {"price of another product",
       R"(UPDATE commerce_prices SET document=replace(document,'"product_id":"product_support"','"product_id":"product_tee"') WHERE id='price_support')",
       [&] { return Outcome(S().PriceByID(kCtx, "price_support")); },
       [&] { return Outcome(S().PricesForProduct(kCtx, "product_support", 10)); },
       "commerce/sqlite: invalid stored price", "ok"},
      // The table's own check refuses such a row, so the edit turns it off.
      {"stock over-reserved", "PRAGMA ignore_check_constraints=ON; UPDATE commerce_inventory SET reserved=9",
       [&] { return Outcome(S().InventoryByStockID(kCtx, "variant_tee_small")); },
       [&] { return Outcome(S().InventoryByStockID(kCtx, "variant_tee_small")); },
       "commerce/sqlite: invalid stored inventory", "commerce/sqlite: invalid stored inventory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset and reseed for every case, so earlier edits do not carry over.
    Reset();
    SeedCatalog();
    ExecScript(c.edit);
    EXPECT_EQ(c.single(), c.wantSingle);
    EXPECT_EQ(c.list(), c.want);
  }
}

TEST_F(CatalogStoreTest, CreateAndUpdateFollowTheRevisionsAndAuditEveryChange) {
  SeedCatalog();
  // The audit rows left by seeding are the baseline for counting new events.
  const std::int64_t seeded = AuditRows();

  Product p = commerce::testing::TeeShirt();
  p.Name = "Tee shirt, organic";
  // An update from revision 1 to revision 2.
  p.Revision = 2;
  p.UpdatedAt = At(1h);
  auto updated =
      S().UpdateProductAudited(kCtx, 1, p, Audit("product", "product_tee", "catalog.product.update", At(1h)));
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(S().ProductByID(kCtx, "product_tee").value(), p);
  // Exactly one audit row for the one update.
  EXPECT_EQ(AuditRows(), seeded + 1);
  EXPECT_EQ(Count("SELECT revision FROM commerce_products WHERE id='product_tee'"), 2);
  // The update never touches created_at, so it stays at the seeded T0.
  EXPECT_EQ(Count("SELECT created_at FROM commerce_products WHERE id='product_tee'"), base::timefmt::UnixSeconds(T0()));

  // A product that is never stored, used by several of the refusals below.
  Product created = commerce::testing::Support();
  created.ID = "product_two";
  created.Slug = "two";
  Variant v = commerce::testing::SmallTee();
  // At this point the stored variant is still at revision 1.
  v.Revision = 2;
  v.Status = "archived";
  const struct {
    std::string name;
    std::function<base::Result<void>()> write;
    std::string want;
  } refused[] = {
      {"create at revision 2",
       [&] {
         Product r2 = created;
         // A create must start at revision 1.
         r2.Revision = 2;
         return S().CreateProductAudited(kCtx, r2, Audit("product", "product_two", "catalog.product.create"));
       },
       kInvalid},
      {"update skipping a revision",
       [&] {
         Product r5 = p;
         r5.Revision = 5;
         return S().UpdateProductAudited(kCtx, 3, r5, Audit("product", "product_tee", "catalog.product.update"));
       },
       kInvalid},
      {"update from expected revision 0",
       [&] {
         Product r1 = p;
         r1.Revision = 1;
         return S().UpdateProductAudited(kCtx, 0, r1, Audit("product", "product_tee", "catalog.product.update"));
       },
       kInvalid},
      {"update of a stale revision",
       [&] {
         Product r4 = p;
         r4.Revision = 4;
         // Step 3 to 4 has the right shape, but the stored revision is 2, so no row matches and
         // the result is a conflict.
         return S().UpdateProductAudited(kCtx, 3, r4, Audit("product", "product_tee", "catalog.product.update"));
       },
       kConflict},
      {"update of a product never stored",
       [&] {
         return S().UpdateProductAudited(
             kCtx, 1,
             [&] {
               // A valid step from 1 to 2, but no row exists with this identifier.
               Product x = created;
               x.Revision = 2;
               return x;
             }(),
             Audit("product", "product_two", "catalog.product.update"));
       },
       kConflict},
      {"create with a slug in use",
       [&] {
         Product dup = created;
         dup.Slug = "tee-shirt";
         return S().CreateProductAudited(kCtx, dup, Audit("product", "product_two", "catalog.product.create"));
       },
       "UNIQUE constraint failed: commerce_products.slug"},
      {"create with an identifier in use",
       [&] {
         Product dup = created;
         dup.ID = "product_tee";
         return S().CreateProductAudited(kCtx, dup, Audit("product", "product_tee", "catalog.product.create"));
       },
       "UNIQUE constraint failed: commerce_products.id"},
      {"update taking away the option a variant selects",
       [&] {
         Product noOptions = p;
         // The stored small tee still selects a size, which a product with no options cannot
         // accept.
         noOptions.Options.clear();
         noOptions.Revision = 3;
         return S().UpdateProductAudited(kCtx, 2, noOptions, Audit("product", "product_tee", "catalog.product.update"));
       },
       "commerce: invalid value: variant selections"},
      {"update taking away the value a variant selects",
       [&] {
         Product noSmall = p;
         // Removing the first value of the first option is expected to leave the stored variant's
         // selection without a match.
         noSmall.Options[0].Values.erase(noSmall.Options[0].Values.begin());
         noSmall.Revision = 3;
         return S().UpdateProductAudited(kCtx, 2, noSmall, Audit("product", "product_tee", "catalog.product.update"));
       },
       "commerce: invalid value: variant selection"},
      {"variant update of a stale revision",
       [&] {
         Variant stale = v;
         // The stored variant is at revision 1, so an expected revision of 2 is stale.
         stale.Revision = 3;
         return S().UpdateVariantAudited(kCtx, 2, stale, Audit("variant", v.ID, "catalog.variant.update"));
       },
       kConflict},
      {"variant moved to another product",
       [&] {
         Variant moved = v;
         moved.ProductID = "product_support";
         // The selections are cleared so the variant fits its new product; the update then fails
         // only because the product_id match finds no row.
         moved.Selections.clear();
         return S().UpdateVariantAudited(kCtx, 1, moved, Audit("variant", v.ID, "catalog.variant.update"));
       },
       kConflict},
      {"variant for a missing product",
       [&] {
         Variant orphan = commerce::testing::SmallTee();
         orphan.ID = "variant_orphan";
         // The owner lookup fails before the insert is tried.
         orphan.ProductID = "product_none";
         return S().CreateVariantAudited(kCtx, orphan, Audit("variant", "variant_orphan", "catalog.variant.create"));
       },
       kNotFound},
      {"variant not fitting its product",
       [&] {
         Variant large = commerce::testing::SmallTee();
         large.ID = "variant_tee_huge";
         // "huge" is not one of the values of the product's size option.
         large.Selections = {{"size", "huge"}};
         return S().CreateVariantAudited(kCtx, large, Audit("variant", "variant_tee_huge", "catalog.variant.create"));
       },
       "commerce: invalid value: variant selection"},
      {"price for a missing product",
       [&] {
         Price x = commerce::testing::SupportPrice();
         x.ID = "price_x";
         x.ProductID = "product_none";
         return S().CreatePriceAudited(kCtx, x, Audit("price", "price_x", "catalog.price.create"));
       },
       kNotFound},
      {"price for a missing variant",
       [&] {
         Price x = commerce::testing::SmallTeePrice();
         x.ID = "price_x";
         // An unknown variant is not found at the variant-owner lookup.
         x.VariantID = "variant_none";
         return S().CreatePriceAudited(kCtx, x, Audit("price", "price_x", "catalog.price.create"));
       },
       kNotFound},
      {"price for a variant of another product",
       [&] {
         Price x = commerce::testing::SupportPrice();
         x.ID = "price_x";
         // The variant exists but belongs to the tee, not to the support product.
         x.VariantID = "variant_tee_small";
         return S().CreatePriceAudited(kCtx, x, Audit("price", "price_x", "catalog.price.create"));
       },
       kInvalid},
      {"price breaking its rule",
       [&] {
         Price x = commerce::testing::SupportPrice();
         x.ID = "price_x";
         // A maximum of 1 breaks the price's own Validate, so the write is refused before the
         // database.
         x.MaximumAmount = 1;
         return S().CreatePriceAudited(kCtx, x, Audit("price", "price_x", "catalog.price.create"));
       },
       kInvalid},
  };
  for (const auto& c : refused) ExpectRefusedUnchanged(c.name, c.want, c.write);

  Variant archived = commerce::testing::SmallTee();
  archived.Revision = 2;
  archived.Status = "archived";
  // Archiving from revision 1 to 2 succeeds once the refusals above have left the variant
  // unchanged.
  ASSERT_TRUE(S().UpdateVariantAudited(kCtx, 1, archived, Audit("variant", archived.ID, "catalog.variant.update")));
  EXPECT_EQ(S().VariantByID(kCtx, archived.ID).value().Status, "archived");
  // There is only one variant row, so this reads its revision, now 2.
  EXPECT_EQ(Count("SELECT revision FROM commerce_variants"), 2);
}

TEST_F(CatalogStoreTest, APriceIsDeactivatedOnceAndNeverEdited) {
  SeedCatalog();
  ASSERT_TRUE(S().DeactivatePriceAudited(kCtx, "price_tee_small",
                                         Audit("price", "price_tee_small", "catalog.price.deactivate")));
  Price want = commerce::testing::SmallTeePrice();
  want.Active = false;
  EXPECT_EQ(S().PriceByID(kCtx, "price_tee_small").value(), want);
  // The active column is changed along with the document.
  EXPECT_EQ(Count("SELECT active FROM commerce_prices WHERE id='price_tee_small'"), 0);

  // A second deactivation finds the price inactive and is refused with a conflict.
  ExpectRefusedUnchanged("already inactive", kConflict, [&] {
    return S().DeactivatePriceAudited(kCtx, "price_tee_small",
                                      Audit("price", "price_tee_small", "catalog.price.deactivate"));
  });
  ExpectRefusedUnchanged("missing price", kNotFound, [&] {
    return S().DeactivatePriceAudited(kCtx, "price_none", Audit("price", "price_none", "catalog.price.deactivate"));
  });
  // An empty document makes the price unreadable for the next call.
  Exec(R"(UPDATE commerce_prices SET document='{}' WHERE id='price_support')");
  ExpectRefusedUnchanged("unreadable price", kConflict, [&] {
    return S().DeactivatePriceAudited(kCtx, "price_support",
                                      Audit("price", "price_support", "catalog.price.deactivate"));
  });
}

TEST_F(CatalogStoreTest, StockIsSetButNeverBelowWhatIsReserved) {
  SeedCatalog();
  // Reservations are set directly, since SetInventoryAudited only writes units on hand.
  Exec("UPDATE commerce_inventory SET reserved=3 WHERE stock_id='variant_tee_small'");
  // 2 is below the 3 units reserved, so the guarded upsert changes no row.
  ExpectRefusedUnchanged("below the reserved units", kConflict, [&] { return SetStock("variant_tee_small", 2); });
  // Equal to the reserved count is allowed.
  ASSERT_TRUE(SetStock("variant_tee_small", 3));
  EXPECT_EQ(Stock("variant_tee_small"), (std::pair<std::int64_t, std::int64_t>{3, 3}));

  // A new stock identifier starts with nothing reserved; nothing checks what it names.
  ASSERT_TRUE(SetStock("anything_at_all", 0));
  EXPECT_EQ(Stock("anything_at_all"), (std::pair<std::int64_t, std::int64_t>{0, 0}));

  // A negative count is refused before the database.
  ExpectRefusedUnchanged("negative count", kInvalid, [&] { return SetStock("variant_tee_small", -1); });
  ExpectRefusedUnchanged("unset time", kInvalid, [&] {
    return S().SetInventoryAudited(kCtx, "variant_tee_small", 4, base::Time{},
                                   Audit("inventory", "variant_tee_small", "catalog.inventory.set"));
  });
}

}  // namespace
}  // namespace tavermoss::commerce::sqlite
