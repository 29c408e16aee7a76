#include "base/url/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavermoss::base::url {
namespace {

struct ParseCase {
  std::string in;
  URL want;
  std::string written;  // String() of the result
};

URL make(std::string scheme, std::string host, std::string path) {
  URL u;
  u.scheme = std::move(scheme);
  u.host = std::move(host);
  u.path = std::move(path);
  return u;
}

TEST(Parse, SplitsAndWritesBack) {
  std::vector<ParseCase> cases;
  cases.push_back({"http://www.example.com", make("http", "www.example.com", ""), "http://www.example.com"});
  cases.push_back({"HTTPS://Example.COM/", make("https", "Example.COM", "/"), "https://Example.COM/"});
  {
    URL u = make("http", "www.example.com", "/file one&two");
    u.rawPath = "/file%20one%26two";
    cases.push_back({"http://www.example.com/file%20one%26two", u, "http://www.example.com/file%20one%26two"});
  }
  {
    // Written unescaped where the standard form escapes: the raw form is kept only while it
    // is a valid encoding, so a space is escaped on the way out.
    URL u = make("https", "x.test", "/a b");
    u.rawPath = "/a b";
    cases.push_back({"https://x.test/a b", u, "https://x.test/a%20b"});
  }
  {
    URL u = make("https", "x.test", "/a(b)[c]");
    u.rawPath = "/a(b)[c]";
    cases.push_back({"https://x.test/a(b)[c]", u, "https://x.test/a(b)[c]"});
  }
  {
    URL u = make("https", "x.test", "/\xC3\xA9");
    u.rawPath = "/\xC3\xA9";
    cases.push_back({"https://x.test/\xC3\xA9", u, "https://x.test/%C3%A9"});
  }
  {
    URL u = make("https", "\xC3\xA9.test", "/");
    cases.push_back({"https://\xC3\xA9.test/", u, "https://%C3%A9.test/"});
  }
  {
    URL u = make("http", "www.example.com", "/");
    u.rawQuery = "q=go+language";
    u.fragment = "foo&bar";
    u.rawFragment = "foo%26bar";
    cases.push_back(
        {"http://www.example.com/?q=go+language#foo%26bar", u, "http://www.example.com/?q=go+language#foo%26bar"});
  }
  {
    URL u = make("http", "example.com", "");
    u.user = Userinfo{"user", "pass word", true};
    cases.push_back({"http://user:pass%20word@example.com", u, "http://user:pass%20word@example.com"});
  }
  {
    URL u = make("http", "example.com", "");
    u.user = Userinfo{"a@b", "", false};
    cases.push_back({"http://a@b@example.com", u, "http://a%40b@example.com"});
  }
  {
    URL u;
    u.scheme = "mailto";
    u.opaque = "jo@example.com";
    cases.push_back({"mailto:jo@example.com", u, "mailto:jo@example.com"});
  }
  {
    URL u;
    u.scheme = "mailto";
    u.opaque = "jo@example.com";
    u.rawQuery = "subject=hi";
    cases.push_back({"MailTo:jo@example.com?subject=hi", u, "mailto:jo@example.com?subject=hi"});
  }
  cases.push_back({"//example.com/x", make("", "example.com", "/x"), "//example.com/x"});
  cases.push_back({"///x", make("", "", "///x"), "///x"});
  cases.push_back({"/projects/", make("", "", "/projects/"), "/projects/"});
  cases.push_back({"a/b:c", make("", "", "a/b:c"), "a/b:c"});
  cases.push_back({"./this:that", make("", "", "./this:that"), "./this:that"});
  cases.push_back({"file:///etc/x", make("file", "", "/etc/x"), "file:///etc/x"});
  {
    URL u = make("https", "", "/x");
    u.omitHost = true;
    cases.push_back({"https:/x", u, "https:/x"});
  }
  {
    URL u = make("http", "example.com", "");
    u.forceQuery = true;
    cases.push_back({"http://example.com?", u, "http://example.com?"});
  }
  {
    URL u = make("http", "example.com", "/a");
    u.rawQuery = "b?";
    cases.push_back({"http://example.com/a?b?", u, "http://example.com/a?b?"});
  }
  {
    // An empty fragment leaves no trace.
    cases.push_back({"http://example.com/#", make("http", "example.com", "/"), "http://example.com/"});
  }
  {
    URL u = make("http", "[fe80::1%en0]:8080", "/");
    cases.push_back({"http://[fe80::1%25en0]:8080/", u, "http://[fe80::1%25en0]:8080/"});
  }
  cases.push_back({"http://example.com:/", make("http", "example.com:", "/"), "http://example.com:/"});
  {
    URL u;
    u.path = "*";
    cases.push_back({"*", u, "*"});
  }
  cases.push_back({"", URL{}, ""});

  for (const auto& c : cases) {
    auto u = Parse(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.want.scheme) << c.in;
    EXPECT_EQ(u->opaque, c.want.opaque) << c.in;
    EXPECT_EQ(u->user, c.want.user) << c.in;
    EXPECT_EQ(u->host, c.want.host) << c.in;
    EXPECT_EQ(u->path, c.want.path) << c.in;
    EXPECT_EQ(u->rawPath, c.want.rawPath) << c.in;
    EXPECT_EQ(u->omitHost, c.want.omitHost) << c.in;
    EXPECT_EQ(u->forceQuery, c.want.forceQuery) << c.in;
    EXPECT_EQ(u->rawQuery, c.want.rawQuery) << c.in;
    EXPECT_EQ(u->fragment, c.want.fragment) << c.in;
    EXPECT_EQ(u->rawFragment, c.want.rawFragment) << c.in;
    EXPECT_EQ(u->String(), c.written) << c.in;
  }
}

TEST(Parse, Refuses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://a b.com/", "parse \"http://a b.com/\": invalid character \" \" in host name"},
      {"http://%41.com", "parse \"http://%41.com\": invalid URL escape \"%41\""},
      {"http://x.com:abc", "parse \"http://x.com:abc\": invalid port \":abc\" after host"},
      {"http://[::1]x", "parse \"http://[::1]x\": invalid port \"x\" after host"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://x.com/%zz", "parse \"http://x.com/%zz\": invalid URL escape \"%zz\""},
      {"http://x.com/%4", "parse \"http://x.com/%4\": invalid URL escape \"%4\""},
      {"http://x.com/a\nb", "parse \"http://x.com/a\\nb\": net/url: invalid control character in URL"},
      {"http://x.com/\x7f", "parse \"http://x.com/\\x7f\": net/url: invalid control character in URL"},
      // A fragment error names the whole input; any other names the part before "#".
      {"http://x.com/#%zz", "parse \"http://x.com/#%zz\": invalid URL escape \"%zz\""},
      {"http://x.com/%zz#a", "parse \"http://x.com/%zz\": invalid URL escape \"%zz\""},
      {"http://us er@x.com", "parse \"http://us er@x.com\": net/url: invalid userinfo"},
      {"http://[fe80::1%25%0A]/", "parse \"http://[fe80::1%25%0A]/\": invalid URL escape \"%0A\""},
      {"http://[fe80::1%en0]/", "parse \"http://[fe80::1%en0]/\": invalid URL escape \"%en\""},
  };
  for (const auto& [in, message] : cases) {
    auto u = Parse(in);
    ASSERT_FALSE(u) << in;
    EXPECT_EQ(u.error().Message(), message);
  }
}

TEST(ParseRequestURI, OnlyAbsoluteURLsAndPaths) {
  auto path = ParseRequestURI("//x/y?z=1");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->host, "");
  EXPECT_EQ(path->path, "//x/y");
  EXPECT_EQ(path->RequestURI(), "//x/y?z=1");
  EXPECT_TRUE(ParseRequestURI("*"));
  EXPECT_EQ(ParseRequestURI("http://x.test/a")->host, "x.test");
}

TEST(ParseRequestURI, Refuses) {
  EXPECT_EQ(ParseRequestURI("").error().Message(), "parse \"\": empty url");
  EXPECT_EQ(ParseRequestURI("foo/bar").error().Message(), "parse \"foo/bar\": invalid URI for request");
}

TEST(URL, HostnameAndPort) {
  struct Case {
    std::string in, hostname, port;
  };
  const std::vector<Case> cases = {
      {"https://example.com", "example.com", ""},
      {"https://example.com:8443", "example.com", "8443"},
      {"https://example.com:", "example.com", ""},
      {"https://[::1]:80", "::1", "80"},
      {"https://[::1]", "::1", ""},
      {"https://localhost:08443", "localhost", "08443"},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
  }
}

TEST(URL, RequestURIEscapesThePath) {
  URL u;
  EXPECT_EQ(u.RequestURI(), "/");
  u.path = "/a b/ü?";
  u.rawQuery = "x=1&y";
  EXPECT_EQ(u.RequestURI(), "/a%20b/%C3%BC%3F?x=1&y");
  u.rawQuery.clear();
  u.forceQuery = true;
  EXPECT_EQ(u.RequestURI(), "/a%20b/%C3%BC%3F?");
}

TEST(URL, StringGuardsAgainstSchemeLookalikes) {
  URL u;
  u.path = "a:b/c";
  EXPECT_EQ(u.String(), "./a:b/c");
  u.path = "b/c";
  u.host = "x.test";
  EXPECT_EQ(u.String(), "//x.test/b/c");
}

TEST(Escape, PathAndQuery) {
  EXPECT_EQ(PathEscape("a b/c?d;e,f&g=h+i$j:k@l"), "a%20b%2Fc%3Fd%3Be%2Cf&g=h+i$j:k@l");
  EXPECT_EQ(QueryEscape("a b&c=d/\xC3\xA9~-._"), "a+b%26c%3Dd%2F%C3%A9~-._");
  EXPECT_EQ(QueryEscape(""), "");
  EXPECT_EQ(QueryEscape("order_01:x"), "order_01%3Ax");

  EXPECT_EQ(*QueryUnescape("a+b%20c%2B"), "a b c+");
  EXPECT_EQ(*PathUnescape("a+b%20c"), "a+b c");
  EXPECT_EQ(*PathUnescape("%00"), std::string(1, '\0'));
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"%zz", "invalid URL escape \"%zz\""},
      {"a%4", "invalid URL escape \"%4\""},
      {"%", "invalid URL escape \"%\""},
      {"%%41", "invalid URL escape \"%%4\""},
  };
  for (const auto& [in, message] : bad) {
    auto q = QueryUnescape(in);
    ASSERT_FALSE(q) << in;
    EXPECT_EQ(q.error().Message(), message);
    EXPECT_FALSE(PathUnescape(in)) << in;
  }
  for (const std::string& s : {std::string("a b/c?d#e%f+g"), std::string("\xff\x01 ;,"), std::string()}) {
    EXPECT_EQ(*QueryUnescape(QueryEscape(s)), s);
    EXPECT_EQ(*PathUnescape(PathEscape(s)), s);
  }
}

TEST(ParseQuery, KeepsGoodPairsAndReportsTheFirstBadOne) {
  auto q = ParseQuery("go-get=1");
  EXPECT_FALSE(q.err);
  ASSERT_NE(q.values.Find("go-get"), nullptr);
  EXPECT_EQ(*q.values.Find("go-get"), std::vector<std::string>{"1"});

  q = ParseQuery("a=1&a=2&b&&=x&c=%31+2");
  EXPECT_FALSE(q.err);
  EXPECT_EQ(*q.values.Find("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q.values.Get("b"), "");
  EXPECT_TRUE(q.values.Has("b"));
  EXPECT_EQ(q.values.Get(""), "x");
  EXPECT_EQ(q.values.Get("c"), "1 2");
  EXPECT_FALSE(q.values.Has("d"));

  q = ParseQuery("a=%zz&b=2&c=%y");
  ASSERT_TRUE(q.err);
  EXPECT_EQ(q.err->Message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(q.values.size(), 1u);
  EXPECT_EQ(q.values.Get("b"), "2");

  q = ParseQuery("a=%zz&x=1;y=2&c=3");
  ASSERT_TRUE(q.err);
  EXPECT_EQ(q.err->Message(), "invalid semicolon separator in query");
  EXPECT_EQ(q.values.size(), 1u);
  EXPECT_EQ(q.values.Get("c"), "3");

  auto u = Parse("/web/?go-get=1&go-get=0");
  ASSERT_TRUE(u);
  EXPECT_EQ(Query(*u).Find("go-get")->size(), 2u);
}

TEST(Values, EncodeSortsKeysAndKeepsValueOrder) {
  Values v;
  v.Add("b", "2");
  v.Add("a", "x y");
  v.Add("a", "1");
  v.Set("c", "first");
  v.Set("c", "&=");
  EXPECT_EQ(v.Encode(), "a=x+y&a=1&b=2&c=%26%3D");
  v.Del("a");
  v.Del("missing");
  EXPECT_EQ(v.Encode(), "b=2&c=%26%3D");
  EXPECT_EQ(Values().Encode(), "");
}

}  // namespace
}  // namespace tavermoss::base::url
