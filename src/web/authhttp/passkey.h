// The one JSON shape of the passkey pages: the begin answer the browser passes to its
// WebAuthn call, and the finish request it sends back.
#pragma once

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/http/request.h"
#include "base/http/response.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace tavermoss::authhttp {

inline constexpr base::ErrorCode ErrInvalidPasskeyCeremony{"authhttp: invalid passkey ceremony"};
inline constexpr base::ErrorCode ErrPasskeyMethod{"authhttp: passkey response requires POST"};
inline constexpr base::ErrorCode ErrPasskeyMediaType{"authhttp: passkey response requires application/json"};
inline constexpr base::ErrorCode ErrInvalidPasskeyResponse{"authhttp: invalid passkey response"};
inline constexpr base::ErrorCode ErrPasskeyTrailingData{"authhttp: passkey response contains trailing data"};

// The most bytes a finish body may have (160 KiB).
inline constexpr std::size_t kMaxPasskeyResponseBytes = 163840;
inline constexpr std::size_t kMinCeremonyTokenBytes = 32;
inline constexpr std::size_t kMaxCeremonyTokenBytes = 128;

// A begin step's answer, written as {"ceremony_token":…,"public_key":…,"expires_at":…}.
struct PasskeyBegin {
  std::string CeremonyToken;
  // The options object for the browser's WebAuthn call, as JSON text.
  std::string PublicKey;
  base::Time ExpiresAt{};
};

// Writes the begin answer: 200, no-store, "application/json; charset=utf-8", nosniff; the
// options re-emitted compactly with "<", ">" and "&" escaped; a line feed after the object.
// A token under 32 bytes, options that are empty or not JSON, or an unset expiry fail with
// ErrInvalidPasskeyCeremony and leave the response untouched. A write failure is returned.
base::Result<void> WritePasskeyBegin(base::http::ResponseWriter& w, const PasskeyBegin& begin);

// The same for any begin result with these three members (the passkey service's own).
template <class R>
requires requires(const R& r) {
  r.CeremonyToken;
  r.PublicKey;
  r.ExpiresAt;
}
base::Result<void> WritePasskeyBegin(base::http::ResponseWriter& w, const R& r) {
  return WritePasskeyBegin(w, PasskeyBegin{std::string(r.CeremonyToken), std::string(r.PublicKey), r.ExpiresAt});
}

// A finish request body: the ceremony token (trimmed, 32 to 128 bytes) and the credential
// as its JSON text (trimmed, valid JSON, at most 160 KiB).
struct PasskeyFinish {
  std::string CeremonyToken;
  std::string Credential;
};

// True when a finish step's ceremony token is 32 to 128 bytes and its credential is JSON of
// 1 byte to 160 KiB; the callers trim both first where their bodies allow surrounding blanks.
bool ValidFinishFields(std::string_view ceremonyToken, std::string_view credential);

// Reads a finish request: POST, a Content-Type of application/json (parameters allowed), a
// body of at most 160 KiB holding one object of exactly "ceremony_token" and "credential"
// (either may be absent, and then fails the checks on its value), and nothing after it but
// white space.
base::Result<PasskeyFinish> ReadPasskeyFinish(const base::http::Request& r);

// True when contentType is a well-formed media type (parameters allowed) whose type is
// application/json in any letter case.
bool IsJSONMediaType(std::string_view v);

}  // namespace tavermoss::authhttp
