// Performing a catalog command: the back office's call, the routine that both the back office
// and the editing API end in, and the audited store write.
#include "internal/web/backoffice/back_office.h"
#include "internal/web/backoffice/catalog.h"
#include "internal/web/editing.h"
#include "web/commerce/errors.h"
#include "web/commerce/sqlite/store.h"

#include <string>
#include <utility>

namespace tavermoss::web::backoffice {
namespace {

using commerce::ErrInvalidValue;
using commerce::ErrRevisionConflict;

constexpr std::string_view kPurpose = "catalog-mutate";

// What each action writes into the audit log.
struct auditedAction {
  std::string_view action;
  std::string_view resourceType;
  std::string_view summary;
};

std::optional<auditedAction> auditFor(std::string_view action) {
  if (action == "create_product") return auditedAction{"catalog.product.create", "product", "Draft catalog product created"};
  if (action == "update_product") return auditedAction{"catalog.product.update", "product", "Catalog product revision updated"};
  if (action == "create_variant") return auditedAction{"catalog.variant.create", "variant", "Draft catalog variant created"};
  if (action == "update_variant") return auditedAction{"catalog.variant.update", "variant", "Catalog variant revision updated"};
  if (action == "create_price") return auditedAction{"catalog.price.create", "price", "Immutable catalog price created"};
  if (action == "deactivate_price") return auditedAction{"catalog.price.deactivate", "price", "Immutable catalog price retired"};
  if (action == "set_inventory") return auditedAction{"catalog.inventory.set", "inventory", "Finite inventory count updated"};
  return std::nullopt;
}

std::string_view resourceOf(const catalogCommand& c) {
  if (c.Action == "create_product" || c.Action == "update_product") return c.ProductID;
  if (c.Action == "create_variant" || c.Action == "update_variant") return c.VariantID;
  if (c.Action == "create_price" || c.Action == "deactivate_price") return c.PriceID;
  return c.StockID;
}

}  // namespace

base::Result<void> CatalogMutations::performCatalogCommand(const base::Context& ctx, std::string_view actorUserID,
                                                           const backoffice::catalogCommand& c) const {
  const platform::State& state = *kit_.platform();
  commerce::sqlite::Store& store = *state.CommerceStore;
  const base::Time now = kit_.clock().Now();
  commerce::sqlite::AuditEvent event{.ID = TM_TRY(kit_.randomOpaqueID("audit_")),
                                     .OrganizationID = state.HomeOrganizationID,
                                     .ActorUserID = std::string(actorUserID),
                                     .Action = {},
                                     .ResourceType = {},
                                     .ResourceID = {},
                                     .Summary = {},
                                     .CreatedAt = now};
  const auto audited = auditFor(c.Action);
  if (!audited) return base::Error(ErrInvalidValue);
  event.Action = std::string(audited->action);
  event.ResourceType = std::string(audited->resourceType);
  event.ResourceID = std::string(resourceOf(c));
  event.Summary = editingAuditSummary(ctx, audited->summary);

  if (c.Action == "create_product" || c.Action == "update_product") {
    commerce::Product p = catalogProduct(c, 1, now, now);
    if (c.Action == "create_product") {
      p.Status = std::string(commerce::kStatusDraft);
      return store.CreateProductAudited(ctx, p, event);
    }
    // Time has passed since the command was checked: compare again before writing.
    auto stored = store.ProductByID(ctx, c.ProductID);
    if (!stored || stored->Revision != c.Revision || stored->Kind != c.Kind) return base::Error(ErrRevisionConflict);
    p.Revision = c.Revision + 1;
    p.CreatedAt = stored->CreatedAt;
    return store.UpdateProductAudited(ctx, c.Revision, p, event);
  }
  if (c.Action == "create_variant" || c.Action == "update_variant") {
    commerce::Variant v = catalogVariant(c, 1, now, now);
    if (c.Action == "create_variant") {
      v.Status = std::string(commerce::kStatusDraft);
      return store.CreateVariantAudited(ctx, v, event);
    }
    auto stored = store.VariantByID(ctx, c.VariantID);
    if (!stored || stored->ProductID != c.ProductID || stored->Revision != c.Revision) {
      return base::Error(ErrRevisionConflict);
    }
    v.Revision = c.Revision + 1;
    v.CreatedAt = stored->CreatedAt;
    return store.UpdateVariantAudited(ctx, c.Revision, v, event);
  }
  if (c.Action == "create_price") {
    return store.CreatePriceAudited(ctx, catalogPrice(c, now), event);
  }
  if (c.Action == "deactivate_price") return store.DeactivatePriceAudited(ctx, c.PriceID, event);
  return store.SetInventoryAudited(ctx, c.StockID, c.OnHand, now, event);
}

void CatalogMutations::saveCatalogMutation(http::ResponseWriter& w, const http::Request& r,
                                           std::string_view actorUserID) const {
  auto in = readCatalogMutationInput(r);
  if (!in) {
    editingError(w, 400, "invalid_input", "The catalog fields are invalid.");
    return;
  }
  const auto cmd = catalogCommand(r.Context(), *in);
  const base::Result<void> done =
      cmd ? performCatalogCommand(r.Context(), actorUserID, *cmd) : base::Result<void>(cmd.error());
  if (!done) {
    const base::Error& err = done.error();
    if (err.Is(commerce::ErrRevisionConflict) || err.Is(commerce::ErrInsufficientInventory)) {
      editingError(w, 409, "revision_conflict", "The catalog changed. Reload its current revision before saving.");
    } else if (err.Is(commerce::ErrInvalidValue) || err.Is(commerce::ErrProductUnavailable) ||
               err.Is(commerce::ErrNotFound)) {
      editingError(w, 422, "invalid_input", "Check the catalog fields, product tax code, and variant selections.");
    } else {
      // A store failure, a taken identifier or slug, or the random source.
      kit_.internalError(w, err, "catalog mutation failed");
    }
    return;
  }
  base::json::Writer out;
  out.BeginObject().StringMember("location", "/admin/catalog/" + cmd->ProductID + "/").EndObject();
  editingJSON(w, 200, out);
}

bool BackOffice::adminCatalogMutation(http::ResponseWriter& w, http::Request& r) {
  if (r.Method() != "POST") {
    kit_.methodNotAllowed(w, "POST");
    return true;
  }
  const auto caller = routineContentMutationPrincipal(
      kit_, w, r, "catalog.manage", kPurpose,
      [this](http::ResponseWriter& rw, const http::Request& rr, std::string_view permission) {
        return contentPrincipal(kit_, rw, rr, permission, false);
      });
  if (!caller) return true;
  CatalogMutations(kit_).saveCatalogMutation(w, r, caller->principal.User.ID);
  return true;
}

}  // namespace tavermoss::web::backoffice
