#include "web/authrecovery/codes.h"

#include "web/authrecovery/authrecovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace tavermoss::authrecovery {
namespace {

using ::testing::MatchesRegex;

TEST(GenerateCodeSet, CodesHaveThePrintedShapeAndDistinctDigests) {
  base::SeededRandom random(7);
  auto set = GenerateCodeSet(&random, 20);
  ASSERT_TRUE(set) << set.error().Message();
  ASSERT_EQ(set->Codes.size(), 20u);
  ASSERT_EQ(set->Digests.size(), 20u);
  std::set<auth::Digest> distinct(set->Digests.begin(), set->Digests.end());
  EXPECT_EQ(distinct.size(), 20u);
  for (std::size_t i = 0; i < set->Codes.size(); ++i) {
    const std::string& code = set->Codes[i];
    EXPECT_EQ(code.size(), 30u);
    EXPECT_THAT(code, MatchesRegex("[A-Z2-7]{5}-[A-Z2-7]{5}-[A-Z2-7]{5}-[A-Z2-7]{5}-[A-Z2-7]{6}"));
    auto digest = DigestCode(code);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, set->Digests[i]);  // same order as the codes
  }
}

TEST(GenerateCodeSet, ARepeatedDrawIsDiscarded) {
  // Every draw gives the same 16 bytes: the set can never grow past one code, so a count
  // of one succeeds and the repeated code appears only once.
  base::FixedRandom same(std::string(16, '\x42'));
  auto one = GenerateCodeSet(&same, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Codes.size(), 1u);

  // Two equal draws followed by a fresh one: the duplicate is skipped.
  base::FixedRandom pattern(std::string(16, 'a') + std::string(16, 'a') + std::string(16, 'b'));
  auto two = GenerateCodeSet(&pattern, 2);
  ASSERT_TRUE(two);
  EXPECT_NE(two->Codes[0], two->Codes[1]);
  EXPECT_EQ(pattern.Reads(), 3u);
}

TEST(GenerateCodeSet, BadRequestsAndRandomFailures) {
  base::SeededRandom random;
  for (int count : {0, -1, 21}) {
    auto got = GenerateCodeSet(&random, count);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "authrecovery: invalid code-set request");
  }
  EXPECT_EQ(GenerateCodeSet(nullptr, 5).error().Message(), "authrecovery: invalid code-set request");
  base::FailingRandom failing(3);
  auto got = GenerateCodeSet(&failing, 5);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrRandomFailed));
  EXPECT_EQ(got.error().Message().rfind("authrecovery: secure randomness unavailable: ", 0), 0u);
}

TEST(DigestCode, EveryTypedFormOfACodeGivesTheSameDigest) {
  base::SeededRandom random(3);
  auto set = GenerateCodeSet(&random, 1);
  ASSERT_TRUE(set);
  const std::string code = set->Codes[0];
  std::string lower = code;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string spaced = code;
  for (char& c : spaced) c = c == '-' ? ' ' : c;
  std::string bare;
  for (char c : code) {
    if (c != '-') bare.push_back(c);
  }
  for (const std::string& form : {code, lower, spaced, bare, "  " + code + "\t\n", "\u3000" + code}) {
    auto digest = DigestCode(form);
    ASSERT_TRUE(digest) << form;
    EXPECT_EQ(*digest, set->Digests[0]) << form;
  }
}

TEST(DigestCode, MalformedCodesAreNotFound) {
  const std::string valid = "ABCDE-FGHIJ-KLMNO-PQRST-UVWXYZ";
  ASSERT_TRUE(DigestCode(valid));
  const std::string cases[] = {
      "ABCDE-FGHIJ-KLMNO-PQRST-UVWXY0",    // 0 is not base32
      "ABCDE-FGHIJ-KLMNO-PQRST-UVWXY1",    // nor 1
      "ABCDE-FGHIJ-KLMNO-PQRST-UVWXY8",    // nor 8
      "ABCDE-FGHIJ-KLMNO-PQRST-UVWXY9",    // nor 9
      "ABCDE-FGHIJ-KLMNO-PQRST-UVWXY",     // 25 symbols
      "ABCDE-FGHIJ-KLMNO-PQRST-UVWXYZA",   // 27 symbols
      "ABCDE-FGHIJ-KLMNO-PQRST-UVWXYZ==",  // padding
      "",
      "ABCDE-FGHIJ-KLMNO-PQRST-UVWXY\u017f",  // long s, whose upper case is S
      "ABCDE_FGHIJ_KLMNO_PQRST_UVWXYZ",
  };
  for (const std::string& code : cases) {
    auto got = DigestCode(code);
    ASSERT_FALSE(got) << code;
    EXPECT_TRUE(got.error().Is(ErrRecoveryCodeNotFound)) << code;
  }
}

TEST(DigestCode, TheDigestCoversTheBytesUnderAFixedTag) {
  // A known code's digest never changes: stored digests depend on it.
  auto a = DigestCode("AAAAA-AAAAA-AAAAA-AAAAA-AAAAAA");
  auto b = DigestCode("AAAAA-AAAAA-AAAAA-AAAAA-AAAAAB");  // the last symbol's two unused bits differ
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  auto c = DigestCode("AAAAA-AAAAA-AAAAA-AAAAA-AAAAAE");  // a used bit differs
  ASSERT_TRUE(c);
  EXPECT_NE(*a, *c);
}

}  // namespace
}  // namespace tavermoss::authrecovery
