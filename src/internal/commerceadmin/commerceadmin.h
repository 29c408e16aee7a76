// The commerce rules that staff and automation share, below the areas that serve them: the
// order commands (pack, fulfil, cancel, request a refund), the catalog commands, and the
// commerce settings (checkout readiness, the credential rule and its audit event), with the
// buyer lookups the storefront and the account's billing pages share with them.
//
// No HTTP and no page here: an area reads its request into the inputs below, calls a rule
// and turns the error identities of this package into its own answers. Every change is one
// store transaction with its audit row.
#pragma once

#include "base/error/error.h"
#include "web/access/service.h"
#include "web/commerce/sqlite/store.h"

#include <string>
#include <string_view>

namespace tavermoss::commerceadmin {

// What a command was refused for. Store failures and other errors come back unchanged.
// The input breaks a rule of the command or of the record it would write.
inline constexpr base::ErrorCode ErrInvalid{"commerceadmin: invalid input"};
// The actor may not take this action, or it cannot be taken in this deployment.
inline constexpr base::ErrorCode ErrForbidden{"commerceadmin: forbidden"};
// The record the command names does not exist.
inline constexpr base::ErrorCode ErrNotFound{"commerceadmin: not found"};
// The stored state is not the one the command was decided on, or no longer allows it.
inline constexpr base::ErrorCode ErrConflict{"commerceadmin: conflict"};

// The stores and services the commands work on.
struct Stores {
  commerce::sqlite::Store& Commerce;
  const access::Service& Access;
  // The organization whose staff act and whose audit log records the changes.
  std::string HomeOrganizationID{};
  // Whether a Stripe gateway runs: without one no refund can be requested.
  bool GatewayConfigured = false;
};

// Who makes a change: a staff member in the back office, or the owner of the editing key
// that automation presented.
struct Actor {
  std::string UserID{};
  // The editing key's ID; empty for a change made in the back office.
  std::string EditingKeyID{};
};

// The audit summary of a change by actor: the summary, followed by " via API key " and the
// key's ID when the change came through an editing key.
std::string auditSummary(const Actor& actor, std::string_view summary);

}  // namespace tavermoss::commerceadmin
