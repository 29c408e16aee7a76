// Changes of the private catalog: one command with seven actions (create and update a
// product or a variant, create and retire a price, set a finite stock count), sent by the
// catalog pages' script through the back office and by automation through the editing API.
// A command is checked against the stored catalog and the record rules, then written with
// its commerce audit row in one transaction. Catalog changes need no passkey approval.
#pragma once

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/random/random.h"
#include "internal/commerceadmin/commerceadmin.h"
#include "web/commerce/catalog.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::commerceadmin {

// The largest options, customer-fields or selections document inside a command.
inline constexpr std::size_t kMaxCatalogDocumentBytes = 32768;
// The largest count or amount a command may carry.
inline constexpr std::int64_t kMaxCatalogInt = 999999999;

// A command as sent: every member text except CustomerSet. Numbers travel as decimal text
// and the options, customer fields and selections as JSON documents; absent members are
// empty.
struct CatalogMutationInput {
  std::string Action{}, ProductID{}, VariantID{}, PriceID{}, Revision{}, Slug{}, Kind{}, TaxCode{}, Name{}, Summary{},
      Description{}, Status{}, InventoryMode{}, OptionsJSON{}, CustomerFieldsJSON{}, SKU{}, SelectionsJSON{},
      Currency{}, UnitAmount{}, MinimumAmount{}, MaximumAmount{}, Billing{}, Interval{}, StripePriceID{}, TaxBehavior{},
      StockID{}, OnHand{};
  // Empty when absent or null.
  std::optional<bool> CustomerSet{};
};

// A command checked against the stored catalog: texts trimmed, currency lower-cased,
// documents decoded and numbers parsed for the actions that use them.
struct CatalogMutationCommand {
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

// Whether text holds exactly one JSON value of the destination's shape (white space around
// it allowed, at most 32768 bytes, no member the destination does not know). A null leaves
// the destination empty. On false the destination holds an unspecified value.
bool decodeCatalogJSON(std::string_view text, std::vector<commerce::Option>& out);
bool decodeCatalogJSON(std::string_view text, std::vector<commerce::CustomerField>& out);
bool decodeCatalogJSON(std::string_view text, std::map<std::string, std::string>& out);

// The trimmed decimal text (an optional sign allowed) as a number from minimum to
// 999,999,999, else commerce::ErrInvalidValue.
base::Result<std::int64_t> parseCatalogInt(std::string_view text, std::int64_t minimum);

// The command checked against the stored catalog. Errors: ErrInvalid for input that breaks
// a rule (a kind this catalog does not sell included), ErrNotFound for a product the
// command builds on that does not exist, ErrConflict for a revision or price that moved on;
// other store failures as they came.
base::Result<CatalogMutationCommand> catalogCommand(const base::Context& ctx, const Stores& stores,
                                                    const CatalogMutationInput& in);

// Writes the command with its audit event, acting as actor, after checking the guarded state
// once more. Errors: ErrConflict when a revision, price or reserved stock moved on,
// ErrInvalid or ErrNotFound when the store refuses the record; the random source's and
// other store failures (a taken identifier or slug among them) as they came.
base::Result<void> performCatalogCommand(const base::Context& ctx, const Stores& stores, const base::Clock& clock,
                                         base::Random& random, const Actor& actor,
                                         const CatalogMutationCommand& command);

}  // namespace tavermoss::commerceadmin
