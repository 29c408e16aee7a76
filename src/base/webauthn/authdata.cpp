/*
 * Parses the binary parts of a WebAuthn registration response. ParseAttestationObject decodes the
 * outer CBOR map and checks its three members, then hands the authData bytes to
 * ParseAuthenticatorData. That function walks a shrinking view through the fixed header, the
 * optional attested credential data and the optional extension map, and refuses any byte left
 * over. The credential key stays as raw CBOR bytes until ParseCoseKey or ParseES256Key decodes it
 * through the shared parseCose helper; the second adds the ES256/P-256 policy and a point check.
 * Structural failures carry ErrMalformed, with CBOR errors rewrapped to keep their detail.
 */
#include "base/webauthn/authdata.h"

#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "base/webauthn/errors.h"

namespace tavermoss::base::webauthn {
namespace {

Error malformed(std::string_view what) {
  return Error::WithCode(ErrMalformed, fmt::format("webauthn: malformed response: {}", what));
}

// A CBOR error under the malformed-response identity, keeping its detail.
Error malformedCbor(std::string_view where, const Error& cause) {
  // Drops the decoder's own "webauthn: " prefix (10 characters) so it is not repeated. For
  // example, "webauthn: invalid CBOR: nested too deeply" seen at the extensions becomes "webauthn:
  // malformed response: extensions: invalid CBOR: nested too deeply".
  std::string_view detail = cause.Message();
  if (detail.starts_with("webauthn: ")) detail.remove_prefix(10);
  return Error::WithCode(ErrMalformed, fmt::format("webauthn: malformed response: {}: {}", where, detail));
}

// Folds bytes most significant first. Callers pass 4 or 2 bytes, so the result fits; for example
// "\x01\x02" gives 0x0102 = 258.
uint32_t bigEndian(std::string_view b) {
  uint32_t v = 0;
  for (char c : b) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

}  // namespace

Result<AuthenticatorData> ParseAuthenticatorData(std::string_view raw) {
  // 32 + 1 + 4 = 37, the size the error message names.
  constexpr size_t kFixed = kRPIDHashSize + 1 + 4;
  if (raw.size() < kFixed) return malformed("authenticator data is shorter than 37 bytes");
  AuthenticatorData d;
  d.RPIDHash = std::string(raw.substr(0, kRPIDHashSize));
  d.Flags = static_cast<uint8_t>(raw[kRPIDHashSize]);
  d.SignCount = bigEndian(raw.substr(kRPIDHashSize + 1, 4));
  // Backup state without backup eligibility is refused before any optional part is read, so this
  // check does not depend on the AT or ED flags.
  if (d.BackupState() && !d.BackupEligible())
    return malformed("authenticator data is backed up but not backup-eligible");
  // rest is consumed front to back; each part trims what it used, which lets the final emptiness
  // check catch leftovers.
  std::string_view rest = raw.substr(kFixed);

  if ((d.Flags & kFlagAttestedData) != 0) {
    // 16 AAGUID bytes plus the 2-byte credential ID length, 18 in all, must be present before
    // either is read.
    if (rest.size() < kAAGUIDSize + 2) return malformed("attested credential data is truncated");
    AttestedCredentialData a;
    a.AAGUID = std::string(rest.substr(0, kAAGUIDSize));
    // The length can be up to 65535, so it is checked against what remains rather than trusted.
    const size_t idLength = bigEndian(rest.substr(kAAGUIDSize, 2));
    rest = rest.substr(kAAGUIDSize + 2);
    if (rest.size() < idLength) return malformed("credential ID is longer than the authenticator data");
    a.CredentialID = std::string(rest.substr(0, idLength));
    rest = rest.substr(idLength);
    size_t used = 0;
    // DecodeFirst reads only the first item and reports its byte length, which is how the end of
    // the key is found inside the larger buffer.
    auto key = cbor::DecodeFirst(rest, used);
    if (!key) return malformedCbor("credential public key", key.error());
    if (key->Type != cbor::Kind::Map) return malformed("credential public key is not a CBOR map");
    // The key's exact bytes are kept, not a re-encoding, so later parsing sees what the
    // authenticator sent.
    a.PublicKey = std::string(rest.substr(0, used));
    rest = rest.substr(used);
    d.Attested = std::move(a);
  }

  // The extension map can only follow the key, so this block must run after the attested block.
  if ((d.Flags & kFlagExtensionData) != 0) {
    size_t used = 0;
    auto ext = cbor::DecodeFirst(rest, used);
    if (!ext) return malformedCbor("extensions", ext.error());
    if (ext->Type != cbor::Kind::Map) return malformed("extensions are not a CBOR map");
    d.Extensions = std::string(rest.substr(0, used));
    rest = rest.substr(used);
  }

  // This also catches an extension map sent without the ED flag, because nothing above consumed
  // it.
  if (!rest.empty()) return malformed(fmt::format("{} trailing bytes after the authenticator data", rest.size()));
  return d;
}

Result<AttestationObject> ParseAttestationObject(std::string_view raw) {
  // Decode requires the whole input to be one item, so bytes after the map are refused here.
  auto root = cbor::Decode(raw);
  if (!root) return malformedCbor("attestation object", root.error());
  if (root->Type != cbor::Kind::Map) return malformed("attestation object is not a CBOR map");
  AttestationObject out;
  bool haveFormat = false, haveStatement = false, haveAuthData = false;
  // Items alternate key and value. The CBOR decoder refuses repeated keys, so each have-flag is
  // set at most once.
  for (size_t i = 0; i < root->Items.size(); i += 2) {
    const cbor::Value& key = root->Items[i];
    // The value is non-const so the statement map can be moved out of the tree instead of copied.
    cbor::Value& value = root->Items[i + 1];
    if (key.Type == cbor::Kind::Text && key.Bytes == "fmt") {
      if (value.Type != cbor::Kind::Text) return malformed("attestation format is not text");
      out.Format = value.Bytes;
      haveFormat = true;
    } else if (key.Type == cbor::Kind::Text && key.Bytes == "attStmt") {
      if (value.Type != cbor::Kind::Map) return malformed("attestation statement is not a map");
      out.Statement = std::move(value);
      haveStatement = true;
    } else if (key.Type == cbor::Kind::Text && key.Bytes == "authData") {
      if (value.Type != cbor::Kind::Bytes) return malformed("authenticator data is not a byte string");
      out.RawAuthData = value.Bytes;
      haveAuthData = true;
    } else {
      return malformed("attestation object has a member other than fmt, attStmt and authData");
    }
  }
  if (!haveFormat || !haveStatement || !haveAuthData)
    return malformed("attestation object lacks fmt, attStmt or authData");
  // The raw bytes are kept next to the parsed form.
  out.AuthData = TM_TRY(ParseAuthenticatorData(out.RawAuthData));
  // Only a registration response is parsed here, and it must carry a credential.
  if (!out.AuthData.Attested) return malformed("registration authenticator data has no attested credential data");
  return out;
}

namespace {

// ParseCoseKey, also reporting how many members the map has.
Result<CoseKey> parseCose(std::string_view raw, size_t& members) {
  auto root = cbor::Decode(raw);
  if (!root) return malformedCbor("credential public key", root.error());
  if (root->Type != cbor::Kind::Map) return malformed("credential public key is not a CBOR map");
  // Every label is checked up front, so a text label fails even when no lookup would reach it.
  for (size_t i = 0; i < root->Items.size(); i += 2) {
    if (!root->Items[i].Int()) return malformed("credential public key has a label that is not an integer");
  }
  // The member count lets ParseES256Key refuse keys that carry extra members.
  members = root->MapSize();
  CoseKey k;
  const cbor::Value* kty = root->Find(1);
  const cbor::Value* alg = root->Find(3);
  // Int() gives nothing for values outside the int64_t range, so such values count as missing.
  if (kty == nullptr || !kty->Int()) return malformed("credential public key has no integer key type");
  if (alg == nullptr || !alg->Int()) return malformed("credential public key has no integer algorithm");
  k.KeyType = *kty->Int();
  k.Algorithm = *alg->Int();
  // Keys of other types return here with only their type and algorithm; Curve, X and Y stay empty.
  if (k.KeyType == kCoseKeyTypeEC2) {
    const cbor::Value* crv = root->Find(-1);
    const cbor::Value* x = root->Find(-2);
    const cbor::Value* y = root->Find(-3);
    if (crv == nullptr || !crv->Int()) return malformed("EC2 public key has no integer curve");
    if (x == nullptr || x->Type != cbor::Kind::Bytes || y == nullptr || y->Type != cbor::Kind::Bytes) {
      return malformed("EC2 public key lacks its coordinates");
    }
    k.Curve = *crv->Int();
    k.X = x->Bytes;
    k.Y = y->Bytes;
  }
  return k;
}

}  // namespace

Result<CoseKey> ParseCoseKey(std::string_view raw) {
  size_t members = 0;
  return parseCose(raw, members);
}

// Checks run in this order: type, algorithm, curve, member count, coordinate size, then point. A
// key with several faults gets the code of the first one it hits; for example, an RSA key (kty 3)
// fails on its type.
Result<CoseKey> ParseES256Key(std::string_view raw) {
  size_t members = 0;
  CoseKey k = TM_TRY(parseCose(raw, members));
  if (k.KeyType != kCoseKeyTypeEC2) {
    return Error::WithCode(ErrUnsupportedKey,
                           fmt::format("webauthn: credential key type {} is not supported (only EC2)", k.KeyType));
  }
  if (k.Algorithm != kCoseAlgES256) {
    return Error::WithCode(
        ErrUnsupportedKey,
        fmt::format("webauthn: credential algorithm {} is not supported (only ES256, -7)", k.Algorithm));
  }
  if (k.Curve != kCoseCurveP256) {
    return Error::WithCode(ErrUnsupportedKey,
                           fmt::format("webauthn: credential curve {} is not supported (only P-256)", k.Curve));
  }
  // kty, alg, crv, x and y were all found; a further member is something no ES256 key has.
  if (members != 5)
    return Error::WithCode(ErrUnsupportedKey, "webauthn: credential key has members beyond kty, alg, crv, x and y");
  if (k.X.size() != crypto::kP256CoordinateSize || k.Y.size() != crypto::kP256CoordinateSize) {
    return Error::WithCode(ErrInvalidKey, "webauthn: credential key coordinates are not 32 bytes each");
  }
  // The curve test runs last, on coordinates whose size is already known to be right.
  if (auto ok = crypto::CheckP256PublicKey(k.X, k.Y); !ok) {
    return Error::WithCode(ErrInvalidKey, "webauthn: credential public key is not a point on P-256");
  }
  return k;
}

}  // namespace tavermoss::base::webauthn
