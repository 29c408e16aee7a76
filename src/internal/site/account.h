// The account area's one page template: registration, sign-in, recovery, the account
// overview, the security page and the first owner's enrollment, each a body of the same
// page selected by the view's flags. The scripted bodies are driven by assets/passkeys.js.
#pragma once

#include "base/clock/clock.h"
#include "internal/site/chrome.h"
#include "vintra/component.h"

#include <string>
#include <vector>

namespace tavermoss::site {

// One passkey row of the security page.
struct PasskeyView {
  std::string Label{};
  // humanAccountTime of the creation and of the last use.
  std::string Created{};
  std::string LastUsed{};
  // The passkey has been used: LastUsed is shown.
  bool HasLastUsedDate = false;
};

struct AccountView {
  // The base page view with the page's canonical address and no current section.
  PageView Page{};
  std::string Title{};
  std::string Description{};
  // The token of the page's form or script.
  std::string CSRFToken{};
  // One sentence shown as an alert; empty for none.
  std::string Error{};
  std::string Email{};
  std::string Username{};
  std::string DisplayName{};
  // The account overview.
  bool SignedIn = false;
  bool CanAdmin = false;
  std::string AdminURL{};
  // Shown once, in this order.
  std::vector<std::string> RecoveryCodes{};
  std::vector<PasskeyView> Passkeys{};
  // The passkey script's content-hashed address and integrity; empty for pages without it.
  std::string PasskeyScriptURL{};
  std::string PasskeyScriptIntegrity{};
  // How many passkeys privileged actions require.
  int PasskeyRequiredCount = 0;
  bool PasskeyBootstrap = false;
  bool PasskeyLogin = false;
  // The sign-in page's second token, for the passkey sign-in.
  std::string PasskeyCSRFToken{};
  bool RecoveryStart = false;
  bool RecoveryPasskey = false;
  bool AssistedRecovery = false;
  // Where sign-in and registration continue: empty or "/join/".
  std::string NextURL{};
  // The registration result's continue link.
  std::string ContinueURL{};
};

// The whole account page; the first write error or URL refusal stops it.
vintra::ComponentFunc AccountPage(AccountView v);

// A time as account and back-office pages show it: UTC, "2006-01-02 15:04 UTC".
std::string humanAccountTime(base::Time t);

}  // namespace tavermoss::site
