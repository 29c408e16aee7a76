// Changes of the private catalog: one JSON command with seven actions, sent by the catalog
// pages' script through the back office and by automation through the editing API. A
// command is checked against the stored catalog and the record rules, then written with its
// commerce audit row in one transaction. Catalog changes need no passkey approval.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "internal/site/catalog_admin.h"
#include "internal/web/kit.h"
#include "web/commerce/catalog.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::web::backoffice {

// The largest catalog command body.
inline constexpr std::size_t kMaxCatalogBodyBytes = 98304;
// The largest options, customer-fields or selections document inside a command.
inline constexpr std::size_t kMaxCatalogDocumentBytes = 32768;
// The largest count or amount a command may carry.
inline constexpr std::int64_t kMaxCatalogInt = 999999999;

// The body of a catalog command, as sent: every member a JSON string except customer_set
// (a boolean, absent or null). Numbers travel as decimal text; absent members are empty.
struct catalogMutationInput {
  std::string Action{}, ProductID{}, VariantID{}, PriceID{}, Revision{}, Slug{}, Kind{}, TaxCode{}, Name{}, Summary{},
      Description{}, Status{}, InventoryMode{}, OptionsJSON{}, CustomerFieldsJSON{}, SKU{}, SelectionsJSON{},
      Currency{}, UnitAmount{}, MinimumAmount{}, MaximumAmount{}, Billing{}, Interval{}, StripePriceID{},
      TaxBehavior{}, StockID{}, OnHand{};
  // Empty when absent or null.
  std::optional<bool> CustomerSet{};
};

// Reads a command body: Content-Type exactly "application/json", at most 98304 bytes, one
// object of the input's members and nothing else (unknown members, wrong types and trailing
// data refused). Every failure is one of the request kit's JSON reader errors.
base::Result<catalogMutationInput> readCatalogMutationInput(const http::Request& r);

// A command checked against the stored catalog: texts trimmed, currency lower-cased,
// documents decoded and numbers parsed for the actions that use them.
struct catalogCommand {
  std::string Action{}, ProductID{}, VariantID{}, PriceID{}, Slug{}, Kind{}, TaxCode{}, Name{}, Summary{},
      Description{}, Status{}, InventoryMode{};
  std::vector<commerce::Option> Options{};
  std::vector<commerce::CustomerField> CustomerFields{};
  std::string SKU{};
  std::map<std::string, std::string> Selections{};
  std::string Currency{}, Billing{}, Interval{}, StripePriceID{}, TaxBehavior{}, StockID{};
  std::int64_t Revision = 0;
  std::int64_t UnitAmount = 0;
  std::int64_t MinimumAmount = 0;
  std::int64_t MaximumAmount = 0;
  std::int64_t OnHand = 0;
  bool CustomerSet = false;
};

// The records a command describes, as the store would hold them; the revision and the
// times are the caller's (a price has no revision and starts active).
commerce::Product catalogProduct(const catalogCommand& c, std::int64_t revision, base::Time created,
                                 base::Time updated);
commerce::Variant catalogVariant(const catalogCommand& c, std::int64_t revision, base::Time created,
                                 base::Time updated);
commerce::Price catalogPrice(const catalogCommand& c, base::Time created);

// Whether text holds exactly one JSON value of the destination's shape (white space around
// it allowed, at most 32768 bytes, no member the destination does not know). A null leaves
// the destination empty. On false the destination holds an unspecified value.
bool decodeCatalogJSON(std::string_view text, std::vector<commerce::Option>& out);
bool decodeCatalogJSON(std::string_view text, std::vector<commerce::CustomerField>& out);
bool decodeCatalogJSON(std::string_view text, std::map<std::string, std::string>& out);

// The trimmed decimal text (an optional sign allowed) as a number from minimum to
// 999,999,999, else commerce::ErrInvalidValue.
base::Result<std::int64_t> parseCatalogInt(std::string_view text, std::int64_t minimum);

// Amounts of minor units as the catalog pages show them: "12.50"; "5.00–100.00" for an
// amount the customer chooses within bounds.
std::string catalogMoney(std::int64_t amount);
std::string catalogPriceAmount(const commerce::Price& price);

// A product as the catalog pages show it.
site::CatalogProductView catalogProductView(const commerce::Product& p);

// The product identifier of a product page's path "/admin/catalog/<id>/" (the final slash
// may be missing): a letter or digit, then 2 to 127 of letters, digits, "_", ".", ":", "-".
std::optional<std::string> adminCatalogID(std::string_view path);

// The catalog commands over the kit's platform state, which must hold a commerce store.
class CatalogMutations {
 public:
  explicit CatalogMutations(const RequestKit& kit) : kit_(kit) {}

  // The command checked against the stored catalog. Errors: commerce::ErrInvalidValue,
  // ErrProductUnavailable or ErrRevisionConflict, or a store read's own error (such as
  // ErrNotFound) unchanged.
  base::Result<backoffice::catalogCommand> catalogCommand(const base::Context& ctx,
                                                          const catalogMutationInput& in) const;

  // Writes the command with its audit event, acting as actorUserID, after checking the
  // guarded state once more. The summary names the editing key when the context carries one.
  base::Result<void> performCatalogCommand(const base::Context& ctx, std::string_view actorUserID,
                                           const backoffice::catalogCommand& cmd) const;

  // Reads, checks, performs and answers one command. The caller has checked the method, the
  // caller's right to change the catalog and the editing limiter.
  void saveCatalogMutation(http::ResponseWriter& w, const http::Request& r, std::string_view actorUserID) const;

 private:
  const RequestKit& kit_;
};

}  // namespace tavermoss::web::backoffice
