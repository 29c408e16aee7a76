// The access policy of the home organization, defined in code: its seven roles, its eleven
// capabilities (the permission names every guard asks about), which role grants which, and
// the capability each editing-key scope requires. It is the only policy the system has:
// the access service is built from it, the migrate command seeds it into the identity
// store, and the access and invitation pages show its role descriptions.
#pragma once

#include "web/access/access.h"

#include <array>
#include <string_view>

namespace tavermoss::policy {

// The owner role of every identity service.
inline constexpr std::string_view kOwnerRole = "owner";

// The seven roles, in the order the access and invitation pages offer them.
inline constexpr std::array<std::string_view, 7> kRoleNames = {
    "owner", "site-admin", "author", "publisher", "store-manager", "fulfillment", "customer-support"};

// The capabilities, under the names the guards ask for.
inline constexpr std::string_view kSiteAccessManage = "site.access.manage";
inline constexpr std::string_view kAccountRecoveryManage = "account.recovery.manage";
inline constexpr std::string_view kContentDraftManage = "content.draft.manage";
inline constexpr std::string_view kContentPublish = "content.publish";
inline constexpr std::string_view kMediaManage = "media.manage";
inline constexpr std::string_view kCatalogManage = "catalog.manage";
inline constexpr std::string_view kOrderView = "order.view";
inline constexpr std::string_view kOrderFulfill = "order.fulfill";
inline constexpr std::string_view kOrderRefund = "order.refund";
inline constexpr std::string_view kCustomerView = "customer.view";
inline constexpr std::string_view kCommerceConfigure = "commerce.configure";

// A fresh copy of the home organization's policy on every call, so no caller can change
// what another sees. It passes Validate.
access::Policy Organization();

// The capability an editing-key scope requires ("content:write" -> "content.draft.manage"),
// by exact, case-sensitive comparison of the whole text; any other text gives the empty
// text, which Authorize refuses as an invalid request.
std::string_view AutomationScopePermission(std::string_view scope);

}  // namespace tavermoss::policy
