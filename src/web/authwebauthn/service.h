// The passkey service: the site's WebAuthn relying party. Every ceremony is a begin/finish
// pair. The begin step keeps a single-use ceremony record in the store (only the SHA-256 of
// its token) and hands the browser the token with the options for its WebAuthn call; the
// finish step presents the token again with the browser's response and consumes the
// ceremony whatever follows, so a failed finish leaves the browser to start again.
//
// Registration comes in three forms: for a signed-in user, for the holder of a one-time
// enrollment token (the first owner, or an operator's recovery), and bound to an operation
// binding for the recovery flows, which store the passkey themselves. Sign-in is
// discoverable: the passkey's user handle names the account. A step-up approval proves that
// the signed-in actor is present with one of their passkeys and approves exactly one change,
// described by a binding document whose SHA-256 the approval ceremony keeps; the finish step
// must present a document with the same digest.
//
// The service holds no mutable state: any number of requests may use it at once.
#pragma once

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/random/random.h"
#include "base/webauthn/webauthn.h"
#include "web/auth/auth.h"
#include "web/auth/service.h"
#include "web/authwebauthn/authwebauthn.h"
#include "web/authwebauthn/repository.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::authwebauthn {

inline constexpr std::chrono::nanoseconds kDefaultEnrollmentLifetime = std::chrono::minutes(15);
inline constexpr std::chrono::nanoseconds kDefaultRegistrationTTL = std::chrono::minutes(5);
inline constexpr std::chrono::nanoseconds kDefaultLoginTTL = std::chrono::minutes(2);
inline constexpr std::chrono::nanoseconds kDefaultApprovalTTL = std::chrono::seconds(90);
inline constexpr std::chrono::nanoseconds kDefaultSessionLifetime = std::chrono::hours(12);
inline constexpr int kDefaultRequiredCredentialCount = 2;

// Ceremony and enrollment tokens: 32 random bytes in unpadded URL-safe Base64. A presented
// token is looked up only with 32 to 128 characters that decode as such.
inline constexpr std::size_t kTokenBytes = 32;
inline constexpr std::size_t kMinTokenLength = 32;
inline constexpr std::size_t kMaxTokenLength = 128;

// A browser response is refused above this size, before it is parsed.
inline constexpr std::size_t kMaxResponseBytes = 131072;
// A stored session record is refused above this size when it is read.
inline constexpr std::size_t kMaxSessionBytes = 65536;
// A passkey label, after trimming.
inline constexpr std::size_t kMaxLabelBytes = 80;
// An approval's binding document at begin.
inline constexpr std::size_t kMinApprovalBinding = 32;
inline constexpr std::size_t kMaxApprovalBinding = 32768;
// A recovery registration's binding.
inline constexpr std::size_t kMinRecoveryBinding = 16;
inline constexpr std::size_t kMaxRecoveryBinding = 4096;

// Settings; a zero value means the default. Bounds are inclusive.
struct Config {
  // The password and session service that signs people in; required, and must outlive
  // the service.
  const auth::Service* Auth = nullptr;
  std::string RPID{};           // required: the host name of Origin
  std::string RPDisplayName{};  // not blank after trimming, at most 80 bytes
  std::string Origin{};         // the exact HTTPS origin of the relying party
  // Permits an explicit port on a development host ("localhost" or a name ending in
  // ".test").
  bool AllowDevelopmentPort = false;
  std::chrono::nanoseconds EnrollmentLifetime{};  // 15 minutes; 1 to 60 minutes
  std::chrono::nanoseconds RegistrationTTL{};     // 5 minutes; 1 to 10 minutes
  std::chrono::nanoseconds LoginTTL{};            // 2 minutes; 1 to 5 minutes
  std::chrono::nanoseconds ApprovalTTL{};         // 90 seconds; 30 seconds to 2 minutes
  std::chrono::nanoseconds SessionLifetime{};     // 12 hours; 5 minutes to 30 days
  int RequiredCredentialCount = 0;                // 2; 1 to 8
  base::Random* Random = nullptr;                 // the system's secure source when unset
  const base::Clock* Now = nullptr;               // the wall clock when unset
};

class Service {
 public:
  // ---- enrollment and registration ----

  // The local operator's passkey recovery for the account with this user name or e-mail
  // address: ends every session and pending ceremony of the account and issues a one-time
  // enrollment token, with an audit event that carries the reason. The account's passkeys
  // stay.
  base::Result<RecoveryEnrollment> Recover(const base::Context& ctx, std::string_view identifier,
                                           std::string_view reason) const;
  // Spends the enrollment token, then begins a registration for its account. The token is
  // gone even when a later check (label, account) fails.
  base::Result<BeginResult> BeginEnrollment(const base::Context& ctx, std::string_view enrollmentToken,
                                            std::string_view label) const;
  // A signed-in user adds a passkey.
  base::Result<BeginResult> BeginRegistration(const base::Context& ctx, std::string_view userID,
                                              std::string_view label) const;
  // A registration bound to a recovery flow's binding (16 to 4096 bytes).
  base::Result<BeginResult> BeginRecoveryRegistration(const base::Context& ctx, std::string_view userID,
                                                      std::string_view label, std::string_view binding) const;
  // Finishes a registration begun without a binding and saves the passkey.
  base::Result<Credential> FinishRegistration(const base::Context& ctx, std::string_view ceremonyToken,
                                              std::string_view response) const;
  // As FinishRegistration, but the ceremony must belong to this user.
  base::Result<Credential> FinishRegistrationForUser(const base::Context& ctx, std::string_view ceremonyToken,
                                                     std::string_view userID, std::string_view response) const;
  // Finishes a registration begun with this binding and hands the passkey to commit
  // instead of saving it.
  base::Result<Credential> FinishRecoveryRegistration(const base::Context& ctx, std::string_view ceremonyToken,
                                                      std::string_view binding, std::string_view response,
                                                      const RegistrationCommit& commit) const;

  // ---- sign-in and approval ----

  // A discoverable sign-in: the browser is not told which account signs in.
  base::Result<BeginResult> BeginLogin(const base::Context& ctx) const;
  // Verifies the assertion, records the passkey's use and issues a session. Every reason
  // an assertion fails (unknown passkey, user handle of another account, inactive account,
  // signature) answers the same "authwebauthn: authentication failed".
  base::Result<LoginResult> FinishLogin(const base::Context& ctx, std::string_view ceremonyToken,
                                        std::string_view response) const;
  // An approval of the change that binding (32 to 32768 bytes) describes, by the signed-in
  // user, with one of that user's passkeys.
  base::Result<BeginResult> BeginApproval(const base::Context& ctx, std::string_view userID,
                                          std::string_view binding) const;
  // The binding's SHA-256 must equal the ceremony's exactly. The approval changes nothing
  // but the passkey's use record; callers check the answer's user and apply the change.
  base::Result<Approval> FinishApproval(const base::Context& ctx, std::string_view ceremonyToken,
                                        std::string_view binding, std::string_view response) const;
  // Whether the user holds enough passkeys for approvals; ErrPasskeysRequired otherwise.
  base::Result<void> RequireReady(const base::Context& ctx, std::string_view userID) const;
  int RequiredCredentialCount() const { return config_.RequiredCredentialCount; }
  // The user's passkeys in the store's order (creation time, then credential ID).
  base::Result<std::vector<CredentialSummary>> CredentialSummaries(const base::Context& ctx,
                                                                   std::string_view userID) const;
  // The account as the store holds it, whatever its status; auth::ErrUserNotFound when
  // unknown. For pages and commands that show or judge an account they did not sign in.
  base::Result<auth::User> UserByID(const base::Context& ctx, std::string_view userID) const;
  // The account by user name or e-mail address; auth::ErrUserNotFound when none.
  base::Result<auth::User> UserByIdentifier(const base::Context& ctx, std::string_view identifier) const;

  // The effective settings, defaults applied.
  const Config& Settings() const { return config_; }

 private:
  friend base::Result<std::unique_ptr<Service>> New(Repository& repository, Config config);
  Service(Repository& repository, const auth::Service& auth, base::webauthn::RelyingParty rp, Config config)
      : repository_(repository),
        auth_(auth),
        webAuthn_(std::move(rp)),
        random_(*config.Random),
        now_(*config.Now),
        config_(std::move(config)) {}

  base::Result<std::string> newToken() const;
  base::Result<std::string> newAuditID() const;
  base::Time now() const;
  base::Result<base::webauthn::User> passkeyUser(const base::Context& ctx, const auth::User& user) const;
  base::Result<BeginResult> storeCeremony(const base::Context& ctx, std::string_view kind, std::string_view userID,
                                          std::string_view label, base::webauthn::Ceremony begun,
                                          const auth::Digest& bindingDigest, std::chrono::nanoseconds lifetime) const;
  base::Result<Ceremony> takeCeremony(const base::Context& ctx, std::string_view token, std::string_view kind) const;
  base::Result<BeginResult> beginRegistration(const base::Context& ctx, std::string_view label, const auth::User& user,
                                              const auth::Digest& bindingDigest) const;
  base::Result<Credential> finishRegistration(const base::Context& ctx, std::string_view token,
                                              std::optional<std::string_view> expectedUserID,
                                              const auth::Digest& expectedDigest, std::string_view response,
                                              const RegistrationCommit* commit) const;
  base::Result<void> persistUsedCredential(const base::Context& ctx, std::string_view userID,
                                           const base::webauthn::Credential& credential) const;

  Repository& repository_;
  const auth::Service& auth_;
  base::webauthn::RelyingParty webAuthn_;
  base::Random& random_;
  const base::Clock& now_;
  Config config_;
};

// Builds the service: checks the relying party's ID, origin and display name, applies the
// defaults, checks every lifetime and the count against their ranges, and configures the
// verifier. The repository must outlive it; without the auth service the error is
// "authwebauthn: repository and auth service are required".
base::Result<std::unique_ptr<Service>> New(Repository& repository, Config config);

// The digest an operation binding is kept under: SHA-256 over exactly its bytes.
base::Result<auth::Digest> BindingDigest(std::string_view binding);

}  // namespace tavermoss::authwebauthn
