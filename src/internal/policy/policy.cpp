/*
 * Builds the home organization's access policy from constant tables: roles with descriptions,
 * capabilities with descriptions, and the capability each editing-key scope requires.
 * Organization() fills a new access::Policy on every call, granting the owner every capability in
 * table order and the other roles fixed lists. AutomationScopePermission scans the scope table for
 * the scope it is given. Calls share nothing except the constant tables.
 */
#include "internal/policy/policy.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace tavermoss::policy {

namespace {

// A name and its description, both views of literals or header constants, so the tables can stay
// constexpr.
struct Entry {
  std::string_view name;
  std::string_view description;
};

// The array size must equal the number of entries: a missing entry would be value-initialized with
// an empty name, and Organization() would add it as a role.
constexpr std::array<Entry, 7> kRoles{{
    {kOwnerRole, "Full organization stewardship, including access and recovery administration."},
    {"site-admin", "Site configuration and operational administration without ownership transfer."},
    {"author", "Create and revise content drafts."},
    {"publisher", "Review, publish, unpublish, and restore content."},
    {"store-manager", "Manage the catalog, commerce settings, orders, and refunds."},
    {"fulfillment", "View paid orders and record packing, shipment, and tracking."},
    {"customer-support", "View bounded customer and order information for support."},
}};

// This order sets the order of the owner's grant list, which the tests check entry by entry.
constexpr std::array<Entry, 11> kCapabilities{{
    {kSiteAccessManage, "Manage home-organization membership and roles."},
    {kAccountRecoveryManage, "Issue reviewed, single-use account recovery enrollment."},
    {kContentDraftManage, "Create and revise content drafts."},
    {kContentPublish, "Publish, unpublish, archive, and restore content."},
    {kMediaManage, "Upload and reference bounded site media."},
    {kCatalogManage, "Manage products, variants, prices, and inventory."},
    {kOrderView, "View organization orders."},
    {kOrderFulfill, "Record packing, fulfillment, and tracking."},
    {kOrderRefund, "Request Stripe refunds and cancellations."},
    {kCustomerView, "View bounded customer records for support."},
    {kCommerceConfigure, "Configure Stripe payments within the deployed payment mode."},
}};

struct ScopeEntry {
  std::string_view scope;
  std::string_view capability;
};

// Read and write scopes of one area need the same capability, so the capability alone cannot tell
// "catalog:read" from "catalog:write".
constexpr std::array<ScopeEntry, 10> kAutomationScopes{{
    {"content:read", kContentDraftManage},
    {"content:write", kContentDraftManage},
    {"content:publish", kContentPublish},
    {"catalog:read", kCatalogManage},
    {"catalog:write", kCatalogManage},
    {"orders:read", kOrderView},
    {"orders:fulfill", kOrderFulfill},
    {"orders:refund", kOrderRefund},
    {"commerce:read", kCommerceConfigure},
    {"commerce:configure", kCommerceConfigure},
}};

// Copies the views into owned strings, as the Grants lists hold.
std::vector<std::string> names(std::initializer_list<std::string_view> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

}  // namespace

access::Policy Organization() {
  access::Policy p;
  // Role names are distinct, so no emplace here is skipped as a duplicate.
  for (const auto& role : kRoles) p.Roles.emplace(role.name, role.description);
  std::vector<std::string> everything;
  for (const auto& capability : kCapabilities) {
    p.Permissions.emplace(capability.name, capability.description);
    everything.emplace_back(capability.name);
  }
  // everything is complete only after the loop, so the owner receives all 11 capabilities.
  p.Grants.emplace(kOwnerRole, std::move(everything));
  p.Grants.emplace("site-admin",
                   names({kSiteAccessManage, kContentDraftManage, kContentPublish, kMediaManage, kCommerceConfigure}));
  p.Grants.emplace("author", names({kContentDraftManage, kMediaManage}));
  p.Grants.emplace("publisher", names({kContentDraftManage, kContentPublish, kMediaManage}));
  p.Grants.emplace("store-manager",
                   names({kCatalogManage, kOrderView, kOrderFulfill, kOrderRefund, kCustomerView, kCommerceConfigure}));
  p.Grants.emplace("fulfillment", names({kOrderView, kOrderFulfill}));
  p.Grants.emplace("customer-support", names({kOrderView, kCustomerView}));
  return p;
}

// Exact whole-text comparison, first match wins; "Content:Read" or "content:read " finds nothing
// and returns the empty view.
std::string_view AutomationScopePermission(std::string_view scope) {
  for (const auto& entry : kAutomationScopes) {
    if (entry.scope == scope) return entry.capability;
  }
  return {};
}

}  // namespace tavermoss::policy
