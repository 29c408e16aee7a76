// Cookies: reading the Cookie request header and writing Set-Cookie lines.
#pragma once

#include "base/http/header.h"
#include "base/http/response.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::base::http {

// The SameSite attribute. Unset and Default write no attribute.
enum class SameSiteMode { Unset, Default, Lax, Strict, None };

struct Cookie {
  std::string Name;
  std::string Value;
  // The value came in double quotes, or is to be written in them.
  bool Quoted = false;
  std::string Path;
  std::string Domain;
  // Written as Expires when set.
  std::optional<std::chrono::system_clock::time_point> Expires;
  // Above zero: Max-Age in seconds; below zero: "Max-Age=0" (delete now); zero: none.
  int MaxAge = 0;
  bool Secure = false;
  bool HttpOnly = false;
  SameSiteMode SameSite = SameSiteMode::Unset;

  // The Set-Cookie value; "" when the name is not a valid token. Bytes not allowed in
  // the value or the path are dropped; a value with a space or comma is quoted; a domain
  // that is neither a host name nor an IPv4 address is left out.
  std::string String() const;
};

// The cookies of the Cookie header lines, in order. Pairs with an invalid name or value
// are skipped; a value in double quotes is unquoted. When `name` is not empty only
// cookies of that name are returned. Header lines holding more than kMaxCookies pairs
// yield no cookies at all.
inline constexpr std::size_t kMaxCookies = 3000;
std::vector<Cookie> ReadCookies(const Header& header, std::string_view name = {});

// Adds the cookie as one Set-Cookie header; a cookie with an invalid name adds nothing.
void SetCookie(ResponseWriter& w, const Cookie& cookie);

}  // namespace tavermoss::base::http
