// The registration service turns the public registration form into a full account in two
// steps. Start validates the form, hashes the password and stores a pending account with a
// short-lived registration draft; FinishPassword completes the draft: the first
// recovery-code set, a personal organization with the person as its only member and
// direct owner, the pending mark cleared, and a first session. A pending account cannot
// sign in, and holds its user name and e-mail address only until its draft expires and a
// later registration purges it.
//
// The service holds no mutable state: any number of requests may use it at once.
#pragma once

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/random/random.h"
#include "web/account/account.h"
#include "web/account/repository.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace tavermoss::account {

inline constexpr std::chrono::nanoseconds kDefaultDraftTTL = std::chrono::minutes(15);
inline constexpr std::chrono::nanoseconds kDefaultSessionTTL = std::chrono::hours(12);
inline constexpr int kDefaultCodeCount = 10;
inline constexpr std::string_view kDefaultOwnerRole = "owner";

// The longest display name and organization name, in bytes.
inline constexpr std::size_t kMaxNameBytes = 128;

// Settings; a zero value means the default. Bounds are inclusive.
struct Config {
  // Issues the first session of a completed registration; required, and must outlive the
  // service.
  const account::Sessions* Sessions = nullptr;
  base::Random* Random = nullptr;         // the system's secure source when unset
  const base::Clock* Now = nullptr;       // the wall clock when unset
  std::chrono::nanoseconds DraftTTL{};    // 15 minutes; 5 to 60 minutes
  std::chrono::nanoseconds SessionTTL{};  // 12 hours; 5 minutes to 30 days
  int CodeCount = 0;                      // 10; 5 to 20
  std::string OwnerRole{};                // "owner"; 2 to 128 lower-case ASCII letters
};

class Service {
 public:
  // Errors: "account: a valid email address is required", "account: invalid profile", the
  // password rules, "account: secure randomness unavailable: ...", and the store's errors
  // unchanged (a taken user name or address is its uniqueness error).
  base::Result<PendingRegistration> Start(const base::Context& ctx, const RegistrationRequest& request) const;
  // Completes the draft of a registration token. A malformed, unknown, expired or spent
  // token is ErrRegistrationNotFound. When only the final session issue fails, the
  // registration stays complete: the error comes with the filled result (without session
  // token and principal), and the person signs in with the password.
  struct Finished;
  Finished FinishPassword(const base::Context& ctx, std::string_view secret) const;

  const Config& Settings() const { return config_; }

 private:
  friend base::Result<std::unique_ptr<Service>> New(Repository& repository, Config config);
  Service(Repository& repository, const Sessions& sessions, Config config)
      : repository_(repository),
        sessions_(sessions),
        random_(*config.Random),
        now_(*config.Now),
        config_(std::move(config)) {}

  base::Result<std::string> token(std::size_t n) const;
  base::Result<auth::AuditEvent> authAudit(const std::string& userID, std::string_view action,
                                           std::string_view summary) const;
  base::Result<RegistrationCompletion> completion(const auth::User& user) const;

  Repository& repository_;
  const Sessions& sessions_;
  base::Random& random_;
  const base::Clock& now_;
  Config config_;
};

// The answer of FinishPassword: the completed registration whenever it was committed, and
// the error of whatever failed. Error set and Completed empty: nothing was committed.
// Error set and Completed filled: only the session issue failed.
struct Service::Finished {
  std::optional<CompletedRegistration> Completed{};
  std::optional<base::Error> Error{};

  bool ok() const { return !Error.has_value(); }
};

// Builds the service. The repository must outlive it. Errors: "account: repository and
// sessions are required" without a session issuer; a setting out of range or an owner role
// that is not 2 to 128 lower-case ASCII letters: "account: invalid registration policy".
base::Result<std::unique_ptr<Service>> New(Repository& repository, Config config);

// The personal organization's name for a display name: the display name and " — Personal",
// the display name's part shortened at a character boundary (and stripped of the white
// space the cut leaves at its end) so that the whole name fits in 128 bytes.
std::string PersonalOrganizationName(std::string_view displayName);

}  // namespace tavermoss::account
