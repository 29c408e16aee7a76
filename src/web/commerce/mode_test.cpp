#include "web/commerce/mode.h"

#include <gtest/gtest.h>

namespace tavermoss::commerce {
namespace {

TEST(Mode, ParseAndString) {
  struct Case {
    const char* text;
    bool ok;
    Mode want;
  };
  const Case cases[] = {
      {"disabled", true, Mode::Disabled}, {" Test\t", true, Mode::Test}, {"LIVE", true, Mode::Live},
      {"", false, Mode::Disabled},        {"tests", false, Mode::Disabled}, {"li ve", false, Mode::Disabled},
  };
  for (const Case& c : cases) {
    auto got = ParseMode(c.text);
    ASSERT_EQ(bool(got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      EXPECT_EQ(got.error().Message(), "commerce: mode must be disabled, test, or live");
    }
  }
  EXPECT_EQ(String(Mode::Disabled), "disabled");
  EXPECT_EQ(String(Mode::Test), "test");
  EXPECT_EQ(String(Mode::Live), "live");
  EXPECT_EQ(String(static_cast<Mode>(7)), "invalid");
}

}  // namespace
}  // namespace tavermoss::commerce
