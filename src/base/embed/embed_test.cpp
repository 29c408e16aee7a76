#include "base/embed/embed.h"

#include <gtest/gtest.h>

namespace tavermoss::base::embed {
std::span<const File> TestFiles();
namespace {

TEST(Embed, TableHoldsExactBytesSortedByPath) {
  auto files = TestFiles();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].path, "a.txt");
  EXPECT_EQ(files[1].path, "empty.txt");
  EXPECT_EQ(files[2].path, "sub/b.bin");
  EXPECT_EQ(files[0].data, "alpha\n");
  EXPECT_EQ(files[1].data.size(), 0u);
  EXPECT_EQ(files[2].data, std::string_view("\x00\xff\x01" "binary", 9));
}

TEST(Embed, FindByPath) {
  auto files = TestFiles();
  ASSERT_NE(Find(files, "sub/b.bin"), nullptr);
  EXPECT_EQ(Find(files, "sub/b.bin")->data.size(), 9u);
  EXPECT_EQ(Find(files, "missing"), nullptr);
  EXPECT_EQ(Find(files, "sub"), nullptr);
}

}  // namespace
}  // namespace tavermoss::base::embed
