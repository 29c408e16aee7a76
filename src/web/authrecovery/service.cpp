/*
 * Builds the service and runs self-service recovery. New fills in defaults, checks the policy
 * bounds and keeps references to the verifier, passkeys, random source and clock. Begin verifies
 * the password, then spends one code and stores a grant through Repository. BeginPasskey and
 * FinishPasskey find the PasskeyRepository view, turn the presented token into its digest and read
 * the grant without consuming it. FinishPasskey hands the passkeys a commit callback, and the
 * grant is consumed only when that callback calls CompletePasskeyRecovery.
 */
#include "web/authrecovery/service.h"

#include "base/encoding/encoding.h"
#include "web/authrecovery/internal.h"

#include <algorithm>

namespace tavermoss::authrecovery {

namespace {

// The lower bound for CodeCount; the upper bound is kMaxCodeSet (20) from codes.h.
constexpr int kMinCodeCount = 5;
constexpr auto kMinGrantTTL = std::chrono::minutes(2);
constexpr auto kMaxGrantTTL = std::chrono::minutes(30);
constexpr auto kMinAssistedTTL = std::chrono::minutes(5);
constexpr auto kMaxAssistedTTL = std::chrono::minutes(30);
constexpr std::size_t kMaxOwnerRoleBytes = 96;

// An empty role passes, because all_of is true on an empty range; per Config that turns assisted
// issue off. For example "org.owner" passes, and "Owner" fails on the upper-case O.
bool safeRole(std::string_view role) {
  if (role.size() > kMaxOwnerRoleBytes) return false;
  return std::all_of(role.begin(), role.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

}  // namespace

namespace detail {

// With kIDBytes (18) this gives 24 characters. With kGrantTokenBytes (32) it gives 43, which lies
// inside the 32 to 128 characters that GrantDigest accepts.
base::Result<std::string> RandomText(base::Random& random, std::size_t n) {
  auto bytes = base::Bytes(random, n);
  if (!bytes) return bytes.error();
  return base::encoding::EncodeBase64RawURL(*bytes);
}

// The digest is taken over the token's text, not its decoded bytes, which matches how Begin
// computes Grant.Digest.
std::optional<auth::Digest> GrantDigest(std::string_view token) {
  if (token.size() < 32 || token.size() > 128) return std::nullopt;
  if (!base::encoding::DecodeBase64RawURL(token)) return std::nullopt;
  auto digest = auth::TokenDigest(token);
  if (!digest) return std::nullopt;
  return *digest;
}

}  // namespace detail

// Zero settings are replaced by defaults before the bounds check, so CodeCount 0 becomes 10. A
// negative or too-small value is not zero and fails: CodeCount 3 answers "invalid recovery
// policy".
base::Result<std::unique_ptr<Service>> New(Repository& repository, Config config) {
  if (config.Passwords == nullptr) return base::NewError("authrecovery: repository and password verifier are required");
  if (config.Random == nullptr) config.Random = &base::SystemRandom::Default();
  if (config.Now == nullptr) config.Now = &base::SystemClock::Default();
  if (config.CodeCount == 0) config.CodeCount = kDefaultCodeCount;
  if (config.GrantTTL.count() == 0) config.GrantTTL = kDefaultGrantTTL;
  if (config.AssistedTTL.count() == 0) config.AssistedTTL = kDefaultAssistedTTL;
  if (config.CodeCount < kMinCodeCount || config.CodeCount > kMaxCodeSet || config.GrantTTL < kMinGrantTTL ||
      config.GrantTTL > kMaxGrantTTL || config.AssistedTTL < kMinAssistedTTL || config.AssistedTTL > kMaxAssistedTTL ||
      !safeRole(config.OwnerRole)) {
    return base::NewError("authrecovery: invalid recovery policy");
  }
  // These are read in their own statements, so the constructor's arguments do not depend on
  // evaluation order against the move of config.
  const PasswordVerifier& passwords = *config.Passwords;
  const Passkeys* passkeys = config.Passkeys;
  return std::unique_ptr<Service>(new Service(repository, passwords, passkeys, std::move(config)));
}

base::Time Service::now() const { return now_.Now(); }

base::Result<std::string> Service::auditID() const { return detail::RandomText(random_, detail::kIDBytes); }

// The dynamic_cast finds the view on the same object through the virtual Repository base. A store
// without that view, or a service without passkeys, both answer ErrPasskeyRecoveryUnavailable.
base::Result<PasskeyRepository*> Service::passkeyRepository() const {
  auto* repository = dynamic_cast<PasskeyRepository*>(&repository_);
  if (repository == nullptr || passkeys_ == nullptr) return base::Error(ErrPasskeyRecoveryUnavailable);
  return repository;
}

base::Result<AssistedRepository*> Service::assistedRepository() const {
  auto* repository = dynamic_cast<AssistedRepository*>(&repository_);
  if (repository == nullptr || passkeys_ == nullptr) return base::Error(ErrPasskeyRecoveryUnavailable);
  return repository;
}

base::Result<BegunRecovery> Service::Begin(const base::Context& ctx, std::string_view identifier,
                                           std::string_view password, std::string_view code) const {
  // Errors pass through unchanged, either ErrInvalidCredentials or ErrAccountNotActive.
  auth::User user = TM_TRY(passwords_.VerifyPassword(ctx, identifier, password));
  // Judged only after the password, so a malformed code costs the same derivation and
  // answers the same as a wrong password.
  auto codeDigest = DigestCode(code);
  if (!codeDigest) return base::Error(auth::ErrInvalidCredentials);

  // Only the token's digest is stored; the text itself is returned once to the caller.
  std::string token = TM_TRY(detail::RandomText(random_, kGrantTokenBytes));
  const base::Time at = now();
  const Grant grant{
      .Digest = TM_TRY(auth::TokenDigest(token)),
      .UserID = user.ID,
      .CreatedAt = at,
      .ExpiresAt = at + config_.GrantTTL,
  };
  const auth::AuditEvent audit{
      .ID = TM_TRY(auditID()),
      .ActorUserID = user.ID,
      .Action = std::string(kActionRecoveryBegin),
      .ResourceType = "user",
      .ResourceID = user.ID,
      .RequestID = {},
      .Summary = "A recovery code was consumed and existing sessions were revoked.",
      .CreatedAt = at,
  };
  // The code is spent, the sessions revoked and the grant stored in one transaction.
  auto consumed = repository_.ConsumeRecoveryCodeAndCreateGrant(ctx, user.ID, *codeDigest, grant, audit);
  if (!consumed) {
    // A spent or unknown code answers the same as a wrong password; other store errors pass
    // through.
    if (consumed.error().Is(ErrRecoveryCodeNotFound)) return base::Error(auth::ErrInvalidCredentials);
    return consumed.error();
  }
  return BegunRecovery{.GrantToken = std::move(token), .User = std::move(user)};
}

base::Result<authwebauthn::BeginResult> Service::BeginPasskey(const base::Context& ctx, std::string_view grantToken,
                                                              std::string_view label) const {
  PasskeyRepository* repository = TM_TRY(passkeyRepository());
  auto digest = detail::GrantDigest(grantToken);
  // A malformed token answers like an unknown grant and is never looked up.
  if (!digest) return base::Error(ErrRecoveryGrantNotFound);
  const auth::User user = TM_TRY(repository->RecoveryGrant(ctx, *digest, now()));
  // The token text is the binding, so a ceremony begun under one grant finishes only with that
  // same token.
  return passkeys_->BeginRecoveryRegistration(ctx, user.ID, label, grantToken);
}

base::Result<Recovered> Service::FinishPasskey(const base::Context& ctx, std::string_view grantToken,
                                               std::string_view ceremonyToken, std::string_view response) const {
  PasskeyRepository* repository = TM_TRY(passkeyRepository());
  auto digest = detail::GrantDigest(grantToken);
  if (!digest) return base::Error(ErrRecoveryGrantNotFound);
  const auth::User user = TM_TRY(repository->RecoveryGrant(ctx, *digest, now()));
  // The codes are drawn before the ceremony, so a randomness failure stops before the response is
  // verified. The plain codes leave only after the commit succeeds.
  CodeSet codes = TM_TRY(GenerateCodeSet(&random_, config_.CodeCount));

  const authwebauthn::RegistrationCommit commit = [&](const authwebauthn::Credential& credential,
                                                      const auth::AuditEvent& passkeyAudit) -> base::Result<void> {
    // This rejects a passkey whose user is not the grant's user.
    if (credential.UserID != user.ID) return base::NewError("authrecovery: recovery identity mismatch");
    // The time is taken when the commit runs, and the store consumes the grant only if it is
    // unexpired then. A grant that expires during the ceremony therefore fails at commit.
    const base::Time at = now();
    const auth::AuditEvent recoveryAudit{
        .ID = TM_TRY(auditID()),
        .ActorUserID = user.ID,
        .Action = std::string(kActionRecoveryComplete),
        .ResourceType = "user",
        .ResourceID = user.ID,
        .RequestID = {},
        .Summary = "Account recovery enrolled a replacement passkey and replaced the recovery-code set.",
        .CreatedAt = at,
    };
    return repository->CompletePasskeyRecovery(ctx, PasskeyCompletion{
                                                        .GrantDigest = *digest,
                                                        .Credential = credential,
                                                        .RecoveryDigests = codes.Digests,
                                                        .PasskeyAudit = passkeyAudit,
                                                        .RecoveryAudit = recoveryAudit,
                                                        .CompletedAt = at,
                                                    });
  };
  authwebauthn::Credential credential =
      TM_TRY(passkeys_->FinishRecoveryRegistration(ctx, ceremonyToken, grantToken, response, commit));
  return Recovered{.Credential = std::move(credential), .Codes = std::move(codes.Codes)};
}

}  // namespace tavermoss::authrecovery
