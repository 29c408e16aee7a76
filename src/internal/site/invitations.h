// The two invitation pages: the back-office page where staff create and revoke single-use
// invitations to the home organization, and the join page where the invited person
// accepts one. Both are driven by assets/invitations.js; the invitation secret never
// reaches either template.
#pragma once

#include "internal/site/chrome.h"
#include "vintra/component.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tavermoss::site {

// One role the create form offers.
struct InvitationRoleOptionView {
  std::string Name{};
  // The role's one-line description from the policy catalog; empty when it has none.
  std::string Description{};
  bool Selected = false;
};

// One invitation of the history.
struct InvitationView {
  std::string ID{};
  // The stored, normalized address.
  std::string Email{};
  // The direct role, or "membership only".
  std::string Role{};
  // "Accepted", "Revoked", "Pending" or "Expired".
  std::string Status{};
  // humanAccountTime of the creation and of the expiry.
  std::string Created{};
  std::string Expires{};
  std::int64_t TeamCount = 0;
  bool CanRevoke = false;
};

struct InvitationAdminView {
  PageView Page{};
  // The token of the purpose "invitation-manage".
  std::string CSRFToken{};
  std::string PasskeyScriptURL{};
  std::string PasskeyScriptIntegrity{};
  std::vector<InvitationRoleOptionView> RoleOptions{};
  std::vector<InvitationView> Invitations{};
};

struct JoinInvitationView {
  PageView Page{};
  bool SignedIn = false;
  // The signed-in user's address.
  std::string Email{};
  // The token of the purpose "invitation-accept"; empty when signed out.
  std::string CSRFToken{};
  std::string ScriptURL{};
  std::string ScriptIntegrity{};
};

vintra::ComponentFunc InvitationAdminPage(InvitationAdminView v);
vintra::ComponentFunc JoinInvitationPage(JoinInvitationView v);

}  // namespace tavermoss::site
