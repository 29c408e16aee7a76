// The binary structures of a WebAuthn response: authenticator data, the attestation object
// that wraps it at registration, and the COSE public key inside it. The parsers check
// structure only (every length, flag-announced part and CBOR rule); whether the content fits
// a ceremony is the relying party's business.
#pragma once

#include "base/error/error.h"
#include "base/webauthn/cbor.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavermoss::base::webauthn {

// Flag bits of the authenticator data.
inline constexpr uint8_t kFlagUserPresent = 0x01;
inline constexpr uint8_t kFlagUserVerified = 0x04;
inline constexpr uint8_t kFlagBackupEligible = 0x08;
inline constexpr uint8_t kFlagBackupState = 0x10;
inline constexpr uint8_t kFlagAttestedData = 0x40;
inline constexpr uint8_t kFlagExtensionData = 0x80;

inline constexpr size_t kRPIDHashSize = 32;
inline constexpr size_t kAAGUIDSize = 16;

// The credential an authenticator reports at registration.
struct AttestedCredentialData {
  std::string AAGUID{};        // 16 bytes
  std::string CredentialID{};  // as long as its 2-byte length says
  std::string PublicKey{};     // the COSE key's CBOR bytes, exactly as sent
};

struct AuthenticatorData {
  std::string RPIDHash{};  // SHA-256 of the RP ID the authenticator used
  uint8_t Flags = 0;
  uint32_t SignCount = 0;
  std::optional<AttestedCredentialData> Attested{};  // present exactly when flagged
  std::string Extensions{};                          // the extension map's CBOR bytes; empty unless flagged

  bool UserPresent() const { return (Flags & kFlagUserPresent) != 0; }
  bool UserVerified() const { return (Flags & kFlagUserVerified) != 0; }
  bool BackupEligible() const { return (Flags & kFlagBackupEligible) != 0; }
  bool BackupState() const { return (Flags & kFlagBackupState) != 0; }
};

// rpIdHash (32) | flags (1) | signCount (4, big-endian) | attested credential data when the
// AT flag is set | an extension map when the ED flag is set, and nothing after. A backed-up
// credential that is not backup-eligible is refused. Errors carry ErrMalformed.
Result<AuthenticatorData> ParseAuthenticatorData(std::string_view raw);

// The CBOR map of "fmt" (text), "attStmt" (map) and "authData" (bytes), nothing else, with
// the authenticator data parsed and required to carry attested credential data.
struct AttestationObject {
  std::string Format{};
  cbor::Value Statement{};
  std::string RawAuthData{};
  AuthenticatorData AuthData{};
};
Result<AttestationObject> ParseAttestationObject(std::string_view raw);

// COSE identifiers this layer knows.
inline constexpr int64_t kCoseKeyTypeEC2 = 2;
inline constexpr int64_t kCoseAlgES256 = -7;
inline constexpr int64_t kCoseCurveP256 = 1;

struct CoseKey {
  int64_t KeyType = 0;
  int64_t Algorithm = 0;
  int64_t Curve = 0;  // EC2 keys only
  std::string X{};    // EC2 keys only
  std::string Y{};
};

// One COSE key map (nothing after it) with integer labels, an integer key type (1) and
// algorithm (3); for an EC2 key also the curve (-1) and both coordinates (-2, -3) as byte
// strings. Other key types are returned with their type and algorithm only. Errors carry
// ErrMalformed.
Result<CoseKey> ParseCoseKey(std::string_view raw);

// The only credential key this system accepts: an EC2 key with algorithm ES256 (-7) on
// P-256, 32-byte coordinates, no other members, and a point on the curve. Another type,
// algorithm or curve is ErrUnsupportedKey; a point off the curve ErrInvalidKey.
Result<CoseKey> ParseES256Key(std::string_view raw);

}  // namespace tavermoss::base::webauthn
