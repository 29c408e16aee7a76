/*
 * Makes CSRF tokens by taking the HMAC-SHA-256 of the purpose under the secret and writing it in
 * unpadded URL-safe Base64, and verifies a submitted token by computing the expected one and
 * comparing the two in constant time.
 */
#include "web/websec/csrf.h"

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/text/text.h"

namespace tavermoss::websec {

base::Result<std::string> CSRFToken(std::string_view secret, std::string_view purpose) {
  if (secret.size() < kMinCSRFSecretBytes || purpose.empty() || purpose.size() > kMaxCSRFPurposeBytes ||
      !base::text::IsSingleLine(purpose)) {
    return ErrInvalidCSRFInput;
  }
  auto mac = base::crypto::HmacSha256(secret, purpose);
  if (!mac) return base::Wrap(mac.error(), "websec: CSRF token");
  return base::encoding::EncodeBase64RawURL(*mac);
}

bool VerifyCSRF(std::string_view secret, std::string_view purpose, std::string_view submitted) {
  auto expected = CSRFToken(secret, purpose);
  if (!expected) return false;
  // The expected token is always 43 characters, so this early exit depends only on the submitted
  // length and leaves ConstantTimeEqual texts of equal size.
  if (submitted.size() != expected->size()) return false;
  return base::crypto::ConstantTimeEqual(*expected, submitted);
}

}  // namespace tavermoss::websec
