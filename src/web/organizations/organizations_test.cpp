/*
 * Checks the rules the organizations service applies to its input before it reaches the store: the
 * shapes of identifiers, role names and slugs, bounded single-line text, and the digest that
 * invitation secrets are stored under, each by tables of accepted and refused strings.
 */
#include "web/organizations/organizations.h"

#include "base/encoding/encoding.h"
#include "web/organizations/service.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavermoss::organizations {
namespace {

// The tables show identifiers accept mixed-case letters, digits, underscores and hyphens from 8 up
// to 128 characters. A 7-character, empty, spaced, dotted, non-ASCII or 129-character value fails.
TEST(ChecksTest, Identifiers) {
  const std::string long128(128, 'x');
  for (std::string_view ok : std::vector<std::string_view>{"abcdEFGH", "a_b-c_d-1234", std::string_view(long128)}) {
    EXPECT_TRUE(ValidIdentifier(ok)) << ok;
  }
  const std::string long129(129, 'a');
  for (std::string_view bad :
       std::vector<std::string_view>{"", "abcdefg", "abcd efgh", "abcd.efgh", "abcdéfgh", std::string_view(long129)}) {
    EXPECT_FALSE(ValidIdentifier(bad)) << bad;
  }
}

// Role names must start with a lower-case letter and run from 2 to 128 characters. Dots,
// underscores, hyphens and digits may follow the first letter, but upper case, a leading digit or
// hyphen, and spaces fail.
TEST(ChecksTest, RoleNames) {
  const std::string long128 = "a" + std::string(127, 'b');
  for (std::string_view ok :
       std::vector<std::string_view>{"owner", "site-admin", "a1", "x.y_z-0", std::string_view(long128)}) {
    EXPECT_TRUE(ValidRoleName(ok)) << ok;
  }
  const std::string long129 = long128 + "c";
  for (std::string_view bad :
       std::vector<std::string_view>{"", "o", "Owner", "1owner", "-owner", "own er", std::string_view(long129)}) {
    EXPECT_FALSE(ValidRoleName(bad)) << bad;
  }
}

// Slugs take lower-case letters, digits and hyphens, from 2 characters. They may begin with a
// digit and end with or repeat a hyphen, but not begin with one. A 64-character slug is already
// too long.
TEST(ChecksTest, Slugs) {
  for (std::string_view ok : std::vector<std::string_view>{"ab", "0a", "home-", "a--b"})
    EXPECT_TRUE(ValidSlug(ok)) << ok;
  const std::string long64(64, 'a');
  for (std::string_view bad : std::vector<std::string_view>{"a", "-ab", "Ab", "a_b", std::string_view(long64)})
    EXPECT_FALSE(ValidSlug(bad)) << bad;
}

// The third argument permits the empty string, and the cap is inclusive (3 passes, 4 fails). A tab
// is allowed, but a newline, carriage return, NUL or invalid UTF-8 byte is refused.
TEST(ChecksTest, BoundedText) {
  EXPECT_TRUE(Bounded("abc", 3, false));
  EXPECT_TRUE(Bounded("", 3, true));
  EXPECT_TRUE(Bounded("a\tb", 3, false));
  EXPECT_FALSE(Bounded("", 3, false));
  EXPECT_FALSE(Bounded("abcd", 3, false));
  EXPECT_FALSE(Bounded("a\nb", 3, false));
  EXPECT_FALSE(Bounded("a\rb", 3, false));
  // The length is given explicitly because a plain literal would stop at the embedded NUL.
  EXPECT_FALSE(Bounded(std::string_view("a\0b", 3), 3, false));
  EXPECT_FALSE(Bounded("\xff", 3, false));
}

// The expected value is the well-known SHA-256 of "abc", so the secret's bytes are hashed with
// nothing added.
TEST(SecretDigestTest, IsTheSHA256OfTheSecretsText) {
  auto d = SecretDigest("abc");
  ASSERT_TRUE(d);
  const std::string hex =
      base::encoding::EncodeHex(std::string_view(reinterpret_cast<const char*>(d->data()), d->size()));
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tavermoss::organizations
