/*
 * Turns a password into a self-describing Argon2id hash text and checks a password against such a
 * text. Hashing validates the length, draws a salt from the caller's random source, then derives
 * and formats the key with the fixed write parameters through hashWithSalt and encodeHash.
 * Verification passes the text through detail::ParseHash, which refuses anything outside the
 * bounds below. It then derives a key of the stored key's length under the stored parameters and
 * compares the two in constant time. DummyPasswordHash calls hashWithSalt once per process on a
 * fixed input.
 */
#include "web/auth/password.h"

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"

#include <fmt/format.h>

#include <map>
#include <vector>

namespace tavermoss::auth {

namespace {

// What verification accepts of a stored hash: enough to read hashes made with other
// settings, little enough that one check never costs more than 256 MiB and 10 passes.
constexpr std::uint32_t kMinMemoryKiB = 8192;
constexpr std::uint32_t kMaxMemoryKiB = 262144;
constexpr std::uint32_t kMaxPasses = 10;
constexpr std::uint32_t kMaxLanes = 16;
constexpr std::size_t kMinSaltBytes = 8;
constexpr std::size_t kMaxSaltBytes = 64;
constexpr std::size_t kMinKeyBytes = 16;
constexpr std::size_t kMaxKeyBytes = 64;

// The dummy password is 27 bytes, inside the 12 to 1024 byte rule, and the 23-byte salt lies
// inside the 8 to 64 byte bounds, so ParseHash accepts the dummy text; the static_asserts pin
// those lengths.
constexpr std::string_view kDummyPassword = "tavermoss dummy password 27";
constexpr std::string_view kDummySalt = "tavermoss-dummy-salt-23";
static_assert(kDummyPassword.size() == 27);
static_assert(kDummySalt.size() == 23);

// Splits on every separator and keeps empty pieces: "a,,b" gives three pieces, a trailing
// separator gives a final empty piece, and an empty input gives one empty piece, which the field
// counts in ParseHash then refuse.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// An unsigned decimal number of at most 32 bits: digits only, leading zeros allowed.
std::optional<std::uint32_t> parseUint32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Accumulating in 64 bits and checking after every digit keeps the value from wrapping, since
  // UINT32_MAX times 10 plus 9 still fits; "4294967296" fails at its last digit. Signs, spaces and
  // empty text are refused.
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::string encodeHash(std::uint32_t memoryKiB, std::uint32_t passes, std::uint32_t lanes, std::string_view salt,
                       std::string_view key) {
  // Version 19 is written as a constant, and ParseHash accepts only that version back.
  return fmt::format("$argon2id$v=19$m={},t={},p={}${}${}", memoryKiB, passes, lanes,
                     base::encoding::EncodeBase64RawStd(salt), base::encoding::EncodeBase64RawStd(key));
}

base::Result<std::string> hashWithSalt(std::string_view password, std::string_view salt) {
  // The parameters are always the write constants, but the salt length is whatever the caller
  // passes, so the dummy hash carries a 23-byte salt rather than 16.
  auto key = base::crypto::Argon2id(password, salt, kPasswordPasses, kPasswordMemoryKiB, kPasswordLanes,
                                    static_cast<std::uint32_t>(kPasswordKeyBytes));
  if (!key) return base::Wrap(key.error(), "auth: hash password");
  return encodeHash(kPasswordMemoryKiB, kPasswordPasses, kPasswordLanes, salt, *key);
}

}  // namespace

namespace detail {

std::optional<HashParams> ParseHash(std::string_view hash) {
  const auto fields = split(hash, '$');
  // A valid text starts with '$', so fields[0] is the empty piece before it and exactly six pieces
  // remain; a text headed "$argon2i$" or carrying "v=16" fails here.
  if (fields.size() != 6 || fields[1] != "argon2id" || fields[2] != "v=19") return std::nullopt;

  // A name given twice keeps its last value; exactly three distinct names must remain.
  std::map<std::string_view, std::uint32_t> params;
  for (std::string_view piece : split(fields[3], ',')) {
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const auto value = parseUint32(piece.substr(eq + 1));
    if (!value) return std::nullopt;
    params[piece.substr(0, eq)] = *value;
  }
  // Only the count of distinct names is checked here: "m=1,t=3,p=1,m=32768" keeps m=32768 and is
  // accepted, "m=32768,t=3,t=3" leaves two names and fails, and "a=1,t=3,p=1" passes this count
  // but get then returns 0 for the missing "m".
  if (params.size() != 3) return std::nullopt;
  auto get = [&](std::string_view name) -> std::uint32_t {
    auto it = params.find(name);
    return it == params.end() ? 0 : it->second;
  };
  HashParams p;
  p.memoryKiB = get("m");
  p.passes = get("t");
  p.lanes = get("p");
  // Every minimum is above zero, so a name absent from params, for which get returns 0, fails one
  // of these checks.
  if (p.memoryKiB < kMinMemoryKiB || p.memoryKiB > kMaxMemoryKiB) return std::nullopt;
  if (p.passes < 1 || p.passes > kMaxPasses) return std::nullopt;
  if (p.lanes < 1 || p.lanes > kMaxLanes) return std::nullopt;

  // A salt or key that fails to decode, or whose decoded size falls outside its bounds, refuses
  // the whole text.
  auto salt = base::encoding::DecodeBase64RawStd(fields[4]);
  if (!salt || salt->size() < kMinSaltBytes || salt->size() > kMaxSaltBytes) return std::nullopt;
  auto key = base::encoding::DecodeBase64RawStd(fields[5]);
  if (!key || key->size() < kMinKeyBytes || key->size() > kMaxKeyBytes) return std::nullopt;
  p.salt = std::move(*salt);
  p.key = std::move(*key);
  return p;
}

}  // namespace detail

base::Result<void> ValidatePassword(std::string_view password) {
  // Sizes count bytes, not characters: six two-byte UTF-8 characters make twelve bytes and pass.
  if (password.size() < kMinPasswordBytes) return base::NewError("auth: password must contain at least 12 characters");
  if (password.size() > kMaxPasswordBytes) return base::NewError("auth: password is too long");
  return base::Ok();
}

base::Result<std::string> HashPasswordWithRandom(std::string_view password, base::Random* random) {
  // Validation runs before the null check and before any draw, so a refused password consumes no
  // randomness.
  TM_TRY(ValidatePassword(password));
  if (random == nullptr) return base::NewError("auth: password entropy source is nil");
  auto salt = base::Bytes(*random, kPasswordSaltBytes);
  if (!salt) return base::Wrap(salt.error(), "auth: generate password salt");
  return hashWithSalt(password, *salt);
}

bool VerifyPassword(std::string_view hash, std::string_view password) {
  auto p = detail::ParseHash(hash);
  if (!p) return false;
  // The output length is the stored key's length, so a stored 16- or 64-byte key is met by a
  // derivation of the same size; lanes fit the uint8_t cast because ParseHash caps them at 16.
  auto derived = base::crypto::Argon2id(password, p->salt, p->passes, p->memoryKiB, static_cast<std::uint8_t>(p->lanes),
                                        static_cast<std::uint32_t>(p->key.size()));
  // A failed derivation counts as a mismatch rather than an error.
  const bool equal = derived && base::crypto::ConstantTimeEqual(*derived, p->key);
  // The derived key is the password's equivalent and the stored key what it must match:
  // neither stays behind in freed memory once compared.
  if (derived) base::crypto::Wipe(*derived);
  base::crypto::Wipe(p->key);
  return equal;
}

const std::string& DummyPasswordHash() {
  // A function-local static is initialized once even when first calls race, so every caller
  // receives the same string object.
  static const std::string dummy = [] {
    auto h = hashWithSalt(kDummyPassword, kDummySalt);
    if (h) return *h;
    // The derivation failed (memory exhausted): a well-formed text with the same
    // parameters still costs one full derivation to check, so timing stays equal.
    return encodeHash(kPasswordMemoryKiB, kPasswordPasses, kPasswordLanes, kDummySalt,
                      std::string(kPasswordKeyBytes, '\0'));
  }();
  return dummy;
}

}  // namespace tavermoss::auth
