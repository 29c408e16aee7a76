/*
 * Tests ParseMode and String. Parsing must accept the three words in any case and with white space
 * around them, and must refuse all other text with one fixed message. Printing must name every
 * mode, print "invalid" for a value outside the enum, and round-trip through ParseMode.
 */
#include "web/commerce/mode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavermoss::commerce {
namespace {

TEST(ParseMode, AcceptsTheThreeWordsInAnyCaseWithSpaceAround) {
  const struct {
    std::string text;
    Mode want;
  } cases[] = {
      {"disabled", Mode::Disabled}, {"test", Mode::Test},     {"live", Mode::Live},
      {" LIVE ", Mode::Live},       {"\tTest\n", Mode::Test}, {"Disabled", Mode::Disabled},
  };
  for (const auto& c : cases) {
    auto got = ParseMode(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseMode, RefusesEverythingElse) {
  for (const std::string& text :
       std::vector<std::string>{"", "   ", "testing", "off", "0", "1", "li ve", std::string("test\0", 5)}) {
    auto got = ParseMode(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Message(), "commerce: mode must be disabled, test, or live");
  }
}

TEST(ModeString, NamesEveryValueAndMarksOthersInvalid) {
  EXPECT_EQ(String(Mode::Disabled), "disabled");
  EXPECT_EQ(String(Mode::Test), "test");
  EXPECT_EQ(String(Mode::Live), "live");
  // Seven is no enumerator, so String must fall through its switch to the fallback.
  EXPECT_EQ(String(static_cast<Mode>(7)), "invalid");
  // Round trip: each printed name must parse back to the same mode.
  for (Mode m : {Mode::Disabled, Mode::Test, Mode::Live}) {
    auto back = ParseMode(String(m));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
  }
}

}  // namespace
}  // namespace tavermoss::commerce
