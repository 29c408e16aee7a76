/*
 * Implements a WebAuthn relying party: New checks a Config, fills its defaults and hashes the RP
 * ID once, and the begin steps draw a 32-byte challenge, write the options JSON for the browser
 * and fill a SessionData with challenge, RP ID, user, expiry and, for registration only, the
 * requested key types. The caller keeps that session and hands it back to a finish step, which
 * checks it first (checkSession), then the client data, then the authenticator data, then key and
 * signature. Registration answers a new Credential record; both sign-in paths end in
 * verifyAssertion, which applies CheckSignCount and answers the credential as updated by this use.
 */
#include "base/webauthn/webauthn.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/text/text.h"
#include "base/url/rules.h"
#include "base/webauthn/attestation.h"

namespace tavermoss::base::webauthn {
namespace {

// Every refusal of New goes through here, so all of them carry ErrConfig.
Error configError(std::string_view what) {
  return Error::WithCode(ErrConfig, fmt::format("webauthn: invalid configuration: {}", what));
}

// The host of an exact HTTPS origin (no user information, path, query or fragment).
std::string_view originHost(std::string_view origin) {
  std::string_view host = origin.substr(std::string_view("https://").size());
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  return host;
}

bool validOrigin(std::string_view origin, std::string_view rpID) {
  if (!origin.starts_with("https://")) return false;
  // The origin must equal the form url::ExactHTTPSOrigin gives back, so any text it would rewrite
  // or refuse is refused here.
  auto exact = url::ExactHTTPSOrigin(origin);
  if (!exact || *exact != origin) return false;
  const std::string_view host = originHost(origin);
  if (host.starts_with('[')) return false;  // an IP literal is never an RP ID
  // The dot check keeps a mere suffix from matching: host "badexample.test" (15 bytes) against RP
  // ID "example.test" (12) looks at index 2, which is 'd', so it is refused.
  return host == rpID ||
         (host.size() > rpID.size() && host.ends_with(rpID) && host[host.size() - rpID.size() - 1] == '.');
}

// Only lower-case letters, digits, hyphens and dots, 1 to 253 characters; upper-case or non-ASCII
// names are refused, not folded.
bool validRPID(std::string_view id) {
  if (id.empty() || id.size() > 253) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; });
}

// A value from the response, quoted for an error text and cut short: a client chooses its
// length, and error texts end up in logs.
std::string brief(std::string_view s) {
  constexpr size_t kMax = 64;
  // A value over 64 bytes keeps its first 64, ToValidUTF8 mends a character split at the cut, and
  // "..." marks the cut.
  return s.size() <= kMax ? text::Quote(s) : text::Quote(text::ToValidUTF8(s.substr(0, kMax))) + "...";
}

int64_t millis(std::chrono::milliseconds d) { return static_cast<int64_t>(d.count()); }

// An empty list writes no member at all, so the options then carry no excludeCredentials or
// allowCredentials key.
void writeDescriptors(json::Writer& w, std::string_view key, const std::vector<Credential>& credentials) {
  if (credentials.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& c : credentials) {
    w.BeginObject().StringMember("type", "public-key").StringMember("id", encoding::EncodeBase64RawURL(c.ID));
    w.OmitEmptyList("transports", c.Transports);
    w.EndObject();
  }
  w.EndArray();
}

// Linear search by exact bytes; the pointer stays valid only while the list it points into does.
const Credential* findCredential(const std::vector<Credential>& list, std::string_view id) {
  for (const auto& c : list) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

}  // namespace

// Worked cases: stored 0 and received 0 give 0 with no warning; 5 then 7 give 7, no warning; 7
// then 5 warn and keep 7; 5 then 5 warn; 0 then 3 give 3 with no warning; 3 then 0 warn and keep
// 3.
SignCountCheck CheckSignCount(uint32_t stored, uint32_t received) {
  SignCountCheck out;
  out.CloneWarning = (stored != 0 || received != 0) && received <= stored;
  out.SignCount = std::max(stored, received);
  return out;
}

// The config is taken by value and its defaults are filled into this copy, so Settings reports the
// values in effect.
Result<RelyingParty> RelyingParty::New(Config config) {
  if (!validRPID(config.RPID)) return configError("RP ID must be a lower-case host name");
  if (text::TrimSpace(config.RPDisplayName).empty() || !text::IsSingleLine(config.RPDisplayName)) {
    return configError("RP display name must be one non-blank line");
  }
  if (config.Origins.empty()) return configError("at least one origin is required");
  for (const auto& o : config.Origins) {
    if (!validOrigin(o, config.RPID)) {
      return configError(fmt::format("origin {} is not an exact HTTPS origin of the RP ID", text::Quote(o)));
    }
  }
  // Zero means the default below; only a negative timeout is refused.
  if (config.RegistrationTimeout.count() < 0 || config.LoginTimeout.count() < 0)
    return configError("timeouts may not be negative");
  if (config.RegistrationTimeout.count() == 0) config.RegistrationTimeout = kDefaultRegistrationTimeout;
  if (config.LoginTimeout.count() == 0) config.LoginTimeout = kDefaultLoginTimeout;
  if (config.Random == nullptr) config.Random = &SystemRandom::Default();
  if (config.Clock == nullptr) config.Clock = &SystemClock::Default();
  // Computed once here and compared with the RP ID hash in every authenticator data the finish
  // steps see.
  auto hash = crypto::Sha256(config.RPID);
  if (!hash) return Error::Wrap(hash.error(), "webauthn: hash the RP ID");
  return RelyingParty(std::move(config), std::move(*hash));
}

Result<Ceremony> RelyingParty::BeginRegistration(const User& user) const {
  // The handle must have 1 to 64 bytes and Name must not be empty; DisplayName may be empty.
  if (user.ID.empty() || user.ID.size() > kMaxUserHandleSize) {
    return Error::WithCode(ErrInvalidUser, "webauthn: invalid user: user handle must have 1 to 64 bytes");
  }
  if (user.Name.empty()) return Error::WithCode(ErrInvalidUser, "webauthn: invalid user: user name is empty");
  // The raw challenge goes into the session; the options carry it in unpadded Base64URL, 43
  // characters for 32 bytes.
  auto drawn = Bytes(*config_.Random, kChallengeSize);
  if (!drawn) return Wrap(drawn.error(), "webauthn: draw a challenge");
  std::string challenge = std::move(*drawn);

  json::Writer w;
  w.BeginObject();
  w.Key("rp").BeginObject().StringMember("name", config_.RPDisplayName).StringMember("id", config_.RPID).EndObject();
  w.Key("user").BeginObject();
  w.StringMember("name", user.Name).StringMember("displayName", user.DisplayName);
  w.StringMember("id", encoding::EncodeBase64RawURL(user.ID));
  w.EndObject();
  w.StringMember("challenge", encoding::EncodeBase64RawURL(challenge));
  // A single entry, so ES256 is the only key type the browser may create; FinishRegistration
  // checks the key against this same list in the session.
  w.Key("pubKeyCredParams")
      .BeginArray()
      .BeginObject()
      .StringMember("type", "public-key")
      .IntMember("alg", kCoseAlgES256)
      .EndObject()
      .EndArray();
  w.IntMember("timeout", millis(config_.RegistrationTimeout));
  // The user's existing credentials are named so the browser refuses to register an authenticator
  // that already holds one.
  writeDescriptors(w, "excludeCredentials", user.Credentials);
  // Both the residentKey member and the older requireResidentKey boolean are written, so browsers
  // that read either one require a resident key.
  w.Key("authenticatorSelection").BeginObject();
  w.StringMember("residentKey", "required")
      .BoolMember("requireResidentKey", true)
      .StringMember("userVerification", "required");
  w.EndObject();
  // Only "none" is asked for, though VerifyAttestation at the finish step may still accept a
  // packed statement.
  w.StringMember("attestation", "none");
  w.EndObject();

  Ceremony out;
  // Take can fail; nothing is answered unless the whole object was written.
  auto written = w.Take();
  if (!written) return Wrap(written.error(), "webauthn: write creation options");
  out.Options = std::move(*written);
  out.Session.Challenge = std::move(challenge);
  out.Session.RPID = config_.RPID;
  out.Session.UserID = user.ID;
  // Expiry is now plus the same timeout the options gave the browser.
  out.Session.Expires = config_.Clock->Now() + config_.RegistrationTimeout;
  out.Session.UserVerification = "required";
  // A non-empty CredParams is what marks a registration session; checkSession relies on it to keep
  // sessions of one kind out of the other finish step.
  out.Session.CredParams = {CredentialParameter{"public-key", kCoseAlgES256}};
  return out;
}

// nullptr writes no allow list and leaves UserID and AllowedCredentialIDs empty, which
// FinishDiscoverableLogin requires.
Result<Ceremony> RelyingParty::BeginDiscoverableLogin() const { return beginRequest(nullptr); }

Result<Ceremony> RelyingParty::BeginLogin(const User& user) const {
  if (user.ID.empty() || user.ID.size() > kMaxUserHandleSize) {
    return Error::WithCode(ErrInvalidUser, "webauthn: invalid user: user handle must have 1 to 64 bytes");
  }
  // An empty credential list would write no allowCredentials and leave an empty allow list in the
  // session, turning this request into a discoverable one.
  if (user.Credentials.empty())
    return Error::WithCode(ErrInvalidUser, "webauthn: invalid user: the user has no passkey");
  return beginRequest(&user);
}

Result<Ceremony> RelyingParty::beginRequest(const User* user) const {
  auto drawn = Bytes(*config_.Random, kChallengeSize);
  if (!drawn) return Wrap(drawn.error(), "webauthn: draw a challenge");
  std::string challenge = std::move(*drawn);
  json::Writer w;
  w.BeginObject();
  w.StringMember("challenge", encoding::EncodeBase64RawURL(challenge));
  w.IntMember("timeout", millis(config_.LoginTimeout));
  w.StringMember("rpId", config_.RPID);
  if (user != nullptr) writeDescriptors(w, "allowCredentials", user->Credentials);
  w.StringMember("userVerification", "required");
  w.EndObject();

  Ceremony out;
  auto written = w.Take();
  if (!written) return Wrap(written.error(), "webauthn: write request options");
  out.Options = std::move(*written);
  out.Session.Challenge = std::move(challenge);
  out.Session.RPID = config_.RPID;
  if (user != nullptr) {
    out.Session.UserID = user->ID;
    // The IDs are copied into the session so FinishLogin can enforce the allow list without the
    // user's list at hand.
    for (const auto& c : user->Credentials) out.Session.AllowedCredentialIDs.push_back(c.ID);
  }
  out.Session.Expires = config_.Clock->Now() + config_.LoginTimeout;
  out.Session.UserVerification = "required";
  return out;
}

Result<void> RelyingParty::checkSession(const SessionData& session, bool registration) const {
  // Now must be strictly before Expires; a finish at exactly Expires is refused.
  if (!(config_.Clock->Now() < session.Expires))
    return Error::WithCode(ErrSessionExpired, "webauthn: ceremony has expired");
  if (session.RPID != config_.RPID)
    return Error::WithCode(ErrSessionMismatch, "webauthn: ceremony belongs to another relying party");
  // A session whose challenge is empty or short is refused before any client challenge is compared
  // with it.
  if (session.Challenge.size() < 16)
    return Error::WithCode(ErrSessionMismatch, "webauthn: ceremony challenge is too short");
  // A registration session names the key types it asked for; a sign-in session none. Either
  // presented to the other finish step is refused.
  if (registration == session.CredParams.empty()) {
    return Error::WithCode(ErrSessionMismatch, registration ? "webauthn: ceremony is not a registration"
                                                            : "webauthn: ceremony is not a sign-in");
  }
  return Ok();
}

Result<void> RelyingParty::checkClientData(const ClientData& client, std::string_view type,
                                           const SessionData& session) const {
  // Order: type, then challenge, then origin, then crossOrigin; the first failure is the one
  // reported.
  if (client.Type != type) {
    return Error::WithCode(ErrClientData,
                           fmt::format("webauthn: client data type {} is not \"{}\"", brief(client.Type), type));
  }
  // The client's challenge must equal the raw session challenge byte for byte, compared in
  // constant time.
  if (!crypto::ConstantTimeEqual(client.Challenge, session.Challenge)) {
    return Error::WithCode(ErrClientData, "webauthn: client data challenge differs from the ceremony's");
  }
  if (std::find(config_.Origins.begin(), config_.Origins.end(), client.Origin) == config_.Origins.end()) {
    return Error::WithCode(ErrClientData,
                           fmt::format("webauthn: client data origin {} is not allowed", brief(client.Origin)));
  }
  if (client.CrossOrigin) return Error::WithCode(ErrClientData, "webauthn: cross-origin ceremonies are refused");
  return Ok();
}

Result<void> RelyingParty::checkAuthenticatorData(const AuthenticatorData& data) const {
  // The authenticator data must hash this relying party's RP ID, whatever the client data named.
  if (!crypto::ConstantTimeEqual(data.RPIDHash, rpIDHash_)) {
    return Error::WithCode(ErrAuthenticatorData, "webauthn: authenticator data names another RP ID");
  }
  // Both flags are required, matching the "required" user verification the options asked for.
  if (!data.UserPresent()) return Error::WithCode(ErrAuthenticatorData, "webauthn: user presence flag is not set");
  if (!data.UserVerified()) return Error::WithCode(ErrAuthenticatorData, "webauthn: user verification flag is not set");
  return Ok();
}

Result<Credential> RelyingParty::FinishRegistration(const User& user, const SessionData& session,
                                                    const CreationResponse& response) const {
  // Checks run in a fixed order: session, user, client data, authenticator data, credential ID,
  // key and algorithm, attestation, then duplicates and record size.
  TM_TRY(checkSession(session, true));
  // A session begun for one user cannot register a credential for another.
  if (session.UserID != user.ID)
    return Error::WithCode(ErrSessionMismatch, "webauthn: ceremony belongs to another user");
  TM_TRY(checkClientData(response.ClientData, "webauthn.create", session));
  const AttestationObject& att = response.Attestation;
  const AuthenticatorData& data = att.AuthData;
  TM_TRY(checkAuthenticatorData(data));
  if (!data.Attested) return Error::WithCode(ErrMalformed, "webauthn: malformed response: no attested credential data");
  const AttestedCredentialData& attested = *data.Attested;
  // The ID the client reports must be the ID inside the signed authenticator data.
  if (attested.CredentialID != response.ID) {
    return Error::WithCode(ErrMalformed,
                           "webauthn: malformed response: credential ID differs from the authenticator data's");
  }
  // Credential IDs must have 16 to 1023 bytes.
  if (response.ID.size() < kMinCredentialIDSize || response.ID.size() > kMaxCredentialIDSize) {
    return Error::WithCode(ErrMalformed, "webauthn: malformed response: credential ID must have 16 to 1023 bytes");
  }

  // ParseES256Key refuses any other key type, so an RSA key fails here before the algorithm check.
  CoseKey key = TM_TRY(ParseES256Key(attested.PublicKey));
  // The key's algorithm must be one the session asked for; with the fixed policy that is ES256
  // only.
  const bool requested = std::any_of(
      session.CredParams.begin(), session.CredParams.end(),
      [&key](const CredentialParameter& p) { return p.Type == "public-key" && p.Algorithm == key.Algorithm; });
  if (!requested) return Error::WithCode(ErrUnsupportedKey, "webauthn: credential algorithm was not requested");

  // The hash covers the exact client data bytes as sent; it feeds the attestation check and is
  // kept in the record.
  auto hashed = crypto::Sha256(response.ClientDataJSON);
  if (!hashed) return Wrap(hashed.error(), "webauthn: hash the client data");
  std::string clientDataHash = std::move(*hashed);
  std::string attestationType = TM_TRY(VerifyAttestation(att, key, clientDataHash));

  // Duplicates are looked for only among this user's credentials, and only after the response
  // verified.
  if (findCredential(user.Credentials, response.ID) != nullptr) {
    return Error::WithCode(ErrCredentialNotAllowed, "webauthn: credential is already registered");
  }

  Credential c;
  c.ID = response.ID;
  c.PublicKey = attested.PublicKey;
  c.AttestationType = std::move(attestationType);
  c.AttestationFormat = att.Format;
  c.Transports = response.Transports;
  // BackupEligible stored here is compared at every sign-in; the other flags are refreshed by each
  // use.
  c.Flags = {data.UserPresent(), data.UserVerified(), data.BackupEligible(), data.BackupState()};
  c.Authenticator.AAGUID = attested.AAGUID;
  c.Authenticator.SignCount = data.SignCount;
  c.Authenticator.Attachment = response.AuthenticatorAttachment;
  // The raw client data, authenticator data and attestation object are kept with the record.
  c.Attestation = {response.ClientDataJSON, std::move(clientDataHash), att.RawAuthData, key.Algorithm,
                   response.RawAttestationObject};
  // The record must fit the store; refusing here says why instead of a failed save later.
  TM_TRY(EncodeCredential(c));
  return c;
}

Result<LoginResult> RelyingParty::FinishDiscoverableLogin(const UserLookup& lookup, const SessionData& session,
                                                          const AssertionResponse& response) const {
  // A session with a user or an allow list came from BeginLogin and is refused here.
  TM_TRY(checkSession(session, false));
  if (!session.UserID.empty() || !session.AllowedCredentialIDs.empty()) {
    return Error::WithCode(ErrSessionMismatch, "webauthn: ceremony is not a discoverable sign-in");
  }
  // Absent and empty user handles are both refused, since the lookup needs one.
  if (!response.UserHandle || response.UserHandle->empty()) {
    return Error::WithCode(ErrUserHandle, "webauthn: discoverable sign-in without a user handle");
  }
  // An empty std::function is refused instead of being called.
  if (!lookup) return Error::WithCode(ErrInvalidUser, "webauthn: invalid user: no user lookup");
  // verifyAssertion still checks that the handle equals the found user's ID and that the
  // credential is in that user's list, so a lookup answering the wrong user fails there.
  auto user = lookup(response.ID, *response.UserHandle);
  if (!user) return Error::Wrap(user.error(), "webauthn: find the credential's user");
  return verifyAssertion(*user, session, response);
}

Result<LoginResult> RelyingParty::FinishLogin(const User& user, const SessionData& session,
                                              const AssertionResponse& response) const {
  TM_TRY(checkSession(session, false));
  // A session without a user, as a discoverable begin writes, is also accepted here for a user the
  // caller already knows.
  if (!session.UserID.empty() && session.UserID != user.ID) {
    return Error::WithCode(ErrSessionMismatch, "webauthn: ceremony belongs to another user");
  }
  // An empty allow list puts no limit on the credential; otherwise the response's ID must be in
  // it.
  if (!session.AllowedCredentialIDs.empty() &&
      std::find(session.AllowedCredentialIDs.begin(), session.AllowedCredentialIDs.end(), response.ID) ==
          session.AllowedCredentialIDs.end()) {
    return Error::WithCode(ErrCredentialNotAllowed,
                           "webauthn: credential is not among the ceremony's allowed credentials");
  }
  return verifyAssertion(user, session, response);
}

Result<LoginResult> RelyingParty::verifyAssertion(const User& user, const SessionData& session,
                                                  const AssertionResponse& response) const {
  // A missing user handle is accepted here; one that is present must name this user.
  if (response.UserHandle && *response.UserHandle != user.ID) {
    return Error::WithCode(ErrUserHandle, "webauthn: user handle names another user");
  }
  // The credential must be registered to this user, whatever the session allowed.
  const Credential* stored = findCredential(user.Credentials, response.ID);
  if (stored == nullptr)
    return Error::WithCode(ErrCredentialNotAllowed, "webauthn: credential is not registered to the user");

  TM_TRY(checkClientData(response.ClientData, "webauthn.get", session));
  const AuthenticatorData& data = response.AuthenticatorData;
  TM_TRY(checkAuthenticatorData(data));
  // Attested credential data belongs only to registration, so an assertion carrying it is refused.
  if (data.Attested)
    return Error::WithCode(ErrAuthenticatorData, "webauthn: assertion carries attested credential data");
  // Backup eligibility must stay as registered; backup state may change and is updated below.
  if (data.BackupEligible() != stored->Flags.BackupEligible) {
    return Error::WithCode(ErrAuthenticatorData,
                           "webauthn: backup eligibility differs from the registered credential's");
  }

  // A stored key that no longer parses is reported as a bad record (ErrInvalidRecord), not as a
  // bad response.
  auto key = ParseES256Key(stored->PublicKey);
  if (!key)
    return Error::WithCode(ErrInvalidRecord,
                           "webauthn: invalid stored record: credential key: " + key.error().Message());
  auto hashed = crypto::Sha256(response.ClientDataJSON);
  if (!hashed) return Wrap(hashed.error(), "webauthn: hash the client data");
  std::string clientDataHash = std::move(*hashed);
  // The signature covers the raw authenticator data bytes followed by the SHA-256 of the client
  // data JSON.
  if (auto ok = crypto::VerifyEcdsaP256Sha256(key->X, key->Y, response.RawAuthenticatorData + clientDataHash,
                                              response.Signature);
      !ok) {
    return Error::WithCode(ErrSignature, "webauthn: assertion signature does not verify with the credential's key");
  }

  const SignCountCheck count = CheckSignCount(stored->Authenticator.SignCount, data.SignCount);
  LoginResult out;
  out.User = user;
  out.Credential = *stored;
  out.Credential.Authenticator.SignCount = count.SignCount;
  // The credential's warning stays set once raised; out.CloneWarning reports only this use.
  out.Credential.Authenticator.CloneWarning = stored->Authenticator.CloneWarning || count.CloneWarning;
  // The flags are refreshed from this assertion so the caller can store them with the new counter.
  out.Credential.Flags.UserPresent = data.UserPresent();
  out.Credential.Flags.UserVerified = data.UserVerified();
  out.Credential.Flags.BackupState = data.BackupState();
  out.CloneWarning = count.CloneWarning;
  return out;
}

}  // namespace tavermoss::base::webauthn
