// Hostile input to the signature and sealed-data checks: public keys and DER signatures
// arrive from clients (passkeys), sealed values from storage. Layout of the input:
//   x (32 bytes) | y (32 bytes) | signature length (1 byte) | signature | message
// The same bytes are also offered to AES-256-GCM Open under a fixed key, which must refuse
// them (a forgery would need the key).
#include "base/crypto/crypto.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tavermoss::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  static const auto aead = crypto::AesGcm::New(std::string(32, 'k')).value();
  if (in.size() >= crypto::kAesGcmNonceSize) {
    auto opened = aead.Open(in.substr(0, crypto::kAesGcmNonceSize), in.substr(crypto::kAesGcmNonceSize), "ad");
    if (opened) std::abort();
  }

  if (in.size() < 2 * crypto::kP256CoordinateSize + 1) return 0;
  std::string_view x = in.substr(0, 32);
  std::string_view y = in.substr(32, 32);
  size_t sigLen = static_cast<uint8_t>(in[64]);
  std::string_view rest = in.substr(65);
  std::string_view sig = rest.substr(0, sigLen);
  std::string_view message = rest.substr(sig.size());

  auto check = crypto::CheckP256PublicKey(x, y);
  auto verify = crypto::VerifyEcdsaP256Sha256(x, y, message, sig);
  // A key refused by the check can never verify a signature.
  if (!check && verify) std::abort();
  if (!verify && !verify.error().Is(crypto::ErrInvalidPublicKey) && !verify.error().Is(crypto::ErrInvalidSignature)) {
    std::abort();
  }
  return 0;
}
