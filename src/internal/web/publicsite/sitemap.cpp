#include "internal/web/publicsite/sitemap.h"

#include "internal/web/publicsite/xml_text.h"

#include <pugixml.hpp>

#include <string>
#include <utility>

namespace tavermoss::web::publicsite {
namespace {

// The name of an element without its namespace prefix.
std::string_view localName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  if (const auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name;
}

// All character data directly inside an element, CDATA sections included.
std::string textOf(const pugi::xml_node& n) {
  std::string out;
  for (const pugi::xml_node& c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

}  // namespace

base::Result<sitemapDocument> parseSitemap(std::string_view xml) {
  pugi::xml_document doc;
  // No DOCTYPE and no entity other than the five predefined ones and character references,
  // so nothing outside the bytes is ever read; text of blanks alone is kept as written.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  if (!parsed) {
    return base::NewError(std::string("web: parse sitemap: ") + parsed.description() + " at offset " +
                          std::to_string(parsed.offset));
  }
  const pugi::xml_node root = doc.document_element();
  if (!root || localName(root) != "urlset") return base::NewError("web: parse sitemap: root element is not urlset");
  sitemapDocument out;
  out.XMLNS = root.attribute("xmlns").value();
  for (const pugi::xml_node& url : root.children()) {
    if (url.type() != pugi::node_element || localName(url) != "url") continue;
    sitemapURL entry;
    for (const pugi::xml_node& field : url.children()) {
      if (field.type() == pugi::node_element && localName(field) == "loc") entry.Location = textOf(field);
    }
    out.URLs.push_back(std::move(entry));
  }
  return out;
}

std::string renderSitemap(const sitemapDocument& doc) {
  std::string out;
  out.reserve(128 + doc.URLs.size() * 96);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset";
  if (!doc.XMLNS.empty()) {
    out += " xmlns=\"";
    appendXMLAttr(out, doc.XMLNS);
    out += '"';
  }
  if (doc.URLs.empty()) {
    out += "></urlset>\n";
    return out;
  }
  out += ">\n";
  for (const sitemapURL& u : doc.URLs) {
    out += "  <url>\n    <loc>";
    appendXMLText(out, u.Location);
    out += "</loc>\n  </url>\n";
  }
  out += "</urlset>\n";
  return out;
}

}  // namespace tavermoss::web::publicsite
