// The sealing cipher for secret settings kept in the database (payment credentials).
//
// A 32-byte key lives in a file of its own, outside the database: GenerateFile creates it
// once, Load reads it at start-up. A Sealer seals a setting's clear bytes into a fresh
// random nonce and an AES-256-GCM ciphertext, and opens them again. The setting's name is
// bound into the authenticated data, so a sealed value cannot be moved to another setting,
// and any change to nonce, ciphertext or name makes opening fail.
//
// Every error is a fresh value whose text begins "secureconfig: "; callers wrap or print it.
#pragma once

#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "base/random/random.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavermoss::secureconfig {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMaxNameSize = 128;
inline constexpr size_t kMaxClearSize = 32768;
inline constexpr size_t kMaxCiphertextSize = kMaxClearSize + kTagSize;

// A sealed value: the two byte strings the store keeps side by side.
struct SealedValue {
  std::string Nonce;       // 12 bytes
  std::string Ciphertext;  // clear size + 16 bytes (ciphertext followed by the tag)
};

// Immutable once made; any number of threads may seal and open with one Sealer at once
// (the random source it was given must be thread-safe, as every base::Random here is).
class Sealer {
 public:
  // A Sealer without a cipher: it refuses to seal and to open.
  Sealer() = default;

  // Seals clear (1 to 32768 bytes) for the setting name under a fresh 12-byte nonce.
  base::Result<SealedValue> Seal(std::string_view name, std::string_view clear) const;
  // Authenticates and decrypts a value sealed for name; the clear bytes on success.
  base::Result<std::string> Open(std::string_view name, std::string_view nonce, std::string_view ciphertext) const;

 private:
  friend base::Result<Sealer> New(std::string_view key, base::Random& random);
  Sealer(base::crypto::AesGcm aead, base::Random& random) : aead_(std::move(aead)), random_(&random) {}

  std::optional<base::crypto::AesGcm> aead_;
  base::Random* random_ = nullptr;
};

// A Sealer over a 32-byte key. Nonces are drawn from random, which must outlive the Sealer.
base::Result<Sealer> New(std::string_view key, base::Random& random = base::SystemRandom::Default());

// Reads the key file at path (clean and absolute; a regular file, not a symbolic link, with
// no permission for other users; exactly 32 bytes) and makes a Sealer of it.
base::Result<Sealer> Load(std::string_view path, base::Random& random = base::SystemRandom::Default());

// Creates a new key file at path (clean and absolute, in an existing directory that is not a
// symbolic link) with mode 0600 and 32 bytes from random. An existing file is never touched;
// a failure after creation removes the new file again.
base::Result<void> GenerateFile(std::string_view path, base::Random& random = base::SystemRandom::Default());

// True for a setting name of 1 to 128 characters, each a-z, 0-9, '.', '_' or '-'.
bool ValidName(std::string_view name);

// The associated data that binds a sealed value to its setting: a fixed tag naming the
// program, the purpose and format version 1, a zero byte, then the name. Changing the tag
// makes every stored sealed value unreadable.
std::string AdditionalData(std::string_view name);

}  // namespace tavermoss::secureconfig
