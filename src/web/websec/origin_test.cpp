/*
 * Table-driven test of SameOrigin, which takes a request and a configured public origin and gives
 * a pass/fail verdict. Each Case row sets the method, optional Sec-Fetch-Site and Origin headers,
 * the expected verdict and, if needed, a public origin other than kPublic. The loop builds a fresh
 * request for each row and labels every assertion with the row name.
 */
#include "web/websec/origin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavermoss::websec {
namespace {

constexpr std::string_view kPublic = "https://studio.example";

// A nullopt header means the header is left off entirely, which is different from sending it with
// an empty value.
struct Case {
  const char* name;
  const char* method;
  std::optional<std::string> site;
  std::optional<std::string> origin;
  bool want;
  // The default member initializer lets most rows leave this out. The last rows set it to check a
  // trailing slash, an explicit port and a value that is not a URL.
  std::string_view publicOrigin = kPublic;
};

// The rows expect that a cross-site or same-site Sec-Fetch-Site fails even when Origin matches.
// With neither header, only GET, HEAD and OPTIONS pass. Origin must match apart from case and
// surrounding spaces, so any extra port, path, query, fragment, user info, other scheme, "null" or
// suffix host fails.
TEST(SameOrigin, Table) {
  const Case cases[] = {
      {"cross-site with matching origin", "POST", "cross-site", "https://studio.example", false},
      {"same-site with matching origin", "POST", "same-site", "https://studio.example", false},
      {"same-origin any case", "POST", "Same-Origin", std::nullopt, true},
      {"none passes without origin", "POST", " none ", std::nullopt, true},
      {"post with neither header", "POST", std::nullopt, std::nullopt, false},
      {"get with neither header", "GET", std::nullopt, std::nullopt, true},
      {"head with neither header", "HEAD", std::nullopt, std::nullopt, true},
      {"options with neither header", "OPTIONS", std::nullopt, std::nullopt, true},
      {"put with neither header", "PUT", std::nullopt, std::nullopt, false},
      {"post with matching origin only", "POST", std::nullopt, "https://studio.example", true},
      {"origin differs in case only", "POST", std::nullopt, "HTTPS://Studio.EXAMPLE", true},
      {"origin with surrounding space", "POST", "same-origin", "  https://studio.example ", true},
      {"origin with another port", "POST", std::nullopt, "https://studio.example:8443", false},
      {"origin with a path", "POST", std::nullopt, "https://studio.example/", false},
      {"origin with a query", "POST", std::nullopt, "https://studio.example?", false},
      {"origin with a fragment", "POST", std::nullopt, "https://studio.example#", false},
      {"origin with user info", "POST", std::nullopt, "https://u@studio.example", false},
      {"origin of another scheme", "POST", std::nullopt, "http://studio.example", false},
      {"origin null", "POST", "same-origin", "null", false},
      {"get with foreign origin", "GET", std::nullopt, "https://evil.example", false},
      {"same-origin site but foreign origin", "POST", "same-origin", "https://evil.example", false},
      {"suffix host", "POST", std::nullopt, "https://studio.example.evil", false},
      {"public origin with trailing slash", "POST", std::nullopt, "https://studio.example", false,
       "https://studio.example/"},
      {"public origin with trailing slash, no origin header", "POST", "same-origin", std::nullopt, true,
       "https://studio.example/"},
      {"public origin with a port matches exactly", "POST", std::nullopt, "http://127.0.0.1:8080", true,
       "http://127.0.0.1:8080"},
      {"public origin that is not a URL", "POST", std::nullopt, "https://studio.example", false, "studio.example"},
  };
  for (const Case& c : cases) {
    auto r = base::http::Request::New(c.method, "/account/login");
    // ASSERT rather than EXPECT, because dereferencing a failed request below would be invalid.
    ASSERT_TRUE(r) << c.name;
    // Headers are set only when present, so each row controls whether the header exists.
    if (c.site) r->Header().Set("Sec-Fetch-Site", *c.site);
    if (c.origin) r->Header().Set("Origin", *c.origin);
    EXPECT_EQ(SameOrigin(*r, c.publicOrigin), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tavermoss::websec
