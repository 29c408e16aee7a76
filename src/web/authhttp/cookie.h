// The session cookie: how the browser holds the session token. Every reader and writer uses
// one CookieConfig, so the cookie set at sign-in is the one read on every request and the
// one cleared at sign-out.
#pragma once

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/http/cookie.h"
#include "base/http/request.h"
#include "base/http/response.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavermoss::authhttp {

inline constexpr base::ErrorCode ErrInvalidCookieName{"authhttp: cookie name must use the __Host- prefix"};
inline constexpr base::ErrorCode ErrInvalidCookieLifetime{"authhttp: invalid cookie lifetime"};
inline constexpr base::ErrorCode ErrInvalidSameSite{"authhttp: SameSite must be Lax or Strict"};
inline constexpr base::ErrorCode ErrInvalidSessionToken{"authhttp: invalid session token"};

inline constexpr std::string_view kHostPrefix = "__Host-";
inline constexpr std::size_t kMaxCookieNameBytes = 128;
inline constexpr std::chrono::nanoseconds kMinCookieLifetime = std::chrono::minutes(5);
inline constexpr std::chrono::nanoseconds kMaxCookieLifetime = std::chrono::hours(24 * 30);
// Session tokens the cookie carries: the identity service issues 43 characters.
inline constexpr std::size_t kMinSessionTokenBytes = 32;
inline constexpr std::size_t kMaxSessionTokenBytes = 128;

struct CookieConfig {
  // Begins with "__Host-" (so the browser binds it to this host, secure, path "/"), at most
  // 128 bytes of cookie-name characters.
  std::string Name;
  // 5 minutes to 30 days.
  std::chrono::nanoseconds Lifetime{};
  // Unset (written as Lax), Lax or Strict.
  base::http::SameSiteMode SameSite = base::http::SameSiteMode::Unset;

  base::Result<void> Validate() const;
};

// The configuration every part of this system uses: "__Host-ferrolin-session", 12 hours,
// SameSite Strict.
CookieConfig SessionCookie();

// Adds the session cookie carrying token (32 to 128 cookie-value characters): Path "/", no
// Domain, Secure, HttpOnly, the configured SameSite, Max-Age of the lifetime in whole
// seconds and Expires at now plus the lifetime. Nothing is written on failure.
base::Result<void> SetSession(base::http::ResponseWriter& w, const CookieConfig& cfg, std::string_view token,
                              base::Time now);

// Adds the clearing cookie: the same name, an empty value, Max-Age 0 and an expiry one
// second after the Unix epoch.
base::Result<void> ClearSession(base::http::ResponseWriter& w, const CookieConfig& cfg);

// The session token of the request's first cookie with the configured name, when its value
// has 32 to 128 bytes; nullopt otherwise (also for an invalid configuration).
std::optional<std::string> SessionToken(const base::http::Request& r, const CookieConfig& cfg);

}  // namespace tavermoss::authhttp
