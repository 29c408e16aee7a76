// The editing-keys page: a signed-in person's automation keys in the home organization,
// the form that issues one under passkey approval, and the card that shows a new key's
// token once. Its behaviour is editing-keys.js.
#pragma once

#include "internal/site/chrome.h"
#include "vintra/component.h"

#include <string>
#include <vector>

namespace tavermoss::site {

// One key as the page lists it.
struct EditingKeyView {
  std::string ID{};
  std::string Label{};
  // The key's scopes joined by ", ", in their stored order.
  std::string Scopes{};
  // The expiry in RFC 3339, UTC, whole seconds.
  std::string Expires{};
  // "active", "expired" or "revoked".
  std::string Status{};
  bool CanRevoke = false;
};

struct EditingKeysView {
  PageView Page{};
  std::vector<EditingKeyView> Keys{};
  // The scopes the person may delegate now; without any the creation form is left out.
  std::vector<std::string> Scopes{};
  std::string CSRFToken{};
  std::string ScriptURL{};
  std::string ScriptIntegrity{};
};

vintra::ComponentFunc EditingKeysPage(EditingKeysView v);

}  // namespace tavermoss::site
