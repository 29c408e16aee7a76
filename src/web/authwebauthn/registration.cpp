// Enrollment, registration and the operator's recovery.
#include "base/encoding/encoding.h"
#include "base/text/text.h"
#include "base/webauthn/authdata.h"
#include "web/authwebauthn/internal.h"
#include "web/authwebauthn/service.h"

namespace tavermoss::authwebauthn {

namespace {

namespace webauthn = base::webauthn;

// Upper bound in bytes on the trimmed identifier that Recover accepts; the tests accept 320 bytes
// and refuse 321.
constexpr std::size_t kMaxIdentifierBytes = 320;
// Upper bound in bytes on the trimmed reason that Recover accepts; the tests accept 240 bytes and
// refuse 241. The reason ends up in the audit summary.
constexpr std::size_t kMaxReasonBytes = 240;

// Binding digest that plain registrations store and expect. finishRegistration compares it with
// the ceremony's digest, so a ceremony begun with a recovery binding can never be finished through
// the plain paths, nor the reverse.
constexpr auth::Digest kNoBinding{};

// Whatever the verifier accepted, only an EC2 key with algorithm ES256 is stored.
base::Result<void> enforceCredentialAlgorithm(std::string_view publicKey) {
  auto key = webauthn::ParseCoseKey(publicKey);
  // A key that fails to parse is refused with the same error as a key of another type or
  // algorithm.
  if (!key || key->KeyType != webauthn::kCoseKeyTypeEC2 || key->Algorithm != webauthn::kCoseAlgES256) {
    return base::Error(ErrUnsupportedCredentialAlgorithm);
  }
  return base::Ok();
}

// Length check only, applied before any lookup. The tests accept 16 and 4096 bytes and refuse 15
// and 4097.
bool recoveryBinding(std::string_view binding) {
  return binding.size() >= kMinRecoveryBinding && binding.size() <= kMaxRecoveryBinding;
}

}  // namespace

// Shared start of every registration. The label is normalized first, so a bad label stops the call
// before the user is resolved or any randomness is drawn. passkeyUser then builds the verifier's
// user, and the tests show it refusing suspended and pending accounts. Finally storeCeremony
// persists the session together with the label and binding digest, so that finishRegistration can
// check them later.
base::Result<BeginResult> Service::beginRegistration(const base::Context& ctx, std::string_view label,
                                                     const auth::User& user, const auth::Digest& bindingDigest) const {
  // The tests show trimming, a limit of 80 bytes, a single line and valid UTF-8 being enforced
  // here.
  std::string normalized = TM_TRY(detail::CredentialLabel(label));
  webauthn::User pkUser = TM_TRY(passkeyUser(ctx, user));
  auto begun = webAuthn_.BeginRegistration(pkUser);
  if (!begun) return base::Wrap(begun.error(), "authwebauthn: begin registration");
  // The returned BeginResult carries the ceremony token; the tests see it as 43 characters. Its
  // expiry comes from RegistrationTTL.
  return storeCeremony(ctx, kKindRegistration, user.ID, normalized, std::move(*begun), bindingDigest,
                       config_.RegistrationTTL);
}

// Plain registration for a known account, with no binding. The user ID is trimmed before the
// lookup.
base::Result<BeginResult> Service::BeginRegistration(const base::Context& ctx, std::string_view userID,
                                                     std::string_view label) const {
  auth::User user = TM_TRY(repository_.UserByID(ctx, base::text::TrimSpace(userID)));
  return beginRegistration(ctx, label, user, kNoBinding);
}

base::Result<BeginResult> Service::BeginRecoveryRegistration(const base::Context& ctx, std::string_view userID,
                                                             std::string_view label, std::string_view binding) const {
  // Checked before the user lookup, so a malformed binding never reaches the repository.
  if (!recoveryBinding(binding)) return base::Error(ErrOperationBindingMismatch);
  auth::User user = TM_TRY(repository_.UserByID(ctx, base::text::TrimSpace(userID)));
  // The account status is checked here explicitly, before the binding is hashed or a ceremony is
  // stored.
  if (!user.Active()) return base::Error(auth::ErrAccountNotActive);
  // Only the digest of the binding is stored with the ceremony. The finish call must present a
  // binding whose digest is equal.
  const auth::Digest digest = TM_TRY(BindingDigest(binding));
  return beginRegistration(ctx, label, user, digest);
}

base::Result<BeginResult> Service::BeginEnrollment(const base::Context& ctx, std::string_view enrollmentToken,
                                                   std::string_view label) const {
  // A token that fails the syntax check is reported as not found and never looked up. The tests
  // cover 31 and 129 characters and a trailing "=".
  if (!detail::ValidToken(enrollmentToken)) return base::Error(ErrEnrollmentTokenNotFound);
  const auth::Digest digest = TM_TRY(auth::TokenDigest(enrollmentToken));
  // Spent before anything else is checked: a bad label or an inactive account costs the
  // token, and the operator issues another.
  auth::User user = TM_TRY(repository_.ConsumeEnrollmentToken(ctx, digest, now()));
  // The user comes from the consumed token. passkeyUser still refuses an account that is not
  // active, so a pending account can be recovered but not enrolled.
  return beginRegistration(ctx, label, user, kNoBinding);
}

// Common finish path. The ceremony is taken first, and every later check (user, binding, response
// size, verification, algorithm, store) can only fail after it is gone. When commit is null the
// credential and its audit go to SaveCredential; otherwise they go to the caller's commit instead.
base::Result<Credential> Service::finishRegistration(const base::Context& ctx, std::string_view token,
                                                     std::optional<std::string_view> expectedUserID,
                                                     const auth::Digest& expectedDigest, std::string_view response,
                                                     const RegistrationCommit* commit) const {
  // Taking the ceremony deletes it, so a replay or any refused attempt leaves ErrCeremonyNotFound
  // behind.
  Ceremony ceremony = TM_TRY(takeCeremony(ctx, token, kKindRegistration));
  // The expected ID is compared exactly; the caller has already trimmed it.
  if (expectedUserID && ceremony.UserID != *expectedUserID) return base::Error(ErrOperationBindingMismatch);
  // A ceremony begun for a recovery cannot be finished as a plain registration, nor the
  // reverse.
  if (ceremony.BindingDigest != expectedDigest) return base::Error(ErrOperationBindingMismatch);
  // This check comes after the take, so an oversize or empty response still spends the ceremony.
  if (response.empty() || response.size() > kMaxResponseBytes) {
    return base::NewError("authwebauthn: registration response is invalid");
  }
  // The account is read again at finish, so one suspended or disabled since begin gets no passkey.
  auth::User user = TM_TRY(repository_.UserByID(ctx, ceremony.UserID));
  webauthn::User pkUser = TM_TRY(passkeyUser(ctx, user));

  webauthn::SessionData session = TM_TRY(detail::DecodeSession(ceremony.SessionData));
  auto parsed = webauthn::ParseCreationResponse(response);
  if (!parsed) return base::NewError("authwebauthn: registration response is invalid");
  auto verified = webAuthn_.FinishRegistration(pkUser, session, *parsed);
  if (!verified) return base::Wrap(verified.error(), "authwebauthn: verify registration");
  // Checked after verification, on the key the verifier extracted.
  TM_TRY(enforceCredentialAlgorithm(verified->PublicKey));

  std::string data = TM_TRY(webauthn::EncodeCredential(*verified));
  // One timestamp serves both the credential's creation time and the audit event.
  const base::Time at = now();
  Credential credential{
      .ID = verified->ID,
      .UserID = user.ID,
      .Label = ceremony.Label,
      .Data = std::move(data),
      .CreatedAt = at,
      .LastUsedAt = {},
  };
  auth::AuditEvent audit{
      .ID = TM_TRY(newAuditID()),
      .ActorUserID = user.ID,
      .Action = "auth.passkey.add",
      .ResourceType = "passkey",
      .ResourceID = base::encoding::EncodeBase64RawURL(credential.ID),
      .RequestID = {},
      .Summary = "A passkey was enrolled.",
      .CreatedAt = at,
  };
  // A recovery commit replaces SaveCredential entirely, and the store is not written here. An
  // error from commit is returned unchanged through TM_TRY.
  if (commit == nullptr) {
    TM_TRY(repository_.SaveCredential(ctx, credential, audit));
  } else {
    // Only the action and summary change; the actor, resource type and resource ID stay those of
    // the passkey.
    audit.Action = "auth.recovery.passkey";
    audit.Summary = "A replacement passkey was enrolled during account recovery.";
    TM_TRY((*commit)(credential, audit));
  }
  return credential;
}

base::Result<Credential> Service::FinishRegistration(const base::Context& ctx, std::string_view ceremonyToken,
                                                     std::string_view response) const {
  // Neither the user nor a binding is checked; whoever holds the ceremony token finishes it.
  return finishRegistration(ctx, ceremonyToken, std::nullopt, kNoBinding, response, nullptr);
}

base::Result<Credential> Service::FinishRegistrationForUser(const base::Context& ctx, std::string_view ceremonyToken,
                                                            std::string_view userID, std::string_view response) const {
  const std::string_view trimmed = base::text::TrimSpace(userID);
  // A blank user ID would make the optional comparison vacuous, so it is refused outright. The
  // ceremony is still taken so the token cannot be retried.
  if (trimmed.empty()) {
    // Every finish attempt spends its ceremony, a refused one too.
    (void)takeCeremony(ctx, ceremonyToken, kKindRegistration);
    return base::Error(ErrOperationBindingMismatch);
  }
  return finishRegistration(ctx, ceremonyToken, trimmed, kNoBinding, response, nullptr);
}

base::Result<Credential> Service::FinishRecoveryRegistration(const base::Context& ctx, std::string_view ceremonyToken,
                                                             std::string_view binding, std::string_view response,
                                                             const RegistrationCommit& commit) const {
  // An empty commit or an out-of-range binding is refused before verification, yet the ceremony is
  // spent all the same.
  if (!recoveryBinding(binding) || !commit) {
    (void)takeCeremony(ctx, ceremonyToken, kKindRegistration);
    return base::Error(ErrOperationBindingMismatch);
  }
  // The digest must equal the one stored by BeginRecoveryRegistration. A plain ceremony fails
  // here, as does a different grant.
  const auth::Digest digest = TM_TRY(BindingDigest(binding));
  return finishRegistration(ctx, ceremonyToken, std::nullopt, digest, response, &commit);
}

base::Result<RecoveryEnrollment> Service::Recover(const base::Context& ctx, std::string_view identifier,
                                                  std::string_view reason) const {
  const std::string_view who = base::text::TrimSpace(identifier);
  const std::string_view why = base::text::TrimSpace(reason);
  // Both values are measured after trimming. The reason must be one line of valid UTF-8, because
  // it is concatenated into the audit summary.
  if (who.empty() || who.size() > kMaxIdentifierBytes || why.empty() || why.size() > kMaxReasonBytes ||
      !base::text::IsSingleLine(why) || !base::text::ValidUTF8(why)) {
    return base::NewError("authwebauthn: recovery identifier and bounded reason are required");
  }
  // The identifier lookup is normalized by the repository; the tests find an account from an
  // upper-case address with surrounding spaces.
  auth::User user = TM_TRY(repository_.UserByIdentifier(ctx, who));
  // A pending registration does not stop recovery; a suspended or disabled account does.
  if (user.Status != "active") return base::Error(auth::ErrAccountNotActive);

  // The plain token goes back only to the caller; the store keeps just its digest.
  std::string token = TM_TRY(newToken());
  const base::Time at = now();
  EnrollmentToken enrollment{
      .Digest = TM_TRY(auth::TokenDigest(token)),
      .UserID = user.ID,
      .CreatedAt = at,
      .ExpiresAt = at + config_.EnrollmentLifetime,
  };
  auth::AuditEvent audit{
      .ID = TM_TRY(newAuditID()),
      .ActorUserID = {},
      .Action = "auth.passkey.recovery",
      .ResourceType = "user",
      .ResourceID = user.ID,
      .RequestID = {},
      .Summary = "A local administrator revoked sessions and issued a one-time passkey enrollment token. Reason: " +
                 std::string(why),
      .CreatedAt = at,
  };
  // The identifier is passed again so the repository can re-find the user in its transaction and
  // check that it matches the token and the audit.
  auth::User recovered = TM_TRY(repository_.RecoverUser(ctx, who, enrollment, audit));
  return RecoveryEnrollment{.Token = std::move(token), .User = std::move(recovered)};
}

}  // namespace tavermoss::authwebauthn
