// The gateway's transport to Stripe's API: form-encoded requests with the secret key, the
// pinned API version and an idempotency key, over the HTTPS client; answers read leniently
// (members the gateway does not use are ignored, an expandable member may be an
// identifier, an object or null).
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/http/client.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavermoss::commerce::stripe::detail {

inline constexpr std::string_view kAPIVersion = "2026-07-29.dahlia";
inline constexpr std::string_view kAPIRelease = "dahlia";
inline constexpr std::string_view kDefaultAPIBase = "https://api.stripe.com";

// Parameters in the order they are sent.
using Form = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded, every byte but the unreserved ones escaped.
std::string EncodeForm(const Form& form);

// A JSON object answer, decoded; an API error (payload APIError) when the text is not one.
base::Result<boost::json::object> DecodeObject(int status, std::string_view text);
// Stripe's error answer as an API error (payload APIError).
base::Error DecodeAPIError(int status, std::string_view text);

class API {
 public:
  API(std::string base, std::string secretKey, std::unique_ptr<base::http::Client> http)
      : base_(std::move(base)), key_(std::move(secretKey)), http_(std::move(http)) {}

  base::Result<boost::json::object> Post(const base::Context& ctx, std::string_view path, const Form& form,
                                         std::string_view idempotencyKey) const;
  base::Result<boost::json::object> Get(const base::Context& ctx, std::string_view path,
                                        const std::vector<std::string>& expand) const;

 private:
  base::Result<boost::json::object> send(const base::Context& ctx, base::http::ClientRequest request) const;

  std::string base_;
  std::string key_;
  std::unique_ptr<base::http::Client> http_;
};

// Lenient readers: a missing member, a null or a value of another type reads as empty,
// zero or false; Obj gives nullptr unless the member is an object.
std::string Str(const boost::json::object& o, std::string_view key);
std::int64_t Int(const boost::json::object& o, std::string_view key);
bool Bool(const boost::json::object& o, std::string_view key);
const boost::json::object* Obj(const boost::json::object& o, std::string_view key);
// An expandable member: its text when it is an identifier, its "id" when expanded, else "".
std::string ExpandableID(const boost::json::object& o, std::string_view key);

// "%w: reason" around ErrInvalidProviderState: an answer that fails a check.
base::Error ProviderState(std::string_view reason);

// The path segment escaped (identifiers are checked before, but never trusted in a path).
std::string Segment(std::string_view id);

}  // namespace tavermoss::commerce::stripe::detail
