// Password hashing with Argon2id. A stored hash is one text,
//   $argon2id$v=19$m=<KiB>,t=<passes>,p=<lanes>$<salt>$<key>
// with salt and key in standard Base64 without padding. New hashes use 32768 KiB, 3 passes,
// 1 lane, a 16-byte salt and a 32-byte key. Verification also takes hashes written with
// other parameters inside fixed bounds, which cap what a stored hash can cost to check.
#pragma once

#include "base/error/error.h"
#include "base/random/random.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavermoss::auth {

inline constexpr std::uint32_t kPasswordMemoryKiB = 32768;
inline constexpr std::uint32_t kPasswordPasses = 3;
inline constexpr std::uint8_t kPasswordLanes = 1;
inline constexpr std::size_t kPasswordSaltBytes = 16;
inline constexpr std::size_t kPasswordKeyBytes = 32;

inline constexpr std::size_t kMinPasswordBytes = 12;
inline constexpr std::size_t kMaxPasswordBytes = 1024;

// A password has 12 to 1024 bytes; nothing else is asked of it and it is never trimmed.
base::Result<void> ValidatePassword(std::string_view password);

// The hash text of a valid password under a fresh 16-byte salt drawn from random.
base::Result<std::string> HashPasswordWithRandom(std::string_view password, base::Random* random);

// True when password matches the hash text. Any flaw in the text is a mismatch, never an
// error. Costs one Argon2id derivation whenever the text is well formed.
bool VerifyPassword(std::string_view hash, std::string_view password);

// The hash of a fixed password under a fixed salt, computed once per process. Checking a
// password against it makes a sign-in for an unknown account cost what a real one costs.
const std::string& DummyPasswordHash();

namespace detail {

// The parts of a well-formed hash text, bounds already checked.
struct HashParams {
  std::uint32_t memoryKiB = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
  std::string salt;  // raw bytes
  std::string key;   // raw bytes
};

// The parameters of a hash text that verification accepts, or nullopt.
std::optional<HashParams> ParseHash(std::string_view hash);

}  // namespace detail

}  // namespace tavermoss::auth
