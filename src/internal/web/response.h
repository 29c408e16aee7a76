// Prepared answers: every pre-rendered page, asset, static file and per-request rendered
// page is an immutableResponse, written by the request kit's writeStatus.
#pragma once

#include "base/error/error.h"
#include "vintra/component.h"

#include <memory>
#include <string>
#include <string_view>

namespace tavermoss::web {

// Copies share the body bytes, which never change once made.
struct immutableResponse {
  std::string contentType{};
  std::shared_ptr<const std::string> body{};
  // A double quote, the lower-case hex SHA-256 of the body, a double quote.
  std::string etag{};
  std::string cache{};
  bool noIndex = false;

  std::string_view Body() const { return body ? std::string_view(*body) : std::string_view(); }
};

// A double quote, the lower-case hex SHA-256 of body, a double quote.
std::string strongETag(std::string_view body);

// The only way to make an immutable response: the body is copied in and its strong ETag
// taken once.
immutableResponse newImmutable(std::string_view body, std::string contentType, std::string cache, bool noIndex);

// Renders c with a fresh background context into memory. A failure drops the partial
// output and returns the error. An HTML page holding the account-navigation slot gets no
// ETag here: writeStatus takes it over the bytes it sends.
base::Result<immutableResponse> rendered(const vintra::Component& c, std::string contentType, std::string cache,
                                         bool noIndex);

}  // namespace tavermoss::web
