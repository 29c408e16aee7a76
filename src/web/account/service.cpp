/*
 * Implements the two-step registration. Start validates and normalizes the form, hashes the
 * password, and draws the user ID and token. It then stores the pending account and a draft keyed
 * by the token's digest, and returns the raw token only to the caller. FinishPassword recomputes
 * that digest and reads the draft. It builds codes, organization, membership, owner binding and
 * audit events, and commits them in one CompleteRegistration call. The session is issued only
 * after that commit, and every random value and time comes from the source and clock that New
 * fixes.
 */
#include "web/account/service.h"

#include "base/encoding/encoding.h"
#include "base/mail/mail.h"
#include "base/text/text.h"
#include "web/auth/password.h"
#include "web/authrecovery/codes.h"

#include <algorithm>

namespace tavermoss::account {

namespace {

// Encoded as unpadded URL-safe Base64, 18 bytes become a 24-character ID (18 × 4 / 3 = 24).
constexpr std::size_t kIDBytes = 18;
// 32 bytes become the 43-character token: 32 × 4 / 3 is 42.67, and the unpadded encoding rounds
// up.
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kSlugSuffixBytes = 6;
constexpr std::size_t kMaxEmailBytes = 320;
// Bounds a presented token must meet before any digest is computed; issued tokens, at 43
// characters, fall inside them.
constexpr std::size_t kMinTokenLength = 32;
constexpr std::size_t kMaxTokenLength = 128;

// Inclusive bounds that New applies after filling in defaults, so a zero setting never fails them
// but a negative one does.
constexpr auto kMinDraftTTL = std::chrono::minutes(5);
constexpr auto kMaxDraftTTL = std::chrono::minutes(60);
constexpr auto kMinSessionTTL = std::chrono::minutes(5);
constexpr auto kMaxSessionTTL = std::chrono::hours(24 * 30);
constexpr int kMinCodeCount = 5;
constexpr int kMaxCodeCount = 20;

// 2 to 128 bytes, each a lower-case ASCII letter: "site-admin" fails on the hyphen, "o" on length,
// "Owner" on the capital.
bool roleName(std::string_view role) {
  return role.size() >= 2 && role.size() <= 128 &&
         std::all_of(role.begin(), role.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// "^[A-Za-z0-9][A-Za-z0-9_.-]{2,63}$"
bool username(std::string_view name) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // Start passes trimmed text: "a.b" passes, while "ab" (too short) and ".alice" (leading dot)
  // fail. Letters keep their case.
  if (name.size() < 3 || name.size() > 64 || !alnum(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

// Called on trimmed text, so an all-blank name arrives empty and fails; the 128 limit counts
// bytes, not characters.
bool displayName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameBytes && base::text::ValidUTF8(name) && base::text::IsSingleLine(name);
}

// Trimmed and lower-cased, and exactly one bare address under the Internet message rules.
base::Result<std::string> canonicalEmail(std::string_view raw) {
  std::string email = base::text::ToLowerSimple(base::text::TrimSpace(raw));
  if (email.empty() || email.size() > kMaxEmailBytes || !base::text::IsSingleLine(email) ||
      !base::mail::IsBareAddress(email)) {
    return base::NewError("account: a valid email address is required");
  }
  return email;
}

// Rejects by shape alone; a character outside the unpadded URL-safe Base64 alphabet, such as '+'
// or '*', makes the decode fail.
bool validToken(std::string_view token) {
  return token.size() >= kMinTokenLength && token.size() <= kMaxTokenLength &&
         base::encoding::DecodeBase64RawURL(token).has_value();
}

}  // namespace

std::string PersonalOrganizationName(std::string_view displayName) {
  // 128 − 13 leaves 115 bytes for the display name; a name of up to 115 bytes is kept whole.
  const std::size_t room = kMaxNameBytes - kPersonalSuffix.size();
  std::string_view part = displayName;
  // part[room] exists because the size exceeds room. Stepping back over 10xxxxxx continuation
  // bytes lands on a lead byte. With 40 euro signs (120 bytes), byte 115 continues the 39th sign,
  // so the cut moves to 114 and keeps 38 signs.
  if (part.size() > room) {
    // Back off to the start of the code point that straddles the limit.
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(part[cut]) & 0xC0) == 0x80) --cut;
    part = part.substr(0, cut);
    // Drops blanks the cut leaves at the end, so the suffix's leading space isn't doubled. For
    // example, 114 'c', a space and 'd' cut to 114 'c' plus a space, then to 114 'c'. An
    // undecodable last rune stops the loop.
    while (!part.empty()) {
      const base::text::Rune last = base::text::DecodeLastRune(part);
      if (!last.valid || !base::text::IsWhiteSpace(last.cp)) break;
      part.remove_suffix(static_cast<std::size_t>(last.size));
    }
  }
  std::string name(part);
  name.append(kPersonalSuffix);
  return name;
}

// The repository is a reference, so the session issuer is the only pointer checked here.
base::Result<std::unique_ptr<Service>> New(Repository& repository, Config config) {
  if (config.Sessions == nullptr) return base::NewError("account: repository and sessions are required");
  if (config.Random == nullptr) config.Random = &base::SystemRandom::Default();
  if (config.Now == nullptr) config.Now = &base::SystemClock::Default();
  if (config.DraftTTL.count() == 0) config.DraftTTL = kDefaultDraftTTL;
  if (config.SessionTTL.count() == 0) config.SessionTTL = kDefaultSessionTTL;
  if (config.CodeCount == 0) config.CodeCount = kDefaultCodeCount;
  if (config.OwnerRole.empty()) config.OwnerRole = std::string(kDefaultOwnerRole);
  if (config.DraftTTL < kMinDraftTTL || config.DraftTTL > kMaxDraftTTL || config.SessionTTL < kMinSessionTTL ||
      config.SessionTTL > kMaxSessionTTL || config.CodeCount < kMinCodeCount || config.CodeCount > kMaxCodeCount ||
      !roleName(config.OwnerRole)) {
    return base::NewError("account: invalid registration policy");
  }
  // Bound before the call: std::move(config) in the same argument list may move the Config before
  // *config.Sessions would be read. The private constructor also rules out std::make_unique.
  const Sessions& sessions = *config.Sessions;
  return std::unique_ptr<Service>(new Service(repository, sessions, std::move(config)));
}

base::Result<std::string> Service::token(std::size_t n) const {
  auto bytes = base::Bytes(random_, n);
  if (!bytes) return base::Wrap(bytes.error(), "account: secure randomness unavailable");
  return base::encoding::EncodeBase64RawURL(*bytes);
}

// Each event draws its own ID and names the user as both actor and resource. It reads the clock
// itself, so on a moving clock its time may trail the caller's.
base::Result<auth::AuditEvent> Service::authAudit(const std::string& userID, std::string_view action,
                                                  std::string_view summary) const {
  std::string id = TM_TRY(token(kIDBytes));
  return auth::AuditEvent{
      .ID = std::move(id),
      .ActorUserID = userID,
      .Action = std::string(action),
      .ResourceType = "user",
      .ResourceID = userID,
      .RequestID = {},
      .Summary = std::string(summary),
      .CreatedAt = now_.Now(),
  };
}

// Every check runs before any draw or store call, so a bad form leaves nothing behind. Draws then
// follow in order: password hash, user ID, token, audit ID.
base::Result<PendingRegistration> Service::Start(const base::Context& ctx, const RegistrationRequest& request) const {
  std::string email = TM_TRY(canonicalEmail(request.Email));
  const std::string name(base::text::TrimSpace(request.Username));
  const std::string display(base::text::TrimSpace(request.DisplayName));
  if (!username(name) || !displayName(display)) return base::NewError("account: invalid profile");
  // The password rules' error passes through unchanged.
  std::string hash = TM_TRY(auth::HashPasswordWithRandom(request.Password, &random_));

  std::string userID = TM_TRY(token(kIDBytes));
  std::string secret = TM_TRY(token(kTokenBytes));
  const base::Time at = now_.Now();
  // Only the token's digest is stored. Status stays "active" while RegistrationPending keeps the
  // account from signing in until completion.
  const account::Registration registration{
      .Digest = TM_TRY(auth::TokenDigest(secret)),
      .User =
          auth::User{
              .ID = userID,
              .Username = name,
              .Email = std::move(email),
              .DisplayName = display,
              .Status = "active",
              .CreatedAt = at,
              .UpdatedAt = at,
              .PasswordChangeRequired = false,
              .RegistrationPending = true,
          },
      .CreatedAt = at,
      .ExpiresAt = at + config_.DraftTTL,
  };
  const auth::AuditEvent audit =
      TM_TRY(authAudit(userID, kActionRegistrationStart, "A public account registration was started."));
  // Store errors, a taken name's or address's uniqueness error among them, are returned as they
  // are.
  TM_TRY(repository_.CreateRegistration(ctx, registration, hash, audit));
  return PendingRegistration{
      .Token = std::move(secret), .User = registration.User, .ExpiresAt = registration.ExpiresAt};
}

// Builds every record for the commit without touching the store. All records share one instant,
// which later becomes the user's UpdatedAt. The owner binding is scoped to the organization alone
// and granted by the person to themselves.
base::Result<RegistrationCompletion> Service::completion(const auth::User& user) const {
  std::string organizationID = TM_TRY(token(kIDBytes));
  std::string bindingID = TM_TRY(token(kIDBytes));
  auto suffix = base::Bytes(random_, kSlugSuffixBytes);
  if (!suffix) return base::Wrap(suffix.error(), "account: secure randomness unavailable");
  const base::Time at = now_.Now();

  RegistrationCompletion c;
  c.Organization = organizations::Organization{
      .ID = organizationID,
      .Slug = std::string(kPersonalSlugPrefix) + base::encoding::EncodeHex(*suffix),
      .Name = PersonalOrganizationName(user.DisplayName),
      .Status = std::string(organizations::kStatusActive),
      .Personal = true,
      .Revision = 1,
      .CreatedAt = at,
      .UpdatedAt = at,
  };
  c.Membership = organizations::Membership{
      .OrganizationID = organizationID,
      .UserID = user.ID,
      .Status = std::string(organizations::kStatusActive),
      .JoinedAt = at,
  };
  c.OwnerBinding = access::Binding{
      .ID = bindingID,
      .SubjectKind = std::string(access::kSubjectUser),
      .SubjectID = user.ID,
      .Role = config_.OwnerRole,
      .Scope = access::Scope{.OrganizationID = organizationID, .ProjectID = {}, .EnvironmentID = {}, .ServiceID = {}},
      .GrantedBy = user.ID,
      .GrantedAt = at,
  };
  c.OrganizationAudit = organizations::AuditEvent{
      .ID = TM_TRY(token(kIDBytes)),
      .OrganizationID = organizationID,
      .ActorUserID = user.ID,
      .Action = std::string(kActionPersonalOrganizationCreate),
      .ResourceType = "organization",
      .ResourceID = organizationID,
      .RequestID = {},
      .Summary = "Personal organization created during account registration.",
      .CreatedAt = at,
  };
  c.AccessAudit = access::AuditEvent{
      .ID = TM_TRY(token(kIDBytes)),
      .OrganizationID = organizationID,
      .ActorUserID = user.ID,
      .Action = std::string(kActionOwnerGrant),
      .ResourceType = "user",
      .ResourceID = user.ID,
      .RequestID = {},
      .Summary = "Initial personal-organization owner access granted.",
      .CreatedAt = at,
  };
  c.CompletedAt = at;
  return c;
}

Service::Finished Service::FinishPassword(const base::Context& ctx, std::string_view secret) const {
  // Covers everything up to and including the commit; any failure inside leaves Completed empty.
  auto run = [&]() -> base::Result<CompletedRegistration> {
    // A malformed token gets the same error as an unknown one and reaches neither the digest nor
    // the store.
    if (!validToken(secret)) return base::Error(ErrRegistrationNotFound);
    const auth::Digest digest = TM_TRY(auth::TokenDigest(secret));
    // Reads without consuming; the commit re-checks expiry at CompletedAt, so a draft expiring in
    // between still fails there.
    const account::Registration draft = TM_TRY(repository_.Registration(ctx, digest, now_.Now()));
    // CodeCount plain codes go only to the caller; the store receives their digests.
    authrecovery::CodeSet codes = TM_TRY(authrecovery::GenerateCodeSet(&random_, config_.CodeCount));
    RegistrationCompletion c = TM_TRY(completion(draft.User));
    c.RecoveryDigests = codes.Digests;
    c.AuthAudit = TM_TRY(authAudit(draft.User.ID, kActionRegistrationComplete,
                                   "The password-authenticated account registration was completed."));
    // Consumes the draft and writes everything in one transaction; a second call with the same
    // token then gets not found.
    TM_TRY(repository_.CompleteRegistration(ctx, digest, c));

    CompletedRegistration done;
    done.User = draft.User;
    done.User.RegistrationPending = false;
    done.User.UpdatedAt = c.CompletedAt;
    done.Organization = c.Organization;
    done.RecoveryCodes = std::move(codes.Codes);
    return done;
  };
  auto completed = run();
  if (!completed) return Finished{.Completed = std::nullopt, .Error = completed.error()};

  Finished out{.Completed = std::move(*completed), .Error = std::nullopt};
  // Issued after the commit and outside run, so a failure here cannot undo the registration.
  auto session = sessions_.IssueSession(ctx, out.Completed->User.ID, config_.SessionTTL);
  if (!session) {
    // out keeps the completed registration with empty SessionToken and Principal.
    out.Error = base::Wrap(session.error(), "account: registration completed but session issuance failed");
    return out;
  }
  out.Completed->SessionToken = std::move(session->Token);
  out.Completed->Principal = std::move(session->Principal);
  return out;
}

}  // namespace tavermoss::account
