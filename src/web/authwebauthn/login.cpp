// Discoverable sign-in, step-up approval and the passkey list.
#include "web/authwebauthn/internal.h"
#include "web/authwebauthn/service.h"

namespace tavermoss::authwebauthn {

namespace {

namespace webauthn = base::webauthn;

// Login ceremonies approve no document, so the digest stored for them is a default-constructed
// value that nothing compares against.
constexpr auth::Digest kNoBinding{};

// One message for every refused assertion, so a caller cannot tell an unknown passkey from a
// mismatched handle, a bad signature or a suspended account.
base::Error authenticationFailed() { return base::NewError("authwebauthn: authentication failed"); }

}  // namespace

// Discoverable: the options name neither a user nor allowed credentials, and the ceremony is
// stored without a user ID and with the login lifetime.
base::Result<BeginResult> Service::BeginLogin(const base::Context& ctx) const {
  auto begun = webAuthn_.BeginDiscoverableLogin();
  if (!begun) return base::Wrap(begun.error(), "authwebauthn: begin login");
  // The ceremony is stored before its token is returned, so the finish can find it and consume it.
  return storeCeremony(ctx, kKindLogin, "", "", std::move(*begun), kNoBinding, config_.LoginTTL);
}

base::Result<LoginResult> Service::FinishLogin(const base::Context& ctx, std::string_view ceremonyToken,
                                               std::string_view response) const {
  // The ceremony is taken, and so spent, before the response is looked at; every later refusal
  // therefore leaves the token unusable, and a token of another kind fails here with not-found.
  Ceremony ceremony = TM_TRY(takeCeremony(ctx, ceremonyToken, kKindLogin));
  // The size check comes before parsing; one byte over kMaxResponseBytes gets the same message as
  // a response that does not parse.
  if (response.empty() || response.size() > kMaxResponseBytes) {
    return base::NewError("authwebauthn: login response is invalid");
  }
  // A stored session record that does not decode fails with its own error instead of
  // "authentication failed".
  webauthn::SessionData session = TM_TRY(detail::DecodeSession(ceremony.SessionData));
  auto parsed = webauthn::ParseAssertionResponse(response);
  if (!parsed) return base::NewError("authwebauthn: login response is invalid");

  // The verifier asks who owns the passkey; the answer must also be the account the user
  // handle names, byte for byte, and that account must be active.
  std::optional<auth::User> account;
  // The verifier calls this with the assertion's credential ID and user handle; account is
  // captured by reference so the owner is still known after FinishDiscoverableLogin returns.
  const webauthn::UserLookup lookup = [&](std::string_view credentialID,
                                          std::string_view userHandle) -> base::Result<webauthn::User> {
    auto owner = repository_.UserByCredentialID(ctx, credentialID);
    // An unknown credential and a handle that names another account both give the same error.
    if (!owner) return base::Error(ErrCredentialNotFound);
    if (userHandle != owner->ID) return base::Error(ErrCredentialNotFound);
    // An error from passkeyUser goes back to the verifier and, like every verifier failure,
    // reaches the browser only as "authentication failed".
    webauthn::User pkUser = TM_TRY(passkeyUser(ctx, *owner));
    // account is set only after every check in the lookup has passed, so an empty account below
    // means the lookup never succeeded.
    account = std::move(*owner);
    return pkUser;
  };
  auto verified = webAuthn_.FinishDiscoverableLogin(lookup, session, *parsed);
  // Why an assertion failed stays here: the browser learns only that it did.
  if (!verified || !account || verified->User.ID != account->ID) return authenticationFailed();

  // The use is recorded before the session is issued; if recording fails, no session is issued.
  TM_TRY(persistUsedCredential(ctx, account->ID, verified->Credential));
  auth::IssuedSession issued = TM_TRY(auth_.IssueSession(ctx, account->ID, config_.SessionLifetime));
  return LoginResult{
      .SessionToken = std::move(issued.Token),
      .Principal = std::move(issued.Principal),
      .CredentialID = verified->Credential.ID,
      .CloneWarning = verified->CloneWarning,
  };
}

// Step-up approval: the options are built for a known user, whose passkeys the tests find listed
// in allowCredentials.
base::Result<BeginResult> Service::BeginApproval(const base::Context& ctx, std::string_view userID,
                                                 std::string_view binding) const {
  // Both bounds are inclusive: the tests refuse 31 and 32769 bytes and accept 32 and 32768.
  if (binding.size() < kMinApprovalBinding || binding.size() > kMaxApprovalBinding) {
    return base::NewError("authwebauthn: operation binding is invalid");
  }
  // A user with fewer passkeys than required is refused before any challenge is made.
  TM_TRY(RequireReady(ctx, userID));
  auth::User user = TM_TRY(repository_.UserByID(ctx, userID));
  webauthn::User pkUser = TM_TRY(passkeyUser(ctx, user));
  auto begun = webAuthn_.BeginLogin(pkUser);
  if (!begun) return base::Wrap(begun.error(), "authwebauthn: begin approval");
  // Only the binding's digest is stored; the caller must present the same document again at the
  // finish.
  const auth::Digest digest = TM_TRY(BindingDigest(binding));
  return storeCeremony(ctx, kKindApproval, user.ID, "", std::move(*begun), digest, config_.ApprovalTTL);
}

base::Result<Approval> Service::FinishApproval(const base::Context& ctx, std::string_view ceremonyToken,
                                               std::string_view binding, std::string_view response) const {
  Ceremony ceremony = TM_TRY(takeCeremony(ctx, ceremonyToken, kKindApproval));
  // Only the digest matters: the document is not normalised and its length not checked
  // again, so one byte of difference, white space included, is a different change.
  const auth::Digest digest = TM_TRY(BindingDigest(binding));
  // The binding is compared before the response is read, so a changed document spends the ceremony
  // without reaching the credential.
  if (digest != ceremony.BindingDigest) return base::Error(ErrOperationBindingMismatch);
  if (response.empty() || response.size() > kMaxResponseBytes) {
    return base::NewError("authwebauthn: approval response is invalid");
  }
  // The user is read again at the finish; errors from reading the account pass through unchanged,
  // so a suspended account gives account-not-active here, unlike sign-in.
  auth::User user = TM_TRY(repository_.UserByID(ctx, ceremony.UserID));
  webauthn::User pkUser = TM_TRY(passkeyUser(ctx, user));

  webauthn::SessionData session = TM_TRY(detail::DecodeSession(ceremony.SessionData));
  auto parsed = webauthn::ParseAssertionResponse(response);
  if (!parsed) return base::NewError("authwebauthn: approval response is invalid");
  auto verified = webAuthn_.FinishLogin(pkUser, session, *parsed);
  if (!verified) return base::NewError("authwebauthn: approval failed");

  TM_TRY(persistUsedCredential(ctx, user.ID, verified->Credential));
  // ApprovedAt is the clock's reading at the finish, not at the begin.
  return Approval{
      .User = std::move(user),
      .CredentialID = verified->Credential.ID,
      .BindingDigest = ceremony.BindingDigest,
      .CloneWarning = verified->CloneWarning,
      .ApprovedAt = now(),
  };
}

// The required count comes from the config; an error from counting, such as a malformed user ID,
// passes through unchanged.
base::Result<void> Service::RequireReady(const base::Context& ctx, std::string_view userID) const {
  const std::int64_t count = TM_TRY(repository_.CredentialCount(ctx, userID));
  if (count < config_.RequiredCredentialCount) return base::Error(ErrPasskeysRequired);
  return base::Ok();
}

// Copies only the listing fields, in the repository's order; strings are moved out because the
// loaded records are discarded afterwards.
base::Result<std::vector<CredentialSummary>> Service::CredentialSummaries(const base::Context& ctx,
                                                                          std::string_view userID) const {
  std::vector<Credential> stored = TM_TRY(repository_.CredentialsByUserID(ctx, userID));
  std::vector<CredentialSummary> out;
  out.reserve(stored.size());
  for (Credential& c : stored) {
    out.push_back(CredentialSummary{
        .ID = std::move(c.ID),
        .Label = std::move(c.Label),
        .CreatedAt = c.CreatedAt,
        .LastUsedAt = c.LastUsedAt,
    });
  }
  return out;
}

// A plain repository read that does not check the account's status; the tests read a suspended
// account this way.
base::Result<auth::User> Service::UserByID(const base::Context& ctx, std::string_view userID) const {
  return repository_.UserByID(ctx, userID);
}

base::Result<auth::User> Service::UserByIdentifier(const base::Context& ctx, std::string_view identifier) const {
  return repository_.UserByIdentifier(ctx, identifier);
}

}  // namespace tavermoss::authwebauthn
