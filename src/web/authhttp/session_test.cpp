/*
 * Drives the Optional middleware with a fake session service and a recording response writer. The
 * tests check whether the inner handler runs, which principal it sees, and how often the service
 * is asked. FakeSessions picks its answer from the token's prefix and records every token it
 * receives. inner reads the principal from the request context into a Seen, so one handler can be
 * checked across several requests.
 */
#include "web/authhttp/session.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace tavermoss::authhttp {
namespace {

namespace http = base::http;
using namespace std::chrono_literals;

// These are the only codes that NoSession treats as no usable session; any other error the fake
// returns counts as a store failure.
inline constexpr base::ErrorCode ErrUnknownSession{"test: session not found"};
inline constexpr base::ErrorCode ErrInactive{"test: account is not active"};

// This is the context key type under which the fake stores the principal and inner reads it back.
struct PrincipalKey {};

// Answers by token: "good…" signs in as that token, "gone…" has no session, "off…" belongs
// to an inactive account, anything else fails as a broken store.
class FakeSessions final : public SessionService {
 public:
  base::Result<base::Context> SignedIn(const base::Context& ctx, std::string_view token) const override {
    {
      // asked is mutable so this const method can record each token in call order, appended under
      // mu_.
      std::lock_guard lock(mu_);
      asked.emplace_back(token);
    }
    if (token.starts_with("good")) return ctx.WithValue<PrincipalKey>(std::string(token));
    // The code is returned wrapped, so the "no live session" case passes only if NoSession's Is
    // check sees through the wrapping.
    if (token.starts_with("gone")) return base::Wrap(ErrUnknownSession, "lookup");
    if (token.starts_with("off")) return ErrInactive;
    // A plain error matches neither code, so the middleware answers 503 instead of going on
    // anonymously.
    return base::NewError("database is locked");
  }
  bool NoSession(const base::Error& err) const override { return err.Is(ErrUnknownSession) || err.Is(ErrInactive); }

  mutable std::mutex mu_;
  mutable std::vector<std::string> asked;
};

struct Seen {
  int calls = 0;
  std::optional<std::string> principal;
};

Handler inner(Seen& seen) {
  return [&seen](http::ResponseWriter& w, http::Request& r) {
    ++seen.calls;
    // The pointer is null when the context has no principal, so an anonymous visit is recorded as
    // nullopt.
    const std::string* p = r.Context().Value<PrincipalKey, std::string>();
    seen.principal = p ? std::optional<std::string>(*p) : std::nullopt;
    (void)w.Write("page");
  };
}

// Pads prefix with 'x' up to len bytes; for example, tok("good", 31) is "good" followed by 27 x's.
// The 43-byte default is accepted, while the 31- and 129-byte cases below are refused before the
// service is asked.
std::string tok(std::string_view prefix, std::size_t len = 43) {
  std::string t(prefix);
  t.resize(len, 'x');
  return t;
}

TEST(Optional, TurnsACookieIntoThePrincipalOrGoesOnAnonymously) {
  struct Case {
    const char* name;
    std::optional<std::string> cookie;
    bool serviceAsked;
    std::optional<std::string> principal;
  };
  // Over-short and over-long tokens never reach the service. The "gone" and "off" tokens do reach
  // it, but they fall through as no session. In every case the handler runs exactly once and
  // answers 200.
  const Case cases[] = {
      {"no cookie", std::nullopt, false, std::nullopt},     {"31 bytes", tok("good", 31), false, std::nullopt},
      {"129 bytes", tok("good", 129), false, std::nullopt}, {"live session", tok("good"), true, tok("good")},
      {"no live session", tok("gone"), true, std::nullopt}, {"inactive account", tok("off"), true, std::nullopt},
  };
  for (const Case& c : cases) {
    FakeSessions sessions;
    Seen seen;
    Handler h = Optional(&sessions, SessionCookie())(inner(seen));
    auto r = http::Request::New("GET", "/account");
    ASSERT_TRUE(r);
    // The cookie name must be the one SessionCookie() configures, or SessionToken finds no token
    // and the request stays anonymous.
    if (c.cookie) r->Header().Add("Cookie", "__Host-ferrolin-session=" + *c.cookie);
    http::ResponseRecorder w;
    h(w, *r);
    EXPECT_EQ(seen.calls, 1) << c.name;
    EXPECT_EQ(seen.principal, c.principal) << c.name;
    EXPECT_EQ(sessions.asked.size(), c.serviceAsked ? 1u : 0u) << c.name;
    EXPECT_EQ(w.Code(), 200) << c.name;
    EXPECT_EQ(w.Body(), "page") << c.name;
    EXPECT_FALSE(w.SentHeader().Has("Set-Cookie")) << c.name << ": the cookie is never cleared here";
  }
}

// One handler serves both requests, so seen.calls counts across them: 0 after the failing store,
// then 1 after the request without a cookie.
TEST(Optional, FailingStoreAnswers503OnlyForRequestsWithACookie) {
  FakeSessions sessions;
  Seen seen;
  Handler h = Optional(&sessions, SessionCookie())(inner(seen));

  auto withCookie = http::Request::New("GET", "/");
  ASSERT_TRUE(withCookie);
  withCookie->Header().Add("Cookie", "__Host-ferrolin-session=" + tok("broken"));
  http::ResponseRecorder w;
  h(w, *withCookie);
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(w.Code(), 503);
  EXPECT_EQ(w.Body(), "authentication unavailable\n");
  EXPECT_EQ(w.SentHeader().Get("Cache-Control"), "no-store");
  // Content-Type and nosniff come from WriteError; the middleware itself sets only Cache-Control.
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");

  // Without a cookie the store is never asked, so its failure cannot block this request.
  auto without = http::Request::New("GET", "/");
  ASSERT_TRUE(without);
  http::ResponseRecorder w2;
  h(w2, *without);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(w2.Code(), 200);
}

TEST(Optional, DisabledAnswers503ToEveryRequest) {
  FakeSessions sessions;
  struct Case {
    const char* name;
    const SessionService* svc;
    CookieConfig cfg;
  };
  // A config that fails Validate disables the middleware just as a null service does.
  const Case cases[] = {
      {"no service", nullptr, SessionCookie()},
      {"invalid configuration", &sessions, CookieConfig{"session", 12h, http::SameSiteMode::Strict}},
  };
  for (const Case& c : cases) {
    Seen seen;
    Handler h = Optional(c.svc, c.cfg)(inner(seen));
    auto r = http::Request::New("GET", "/");
    ASSERT_TRUE(r);
    http::ResponseRecorder w;
    h(w, *r);
    // Even a request with no cookie is refused, because a disabled middleware answers before
    // reading any token.
    EXPECT_EQ(seen.calls, 0) << c.name;
    EXPECT_EQ(w.Code(), 503) << c.name;
    EXPECT_EQ(w.Body(), "authentication unavailable\n") << c.name;
    EXPECT_EQ(w.SentHeader().Get("Cache-Control"), "no-store") << c.name;
  }
}

TEST(Optional, FirstOfTwoSessionCookiesIsUsed) {
  FakeSessions sessions;
  Seen seen;
  Handler h = Optional(&sessions, SessionCookie())(inner(seen));
  auto r = http::Request::New("GET", "/");
  ASSERT_TRUE(r);
  // Both cookies carry the same name. Only the first value reaches the service, which is asked
  // just once.
  r->Header().Add("Cookie", "__Host-ferrolin-session=" + tok("good-1") + "; __Host-ferrolin-session=" + tok("good-2"));
  http::ResponseRecorder w;
  h(w, *r);
  ASSERT_EQ(sessions.asked.size(), 1u);
  EXPECT_EQ(sessions.asked[0], tok("good-1"));
  EXPECT_EQ(seen.principal, tok("good-1"));
}

}  // namespace
}  // namespace tavermoss::authhttp
