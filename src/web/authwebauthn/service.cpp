/*
 * Builds the passkey relying party and holds the helpers its begin and finish steps share. New
 * checks the origin, display name, lifetimes and credential count, fills zero settings with
 * defaults and the randomness and clock sources, configures the verifier, and passes everything to
 * the private Service constructor. The helpers make random tokens and audit IDs, read the
 * configured clock, and assemble the passkey user from stored credential rows. storeCeremony
 * stores a ceremony record under the SHA-256 of its token. takeCeremony spends that record before
 * it checks the kind. persistUsedCredential writes a credential back after use with a fresh
 * last-used time.
 */
#include "web/authwebauthn/service.h"

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/text/text.h"
#include "base/url/rules.h"
#include "web/authwebauthn/internal.h"

#include <utility>

namespace tavermoss::authwebauthn {

namespace {

namespace webauthn = base::webauthn;

// 18 random bytes encode to exactly 24 unpadded URL-safe Base64 characters.
constexpr std::size_t kAuditIDBytes = 18;
// New compares this limit with the untrimmed setting, so leading and trailing spaces count toward
// the 80 bytes.
constexpr std::size_t kMaxDisplayNameBytes = 80;

// Both bounds are inclusive. For example, a LoginTTL of exactly 5 minutes passes, and 5 minutes
// plus 1ns fails.
bool within(std::chrono::nanoseconds value, std::chrono::nanoseconds low, std::chrono::nanoseconds high) {
  return value >= low && value <= high;
}

// A zero setting means the default.
void defaultTo(std::chrono::nanoseconds& value, std::chrono::nanoseconds fallback) {
  // Only an exact zero is replaced. A negative value is kept and later fails the range check in
  // New.
  if (value.count() == 0) value = fallback;
}

// A blank or whitespace-only ID or origin gets its own error before the exact-origin rule runs, so
// the two failures report different messages.
base::Result<void> validateOrigin(std::string_view rpID, std::string_view origin, bool allowDevelopmentPort) {
  if (base::text::TrimSpace(rpID).empty() || base::text::TrimSpace(origin).empty()) {
    return base::NewError("authwebauthn: relying-party ID and origin are required");
  }
  if (!base::url::ExactRelyingPartyOrigin(rpID, origin, allowDevelopmentPort)) {
    return base::NewError("authwebauthn: origin must be the exact HTTPS relying-party origin");
  }
  return base::Ok();
}

// The origin as a browser writes it into its client data: the scheme is compared after the
// parser folds its case, so "HTTPS://host" configures the same relying party as
// "https://host", and the verifier must match the lower-case form that browsers send.
std::string browserOrigin(std::string_view origin) { return "https" + std::string(origin.substr(origin.find(':'))); }

// Truncates to whole milliseconds for the verifier's timeouts. For example, 7 minutes becomes
// 420000.
std::chrono::milliseconds millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

// A binding is digested the same way as a token, so a presented binding's digest can be compared
// with the one a ceremony keeps.
base::Result<auth::Digest> BindingDigest(std::string_view binding) { return auth::TokenDigest(binding); }

// Config is taken by value, so defaults are written into this copy, and the Service keeps it as
// its effective settings.
base::Result<std::unique_ptr<Service>> New(Repository& repository, Config config) {
  // The repository arrives as a reference, so only the auth pointer can be null here.
  if (config.Auth == nullptr) return base::NewError("authwebauthn: repository and auth service are required");
  TM_TRY(validateOrigin(config.RPID, config.Origin, config.AllowDevelopmentPort));
  // The trim only tests for blankness. The verifier receives the untrimmed name.
  const std::string_view displayName = base::text::TrimSpace(config.RPDisplayName);
  if (displayName.empty() || config.RPDisplayName.size() > kMaxDisplayNameBytes) {
    return base::NewError("authwebauthn: relying-party display name is invalid");
  }

  using std::chrono::minutes;
  using std::chrono::seconds;
  // Defaults are applied before the range checks, and each default lies inside its range, so a
  // zero setting always passes.
  defaultTo(config.EnrollmentLifetime, kDefaultEnrollmentLifetime);
  defaultTo(config.RegistrationTTL, kDefaultRegistrationTTL);
  defaultTo(config.LoginTTL, kDefaultLoginTTL);
  defaultTo(config.ApprovalTTL, kDefaultApprovalTTL);
  defaultTo(config.SessionLifetime, kDefaultSessionLifetime);
  // A count of 0 becomes 2. Negative counts stay as they are and are refused just below.
  if (config.RequiredCredentialCount == 0) config.RequiredCredentialCount = kDefaultRequiredCredentialCount;
  if (!within(config.EnrollmentLifetime, minutes(1), minutes(60)) ||
      !within(config.RegistrationTTL, minutes(1), minutes(10)) || !within(config.LoginTTL, minutes(1), minutes(5)) ||
      !within(config.ApprovalTTL, seconds(30), minutes(2)) ||
      !within(config.SessionLifetime, auth::kMinSessionLifetime, auth::kMaxSessionLifetime) ||
      config.RequiredCredentialCount < 1 || config.RequiredCredentialCount > 8) {
    return base::NewError("authwebauthn: lifetime or credential-count policy is invalid");
  }
  // The Service keeps references to whichever sources end up set, so any supplied source must
  // outlive it.
  if (config.Random == nullptr) config.Random = &base::SystemRandom::Default();
  if (config.Now == nullptr) config.Now = &base::SystemClock::Default();

  // The verifier refuses cross-origin use, asks for attestation "none", a resident key and
  // user verification, and gives the browser the registration and sign-in lifetimes as its
  // timeouts (approvals use the sign-in timeout too).
  auto rp = webauthn::RelyingParty::New(webauthn::Config{
      .RPID = config.RPID,
      .RPDisplayName = config.RPDisplayName,
      .Origins = {browserOrigin(config.Origin)},
      .RegistrationTimeout = millis(config.RegistrationTTL),
      .LoginTimeout = millis(config.LoginTTL),
      .Random = config.Random,
      .Clock = config.Now,
  });
  // A verifier configuration failure is wrapped with this context rather than returned bare.
  if (!rp) return base::Wrap(rp.error(), "authwebauthn: configure verifier");
  const auth::Service& auth = *config.Auth;
  // The constructor is private and befriends New, so every Service has passed these checks. The
  // constructor reads Random and Now from config before it moves config into the member.
  return std::unique_ptr<Service>(new Service(repository, auth, std::move(*rp), std::move(config)));
}

// Every timestamp comes from the configured clock, which lets tests drive expiry with a fake
// clock.
base::Time Service::now() const { return now_.Now(); }

// 32 random bytes encode to 43 characters, which is inside the 32 to 128 that ValidToken accepts.
base::Result<std::string> Service::newToken() const {
  auto raw = base::Bytes(random_, kTokenBytes);
  // If randomness fails, no token is produced and the caller's step stops with this error.
  if (!raw) return base::Wrap(raw.error(), "authwebauthn: secure randomness unavailable");
  return base::encoding::EncodeBase64RawURL(*raw);
}

base::Result<std::string> Service::newAuditID() const {
  auto raw = base::Bytes(random_, kAuditIDBytes);
  if (!raw) return base::Wrap(raw.error(), "authwebauthn: secure randomness unavailable");
  return base::encoding::EncodeBase64RawURL(*raw);
}

namespace detail {

// A shape check made before any hashing or store lookup: the length comes first, then a successful
// unpadded URL-safe Base64 decode.
bool ValidToken(std::string_view token) {
  if (token.size() < kMinTokenLength || token.size() > kMaxTokenLength) return false;
  return static_cast<bool>(base::encoding::DecodeBase64RawURL(token));
}

// Returns the trimmed form, so a stored label never carries surrounding whitespace.
base::Result<std::string> CredentialLabel(std::string_view label) {
  const std::string_view trimmed = base::text::TrimSpace(label);
  // Valid UTF-8 too: the label is stored as text, and a byte string the store would refuse
  // is better refused here than after the browser's ceremony.
  if (trimmed.empty() || trimmed.size() > kMaxLabelBytes || !base::text::IsSingleLine(trimmed) ||
      !base::text::ValidUTF8(trimmed)) {
    return base::NewError("authwebauthn: credential label is invalid");
  }
  return std::string(trimmed);
}

}  // namespace detail

// An inactive account is refused before the store is read. One stored row that fails to decode
// fails the whole user; it is not skipped.
base::Result<webauthn::User> Service::passkeyUser(const base::Context& ctx, const auth::User& user) const {
  if (!user.Active()) return base::Error(auth::ErrAccountNotActive);
  std::vector<Credential> stored = TM_TRY(repository_.CredentialsByUserID(ctx, user.ID));
  webauthn::User out{.ID = user.ID, .Name = user.Username, .DisplayName = user.DisplayName, .Credentials = {}};
  out.Credentials.reserve(stored.size());
  for (const Credential& c : stored) {
    auto decoded = webauthn::DecodeCredential(c.Data);
    // A record that names another credential than its row is as broken as one that does
    // not decode: signing in with it would update the wrong row.
    if (!decoded || decoded->ID.empty() || decoded->ID != c.ID) {
      return base::NewError("authwebauthn: stored credential is invalid");
    }
    out.Credentials.push_back(std::move(*decoded));
  }
  return out;
}

// The token, the verifier session and the record all share one reading of "at", so the browser's
// ExpiresAt, the session's Expires and the record's ExpiresAt agree exactly. Only the token's
// digest is stored; the plain token goes back to the caller alone.
base::Result<BeginResult> Service::storeCeremony(const base::Context& ctx, std::string_view kind,
                                                 std::string_view userID, std::string_view label,
                                                 webauthn::Ceremony begun, const auth::Digest& bindingDigest,
                                                 std::chrono::nanoseconds lifetime) const {
  std::string token = TM_TRY(newToken());
  const base::Time at = now();
  // Each caller passes its own lifetime. For example, an approval stores ApprovalTTL even though
  // its browser timeout is the sign-in one.
  begun.Session.Expires = at + lifetime;
  std::string session = TM_TRY(webauthn::EncodeSession(begun.Session));
  Ceremony ceremony{
      .Digest = TM_TRY(auth::TokenDigest(token)),
      .Kind = std::string(kind),
      .UserID = std::string(userID),
      .Label = std::string(label),
      .SessionData = std::move(session),
      .BindingDigest = bindingDigest,
      .CreatedAt = at,
      .ExpiresAt = at + lifetime,
  };
  // The record is written before anything returns, so a failed write hands the browser no token at
  // all.
  TM_TRY(repository_.CreateCeremony(ctx, ceremony));
  return BeginResult{
      .CeremonyToken = std::move(token), .PublicKey = std::move(begun.Options), .ExpiresAt = at + lifetime};
}

base::Result<Ceremony> Service::takeCeremony(const base::Context& ctx, std::string_view token,
                                             std::string_view kind) const {
  // A malformed token gets the same not-found error as an unknown one, without touching the store.
  if (!detail::ValidToken(token)) return base::Error(ErrCeremonyNotFound);
  const auth::Digest digest = TM_TRY(auth::TokenDigest(token));
  // Taken before the kind is compared: a token presented to the wrong finish step is
  // spent all the same.
  Ceremony ceremony = TM_TRY(repository_.TakeCeremony(ctx, digest, now()));
  // A wrong kind also reports not-found, so a wrong-step token looks the same as a missing one.
  if (ceremony.Kind != kind) return base::Error(ErrCeremonyNotFound);
  return ceremony;
}

namespace detail {

base::Result<webauthn::SessionData> DecodeSession(std::string_view data) {
  // The size is checked before decoding, so an oversized stored record is never parsed. Empty data
  // and undecodable data get the same message.
  if (data.empty() || data.size() > kMaxSessionBytes) return base::NewError("authwebauthn: stored ceremony is invalid");
  auto session = webauthn::DecodeSession(data);
  if (!session) return base::NewError("authwebauthn: stored ceremony is invalid");
  return std::move(*session);
}

}  // namespace detail

// Label and CreatedAt are left empty. The record carries the used credential's newly encoded data
// and a LastUsedAt of now.
base::Result<void> Service::persistUsedCredential(const base::Context& ctx, std::string_view userID,
                                                  const webauthn::Credential& credential) const {
  std::string data = TM_TRY(webauthn::EncodeCredential(credential));
  return repository_.UpdateCredential(ctx, Credential{
                                               .ID = credential.ID,
                                               .UserID = std::string(userID),
                                               .Label = {},
                                               .Data = std::move(data),
                                               .CreatedAt = {},
                                               .LastUsedAt = now(),
                                           });
}

}  // namespace tavermoss::authwebauthn
