/*
 * Tests the validators and time conversions of checks.h at their edges: for each function the last
 * passing length and the first failing one, the characters it admits and refuses, and how empty
 * input is treated. Cases are kept in tables where several inputs share one assertion, and the
 * time test checks that storage drops fractions of a second.
 */
#include "web/authsqlite/checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavermoss::authsqlite {
namespace {

TEST(TextCheck, BoundsEmptinessAndForbiddenBytes) {
  struct Case {
    std::string value;
    std::size_t max;
    bool optional;
    bool want;
  };
  // Each row gives a value, a byte bound, the optional flag and the expected result. The rows
  // cover 128 against 129 bytes, empty input with and without optional, control bytes that pass
  // (tab, 0x01) against those that fail (LF, CR, NUL), and malformed UTF-8.
  const std::vector<Case> cases = {
      {std::string(128, 'a'), 128, false, true},
      {std::string(129, 'a'), 128, false, false},
      {"", 128, false, false},
      {"", 128, true, true},
      {"a\tb", 128, false, true},
      {"a\x01"
       "b",
       128, false, true},
      {"a\nb", 128, false, false},
      {"a\rb", 128, false, false},
      {std::string("a\0b", 3), 128, false, false},
      {"caf\xC3\xA9", 128, false, true},
      {"caf\xC3", 128, false, false},
      {"\xED\xA0\x80", 128, false, false},  // a surrogate
      {"\xC3\xA9", 1, false, false},        // the bound counts bytes
  };
  for (const auto& c : cases) {
    // PrintToString escapes the bytes, so a failing row can be told apart even when it differs
    // only by an invisible byte.
    EXPECT_EQ(text(c.value, c.max, c.optional), c.want) << testing::PrintToString(c.value);
  }
}

TEST(OpaqueIDCheck, LengthAndAlphabet) {
  EXPECT_FALSE(opaqueID("abcdefg"));
  EXPECT_TRUE(opaqueID("abcdefgh"));
  EXPECT_TRUE(opaqueID(std::string(128, 'Z')));
  EXPECT_FALSE(opaqueID(std::string(129, 'Z')));
  EXPECT_TRUE(opaqueID("A-b_9-x_Y"));
  EXPECT_FALSE(opaqueID("abcd.efgh"));
  EXPECT_FALSE(opaqueID("abcd efgh"));
  EXPECT_FALSE(
      opaqueID("abcd\xC3\xA9"
               "fgh"));
  EXPECT_FALSE(opaqueID(""));
}

TEST(SafeNameCheck, LowerCaseNamesOnly) {
  EXPECT_TRUE(safeName("auth.passkey.add"));
  EXPECT_TRUE(safeName("a"));
  EXPECT_TRUE(safeName(std::string(128, 'x')));
  EXPECT_FALSE(safeName(std::string(129, 'x')));
  EXPECT_FALSE(safeName(""));
  EXPECT_FALSE(safeName("Auth.add"));
  EXPECT_FALSE(safeName("auth add"));
  EXPECT_FALSE(safeName("auth/add"));
  EXPECT_FALSE(safeName("\xC3\xA9"));
}

TEST(SlugCheck, LeadingCharacterAndLength) {
  EXPECT_TRUE(slugValue("ab"));
  EXPECT_TRUE(slugValue("9-lives"));
  // A hyphen is refused only in the first position, so it may end a slug.
  EXPECT_TRUE(slugValue("trailing-"));
  EXPECT_FALSE(slugValue("-leading"));
  EXPECT_FALSE(slugValue("a"));
  EXPECT_TRUE(slugValue(std::string(63, 'a')));
  EXPECT_FALSE(slugValue(std::string(64, 'a')));
  EXPECT_FALSE(slugValue("Upper"));
  EXPECT_FALSE(slugValue("under_score"));
  EXPECT_FALSE(slugValue("caf\xC3\xA9"));
}

TEST(NormalizeCheck, TrimsUnicodeSpaceAndLowerCases) {
  EXPECT_EQ(normalize("  Alice@Example.TEST \t"), "alice@example.test");
  // U+00A0 and U+3000 are white space; Ä lower-cases to ä.
  EXPECT_EQ(normalize("\xC2\xA0\xC3\x84nne\xE3\x80\x80"), "\xC3\xA4nne");
  // Only the ends are trimmed; an inner run of spaces survives and is only lower-cased.
  EXPECT_EQ(normalize("In  Side"), "in  side");
}

TEST(DigestChecks, ZeroDigestAndCredentialIDBounds) {
  auth::Digest d{};
  EXPECT_TRUE(zeroDigest(d));
  // Setting only the last byte shows that the whole digest is scanned and not just a prefix.
  d[31] = 1;
  EXPECT_FALSE(zeroDigest(d));

  EXPECT_FALSE(boundedCredentialID(std::string(15, 'x')));
  EXPECT_TRUE(boundedCredentialID(std::string(16, 'x')));
  EXPECT_TRUE(boundedCredentialID(std::string(1024, 'x')));
  EXPECT_FALSE(boundedCredentialID(std::string(1025, 'x')));
}

TEST(TimeStorage, WholeSecondsInUTC) {
  // 999 ms past a whole second shows that unixSeconds truncates rather than rounds, so the stored
  // value stays 1704067200.
  const base::Time t = base::Time(std::chrono::seconds(1704067200)) + std::chrono::milliseconds(999);
  EXPECT_EQ(unixSeconds(t), 1704067200);
  auto back = timeFromUnix(1704067200);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, base::Time(std::chrono::seconds(1704067200)));
  // A default-constructed Time is the unset value.
  EXPECT_TRUE(unset(base::Time{}));
  EXPECT_FALSE(unset(t));
}

}  // namespace
}  // namespace tavermoss::authsqlite
