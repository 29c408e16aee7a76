/*
 * Tests how Request parses its target, query, cookies, body and form. Each test builds a Request
 * with Request::New from a method, a target and optionally a body, then changes headers or limits
 * before reading results back. Body tests cover both a body given whole and one fed through an
 * io::Reader stream. The form tests check that ParseForm merges the query with a URL-encoded body
 * and records the first error it meets.
 */
#include "base/http/request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace tavermoss::base::http {
namespace {

// Each row is a target and whether Request::New accepts it. Origin-form targets keep the host
// "example.com". An absolute http or https target takes its host and port from the authority, with
// the scheme matched in any case. Rejected targets include bad or truncated escapes, an empty or
// relative target, other schemes, an empty host, userinfo, a raw space and a control byte.
TEST(RequestTarget, Table) {
  struct Case {
    std::string_view target;
    bool ok;
    std::string_view path, rawPath, rawQuery, host;
  };
  const Case cases[] = {
      {"/", true, "/", "/", "", "example.com"},
      {"/a%20b/c?x=1&y=%zz", true, "/a b/c", "/a%20b/c", "x=1&y=%zz", "example.com"},
      {"/a+b", true, "/a+b", "/a+b", "", "example.com"},
      {"/a%2Fb", true, "/a/b", "/a%2Fb", "", "example.com"},
      {"/p?", true, "/p", "/p", "", "example.com"},
      {"/p?a?b", true, "/p", "/p", "a?b", "example.com"},
      {"//x/../y", true, "//x/../y", "//x/../y", "", "example.com"},
      {"HTTP://other.example:81/x?q", true, "/x", "/x", "q", "other.example:81"},
      {"https://other.example", true, "/", "/", "", "other.example"},
      {"*", true, "*", "*", "", "example.com"},
      {"/bad%zz", false, "", "", "", ""},
      {"/bad%", false, "", "", "", ""},
      {"", false, "", "", "", ""},
      {"relative", false, "", "", "", ""},
      {"ftp://x/", false, "", "", "", ""},
      {"http:///x", false, "", "", "", ""},
      {"http://user@host/x", false, "", "", "", ""},
      {"/a b", false, "", "", "", ""},
      {"/a\x01", false, "", "", "", ""},
  };
  for (const Case& c : cases) {
    auto r = Request::New("GET", c.target);
    ASSERT_EQ(r.has_value(), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(r->Path(), c.path) << c.target;
    EXPECT_EQ(r->RawPath(), c.rawPath) << c.target;
    EXPECT_EQ(r->RawQuery(), c.rawQuery) << c.target;
    EXPECT_EQ(r->Host(), c.host) << c.target;
    // Whatever form the target took, RequestURI gives it back unchanged.
    EXPECT_EQ(r->RequestURI(), c.target);
  }
}

TEST(Request, QuerySkipsMalformedPairs) {
  // Both "bad=%zz" and "a;b=1" are dropped, and "%31" decodes to "1", which leaves one key.
  auto r = Request::New("GET", "/web/x?go-get=%31&bad=%zz&a;b=1").value();
  Values q = r.Query();
  EXPECT_EQ(q.All("go-get"), std::vector<std::string>{"1"});
  EXPECT_FALSE(q.Has("bad"));
  EXPECT_EQ(q.Size(), 1u);
}

TEST(Request, CookieReturnsFirstOfName) {
  auto r = Request::New("GET", "/").value();
  r.Header().Add("Cookie", "x=1; s=first");
  r.Header().Add("Cookie", "s=second");
  auto c = r.Cookie("s");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Value, "first");
  // A name that is absent, or empty, fails with ErrNoCookie rather than matching anything.
  EXPECT_TRUE(r.Cookie("none").error().Is(ErrNoCookie));
  EXPECT_TRUE(r.Cookie("").error().Is(ErrNoCookie));
  // Cookies counts every pair across both Cookie headers, the duplicate name included: x, s and s.
  EXPECT_EQ(r.Cookies().size(), 3u);
}

TEST(Request, ReadBodyHonoursTheLimit) {
  auto r = Request::New("POST", "/", std::string(10, 'x')).value();
  EXPECT_EQ(r.ReadBody().value().size(), 10u);
  // The limit is inclusive: a 10-byte body passes at 10 and fails at 9.
  r.SetBodyLimit(10);
  EXPECT_TRUE(r.ReadBody().has_value());
  r.SetBodyLimit(9);
  EXPECT_TRUE(r.ReadBody().error().Is(ErrBodyTooLarge));
}

// A stream that gives its bytes a few at a time and counts what was asked of it.
class TrickleReader final : public io::Reader {
 public:
  explicit TrickleReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<char> out) override {
    ++reads;
    // Gives at most 3 bytes per call, then 0 once the data is used up. Ten bytes take four reads
    // (3, 3, 3, 1) before the read that returns 0.
    const std::size_t n = std::min({out.size(), data_.size() - pos_, std::size_t{3}});
    std::copy_n(data_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }
  int reads = 0;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

TEST(Request, AStreamedBodyIsReadWithinTheLimit) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> declared;
    std::optional<std::size_t> limit;
    bool ok;
    // Whether the stream must have been read at least once by the time ReadBody returns.
    bool readsBeforeRefusing;
  } cases[] = {
      {"no limit", 10, std::nullopt, true, true},
      {"at the limit", 10, 10, true, true},
      {"declared over the limit", 10, 9, false, false},
      {"undeclared, over the limit", std::nullopt, 9, false, true},
      {"undeclared, within", std::nullopt, 10, true, true},
  };
  // A declared length over the limit is refused before any read. An undeclared one can only be
  // found too large by reading past the limit.
  for (const auto& c : cases) {
    auto r = Request::New("POST", "/").value();
    auto stream = std::make_shared<TrickleReader>(std::string(10, 'x'));
    r.SetBodyStream(stream, c.declared);
    if (c.limit) r.SetBodyLimit(*c.limit);
    EXPECT_TRUE(r.BodyStreamed());
    auto body = r.ReadBody();
    EXPECT_EQ(body.has_value(), c.ok) << c.name;
    if (body) {
      EXPECT_EQ(*body, std::string(10, 'x')) << c.name;
    } else {
      EXPECT_TRUE(body.error().Is(ErrBodyTooLarge)) << c.name;
    }
    EXPECT_EQ(stream->reads > 0, c.readsBeforeRefusing) << c.name;
  }
}

TEST(Request, WithContextSharesBodyAndKeepsOriginal) {
  auto r = Request::New("POST", "/", "body").value();
  auto [ctx, stop] = Context::Background().WithCancel();
  Request r2 = r.WithContext(ctx);
  stop.request_stop();
  EXPECT_TRUE(r2.Context().Done());
  EXPECT_FALSE(r.Context().Done());
  // Both requests point at the same body bytes, so WithContext shares the body rather than copying
  // it.
  EXPECT_EQ(r2.Body().data(), r.Body().data());
}

struct FormCase {
  std::string method, target, contentType, body;
  std::optional<std::size_t> limit;
  // Expected pairs are listed in key order, which is the order the Form and PostForm iteration
  // must produce for the comparison to pass.
  std::vector<std::pair<std::string, std::vector<std::string>>> form, postForm;
  std::string error;
};

// Body values come before query values under the same key. The form media type is matched in any
// case and may carry parameters. A non-form or missing Content-Type, or a GET, leaves the body
// out.
TEST(Request, ParseForm) {
  const std::vector<FormCase> cases = {
      {"POST",
       "/?a=q&z=1",
       "application/x-www-form-urlencoded",
       "a=b1&a=b2&c=%20",
       {},
       {{"a", {"b1", "b2", "q"}}, {"c", {" "}}, {"z", {"1"}}},
       {{"a", {"b1", "b2"}}, {"c", {" "}}},
       ""},
      {"PUT", "/", "Application/X-WWW-Form-Urlencoded ; charset=utf-8", "k=v", {}, {{"k", {"v"}}}, {{"k", {"v"}}}, ""},
      // Not a form body: only the query counts.
      {"POST", "/?q=1", "multipart/form-data; boundary=x", "k=v", {}, {{"q", {"1"}}}, {}, ""},
      {"POST", "/?q=1", "", "k=v", {}, {{"q", {"1"}}}, {}, ""},
      {"GET", "/?q=1", "application/x-www-form-urlencoded", "k=v", {}, {{"q", {"1"}}}, {}, ""},
      // Too long a body: nothing from it, the query still parsed, the limit error returned.
      {"POST",
       "/?q=1",
       "application/x-www-form-urlencoded",
       "k=v",
       2,
       {{"q", {"1"}}},
       {},
       "http: request body too large"},
      // Bad pairs are skipped; the first error (from the body) wins over the query's.
      {"POST",
       "/?x=%zz&y=2",
       "application/x-www-form-urlencoded",
       "k=%&m=1",
       {},
       {{"m", {"1"}}, {"y", {"2"}}},
       {{"m", {"1"}}},
       "invalid URL escape \"%\""},
  };
  for (const FormCase& c : cases) {
    auto r = Request::New(c.method, c.target, c.body).value();
    if (!c.contentType.empty()) r.Header().Set("Content-Type", c.contentType);
    if (c.limit) r.SetBodyLimit(*c.limit);
    auto res = r.ParseForm();
    if (c.error.empty()) {
      EXPECT_TRUE(res.has_value()) << c.body;
    } else {
      ASSERT_FALSE(res.has_value()) << c.body;
      EXPECT_EQ(res.error().Message(), c.error);
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> form(r.Form().begin(), r.Form().end());
    std::vector<std::pair<std::string, std::vector<std::string>>> post(r.PostForm().begin(), r.PostForm().end());
    EXPECT_EQ(form, c.form) << c.body;
    EXPECT_EQ(post, c.postForm) << c.body;
    // A second ParseForm succeeds even when the first returned an error.
    EXPECT_TRUE(r.ParseForm().has_value());
  }
}

TEST(Request, FormValueParsesOnDemand) {
  // The body's value of "a" comes first, so FormValue returns "body" rather than "query".
  auto r = Request::New("POST", "/?a=query", "a=body").value();
  r.Header().Set("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_EQ(r.FormValue("a"), "body");
  EXPECT_EQ(r.PostFormValue("a"), "body");
  EXPECT_EQ(r.FormValue("missing"), "");
}

}  // namespace
}  // namespace tavermoss::base::http
