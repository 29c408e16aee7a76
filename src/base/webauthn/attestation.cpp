#include "base/webauthn/attestation.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/crypto/crypto.h"
#include "base/text/text.h"
#include "base/webauthn/errors.h"

namespace tavermoss::base::webauthn {
namespace {

Error refuse(std::string_view what) {
  return Error::WithCode(ErrAttestation, fmt::format("webauthn: invalid attestation statement: {}", what));
}

// The authenticator's AAGUID, as an attestation certificate may name it.
constexpr std::string_view kAAGUIDExtension = "1.3.6.1.4.1.45724.1.1.4";

// The P-256 point of the attestation certificate, after the checks the packed format asks of
// its certificate: X.509 version 3; a subject with C, O, CN and the OU "Authenticator
// Attestation"; not a CA; and, when it names an AAGUID, the authenticator data's.
Result<std::pair<std::string, std::string>> certificateKey(std::string_view der, std::string_view aaguid) {
  auto read = crypto::ReadCertificate(der);
  if (!read) return refuse("attestation certificate does not parse");
  const crypto::Certificate& cert = *read;
  if (cert.Size != der.size()) return refuse("bytes after the attestation certificate");
  if (cert.Version != 3) return refuse("attestation certificate is not X.509 version 3");
  if (cert.InvalidExtensions) return refuse("attestation certificate has invalid extensions");
  if (cert.CA) return refuse("attestation certificate is a CA certificate");

  if (!cert.Country || !cert.Organization || !cert.CommonName) {
    return refuse("attestation certificate subject lacks C, O or CN");
  }
  if (cert.OrganizationalUnit != "Authenticator Attestation") {
    return refuse("attestation certificate subject OU is not \"Authenticator Attestation\"");
  }

  auto named = std::find_if(cert.Extensions.begin(), cert.Extensions.end(),
                            [](const crypto::Certificate::Extension& e) { return e.OID == kAAGUIDExtension; });
  if (named != cert.Extensions.end()) {
    if (named->Critical) return refuse("AAGUID extension is marked critical");
    const std::string_view value = named->Value;
    // The extension's value is itself a DER OCTET STRING of the 16 AAGUID bytes.
    if (value.size() != 2 + kAAGUIDSize || value[0] != 0x04 || value[1] != static_cast<char>(kAAGUIDSize) ||
        value.substr(2) != aaguid) {
      return refuse("attestation certificate names another AAGUID");
    }
  }

  if (!cert.KeyIsEC) return refuse("attestation certificate key is not an EC key");
  if (cert.KeyCurve != "prime256v1") return refuse("attestation certificate key is not on P-256");
  if (cert.KeyX.empty() || cert.KeyY.empty()) return refuse("certificate key has no EC point");
  return std::make_pair(cert.KeyX, cert.KeyY);
}

Result<std::string> verifyPacked(const AttestationObject& att, const CoseKey& credentialKey,
                                 std::string_view clientDataHash) {
  const cbor::Value& st = att.Statement;
  for (size_t i = 0; i < st.Items.size(); i += 2) {
    const cbor::Value& k = st.Items[i];
    if (k.Type != cbor::Kind::Text || (k.Bytes != "alg" && k.Bytes != "sig" && k.Bytes != "x5c")) {
      return refuse("packed statement has a member other than alg, sig and x5c");
    }
  }
  const cbor::Value* alg = st.Find("alg");
  const cbor::Value* sig = st.Find("sig");
  const cbor::Value* x5c = st.Find("x5c");
  if (alg == nullptr || !alg->Int() || sig == nullptr || sig->Type != cbor::Kind::Bytes) {
    return refuse("packed statement lacks an integer alg or a byte-string sig");
  }
  if (*alg->Int() != kCoseAlgES256)
    return refuse(fmt::format("packed statement algorithm {} is not ES256", *alg->Int()));
  const std::string signedData = att.RawAuthData + std::string(clientDataHash);

  if (x5c == nullptr) {
    if (credentialKey.Algorithm != *alg->Int())
      return refuse("self attestation algorithm differs from the credential key's");
    if (!crypto::VerifyEcdsaP256Sha256(credentialKey.X, credentialKey.Y, signedData, sig->Bytes)) {
      return refuse("self attestation signature does not verify");
    }
    return std::string("self");
  }

  if (x5c->Type != cbor::Kind::Array || x5c->Items.empty()) return refuse("x5c is not a non-empty array");
  for (const auto& c : x5c->Items) {
    if (c.Type != cbor::Kind::Bytes) return refuse("x5c holds something other than a certificate");
  }
  auto [x, y] = TM_TRY(certificateKey(x5c->Items.front().Bytes, att.AuthData.Attested->AAGUID));
  if (!crypto::VerifyEcdsaP256Sha256(x, y, signedData, sig->Bytes))
    return refuse("attestation signature does not verify with the certificate's key");
  return std::string("basic");
}

}  // namespace

Result<std::string> VerifyAttestation(const AttestationObject& att, const CoseKey& credentialKey,
                                      std::string_view clientDataHash) {
  if (att.Format == "none") {
    if (att.Statement.MapSize() != 0) return refuse("format \"none\" with a non-empty statement");
    return std::string("none");
  }
  if (att.Format == "packed") return verifyPacked(att, credentialKey, clientDataHash);
  const std::string_view format = std::string_view(att.Format).substr(0, 32);
  return refuse(fmt::format("format {} is not supported", text::Quote(text::ToValidUTF8(format))));
}

}  // namespace tavermoss::base::webauthn
