/*
 * Checks the rule an audit event must meet before any audited write, then the audited writes
 * through the store. A table of single edits to one valid event pins each boundary validAudit is
 * expected to hold: identifier and text lengths, separators, line breaks, NUL, UTF-8, letter case
 * of the resource and a set time. The store tests close the store first, so a refusal other than
 * its closed error proves the check came before the database. They then run a real write to see
 * the audit row stored with its change, and both left out when the audit insert fails.
 */
#include "web/commerce/sqlite/internal.h"
#include "web/commerce/sqlite/test_support.h"

namespace tavermoss::commerce::sqlite {
namespace {

using namespace testing;

// The one valid event every case starts from; it names "product_tee" as a product so it matches
// the resource passed to validAudit below, and uses T0 so its creation time is set.
AuditEvent event() {
  return AuditEvent{.ID = "audit_12345678",
                    .OrganizationID = "org_home_1",
                    .ActorUserID = "user_staff_1",
                    .Action = "catalog.product.create",
                    .ResourceType = "product",
                    .ResourceID = "product_tee",
                    .Summary = "Created the tee shirt",
                    .CreatedAt = T0()};
}

// Each case applies one change to the valid event and states whether validAudit must still accept
// it; boundary pairs such as identifiers of 8 and 7 characters, or summaries of 512 and 513 bytes,
// fix the exact limits.
TEST(AuditRule, Cases) {
  const struct {
    std::string name;
    std::function<void(AuditEvent&)> change;
    bool ok;
  } cases[] = {
      {"valid", [](AuditEvent&) {}, true},
      {"identifier of 8 characters", [](AuditEvent& e) { e.ID = "audit_ab"; }, true},
      {"identifier of 7 characters", [](AuditEvent& e) { e.ID = "audit_a"; }, false},
      {"identifier with a point", [](AuditEvent& e) { e.ID = "audit.12345"; }, false},
      {"identifier with a colon", [](AuditEvent& e) { e.ID = "audit:12345"; }, false},
      {"identifier of 129 characters", [](AuditEvent& e) { e.ID = std::string(129, 'a'); }, false},
      {"organization out of shape", [](AuditEvent& e) { e.OrganizationID = "org"; }, false},
      {"actor out of shape", [](AuditEvent& e) { e.ActorUserID = "user staff"; }, false},
      {"another resource type", [](AuditEvent& e) { e.ResourceType = "variant"; }, false},
      {"resource differing by case", [](AuditEvent& e) { e.ResourceID = "Product_tee"; }, false},
      {"action of 128 bytes", [](AuditEvent& e) { e.Action = std::string(128, 'a'); }, true},
      {"action of 129 bytes", [](AuditEvent& e) { e.Action = std::string(129, 'a'); }, false},
      {"action with a carriage return", [](AuditEvent& e) { e.Action = "catalog\r"; }, false},
      {"summary of 512 bytes", [](AuditEvent& e) { e.Summary = std::string(512, 's'); }, true},
      {"summary of 513 bytes", [](AuditEvent& e) { e.Summary = std::string(513, 's'); }, false},
      {"summary with a line feed", [](AuditEvent& e) { e.Summary = "two\nlines"; }, false},
      {"summary of only spaces", [](AuditEvent& e) { e.Summary = "   "; }, false},
      {"summary with NUL", [](AuditEvent& e) { e.Summary = std::string("a\0b", 3); }, false},
      {"summary not UTF-8", [](AuditEvent& e) { e.Summary = "caf\xE9"; }, false},
      {"zero time", [](AuditEvent& e) { e.CreatedAt = {}; }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy per case, so no edit carries over into the next case.
    AuditEvent e = event();
    c.change(e);
    // The type and identifier passed here are what the event must name, which is why a
    // ResourceType of "variant" or a ResourceID differing only by letter case is refused.
    EXPECT_EQ(validAudit("product", "product_tee", e), c.ok) << c.name;
  }
}

class AuditedWriteTest : public StoreTest {};

// A closed store answers its closed error to anything that reaches the database, so an
// ErrInvalidValue here was decided before.
TEST_F(AuditedWriteTest, AnEventNotAboutTheRecordIsRefusedBeforeTheDatabase) {
  // After closing, every case must still answer kInvalid rather than the closed error, which only
  // happens if the refusal is made before any database access.
  ASSERT_TRUE(S().Close());
  const struct {
    std::string name;
    std::function<base::Result<void>()> write;
  } cases[] = {
      {"product event for a variant",
       [&] {
         // The event names a product while the write creates a variant, so its resource type does
         // not match the record.
         return S().CreateVariantAudited(kCtx, commerce::testing::SmallTee(),
                                         Audit("product", "variant_tee_small", "catalog.variant.create"));
       }},
      {"event about another product",
       [&] {
         return S().CreateProductAudited(kCtx, commerce::testing::TeeShirt(),
                                         Audit("product", "product_two", "catalog.product.create"));
       }},
      {"event with a short identifier",
       [&] {
         AuditEvent e = Audit("price", "price_tee_small", "catalog.price.create");
         // "a_1" is shorter than the 8-character identifier that the rule test above accepts.
         e.ID = "a_1";
         return S().CreatePriceAudited(kCtx, commerce::testing::SmallTeePrice(), e);
       }},
      {"stock event at zero time",
       [&] {
         // The stock write itself carries a set time, T0; only the event has the zero time.
         return S().SetInventoryAudited(kCtx, "variant_tee_small", 1, T0(),
                                        Audit("inventory", "variant_tee_small", "catalog.inventory.set", base::Time{}));
       }},
      {"price deactivation about another price",
       [&] {
         return S().DeactivatePriceAudited(kCtx, "price_a", Audit("price", "price_b", "catalog.price.deactivate"));
       }},
      {"pack with the fulfil action",
       [&] {
         // The write packs the order, but the event names the fulfil action.
         return S().MarkOrderPackingAudited(kCtx, "order_1", T0(), At(1s),
                                            Audit("order", "order_1", "order.fulfill", At(1s)));
       }},
      {"pack with the event at another time",
       [&] {
         // The event is at 2s while the write is at 1s, so the times disagree.
         return S().MarkOrderPackingAudited(kCtx, "order_1", T0(), At(1s),
                                            Audit("order", "order_1", "order.pack", At(2s)));
       }},
      {"cancel about a refund",
       [&] {
         // A cancel of an order whose event names a refund as its resource type.
         return S().CancelUnattachedOrderAudited(kCtx, "order_1", T0(), At(1s),
                                                 Audit("refund", "order_1", "order.cancel", At(1s)));
       }},
  };
  // Outcome turns each result into its error message, so every case is compared against the
  // invalid-value text.
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.write()), kInvalid) << c.name;
}

TEST_F(AuditedWriteTest, TheRowRecordsTheEventAndCommitsOnlyWithTheChange) {
  // At(90s) gives a creation time distinct from T0, so the stored created_at can be checked as its
  // own value.
  AuditEvent created = Audit("product", "product_tee", "catalog.product.create", At(90s));
  ASSERT_TRUE(S().CreateProductAudited(kCtx, commerce::testing::TeeShirt(), created));
  auto conn = Raw();
  auto row = conn.QueryRow<std::string, std::string, std::string, std::string, std::string, std::string, std::string,
                           std::int64_t>(
      "SELECT id,organization_id,actor_user_id,action,resource_type,resource_id,summary,created_at "
      "FROM commerce_audit_events");
  // The query must succeed and must also return a row, since QueryRow yields a result holding an
  // optional row.
  ASSERT_TRUE(row && *row);
  // created_at is stored as Unix seconds, so the expected tuple converts At(90s) the same way.
  EXPECT_EQ(**row, std::make_tuple(created.ID, created.OrganizationID, created.ActorUserID, created.Action,
                                   std::string("product"), std::string("product_tee"), created.Summary,
                                   base::timefmt::UnixSeconds(At(90s))));

  // The change succeeds but its audit row collides with an existing one: neither is kept.
  Product second = commerce::testing::Support();
  // The product insert on its own would succeed; reusing the first event's identifier makes the
  // audit insert hit the unique key on commerce_audit_events.id.
  AuditEvent reused = Audit("product", second.ID, "catalog.product.create");
  reused.ID = created.ID;
  // The failure expected is the database's own unique-constraint message on the audit identifier.
  ExpectRefusedUnchanged("repeated audit identifier", "UNIQUE constraint failed: commerce_audit_events.id",
                         [&] { return S().CreateProductAudited(kCtx, second, reused); });
  // The product written before the audit insert failed was not kept: looking it up finds nothing.
  EXPECT_EQ(Outcome(S().ProductByID(kCtx, second.ID)), "commerce: not found");
}

}  // namespace
}  // namespace tavermoss::commerce::sqlite
