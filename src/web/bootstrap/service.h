// The owner bootstrap service. Start creates the first owner, the one-time enrollment token
// for its first passkey and the organization it owns, all in one store transaction with
// three audit events. Nothing looks for an existing owner or organization: a repeat is
// stopped only by the uniqueness of the user name, e-mail address and slug.
//
// The service holds no mutable state.
#pragma once

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/random/random.h"
#include "web/bootstrap/bootstrap.h"

#include <chrono>
#include <memory>
#include <string>

namespace tavermoss::bootstrap {

inline constexpr std::chrono::nanoseconds kDefaultEnrollmentLifetime = std::chrono::minutes(15);

// Identifiers and the enrollment token of the bootstrap: 24 random bytes, 32 characters.
inline constexpr std::size_t kRandomBytes = 24;

class Repository {
 public:
  virtual ~Repository() = default;
  // Stores the whole setup in one transaction.
  virtual base::Result<void> CreateInitialOwner(const base::Context& ctx, const Setup& setup) = 0;
};

struct Config {
  // The role the owner is bound to: a lower-case ASCII letter, then 1 to 127 lower-case
  // ASCII letters, digits, ".", "_" or "-". Required.
  std::string OwnerRole{};
  std::chrono::nanoseconds EnrollmentLifetime{};  // 15 minutes; 1 to 60 minutes
  base::Random* Random = nullptr;                 // the system's secure source when unset
  const base::Clock* Now = nullptr;               // the wall clock when unset
};

class Service {
 public:
  // Trims every field and lower-cases the e-mail address and the slug. Errors: "bootstrap:
  // invalid owner or organization" for any field that fails its rule, "bootstrap: secure
  // randomness unavailable: ...", and the store's errors unchanged. A failure stores nothing.
  base::Result<SetupResult> Start(const base::Context& ctx, const Input& input) const;

  const Config& Settings() const { return config_; }

 private:
  friend base::Result<std::unique_ptr<Service>> New(Repository& repository, Config config);
  Service(Repository& repository, Config config)
      : repository_(repository), random_(*config.Random), now_(*config.Now), config_(std::move(config)) {}

  Repository& repository_;
  base::Random& random_;
  const base::Clock& now_;
  Config config_;
};

// The repository must outlive the service. Errors: "bootstrap: owner role is invalid",
// "bootstrap: enrollment lifetime is invalid".
base::Result<std::unique_ptr<Service>> New(Repository& repository, Config config);

}  // namespace tavermoss::bootstrap
