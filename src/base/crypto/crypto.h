// The cryptographic primitives of the system, over OpenSSL 3 and libargon2. Byte strings
// travel as std::string / std::string_view holding raw bytes. Nothing throws: every failure
// of the libraries comes back as an Error.
#pragma once

#include "base/error/error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Kept opaque so that OpenSSL's headers stay inside crypto.cpp.
struct evp_md_ctx_st;

namespace tavermoss::base::crypto {

// Sealed data that does not verify: wrong key, nonce, additional data or any changed byte.
inline constexpr ErrorCode ErrAuthenticationFailed{"crypto: message authentication failed"};
// A signature that does not verify, or is not a well-formed DER signature.
inline constexpr ErrorCode ErrInvalidSignature{"crypto: invalid signature"};
// A public key of the wrong size, or a point that is not on the curve.
inline constexpr ErrorCode ErrInvalidPublicKey{"crypto: invalid public key"};
// An argument outside what a primitive accepts (key or nonce size, Argon2 parameters); the
// error's text names the argument.
inline constexpr ErrorCode ErrInvalidArgument{"crypto: invalid argument"};
// The AEAD mode could not be set up with the key (the block cipher itself was found).
inline constexpr ErrorCode ErrAeadSetup{"crypto: initialize AEAD"};
// The system's random source could not give bytes.
inline constexpr ErrorCode ErrRandomSource{"crypto: random source failed"};

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kSha384Size = 48;
inline constexpr size_t kAesGcmKeySize = 32;
inline constexpr size_t kAesGcmNonceSize = 12;
inline constexpr size_t kAesGcmTagSize = 16;
inline constexpr size_t kP256CoordinateSize = 32;

// ---- digests ----

Result<std::string> Sha256(std::string_view data);
Result<std::string> Sha384(std::string_view data);

// A digest fed in pieces. Finish ends it: later calls fail.
class Hasher {
 public:
  static Result<Hasher> NewSha256();
  static Result<Hasher> NewSha384();

  Result<void> Update(std::string_view data);
  Result<std::string> Finish();

 private:
  struct CtxFree {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  explicit Hasher(std::unique_ptr<evp_md_ctx_st, CtxFree> ctx) : ctx_(std::move(ctx)) {}
  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
};

// HMAC-SHA-256 of data under key (any key length, empty included).
Result<std::string> HmacSha256(std::string_view key, std::string_view data);

// True when a and b are equal. The time taken depends on the length only, never on where
// the contents differ; strings of different lengths are unequal.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Overwrites every byte the string's buffer holds, its spare capacity included, in a way
// the compiler may not drop as a dead store, and leaves the string empty with its buffer
// kept. For derived keys and other secrets once they have served, so they do not linger in
// freed memory.
void Wipe(std::string& secret);
// The same for a fixed buffer: overwrites its bytes in a way the compiler may not drop.
void Wipe(std::span<uint8_t> secret);

// ---- randomness ----

// Fills out with bytes of the operating system's cryptographically secure source (through
// OpenSSL's generator), however large out is. ErrRandomSource, with OpenSSL's reason in the
// text, when the source fails.
Result<void> RandomBytes(std::span<uint8_t> out);

// ---- authenticated encryption ----

// AES-256-GCM with a 12-byte nonce and a 16-byte tag. Immutable once made, cheap to copy,
// and usable from any number of threads at once.
class AesGcm {
 public:
  // key must be exactly 32 bytes (ErrInvalidArgument). Failing to find the cipher is an
  // error of its own; failing to key the GCM mode is ErrAeadSetup.
  static Result<AesGcm> New(std::string_view key);

  // The ciphertext followed by the tag (plaintext size + 16 bytes).
  Result<std::string> Seal(std::string_view nonce, std::string_view plaintext, std::string_view additionalData) const;
  // Verifies and decrypts ciphertext||tag; any mismatch is ErrAuthenticationFailed and no
  // clear bytes are returned.
  Result<std::string> Open(std::string_view nonce, std::string_view sealed, std::string_view additionalData) const;

 private:
  struct State;
  explicit AesGcm(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// ---- signatures ----

// Checks that (x, y), 32 big-endian bytes each, is a valid public point of P-256: on the
// curve and not the point at infinity. ErrInvalidPublicKey otherwise.
Result<void> CheckP256PublicKey(std::string_view x, std::string_view y);

// Verifies an ECDSA P-256 signature with SHA-256 over message. The signature is the DER
// SEQUENCE of r and s in its one canonical encoding. A key that fails CheckP256PublicKey is
// ErrInvalidPublicKey; a signature that does not verify or is malformed is
// ErrInvalidSignature.
Result<void> VerifyEcdsaP256Sha256(std::string_view x, std::string_view y, std::string_view message,
                                   std::string_view derSignature);

// ---- X.509 certificates ----

// A DER certificate that does not decode.
inline constexpr ErrorCode ErrInvalidCertificate{"crypto: invalid certificate"};

// What the system reads of an X.509 certificate; judging it is the caller's part.
struct Certificate {
  // Bytes of the input the certificate took: less than the input when bytes follow it.
  size_t Size = 0;
  // The version as numbered in the text of the standard (1, 2 or 3).
  long Version = 0;
  // An extension that could not be decoded, and whether basic constraints say CA.
  bool InvalidExtensions = false;
  bool CA = false;
  // The first subject entry of each of these attributes, as its raw string bytes.
  std::optional<std::string> Country{}, Organization{}, OrganizationalUnit{}, CommonName{};

  struct Extension {
    std::string OID{};  // dotted, e.g. "2.5.29.19"
    bool Critical = false;
    std::string Value{};  // the extension's value octets as they stand
  };
  std::vector<Extension> Extensions{};

  // The subject key: whether it is an elliptic-curve key, its curve's name ("prime256v1"
  // for P-256) and, for a P-256 key, its point (32 big-endian bytes each; empty when
  // the point could not be read).
  bool KeyIsEC = false;
  std::string KeyCurve{};
  std::string KeyX{}, KeyY{};
};

// Reads the certificate at the start of der. Input that does not start with a DER
// certificate is ErrInvalidCertificate.
Result<Certificate> ReadCertificate(std::string_view der);

// ---- password hashing ----

// Argon2id (version 0x13) raw derivation: time passes over memoryKiB KiB with threads lanes,
// keyLen bytes of output. Parameters libargon2 would refuse are ErrInvalidArgument with a
// text naming the limit: time >= 1, threads >= 1, memoryKiB >= 8 * threads, salt of at least
// 8 bytes, keyLen >= 4.
Result<std::string> Argon2id(std::string_view password, std::string_view salt, uint32_t time, uint32_t memoryKiB,
                             uint8_t threads, uint32_t keyLen);

}  // namespace tavermoss::base::crypto
