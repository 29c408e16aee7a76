// Recovery codes. A code is 16 random bytes shown to a person as 26 upper-case base32
// symbols in five groups, XXXXX-XXXXX-XXXXX-XXXXX-XXXXXX. What is stored is a digest over a
// fixed domain tag and the 16 bytes, never over the printed form, so every way of typing a
// code (lower case, blanks for hyphens, no separators) gives the same digest.
#pragma once

#include "base/error/error.h"
#include "base/random/random.h"
#include "web/auth/auth.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::authrecovery {

inline constexpr std::size_t kCodeBytes = 16;
inline constexpr std::size_t kCodeLength = 30;  // 26 symbols and four hyphens
inline constexpr int kMaxCodeSet = 20;

// A set of distinct codes and their digests, in draw order. The codes are shown once; only
// the digests are kept.
struct CodeSet {
  std::vector<std::string> Codes{};
  std::vector<auth::Digest> Digests{};
};

// count codes (1 to 20) drawn from random. A draw whose digest repeats one already in the
// set is discarded and drawn again. Errors: "authrecovery: invalid code-set request"
// without a source or with a count out of range; "authrecovery: secure randomness
// unavailable: ..." when a read fails.
base::Result<CodeSet> GenerateCodeSet(base::Random* random, int count);

// The stored digest of a code as typed: blanks around it, hyphens and white space inside
// it and letter case do not matter. Anything that is not exactly 26 base32 symbols of 16
// bytes is ErrRecoveryCodeNotFound.
base::Result<auth::Digest> DigestCode(std::string_view code);

}  // namespace tavermoss::authrecovery
