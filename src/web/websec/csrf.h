// Keyed CSRF tokens: the HMAC-SHA-256 of a purpose word under a secret (the session token
// for signed-in users, the anonymous form cookie otherwise), written as 43 characters of
// unpadded URL-safe Base64. A token is bound to its purpose, so a token taken from one form
// is worthless on another.
#pragma once

#include "base/error/error.h"

#include <string>
#include <string_view>

namespace tavermoss::websec {

inline constexpr base::ErrorCode ErrInvalidCSRFInput{"websec: invalid CSRF input"};

// Secrets shorter than this are refused.
inline constexpr std::size_t kMinCSRFSecretBytes = 16;
inline constexpr std::size_t kMaxCSRFPurposeBytes = 128;

// The token for purpose under secret. A secret under 16 bytes, or a purpose that is empty,
// longer than 128 bytes or holds NUL, CR or LF, fails with ErrInvalidCSRFInput.
base::Result<std::string> CSRFToken(std::string_view secret, std::string_view purpose);

// True when submitted is exactly the token for purpose under secret. Every failure is false;
// the comparison takes the same time wherever the texts differ.
bool VerifyCSRF(std::string_view secret, std::string_view purpose, std::string_view submitted);

}  // namespace tavermoss::websec
