// CSRF tokens of signed-in users, keyed by the session token. The origin is not tested
// here: handlers call websec::SameOrigin themselves, before VerifyCSRF.
#pragma once

#include "base/error/error.h"
#include "web/websec/csrf.h"

#include <string>
#include <string_view>

namespace tavermoss::authhttp {

inline base::Result<std::string> CSRFToken(std::string_view sessionToken, std::string_view purpose) {
  return websec::CSRFToken(sessionToken, purpose);
}

inline bool VerifyCSRF(std::string_view sessionToken, std::string_view purpose, std::string_view submitted) {
  return websec::VerifyCSRF(sessionToken, purpose, submitted);
}

}  // namespace tavermoss::authhttp
