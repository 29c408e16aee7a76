/*
 * Table tests for the address rules in rules.h. Each one feeds literal inputs to a single rule and
 * checks its verdict, and for the rules that return Result, also the error code. Accepted forms
 * come with their expected normalised text. Refusals are picked to reach one check each: scheme,
 * host, user information, path, bare query or fragment markers, port spelling, bracketed hosts and
 * length bounds. Length cases join a fixed prefix and a run of 'a' so the total lands exactly on
 * or one past a limit.
 */
#include "base/url/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavermoss::base::url {
namespace {

TEST(ExactHTTPSOrigin, AcceptsAndDropsOneTrailingSlash) {
  // The output keeps the input's spelling, an upper-case scheme and host included; only one
  // trailing slash goes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://example.com", "https://example.com"},        {"https://example.com/", "https://example.com"},
      {"HTTPS://Example.com", "HTTPS://Example.com"},        {"https://localhost:8443", "https://localhost:8443"},
      {"https://app.test:65535/", "https://app.test:65535"}, {"https://[::1]:8443", "https://[::1]:8443"},
  };
  for (const auto& [in, want] : cases) {
    auto r = ExactHTTPSOrigin(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, want);
  }
}

TEST(ExactHTTPSOrigin, Refuses) {
  for (const char* in : {
           "",
           "example.com",
           " https://example.com",
           "http://example.com",
           "https:example.com",
           "https://",
           "https:///",
           "https://example.com/news",
           "https://example.com//",
           "https://example.com?x=1",
           "https://example.com?",
           "https://example.com/?",
           "https://example.com#",
           "https://example.com#top",
           "https://user@example.com",
           "https://user:pw@example.com",
           // Ports a browser never sends in an Origin.
           "https://example.com:",
           "https://example.com:0",
           "https://example.com:08443",
           "https://example.com:65536",
           "https://example.com:443",
           // Bracketed hosts must be IPv6 addresses without a zone.
           "https://[zz]",
           "https://[1.2.3.4]",
           "https://[fe80::1%25eth0]",
       }) {
    auto r = ExactHTTPSOrigin(in);
    ASSERT_FALSE(r) << in;
    // Is compares the error code, not the message text.
    EXPECT_TRUE(r.error().Is(ErrNotExactHTTPSOrigin));
  }
}

TEST(SameOriginHeader, MatchesSchemeAndHostOnly) {
  const std::string origin = "https://example.com";
  struct Case {
    std::string header;
    bool want;
  };
  // The header's host keeps its port and is compared ignoring case, so only the first two rows
  // match. "null" has no scheme, and a host with a space does not parse.
  const std::vector<Case> cases = {
      {"https://example.com", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"https://example.com:8443", false},
      {"https://example.com/", false},
      {"https://example.com/x", false},
      {"https://example.com?", false},
      {"https://example.com#", false},
      {"https://user@example.com", false},
      {"http://example.com", false},
      {"https://evil.example", false},
      {"https://example.com.evil.example", false},
      {"null", false},
      {"", false},
      {"https:example.com", false},
      {"https://exa mple.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameOriginHeader(c.header, origin), c.want) << c.header;
  }
  // With a port in the public origin, the header must carry the same port; a header without it
  // names a different origin.
  EXPECT_TRUE(SameOriginHeader("https://localhost:8443", "https://localhost:8443"));
  EXPECT_FALSE(SameOriginHeader("https://localhost", "https://localhost:8443"));
}

TEST(SameOriginHeader, PublicOriginMustBeBareSchemeAndHost) {
  // Each public origin either carries something beyond scheme and host or does not parse (":bad"
  // starts with a colon), so no header matches it, not even the same text.
  for (const char* publicOrigin : {"https://example.com/", "example.com", "https://user@example.com",
                                   "https://example.com?", "https://example.com#", ":bad"}) {
    EXPECT_FALSE(SameOriginHeader("https://example.com", publicOrigin)) << publicOrigin;
    EXPECT_FALSE(SameOriginHeader(publicOrigin, publicOrigin)) << publicOrigin;
  }
}

TEST(NormalizePolicyURL, RewritesSchemeAndHostAsTheOriginWritesThem) {
  // The capital E of the origin is written into every result, whatever case the input used for its
  // scheme or host.
  const std::string origin = "https://Example.com";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://example.com/policies/terms/", "https://Example.com/policies/terms/"},
      {"https://EXAMPLE.COM/terms", "https://Example.com/terms"},
      {"HTTPS://example.com/terms", "https://Example.com/terms"},
      {"https://example.com/a%20b", "https://Example.com/a%20b"},
      {"https://example.com/", "https://Example.com/"},
  };
  // "%20" is already the standard escape of a space, so "/a%20b" counts as written in standard
  // form and passes unchanged.
  for (const auto& [in, want] : cases) {
    auto r = NormalizePolicyURL(in, origin);
    ASSERT_TRUE(r) << in << ": " << r.error().Message();
    EXPECT_EQ(*r, want);
  }
  EXPECT_EQ(*NormalizePolicyURL("https://localhost:8443/t", "https://localhost:8443"), "https://localhost:8443/t");
}

TEST(NormalizePolicyURL, RefusesInvalidBeforeForeign) {
  const std::string origin = "https://example.com";
  for (const std::string& in : std::vector<std::string>{
           "",
           "/terms",
           "http://example.com/terms",
           "https://example.com",
           "https://example.com?x",
           "https://example.com/terms?x=1",
           "https://example.com/terms?",
           "https://example.com/terms#",
           "https://example.com/terms#top",
           "https://user@example.com/terms",
           "https://example.com/%74erms",
           "https://example.com/a b",
           "https://example.com/%2F",
           "https://example.com/%zz",
           "mailto:a@example.com",
           "https://example.com/" + std::string(2029, 'a'),
       }) {
    // The last input is the 20-byte prefix plus 2029 bytes, 2049 in all, one past the limit.
    auto r = NormalizePolicyURL(in, origin);
    ASSERT_FALSE(r) << in;
    EXPECT_TRUE(r.error().Is(ErrPolicyURLInvalid)) << in;
  }
  // 2048 bytes exactly is within the bound.
  EXPECT_TRUE(NormalizePolicyURL("https://example.com/" + std::string(2028, 'a'), origin));

  // These pass every URL check but name another host or add a port, so the origin comparison
  // refuses them.
  for (const std::string& in : std::vector<std::string>{"https://other.example/terms", "https://example.com:8443/terms",
                                                        "https://example.com.evil.example/terms"}) {
    auto r = NormalizePolicyURL(in, origin);
    ASSERT_FALSE(r) << in;
    EXPECT_TRUE(r.error().Is(ErrPolicyURLForeignOrigin)) << in;
  }
  // An origin that fails to parse also yields ErrPolicyURLForeignOrigin, not ErrPolicyURLInvalid.
  EXPECT_TRUE(NormalizePolicyURL("https://example.com/terms", ":bad").error().Is(ErrPolicyURLForeignOrigin));
}

TEST(ValidProjectURL, Table) {
  struct Case {
    std::string in;
    bool want;
  };
  const std::vector<Case> cases = {
      {"https://example.com/x#frag", true},
      {"https://example.com", true},
      {"https://example.com/docs?page=2", true},
      {"https://example.com/a(b)", true},
      {"/projects/", true},
      {"/x?q=1#f", true},
      {"", false},
      {"http://example.com/", false},
      {"//example.com/x", false},
      {"///x", false},
      {"projects/", false},
      {"?q=1", false},
      {"#top", false},
      {"https://user@example.com/", false},
      {"HTTPS://example.com/", false},
      {"https:/x", false},
      {"https:x", false},
      {"mailto:jo@example.com", false},
      {"/a b", false},
      {"/x\\y", false},
      {"/x\ny", false},
      {std::string("/x\0y", 4), false},
      {"https://example.com/#", false},
      {"/%2F/evil.example", false},
      {"/" + std::string(2047, 'a'), true},
      {"/" + std::string(2048, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidProjectURL(c.in), c.want) << c.in;
}

TEST(ValidWritingCanonical, Table) {
  struct Case {
    std::string in;
    bool want;
  };
  const std::vector<Case> cases = {
      {"https://blog.example/essay/", true},
      {"https://blog.example/essay?ref=mirror", true},
      {"https://blog.example/essay#part-2", false},
      {"https://blog.example/essay#", false},
      {"HTTPS://blog.example/essay/", false},
      {"http://blog.example/essay/", false},
      {"https://user@blog.example/", false},
      {"https:///essay", false},
      {"/essay", false},
      {"https://blog.example/a b", false},
      {"https://blog.example/a\\b", false},
      {"", false},
      {"https://blog.example/" + std::string(2027, 'a'), true},
      {"https://blog.example/" + std::string(2028, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidWritingCanonical(c.in), c.want) << c.in;
}

TEST(SafeLink, Table) {
  struct Case {
    std::string in;
    bool want;
  };
  // "#a b" passes because nothing after "#" is checked, and "/%zz" is refused because it does not
  // parse. "javascript:" and "data:" fail, in any letter case, for having a scheme other than the
  // three allowed. "/" plus 4095 bytes is exactly 4096.
  const std::vector<Case> cases = {
      {"#section", true},
      {"#a b", true},
      {"/news/", true},
      {"/x?y=1#z", true},
      {"https://example.com", true},
      {"HTTPS://example.com/x", true},
      {"http://example.com/x", true},
      {"mailto:jo@example.com", true},
      {"MAILTO:jo@example.com", true},
      {"#", false},
      {"", false},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {"data:text/html,x", false},
      {"ftp://example.com/", false},
      {"//evil.example", false},
      {"news/", false},
      {"?q=1", false},
      {"jo@example.com", false},
      {"mailto:", false},
      {"mailto:/jo", false},
      {"mailto://jo@example.com", false},
      {"mailto:jo@example.com?subject=x", false},
      {"mailto:jo@example.com?", false},
      {"mailto:jo@example.com#x", false},
      {"https://user:pw@example.com/", false},
      {"http:///x", false},
      {"https:x", false},
      {"/x\\y", false},
      {"/x\ry", false},
      {"/%zz", false},
      {"/" + std::string(4095, 'a'), true},
      {"/" + std::string(4096, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeLink(c.in), c.want) << c.in;
}

// Rows vary one input at a time: a path, query or fragment marker, user information, scheme, host
// case and then the port rules for development hosts.
TEST(ExactRelyingPartyOrigin, Table) {
  struct Case {
    std::string rpID;
    std::string origin;
    bool dev;
    bool want;
  };
  // A port passes only with dev set, an rpID of "localhost" or one ending in ".test", and a
  // canonical number other than 443. "example.com:8443" fails even with dev set.
  const std::vector<Case> cases = {
      {"example.com", "https://example.com", false, true},
      {"example.com", "https://example.com", true, true},
      {"example.com", "https://example.com/", false, false},
      {"example.com", "https://example.com/x", false, false},
      {"example.com", "https://example.com?", false, false},
      {"example.com", "https://example.com#", false, false},
      {"example.com", "https://user@example.com", false, false},
      {"example.com", "http://example.com", false, false},
      {"example.com", "https://EXAMPLE.com", false, false},
      {"example.com", "https://example.com:443", true, false},
      {"example.com", "https://example.com:8443", true, false},
      {"example.com", "https://other.example", false, false},
      {"app.test", "https://app.test", false, true},
      {"app.test", "https://app.test:8443", true, true},
      {"app.test", "https://app.test:8443", false, false},
      {"app.test", "https://app.test:443", true, false},
      {"app.test", "https://app.test:08443", true, false},
      {"app.test", "https://app.test:0", true, false},
      {"app.test", "https://app.test:65535", true, true},
      {"app.test", "https://app.test:65536", true, false},
      {"app.test", "https://app.test:", true, false},
      {"app.test", "https://app.test:8443/", true, false},
      {"localhost", "https://localhost:3000", true, true},
      {"localhost", "https://localhost:3000", false, false},
  };
  for (const auto& c : cases) {
    // The message names all three inputs, so a failing row can be told apart.
    EXPECT_EQ(ExactRelyingPartyOrigin(c.rpID, c.origin, c.dev), c.want) << c.rpID << " " << c.origin << " " << c.dev;
  }
}

}  // namespace
}  // namespace tavermoss::base::url
