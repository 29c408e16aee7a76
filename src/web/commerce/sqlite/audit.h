// The commerce audit log: one row for every staff or automation change of the catalog, of
// an order or of a refund request, written in the transaction of the change itself, so a
// change never exists without its row nor a row without its change. Storefront orders,
// webhook intake and reconciliation write none.
#pragma once

#include "base/clock/clock.h"

#include <string>
#include <string_view>

namespace tavermoss::commerce::sqlite {

// Resource types of the audit log, one per kind of record the audited operations change.
inline constexpr std::string_view kResourceProduct = "product";
inline constexpr std::string_view kResourceVariant = "variant";
inline constexpr std::string_view kResourcePrice = "price";
inline constexpr std::string_view kResourceInventory = "inventory";
inline constexpr std::string_view kResourceOrder = "order";
inline constexpr std::string_view kResourceRefund = "refund";

// Actions the order and refund operations require; the catalog's actions are the caller's
// choice and only their form is checked.
inline constexpr std::string_view kActionOrderPack = "order.pack";
inline constexpr std::string_view kActionOrderFulfill = "order.fulfill";
inline constexpr std::string_view kActionOrderCancel = "order.cancel";
inline constexpr std::string_view kActionRefundRequest = "order.refund.request";

// One audit event, built by the caller and checked by the store before anything is written:
// the three identifiers match "^[A-Za-z0-9_-]{8,128}$"; ResourceType and ResourceID are
// exactly those of the record the operation changes; Action (up to 128 bytes) and Summary
// (up to 512) are single-line, valid UTF-8 and not blank; CreatedAt is set.
struct AuditEvent {
  std::string ID{};
  std::string OrganizationID{};
  std::string ActorUserID{};
  std::string Action{};
  std::string ResourceType{};
  std::string ResourceID{};
  std::string Summary{};
  base::Time CreatedAt{};

  bool operator==(const AuditEvent&) const = default;
};

}  // namespace tavermoss::commerce::sqlite
