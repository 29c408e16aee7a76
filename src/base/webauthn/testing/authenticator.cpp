#include "base/webauthn/testing/authenticator.h"

#include <cbor.h>
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <optional>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"

namespace tavermoss::base::webauthn::testing {
namespace {

Error fail(std::string_view what) { return NewError(fmt::format("soft authenticator: {}", what)); }

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// ---- CBOR through libcbor ----

// Owns one reference to a libcbor item.
class Item {
 public:
  explicit Item(cbor_item_t* p) : p_(p) {}
  Item(Item&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;
  ~Item() {
    if (p_ != nullptr) cbor_decref(&p_);
  }
  cbor_item_t* get() const { return p_; }
  // Hands the reference to a container (cbor_map_add and cbor_array_push take their own).
  cbor_item_t* move() { return cbor_move(std::exchange(p_, nullptr)); }

 private:
  cbor_item_t* p_;
};

// The shortest encoding of an unsigned value, as canonical CBOR wants it.
cbor_item_t* buildUint(uint64_t v) {
  if (v <= 0xFF) return cbor_build_uint8(static_cast<uint8_t>(v));
  if (v <= 0xFFFF) return cbor_build_uint16(static_cast<uint16_t>(v));
  if (v <= 0xFFFFFFFF) return cbor_build_uint32(static_cast<uint32_t>(v));
  return cbor_build_uint64(v);
}

Item intItem(int64_t v) {
  if (v >= 0) return Item(buildUint(static_cast<uint64_t>(v)));
  cbor_item_t* n = buildUint(static_cast<uint64_t>(-1 - v));
  cbor_mark_negint(n);
  return Item(n);
}

Item bytesItem(std::string_view b) { return Item(cbor_build_bytestring(reinterpret_cast<cbor_data>(b.data()), b.size())); }

Item textItem(const std::string& s) { return Item(cbor_build_stringn(s.data(), s.size())); }

void put(Item& map, Item key, Item value) { cbor_map_add(map.get(), cbor_pair{key.move(), value.move()}); }

std::string serialize(const Item& item) {
  unsigned char* buffer = nullptr;
  size_t capacity = 0;
  const size_t n = cbor_serialize_alloc(item.get(), &buffer, &capacity);
  std::string out(reinterpret_cast<const char*>(buffer), n);
  std::free(buffer);
  return out;
}

// ---- keys and signatures ----

Result<Pkey> newP256Key() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return fail("cannot generate a P-256 key");
  return key;
}

Result<std::string> coordinate(const EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return fail("cannot read the public point");
  std::string out(32, '\0');
  BN_bn2binpad(raw, reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_free(raw);
  return out;
}

Result<std::string> sign(EVP_PKEY* key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t size = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return fail("cannot sign");
  }
  std::string sig(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    return fail("cannot sign");
  }
  sig.resize(size);
  return sig;
}

// A self-signed attestation certificate as the packed format wants one: version 3, the
// subject fields, not a CA, and the AAGUID extension.
Result<std::string> attestationCertificate(EVP_PKEY* key) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!cert) return fail("cannot make a certificate");
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::pair<const char*, const char*> fields[] = {
      {"C", "SE"}, {"O", "Tavermoss Tests"}, {"OU", "Authenticator Attestation"}, {"CN", "Soft Authenticator"}};
  for (const auto& [field, value] : fields) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
  }
  X509_set_issuer_name(cert.get(), name);
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:FALSE");
  if (bc == nullptr) return fail("cannot make basic constraints");
  X509_add_ext(cert.get(), bc, -1);
  X509_EXTENSION_free(bc);
  std::string inner = std::string("\x04\x10", 2) + std::string(kAAGUID);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(inner.data()), static_cast<int>(inner.size()));
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.45724.1.1.4", 1);
  X509_EXTENSION* aaguid = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value);
  ASN1_OBJECT_free(oid);
  ASN1_OCTET_STRING_free(value);
  if (aaguid == nullptr) return fail("cannot make the AAGUID extension");
  X509_add_ext(cert.get(), aaguid, -1);
  X509_EXTENSION_free(aaguid);
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) return fail("cannot sign the certificate");
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return fail("cannot encode the certificate");
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// ---- the browser's JSON ----

std::string b64(std::string_view bytes) { return encoding::EncodeBase64RawURL(bytes); }

std::string clientDataJSON(std::string_view type, std::string_view challenge, std::string_view origin, Fault fault) {
  std::string c(challenge);
  if (fault == Fault::WrongChallenge && !c.empty()) c[0] = static_cast<char>(c[0] ^ 0x01);
  json::Writer w;
  w.BeginObject();
  w.StringMember("type", type);
  w.StringMember("challenge", b64(c));
  w.StringMember("origin", fault == Fault::WrongOrigin ? std::string_view("https://evil.test") : origin);
  w.BoolMember("crossOrigin", fault == Fault::CrossOrigin);
  w.EndObject();
  return w.Bytes();
}

std::string bigEndian(uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

Result<std::string> rpIDHash(const std::string& rpID, Fault fault) {
  auto h = crypto::Sha256(fault == Fault::WrongRPID ? std::string("evil.test") : rpID);
  if (!h) return h.error();
  return h;
}

uint8_t flags(Fault fault, bool backupEligible, bool backupState) {
  uint8_t f = 0x01 | 0x04;
  if (fault == Fault::UserPresenceCleared) f &= static_cast<uint8_t>(~0x01);
  if (fault == Fault::UserVerificationCleared) f &= static_cast<uint8_t>(~0x04);
  if (backupEligible) f |= 0x08;
  if (backupState) f |= 0x10;
  return f;
}

std::string stringAt(const boost::json::value* v) {
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string().data(), v->get_string().size());
}

Result<std::string> decodedAt(const boost::json::value* v, std::string_view what) {
  auto bytes = encoding::DecodeBase64RawURL(stringAt(v));
  if (!bytes || bytes->empty()) return fail(fmt::format("options lack {}", what));
  return bytes;
}

bool listsID(const boost::json::value* list, std::string_view id) {
  if (list == nullptr || !list->is_array()) return false;
  for (const auto& d : list->get_array()) {
    if (d.is_object() && stringAt(d.get_object().if_contains("id")) == b64(id)) return true;
  }
  return false;
}

}  // namespace

struct Authenticator::State {
  Random* random = nullptr;
  Pkey key;
  Pkey attestationKey;
  std::string credentialID;
  std::string userHandle;
  std::string rpID;
  bool backupEligible = false;
  bool backupState = false;
  std::string attachment;
};

Result<Authenticator> Authenticator::New(Random& random) {
  auto state = std::make_shared<State>();
  state->random = &random;
  return Authenticator(std::move(state));
}

const std::string& Authenticator::CredentialID() const { return state_->credentialID; }
const std::string& Authenticator::UserHandle() const { return state_->userHandle; }

Result<std::string> Authenticator::Create(std::string_view optionsText, const CreateOptions& how) {
  auto doc = json::Parse(optionsText);
  if (!doc || !doc->Root().is_object()) return fail("creation options are not a JSON object");
  const auto& o = doc->Root().get_object();
  const auto* rp = o.if_contains("rp");
  const auto* user = o.if_contains("user");
  if (rp == nullptr || !rp->is_object() || user == nullptr || !user->is_object()) return fail("creation options lack rp or user");
  const std::string rpID = stringAt(rp->get_object().if_contains("id"));
  if (rpID.empty()) return fail("creation options lack rp.id");
  std::string userHandle = TM_TRY(decodedAt(user->get_object().if_contains("id"), "user.id"));
  std::string challenge = TM_TRY(decodedAt(o.if_contains("challenge"), "challenge"));
  bool es256 = false;
  if (const auto* params = o.if_contains("pubKeyCredParams"); params != nullptr && params->is_array()) {
    for (const auto& p : params->get_array()) {
      const auto* alg = p.is_object() ? p.get_object().if_contains("alg") : nullptr;
      if (alg != nullptr && alg->is_int64() && alg->get_int64() == -7) es256 = true;
    }
  }
  if (!es256) return fail("creation options do not offer ES256");
  if (!state_->credentialID.empty() && listsID(o.if_contains("excludeCredentials"), state_->credentialID)) {
    return fail("this authenticator's credential is excluded");
  }

  // A new credential replaces the previous one.
  Pkey key = TM_TRY(newP256Key());
  std::string id = TM_TRY(Bytes(*state_->random, 32));
  const std::string origin = how.Origin.empty() ? "https://" + rpID : how.Origin;
  const std::string clientData = clientDataJSON(how.Fault == Fault::WrongType ? "webauthn.get" : "webauthn.create", challenge, origin, how.Fault);

  Item cose(cbor_new_definite_map(how.Fault == Fault::AlgorithmRS256 ? 4 : 5));
  if (how.Fault == Fault::AlgorithmRS256) {
    std::string modulus(256, '\xA5');
    put(cose, intItem(1), intItem(3));
    put(cose, intItem(3), intItem(-257));
    put(cose, intItem(-1), bytesItem(modulus));
    put(cose, intItem(-2), bytesItem(std::string("\x01\x00\x01", 3)));
  } else {
    std::string x = TM_TRY(coordinate(key.get(), OSSL_PKEY_PARAM_EC_PUB_X));
    std::string y = TM_TRY(coordinate(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y));
    if (how.Fault == Fault::PointOffCurve) y[31] = static_cast<char>(y[31] ^ 0x01);
    put(cose, intItem(1), intItem(2));
    put(cose, intItem(3), intItem(-7));
    put(cose, intItem(-1), intItem(1));
    put(cose, intItem(-2), bytesItem(x));
    put(cose, intItem(-3), bytesItem(y));
  }

  std::string authData = TM_TRY(rpIDHash(rpID, how.Fault));
  authData.push_back(static_cast<char>(flags(how.Fault, how.BackupEligible, how.BackupState) | 0x40));
  authData += bigEndian(how.SignCount, 4);
  authData += kAAGUID;
  authData += bigEndian(id.size(), 2);
  authData += id;
  authData += serialize(cose);
  if (how.Fault == Fault::TrailingAuthData) authData.push_back('\0');

  std::string clientDataHash = TM_TRY(crypto::Sha256(clientData));
  std::string signedData = authData + clientDataHash;
  if (how.Fault == Fault::WrongSignature) signedData.back() = static_cast<char>(signedData.back() ^ 0x01);

  Item statement(cbor_new_definite_map(how.Attestation == Attestation::None ? 0 : how.Attestation == Attestation::PackedSelf ? 2 : 3));
  std::string format = "none";
  if (how.Attestation != Attestation::None) {
    format = "packed";
    EVP_PKEY* signer = key.get();
    std::string certificate;
    if (how.Attestation == Attestation::PackedCertificate) {
      if (!state_->attestationKey) state_->attestationKey = TM_TRY(newP256Key());
      signer = state_->attestationKey.get();
      certificate = TM_TRY(attestationCertificate(signer));
    }
    std::string sig = TM_TRY(sign(signer, signedData));
    put(statement, textItem("alg"), intItem(-7));
    put(statement, textItem("sig"), bytesItem(sig));
    if (!certificate.empty()) {
      Item chain(cbor_new_definite_array(1));
      cbor_array_push(chain.get(), bytesItem(certificate).move());
      put(statement, textItem("x5c"), std::move(chain));
    }
  }
  Item object(how.Fault == Fault::IndefiniteLengthCBOR ? cbor_new_indefinite_map() : cbor_new_definite_map(3));
  put(object, textItem("fmt"), textItem(format));
  put(object, textItem("attStmt"), std::move(statement));
  put(object, textItem("authData"), bytesItem(authData));

  std::string rawID = id;
  if (how.Fault == Fault::RawIDMismatch) rawID[0] = static_cast<char>(rawID[0] ^ 0x01);
  json::Writer w;
  w.BeginObject();
  w.StringMember("id", b64(id)).StringMember("rawId", b64(rawID)).StringMember("type", "public-key");
  w.StringMember("authenticatorAttachment", how.Attachment);
  w.Key("clientExtensionResults").BeginObject().EndObject();
  w.Key("response").BeginObject();
  w.StringMember("clientDataJSON", b64(clientData));
  w.StringMember("attestationObject", b64(serialize(object)));
  w.Key("transports").StringList(how.Transports);
  w.EndObject();
  w.EndObject();
  std::string out = TM_TRY(w.Take());

  state_->key = std::move(key);
  state_->credentialID = std::move(id);
  state_->userHandle = std::move(userHandle);
  state_->rpID = rpID;
  state_->backupEligible = how.BackupEligible;
  state_->backupState = how.BackupState;
  state_->attachment = how.Attachment;
  return out;
}

Result<std::string> Authenticator::Get(std::string_view optionsText, const GetOptions& how) {
  if (!state_->key) return fail("no credential to sign in with");
  if (how.Fault == Fault::AlgorithmRS256 || how.Fault == Fault::PointOffCurve || how.Fault == Fault::IndefiniteLengthCBOR) {
    return fail("that fault belongs to registration");
  }
  auto doc = json::Parse(optionsText);
  if (!doc || !doc->Root().is_object()) return fail("request options are not a JSON object");
  const auto& o = doc->Root().get_object();
  std::string challenge = TM_TRY(decodedAt(o.if_contains("challenge"), "challenge"));
  if (stringAt(o.if_contains("rpId")) != state_->rpID) return fail("request options name another RP ID");
  if (const auto* allow = o.if_contains("allowCredentials");
      allow != nullptr && allow->is_array() && !allow->get_array().empty() && !listsID(allow, state_->credentialID)) {
    return fail("this authenticator's credential is not allowed");
  }

  const std::string origin = how.Origin.empty() ? "https://" + state_->rpID : how.Origin;
  const std::string clientData = clientDataJSON(how.Fault == Fault::WrongType ? "webauthn.create" : "webauthn.get", challenge, origin, how.Fault);
  std::string authData = TM_TRY(rpIDHash(state_->rpID, how.Fault));
  authData.push_back(static_cast<char>(flags(how.Fault, state_->backupEligible, state_->backupState)));
  authData += bigEndian(how.SignCount, 4);
  if (how.Fault == Fault::TrailingAuthData) authData.push_back('\0');

  std::string clientDataHash = TM_TRY(crypto::Sha256(clientData));
  std::string signedData = authData + clientDataHash;
  if (how.Fault == Fault::WrongSignature) signedData.back() = static_cast<char>(signedData.back() ^ 0x01);
  std::string sig = TM_TRY(sign(state_->key.get(), signedData));

  std::string rawID = state_->credentialID;
  if (how.Fault == Fault::RawIDMismatch) rawID[0] = static_cast<char>(rawID[0] ^ 0x01);
  json::Writer w;
  w.BeginObject();
  w.StringMember("id", b64(state_->credentialID)).StringMember("rawId", b64(rawID)).StringMember("type", "public-key");
  w.StringMember("authenticatorAttachment", state_->attachment);
  w.Key("clientExtensionResults").BeginObject().EndObject();
  w.Key("response").BeginObject();
  w.StringMember("authenticatorData", b64(authData));
  w.StringMember("clientDataJSON", b64(clientData));
  w.StringMember("signature", b64(sig));
  if (how.OmitUserHandle) {
    w.Key("userHandle").Null();
  } else {
    w.StringMember("userHandle", b64(state_->userHandle));
  }
  w.EndObject();
  w.EndObject();
  return w.Take();
}

}  // namespace tavermoss::base::webauthn::testing
