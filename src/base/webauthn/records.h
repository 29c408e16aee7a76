// The two records the relying party hands to storage and reads back: a registered
// credential and the state of a pending ceremony, each with its JSON form. Binary members
// are standard padded Base64, except the session's challenge, which is unpadded Base64URL
// (the same text the browser echoes in its client data). Both forms are written in one
// canonical way and read strictly: unknown members, wrong types and bad encodings are
// ErrInvalidRecord.
#pragma once

#include "base/clock/clock.h"
#include "base/error/error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::base::webauthn {

// Neither record may exceed this many bytes in its JSON form (what the identity store keeps).
inline constexpr size_t kMaxRecordSize = 65536;

struct CredentialFlags {
  bool UserPresent = false;
  bool UserVerified = false;
  bool BackupEligible = false;
  bool BackupState = false;
};

struct AuthenticatorInfo {
  std::string AAGUID{};  // 16 bytes from registration
  uint32_t SignCount = 0;
  // Set once a use showed a signature counter that did not advance, and kept from then on.
  bool CloneWarning = false;
  std::string Attachment{};  // "platform", "cross-platform" or empty
};

// What the registration carried, kept for later review.
struct AttestationRecord {
  std::string ClientDataJSON{};
  std::string ClientDataHash{};
  std::string AuthenticatorData{};
  int64_t PublicKeyAlgorithm = 0;
  std::string Object{};  // the attestation object's bytes
};

struct Credential {
  std::string ID{};                 // the credential ID's bytes
  std::string PublicKey{};          // the COSE key's bytes
  std::string AttestationType{};    // "none", "self" or "basic"
  std::string AttestationFormat{};  // "none" or "packed"
  std::vector<std::string> Transports{};
  CredentialFlags Flags{};
  AuthenticatorInfo Authenticator{};
  AttestationRecord Attestation{};
};

// {"id", "publicKey", "attestationType", "attestationFormat", "transport", "flags":
// {"userPresent", "userVerified", "backupEligible", "backupState"}, "authenticator":
// {"AAGUID", "signCount", "cloneWarning", "attachment"}, "attestation": {"clientDataJSON",
// "clientDataHash", "authenticatorData", "publicKeyAlgorithm", "object"}}; the members of
// "authenticator" and "attestation" are left out when empty, zero or false. A credential
// without an ID or key, or a form over kMaxRecordSize, is refused.
Result<std::string> EncodeCredential(const Credential& c);
Result<Credential> DecodeCredential(std::string_view text);

struct CredentialParameter {
  std::string Type{};  // "public-key"
  int64_t Algorithm = 0;
};

struct SessionData {
  std::string Challenge{};  // the challenge's bytes
  std::string RPID{};
  std::string UserID{};  // the user handle; empty for a discoverable sign-in
  std::vector<std::string> AllowedCredentialIDs{};
  base::Time Expires{};
  std::string UserVerification{};
  std::vector<CredentialParameter> CredParams{};  // registration only
  std::string Mediation{};
};

// {"challenge", "rpId", "user_id", "allowed_credentials", "expires" (RFC 3339),
// "userVerification", "extensions", "credParams", "mediation"}; all but "challenge" and
// "expires" left out when empty ("extensions" always is: no ceremony asks for one). A
// session without a challenge, or a form over kMaxRecordSize, is refused.
Result<std::string> EncodeSession(const SessionData& s);
Result<SessionData> DecodeSession(std::string_view text);

}  // namespace tavermoss::base::webauthn
