// The feed and sitemap writers over hostile text: whatever a published title, summary or
// address holds, the document written must be well-formed XML whose text reads back as
// written, minus what XML cannot carry. The sitemap reader must survive any bytes.
// Input: title, summary and location, one per line.
#include "internal/site/public_views.h"
#include "internal/web/publicsite/feed.h"
#include "internal/web/publicsite/sitemap.h"

#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace tavermoss;

std::string_view nextLine(std::string_view& in) {
  const size_t nl = in.find('\n');
  const std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

void mustParse(const std::string& xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  (void)web::publicsite::parseSitemap(all);

  std::string_view in = all;
  const std::string title(nextLine(in));
  const std::string summary(nextLine(in));
  const std::string location(nextLine(in));

  const site::NewsEntry entries[] = {{"a-note", "2026-09-02", "", title, summary}};
  auto feed = web::publicsite::renderNewsFeed(entries);
  if (!feed) std::abort();
  mustParse(*feed);

  web::publicsite::sitemapDocument doc;
  doc.XMLNS = std::string(web::publicsite::kSitemapNamespace);
  doc.URLs.push_back({.Location = location});
  const std::string sitemap = web::publicsite::renderSitemap(doc);
  mustParse(sitemap);
  // What the writer produced, the reader takes back unchanged.
  auto back = web::publicsite::parseSitemap(sitemap);
  if (!back || back->URLs.size() != 1 || web::publicsite::renderSitemap(*back) != sitemap) std::abort();
  return 0;
}
