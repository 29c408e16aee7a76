/*
 * Tests the optional-session middleware over a real auth service backed by an in-memory
 * repository. Each case sends a request with or without a session cookie and checks three things:
 * the status, whether the inner handler ran, and which principal it saw. A second test checks that
 * a null service answers 503 without calling the inner handler.
 */
#include "web/authhttp/auth_sessions.h"

#include "web/auth/context.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tavermoss::authhttp {
namespace {

namespace http = base::http;

// A repository that knows sessions by the digest of their token.
class FakeRepository final : public auth::Repository {
 public:
  // Each value is a Result, so a seeded error comes back from the lookup as a store failure.
  std::map<auth::Digest, base::Result<auth::SessionPrincipal>> sessions;
  // Counts DeleteSession calls; the first test expects exactly one.
  int deletes = 0;

  base::Result<void> CreateSession(const base::Context&, const auth::Session&) override { return base::Ok(); }
  base::Result<auth::PasswordCredential> CredentialByIdentifier(const base::Context&, std::string_view) override {
    return auth::ErrUserNotFound;
  }
  base::Result<void> DeleteSession(const base::Context&, const auth::Digest&) override {
    ++deletes;
    return base::Ok();
  }
  base::Result<auth::SessionPrincipal> PrincipalBySession(const base::Context&, const auth::Digest& d,
                                                          base::Time) override {
    // The time argument is ignored, so only the seeded entry decides the outcome.
    auto it = sessions.find(d);
    if (it == sessions.end()) return auth::ErrSessionNotFound;
    return it->second;
  }
  base::Result<void> TouchSession(const base::Context&, const auth::Digest&, base::Time) override { return base::Ok(); }
  base::Result<void> UpdateLastLogin(const base::Context&, std::string_view, base::Time) override { return base::Ok(); }
};

// 43 equal characters: the length the service issues, and inside the cookie's 32 to 128 bytes.
std::string tok(char c) { return std::string(43, c); }

auth::SessionPrincipal principal(std::string id, std::string status) {
  auth::SessionPrincipal sp;
  sp.Principal.User.ID = std::move(id);
  sp.Principal.User.Status = std::move(status);
  // The expiry lies far past base::Time{}, so the cases turn on the seeded status and errors.
  sp.Session.ExpiresAt = base::Time{} + std::chrono::hours(24 * 365 * 100);
  return sp;
}

TEST(AuthOptional, SessionOutcomes) {
  base::FakeClock clock;
  FakeRepository repo;
  repo.sessions.emplace(*auth::TokenDigest(tok('a')), principal("user-a", "active"));
  repo.sessions.emplace(*auth::TokenDigest(tok('s')), principal("user-s", "suspended"));
  // A stored error, not a missing entry, so the service sees a failing store rather than an
  // unknown session.
  repo.sessions.emplace(*auth::TokenDigest(tok('f')),
                        base::Result<auth::SessionPrincipal>(base::NewError("disk I/O error")));
  auto svc = auth::New(repo, {.Now = &clock});
  ASSERT_TRUE(svc) << svc.error().Message();

  struct Case {
    const char* name;
    std::optional<std::string> token;
    int status;
    std::string userID;  // empty: anonymous
  };
  // An unknown token and a suspended account are both anonymous with 200, while the store failure
  // stops the request with 503.
  const Case cases[] = {
      {"no cookie", std::nullopt, 200, ""}, {"live session", tok('a'), 200, "user-a"},
      {"unknown token", tok('u'), 200, ""}, {"suspended account", tok('s'), 200, ""},
      {"store failure", tok('f'), 503, ""},
  };
  for (const Case& c : cases) {
    std::optional<auth::Principal> seen;
    bool called = false;
    // Built per case so that `called` and `seen` start empty each time.
    Handler h = Optional(svc->get(), SessionCookie())([&](http::ResponseWriter&, http::Request& r) {
      called = true;
      seen = auth::PrincipalFromContext(r.Context());
    });
    auto r = http::Request::New("GET", "/account");
    ASSERT_TRUE(r);
    // The cookie name must match SessionCookie's, or the token is never read.
    if (c.token) r->Header().Add("Cookie", "__Host-ferrolin-session=" + *c.token);
    http::ResponseRecorder w;
    h(w, *r);
    EXPECT_EQ(w.Code(), c.status) << c.name;
    // The inner handler runs exactly when the middleware lets the request through.
    EXPECT_EQ(called, c.status == 200) << c.name;
    if (c.userID.empty()) {
      EXPECT_FALSE(seen) << c.name;
    } else {
      ASSERT_TRUE(seen) << c.name;
      EXPECT_EQ(seen->User.ID, c.userID) << c.name;
    }
  }
  // Only the suspended account's session reaches DeleteSession.
  EXPECT_EQ(repo.deletes, 1) << "the suspended account's session is deleted on use";
}

TEST(AuthOptional, NullServiceIsDisabled) {
  // The cast selects the auth::Service overload over the SessionService one.
  Handler h = Optional(static_cast<const auth::Service*>(nullptr), SessionCookie())(
      [](http::ResponseWriter&, http::Request&) { FAIL() << "inner handler called"; });
  auto r = http::Request::New("GET", "/");
  ASSERT_TRUE(r);
  http::ResponseRecorder w;
  h(w, *r);
  EXPECT_EQ(w.Code(), 503);
  EXPECT_EQ(w.Body(), "authentication unavailable\n");
}

}  // namespace
}  // namespace tavermoss::authhttp
