#include "base/webauthn/attestation.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>

#include "base/crypto/crypto.h"
#include "base/text/text.h"
#include "base/webauthn/errors.h"

namespace tavermoss::base::webauthn {
namespace {

Error refuse(std::string_view what) { return Error::WithCode(ErrAttestation, fmt::format("webauthn: invalid attestation statement: {}", what)); }

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct ObjFree {
  void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
};

// OpenSSL keeps failures in a per-thread queue; a refused certificate must not leave
// entries behind for the next caller on this thread.
struct ClearErrors {
  ~ClearErrors() { ERR_clear_error(); }
};

// The text of the first subject entry with this NID, or nullopt.
std::optional<std::string> subjectEntry(X509* cert, int nid) {
  X509_NAME* name = X509_get_subject_name(cert);
  if (name == nullptr) return std::nullopt;
  const int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return std::nullopt;
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  if (s == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
}

Result<std::string> coordinate(const EVP_PKEY* key, const char* param) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &raw) != 1) return refuse("certificate key has no EC point");
  std::unique_ptr<BIGNUM, BNFree> bn(raw);
  std::string out(crypto::kP256CoordinateSize, '\0');
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) < 0) {
    return refuse("certificate key coordinate is too large");
  }
  return out;
}

// The P-256 point of the attestation certificate, after the checks the packed format asks of
// its certificate: X.509 version 3; a subject with C, O, CN and the OU "Authenticator
// Attestation"; not a CA; and, when it names an AAGUID, the authenticator data's.
Result<std::pair<std::string, std::string>> certificateKey(std::string_view der, std::string_view aaguid) {
  ClearErrors clear;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return refuse("attestation certificate does not parse");
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return refuse("bytes after the attestation certificate");
  if (X509_get_version(cert.get()) != X509_VERSION_3) return refuse("attestation certificate is not X.509 version 3");

  const uint32_t flags = X509_get_extension_flags(cert.get());
  if ((flags & EXFLAG_INVALID) != 0) return refuse("attestation certificate has invalid extensions");
  if ((flags & EXFLAG_CA) != 0) return refuse("attestation certificate is a CA certificate");

  if (!subjectEntry(cert.get(), NID_countryName) || !subjectEntry(cert.get(), NID_organizationName) ||
      !subjectEntry(cert.get(), NID_commonName)) {
    return refuse("attestation certificate subject lacks C, O or CN");
  }
  if (subjectEntry(cert.get(), NID_organizationalUnitName) != "Authenticator Attestation") {
    return refuse("attestation certificate subject OU is not \"Authenticator Attestation\"");
  }

  std::unique_ptr<ASN1_OBJECT, ObjFree> aaguidOID(OBJ_txt2obj("1.3.6.1.4.1.45724.1.1.4", 1));
  if (!aaguidOID) return refuse("cannot make the AAGUID extension identifier");
  if (const int i = X509_get_ext_by_OBJ(cert.get(), aaguidOID.get(), -1); i >= 0) {
    X509_EXTENSION* ext = X509_get_ext(cert.get(), i);
    if (X509_EXTENSION_get_critical(ext) != 0) return refuse("AAGUID extension is marked critical");
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    const std::string_view value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), static_cast<size_t>(ASN1_STRING_length(data)));
    // The extension's value is itself a DER OCTET STRING of the 16 AAGUID bytes.
    if (value.size() != 2 + kAAGUIDSize || value[0] != 0x04 || value[1] != static_cast<char>(kAAGUIDSize) || value.substr(2) != aaguid) {
      return refuse("attestation certificate names another AAGUID");
    }
  }

  const EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return refuse("attestation certificate key is not an EC key");
  std::array<char, 64> group{};
  size_t groupLength = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(), &groupLength) != 1 ||
      std::string_view(group.data(), groupLength) != SN_X9_62_prime256v1) {
    return refuse("attestation certificate key is not on P-256");
  }
  std::string x = TM_TRY(coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X));
  std::string y = TM_TRY(coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y));
  return std::make_pair(std::move(x), std::move(y));
}

Result<std::string> verifyPacked(const AttestationObject& att, const CoseKey& credentialKey, std::string_view clientDataHash) {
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
  if (*alg->Int() != kCoseAlgES256) return refuse(fmt::format("packed statement algorithm {} is not ES256", *alg->Int()));
  const std::string signedData = att.RawAuthData + std::string(clientDataHash);

  if (x5c == nullptr) {
    if (credentialKey.Algorithm != *alg->Int()) return refuse("self attestation algorithm differs from the credential key's");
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
  if (!crypto::VerifyEcdsaP256Sha256(x, y, signedData, sig->Bytes)) return refuse("attestation signature does not verify with the certificate's key");
  return std::string("basic");
}

}  // namespace

Result<std::string> VerifyAttestation(const AttestationObject& att, const CoseKey& credentialKey, std::string_view clientDataHash) {
  if (att.Format == "none") {
    if (att.Statement.MapSize() != 0) return refuse("format \"none\" with a non-empty statement");
    return std::string("none");
  }
  if (att.Format == "packed") return verifyPacked(att, credentialKey, clientDataHash);
  const std::string_view format = std::string_view(att.Format).substr(0, 32);
  return refuse(fmt::format("format {} is not supported", text::Quote(text::ToValidUTF8(format))));
}

}  // namespace tavermoss::base::webauthn
