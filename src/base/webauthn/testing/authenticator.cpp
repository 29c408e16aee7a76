/*
 * A software authenticator for tests. It reads the JSON creation and request options that a
 * relying party produces and returns the browser-style JSON for a registration or an assertion.
 * Create builds client data, authenticator data with a P-256 COSE key, and an attestation object
 * encoded in CBOR through libcbor. Only after the whole response is built does it record the key,
 * credential ID, user handle, RP ID, backup flags and attachment in the shared State. Get needs
 * that State, so it fails until a Create has succeeded, and signs with the stored key. The Fault
 * option in each call bends one part of the output, so that tests can check how a relying party
 * refuses it.
 */
#include "base/webauthn/testing/authenticator.h"

#include <cbor.h>
#include <fmt/format.h>

#include <cstdlib>
#include <optional>

#include "base/crypto/crypto.h"
#include "base/crypto/testing/p256_key.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"

namespace tavermoss::base::webauthn::testing {
namespace {

// Errors from this authenticator are plain errors prefixed "soft authenticator:", not
// ErrMalformed.
Error fail(std::string_view what) { return NewError(fmt::format("soft authenticator: {}", what)); }

using crypto::testing::P256Key;

// ---- CBOR through libcbor ----

// Owns one reference to a libcbor item.
class Item {
 public:
  // Takes over a reference that the caller already holds, for example the one a cbor_build or
  // cbor_new call returns.
  explicit Item(cbor_item_t* p) : p_(p) {}
  // The moved-from Item is left null, so its destructor does not decrement the count a second
  // time.
  Item(Item&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;
  // Releases the reference unless move() handed it to a container.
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
  // Picks the narrowest width: 200 takes one byte, 300 takes uint16, 70000 takes uint32.
  if (v <= 0xFF) return cbor_build_uint8(static_cast<uint8_t>(v));
  if (v <= 0xFFFF) return cbor_build_uint16(static_cast<uint16_t>(v));
  if (v <= 0xFFFFFFFF) return cbor_build_uint32(static_cast<uint32_t>(v));
  return cbor_build_uint64(v);
}

// Negative values are built as -1 - v and then marked negative: -7 becomes 6, and -257 becomes
// 256, which is stored as uint16.
Item intItem(int64_t v) {
  if (v >= 0) return Item(buildUint(static_cast<uint64_t>(v)));
  cbor_item_t* n = buildUint(static_cast<uint64_t>(-1 - v));
  cbor_mark_negint(n);
  return Item(n);
}

Item bytesItem(std::string_view b) {
  return Item(cbor_build_bytestring(reinterpret_cast<cbor_data>(b.data()), b.size()));
}

Item textItem(const std::string& s) { return Item(cbor_build_stringn(s.data(), s.size())); }

// Both key and value give up their references to the map, so the temporaries' destructors find
// null pointers.
void put(Item& map, Item key, Item value) { cbor_map_add(map.get(), cbor_pair{key.move(), value.move()}); }

// cbor_serialize_alloc allocates the buffer and returns the number of bytes written. Those bytes
// are copied out, then the buffer is freed with free.
std::string serialize(const Item& item) {
  unsigned char* buffer = nullptr;
  size_t capacity = 0;
  const size_t n = cbor_serialize_alloc(item.get(), &buffer, &capacity);
  std::string out(reinterpret_cast<const char*>(buffer), n);
  std::free(buffer);
  return out;
}

// ---- keys and signatures ----

// A self-signed attestation certificate as the packed format wants one: version 3, the
// subject fields, not a CA, and the AAGUID extension.
Result<std::string> attestationCertificate(const P256Key& key) {
  const std::pair<std::string, std::string> subject[] = {
      {"C", "SE"}, {"O", "Tavermoss Tests"}, {"OU", "Authenticator Attestation"}, {"CN", "Soft Authenticator"}};
  // The extension's value is a DER OCTET STRING of the 16 AAGUID bytes.
  const std::string aaguid = std::string("\x04\x10", 2) + std::string(kAAGUID);
  return key.SelfSignedCertificate(subject, "1.3.6.1.4.1.45724.1.1.4", aaguid);
}

// ---- the browser's JSON ----

std::string b64(std::string_view bytes) { return encoding::EncodeBase64RawURL(bytes); }

// Builds the client data JSON. A fault can change the challenge, the origin or the crossOrigin
// flag, and crossOrigin is always written.
std::string clientDataJSON(std::string_view type, std::string_view challenge, std::string_view origin, Fault fault) {
  std::string c(challenge);
  // Flips the lowest bit of the first byte, so the challenge no longer matches; an empty challenge
  // is left unchanged.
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

// Writes the lowest `bytes` bytes of v, most significant first: v=42 and bytes=4 give 00 00 00 2A.
// Higher bits are dropped.
std::string bigEndian(uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// WrongRPID hashes a different name, so the first 32 bytes of the authenticator data no longer
// match the RP ID hash.
Result<std::string> rpIDHash(const std::string& rpID, Fault fault) {
  auto h = crypto::Sha256(fault == Fault::WrongRPID ? std::string("evil.test") : rpID);
  if (!h) return h.error();
  return h;
}

// Starts with user present (0x01) and user verified (0x04), the WebAuthn flag bits. For example,
// no fault with backupEligible set and backupState not set gives 0x0D.
uint8_t flags(Fault fault, bool backupEligible, bool backupState) {
  uint8_t f = 0x01 | 0x04;
  if (fault == Fault::UserPresenceCleared) f &= static_cast<uint8_t>(~0x01);
  if (fault == Fault::UserVerificationCleared) f &= static_cast<uint8_t>(~0x04);
  if (backupEligible) f |= 0x08;
  if (backupState) f |= 0x10;
  return f;
}

// An absent member and a non-string member both read as empty text, which callers then treat as
// missing.
std::string stringAt(const boost::json::value* v) {
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string().data(), v->get_string().size());
}

// A decode failure and an empty result give the same "options lack" error.
Result<std::string> decodedAt(const boost::json::value* v, std::string_view what) {
  auto bytes = encoding::DecodeBase64RawURL(stringAt(v));
  if (!bytes || bytes->empty()) return fail(fmt::format("options lack {}", what));
  return bytes;
}

// Compares the Base64URL text of the ID against each descriptor's "id" text, so a descriptor must
// use the same encoding to match.
bool listsID(const boost::json::value* list, std::string_view id) {
  if (list == nullptr || !list->is_array()) return false;
  for (const auto& d : list->get_array()) {
    if (d.is_object() && stringAt(d.get_object().if_contains("id")) == b64(id)) return true;
  }
  return false;
}

}  // namespace

// Shared between Create and Get. It is empty until the first Create succeeds, and each later
// Create replaces it.
struct Authenticator::State {
  Random* random = nullptr;
  std::optional<P256Key> key;
  std::optional<P256Key> attestationKey;
  std::string credentialID;
  std::string userHandle;
  std::string rpID;
  bool backupEligible = false;
  bool backupState = false;
  std::string attachment;
};

// Keeps only a pointer to random, so the caller's Random must outlive the authenticator.
Result<Authenticator> Authenticator::New(Random& random) {
  auto state = std::make_shared<State>();
  state->random = &random;
  return Authenticator(std::move(state));
}

const std::string& Authenticator::CredentialID() const { return state_->credentialID; }
const std::string& Authenticator::UserHandle() const { return state_->userHandle; }

// Reads rp.id, user.id, the challenge and the offered algorithms from the options, and refuses
// when ES256 (-7) is not offered.
Result<std::string> Authenticator::Create(std::string_view optionsText, const CreateOptions& how) {
  auto doc = json::Parse(optionsText);
  if (!doc || !doc->Root().is_object()) return fail("creation options are not a JSON object");
  const auto& o = doc->Root().get_object();
  const auto* rp = o.if_contains("rp");
  const auto* user = o.if_contains("user");
  if (rp == nullptr || !rp->is_object() || user == nullptr || !user->is_object())
    return fail("creation options lack rp or user");
  const std::string rpID = stringAt(rp->get_object().if_contains("id"));
  if (rpID.empty()) return fail("creation options lack rp.id");
  std::string userHandle = TM_TRY(decodedAt(user->get_object().if_contains("id"), "user.id"));
  std::string challenge = TM_TRY(decodedAt(o.if_contains("challenge"), "challenge"));
  bool es256 = false;
  if (const auto* params = o.if_contains("pubKeyCredParams"); params != nullptr && params->is_array()) {
    for (const auto& p : params->get_array()) {
      const auto* alg = p.is_object() ? p.get_object().if_contains("alg") : nullptr;
      // Only an integer alg of -7 counts; other algorithms in the list are passed over.
      if (alg != nullptr && alg->is_int64() && alg->get_int64() == -7) es256 = true;
    }
  }
  if (!es256) return fail("creation options do not offer ES256");
  // The exclusion list matters only once a credential exists, so the first Create never checks it.
  if (!state_->credentialID.empty() && listsID(o.if_contains("excludeCredentials"), state_->credentialID)) {
    return fail("this authenticator's credential is excluded");
  }

  // A new credential replaces the previous one.
  P256Key key = TM_TRY(P256Key::Generate());
  std::string id = TM_TRY(Bytes(*state_->random, 32));
  const std::string origin = how.Origin.empty() ? "https://" + rpID : how.Origin;
  const std::string clientData =
      clientDataJSON(how.Fault == Fault::WrongType ? "webauthn.get" : "webauthn.create", challenge, origin, how.Fault);

  // A definite map must be given its entry count up front: 4 for the RSA fault's kty, alg, n and
  // e, and 5 for EC2's kty, alg, crv, x and y.
  Item cose(cbor_new_definite_map(how.Fault == Fault::AlgorithmRS256 ? 4 : 5));
  if (how.Fault == Fault::AlgorithmRS256) {
    std::string modulus(256, '\xA5');
    put(cose, intItem(1), intItem(3));
    put(cose, intItem(3), intItem(-257));
    put(cose, intItem(-1), bytesItem(modulus));
    put(cose, intItem(-2), bytesItem(std::string("\x01\x00\x01", 3)));
  } else {
    const std::string& x = key.X();
    std::string y = key.Y();
    // y is a copy, so flipping the low bit of its last byte changes only what is written, not the
    // key that signs.
    if (how.Fault == Fault::PointOffCurve) y[31] = static_cast<char>(y[31] ^ 0x01);
    put(cose, intItem(1), intItem(2));
    put(cose, intItem(3), intItem(-7));
    put(cose, intItem(-1), intItem(1));
    put(cose, intItem(-2), bytesItem(x));
    put(cose, intItem(-3), bytesItem(y));
  }

  // The layout is the RP ID hash (32 bytes), the flags with 0x40 set to mark attested credential
  // data, a 4-byte counter, the AAGUID, a 2-byte ID length (00 20 for 32 bytes), the ID, and the
  // COSE key.
  std::string authData = TM_TRY(rpIDHash(rpID, how.Fault));
  authData.push_back(static_cast<char>(flags(how.Fault, how.BackupEligible, how.BackupState) | 0x40));
  authData += bigEndian(how.SignCount, 4);
  authData += kAAGUID;
  authData += bigEndian(id.size(), 2);
  authData += id;
  authData += serialize(cose);
  // The extra zero byte after the COSE key leaves data that a parser must refuse.
  if (how.Fault == Fault::TrailingAuthData) authData.push_back('\0');

  std::string clientDataHash = TM_TRY(crypto::Sha256(clientData));
  // The signature covers the authenticator data followed by the SHA-256 of the client data.
  std::string signedData = authData + clientDataHash;
  // Flipping the last bit changes the hash part of the signed data, so the signature fails to
  // verify against the data the response carries.
  if (how.Fault == Fault::WrongSignature) signedData.back() = static_cast<char>(signedData.back() ^ 0x01);

  // The map's entry count follows the attestation kind: none has 0 entries, packed self has alg
  // and sig, and packed with a certificate adds x5c.
  Item statement(cbor_new_definite_map(how.Attestation == Attestation::None         ? 0
                                       : how.Attestation == Attestation::PackedSelf ? 2
                                                                                    : 3));
  std::string format = "none";
  if (how.Attestation != Attestation::None) {
    format = "packed";
    const P256Key* signer = &key;
    std::string certificate;
    if (how.Attestation == Attestation::PackedCertificate) {
      // The attestation key is made once and then reused by every later Create on this
      // authenticator.
      if (!state_->attestationKey) state_->attestationKey = TM_TRY(P256Key::Generate());
      signer = &*state_->attestationKey;
      certificate = TM_TRY(attestationCertificate(*signer));
    }
    // Self attestation signs with the new credential key; certificate attestation signs with the
    // attestation key.
    std::string sig = TM_TRY(signer->Sign(signedData));
    put(statement, textItem("alg"), intItem(-7));
    put(statement, textItem("sig"), bytesItem(sig));
    if (!certificate.empty()) {
      Item chain(cbor_new_definite_array(1));
      cbor_array_push(chain.get(), bytesItem(certificate).move());
      put(statement, textItem("x5c"), std::move(chain));
    }
  }
  // The IndefiniteLengthCBOR fault writes the outer map with indefinite length, which canonical
  // CBOR does not allow.
  Item object(how.Fault == Fault::IndefiniteLengthCBOR ? cbor_new_indefinite_map() : cbor_new_definite_map(3));
  put(object, textItem("fmt"), textItem(format));
  put(object, textItem("attStmt"), std::move(statement));
  put(object, textItem("authData"), bytesItem(authData));

  std::string rawID = id;
  // Flips a bit of the raw ID, so the rawId text stops matching the id text.
  if (how.Fault == Fault::RawIDMismatch) rawID[0] = static_cast<char>(rawID[0] ^ 0x01);
  json::Writer w;
  w.BeginObject();
  w.StringMember("id", b64(id)).StringMember("rawId", b64(rawID)).StringMember("type", "public-key");
  // The attachment is written as given, even when it is empty.
  w.StringMember("authenticatorAttachment", how.Attachment);
  w.Key("clientExtensionResults").BeginObject().EndObject();
  w.Key("response").BeginObject();
  w.StringMember("clientDataJSON", b64(clientData));
  w.StringMember("attestationObject", b64(serialize(object)));
  w.Key("transports").StringList(how.Transports);
  w.EndObject();
  w.EndObject();
  // Take can fail. If it does, the error returns before State is touched.
  std::string out = TM_TRY(w.Take());

  // State is committed only here, after every fallible step has succeeded.
  state_->key = std::move(key);
  state_->credentialID = std::move(id);
  state_->userHandle = std::move(userHandle);
  state_->rpID = rpID;
  state_->backupEligible = how.BackupEligible;
  state_->backupState = how.BackupState;
  state_->attachment = how.Attachment;
  return out;
}

// Signs in with the credential stored by the last Create. The request must name the same RP ID,
// and any non-empty allow list must include this credential.
Result<std::string> Authenticator::Get(std::string_view optionsText, const GetOptions& how) {
  if (!state_->key) return fail("no credential to sign in with");
  // These faults change only the COSE key or the attestation object, which an assertion does not
  // carry, so they are refused.
  if (how.Fault == Fault::AlgorithmRS256 || how.Fault == Fault::PointOffCurve ||
      how.Fault == Fault::IndefiniteLengthCBOR) {
    return fail("that fault belongs to registration");
  }
  auto doc = json::Parse(optionsText);
  if (!doc || !doc->Root().is_object()) return fail("request options are not a JSON object");
  const auto& o = doc->Root().get_object();
  std::string challenge = TM_TRY(decodedAt(o.if_contains("challenge"), "challenge"));
  // An absent rpId reads as empty, and since a stored RP ID is never empty after Create, it never
  // matches.
  if (stringAt(o.if_contains("rpId")) != state_->rpID) return fail("request options name another RP ID");
  // A missing or empty allow list accepts the credential, as a discoverable sign-in needs.
  if (const auto* allow = o.if_contains("allowCredentials");
      allow != nullptr && allow->is_array() && !allow->get_array().empty() && !listsID(allow, state_->credentialID)) {
    return fail("this authenticator's credential is not allowed");
  }

  const std::string origin = how.Origin.empty() ? "https://" + state_->rpID : how.Origin;
  const std::string clientData =
      clientDataJSON(how.Fault == Fault::WrongType ? "webauthn.create" : "webauthn.get", challenge, origin, how.Fault);
  std::string authData = TM_TRY(rpIDHash(state_->rpID, how.Fault));
  // The 0x40 bit is not set, because an assertion's authenticator data stops after the 4-byte
  // counter: 37 bytes in total, or 38 with the trailing-data fault.
  authData.push_back(static_cast<char>(flags(how.Fault, state_->backupEligible, state_->backupState)));
  authData += bigEndian(how.SignCount, 4);
  if (how.Fault == Fault::TrailingAuthData) authData.push_back('\0');

  std::string clientDataHash = TM_TRY(crypto::Sha256(clientData));
  std::string signedData = authData + clientDataHash;
  if (how.Fault == Fault::WrongSignature) signedData.back() = static_cast<char>(signedData.back() ^ 0x01);
  // Signs with the credential key from Create, not with the attestation key.
  std::string sig = TM_TRY(state_->key->Sign(signedData));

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
  // OmitUserHandle writes an explicit null; it does not leave the member out.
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
