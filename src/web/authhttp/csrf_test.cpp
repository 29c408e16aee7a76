/*
 * Checks that the authhttp wrappers return the websec token unchanged, that a token fails for
 * another purpose or another session, and that a 5-byte session secret yields no token.
 */
#include "web/authhttp/csrf.h"

#include <gtest/gtest.h>

#include <string>

namespace tavermoss::authhttp {
namespace {

TEST(CSRF, KeyedBySessionTokenAndPurpose) {
  const std::string session = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE";
  auto token = CSRFToken(session, "account-security");
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, *websec::CSRFToken(session, "account-security"));
  EXPECT_TRUE(VerifyCSRF(session, "account-security", *token));
  EXPECT_FALSE(VerifyCSRF(session, "passkey-delete", *token));
  EXPECT_FALSE(VerifyCSRF(session.substr(1), "account-security", *token)) << "another session's token";
  EXPECT_FALSE(CSRFToken("short", "account-security")) << "a secret under 16 bytes";
}

}  // namespace
}  // namespace tavermoss::authhttp
