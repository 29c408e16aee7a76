/*
 * Tests for cookies in both directions. ReadCookies is driven through a Header built from raw
 * Cookie lines, and String is driven by table cases that change only the fields under test on a
 * default Cookie. SetCookie is checked through a ResponseRecorder. A round trip writes a cookie
 * and reads back its name=value part. The read tables compare plain Want triples, so a failing
 * case prints just the name, the value and the quoted flag.
 */
#include "base/http/cookie.h"

#include <gtest/gtest.h>

namespace tavermoss::base::http {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Holds only the three fields ReadCookies fills from a request; the defaulted == lets EXPECT_EQ
// compare whole vectors of them.
struct Want {
  std::string name, value;
  bool quoted;
  bool operator==(const Want&) const = default;
};

// Each string becomes its own Cookie header line through Add, so a case with two strings tests
// reading across lines; an empty filter returns every cookie.
std::vector<Want> read(const std::vector<std::string>& lines, std::string_view filter = {}) {
  Header h;
  for (const auto& l : lines) h.Add("Cookie", l);
  std::vector<Want> out;
  for (const Cookie& c : ReadCookies(h, filter)) out.push_back({c.Name, c.Value, c.Quoted});
  return out;
}

TEST(ReadCookies, Table) {
  struct Case {
    std::vector<std::string> lines;
    std::string filter;
    std::vector<Want> want;
  };
  // The fourth case shows the trimming rules: empty pieces between semicolons are skipped and the
  // name "b" is trimmed, but the value keeps its leading space (" 2"). The "S=1" case shows the
  // name filter is case-sensitive.
  const std::vector<Case> cases = {
      {{"Cookie-1=v$1; c2=v2"}, "", {{"Cookie-1", "v$1", false}, {"c2", "v2", false}}},
      {{"Cookie-1=v$1", "c2=v2"}, "", {{"Cookie-1", "v$1", false}, {"c2", "v2", false}}},
      {{"Cookie-1=\"v$1\"; c2=\"v2\""}, "", {{"Cookie-1", "v$1", true}, {"c2", "v2", true}}},
      {{"  ; a=1 ;; b = 2;  "}, "", {{"a", "1", false}, {"b", " 2", false}}},
      {{"a"}, "", {{"a", "", false}}},
      {{"a="}, "", {{"a", "", false}}},
      {{"a=\"\""}, "", {{"a", "", true}}},
      // Space and comma are allowed inside a value; quotes, backslashes and controls not.
      {{"a=b c,d; e=f\"g; h=i\\j; k=l\x01; m=\"n"}, "", {{"a", "b c,d", false}}},
      // Invalid names are skipped, the rest stays.
      {{"na me=1; =2; x@y=3; ok=4"}, "", {{"ok", "4", false}}},
      {{"s=1; t=2; s=3"}, "s", {{"s", "1", false}, {"s", "3", false}}},
      {{"S=1"}, "s", {}},
      {{}, "", {}},
  };
  for (const Case& c : cases) {
    // The first line is streamed as context, guarded because the last case has no lines to index.
    EXPECT_EQ(read(c.lines, c.filter), c.want) << (c.lines.empty() ? "" : c.lines[0]);
  }
}

// The trailing ';' leaves an empty piece after the 3000th pair, and the test expects that piece to
// count: 3001 pieces yield nothing, while dropping the ';' leaves exactly kMaxCookies and all of
// them come back.
TEST(ReadCookies, TooManyPairsYieldNone) {
  std::string line;
  for (std::size_t i = 0; i < kMaxCookies; ++i) line += "a=1;";
  EXPECT_TRUE(read({line}).empty());
  line.pop_back();
  EXPECT_EQ(read({line}).size(), kMaxCookies);
}

TEST(CookieString, Table) {
  // One second after the epoch, so the Expires text is a fixed, known date.
  const auto epochPlus1 = system_clock::time_point{seconds{1}};
  struct Case {
    Cookie cookie;
    std::string want;
  };
  // Starts from a default Cookie and lets the lambda set only what the case tests, so every unset
  // attribute must stay out of the output.
  auto make = [](auto f) {
    Cookie c;
    f(c);
    return c;
  };
  const std::vector<Case> cases = {
      {make([](Cookie& c) {
         c.Name = "cookie-1";
         c.Value = "v$1";
       }),
       "cookie-1=v$1"},
      {make([](Cookie& c) {
         c.Name = "cookie-2";
         c.Value = "two";
         c.MaxAge = 3600;
       }),
       "cookie-2=two; Max-Age=3600"},
      {make([](Cookie& c) {
         c.Name = "c";
         c.Value = "v";
         // Any negative MaxAge is written as Max-Age=0, which deletes the cookie at once.
         c.MaxAge = -1;
       }),
       "c=v; Max-Age=0"},
      {make([](Cookie& c) {
         c.Name = "cookie-3";
         c.Value = "three";
         // The leading dot is dropped from the written Domain.
         c.Domain = ".example.com";
       }),
       "cookie-3=three; Domain=example.com"},
      {make([](Cookie& c) {
         c.Name = "c";
         c.Value = "v";
         c.Domain = "192.0.2.1";
       }),
       "c=v; Domain=192.0.2.1"},
      {make([](Cookie& c) {
         c.Name = "c";
         c.Value = "v";
         // A scheme, an IPv6 literal, an octet with a leading zero and a label ending in '-' are
         // neither host names nor IPv4 addresses, so no Domain attribute is written at all.
         c.Domain = "http://x.example";
       }),
       "c=v"},
      {make([](Cookie& c) {
         c.Name = "c";
         c.Value = "v";
         c.Domain = "::1";
       }),
       "c=v"},
      {make([](Cookie& c) {
         c.Name = "c";
         c.Value = "v";
         c.Domain = "01.2.3.4";
       }),
       "c=v"},
      {make([](Cookie& c) {
         c.Name = "c";
         c.Value = "v";
         c.Domain = "a-.example";
       }),
       "c=v"},
      {make([](Cookie& c) {
         c.Name = "cookie-4";
         c.Value = "four";
         c.Path = "/restricted/";
       }),
       "cookie-4=four; Path=/restricted/"},
      {make([](Cookie& c) {
         c.Name = "c";
         c.Value = "v";
         // The ';' and the newline are dropped from the path rather than quoted, so they cannot
         // end the attribute early.
         c.Path = "/a;b\n";
       }),
       "c=v; Path=/ab"},
      {make([](Cookie& c) {
         c.Name = "c";
         // A space or a comma forces double quotes around the value.
         c.Value = "a b";
       }),
       "c=\"a b\""},
      {make([](Cookie& c) {
         c.Name = "c";
         c.Value = "a,b";
       }),
       "c=\"a,b\""},
      {make([](Cookie& c) {
         c.Name = "c";
         c.Value = "ab";
         c.Quoted = true;
       }),
       "c=\"ab\""},
      {make([](Cookie& c) {
         c.Name = "c";
         // Quote, semicolon, backslash and DEL are dropped; dropping them does not force quotes.
         c.Value = "a\"b;c\\d\x7f";
       }),
       "c=abcd"},
      {make([](Cookie& c) {
         c.Name = "c";
         c.Value = "";
         // Quoted is ignored for an empty value: the output is "c=", not c="".
         c.Quoted = true;
       }),
       "c="},
      {make([](Cookie& c) {
         // An invalid name makes the whole string empty, and an empty name does too.
         c.Name = "bad name";
         c.Value = "v";
       }),
       ""},
      {make([](Cookie& c) {
         c.Name = "";
         c.Value = "v";
       }),
       ""},
      {make([&](Cookie& c) {
         c.Name = "c";
         c.Value = "v";
         c.Expires = epochPlus1;
       }),
       "c=v; Expires=Thu, 01 Jan 1970 00:00:01 GMT"},
      {make([](Cookie& c) {
         c.Name = "c";
         // Default behaves like Unset and writes no SameSite attribute; None is written
         // explicitly.
         c.SameSite = SameSiteMode::Default;
       }),
       "c="},
      {make([](Cookie& c) {
         c.Name = "c";
         c.SameSite = SameSiteMode::None;
       }),
       "c=; SameSite=None"},
      {make([](Cookie& c) {
         c.Name = "c";
         c.SameSite = SameSiteMode::Lax;
       }),
       "c=; SameSite=Lax"},
      {make([&](Cookie& c) {
         // Fixes the attribute order: Path, Expires, Max-Age, HttpOnly, Secure, SameSite. 43200
         // seconds is 12 hours, hence 12:00:00.
         c.Name = "__Host-ferrolin-session";
         c.Value = "tok";
         c.Path = "/";
         c.Expires = system_clock::time_point{seconds{43200}};
         c.MaxAge = 43200;
         c.Secure = true;
         c.HttpOnly = true;
         c.SameSite = SameSiteMode::Strict;
       }),
       "__Host-ferrolin-session=tok; Path=/; Expires=Thu, 01 Jan 1970 12:00:00 GMT; Max-Age=43200; HttpOnly; "
       "Secure; SameSite=Strict"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.cookie.String(), c.want);
}

// The cookie named "b;" adds nothing. Setting "a" a second time appends a second line instead of
// replacing the first.
TEST(SetCookie, AddsOneLinePerValidCookie) {
  ResponseRecorder w;
  Cookie a;
  a.Name = "a";
  a.Value = "1";
  SetCookie(w, a);
  Cookie bad;
  bad.Name = "b;";
  SetCookie(w, bad);
  a.Value = "2";
  SetCookie(w, a);
  EXPECT_EQ(w.Header().Values("Set-Cookie"), (std::vector<std::string>{"a=1", "a=2"}));
}

TEST(Cookies, WrittenValueReadsBack) {
  for (std::string value : {"plain", "with space", "a,b", "", "x=y"}) {
    Cookie c;
    c.Name = "n";
    c.Value = value;
    std::string line = c.String();
    // Only the part before the first "; " is read back. "x=y" checks that reading splits at the
    // first '=', and "with space" comes back unquoted.
    auto got = read({line.substr(0, line.find("; "))});
    ASSERT_EQ(got.size(), 1u) << line;
    EXPECT_EQ(got[0].value, value);
  }
}

}  // namespace
}  // namespace tavermoss::base::http
