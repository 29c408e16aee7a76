/*
 * Provides byte sources behind one Read call: the system generator, a seeded SplitMix64 stream, a
 * repeating pattern, and a source that fails after a set number of reads. Bytes and OpaqueID draw
 * from whichever source a caller passes in. Each test source guards its counter and position with
 * its own mutex.
 */
#include "base/random/random.h"

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"

#include <algorithm>

namespace tavermoss::base {

Result<std::string> Bytes(Random& random, size_t n) {
  // With n zero this is an empty string, and Read gets an empty span.
  std::string out(n, '\0');
  TM_TRY(random.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size())));
  return out;
}

Result<void> SystemRandom::Read(std::span<uint8_t> out) {
  auto drawn = crypto::RandomBytes(out);
  // Any failure of the system source comes back as ErrRandomFailed, keeping the lower message as
  // text.
  if (!drawn) return Error::WithCode(ErrRandomFailed, "random: system source failed: " + drawn.error().Message());
  return Ok();
}

Result<std::string> OpaqueID(Random& random, std::string_view prefix, size_t n) {
  const std::string bytes = TM_TRY(Bytes(random, n));
  return std::string(prefix) + encoding::EncodeBase64RawURL(bytes);
}

SystemRandom& SystemRandom::Default() {
  static SystemRandom random;
  return random;
}

Result<void> SeededRandom::Read(std::span<uint8_t> out) {
  std::lock_guard lock(mu_);
  ++reads_;
  size_t i = 0;
  while (i < out.size()) {
    // SplitMix64: a full-period 64-bit generator with good mixing, enough for test data.
    state_ += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // Each state step yields 8 bytes, lowest first. A 20-byte read takes three steps and drops the
    // top 4 bytes of the third, so the stream depends on how reads are sized, not only on the
    // seed.
    for (int b = 0; b < 8 && i < out.size(); ++b, ++i) {
      out[i] = static_cast<uint8_t>(z >> (8 * b));
    }
  }
  return Ok();
}

size_t SeededRandom::Reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

Result<void> FixedRandom::Read(std::span<uint8_t> out) {
  std::lock_guard lock(mu_);
  ++reads_;
  if (pattern_.empty()) {
    std::fill(out.begin(), out.end(), uint8_t{0});
    return Ok();
  }
  for (auto& b : out) {
    // pos_ carries over between reads. With pattern "abc", a 5-byte read gives "abcab" and leaves
    // pos_ at 2, so a 4-byte read then gives "cabc".
    b = static_cast<uint8_t>(pattern_[pos_]);
    pos_ = (pos_ + 1) % pattern_.size();
  }
  return Ok();
}

size_t FixedRandom::Reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

Result<void> FailingRandom::Read(std::span<uint8_t> out) {
  std::lock_guard lock(mu_);
  // A failed read is counted before the check, so okReads 0 fails the very first read and Reads
  // counts every call.
  ++reads_;
  if (reads_ > okReads_) return ErrRandomFailed;
  return stream_.Read(out);
}

size_t FailingRandom::Reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

}  // namespace tavermoss::base
