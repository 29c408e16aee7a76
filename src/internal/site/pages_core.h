// The pages the handler core itself answers with: the not-found page and the account
// navigation fragment spliced into every page header.
#pragma once

#include "internal/site/chrome.h"
#include "vintra/component.h"

#include <string>

namespace tavermoss::site {

struct NotFoundView {
  PageView Page{};
  // The requested path, shown back to the visitor as text.
  std::string Path{};
};

// The 404 page: not indexed, no current section, no rendering time.
vintra::ComponentFunc NotFound(NotFoundView v);

// One visitor's account links, computed per request.
struct AccountNavigationView {
  // Accounts work at all (the platform state exists).
  bool AccountsEnabled = false;
  bool SignedIn = false;
  // "storefront", "register", "login", "security", "billing", "account", "admin" or empty.
  std::string Current{};
  // The staff test storefront's index and its label, or both empty.
  std::string StoreURL{};
  std::string StoreLabel{};
  // The back office's address, or empty when the visitor may not use it.
  std::string AdminURL{};
};

// The fragment between the header's account-navigation markers. Without accounts it is
// whitespace only, so the header shows no account links.
vintra::ComponentFunc AccountNavigation(AccountNavigationView v);

}  // namespace tavermoss::site
