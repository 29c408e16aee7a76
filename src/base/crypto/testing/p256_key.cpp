/*
 * Creates a fresh P-256 key with OpenSSL and produces the inputs the crypto tests check: the
 * public point as two 32-byte big-endian strings, ECDSA-SHA-256 signatures in DER, and self-signed
 * DER certificates. Generate puts the key and both coordinates into one State held by a shared
 * pointer, which X, Y, Sign and SelfSignedCertificate only read. Every failure becomes an Error
 * through fail, which also empties OpenSSL's error queue.
 */
#include "base/crypto/testing/p256_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tavermoss::base::crypto::testing {
namespace {

Error fail(std::string_view what) {
  // Clearing the queue keeps stale entries from showing up in a later, unrelated OpenSSL error
  // report.
  ERR_clear_error();
  return NewError("crypto testing: " + std::string(what));
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

Result<std::string> coordinate(const EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return fail("cannot read the public point");
  std::string out(32, '\0');
  // BN_bn2binpad left-pads to exactly 32 bytes and returns -1 if the number needs more. E.g. a
  // coordinate equal to 1 becomes 31 zero bytes and then 0x01, the fixed width CheckP256PublicKey
  // requires.
  const int n = BN_bn2binpad(raw, reinterpret_cast<unsigned char*>(out.data()), 32);
  // raw is freed before n is checked, so both the success and the failure path release it.
  BN_free(raw);
  if (n < 0) return fail("public point coordinate too large");
  return out;
}

}  // namespace

struct P256Key::State {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  std::string x, y;
};

Result<P256Key> P256Key::Generate() {
  auto state = std::make_shared<State>();
  state->key.reset(EVP_EC_gen("P-256"));
  if (!state->key) return fail("cannot generate a P-256 key");
  // Both coordinates are read once, right after generation, so X and Y can return references
  // without touching OpenSSL again.
  state->x = TM_TRY(coordinate(state->key.get(), OSSL_PKEY_PARAM_EC_PUB_X));
  state->y = TM_TRY(coordinate(state->key.get(), OSSL_PKEY_PARAM_EC_PUB_Y));
  return P256Key(std::move(state));
}

const std::string& P256Key::X() const { return state_->x; }
const std::string& P256Key::Y() const { return state_->y; }

Result<std::string> P256Key::Sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  size_t size = 0;
  // The first EVP_DigestSign, with a null buffer, only reports the largest signature size.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, state_->key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, data, message.size()) != 1) {
    return fail("cannot sign");
  }
  std::string sig(size, '\0');
  // This second call writes the signature and lowers size to its real length. DER signatures are
  // shorter when r or s has leading zeros.
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size, data, message.size()) != 1) {
    return fail("cannot sign");
  }
  sig.resize(size);
  return sig;
}

Result<std::string> P256Key::SelfSignedCertificate(std::span<const std::pair<std::string, std::string>> subject,
                                                   std::string_view extensionOID,
                                                   std::string_view extensionValue) const {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!cert) return fail("cannot make a certificate");
  // Version 3 is needed for the extensions added below.
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // The certificate is valid from the moment of signing for 365 days.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), state_->key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& [field, value] : subject) {
    // field may be a short name such as "C" or a dotted OID. With loc -1 and set 0, each entry
    // goes at the end as its own RDN.
    if (X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()),
                                   -1, 0) != 1) {
      return fail("cannot add subject entry " + field);
    }
  }
  // Issuer equals subject, which together with signing under the same key makes the certificate
  // self-signed.
  X509_set_issuer_name(cert.get(), name);
  // Basic constraints is always marked critical with CA:FALSE, so every certificate made here is a
  // leaf.
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:FALSE");
  if (bc == nullptr) return fail("cannot make basic constraints");
  X509_add_ext(cert.get(), bc, -1);
  X509_EXTENSION_free(bc);

  const std::string oidText(extensionOID);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(extensionValue.data()),
                        static_cast<int>(extensionValue.size()));
  // The final argument 1 makes OBJ_txt2obj accept only the dotted numeric form.
  ASN1_OBJECT* oid = OBJ_txt2obj(oidText.c_str(), 1);
  // Critical is 0, so the caller's extension is always non-critical. Its value is the caller's
  // bytes as the extension octets.
  X509_EXTENSION* ext = oid != nullptr ? X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value) : nullptr;
  ASN1_OBJECT_free(oid);
  ASN1_OCTET_STRING_free(value);
  if (ext == nullptr) return fail("cannot make the extension " + oidText);
  X509_add_ext(cert.get(), ext, -1);
  X509_EXTENSION_free(ext);

  if (X509_sign(cert.get(), state_->key.get(), EVP_sha256()) == 0) return fail("cannot sign the certificate");
  unsigned char* der = nullptr;
  // With der set to null, i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free.
  const int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return fail("cannot encode the certificate");
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace tavermoss::base::crypto::testing
