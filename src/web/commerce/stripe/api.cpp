/*
 * Sends requests to the Stripe HTTP API and turns its answers into JSON objects or typed errors.
 * Post and Get build the request, with a percent-escaped form body or an expand query. send then
 * adds the authorization, API version and Accept headers and calls the HTTP client. A non-2xx
 * answer goes to DecodeAPIError and a 2xx answer goes to DecodeObject, and both read the body with
 * the same depth-limited parse. Str, Int, Bool, Obj and ExpandableID read fields leniently: they
 * return empty, zero, false or null when a key is missing or holds another type.
 */
#include "web/commerce/stripe/api.h"

#include "base/json/json.h"
#include "web/commerce/errors.h"
#include "web/commerce/stripe/service.h"

#include <fmt/format.h>

namespace tavermoss::commerce::stripe::detail {
namespace {

namespace json = boost::json;

// The deepest nesting the parser accepts in an answer.
constexpr int kMaxAnswerDepth = 32;

// These characters pass through unescaped. Every other byte is escaped, including space, which
// becomes %20 rather than '+'.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Each byte outside the unreserved set becomes '%' plus two uppercase hex digits, high nibble
// first. For example, space (0x20) becomes "%20", and each byte of a multibyte UTF-8 character is
// escaped on its own.
void escape(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
}

base::Error apiError(APIError e) {
  // A missing type falls back to "api_error". For example, status 402, type card_error, code c and
  // message m give "stripe: 402 card_error (c): m".
  std::string text = fmt::format("stripe: {} {}", e.Status, e.Type.empty() ? "api_error" : e.Type);
  if (!e.Code.empty()) text += " (" + e.Code + ")";
  if (!e.Message.empty()) text += ": " + e.Message;
  // The whole APIError is kept as the payload under ErrAPI, so callers can match the error and
  // read its fields.
  return base::Error::WithPayload(std::move(text), std::move(e), &ErrAPI);
}

// Read strictly, numbers included: each reads as the double nearest to its text.
std::optional<json::value> parse(std::string_view text) {
  // A parse failure or a body nested too deeply becomes nullopt, which callers treat as "not an
  // object".
  auto doc = base::json::Parse(text, {.maxDepth = kMaxAnswerDepth});
  if (!doc) return std::nullopt;
  return doc->Root();
}

}  // namespace

// Pairs are joined by '&' in their given order, and duplicate keys are kept, which the repeated
// expand[] entries in Get rely on. An empty form gives an empty string.
std::string EncodeForm(const Form& form) {
  std::string out;
  for (const auto& [key, value] : form) {
    if (!out.empty()) out.push_back('&');
    escape(out, key);
    out.push_back('=');
    escape(out, value);
  }
  return out;
}

// The error still matches ErrInvalidProviderState; only its text gains the reason after a colon.
base::Error ProviderState(std::string_view reason) {
  return base::Error::WrapText(base::Error(ErrInvalidProviderState),
                               std::string(ErrInvalidProviderState.Text()) + ": " + std::string(reason));
}

// Escaping makes '/' into %2F, so an ID cannot add path segments.
std::string Segment(std::string_view id) {
  std::string out;
  escape(out, id);
  return out;
}

// When the body does not parse or has no "error" object, only the status is kept, which gives
// "stripe: <status> api_error".
base::Error DecodeAPIError(int status, std::string_view text) {
  APIError e{.Status = status};
  if (auto v = parse(text); v && v->is_object()) {
    if (const json::object* err = Obj(v->as_object(), "error")) {
      e.Type = Str(*err, "type");
      e.Code = Str(*err, "code");
      e.Message = Str(*err, "message");
    }
  }
  return apiError(std::move(e));
}

base::Result<json::object> DecodeObject(int status, std::string_view text) {
  auto v = parse(text);
  if (!v || !v->is_object()) {
    // Even a 2xx answer fails as an ErrAPI error of type invalid_answer when its body is not an
    // object.
    return apiError(APIError{.Status = status, .Type = "invalid_answer", .Message = "answer is not a JSON object"});
  }
  return std::move(v->as_object());
}

base::Result<json::object> API::Post(const base::Context& ctx, std::string_view path, const Form& form,
                                     std::string_view idempotencyKey) const {
  base::http::ClientRequest request{.Method = "POST", .URL = base_ + std::string(path)};
  request.Headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // An empty key sends no Idempotency-Key header at all.
  if (!idempotencyKey.empty()) request.Headers.emplace_back("Idempotency-Key", std::string(idempotencyKey));
  request.Body = EncodeForm(form);
  return send(ctx, std::move(request));
}

base::Result<json::object> API::Get(const base::Context& ctx, std::string_view path,
                                    const std::vector<std::string>& expand) const {
  Form query;
  // Each expansion becomes its own expand[] pair, which is sent as expand%5B%5D=value.
  for (const auto& e : expand) query.emplace_back("expand[]", e);
  std::string url = base_ + std::string(path);
  // When nothing is expanded, the URL gets no '?'.
  if (!query.empty()) url += "?" + EncodeForm(query);
  return send(ctx, base::http::ClientRequest{.Method = "GET", .URL = std::move(url)});
}

base::Result<json::object> API::send(const base::Context& ctx, base::http::ClientRequest request) const {
  // The key travels only here, in the Authorization header; the client never prints headers.
  request.Headers.emplace_back("Authorization", "Bearer " + key_);
  request.Headers.emplace_back("Stripe-Version", std::string(kAPIVersion));
  request.Headers.emplace_back("Accept", "application/json");
  auto response = http_->Do(ctx, request);
  if (!response) return response.error();
  // Transport failures are returned unchanged, and only statuses 200 to 299 count as success.
  if (response->Status < 200 || response->Status > 299) return DecodeAPIError(response->Status, response->Body);
  return DecodeObject(response->Status, response->Body);
}

std::string Str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->as_string());
}

std::int64_t Int(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  // Only values stored as int64 are read; a fraction, a value held as uint64 or a missing key all
  // give 0, which cannot be told apart from a real 0.
  if (v->is_int64()) return v->as_int64();
  return 0;
}

bool Bool(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  // Only a literal JSON true gives true.
  return v != nullptr && v->is_bool() && v->as_bool();
}

const json::object* Obj(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}

// An expandable field holds either a bare ID string or the expanded object with its own "id"; both
// give the ID, and anything else gives an empty string.
std::string ExpandableID(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return {};
  if (v->is_string()) return std::string(v->as_string());
  if (v->is_object()) return Str(v->as_object(), "id");
  return {};
}

}  // namespace tavermoss::commerce::stripe::detail
