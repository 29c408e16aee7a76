// Hostile bytes to the parsers of what a browser sends at registration and sign-in: the
// CBOR reader, the attestation object, the authenticator data and the COSE key; the same
// bytes as text to the client-data, credential-response and stored-record readers. Besides
// not crashing, the parsers must agree with each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/crypto/crypto.h"
#include "base/webauthn/authdata.h"
#include "base/webauthn/cbor.h"
#include "base/webauthn/records.h"
#include "base/webauthn/response.h"

using namespace tavermoss::base;
using namespace tavermoss::base::webauthn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  size_t used = 0;
  auto first = cbor::DecodeFirst(in, used);
  auto whole = cbor::Decode(in);
  // A whole decode is exactly a first decode that used every byte.
  if (static_cast<bool>(whole) != (first && used == in.size())) std::abort();
  if (first && (used == 0 || used > in.size())) std::abort();

  if (auto att = ParseAttestationObject(in)) {
    if (!att->AuthData.Attested || (att->AuthData.Flags & kFlagAttestedData) == 0) std::abort();
    if (!ParseAuthenticatorData(att->RawAuthData)) std::abort();
  }

  if (auto d = ParseAuthenticatorData(in)) {
    if (d->RPIDHash.size() != kRPIDHashSize) std::abort();
    if (static_cast<bool>(d->Attested) != ((d->Flags & kFlagAttestedData) != 0)) std::abort();
    if (d->Extensions.empty() == ((d->Flags & kFlagExtensionData) != 0)) std::abort();
    if (d->BackupState() && !d->BackupEligible()) std::abort();
    if (d->Attested && !cbor::Decode(d->Attested->PublicKey)) std::abort();
  }

  auto cose = ParseCoseKey(in);
  if (auto key = ParseES256Key(in)) {
    if (!cose || cose->KeyType != kCoseKeyTypeEC2 || cose->Algorithm != kCoseAlgES256) std::abort();
    if (!crypto::CheckP256PublicKey(key->X, key->Y)) std::abort();
  }

  (void)ParseClientData(in);
  (void)ParseCreationResponse(in);
  (void)ParseAssertionResponse(in);

  // A stored record that reads back writes one canonical form, which reads back the same.
  // (Writing may refuse: escapes can push a record read at the size limit over it.)
  if (auto c = DecodeCredential(in)) {
    auto text = EncodeCredential(*c);
    if (!text) return 0;
    auto again = DecodeCredential(*text);
    if (!again || EncodeCredential(*again).value() != *text) std::abort();
  }
  if (auto s = DecodeSession(in)) {
    auto text = EncodeSession(*s);
    if (!text) return 0;
    auto again = DecodeSession(*text);
    if (!again || EncodeSession(*again).value() != *text) std::abort();
  }
  return 0;
}
