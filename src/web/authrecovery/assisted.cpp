// Owner-assisted recovery.
#include "base/text/text.h"
#include "web/auth/password.h"
#include "web/authrecovery/internal.h"
#include "web/authrecovery/service.h"

#include <algorithm>

namespace tavermoss::authrecovery {

namespace {

// Reason limits are counted in bytes, both inclusive, and apply after trimming.
constexpr std::size_t kMinReasonBytes = 8;
constexpr std::size_t kMaxReasonBytes = 240;

// Accepts 8 to 128 bytes drawn only from ASCII letters, digits, '_' and '-'. For example,
// "org-home-0001" passes, "org home 1" fails on its spaces, and any non-ASCII byte fails.
bool opaqueID(std::string_view id) {
  if (id.size() < 8 || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// RequestID is optional: an empty one passes, while a non-empty one must be an opaque ID like the
// other three. Reason must also be valid UTF-8 on a single line.
bool validRequest(const AssistedRecoveryRequest& r) {
  return opaqueID(r.OrganizationID) && opaqueID(r.ActorUserID) && opaqueID(r.TargetUserID) &&
         (r.RequestID.empty() || opaqueID(r.RequestID)) && r.Reason.size() >= kMinReasonBytes &&
         r.Reason.size() <= kMaxReasonBytes && base::text::ValidUTF8(r.Reason) && base::text::IsSingleLine(r.Reason);
}

// The trimmed view points into s itself, so it is copied into a new string before being assigned
// back.
void trim(std::string& s) { s = std::string(base::text::TrimSpace(s)); }

}  // namespace

base::Result<IssuedAssistedRecovery> Service::IssueAssistedRecovery(const base::Context& ctx,
                                                                    AssistedRecoveryRequest request) const {
  // Trimming runs before validation, so "  member-00001 " passes, while "   " becomes empty and
  // fails.
  for (std::string* field :
       {&request.OrganizationID, &request.ActorUserID, &request.TargetUserID, &request.RequestID, &request.Reason}) {
    trim(*field);
  }
  // Checks run in a fixed order: a missing repository, then a missing owner role, then an invalid
  // request. With no OwnerRole configured, issuing is refused before the request is even looked
  // at.
  AssistedRepository* repository = TM_TRY(assistedRepository());
  if (config_.OwnerRole.empty()) return base::Error(ErrPasskeyRecoveryUnavailable);
  if (!validRequest(request)) return base::NewError("authrecovery: invalid assisted recovery request");

  // Only the caller receives the raw token; the stored grant keeps just its digest.
  std::string token = TM_TRY(detail::RandomText(random_, kGrantTokenBytes));
  // A single timestamp is used for creation, expiry and both audit events, so expiry is always
  // exactly AssistedTTL after creation.
  const base::Time at = now();
  const AssistedGrant grant{
      .Digest = TM_TRY(auth::TokenDigest(token)),
      .OrganizationID = request.OrganizationID,
      .UserID = request.TargetUserID,
      .IssuedByUserID = request.ActorUserID,
      .CreatedAt = at,
      .ExpiresAt = at + config_.AssistedTTL,
  };
  // The same summary goes into both logs; the reason was trimmed above, so no padding reaches it.
  const std::string summary = "Owner-assisted account recovery issued after human review. Reason: " + request.Reason;
  const auth::AuditEvent identityAudit{
      .ID = TM_TRY(auditID()),
      .ActorUserID = request.ActorUserID,
      .Action = std::string(kActionAssistedIssue),
      .ResourceType = "user",
      .ResourceID = request.TargetUserID,
      .RequestID = request.RequestID,
      .Summary = summary,
      .CreatedAt = at,
  };
  const access::AuditEvent accessAudit{
      .ID = TM_TRY(auditID()),
      .OrganizationID = request.OrganizationID,
      .ActorUserID = request.ActorUserID,
      .Action = std::string(kActionAccessRecoveryIssue),
      .ResourceType = "user",
      .ResourceID = request.TargetUserID,
      .RequestID = request.RequestID,
      .Summary = summary,
      .CreatedAt = at,
  };
  // This method makes no authority check itself. The grant, the configured owner role and both
  // audit events go to the repository in one call, and the target user it returns is handed back
  // with the token.
  auth::User target =
      TM_TRY(repository->IssueAssistedRecovery(ctx, grant, config_.OwnerRole, identityAudit, accessAudit));
  return IssuedAssistedRecovery{.GrantToken = std::move(token), .User = std::move(target)};
}

base::Result<authwebauthn::BeginResult> Service::BeginAssistedPasskey(const base::Context& ctx,
                                                                      std::string_view grantToken,
                                                                      std::string_view label) const {
  AssistedRepository* repository = TM_TRY(assistedRepository());
  // A token that yields no digest is reported exactly like an unknown grant.
  auto digest = detail::GrantDigest(grantToken);
  if (!digest) return base::Error(ErrAssistedRecoveryGrantNotFound);
  // The grant must be found at the current time before any ceremony starts. Its user ID and the
  // grant token are passed to the passkey service.
  const AssistedGrantUser found = TM_TRY(repository->AssistedRecoveryGrant(ctx, *digest, now()));
  return passkeys_->BeginRecoveryRegistration(ctx, found.User.ID, label, grantToken);
}

base::Result<Recovered> Service::FinishAssistedRecovery(const base::Context& ctx, std::string_view grantToken,
                                                        std::string_view ceremonyToken, std::string_view password,
                                                        std::string_view response) const {
  AssistedRepository* repository = TM_TRY(assistedRepository());
  auto digest = detail::GrantDigest(grantToken);
  if (!digest) return base::Error(ErrAssistedRecoveryGrantNotFound);
  const AssistedGrantUser found = TM_TRY(repository->AssistedRecoveryGrant(ctx, *digest, now()));
  // The derivation is paid only for a grant that exists.
  std::string passwordHash = TM_TRY(auth::HashPasswordWithRandom(password, &random_));
  // Codes are made before the ceremony finishes. The commit stores only their digests, and only
  // the plain codes are returned.
  CodeSet codes = TM_TRY(GenerateCodeSet(&random_, config_.CodeCount));
  // The grant's user is the only account the commit will accept a credential for.
  const std::string& member = found.Grant.UserID;

  // The commit is handed to FinishRecoveryRegistration together with the passkey audit event. It
  // sends the grant digest, credential, password hash, code digests and three audit events to the
  // repository in one call.
  const authwebauthn::RegistrationCommit commit = [&](const authwebauthn::Credential& credential,
                                                      const auth::AuditEvent& passkeyAudit) -> base::Result<void> {
    if (credential.UserID != member) return base::NewError("authrecovery: assisted recovery identity mismatch");
    // The time is read inside the commit, so both completion events and CompletedAt carry the
    // moment the result is stored.
    const base::Time at = now();
    const auth::AuditEvent recoveryAudit{
        .ID = TM_TRY(auditID()),
        .ActorUserID = member,
        .Action = std::string(kActionAssistedComplete),
        .ResourceType = "user",
        .ResourceID = member,
        .RequestID = {},
        .Summary = "Owner-assisted recovery replaced the password, passkeys, recovery codes, and sessions.",
        .CreatedAt = at,
    };
    const access::AuditEvent accessAudit{
        .ID = TM_TRY(auditID()),
        .OrganizationID = found.Grant.OrganizationID,
        .ActorUserID = member,
        .Action = std::string(kActionAccessRecoveryComplete),
        .ResourceType = "user",
        .ResourceID = member,
        .RequestID = {},
        .Summary = "The organization member completed owner-assisted account recovery.",
        .CreatedAt = at,
    };
    return repository->CompleteAssistedRecovery(ctx, AssistedCompletion{
                                                         .GrantDigest = *digest,
                                                         .Credential = credential,
                                                         .PasswordHash = passwordHash,
                                                         .RecoveryDigests = codes.Digests,
                                                         .PasskeyAudit = passkeyAudit,
                                                         .RecoveryAudit = recoveryAudit,
                                                         .AccessAudit = accessAudit,
                                                         .CompletedAt = at,
                                                     });
  };
  authwebauthn::Credential credential =
      TM_TRY(passkeys_->FinishRecoveryRegistration(ctx, ceremonyToken, grantToken, response, commit));
  // Only the plain codes leave the service; their digests were already stored by the commit.
  return Recovered{.Credential = std::move(credential), .Codes = std::move(codes.Codes)};
}

}  // namespace tavermoss::authrecovery
