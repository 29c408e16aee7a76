/*
 * Checks a CookieConfig, writes the session cookie and the clearing cookie, and reads the token
 * back from a request. All three entry points validate the configuration first, so a bad
 * configuration writes no header and reads no token. Each write goes through http::SetCookie with
 * Path "/" and Secure; the "__Host-" prefix requires both.
 */
#include "web/authhttp/cookie.h"

#include "base/http/header.h"

#include <utility>

namespace tavermoss::authhttp {
namespace {

namespace http = base::http;

// RFC 6265 cookie-octets: what a cookie value may hold without quoting or loss.
bool cookieOctet(unsigned char c) {
  // Excludes controls, space, '"', ',', ';', '\\', DEL and every byte above 0x7E.
  return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E);
}

http::SameSiteMode effectiveSameSite(const CookieConfig& cfg) {
  // Unset is written as Lax, so every written cookie names a SameSite mode.
  return cfg.SameSite == http::SameSiteMode::Unset ? http::SameSiteMode::Lax : cfg.SameSite;
}

}  // namespace

// Checks name, then lifetime, then SameSite, so the first failing check decides the error.
base::Result<void> CookieConfig::Validate() const {
  // A name the cookie writer could not write would make SetSession report success for a
  // cookie that never goes out; only token characters are accepted.
  bool nameOK =
      Name.size() >= kHostPrefix.size() && Name.size() <= kMaxCookieNameBytes && Name.starts_with(kHostPrefix);
  // "__Host-" is made of token characters, so the prefix alone is a valid name.
  for (unsigned char c : Name) {
    if (!nameOK) break;
    nameOK = http::IsTokenChar(c);
  }
  if (!nameOK) return ErrInvalidCookieName;
  // Both bounds are inclusive: exactly 5 minutes and exactly 30 days pass.
  if (Lifetime < kMinCookieLifetime || Lifetime > kMaxCookieLifetime) return ErrInvalidCookieLifetime;
  switch (SameSite) {
    case http::SameSiteMode::Unset:
    case http::SameSiteMode::Lax:
    case http::SameSiteMode::Strict: break;
    // None and Default are refused.
    default: return ErrInvalidSameSite;
  }
  return base::Ok();
}

CookieConfig SessionCookie() {
  return CookieConfig{"__Host-ferrolin-session", std::chrono::hours(12), http::SameSiteMode::Strict};
}

base::Result<void> SetSession(http::ResponseWriter& w, const CookieConfig& cfg, std::string_view token,
                              base::Time now) {
  TM_TRY(cfg.Validate());
  // Length is checked before content, so a 31-byte token fails even if all its bytes are allowed.
  if (token.size() < kMinSessionTokenBytes || token.size() > kMaxSessionTokenBytes) return ErrInvalidSessionToken;
  // A byte the cookie writer would drop or quote would hand the browser another token.
  for (unsigned char c : token) {
    if (!cookieOctet(c)) return ErrInvalidSessionToken;
  }
  http::Cookie c;
  c.Name = cfg.Name;
  c.Value = std::string(token);
  c.Path = "/";
  // For example, 10:00:00.5 plus 12 hours gives 22:00:00.5, which is written as 22:00:00.
  c.Expires = std::chrono::time_point_cast<std::chrono::system_clock::duration>(now + cfg.Lifetime);
  // Truncates to whole seconds: 5 minutes and 1.5 seconds gives 301. Thirty days is 2592000, which
  // fits in an int.
  c.MaxAge = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(cfg.Lifetime).count());
  c.Secure = true;
  c.HttpOnly = true;
  c.SameSite = effectiveSameSite(cfg);
  http::SetCookie(w, c);
  return base::Ok();
}

base::Result<void> ClearSession(http::ResponseWriter& w, const CookieConfig& cfg) {
  TM_TRY(cfg.Validate());
  http::Cookie c;
  c.Name = cfg.Name;
  c.Path = "/";
  c.Expires = std::chrono::system_clock::time_point{} + std::chrono::seconds(1);
  // The cookie writer emits MaxAge -1 as "Max-Age=0", as the clearing test expects.
  c.MaxAge = -1;
  c.Secure = true;
  c.HttpOnly = true;
  c.SameSite = effectiveSameSite(cfg);
  http::SetCookie(w, c);
  return base::Ok();
}

// Only the length is checked here, not the cookie-octet rule that SetSession enforces.
std::optional<std::string> SessionToken(const http::Request& r, const CookieConfig& cfg) {
  if (!cfg.Validate()) return std::nullopt;
  // Takes the first cookie of that exact, case-sensitive name, even when a later one has a usable
  // value.
  auto c = r.Cookie(cfg.Name);
  if (!c) return std::nullopt;
  if (c->Value.size() < kMinSessionTokenBytes || c->Value.size() > kMaxSessionTokenBytes) return std::nullopt;
  return std::move(c->Value);
}

}  // namespace tavermoss::authhttp
