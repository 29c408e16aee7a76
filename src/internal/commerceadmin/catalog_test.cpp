// The catalog command over a real commerce store: which refusal each kind of fault gives
// (the areas answer by it), that a change and its audit row are written together, and that
// a catalog that moved on between check and write is refused with nothing written.
#include "internal/commerceadmin/catalog.h"

#include "internal/platform/state.h"
#include "internal/platform/test_support.h"
#include "web/commerce/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace tavermoss::commerceadmin {
namespace {

using namespace std::chrono_literals;

const base::Context kCtx = base::Context::Background();
// The home organization the migration creates; every audit row must carry it.
const std::string kHome(platform::testing::kHomeOrganization);
// Acts in every command unless a case passes another actor; only its user ID is set.
const Actor kManager{.UserID = "user_store_mgr"};

// A new physical product "Mug" of finite stock, without options.
CatalogMutationInput newMug() {
  // "[]" and "null" are the two empty forms the decoders accept. Other cases build on this valid
  // create, and its slug "mug" is reused to provoke a taken slug.
  return {.Action = "create_product",
          .ProductID = "product_mug",
          .Slug = "mug",
          .Kind = "physical",
          .TaxCode = "txcd_99999999",
          .Name = "Mug",
          .InventoryMode = "finite",
          .OptionsJSON = "[]",
          .CustomerFieldsJSON = "null"};
}

// Each test gets a fresh migrated database holding the tee shirt, its small variant and a stock of
// five, all seeded through the store's own audited calls.
class CatalogRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = platform::testing::TestConfig(dir_);
    platform::testing::MigrateWithHome(cfg_);
    auto state = platform::Open(kCtx, cfg_);
    ASSERT_TRUE(state) << state.error().Message();
    state_ = std::move(*state);
    // The tee shirt with its small variant and five of them in stock.
    using namespace commerce::testing;
    // Numbers the seed audit IDs so the three rows never collide. Their action "catalog.seed" has
    // only one dot, so audits() does not count them.
    auto seedAudit = [n = 0](std::string type, std::string id) mutable {
      return commerce::sqlite::AuditEvent{.ID = "audit_seed_" + std::to_string(++n),
                                          .OrganizationID = kHome,
                                          .ActorUserID = kManager.UserID,
                                          .Action = "catalog.seed",
                                          .ResourceType = std::move(type),
                                          .ResourceID = std::move(id),
                                          .Summary = "Seeded",
                                          .CreatedAt = T0()};
    };
    // The seeded tee is at revision 1, which the update cases and the rename below depend on.
    ASSERT_TRUE(store().CreateProductAudited(kCtx, TeeShirt(), seedAudit("product", "product_tee")));
    ASSERT_TRUE(store().CreateVariantAudited(kCtx, SmallTee(), seedAudit("variant", "variant_tee_small")));
    // Five on hand for the small variant; the conflict test later reserves three of them.
    ASSERT_TRUE(
        store().SetInventoryAudited(kCtx, "variant_tee_small", 5, T0(), seedAudit("inventory", "variant_tee_small")));
  }
  void TearDown() override {
    // Close's result is ignored; state_ is null when SetUp stopped before opening the state.
    if (state_) (void)state_->Close();
  }

  commerce::sqlite::Store& store() { return *state_->CommerceStore; }
  Stores stores() const {
    return Stores{.Commerce = *state_->CommerceStore, .Access = *state_->Access, .HomeOrganizationID = kHome};
  }

  // Checks and performs the command; the first error, if any.
  base::Result<void> run(const CatalogMutationInput& in, const Actor& actor = kManager) {
    // Does what an area does: decide first, and only on success write, using the fixture's fake
    // clock and seeded random source.
    auto command = catalogCommand(kCtx, stores(), in);
    if (!command) return command.error();
    return performCatalogCommand(kCtx, stores(), clock_, random_, actor, *command);
  }

  std::int64_t audits() {
    // Opens its own connection to the database file, so it sees only committed rows.
    platform::testing::Database db(cfg_.DatabasePath);
    // Counts only catalog command rows, whose actions have two dots, such as
    // catalog.product.create. It gives -1 when the query returns no value.
    return db.one<std::int64_t>("SELECT COUNT(*) FROM commerce_audit_events WHERE action LIKE 'catalog.%.%'")
        .value_or(-1);
  }

  platform::testing::TempDir dir_;
  config::Config cfg_;
  std::unique_ptr<platform::State> state_;
  // Fixed at one hour past the commerce test epoch, so a created product's CreatedAt can be
  // compared exactly with Now().
  base::FakeClock clock_{commerce::testing::At(1h)};
  // A fixed seed keeps the generated IDs the same on every run.
  base::SeededRandom random_{5};
};

TEST_F(CatalogRulesTest, EachFaultHasItsRefusal) {
  // Turns newMug into a valid update of the seeded tee at revision 1 that keeps the size/small
  // option. Each update case then breaks one thing.
  auto update = [](CatalogMutationInput in) {
    in.Action = "update_product";
    in.ProductID = "product_tee";
    in.Slug = "tee-shirt";
    in.Revision = "1";
    in.Status = "active";
    in.OptionsJSON = R"([{"id":"size","label":"Size","values":[{"id":"small","label":"Small"}]}])";
    return in;
  };
  struct Case {
    const char* name;
    CatalogMutationInput in;
    const base::ErrorCode* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {"a new product", newMug(), nullptr},
      {"an unknown action", {.Action = "delete_product", .ProductID = "product_tee"}, &ErrInvalid},
      {"a malformed options document",
       [] {
         auto in = newMug();
         // Not valid JSON, so decoding fails and the command is ErrInvalid.
         in.OptionsJSON = "[{]";
         return in;
       }(),
       &ErrInvalid},
      {"a kind this catalog does not sell",
       [] {
         auto in = newMug();
         // A well-formed kind the catalog does not sell is a rule fault, ErrInvalid.
         in.Kind = "service";
         return in;
       }(),
       &ErrInvalid},
      {"a revision of zero",
       [&] {
         auto in = update(newMug());
         // Zero is refused as invalid input, while a positive revision that differs from the
         // stored one is a conflict.
         in.Revision = "0";
         return in;
       }(),
       &ErrInvalid},
      {"an update of an older revision",
       [&] {
         auto in = update(newMug());
         // Differs from the stored revision 1, so the caller decided on another state:
         // ErrConflict.
         in.Revision = "2";
         return in;
       }(),
       &ErrConflict},
      {"an update that strands a variant",
       [&] {
         auto in = update(newMug());
         // With no options left, the stored small variant would select a value that no longer
         // exists.
         in.OptionsJSON = "[]";
         return in;
       }(),
       &ErrInvalid},
      {"a variant of a missing product",
       {.Action = "create_variant",
        .ProductID = "product_gone",
        .VariantID = "variant_new_01",
        .Name = "X",
        .InventoryMode = "finite",
        .SKU = "X",
        .SelectionsJSON = "{}"},
       &ErrNotFound},
      {"retiring a price that does not exist",
       {.Action = "deactivate_price", .ProductID = "product_tee", .PriceID = "price_gone_01"},
       &ErrConflict},
      {"stock of a variant that does not exist",
       {.Action = "set_inventory", .ProductID = "product_tee", .StockID = "variant_gone", .OnHand = "3"},
       &ErrInvalid},
      {"stock of the finite tee itself",
       {.Action = "set_inventory", .ProductID = "product_tee", .StockID = "product_tee", .OnHand = "3"},
       nullptr},
  };
  // Only catalogCommand runs here, so no case may write anything, and the final audit count of 0
  // checks that.
  for (const Case& c : cases) {
    auto command = catalogCommand(kCtx, stores(), c.in);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(command) << c.name << ": " << command.error().Message();
      continue;
    }
    ASSERT_FALSE(command) << c.name;
    EXPECT_TRUE(command.error().Is(*c.refusal)) << c.name << ": " << command.error().Message();
  }
  EXPECT_EQ(audits(), 0);
}

TEST_F(CatalogRulesTest, AChangeAndItsAuditRowAreWrittenTogether) {
  // Acts through an editing key: the row keeps the user ID, and the key appears only in the
  // summary.
  const Actor viaKey{.UserID = kManager.UserID, .EditingKeyID = "key_abcdefgh"};
  ASSERT_TRUE(run(newMug(), viaKey));
  auto mug = store().ProductByID(kCtx, "product_mug");
  ASSERT_TRUE(mug) << mug.error().Message();
  // A new product starts as a draft at revision 1, stamped with the fake clock's time.
  EXPECT_EQ(mug->Status, "draft");
  EXPECT_EQ(mug->Revision, 1);
  EXPECT_EQ(mug->CreatedAt, clock_.Now());

  platform::testing::Database db(cfg_.DatabasePath);
  auto row = db.one<std::string, std::string, std::string, std::string, std::string, std::string>(
      "SELECT organization_id,actor_user_id,action,resource_type,resource_id,summary FROM commerce_audit_events "
      "WHERE resource_id='product_mug'");
  ASSERT_TRUE(row);
  const auto& [org, actor, action, type, resource, summary] = *row;
  EXPECT_EQ(org, kHome);
  EXPECT_EQ(actor, kManager.UserID);
  EXPECT_EQ(action, "catalog.product.create");
  EXPECT_EQ(type, "product");
  // auditSummary appends " via API key " and the key's ID.
  EXPECT_EQ(summary, "Draft catalog product created via API key key_abcdefgh");

  // A taken slug is the store's own failure, and it writes neither product nor audit row.
  auto again = newMug();
  // Same slug "mug" under a new ID, so only the slug collides.
  again.ProductID = "product_mug_2";
  auto taken = run(again);
  ASSERT_FALSE(taken);
  // A taken slug is none of the three refusal identities; it surfaces as the store's own error.
  EXPECT_FALSE(taken.error().Is(ErrInvalid) || taken.error().Is(ErrConflict) || taken.error().Is(ErrNotFound))
      << taken.error().Message();
  EXPECT_FALSE(store().ProductByID(kCtx, "product_mug_2"));
  // Still 1: the failed create left no second audit row.
  EXPECT_EQ(audits(), 1);
}

// The same rename is checked and kept, then written through run, which moves the tee to revision
// 2. Then the kept, stale command is written.
TEST_F(CatalogRulesTest, ACatalogThatMovedOnBeforeTheWriteIsAConflict) {
  // Checked at revision 1; another change reaches revision 2 before the write.
  CatalogMutationInput rename{.Action = "update_product",
                              .ProductID = "product_tee",
                              .Revision = "1",
                              .Slug = "tee-shirt",
                              .Kind = "physical",
                              .TaxCode = "txcd_99999999",
                              .Name = "Tee",
                              .Status = "active",
                              .InventoryMode = "finite",
                              .OptionsJSON = R"([{"id":"size","label":"Size","values":[{"id":"small","label":"S"}]}])",
                              .CustomerFieldsJSON = "[]"};
  auto command = catalogCommand(kCtx, stores(), rename);
  ASSERT_TRUE(command) << command.error().Message();
  // run decides afresh at revision 1 and writes, so the stored revision becomes 2.
  ASSERT_TRUE(run(rename));
  // The kept command still says revision 1, so the write's recheck finds 2 and refuses.
  auto late = performCatalogCommand(kCtx, stores(), clock_, random_, kManager, *command);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrConflict)) << late.error().Message();
  // Still 2: the refused write changed nothing.
  EXPECT_EQ(store().ProductByID(kCtx, "product_tee")->Revision, 2);

  // Stock below what open orders hold is refused by the store's guard, as a conflict too.
  platform::testing::Database db(cfg_.DatabasePath);
  // Three of the five are reserved, so setting two on hand would fall below what is held.
  db.exec("UPDATE commerce_inventory SET reserved=3 WHERE stock_id='variant_tee_small'");
  auto below =
      run({.Action = "set_inventory", .ProductID = "product_tee", .StockID = "variant_tee_small", .OnHand = "2"});
  ASSERT_FALSE(below);
  EXPECT_TRUE(below.error().Is(ErrConflict)) << below.error().Message();
  // Only the rename added a row; the stale write and the stock refusal added none.
  EXPECT_EQ(audits(), 1);
}

}  // namespace
}  // namespace tavermoss::commerceadmin
