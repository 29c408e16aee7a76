// URL references from configuration, Markdown links, metadata and request headers: the
// parser and the address rules must survive any bytes, and the rules must agree with each
// other on what they accept.
#include "base/url/rules.h"
#include "base/url/url.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace url = tavermoss::base::url;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);

  if (auto u = url::Parse(s)) {
    std::string written = u->String();
    (void)u->Hostname();
    (void)u->Port();
    (void)u->RequestURI();
    (void)url::Query(*u);
    // A reference that is its own canonical form parses back to the same fields.
    if (written == s) {
      auto again = url::Parse(written);
      if (!again || !(*again == *u)) std::abort();
    }
  }
  (void)url::ParseRequestURI(s);

  // Escaping round-trips every byte string.
  auto q = url::QueryUnescape(url::QueryEscape(s));
  if (!q || *q != s) std::abort();
  auto p = url::PathUnescape(url::PathEscape(s));
  if (!p || *p != s) std::abort();

  // Encoded values parse back to themselves.
  auto parsed = url::ParseQuery(s);
  if (url::ParseQuery(parsed.values.Encode()).values.map() != parsed.values.map()) std::abort();

  // A configured origin is exact again, and an Origin header equal to it passes.
  if (auto origin = url::ExactHTTPSOrigin(s)) {
    auto again = url::ExactHTTPSOrigin(*origin);
    if (!again || *again != *origin) std::abort();
    if (!url::SameOriginHeader(*origin, *origin)) std::abort();
    if (auto policy = url::NormalizePolicyURL(*origin + "/terms", *origin)) {
      auto twice = url::NormalizePolicyURL(*policy, *origin);
      if (!twice || *twice != *policy) std::abort();
    }
  }
  if (auto policy = url::NormalizePolicyURL(s, "https://Example.com")) {
    auto twice = url::NormalizePolicyURL(*policy, "https://Example.com");
    if (!twice || *twice != *policy) std::abort();
  }

  // A canonical essay address is also an acceptable project action and Markdown link.
  if (url::ValidWritingCanonical(s) && (!url::ValidProjectURL(s) || !url::SafeLink(s))) std::abort();
  (void)url::ExactRelyingPartyOrigin("app.test", s, true);
  return 0;
}
