// safeLink answers the common shapes of an address without parsing it; its verdict must be
// the full parse's for every address. The addresses below are the shapes the scan recognises
// with every byte put in, and put in place of, every position: a byte the scan misjudges in
// any part of any shape (scheme, authority, port, path, query, fragment) shows up here.
#include "internal/content/markdown.h"
#include "internal/content/markdown_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavermoss::content {
namespace {

void expectSameVerdict(const std::string& address) {
  EXPECT_EQ(safeLink(address), safeLinkByParse(address)) << ::testing::PrintToString(address);
}

TEST(SafeLinkScan, AgreesWithTheParseOnEveryByteInEveryPosition) {
  const std::vector<std::string> shapes = {
      "/a/b?c=d#e",
      "/",
      "/%41%2f",
      "https://example.org:8080/p?q#f",
      "HTTP://h",
      "http://a.b-c_d~e/",
      "https://127.0.0.1/x",
      "mailto:ada@example.org",
      "MAILTO:a",
      "#x",
  };
  for (const std::string& shape : shapes) {
    expectSameVerdict(shape);
    for (std::size_t at = 0; at <= shape.size(); ++at) {
      for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        std::string inserted = shape;
        inserted.insert(at, 1, c);
        expectSameVerdict(inserted);
        if (at < shape.size()) {
          std::string replaced = shape;
          replaced[at] = c;
          expectSameVerdict(replaced);
        }
      }
    }
  }
}

TEST(SafeLinkScan, AgreesWithTheParseOnAddressesNearTheRule) {
  const std::vector<std::string> addresses = {
      // Percent escapes, well-formed or not, in each part.
      "/%", "/%4", "/%zz", "/%00", "/%%41", "/a?%4", "/a#%G0", "/a#b%2", "https://h/%e2%82%ac", "https://h%41/",
      "https://h:80%41/", "mailto:a%40b", "mailto:a%4",
      // Fragments and queries.
      "/a#b#c", "/a?b?c", "/a#b?c", "/?", "/#", "https://h#", "https://h?", "https://h/#a#b",
      // Hosts and ports.
      "https://", "https:///", "https://:80/", "https://h:", "https://h:x/", "https://h:80:90/",
      "https://h:99999999999999999999/", "https://@h/", "https://u@h/", "https://u:p@h/", "https://h@/",
      "https://[::1]/", "https://[v1.x]/", "https://[::1", "https://ex ample.org/", "https://exämple.org/",
      "https://h!$&'()*+,;=/", "https://h.", "https://-", "https://999.1.1.1/", "https://1.2.3.4.5/", "http:/h",
      "http:h", "https:", "https:/", "HtTpS://h",
      // Paths.
      "//", "//h", "///", "/a//b", "/a b", "/Über uns", "/a[b]", "/a]", "/[", "/a\\b", "/a\tb", std::string("/a\0b", 4),
      "/a\x7f", "/\xff", "/\xc3\xbc",
      // mailto in every form.
      "mailto:", "mailto:/a", "mailto://a", "mailto:a?b", "mailto:a#b", "mailto:a/b", "mailto:a:b", "mailto:a[b]",
      "mailto:a b", "mailto:ä",
      // Other schemes and no scheme.
      "javascript:alert(1)", "ftp://h/", "h", "h/", "./h", "?q", "1http://h", "ht tp://h", "-:x", "a:",
      // Length.
      "/" + std::string(4095, 'a'), "/" + std::string(4096, 'a'), "https://h/" + std::string(4086, 'a'),
      "https://h/" + std::string(4087, 'a'), ""};
  for (const std::string& address : addresses) expectSameVerdict(address);
}

}  // namespace
}  // namespace tavermoss::content
