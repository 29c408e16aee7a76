#include "internal/web/response.h"

#include "base/context/context.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "internal/site/chrome.h"
#include "vintra/sink.h"

#include <utility>

namespace tavermoss::web {

namespace {

std::string quotedHex(const base::Result<std::string>& digest) {
  // SHA-256 of bytes in memory cannot fail short of the library being unusable, in which
  // case no response could be made at all.
  return "\"" + (digest ? base::encoding::EncodeHex(*digest) : std::string()) + "\"";
}

base::Result<std::string> sha256Pieces(std::span<const std::string_view> pieces) {
  auto hasher = TM_TRY(base::crypto::Hasher::NewSha256());
  for (std::string_view piece : pieces) TM_TRY(hasher.Update(piece));
  return hasher.Finish();
}

base::Result<immutableResponse> renderInto(vintra::StringSink& sink, const vintra::Component& c,
                                           std::string contentType, std::string cache, bool noIndex) {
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

}  // namespace

std::string strongETag(std::string_view body) { return quotedHex(base::crypto::Sha256(body)); }

std::string strongETag(std::span<const std::string_view> pieces) { return quotedHex(sha256Pieces(pieces)); }

immutableResponse newImmutable(std::string_view body, std::string contentType, std::string cache, bool noIndex) {
  return ownedImmutable(std::string(body), std::move(contentType), std::move(cache), noIndex);
}

immutableResponse ownedImmutable(std::string body, std::string contentType, std::string cache, bool noIndex) {
  immutableResponse r;
  r.contentType = std::move(contentType);
  r.etag = strongETag(body);
  r.body = std::make_shared<const std::string>(std::move(body));
  r.cache = std::move(cache);
  r.noIndex = noIndex;
  return r;
}

base::Result<immutableResponse> rendered(const vintra::Component& c, std::string contentType, std::string cache,
                                         bool noIndex) {
  vintra::StringSink sink;
  return renderInto(sink, c, std::move(contentType), std::move(cache), noIndex);
}

base::Result<immutableResponse> rendered(const vintra::Component& c, std::string contentType, std::string cache,
                                         bool noIndex, renderSizeHint& hint) {
  vintra::StringSink sink(hint.reserve());
  auto r = renderInto(sink, c, std::move(contentType), std::move(cache), noIndex);
  if (r) hint.record(r->Body().size());
  return r;
}

}  // namespace tavermoss::web
