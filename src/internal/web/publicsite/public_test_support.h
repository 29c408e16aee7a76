// Helpers of the public site's tests: serving one request through a handler, and the
// independent checks of the discovery documents (the Atom feed's required elements read
// with pugixml, the sitemap validated against the Sitemaps 0.9 schema with xmllint).
#pragma once

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/timefmt/timefmt.h"
#include "internal/web/handler.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavermoss::web::publictest {

struct Response {
  int status = 0;
  http::Header header;
  std::string body;
};

inline Response Serve(Handler& h, std::string_view method, std::string_view target,
                      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  auto r = http::Request::New(method, target);
  EXPECT_TRUE(r) << target;
  if (!r) return {};
  for (const auto& [k, v] : headers) r->Header().Set(k, v);
  http::ResponseRecorder rec;
  h.ServeHTTP(rec, *r);
  return {rec.Code(), rec.SentHeader(), rec.Body()};
}

inline std::string QuotedSha256(std::string_view body) {
  return "\"" + base::encoding::EncodeHex(*base::crypto::Sha256(body)) + "\"";
}

// Whether a text is an RFC 3339 date-time.
inline bool IsRFC3339(std::string_view s) { return static_cast<bool>(base::timefmt::ParseRFC3339(s)); }

// What RFC 4287 requires of a feed and its entries that this site's feed must show: one
// id, title and updated each, identifiers and links that are absolute addresses, times in
// RFC 3339. Returns the entries' ids in document order.
inline std::vector<std::string> CheckAtomFeed(const std::string& xml) {
  std::vector<std::string> ids;
  pugi::xml_document doc;
  const auto parsed = doc.load_buffer(xml.data(), xml.size());
  EXPECT_TRUE(parsed) << parsed.description();
  const pugi::xml_node feed = doc.document_element();
  EXPECT_STREQ(feed.name(), "feed");
  EXPECT_STREQ(feed.attribute("xmlns").value(), "http://www.w3.org/2005/Atom");
  auto one = [](const pugi::xml_node& n, const char* name) {
    std::size_t count = 0;
    for (const auto& c : n.children(name)) {
      (void)c;
      ++count;
    }
    EXPECT_EQ(count, 1u) << n.name() << "/" << name;
    return n.child(name);
  };
  auto absolute = [](std::string_view url) {
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_EQ(url.find(' '), std::string_view::npos) << url;
  };
  absolute(one(feed, "id").text().get());
  EXPECT_NE(std::string(one(feed, "title").text().get()), "");
  EXPECT_TRUE(IsRFC3339(one(feed, "updated").text().get()));
  EXPECT_NE(std::string(feed.child("author").child("name").text().get()), "");
  for (const auto& l : feed.children("link")) absolute(l.attribute("href").value());
  for (const auto& e : feed.children("entry")) {
    const std::string id = one(e, "id").text().get();
    absolute(id);
    ids.push_back(id);
    EXPECT_NE(std::string(one(e, "title").text().get()), "");
    const std::string updated = one(e, "updated").text().get();
    EXPECT_TRUE(IsRFC3339(updated)) << updated;
    EXPECT_EQ(std::string(e.child("published").text().get()), updated);
    for (const auto& l : e.children("link")) absolute(l.attribute("href").value());
    EXPECT_STREQ(e.child("summary").attribute("type").value(), "text");
  }
  return ids;
}

// The locations of a sitemap, in document order.
inline std::vector<std::string> SitemapLocations(const std::string& xml) {
  std::vector<std::string> out;
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_buffer(xml.data(), xml.size()));
  for (const auto& u : doc.document_element().children("url")) out.emplace_back(u.child("loc").text().get());
  return out;
}

// Validates a sitemap against the Sitemaps 0.9 schema with xmllint; the error output on failure.
inline std::string SitemapSchemaErrors(const std::string& xml) {
  const char* env = std::getenv("TAVERMOSS_TESTDATA");
  const std::filesystem::path dir =
      env != nullptr ? std::filesystem::path(env) : std::filesystem::path(__FILE__).parent_path().parent_path();
  const std::filesystem::path xsd = dir / "testdata" / "sitemap.xsd";
  const std::filesystem::path tmp =
      std::filesystem::temp_directory_path() / ("tm-sitemap-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  { std::ofstream(tmp / "sitemap.xml", std::ios::binary) << xml; }
  const std::string cmd = "xmllint --noout --schema '" + xsd.string() + "' '" + (tmp / "sitemap.xml").string() +
                          "' >'" + (tmp / "out.txt").string() + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  std::string out;
  {
    std::ifstream in(tmp / "out.txt");
    out.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::remove_all(tmp);
  return rc == 0 ? std::string() : "xmllint exit " + std::to_string(rc) + ": " + out;
}

}  // namespace tavermoss::web::publictest
