// The catalog: products, variants and prices as documents, and stock counts in columns.

#include "web/commerce/sqlite/internal.h"
#include "web/commerce/sqlite/store.h"

namespace tavermoss::commerce::sqlite {

namespace {

using base::sqlite::Conn;
using commerce::Inventory;
using commerce::Price;
using commerce::Product;
using commerce::Variant;

// Upper bound for list limits; the tests expect 500 to be accepted and 0, -1 and 501 to be
// refused.
constexpr int kMaxCatalogList = 500;

// Record kinds passed to storedOne and storedList; they appear in errors such as "invalid stored
// product".
constexpr std::string_view kProduct = "product";
constexpr std::string_view kVariant = "variant";
constexpr std::string_view kPrice = "price";

// Shared by the read below and by scanProduct, so reads and writes look a product up the same way.
constexpr std::string_view kProductByID = "SELECT document FROM commerce_products WHERE id=?";

// A filter that accepts every decoded record, for lists whose query has no owner to compare
// against.
auto anyRecord = [](const auto&) { return true; };

// The product by identifier, inside a write.
base::Result<Product> scanProduct(Tx& tx, std::string_view id) {
  // The same lookup as ProductByID, but on the write transaction, so the write sees the row it is
  // about to change.
  return storedOne<Product>(tx, kProduct, kProductByID, id);
}

// Every stored variant of the product, whatever its status, must still fit the product as
// it is about to be written.
base::Result<void> validateStoredVariants(Tx& tx, const Product& product) {
  // Selects by the product_id column, and the filter also compares the owner inside each decoded
  // document.
  const auto variants = TM_TRY(storedList<Variant>(
      tx, kVariant, [&](const Variant& v) { return v.ProductID == product.ID; },
      "SELECT document FROM commerce_variants WHERE product_id=?", product.ID));
  // Stops at the first variant that no longer fits; the tests expect the message "variant
  // selections" when the options are cleared and "variant selection" when a chosen value is
  // removed.
  for (const Variant& v : variants) TM_TRY(commerce::ValidateVariantForProduct(product, v));
  return base::Ok();
}

// The variant must belong to a stored product whose options it fits.
base::Result<void> checkVariantOwner(Tx& tx, const Variant& variant) {
  // A missing product returns the lookup's error; the tests expect not found for an orphan
  // variant.
  const Product product = TM_TRY(scanProduct(tx, variant.ProductID));
  return commerce::ValidateVariantForProduct(product, variant);
}

}  // namespace

// ---- reads ----

base::Result<std::vector<Product>> Store::Products(const base::Context& ctx, int limit) {
  // The limit is checked before a connection is taken, so a bad limit never reaches the database.
  if (!limitWithin(limit, kMaxCatalogList)) return base::Error(ErrInvalidValue);
  return pool_.WithConn(ctx, [&](Conn& c) {
    // Most recently updated first, with ties broken by identifier.
    return storedList<Product>(c, kProduct, anyRecord,
                               "SELECT document FROM commerce_products ORDER BY updated_at DESC,id LIMIT ?", limit);
  });
}

base::Result<std::vector<Product>> Store::ActiveProducts(const base::Context& ctx, int limit) {
  if (!limitWithin(limit, kMaxCatalogList)) return base::Error(ErrInvalidValue);
  return pool_.WithConn(ctx, [&](Conn& c) {
    // Only active products, oldest created first, with ties broken by identifier.
    return storedList<Product>(c, kProduct, anyRecord,
                               "SELECT document FROM commerce_products WHERE status=? ORDER BY created_at,id LIMIT ?",
                               kStatusActive, limit);
  });
}

base::Result<std::vector<Variant>> Store::VariantsForProduct(const base::Context& ctx, std::string_view productID,
                                                             int limit) {
  if (productID.empty() || !limitWithin(limit, kMaxCatalogList)) return base::Error(ErrInvalidValue);
  return pool_.WithConn(ctx, [&](Conn& c) {
    // The filter compares each decoded owner with the requested product; the catalog tests expect
    // a mismatch to fail the whole list.
    return storedList<Variant>(
        c, kVariant, [&](const Variant& v) { return v.ProductID == productID; },
        "SELECT document FROM commerce_variants WHERE product_id=? ORDER BY updated_at DESC,id LIMIT ?", productID,
        limit);
  });
}

base::Result<std::vector<Price>> Store::PricesForProduct(const base::Context& ctx, std::string_view productID,
                                                         int limit) {
  if (productID.empty() || !limitWithin(limit, kMaxCatalogList)) return base::Error(ErrInvalidValue);
  return pool_.WithConn(ctx, [&](Conn& c) {
    // Newest created first, with ties broken by identifier.
    return storedList<Price>(
        c, kPrice, [&](const Price& p) { return p.ProductID == productID; },
        "SELECT document FROM commerce_prices WHERE product_id=? ORDER BY created_at DESC,id LIMIT ?", productID,
        limit);
  });
}

base::Result<Inventory> Store::InventoryByStockID(const base::Context& ctx, std::string_view stockID) {
  if (stockID.empty()) return base::Error(ErrInvalidValue);
  return pool_.WithConn(ctx, [&](Conn& c) -> base::Result<Inventory> {
    // Stock is kept in plain columns rather than in a document, so each value is read and checked
    // here.
    auto row = TM_TRY((c.QueryRow<std::string, std::int64_t, std::int64_t, std::int64_t>(
        "SELECT stock_id,on_hand,reserved,updated_at FROM commerce_inventory WHERE stock_id=?", stockID)));
    // A stock identifier that was never set has no row and is reported as not found.
    if (!row) return base::Error(ErrNotFound);
    auto& [id, onHand, reserved, updated] = *row;
    const auto updatedAt = columnTime(updated);
    // A row is handed out only if 0 <= reserved <= on_hand and its time converts; otherwise it is
    // reported as invalid stored inventory.
    if (onHand < 0 || reserved < 0 || reserved > onHand || !updatedAt) return invalidStored("inventory");
    return Inventory{.StockID = std::move(id), .OnHand = onHand, .Reserved = reserved, .UpdatedAt = *updatedAt};
  });
}

base::Result<Product> Store::ProductByID(const base::Context& ctx, std::string_view id) {
  // No empty check here: an empty identifier simply matches no row.
  return pool_.WithConn(ctx, [&](Conn& c) { return storedOne<Product>(c, kProduct, kProductByID, id); });
}

base::Result<Product> Store::ProductBySlug(const base::Context& ctx, std::string_view slug) {
  return pool_.WithConn(ctx, [&](Conn& c) {
    return storedOne<Product>(c, kProduct, "SELECT document FROM commerce_products WHERE slug=?", slug);
  });
}

base::Result<Variant> Store::VariantByID(const base::Context& ctx, std::string_view id) {
  return pool_.WithConn(ctx, [&](Conn& c) {
    return storedOne<Variant>(c, kVariant, "SELECT document FROM commerce_variants WHERE id=?", id);
  });
}

base::Result<Price> Store::PriceByID(const base::Context& ctx, std::string_view id) {
  return pool_.WithConn(
      ctx, [&](Conn& c) { return storedOne<Price>(c, kPrice, "SELECT document FROM commerce_prices WHERE id=?", id); });
}

// ---- audited writes ----

base::Result<void> Store::CreateProductAudited(const base::Context& ctx, const Product& product,
                                               const AuditEvent& event) {
  // A new product must start at revision 1, and the event must name this very product.
  if (!product.Validate() || product.Revision != 1 || !validAudit(kResourceProduct, product.ID, event)) {
    return base::Error(ErrInvalidValue);
  }
  // Encoded before any connection is used, so an encoding failure never opens a write.
  const std::string document = TM_TRY(commerce::EncodeDocument(product));
  // audited is given the write and the event together; the tests expect neither to be kept when
  // the audit insert fails.
  return audited(
      pool_, ctx,
      [&](Tx& tx) {
        // A repeated identifier or slug fails on the table's unique constraints, with the
        // database's message passed back.
        return tx.Exec(
            "INSERT INTO commerce_products(id,slug,status,revision,document,created_at,updated_at) "
            "VALUES(?,?,?,?,?,?,?)",
            product.ID, product.Slug, product.Status, product.Revision, base::sqlite::Blob(document),
            unixSeconds(product.CreatedAt), unixSeconds(product.UpdatedAt));
      },
      event);
}

base::Result<void> Store::UpdateProductAudited(const base::Context& ctx, std::int64_t expectedRevision,
                                               const Product& product, const AuditEvent& event) {
  // The revision must step by exactly one: an expected revision of 1 requires a product at
  // revision 2, and expected 3 with new 5 is refused.
  if (!product.Validate() || expectedRevision <= 0 || product.Revision != expectedRevision + 1 ||
      !validAudit(kResourceProduct, product.ID, event)) {
    return base::Error(ErrInvalidValue);
  }
  const std::string document = TM_TRY(commerce::EncodeDocument(product));
  return audited(
      pool_, ctx,
      [&](Tx& tx) -> base::Result<void> {
        // Runs before the overwrite, so a change to the options cannot strand a stored variant's
        // selection.
        TM_TRY(validateStoredVariants(tx, product));
        // Matches on the expected revision as well as the identifier, so a stale revision or an
        // unknown product changes no row.
        TM_TRY(tx.Exec(
            "UPDATE commerce_products SET slug=?,status=?,revision=?,document=?,updated_at=? WHERE id=? AND revision=?",
            product.Slug, product.Status, product.Revision, base::sqlite::Blob(document),
            unixSeconds(product.UpdatedAt), product.ID, expectedRevision));
        // No changed row is expected to come back as a revision conflict, as the stale and
        // unknown-product tests show.
        return oneChanged(tx);
      },
      event);
}

base::Result<void> Store::CreateVariantAudited(const base::Context& ctx, const Variant& variant,
                                               const AuditEvent& event) {
  if (!variant.Validate() || variant.Revision != 1 || !validAudit(kResourceVariant, variant.ID, event)) {
    return base::Error(ErrInvalidValue);
  }
  const std::string document = TM_TRY(commerce::EncodeDocument(variant));
  return audited(
      pool_, ctx,
      [&](Tx& tx) -> base::Result<void> {
        // The owning product must exist and accept the variant's selections before the insert.
        TM_TRY(checkVariantOwner(tx, variant));
        return tx.Exec(
            "INSERT INTO commerce_variants(id,product_id,status,revision,document,created_at,updated_at) "
            "VALUES(?,?,?,?,?,?,?)",
            variant.ID, variant.ProductID, variant.Status, variant.Revision, base::sqlite::Blob(document),
            unixSeconds(variant.CreatedAt), unixSeconds(variant.UpdatedAt));
      },
      event);
}

base::Result<void> Store::UpdateVariantAudited(const base::Context& ctx, std::int64_t expectedRevision,
                                               const Variant& variant, const AuditEvent& event) {
  if (!variant.Validate() || expectedRevision <= 0 || variant.Revision != expectedRevision + 1 ||
      !validAudit(kResourceVariant, variant.ID, event)) {
    return base::Error(ErrInvalidValue);
  }
  const std::string document = TM_TRY(commerce::EncodeDocument(variant));
  return audited(
      pool_, ctx,
      [&](Tx& tx) -> base::Result<void> {
        TM_TRY(checkVariantOwner(tx, variant));
        // Matching product_id as well means a variant moved to another product updates no row and
        // is reported as a conflict.
        TM_TRY(
            tx.Exec("UPDATE commerce_variants SET status=?,revision=?,document=?,updated_at=? "
                    "WHERE id=? AND product_id=? AND revision=?",
                    variant.Status, variant.Revision, base::sqlite::Blob(document), unixSeconds(variant.UpdatedAt),
                    variant.ID, variant.ProductID, expectedRevision));
        return oneChanged(tx);
      },
      event);
}

base::Result<void> Store::CreatePriceAudited(const base::Context& ctx, const Price& price, const AuditEvent& event) {
  if (!price.Validate() || !validAudit(kResourcePrice, price.ID, event)) return base::Error(ErrInvalidValue);
  const std::string document = TM_TRY(commerce::EncodeDocument(price));
  return audited(
      pool_, ctx,
      [&](Tx& tx) -> base::Result<void> {
        // The product must exist; only its lookup error matters here.
        TM_TRY(scanProduct(tx, price.ProductID));
        if (!price.VariantID.empty()) {
          auto owner =
              TM_TRY(tx.QueryRow<std::string>("SELECT product_id FROM commerce_variants WHERE id=?", price.VariantID));
          if (!owner) return base::Error(ErrNotFound);
          if (*owner != price.ProductID) return base::Error(ErrInvalidValue);
        }
        // nullIfEmpty stores NULL for a price that covers the whole product, so such a price has
        // no variant.
        return tx.Exec(
            "INSERT INTO commerce_prices(id,product_id,variant_id,active,document,created_at) VALUES(?,?,?,?,?,?)",
            price.ID, price.ProductID, nullIfEmpty(price.VariantID), price.Active, base::sqlite::Blob(document),
            unixSeconds(price.CreatedAt));
      },
      event);
}

base::Result<void> Store::DeactivatePriceAudited(const base::Context& ctx, std::string_view priceID,
                                                 const AuditEvent& event) {
  // The price itself is not checked up front; only the event has to name it.
  if (!validAudit(kResourcePrice, priceID, event)) return base::Error(ErrInvalidValue);
  return audited(
      pool_, ctx,
      [&](Tx& tx) -> base::Result<void> {
        auto row = TM_TRY(tx.QueryRow<std::string>("SELECT document FROM commerce_prices WHERE id=?", priceID));
        if (!row) return base::Error(ErrNotFound);
        // A price that cannot be read back, or that is already inactive, is not the active
        // price the caller saw.
        auto price = commerce::Decode<Price>(*row);
        // For example, a document edited to "{}" fails to decode or validate, and is refused with
        // a conflict just like an already inactive price.
        if (!price || !price->Validate() || !price->Active) return base::Error(ErrRevisionConflict);
        price->Active = false;
        const std::string document = TM_TRY(commerce::EncodeDocument(*price));
        // The active=1 guard means that a second deactivation changes no row.
        TM_TRY(tx.Exec("UPDATE commerce_prices SET active=0,document=? WHERE id=? AND active=1",
                       base::sqlite::Blob(document), priceID));
        return oneChanged(tx);
      },
      event);
}

base::Result<void> Store::SetInventoryAudited(const base::Context& ctx, std::string_view stockID, std::int64_t onHand,
                                              base::Time updatedAt, const AuditEvent& event) {
  // Negative counts and an unset time are refused before the database.
  if (stockID.empty() || onHand < 0 || updatedAt == base::Time{} || !validAudit(kResourceInventory, stockID, event)) {
    return base::Error(ErrInvalidValue);
  }
  return audited(
      pool_, ctx,
      [&](Tx& tx) -> base::Result<void> {
        // Only the units on hand are set; reservations own the reserved count, and a count
        // below it would promise stock that is no longer there.
        TM_TRY(
            tx.Exec("INSERT INTO commerce_inventory(stock_id,on_hand,reserved,updated_at) VALUES(?,?,0,?) "
                    "ON CONFLICT(stock_id) DO UPDATE SET on_hand=excluded.on_hand,updated_at=excluded.updated_at "
                    "WHERE commerce_inventory.reserved<=excluded.on_hand",
                    stockID, onHand, unixSeconds(updatedAt)));
        // Covers both the fresh insert and the guarded update.
        return oneChanged(tx);
      },
      event);
}

}  // namespace tavermoss::commerce::sqlite
