#include "internal/web/response.h"

#include "base/context/context.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "internal/site/chrome.h"
#include "vintra/sink.h"

#include <utility>

namespace tavermoss::web {

std::string strongETag(std::string_view body) {
  // SHA-256 of bytes in memory cannot fail short of the library being unusable, in which
  // case no response could be made at all.
  auto digest = base::crypto::Sha256(body);
  return "\"" + (digest ? base::encoding::EncodeHex(*digest) : std::string()) + "\"";
}

immutableResponse newImmutable(std::string_view body, std::string contentType, std::string cache, bool noIndex) {
  immutableResponse r;
  r.contentType = std::move(contentType);
  r.body = std::make_shared<const std::string>(body);
  r.etag = strongETag(body);
  r.cache = std::move(cache);
  r.noIndex = noIndex;
  return r;
}

base::Result<immutableResponse> rendered(const vintra::Component& c, std::string contentType, std::string cache,
                                         bool noIndex) {
  vintra::StringSink sink;
  TM_TRY(vintra::Render(base::Context::Background(), sink, c));
  immutableResponse r;
  r.contentType = std::move(contentType);
  r.cache = std::move(cache);
  r.noIndex = noIndex;
  std::string body = sink.Take();
  // A page with the account-navigation slot is spliced on every answer and its ETag taken
  // over the spliced bytes (writeStatus); hashing it here as well would be wasted work on
  // every per-request page.
  if (!r.contentType.starts_with("text/html") || body.find(site::kAccountNavigationStart) == std::string::npos) {
    r.etag = strongETag(body);
  }
  r.body = std::make_shared<const std::string>(std::move(body));
  return r;
}

}  // namespace tavermoss::web
