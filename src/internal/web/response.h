// Prepared answers: every pre-rendered page, asset, static file and per-request rendered
// page is an immutableResponse, written by the request kit's writeStatus.
#pragma once

#include "base/error/error.h"
#include "vintra/component.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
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
// The same over the bytes of the pieces one after the other, taken in one pass.
std::string strongETag(std::span<const std::string_view> pieces);

// The only way to make an immutable response: the body is copied in and its strong ETag
// taken once.
immutableResponse newImmutable(std::string_view body, std::string contentType, std::string cache, bool noIndex);
// newImmutable of a body made for this answer alone: it is moved in, not copied.
immutableResponse ownedImmutable(std::string body, std::string contentType, std::string cache, bool noIndex);

// The size of the last rendering of one page, so that the next rendering starts in a
// buffer that seldom has to grow. Only a hint: requests of the page share it without a
// lock, and a wrong value costs a reallocation, never a wrong byte.
class renderSizeHint {
 public:
  // What to reserve: the last size and an eighth more, for pages that vary a little.
  std::size_t reserve() const {
    const std::size_t last = last_.load(std::memory_order_relaxed);
    return last + last / 8;
  }
  void record(std::size_t size) { last_.store(size, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> last_{0};
};

// Renders c with a fresh background context into memory. A failure drops the partial
// output and returns the error. An HTML page holding the account-navigation slot gets no
// ETag here: writeStatus takes it over the bytes it sends.
base::Result<immutableResponse> rendered(const vintra::Component& c, std::string contentType, std::string cache,
                                         bool noIndex);
// rendered into a buffer sized from hint, which then learns this rendering's size.
base::Result<immutableResponse> rendered(const vintra::Component& c, std::string contentType, std::string cache,
                                         bool noIndex, renderSizeHint& hint);

}  // namespace tavermoss::web
