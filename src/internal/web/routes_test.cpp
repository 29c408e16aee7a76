// Dispatch through a route table: the order in which a row's method check, guard and handler
// answer, slashless forms, prefix rows and handlers that pass the request on.
#include "internal/web/routes.h"

#include "base/http/request.h"
#include "base/http/response.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::web {
namespace {

// A small area whose members note, in order, what ran; each answer names its member and the
// caller the area hands to its handlers.
class Desk {
 public:
  std::vector<std::string> trail;

  bool page(http::ResponseWriter& w, http::Request&, const std::string& who) { return answer(w, "page", who); }
  bool form(http::ResponseWriter& w, http::Request& r, const std::string& who) {
    return answer(w, "form " + r.Method(), who);
  }
  bool call(http::ResponseWriter& w, http::Request&, const std::string& who) { return answer(w, "call", who); }
  bool open(http::ResponseWriter& w, http::Request& r, const std::string& who) {
    return answer(w, "open " + r.Method(), who);
  }
  bool item(http::ResponseWriter& w, http::Request&, const std::string& who) { return answer(w, "item", who); }
  bool fallback(http::ResponseWriter& w, http::Request&, const std::string& who) { return answer(w, "fallback", who); }
  bool declines(http::ResponseWriter&, http::Request&, const std::string&) {
    trail.emplace_back("declines");
    return false;
  }
  bool signedIn(http::ResponseWriter& w, const http::Request& r) {
    trail.emplace_back("guard");
    if (r.Header().Get("X-Signed-In") == "1") return true;
    http::WriteError(w, "authentication required", 401);
    return false;
  }

 private:
  bool answer(http::ResponseWriter& w, const std::string& name, const std::string& who) {
    trail.push_back(name);
    (void)w.Write(name + " for " + who);
    return true;
  }
};

const Route<Desk, const std::string&> kDeskRoutes[] = {
    {.path = "/page/", .slashless = true, .methods = {Method::Get, Method::Head}, .serve = &Desk::page},
    {.path = "/form/", .methods = {Method::Get, Method::Head, Method::Post}, .serve = &Desk::form},
    {.path = "/call", .methods = {Method::Post}, .guard = &Desk::signedIn, .serve = &Desk::call},
    {.path = "/open", .serve = &Desk::open},
    {.path = "/maybe", .methods = {Method::Get}, .serve = &Desk::declines},
    {.path = "/items/", .match = Match::Below, .methods = {Method::Get, Method::Head}, .serve = &Desk::item},
    {.path = "/", .match = Match::Below, .serve = &Desk::fallback},
};

struct Served {
  bool answered = false;
  int status = 0;
  http::Header header;
  std::string body;
  std::vector<std::string> trail;
};

class RouteTableTest : public ::testing::Test {
 protected:
  static http::Request request(std::string_view method, std::string_view target, bool signedIn) {
    auto r = http::Request::New(method, target, "");
    EXPECT_TRUE(r) << target;
    if (signedIn) r->Header().Set("X-Signed-In", "1");
    return std::move(*r);
  }

  Served serve(std::string_view method, std::string_view target, bool signedIn = false) {
    Desk desk;
    http::Request r = request(method, target, signedIn);
    http::ResponseRecorder w;
    const std::string who = "ann";
    const bool answered = table_.Serve(
        desk, w, r, [&desk](http::ResponseWriter&, http::Request&) { desk.trail.emplace_back("slashless"); }, who);
    return {answered, w.Code(), w.SentHeader(), w.Body(), desk.trail};
  }

  const RouteTable<Desk, const std::string&> table_{kDeskRoutes};
};

using Trail = std::vector<std::string>;

// A listed method reaches the guard and the handler; any other is answered 405 before either
// runs, with Allow naming the row's methods.
TEST_F(RouteTableTest, RowsAnswerTheirMethodsAndRefuseTheRest) {
  struct Case {
    std::string_view method, target;
    bool signedIn;
    int status;
    std::string_view allow;  // empty: no 405
    Trail trail;
    std::string_view body = {};
  };
  const Case cases[] = {
      {"GET", "/page/", false, 200, "", {"page"}, "page for ann"},
      {"HEAD", "/page/", false, 200, "", {"page"}},
      {"POST", "/page/", false, 405, "GET, HEAD", {}},
      {"get", "/page/", false, 405, "GET, HEAD", {}},
      {"OPTIONS", "/page/", false, 405, "GET, HEAD", {}},
      {"GET", "/form/", false, 200, "", {"form GET"}},
      {"POST", "/form/", false, 200, "", {"form POST"}, "form POST for ann"},
      {"PUT", "/form/", false, 405, "GET, HEAD, POST", {}},
      // The method is refused before the guard is asked.
      {"GET", "/call", true, 405, "POST", {}},
      {"HEAD", "/call", false, 405, "POST", {}},
      {"POST", "/call", false, 401, "", {"guard"}},
      {"POST", "/call", true, 200, "", {"guard", "call"}, "call for ann"},
      // A row without methods leaves every method to its handler.
      {"DELETE", "/open", false, 200, "", {"open DELETE"}},
      {"get", "/open", false, 200, "", {"open get"}},
      // Prefix rows check their methods for every path below them.
      {"GET", "/items/a/b", false, 200, "", {"item"}},
      {"POST", "/items/a", false, 405, "GET, HEAD", {}},
      {"GET", "/elsewhere", false, 200, "", {"fallback"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    const Served s = serve(c.method, c.target, c.signedIn);
    EXPECT_TRUE(s.answered);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.trail, c.trail);
    if (!c.body.empty()) {
      EXPECT_EQ(s.body, c.body);
    }
    if (c.allow.empty()) {
      EXPECT_FALSE(s.header.Has("Allow"));
      continue;
    }
    EXPECT_EQ(s.header.Get("Allow"), c.allow);
    EXPECT_EQ(s.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(s.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(s.body, "method not allowed\n");
  }
}

// A slashless form is answered by the area's own callback whatever the method: the table's
// method check is the row's, not its slashless form's.
TEST_F(RouteTableTest, SlashlessFormsAreAnsweredBeforeAnyMethodCheck) {
  for (const char* method : {"GET", "POST", "DELETE"}) {
    const Served s = serve(method, "/page");
    EXPECT_TRUE(s.answered) << method;
    EXPECT_EQ(s.trail, Trail{"slashless"}) << method;
    EXPECT_FALSE(s.header.Has("Allow")) << method;
  }
}

// A handler that passes hands the request to the later rows it meets; a method its row does
// not list is answered there and then, and no later row sees it.
TEST_F(RouteTableTest, APassingHandlerLeavesTheRequestToLaterRows) {
  const Served passed = serve("GET", "/maybe");
  EXPECT_EQ(passed.trail, (Trail{"declines", "fallback"}));
  EXPECT_EQ(passed.body, "fallback for ann");

  const Served refused = serve("POST", "/maybe");
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.header.Get("Allow"), "GET");
  EXPECT_TRUE(refused.trail.empty());
}

// An area that checks something of its own first claims the row, then has the table answer
// it: the claimed row's method check, guard and handler, in that order.
TEST_F(RouteTableTest, AnsweringAClaimedRowChecksItsMethodAndGuard) {
  const std::string who = "bob";
  struct Case {
    std::string_view method;
    bool signedIn;
    int status;
    Trail trail;
  };
  const Case cases[] = {
      {"GET", true, 405, {}},
      {"POST", false, 401, {"guard"}},
      {"POST", true, 200, {"guard", "call"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Desk desk;
    http::Request r = request(c.method, "/call", c.signedIn);
    const auto hit = table_.Claim(r.Path(), r.RawQuery());
    ASSERT_TRUE(hit);
    EXPECT_FALSE(hit->slashless);
    EXPECT_EQ(table_.HandlerOf(*hit), &Desk::call);
    http::ResponseRecorder w;
    EXPECT_TRUE(table_.Answer(desk, *hit, w, r, who));
    EXPECT_EQ(w.Code(), c.status);
    EXPECT_EQ(desk.trail, c.trail);
  }
  const auto slashless = table_.Claim("/page", "");
  ASSERT_TRUE(slashless);
  EXPECT_TRUE(slashless->slashless);
}

// Headers an area set before the table answered keep their place in the answer, as they
// would had its handler written the 405 itself.
TEST_F(RouteTableTest, TheRefusalKeepsHeadersSetBefore) {
  Desk desk;
  http::Request r = request("PUT", "/page/", false);
  http::ResponseRecorder w;
  w.Header().Set("Cache-Control", "private, no-store");
  w.Header().Set("X-Robots-Tag", "noindex, nofollow");
  ASSERT_TRUE(table_.Serve(
      desk, w, r, [](http::ResponseWriter&, http::Request&) {}, std::string("ann")));
  std::vector<std::string> names;
  for (const auto& field : w.SentHeader().Fields()) names.push_back(field.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Cache-Control", "X-Robots-Tag", "Allow", "Content-Type",
                                             "X-Content-Type-Options"}));
  EXPECT_EQ(w.SentHeader().Get("Cache-Control"), "no-store");
}

TEST(Methods, AllowNamesTheSetInOneOrder) {
  struct Case {
    Methods methods;
    std::string_view allow;
  };
  const Case cases[] = {
      {{Method::Get}, "GET"},
      {{Method::Post}, "POST"},
      {{Method::Get, Method::Head}, "GET, HEAD"},
      {{Method::Head, Method::Get}, "GET, HEAD"},
      {{Method::Post, Method::Head, Method::Get}, "GET, HEAD, POST"},
      {{Method::Get, Method::Get}, "GET"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.methods.Allow(), c.allow);
    EXPECT_FALSE(c.methods.Empty());
  }
  EXPECT_TRUE(Methods{}.Empty());
}

TEST(Methods, AcceptsOnlyTheExactNames) {
  const Methods getHead{Method::Get, Method::Head};
  for (std::string_view m : {"GET", "HEAD"}) EXPECT_TRUE(getHead.Accepts(m)) << m;
  for (std::string_view m : {"POST", "get", "Head", "GET ", "", "PUT", "OPTIONS"})
    EXPECT_FALSE(getHead.Accepts(m)) << m;
  EXPECT_FALSE(Methods{}.Accepts("GET"));
}

}  // namespace
}  // namespace tavermoss::web
