/*
 * Holds the JSON wire format of the passkey pages. IsJSONMediaType parses a Content-Type value.
 * WritePasskeyBegin validates and encodes the begin answer before touching the response.
 * ReadPasskeyFinish checks method, media type, body size, object shape, trailing data and field
 * rules in that order. Each failure maps to its own error code, so the earliest failing check
 * decides which error the caller sees.
 */
#include "web/authhttp/passkey.h"

#include "base/http/header.h"
#include "base/json/json.h"
#include "base/text/text.h"
#include "base/timefmt/timefmt.h"

#include <set>

namespace tavermoss::authhttp {
namespace {

namespace http = base::http;

// Strips only spaces and tabs; other whitespace stays and fails later parsing.
std::string_view trimLeftSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Advances s past the longest run of token characters and returns that run; it is empty when s
// starts with something else.
std::string_view consumeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && http::IsTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A parameter value: a token or a quoted string; false when neither is there.
bool consumeValue(std::string_view& s) {
  if (s.empty()) return false;
  if (s.front() != '"') return !consumeToken(s).empty();
  // A backslash skips the next character, so "a\"b" is one value. A raw CR or LF, a trailing
  // backslash or a missing closing quote fails.
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\r' || c == '\n') return false;
    if (c == '\\') {
      if (i + 1 == s.size()) return false;
      ++i;
    }
  }
  return false;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change; other bytes are kept.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool IsJSONMediaType(std::string_view v) {
  // Splits at the first ';'. The type part is trimmed, and the parameters keep their leading ';'
  // for the loop.
  std::size_t semi = v.find(';');
  std::string_view type = base::text::TrimSpace(v.substr(0, semi));
  std::string_view params = semi == std::string_view::npos ? std::string_view{} : v.substr(semi);

  std::string_view rest = type;
  std::string_view major = consumeToken(rest);
  // "/json" fails on an empty major type, and "application/" fails on an empty minor one.
  if (major.empty() || rest.empty() || rest.front() != '/') return false;
  rest.remove_prefix(1);
  std::string_view minor = consumeToken(rest);
  // "application/json x" leaves " x" after the subtype and fails.
  if (minor.empty() || !rest.empty()) return false;

  // Parameters: "; key=value" pairs; a repeated key or any other text is malformed; one
  // trailing ";" is tolerated.
  std::set<std::string> keys;
  while (true) {
    params = trimLeftSpace(params);
    if (params.empty()) break;
    if (params.front() != ';') return false;
    std::string_view p = trimLeftSpace(params.substr(1));
    // "application/json;" ends here. "application/json;;" reaches an empty key instead and fails.
    if (p.empty()) break;  // trailing semicolon
    std::string_view key = consumeToken(p);
    if (key.empty()) return false;
    p = trimLeftSpace(p);
    if (p.empty() || p.front() != '=') return false;
    p = trimLeftSpace(p.substr(1));
    if (!consumeValue(p)) return false;
    // Keys are compared in lower case, so "a=1; A=2" counts as a repeat.
    if (!keys.insert(lowerASCII(key)).second) return false;
    params = p;
  }
  // The type is compared only after the whole value parses, so "text/json" and
  // "application/webauthn+json" fail here.
  return lowerASCII(major) == "application" && lowerASCII(minor) == "json";
}

base::Result<void> WritePasskeyBegin(http::ResponseWriter& w, const PasskeyBegin& begin) {
  // An unset expiry is base::Time{}.
  if (begin.CeremonyToken.size() < kMinCeremonyTokenBytes || begin.PublicKey.empty() ||
      !base::json::Valid(begin.PublicKey) || begin.ExpiresAt == base::Time{}) {
    return ErrInvalidPasskeyCeremony;
  }
  // Encoded before any header is touched, so a failure leaves the response as it was.
  base::json::Writer out;
  // RawValue re-emits the options compactly and escapes '<', '>' and '&', as the begin test shows.
  out.BeginObject()
      .StringMember("ceremony_token", begin.CeremonyToken)
      .Key("public_key")
      .RawValue(begin.PublicKey)
      .StringMember("expires_at", base::timefmt::FormatRFC3339Nano(begin.ExpiresAt))
      .EndObject();
  auto encoded = out.Take();
  if (!encoded) return base::Wrap(encoded.error(), "authhttp: encode passkey ceremony");
  std::string body = std::move(*encoded);
  body.push_back('\n');

  http::Header& h = w.Header();
  // Set replaces any earlier value, such as a Content-Type already placed on the writer.
  h.Set("Cache-Control", "no-store");
  h.Set("Content-Type", "application/json; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  // A write failure comes back to the caller as is.
  return w.Write(body);
}

base::Result<PasskeyFinish> ReadPasskeyFinish(const http::Request& r) {
  if (r.Method() != "POST") return ErrPasskeyMethod;
  // Only the first Content-Type value is checked.
  const auto contentTypes = r.Header().Values("Content-Type");
  if (contentTypes.empty() || !IsJSONMediaType(contentTypes.front())) return ErrPasskeyMediaType;

  auto body = r.ReadBody();
  // A failed read, for example from the request's body limit, is reported like an oversized body.
  if (!body || body->size() > kMaxPasskeyResponseBytes) return ErrInvalidPasskeyResponse;

  // Parses the first JSON value and remembers whether anything follows, so trailing data is judged
  // only after the object passes.
  auto doc = base::json::ParseFirst(*body);
  if (!doc) return ErrInvalidPasskeyResponse;
  std::string token;
  std::string credential;
  base::json::ObjectReader reader = doc->Object();
  // An extra or repeated key fails Finish. An absent key leaves its string empty, which
  // ValidFinishFields then rejects.
  reader.String("ceremony_token", token).Raw("credential", credential);
  if (!reader.Finish()) return ErrInvalidPasskeyResponse;
  if (doc->HasTrailingData()) return ErrPasskeyTrailingData;

  PasskeyFinish out;
  // Trimming comes before the length check: "  " plus 31 bytes plus "  " still fails.
  out.CeremonyToken = std::string(base::text::TrimSpace(token));
  out.Credential = std::string(base::text::TrimSpace(credential));
  if (!ValidFinishFields(out.CeremonyToken, out.Credential)) return ErrInvalidPasskeyResponse;
  return out;
}

bool ValidFinishFields(std::string_view ceremonyToken, std::string_view credential) {
  // The credential bound matches the body bound, so a credential that fits in an accepted body
  // always passes the size test.
  return ceremonyToken.size() >= kMinCeremonyTokenBytes && ceremonyToken.size() <= kMaxCeremonyTokenBytes &&
         !credential.empty() && credential.size() <= kMaxPasskeyResponseBytes && base::json::Valid(credential);
}

}  // namespace tavermoss::authhttp
