// The one locator of the stores and services that handlers and operator commands reach.
// Each handle stays empty until its store or service exists; a handler that needs an
// empty handle behaves as if its feature were absent.
#pragma once

#include <memory>
#include <string>

namespace tavermoss::platform {

struct State {
  // The home organization's identifier; may be empty.
  std::string HomeOrganizationID{};
  std::shared_ptr<void> AuthStore{};
  std::shared_ptr<void> AppStore{};
  std::shared_ptr<void> CommerceStore{};
  std::shared_ptr<void> MediaStore{};
  std::shared_ptr<void> Auth{};
  std::shared_ptr<void> Accounts{};
  std::shared_ptr<void> Passkeys{};
  std::shared_ptr<void> Recovery{};
  std::shared_ptr<void> Bootstrap{};
  std::shared_ptr<void> Access{};
  std::shared_ptr<void> Organizations{};
  // The payment gateway; empty when payments are disabled or no credentials exist.
  std::shared_ptr<void> Stripe{};
  // The settings sealer; empty when no sealing key is configured.
  std::shared_ptr<void> Secrets{};
};

}  // namespace tavermoss::platform
