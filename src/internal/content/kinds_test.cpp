/*
 * Table-driven tests of the content-naming checks. Each row pairs an input with the expected
 * verdict, and the input or row name is streamed into the failure message so a failing row names
 * itself. The tests cover the slug grammar and its 100-byte limit, identifiers, the
 * control-character rules that differ between titles and summaries, the four kinds and their path
 * segments, the policy slug table, the closed accent set, and the two address checks at their byte
 * limits.
 */
#include "internal/content/kinds.h"

#include <gtest/gtest.h>

#include <string>

namespace tavermoss::content {
namespace {

TEST(SlugPattern, GroupsOfLowerCaseLettersAndDigitsJoinedBySingleHyphens) {
  const struct {
    std::string s;
    bool ok;
  } cases[] = {
      {"a", true},         {"0", true},
      {"news-2026", true}, {"a-b-c", true},
      {"", false},         {"-a", false},
      {"a-", false},       {"a--b", false},
      {"-", false},        {"A", false},
      {"a_b", false},      {"a b", false},
      {"a.b", false},      {"caf\xC3\xA9", false},
      {"a\n", false},      {std::string("a\0b", 3), false},
  };
  // The NUL row is built with an explicit length of 3; from a plain literal the string would end
  // after "a".
  for (const auto& c : cases) EXPECT_EQ(MatchesSlugPattern(c.s), c.ok) << c.s;
}

TEST(SlugPattern, ContentSlugsStopAtOneHundredBytes) {
  EXPECT_TRUE(ValidSlug(std::string(100, 'a')));
  EXPECT_FALSE(ValidSlug(std::string(101, 'a')));
  // The empty string passes the length check and is refused only by MatchesSlugPattern.
  EXPECT_FALSE(ValidSlug(""));
}

TEST(Identifier, EightToOneHundredTwentyEightUrlSafeCharacters) {
  EXPECT_TRUE(ValidIdentifier("content_news_ysmer_rc1"));
  EXPECT_TRUE(ValidIdentifier("Ab-_0123"));
  EXPECT_TRUE(ValidIdentifier(std::string(128, 'x')));
  // Seven characters is one short of the minimum. "." and space fall outside the allowed set.
  EXPECT_FALSE(ValidIdentifier("Ab-_012"));
  EXPECT_FALSE(ValidIdentifier(std::string(129, 'x')));
  EXPECT_FALSE(ValidIdentifier("content.news1"));
  EXPECT_FALSE(ValidIdentifier("content news"));
}

// Every row is checked against both predicates. Line feed is the only character whose verdict
// differs between them, and the 161 to 500 byte rows show where the two length limits differ. ESC
// in "\x1b[1m" is refused by both checks.
TEST(TitleAndSummary, NoControlCharacterButTabAndASummarysLineFeed) {
  const struct {
    std::string name, text;
    bool title, summary;  // accepted as a title, as a summary
  } cases[] = {
      {"plain", "Harbour news", true, true},
      {"tab", "Harbour\tnews", true, true},
      {"LF", "Harbour\nnews", false, true},
      {"CR", "Harbour\rnews", false, false},
      {"NUL", std::string("Harbour\0news", 12), false, false},
      {"U+0001", "Harbour\x01news", false, false},
      {"U+001B", "Harbour\x1b[1mnews", false, false},
      {"U+001F", "Harbour\x1fnews", false, false},
      {"DEL", "Harbour\x7fnews", false, false},
      // Bytes of multi-byte characters are never control characters.
      {"U+0085 and U+2028", "Harbour\xC2\x85news\xE2\x80\xA8", true, true},
      {"empty", "", false, true},
      {"160 bytes", std::string(160, 't'), true, true},
      {"161 bytes", std::string(161, 't'), false, true},
      {"500 bytes", std::string(500, 's'), false, true},
      {"501 bytes", std::string(501, 's'), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidTitle(c.text), c.title) << c.name;
    EXPECT_EQ(ValidSummary(c.text), c.summary) << c.name;
  }
}

TEST(Kinds, FourKindsAndTheirAddressSegments) {
  const std::pair<std::string_view, std::string_view> kinds[] = {
      {"news", "news"}, {"writing", "writing"}, {"project", "projects"}, {"policy", "policies"}};
  for (const auto& [kind, segment] : kinds) {
    EXPECT_TRUE(ValidKind(kind)) << kind;
    EXPECT_EQ(PathSegment(kind), segment);
  }
  // The plural segments are not kinds. The rows also show that matching is case-sensitive and that
  // trailing whitespace makes a kind invalid.
  for (std::string_view kind : {"", "News", "projects", "policies", "essay", "news "}) {
    EXPECT_FALSE(ValidKind(kind)) << kind;
  }
}

TEST(PolicySlug, FixedSlugPerKindAndNothingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"terms", "terms"},
      {"refund", "refunds"},
      {"privacy", "privacy"},
      {"shipping", "shipping"},
      {"cancellation", "cancellation"},
      {"subscription", "subscriptions"},
      // The slug is not a kind, matching is case-sensitive and exact.
      {"refunds", ""},
      {"subscriptions", ""},
      {"Terms", ""},
      {" terms", ""},
      {"", ""},
  };
  for (const auto& [kind, slug] : cases) EXPECT_EQ(PolicySlug(kind), slug) << kind;
}

TEST(ProjectAccent, ClosedSetOfEight) {
  for (std::string_view a : {"default", "vkq", "ysmer", "vigilmoor", "gantrel", "oskel", "brasket", "web"}) {
    EXPECT_TRUE(validProjectAccent(a)) << a;
  }
  // "loomstead" is refused even though it names a project page; the accents are only the eight
  // listed words.
  for (std::string_view a : {"", "Web", "loomstead", "web ", "project-card--web"}) {
    EXPECT_FALSE(validProjectAccent(a)) << a;
  }
}

// The last two rows pin the 2048-byte limit: a slash plus 2047 bytes is exactly 2048 and passes,
// and one byte more fails.
TEST(ProjectURL, SitePathsAndHttpsAddressesWrittenCanonically) {
  const struct {
    std::string url;
    bool ok;
  } cases[] = {
      {"/projects/", true},
      {"/projects/gantrel/docs/", true},
      {"/search?q=a#top", true},
      {"https://code.ferrolin.dev/ferrolin/loomstead", true},
      {"https://example.org/a?b=1#frag", true},
      {"", false},
      {"http://example.org/", false},
      {"//example.org/x", false},
      {"projects/", false},
      {"https://user@example.org/", false},
      {"https://user:pw@example.org/", false},
      {"https:///nohost", false},
      {"HTTPS://example.org/", false},  // does not serialise back to itself
      {"javascript:alert(1)", false},
      {"mailto:a@example.org", false},
      {"/a\\b", false},
      {"/a\nb", false},
      {"/" + std::string(2047, 'a'), true},
      {"/" + std::string(2048, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validProjectURL(c.url), c.ok) << c.url;
}

// Unlike project addresses, site paths are refused here, and so is any fragment, even an empty
// one.
TEST(WritingCanonical, HttpsWithHostNoFragmentWrittenCanonically) {
  const struct {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://ambrelvoss.net/essays/iambic-pentameter/", true},
      {"https://example.org/a?b=1", true},
      {"https://example.org/a#part", false},
      {"https://example.org/a#", false},
      {"HTTPS://example.org/a", false},
      {"http://example.org/a", false},
      {"/essays/a/", false},
      {"https://user@example.org/a", false},
      {"https:///a", false},
      {"", false},
      {"https://example.org/a\\b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validWritingCanonical(c.url), c.ok) << c.url;
}

}  // namespace
}  // namespace tavermoss::content
