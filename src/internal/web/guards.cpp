// The guards of requests: security headers, the host allow-list, the bounded readers of
// request bodies, the anonymous CSRF tokens, the credential-attempt limit and the
// password-hashing slots.
#include "internal/web/kit.h"

#include "base/encoding/encoding.h"
#include "base/http/cookie.h"
#include "base/netip/netip.h"
#include "base/text/text.h"
#include "web/requestmeta/requestmeta.h"
#include "web/websec/body.h"
#include "web/websec/csrf.h"
#include "web/websec/origin.h"

#include <fmt/format.h>

#include <mutex>
#include <string>

namespace tavermoss::web {
namespace {

using base::Result;

// The three policies differ only in script-src (the scripted pages run the site's own
// scripts) and form-action (public pages submit no forms).
constexpr std::string_view kScriptedPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'none'; connect-src 'self'; "
    "media-src 'none'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
constexpr std::string_view kFormPolicy =
    "default-src 'none'; script-src 'none'; style-src 'self'; img-src 'self'; font-src 'none'; connect-src 'self'; "
    "media-src 'none'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
constexpr std::string_view kPublicPolicy =
    "default-src 'none'; script-src 'none'; style-src 'self'; img-src 'self'; font-src 'none'; connect-src 'self'; "
    "media-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// parseForm limits form bodies to 64 KiB with LimitBody before parsing them.
constexpr std::size_t kMaxFormBytes = 64 * 1024;

// The __Host- prefix demands Secure, Path=/ and no Domain, which is how anonymousCSRFSecret sets
// this cookie.
constexpr std::string_view kFormCookie = "__Host-ferrolin-form";
constexpr std::size_t kFormSecretBytes = 32;
constexpr int kFormCookieSeconds = 3600;

// A form cookie value counts only when it is the unpadded URL-safe Base64 of 32 bytes.
bool validFormSecret(std::string_view value) {
  // A value that does not decode, or that decodes to another length, is treated as no cookie, so
  // anonymousCSRFSecret issues a fresh one.
  auto decoded = base::encoding::DecodeBase64RawURL(value);
  return decoded && decoded->size() == kFormSecretBytes;
}

// The request's valid form cookie value, or nothing.
std::optional<std::string> formSecret(const http::Request& r) {
  auto cookie = r.Cookie(kFormCookie);
  if (!cookie || !validFormSecret(cookie->Value)) return std::nullopt;
  return cookie->Value;
}

bool containsAny(std::string_view s, std::string_view bytes) {
  return s.find_first_of(bytes) != std::string_view::npos;
}

}  // namespace

void setSecurityHeaders(http::Header& h, Policy policy) {
  h.Set("Content-Security-Policy", policy == Policy::Scripted ? kScriptedPolicy
                                   : policy == Policy::Form   ? kFormPolicy
                                                              : kPublicPolicy);
  h.Set("Cross-Origin-Opener-Policy", "same-origin");
  h.Set("Cross-Origin-Resource-Policy", "same-origin");
  h.Set("Permissions-Policy",
        "accelerometer=(), camera=(), geolocation=(), gyroscope=(), microphone=(), payment=(), "
        "publickey-credentials-create=(self), publickey-credentials-get=(self), usb=()");
  // Public pages send no referrer at all; the other policies send it only to the same origin.
  h.Set("Referrer-Policy", policy == Policy::Public ? "no-referrer" : "same-origin");
  h.Set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-Frame-Options", "DENY");
}

// Appends origin after form-action 'self' in the policy already set, so it must run after
// setSecurityHeaders; the public policy has form-action 'none', so its header is left unchanged.
// For example form-action 'self' becomes form-action 'self' followed by a space and the origin.
void allowFormTarget(http::Header& h, std::string_view origin) {
  constexpr std::string_view kSelf = "form-action 'self'";
  std::string policy = h.Get("Content-Security-Policy");
  const std::size_t at = policy.find(kSelf);
  if (at == std::string::npos) return;
  policy.insert(at + kSelf.size(), " " + std::string(origin));
  h.Set("Content-Security-Policy", policy);
}

Result<std::unordered_set<std::string>> normalizedHosts(const std::vector<std::string>& hosts) {
  // Allowed hosts are checked for every request, so an empty list is rejected as a configuration
  // error.
  if (hosts.empty()) return base::NewError("web: allowed hosts must not be empty");
  std::unordered_set<std::string> set;
  for (const std::string& configured : hosts) {
    std::string host = base::text::ToLowerSimple(base::text::TrimSpace(configured));
    // A bracketed IPv6 literal such as [::1] is stored without brackets, as ::1, the form in which
    // hostAllowed looks it up.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // The explicit length 7 keeps the leading NUL byte in the set of refused bytes.
    if (host.empty() || containsAny(host, std::string_view("\0/\\@*?#", 7))) {
      return base::NewError(fmt::format("web: invalid allowed host {}", base::text::Quote(configured)));
    }
    // Any colon left must belong to an IP address without a zone: example.com:443 does not parse
    // as one and fe80::1%eth0 has a zone, so both are refused as naming a port.
    if (host.find(':') != std::string::npos) {
      auto addr = base::netip::ParseAddr(host);
      if (!addr || !addr->Zone().empty()) {
        return base::NewError(
            fmt::format("web: allowed host {} must not include a port", base::text::Quote(configured)));
      }
    }
    set.insert(std::move(host));
  }
  return set;
}

bool RequestKit::hostAllowed(std::string_view host) const {
  // The explicit length 4 keeps the NUL byte in the refused set.
  if (host.empty() || containsAny(host, std::string_view("\0/\\@", 4))) return false;
  std::string name;
  // When SplitHostPort succeeds, only its host part is compared, so the port is never checked;
  // Ferrolin.dev:8443 matches an allowed ferrolin.dev after lowercasing.
  if (auto split = base::netip::SplitHostPort(host)) {
    name = std::move(split->host);
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    name = std::string(host.substr(1, host.size() - 2));
  } else if (host.find(':') != std::string_view::npos) {
    return false;  // a bare IPv6 address or a malformed port
  } else {
    name = std::string(host);
  }
  return allowedHosts_.contains(base::text::ToLowerSimple(name));
}

Result<void> RequestKit::parseForm(http::ResponseWriter& w, http::Request& r) const {
  const std::string type = r.Header().Get("Content-Type");
  // Only the media type before any ';' counts, trimmed and compared without regard to case, so a
  // charset parameter is accepted here, unlike in readBoundedJSON.
  const std::string mediaType(base::text::TrimSpace(std::string_view(type).substr(0, type.find(';'))));
  if (base::text::ToLowerSimple(mediaType) != "application/x-www-form-urlencoded") {
    return base::NewError("web: unsupported form content type");
  }
  // The limit is applied before ParseForm reads the body.
  websec::LimitBody(w, r, kMaxFormBytes);
  return r.ParseForm();
}

Result<std::string> RequestKit::anonymousCSRFSecret(http::ResponseWriter& w, const http::Request& r) const {
  // The secret is renewed only when it is missing or malformed, so the tokens of several
  // pages open within the hour stay valid together.
  if (auto secret = formSecret(r)) return *secret;
  // A failing random source fails the call before any cookie is set.
  const std::string bytes = TM_TRY(base::Bytes(*random_, kFormSecretBytes));
  std::string value = base::encoding::EncodeBase64RawURL(bytes);
  // Secure, Path=/ and no Domain meet the __Host- prefix; Expires and Max-Age both give one hour
  // from the fake or real clock's now.
  const http::Cookie cookie{
      .Name = std::string(kFormCookie),
      .Value = value,
      .Quoted = false,
      .Path = std::string(1, '/'),
      .Domain = {},
      .Expires = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          clock_->Now() + std::chrono::seconds(kFormCookieSeconds)),
      .MaxAge = kFormCookieSeconds,
      .Secure = true,
      .HttpOnly = true,
      .SameSite = http::SameSiteMode::Strict,
  };
  http::SetCookie(w, cookie);
  return value;
}

Result<std::string> RequestKit::anonymousCSRF(http::ResponseWriter& w, const http::Request& r,
                                              std::string_view purpose) const {
  // Reuses the cookie secret or issues a new one, then derives the token for purpose from it.
  const std::string secret = TM_TRY(anonymousCSRFSecret(w, r));
  return websec::CSRFToken(secret, purpose);
}

Result<std::pair<std::string, std::string>> RequestKit::loginCSRF(http::ResponseWriter& w,
                                                                  const http::Request& r) const {
  // Both tokens come from one secret, so at most one cookie is set for the password and passkey
  // login forms.
  const std::string secret = TM_TRY(anonymousCSRFSecret(w, r));
  std::string login = TM_TRY(websec::CSRFToken(secret, "login"));
  std::string passkey = TM_TRY(websec::CSRFToken(secret, "passkey-login"));
  return std::make_pair(std::move(login), std::move(passkey));
}

bool RequestKit::verifyAnonymousCSRF(const http::Request& r, std::string_view purpose, std::string_view token) const {
  // A cross-origin request is refused before the cookie is read; nothing is set here, so a missing
  // or malformed cookie simply fails the check.
  if (!websec::SameOrigin(r, publicOrigin_)) return false;
  const auto secret = formSecret(r);
  if (!secret) return false;
  return websec::VerifyCSRF(*secret, purpose, token);
}

Result<void> readBoundedJSON(const http::Request& r, std::size_t limit,
                             const std::function<void(base::json::ObjectReader&)>& read) {
  // The header must equal application/json exactly, so application/json; charset=utf-8 is refused;
  // a zero limit refuses every body.
  if (limit == 0 || r.Header().Get("Content-Type") != "application/json") return base::Error(ErrJSONRequired);
  const std::string_view body = r.Body();
  // The size is checked on the raw body before any parsing.
  if (body.size() > limit) return base::Error(ErrJSONTooLarge);
  auto doc = base::json::ParseFirst(body);
  if (!doc) return base::Error(ErrJSONInvalid);
  base::json::ObjectReader reader = doc->Object();
  // The callback reads members from the object, then Finish must succeed or the body counts as
  // invalid; trailing data after the first value is checked last, so an invalid object is reported
  // before any trailing bytes.
  if (read) read(reader);
  if (!reader.Finish()) return base::Error(ErrJSONInvalid);
  if (doc->HasTrailingData()) return base::Error(ErrJSONTrailing);
  return base::Ok();
}

bool RequestKit::allowCredentialAttempt(const http::Request& r) {
  std::string key;
  // The client IP from the request metadata is used when valid, otherwise the peer address; any
  // port is then stripped, so connections from one address on different ports share one budget.
  if (auto meta = requestmeta::FromContext(r.Context()); meta && meta->ClientIP.IsValid()) {
    key = meta->ClientIP.String();
  } else {
    key = r.RemoteAddr();
  }
  if (auto split = base::netip::SplitHostPort(key)) key = std::move(split->host);
  return credentialLimiter_.Allow(websec::ClientAddressKey(key));
}

PasswordHashingSlots::Slot& PasswordHashingSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // The slot held so far is released before the other's is taken, and the other is left empty so
    // it releases nothing later.
    reset();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void PasswordHashingSlots::Slot::reset() {
  // exchange clears owner_ before release is called, so a slot releases at most once.
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->release();
}

PasswordHashingSlots::Slot PasswordHashingSlots::Acquire(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  auto free = [this] { return free_ > 0; };
  // waiting_ counts callers blocked here for Waiting; it is decremented whether or not a slot was
  // won.
  ++waiting_;
  bool got = false;
  // The wait ends when a slot is free, when the context's stop is requested or when its deadline
  // passes; the last two return an empty Slot.
  if (auto deadline = ctx.Deadline()) {
    got = cv_.wait_until(lock, ctx.StopToken(), *deadline, free);
  } else {
    got = cv_.wait(lock, ctx.StopToken(), free);
  }
  --waiting_;
  if (!got) return Slot();
  // free_ is taken under the same lock the predicate was checked under, so two waiters cannot both
  // take the last slot.
  --free_;
  return Slot(this);
}

int PasswordHashingSlots::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void PasswordHashingSlots::release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  // Notifying after the lock is released lets the woken waiter take it at once; one freed slot
  // wakes one waiter.
  cv_.notify_one();
}

}  // namespace tavermoss::web
