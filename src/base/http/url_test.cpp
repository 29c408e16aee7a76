/*
 * Tests the decoders, the escapers, ParseQuery and Values, mostly as tables. Each unescape case is
 * decoded both as a query and as a path. Each ParseQuery case fills a fresh Values, which is
 * compared as ordered key/value-list pairs; where an error is expected, its exact message is also
 * checked.
 */
#include "base/http/url.h"

#include <gtest/gtest.h>

namespace tavermoss::base::http {
namespace {

// The query and path columns differ only where '+' appears in the input.
TEST(Unescape, Table) {
  struct Case {
    std::string_view in;
    std::string_view query;  // "" with ok=false means error
    std::string_view path;
    bool ok;
  };
  // The error rows cover a '%' followed by nothing, by one digit, or by non-hex characters,
  // including a '%' at the very end.
  const Case cases[] = {
      {"", "", "", true},
      {"abc", "abc", "abc", true},
      {"a+b", "a b", "a+b", true},
      {"%41%2f%2F", "A//", "A//", true},
      {"%00", std::string_view("\0", 1), std::string_view("\0", 1), true},
      {"%e2%82%ac", "\xe2\x82\xac", "\xe2\x82\xac", true},
      {"%", "", "", false},
      {"%4", "", "", false},
      {"%zz", "", "", false},
      {"a%4g", "", "", false},
      {"100%", "", "", false},
  };
  for (const Case& c : cases) {
    auto q = QueryUnescape(c.in);
    auto p = PathUnescape(c.in);
    // ASSERT ends the test on a mismatch, so *q and *p are never read when a result holds an
    // error.
    ASSERT_EQ(q.has_value(), c.ok) << c.in;
    ASSERT_EQ(p.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*q, c.query) << c.in;
      EXPECT_EQ(*p, c.path) << c.in;
    }
  }
}

// The message quotes at most three bytes from the '%', and a control byte such as a newline is
// shown escaped as "\x0a".
TEST(Unescape, ErrorQuotesTheBadEscape) {
  EXPECT_EQ(QueryUnescape("a%zzb").error().Message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(QueryUnescape("ab%4").error().Message(), "invalid URL escape \"%4\"");
  EXPECT_EQ(QueryUnescape("%\n1").error().Message(), "invalid URL escape \"%\\x0a1\"");
}

TEST(Escape, Modes) {
  EXPECT_EQ(QueryEscape("a b&c=d/é?"), "a+b%26c%3Dd%2F%C3%A9%3F");
  EXPECT_EQ(QueryEscape("-_.~"), "-_.~");
  EXPECT_EQ(PathEscape("a b/c;d"), "a%20b%2Fc%3Bd");
  EXPECT_EQ(EscapePath("/news/a b?x#y"), "/news/a%20b%3Fx%23y");
  // A whole path keeps ';', ',', ':', '@', '&', '=', '+' and '$', yet the next line shows that the
  // quote, parentheses, '*' and '!' are escaped.
  EXPECT_EQ(EscapePath("/a;b,c:d@e&f=g+h$"), "/a;b,c:d@e&f=g+h$");
  EXPECT_EQ(EscapePath("/it's(*)!"), "/it%27s%28%2A%29%21");
  // Round trip through the decoder.
  const std::string raw = "/x y/%/\xff";
  // The raw path holds a literal '%' and a non-ASCII byte, and both must survive escaping and then
  // decoding.
  EXPECT_EQ(PathUnescape(EscapePath(raw)).value(), raw);
  // QueryEscape must escape '+', or QueryUnescape would turn it into a space.
  EXPECT_EQ(QueryUnescape(QueryEscape("a+b c%")).value(), "a+b c%");
}

// want lists entries in the map's key order, so the empty key sorts first.
TEST(ParseQuery, Table) {
  struct Case {
    std::string_view query;
    std::vector<std::pair<std::string, std::vector<std::string>>> want;
    std::string_view error;  // "" when none
  };
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}, ""},
      {"a", {{"a", {""}}}, ""},
      {"a=", {{"a", {""}}}, ""},
      {"=x", {{"", {"x"}}}, ""},
      {"a=b=c", {{"a", {"b=c"}}}, ""},
      {"&&a=1&&", {{"a", {"1"}}}, ""},
      {"q=hello+world%21", {{"q", {"hello world!"}}}, ""},
      {"go-get=%31", {{"go-get", {"1"}}}, ""},
      // Semicolons separate nothing; the pair holding one is dropped, the rest kept.
      {"a=1;b=2&c=3", {{"c", {"3"}}}, "invalid semicolon separator in query"},
      // Bad escapes drop their pair; the first error is reported.
      {"a=%zz&b=2&c%=1", {{"b", {"2"}}}, "invalid URL escape \"%zz\""},
      {"x=1&a=%&b;c", {{"x", {"1"}}}, "invalid URL escape \"%\""},
  };
  // Good pairs are compared even when an error is expected, because ParseQuery keeps them.
  for (const Case& c : cases) {
    Values v;
    auto r = ParseQuery(c.query, v);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.query;
    } else {
      ASSERT_FALSE(r.has_value()) << c.query;
      EXPECT_EQ(r.error().Message(), c.error) << c.query;
    }
    // Copying through begin/end turns the map into ordered pairs that can be compared with want.
    std::vector<std::pair<std::string, std::vector<std::string>>> got(v.begin(), v.end());
    EXPECT_EQ(got, c.want) << c.query;
  }
}

// kMaxQueryParams pairs contain one separator fewer than the limit and pass; one more pair reaches
// the limit, and the second Values must stay empty.
TEST(ParseQuery, RefusesTooManyPairsWithoutParsingAny) {
  std::string q;
  for (std::size_t i = 0; i < kMaxQueryParams; ++i) q += "a=1&";
  // Drops the trailing '&', leaving one separator fewer than pairs.
  q.pop_back();
  Values ok;
  ASSERT_TRUE(ParseQuery(q, ok).has_value());
  EXPECT_EQ(ok.All("a").size(), kMaxQueryParams);
  q += "&b=2";
  Values v;
  EXPECT_FALSE(ParseQuery(q, v).has_value());
  EXPECT_TRUE(v.Empty());
}

// Encode sorts by key, so "a" precedes "b" even though "b" was added first. A '&' in a value
// becomes %26 and a space becomes '+'.
TEST(Values, GetSetAddDelEncode) {
  Values v;
  EXPECT_EQ(v.Get("a"), "");
  EXPECT_FALSE(v.Has("a"));
  EXPECT_TRUE(v.All("a").empty());
  v.Add("b", "2 3");
  v.Add("a", "x&y");
  v.Add("a", "z");
  EXPECT_EQ(v.Get("a"), "x&y");
  EXPECT_EQ(v.Encode(), "a=x%26y&a=z&b=2+3");
  v.Set("a", "1");
  EXPECT_EQ(v.All("a"), std::vector<std::string>{"1"});
  v.Del("b");
  EXPECT_EQ(v.Encode(), "a=1");
  Values back;
  // Percent-escaped UTF-8 bytes decode to raw bytes, and '+' decodes to a space.
  ASSERT_TRUE(ParseQuery("k=%C3%A9+%26", back).has_value());
  EXPECT_EQ(back.Get("k"), "\xc3\xa9 &");
}

}  // namespace
}  // namespace tavermoss::base::http
