/*
 * Tests CSRFToken against a direct HMAC and Base64 computation, checks each refused input for its
 * error code and message, and checks that VerifyCSRF rejects other purposes, other secrets, wrong
 * lengths, padding and a changed character.
 */
#include "web/websec/csrf.h"

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace tavermoss::websec {
namespace {

// Sits exactly at kMinCSRFSecretBytes, so substr(0, 15) in the cases below is one byte under the
// minimum.
const std::string kSecret = "0123456789abcdef";  // exactly 16 bytes

TEST(CSRFToken, IsTheUnpaddedURLBase64OfTheHMAC) {
  auto token = CSRFToken(kSecret, "access-manage");
  ASSERT_TRUE(token);
  // 32 MAC bytes are 256 bits; at 6 bits a character that is 42.67, rounded up to 43 with no "="
  // padding.
  EXPECT_EQ(token->size(), 43u);
  EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  auto mac = base::crypto::HmacSha256(kSecret, "access-manage");
  ASSERT_TRUE(mac);
  EXPECT_EQ(*token, base::encoding::EncodeBase64RawURL(*mac));
}

TEST(CSRFToken, RefusesBadInput) {
  struct Case {
    const char* name;
    std::string secret;
    std::string purpose;
  };
  const Case cases[] = {
      {"15-byte secret", kSecret.substr(0, 15), "login"},
      {"empty purpose", kSecret, ""},
      {"129-byte purpose", kSecret, std::string(129, 'p')},
      {"purpose with LF", kSecret, "log\nin"},
      {"purpose with CR", kSecret, "login\r"},
      {"purpose with NUL", kSecret, std::string("lo\0gin", 6)},
  };
  for (const Case& c : cases) {
    auto token = CSRFToken(c.secret, c.purpose);
    ASSERT_FALSE(token) << c.name;
    EXPECT_TRUE(token.error().Is(ErrInvalidCSRFInput)) << c.name;
    EXPECT_EQ(token.error().Message(), "websec: invalid CSRF input");
  }
  // The other side of the boundary: 128 bytes equals kMaxCSRFPurposeBytes and is accepted, where
  // the 129-byte case above is refused.
  EXPECT_TRUE(CSRFToken(kSecret, std::string(128, 'p')));
}

TEST(VerifyCSRF, BindsSecretAndPurpose) {
  auto token = CSRFToken(kSecret, "content-draft");
  ASSERT_TRUE(token);
  auto other = CSRFToken(kSecret, "content-publish");
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    std::string secret;
    std::string purpose;
    std::string submitted;
    bool want;
  };
  // The changed-character case writes "B" when the token ends in "A", so the submitted text always
  // differs; the short-secret and empty-purpose cases fail inside CSRFToken before any comparison
  // is made.
  const Case cases[] = {
      {"right token", kSecret, "content-draft", *token, true},
      {"token of another purpose", kSecret, "content-draft", *other, false},
      {"token under another secret", kSecret + "x", "content-draft", *token, false},
      {"one character short", kSecret, "content-draft", token->substr(0, 42), false},
      {"padded form", kSecret, "content-draft", *token + "=", false},
      {"empty", kSecret, "content-draft", "", false},
      {"last character changed", kSecret, "content-draft", token->substr(0, 42) + (token->back() == 'A' ? "B" : "A"),
       false},
      {"short secret never verifies", kSecret.substr(0, 15), "content-draft", *token, false},
      {"bad purpose never verifies", kSecret, "", *token, false},
  };
  for (const Case& c : cases) EXPECT_EQ(VerifyCSRF(c.secret, c.purpose, c.submitted), c.want) << c.name;
}

}  // namespace
}  // namespace tavermoss::websec
