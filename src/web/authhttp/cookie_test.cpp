/*
 * Tests the cookie rules end to end. A table of configurations covers each Validate bound and
 * shows that the name check wins over the others. Exact Set-Cookie lines are compared for the
 * session and clearing cookies, and every refusal is checked to leave the header empty. Further
 * tests read the token from Cookie headers and round-trip a written cookie.
 */
#include "web/authhttp/cookie.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tavermoss::authhttp {
namespace {

namespace http = base::http;
using namespace std::chrono;
using namespace std::chrono_literals;

// Uses only cookie-octet characters, so SetSession accepts it.
const std::string kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE";  // 43 characters

// at(10, 0, 0) is 10:00:00 UTC on a fixed day.
base::Time at(int h, int m, int s) { return base::Time{sys_days{2026y / 3 / 4}} + hours(h) + minutes(m) + seconds(s); }

TEST(CookieConfig, Validate) {
  struct Case {
    const char* name;
    CookieConfig cfg;
    const base::ErrorCode* want;  // nullptr: valid
  };
  const auto ok = SessionCookie();
  // Copies the valid configuration and changes one field, so each case tests a single rule.
  auto with = [&](auto change) {
    CookieConfig c = ok;
    change(c);
    return c;
  };
  // "__Host-" is 7 bytes, so adding 121 gives exactly 128 and adding 122 gives 129. The lifetime
  // cases sit 1 s below 5 minutes and 1 ns above 30 days.
  const Case cases[] = {
      {"system configuration", ok, nullptr},
      {"no prefix", with([](CookieConfig& c) { c.Name = "ferrolin-session"; }), &ErrInvalidCookieName},
      {"prefix alone", with([](CookieConfig& c) { c.Name = "__Host-"; }), nullptr},
      {"lower-case prefix", with([](CookieConfig& c) { c.Name = "__host-session"; }), &ErrInvalidCookieName},
      {"128 bytes", with([](CookieConfig& c) { c.Name = "__Host-" + std::string(121, 'n'); }), nullptr},
      {"129 bytes", with([](CookieConfig& c) { c.Name = "__Host-" + std::string(122, 'n'); }), &ErrInvalidCookieName},
      {"space", with([](CookieConfig& c) { c.Name = "__Host-a b"; }), &ErrInvalidCookieName},
      {"semicolon", with([](CookieConfig& c) { c.Name = "__Host-a;b"; }), &ErrInvalidCookieName},
      {"comma", with([](CookieConfig& c) { c.Name = "__Host-a,b"; }), &ErrInvalidCookieName},
      {"tab", with([](CookieConfig& c) { c.Name = "__Host-a\tb"; }), &ErrInvalidCookieName},
      {"NUL", with([](CookieConfig& c) { c.Name = std::string("__Host-a\0b", 10); }), &ErrInvalidCookieName},
      {"equals sign cannot be written", with([](CookieConfig& c) { c.Name = "__Host-a=b"; }), &ErrInvalidCookieName},
      {"non-ASCII cannot be written", with([](CookieConfig& c) { c.Name = "__Host-caf\xC3\xA9"; }),
       &ErrInvalidCookieName},
      {"4m59s", with([](CookieConfig& c) { c.Lifetime = 4min + 59s; }), &ErrInvalidCookieLifetime},
      {"5 minutes", with([](CookieConfig& c) { c.Lifetime = 5min; }), nullptr},
      {"30 days", with([](CookieConfig& c) { c.Lifetime = hours(24 * 30); }), nullptr},
      {"30 days and 1ns", with([](CookieConfig& c) { c.Lifetime = hours(24 * 30) + 1ns; }), &ErrInvalidCookieLifetime},
      {"zero lifetime", with([](CookieConfig& c) { c.Lifetime = 0ns; }), &ErrInvalidCookieLifetime},
      {"SameSite None", with([](CookieConfig& c) { c.SameSite = http::SameSiteMode::None; }), &ErrInvalidSameSite},
      {"SameSite Default", with([](CookieConfig& c) { c.SameSite = http::SameSiteMode::Default; }),
       &ErrInvalidSameSite},
      {"SameSite unset", with([](CookieConfig& c) { c.SameSite = http::SameSiteMode::Unset; }), nullptr},
      {"SameSite Lax", with([](CookieConfig& c) { c.SameSite = http::SameSiteMode::Lax; }), nullptr},
      {"bad name wins over bad lifetime", CookieConfig{"x", 0ns, http::SameSiteMode::None}, &ErrInvalidCookieName},
  };
  for (const Case& c : cases) {
    auto res = c.cfg.Validate();
    if (c.want == nullptr) {
      EXPECT_TRUE(res) << c.name << ": " << res.error().Message();
    } else {
      ASSERT_FALSE(res) << c.name;
      EXPECT_TRUE(res.error().Is(*c.want)) << c.name << ": " << res.error().Message();
    }
  }
}

TEST(SetSession, WritesTheExactCookie) {
  http::ResponseRecorder w;
  // 12 hours after 10:00:00.5 gives the 22:00:00 Expires below. Max-Age 43200 is 12 × 3600.
  ASSERT_TRUE(SetSession(w, SessionCookie(), kToken, at(10, 0, 0) + 500ms));
  const auto lines = w.Header().Values("Set-Cookie");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "__Host-ferrolin-session=" + kToken +
                          "; Path=/; Expires=Wed, 04 Mar 2026 22:00:00 GMT; Max-Age=43200; HttpOnly; Secure; "
                          "SameSite=Strict");
}

TEST(SetSession, UnsetSameSiteIsWrittenAsLaxAndMaxAgeTruncates) {
  http::ResponseRecorder w;
  // 5 minutes 1.5 seconds is 301.5 s: Max-Age truncates it to 301, and Expires shows 10:05:01.
  CookieConfig cfg{"__Host-s", 5min + 1500ms, http::SameSiteMode::Unset};
  ASSERT_TRUE(SetSession(w, cfg, kToken, at(10, 0, 0)));
  EXPECT_EQ(w.Header().Get("Set-Cookie"),
            "__Host-s=" + kToken +
                "; Path=/; Expires=Wed, 04 Mar 2026 10:05:01 GMT; Max-Age=301; HttpOnly; Secure; "
                "SameSite=Lax");
}

TEST(SetSession, RefusesWithoutWriting) {
  struct Case {
    const char* name;
    CookieConfig cfg;
    std::string token;
    std::string message;
  };
  // A space, semicolon or quote keeps the token at 41 bytes, inside the length bounds. Only the
  // octet rule rejects these.
  const Case cases[] = {
      {"31-byte token", SessionCookie(), std::string(31, 'a'), "authhttp: invalid session token"},
      {"129-byte token", SessionCookie(), std::string(129, 'a'), "authhttp: invalid session token"},
      {"token with a space", SessionCookie(), std::string(20, 'a') + " " + std::string(20, 'a'),
       "authhttp: invalid session token"},
      {"token with a semicolon", SessionCookie(), std::string(20, 'a') + ";" + std::string(20, 'a'),
       "authhttp: invalid session token"},
      {"token with a quote", SessionCookie(), "\"" + std::string(40, 'a'), "authhttp: invalid session token"},
      {"bad configuration", CookieConfig{"session", 12h, http::SameSiteMode::Strict}, kToken,
       "authhttp: cookie name must use the __Host- prefix"},
  };
  for (const Case& c : cases) {
    http::ResponseRecorder w;
    auto res = SetSession(w, c.cfg, c.token, at(10, 0, 0));
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().Message(), c.message) << c.name;
    // A refusal must add no Set-Cookie line.
    EXPECT_FALSE(w.Header().Has("Set-Cookie")) << c.name;
  }
  http::ResponseRecorder w;
  // The length bounds are inclusive: 32 and 128 bytes are written.
  EXPECT_TRUE(SetSession(w, SessionCookie(), std::string(32, 'a'), at(10, 0, 0)));
  EXPECT_TRUE(SetSession(w, SessionCookie(), std::string(128, 'a'), at(10, 0, 0)));
}

TEST(ClearSession, WritesTheClearingCookie) {
  http::ResponseRecorder w;
  // The value is empty and Expires is one second after the epoch.
  ASSERT_TRUE(ClearSession(w, SessionCookie()));
  EXPECT_EQ(w.Header().Get("Set-Cookie"),
            "__Host-ferrolin-session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly; Secure; "
            "SameSite=Strict");
  http::ResponseRecorder bad;
  // A 1-minute lifetime is under the 5-minute minimum, so even clearing is refused.
  auto res = ClearSession(bad, CookieConfig{"__Host-s", 1min, http::SameSiteMode::Lax});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrInvalidCookieLifetime));
  EXPECT_FALSE(bad.Header().Has("Set-Cookie"));
}

TEST(SessionToken, ReadsTheFirstCookieOfUsableLength) {
  struct Case {
    const char* name;
    std::vector<std::string> cookieLines;
    std::optional<std::string> want;
  };
  // The first cookie wins within one header line and across lines. The name match is
  // case-sensitive, and length bounds apply as in SetSession.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"other cookie only", {"__Host-ferrolin-form=" + kToken}, std::nullopt},
      {"present", {"a=b; __Host-ferrolin-session=" + kToken}, kToken},
      {"31 bytes", {"__Host-ferrolin-session=" + std::string(31, 'a')}, std::nullopt},
      {"32 bytes", {"__Host-ferrolin-session=" + std::string(32, 'a')}, std::string(32, 'a')},
      {"128 bytes", {"__Host-ferrolin-session=" + std::string(128, 'a')}, std::string(128, 'a')},
      {"129 bytes", {"__Host-ferrolin-session=" + std::string(129, 'a')}, std::nullopt},
      {"first of two",
       {"__Host-ferrolin-session=" + std::string(40, 'a') + "; __Host-ferrolin-session=" + kToken},
       std::string(40, 'a')},
      {"first across lines",
       {"__Host-ferrolin-session=" + kToken, "__Host-ferrolin-session=" + std::string(40, 'b')},
       kToken},
      {"name differs in case", {"__host-ferrolin-session=" + kToken}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = http::Request::New("GET", "/");
    ASSERT_TRUE(r);
    for (const auto& line : c.cookieLines) r->Header().Add("Cookie", line);
    EXPECT_EQ(SessionToken(*r, SessionCookie()), c.want) << c.name;
  }
  auto r = http::Request::New("GET", "/");
  ASSERT_TRUE(r);
  r->Header().Add("Cookie", "session=" + kToken);
  // The cookie is present and 43 bytes long, but the configuration lacks the "__Host-" prefix.
  EXPECT_EQ(SessionToken(*r, CookieConfig{"session", 12h, http::SameSiteMode::Strict}), std::nullopt)
      << "an invalid configuration reads nothing";
}

TEST(SessionCookies, WrittenCookieReadsBack) {
  http::ResponseRecorder w;
  ASSERT_TRUE(SetSession(w, SessionCookie(), kToken, at(10, 0, 0)));
  const std::string line = w.Header().Get("Set-Cookie");
  auto r = http::Request::New("GET", "/");
  ASSERT_TRUE(r);
  // Keeps only the "name=value" part before the first ';', as a browser would send it back.
  r->Header().Add("Cookie", line.substr(0, line.find(';')));
  EXPECT_EQ(SessionToken(*r, SessionCookie()), kToken);
}

}  // namespace
}  // namespace tavermoss::authhttp
