/*
 * Checks two tables of embedded files. Bytes are stored exactly, including a NUL, high bytes and
 * an empty file, and entries are in path order. Find matches whole paths only, and a script's
 * include marker is replaced by the included part, indented like the marker.
 */
#include "base/embed/embed.h"

#include <gtest/gtest.h>

#include <string>

namespace tavermoss::base::embed {
// Declared without a header, so each must be defined elsewhere in this namespace with this exact
// signature.
std::span<const File> TestFiles();
std::span<const File> ScriptFiles();
namespace {

TEST(Embed, TableHoldsExactBytesSortedByPath) {
  auto files = TestFiles();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].path, "a.txt");
  EXPECT_EQ(files[1].path, "empty.txt");
  EXPECT_EQ(files[2].path, "sub/b.bin");
  EXPECT_EQ(files[0].data, "alpha\n");
  EXPECT_EQ(files[1].data.size(), 0u);
  EXPECT_EQ(files[2].data, std::string_view("\x00\xff\x01"
                                            "binary",
                                            9));
}

TEST(Embed, FindByPath) {
  auto files = TestFiles();
  ASSERT_NE(Find(files, "sub/b.bin"), nullptr);
  EXPECT_EQ(Find(files, "sub/b.bin")->data.size(), 9u);
  EXPECT_EQ(Find(files, "missing"), nullptr);
  // lower_bound lands on "sub/b.bin" for "sub", so Find's equality check is what returns nullptr
  // for a bare prefix.
  EXPECT_EQ(Find(files, "sub"), nullptr);
}

// A script's include line stands for the part, each line of text indented as the marker
// is, every other byte as written; the part itself is not in the table.
TEST(Embed, ScriptsCarryTheirPartsIndentedAsTheMarker) {
  const std::string part =
      "// Shared; its semicolons, [brackets] and \\\\n stay as written.\n"
      "function f(x) {\n"
      "  if (x) {\n"
      "    return [x];\n"
      "  }\n"
      "\n"
      "\n"
      "  return \"a;b\\\\n\";\n"
      "}\n";
  std::string indented;
  // Prefixes two spaces to each line that holds more than its newline, so the two blank lines stay
  // empty; this relies on part ending in a newline.
  for (std::size_t at = 0; at < part.size();) {
    const std::size_t end = part.find('\n', at) + 1;
    if (end - at > 1) indented += "  ";
    indented += part.substr(at, end - at);
    at = end;
  }
  auto files = ScriptFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "page.js");
  EXPECT_EQ(files[0].data, "(() => {\n  const a = 1;\n\n" + indented + "\n  go();\n})();\n");
  EXPECT_EQ(files[1].path, "top.js");
  EXPECT_EQ(files[1].data, part + "run();\n");
}

}  // namespace
}  // namespace tavermoss::base::embed
