#include "internal/content/render_arena.h"

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace tavermoss::content {
namespace {

bool aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 16 == 0; }

bool zeroed(const void* p, std::size_t n) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

TEST(RenderArena, HandsOutAlignedZeroedBlocksThatDoNotOverlap) {
  RenderArena arena;
  char* a = static_cast<char*>(arena.Allocate(5));
  char* b = static_cast<char*>(arena.Allocate(100));
  char* c = static_cast<char*>(arena.Allocate(0));
  for (void* p : {static_cast<void*>(a), static_cast<void*>(b), static_cast<void*>(c)}) EXPECT_TRUE(aligned(p));
  EXPECT_TRUE(zeroed(a, 5));
  EXPECT_TRUE(zeroed(b, 100));
  std::memset(a, 'a', 5);
  std::memset(b, 'b', 100);
  EXPECT_EQ(std::string(a, 5), "aaaaa");
  EXPECT_EQ(std::string(b, 100), std::string(100, 'b'));
  EXPECT_GE(b, a + 5);
  EXPECT_GE(c, b + 100);
}

TEST(RenderArena, ResizeKeepsTheContentWhetherItGrowsInPlaceOrMoves) {
  RenderArena arena;
  // The newest block grows where it is.
  char* text = static_cast<char*>(arena.Resize(nullptr, 8));
  std::string_view("abcdefgh").copy(text, 8);
  char* grown = static_cast<char*>(arena.Resize(text, 4000));
  EXPECT_EQ(grown, text);
  EXPECT_EQ(std::string(grown, 8), "abcdefgh");

  // A block with a newer one after it moves, its content copied.
  char* older = static_cast<char*>(arena.Allocate(16));
  std::string_view("0123456789abcdef").copy(older, 16);
  (void)arena.Allocate(32);
  char* moved = static_cast<char*>(arena.Resize(older, 64));
  EXPECT_NE(moved, older);
  EXPECT_EQ(std::string(moved, 16), "0123456789abcdef");

  // Shrinking keeps the first bytes.
  char* shrunk = static_cast<char*>(arena.Resize(moved, 4));
  EXPECT_EQ(std::string(shrunk, 4), "0123");
}

TEST(RenderArena, GrowsPastItsBlockAndGivesTheExtraBackOnReset) {
  RenderArena arena;
  (void)arena.Allocate(100);
  EXPECT_EQ(arena.Blocks(), 1u);
  // A block larger than the default one, and a newest block that no longer fits in place.
  char* big = static_cast<char*>(arena.Allocate(RenderArena::kBlockBytes * 2));
  big[RenderArena::kBlockBytes * 2 - 1] = 'z';
  char* text = static_cast<char*>(arena.Allocate(10));
  std::string_view("0123456789").copy(text, 10);
  char* grown = static_cast<char*>(arena.Resize(text, RenderArena::kBlockBytes));
  EXPECT_EQ(std::string(grown, 10), "0123456789");
  EXPECT_GE(arena.Blocks(), 3u);
  EXPECT_GE(arena.Used(), RenderArena::kBlockBytes * 3);

  arena.Reset();
  EXPECT_EQ(arena.Blocks(), 0u);
  EXPECT_EQ(arena.Used(), 0u);
  (void)arena.Allocate(10);
  EXPECT_EQ(arena.Blocks(), 1u);
}

TEST(RenderArena, ResetKeepsTheFirstBlockForTheNextRendering) {
  RenderArena arena;
  void* first = arena.Allocate(64);
  arena.Reset();
  EXPECT_EQ(arena.Blocks(), 1u);
  EXPECT_EQ(arena.Used(), 0u);
  // The same memory again, zeroed afresh.
  void* again = arena.Allocate(64);
  EXPECT_EQ(again, first);
  EXPECT_TRUE(zeroed(again, 64));
}

#if defined(__SANITIZE_ADDRESS__)
// cmark's memory keeps the checks it has under the system allocator: what lies outside the
// blocks handed out, and what was freed, cannot be touched without a report.
TEST(RenderArena, PoisonsEverythingNotHandedOut) {
  RenderArena arena;
  char* a = static_cast<char*>(arena.Allocate(5));
  char* b = static_cast<char*>(arena.Allocate(20));
  EXPECT_FALSE(__asan_address_is_poisoned(a + 4));
  EXPECT_TRUE(__asan_address_is_poisoned(a + 5));   // the padding after a
  EXPECT_TRUE(__asan_address_is_poisoned(b - 1));   // the size header before b
  EXPECT_TRUE(__asan_address_is_poisoned(b + 20));  // the rest of the memory block

  b = static_cast<char*>(arena.Resize(b, 40));  // grows in place
  EXPECT_FALSE(__asan_address_is_poisoned(b + 39));
  b = static_cast<char*>(arena.Resize(b, 10));  // shrinks in place
  EXPECT_TRUE(__asan_address_is_poisoned(b + 10));

  char* moved = static_cast<char*>(arena.Resize(a, 64));  // a is not the newest: it moves
  EXPECT_TRUE(__asan_address_is_poisoned(a));
  EXPECT_FALSE(__asan_address_is_poisoned(moved + 63));
  arena.Free(moved);
  EXPECT_TRUE(__asan_address_is_poisoned(moved));

  arena.Reset();
  EXPECT_TRUE(__asan_address_is_poisoned(b));
}
#endif

TEST(ArenaScope, CmarkAllocatesFromTheThreadsArenaAndEveryThreadHasItsOwn) {
  auto render = [](const char* markdown) {
    const ArenaScope scope;
    cmark_parser* parser = cmark_parser_new_with_mem(CMARK_OPT_DEFAULT, scope.Mem());
    cmark_parser_feed(parser, markdown, std::strlen(markdown));
    cmark_node* document = cmark_parser_finish(parser);
    const char* html = cmark_render_html(document, CMARK_OPT_DEFAULT);
    return std::string(html);
  };
  std::string other;
  std::thread t([&] { other = render("*second*"); });
  const std::string here = render("# first\n\ntext");
  t.join();
  EXPECT_EQ(here, "<h1>first</h1>\n<p>text</p>\n");
  EXPECT_EQ(other, "<p><em>second</em></p>\n");
  // The scope reset the arena: another rendering on this thread works from the start.
  EXPECT_EQ(render("again"), "<p>again</p>\n");
}

}  // namespace
}  // namespace tavermoss::content
