// The recovery service. Self-service recovery: Begin proves the password and spends one
// recovery code, signs the account out everywhere and hands back a short-lived grant
// token; under the grant BeginPasskey and FinishPasskey enrol a replacement passkey and
// replace the code set. Owner-assisted recovery: IssueAssistedRecovery (a direct owner of
// the organization, after reviewing the case) wipes every credential of a member and hands
// back a grant token; under it BeginAssistedPasskey and FinishAssistedRecovery set a new
// password, enrol a passkey and make a new code set in one commit.
//
// Grants are only read by the passkey steps and consumed by the final commit, so a failed
// or abandoned ceremony can be retried until the grant expires. The service holds no
// mutable state: any number of requests may use it at once.
#pragma once

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/random/random.h"
#include "web/auth/auth.h"
#include "web/auth/service.h"
#include "web/authrecovery/authrecovery.h"
#include "web/authrecovery/codes.h"
#include "web/authrecovery/repository.h"
#include "web/authwebauthn/service.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::authrecovery {

inline constexpr int kDefaultCodeCount = 10;
inline constexpr std::chrono::nanoseconds kDefaultGrantTTL = std::chrono::minutes(10);
inline constexpr std::chrono::nanoseconds kDefaultAssistedTTL = std::chrono::minutes(15);

// Grant tokens: 32 random bytes in unpadded URL-safe Base64; a presented one is looked up
// only with 32 to 128 characters that decode as such.
inline constexpr std::size_t kGrantTokenBytes = 32;

// Settings; a zero value means the default. Bounds are inclusive.
struct Config {
  // Checks the account's password; required, and must outlive the service.
  const PasswordVerifier* Passwords = nullptr;
  // Registers the replacement passkeys; without them every passkey step answers
  // ErrPasskeyRecoveryUnavailable.
  const authrecovery::Passkeys* Passkeys = nullptr;
  base::Random* Random = nullptr;          // the system's secure source when unset
  const base::Clock* Now = nullptr;        // the wall clock when unset
  int CodeCount = 0;                       // codes per set: 10; 5 to 20
  std::chrono::nanoseconds GrantTTL{};     // 10 minutes; 2 to 30 minutes
  std::chrono::nanoseconds AssistedTTL{};  // 15 minutes; 5 to 30 minutes
  // The role whose direct holders may issue assisted recovery: at most 96 bytes of "a"-"z",
  // "0"-"9", ".", "_" and "-". Empty turns assisted issue off.
  std::string OwnerRole{};
};

// A finished recovery: the new passkey, and the new codes to show once.
struct Recovered {
  authwebauthn::Credential Credential{};
  std::vector<std::string> Codes{};
};

// What Begin hands back: the grant token (for the recovery-grant cookie) and the account.
struct BegunRecovery {
  std::string GrantToken{};
  auth::User User{};
};

// What an assisted issue hands back: the grant token (the owner turns it into a link) and
// the member as stored before the wipe.
struct IssuedAssistedRecovery {
  std::string GrantToken{};
  auth::User User{};
};

class Service {
 public:
  // The identifier is a user name or e-mail address. A wrong password, a spent, unknown or
  // malformed code, and an unknown account all answer auth::ErrInvalidCredentials; each
  // attempt costs one Argon2id derivation.
  base::Result<BegunRecovery> Begin(const base::Context& ctx, std::string_view identifier, std::string_view password,
                                    std::string_view code) const;
  base::Result<authwebauthn::BeginResult> BeginPasskey(const base::Context& ctx, std::string_view grantToken,
                                                       std::string_view label) const;
  base::Result<Recovered> FinishPasskey(const base::Context& ctx, std::string_view grantToken,
                                        std::string_view ceremonyToken, std::string_view response) const;

  base::Result<IssuedAssistedRecovery> IssueAssistedRecovery(const base::Context& ctx,
                                                             AssistedRecoveryRequest request) const;
  base::Result<authwebauthn::BeginResult> BeginAssistedPasskey(const base::Context& ctx, std::string_view grantToken,
                                                               std::string_view label) const;
  base::Result<Recovered> FinishAssistedRecovery(const base::Context& ctx, std::string_view grantToken,
                                                 std::string_view ceremonyToken, std::string_view password,
                                                 std::string_view response) const;

  // The effective settings, defaults applied.
  const Config& Settings() const { return config_; }

 private:
  friend base::Result<std::unique_ptr<Service>> New(Repository& repository, Config config);
  Service(Repository& repository, const PasswordVerifier& passwords, const Passkeys* passkeys, Config config)
      : repository_(repository),
        passwords_(passwords),
        passkeys_(passkeys),
        random_(*config.Random),
        now_(*config.Now),
        config_(std::move(config)) {}

  base::Time now() const;
  base::Result<std::string> auditID() const;
  // The passkey view and the passkeys, or ErrPasskeyRecoveryUnavailable.
  base::Result<PasskeyRepository*> passkeyRepository() const;
  base::Result<AssistedRepository*> assistedRepository() const;

  Repository& repository_;
  const PasswordVerifier& passwords_;
  const Passkeys* passkeys_;
  base::Random& random_;
  const base::Clock& now_;
  Config config_;
};

// Builds the service. The repository must outlive it. Errors: "authrecovery: repository and
// password verifier are required" without a password verifier; a setting out of range or
// an unsafe owner role: "authrecovery: invalid recovery policy".
base::Result<std::unique_ptr<Service>> New(Repository& repository, Config config);

// The password and session service as the recovery service's password check.
class AuthPasswordVerifier final : public PasswordVerifier {
 public:
  explicit AuthPasswordVerifier(const auth::Service& service) : service_(service) {}
  base::Result<auth::User> VerifyPassword(const base::Context& ctx, std::string_view identifier,
                                          std::string_view password) const override {
    return service_.VerifyPassword(ctx, identifier, password);
  }

 private:
  const auth::Service& service_;
};

// The passkey service as the recovery service's passkeys.
class PasskeyService final : public Passkeys {
 public:
  explicit PasskeyService(const authwebauthn::Service& service) : service_(service) {}
  base::Result<authwebauthn::BeginResult> BeginRecoveryRegistration(const base::Context& ctx, std::string_view userID,
                                                                    std::string_view label,
                                                                    std::string_view binding) const override {
    return service_.BeginRecoveryRegistration(ctx, userID, label, binding);
  }
  base::Result<authwebauthn::Credential> FinishRecoveryRegistration(
      const base::Context& ctx, std::string_view ceremonyToken, std::string_view binding, std::string_view response,
      const authwebauthn::RegistrationCommit& commit) const override {
    return service_.FinishRecoveryRegistration(ctx, ceremonyToken, binding, response, commit);
  }

 private:
  const authwebauthn::Service& service_;
};

}  // namespace tavermoss::authrecovery
