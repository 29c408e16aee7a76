// The access management page "/admin/access/": every member of the home organization with
// the member's direct organization-wide roles, and the forms that start the passkey-approved
// changes (direct role, membership lifecycle, owner-assisted recovery). The forms only
// carry what the page showed; access-admin.js runs the approvals.
#pragma once

#include "internal/site/chrome.h"
#include "vintra/component.h"

#include <string>
#include <vector>

namespace tavermoss::site {

// One role offered in a member's role form.
struct AccessRoleOptionView {
  std::string Name{};
  // The catalog's one-line description; empty when the catalog lacks the role.
  std::string Description{};
  bool Selected = false;
};

// One member row.
struct AccessMemberView {
  std::string UserID{};
  std::string Username{};
  std::string Email{};
  std::string DisplayName{};
  // "active" or "suspended".
  std::string MembershipStatus{};
  // The account's status as stored.
  std::string AccountStatus{};
  // The direct role names in binding-ID order joined by ", ", or "none".
  std::string CurrentRoles{};
  // The one role of a member with exactly one direct binding, else empty.
  std::string CurrentRole{};
  // The IDs of the member's direct bindings, ascending: what a role change expects.
  std::vector<std::string> ExpectedBindingIDs{};
  std::vector<AccessRoleOptionView> RoleOptions{};
  // An active membership of an active, fully registered account.
  bool Active = false;
  bool HasSingleRole = false;
  bool CanManageRole = false;
  // The viewer holds no direct owner binding and the member does.
  bool OwnerProtected = false;
  bool CanSuspend = false;
  bool CanReactivate = false;
  bool CanRemove = false;
  bool CanRecover = false;
};

struct AccessAdminView {
  PageView Page{};
  std::string CSRFToken{};
  std::string PasskeyScriptURL{};
  std::string PasskeyScriptIntegrity{};
  std::vector<AccessMemberView> Members{};
};

// The whole page; the first failed write stops it.
vintra::ComponentFunc AccessAdminPage(AccessAdminView v);

}  // namespace tavermoss::site
