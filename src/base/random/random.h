// Randomness as a setting: services take a Random so that tests control the bytes drawn and
// can make the source fail.
#pragma once

#include "base/error/error.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace tavermoss::base {

// The identity of every failure of a random source.
inline constexpr ErrorCode ErrRandomFailed{"random: source failed"};

class Random {
 public:
  virtual ~Random() = default;
  // Fills out completely, or fails and the content of out is unspecified.
  virtual Result<void> Read(std::span<uint8_t> out) = 0;
};

// n bytes from the source.
Result<std::string> Bytes(Random& random, size_t n);

// The random bytes of an opaque identifier: 18 bytes make 24 characters of Base64.
inline constexpr size_t kOpaqueIDBytes = 18;

// A prefixed opaque identifier: prefix followed by the unpadded URL-safe Base64 of n bytes
// from the source ("audit_" and 24 characters of A-Z, a-z, 0-9, "-" and "_" by default).
// The source's error comes back unchanged.
Result<std::string> OpaqueID(Random& random, std::string_view prefix, size_t n = kOpaqueIDBytes);

// The operating system's cryptographic source, through OpenSSL's generator. Thread-safe.
class SystemRandom final : public Random {
 public:
  Result<void> Read(std::span<uint8_t> out) override;
  // The shared instance that services use unless a test hands them another source.
  static SystemRandom& Default();
};

// For tests: a deterministic stream (SplitMix64) from a seed. Successive reads give
// different bytes; two sources with the same seed give the same stream. Never for secrets.
class SeededRandom final : public Random {
 public:
  explicit SeededRandom(uint64_t seed = 1) : state_(seed) {}
  Result<void> Read(std::span<uint8_t> out) override;
  // How many reads were made, successful or not.
  size_t Reads() const;

 private:
  mutable std::mutex mu_;
  uint64_t state_;
  size_t reads_ = 0;
};

// For tests: the given bytes over and over (a known nonce or key). An empty pattern gives
// zero bytes.
class FixedRandom final : public Random {
 public:
  explicit FixedRandom(std::string pattern) : pattern_(std::move(pattern)) {}
  Result<void> Read(std::span<uint8_t> out) override;
  size_t Reads() const;

 private:
  mutable std::mutex mu_;
  std::string pattern_;
  size_t pos_ = 0;
  size_t reads_ = 0;
};

// For tests of error paths: the first okReads reads succeed (with SeededRandom's stream),
// every later one fails with ErrRandomFailed.
class FailingRandom final : public Random {
 public:
  explicit FailingRandom(size_t okReads = 0) : okReads_(okReads) {}
  Result<void> Read(std::span<uint8_t> out) override;
  size_t Reads() const;

 private:
  mutable std::mutex mu_;
  SeededRandom stream_;
  size_t okReads_;
  size_t reads_ = 0;
};

}  // namespace tavermoss::base
