// The store-backed discovery documents: the sitemap, built per request from the sitemap
// file compiled into the program and the published items, and the news feed.
#include "internal/content/kinds.h"
#include "internal/content/metadata.h"
#include "internal/persistence/store.h"
#include "internal/web/handler.h"
#include "internal/web/public_site.h"
#include "internal/web/xml_text.h"

#include <pugixml.hpp>

#include <string>
#include <unordered_set>
#include <utility>

namespace tavermoss::web {
namespace {

constexpr int kListLimit = 500;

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

bool Handler::dynamicDiscovery(http::ResponseWriter& w, http::Request& r) {
  const std::string& path = r.Path();
  if (path != "/sitemap.xml" && path != "/news/feed.xml") return false;
  // Without the store the start-up copies among the static files answer.
  if (appStore() == nullptr) return false;
  if (path == "/sitemap.xml") {
    dynamicSitemap(w, r);
  } else {
    dynamicNewsFeed(w, r);
  }
  return true;
}

void Handler::dynamicSitemap(http::ResponseWriter& w, http::Request& r) {
  auto embedded = public_.find("/sitemap.xml");
  if (embedded == public_.end()) {
    internalError(w, base::NewError("web: embedded sitemap is missing"));
    return;
  }
  auto doc = parseSitemap(embedded->second.Body());
  if (!doc) {
    internalError(w, doc.error());
    return;
  }
  doc->XMLNS = std::string(kSitemapNamespace);
  std::unordered_set<std::string> seen;
  for (const sitemapURL& u : doc->URLs) seen.insert(u.Location);

  persistence::Store* store = appStore();
  for (std::string_view kind : {content::KindNews, content::KindWriting, content::KindProject, content::KindPolicy}) {
    auto items = store->ListPublishedContent(r.Context(), kind, kListLimit);
    if (!items) {
      internalError(w, items.error());
      return;
    }
    for (const persistence::ContentRecord& item : *items) {
      const std::string& json = item.Revision.MetadataJSON;
      if (kind == content::KindPolicy) {
        auto meta = content::DecodePolicyMetadata(json);
        if (!meta || content::PolicySlug(meta->Kind) != item.CanonicalSlug) {
          internalError(w, base::NewError("web: invalid published policy metadata"));
          return;
        }
      } else if (kind == content::KindProject) {
        if (auto meta = content::DecodeProjectMetadata(json); !meta) {
          internalError(w, meta.error());
          return;
        }
      } else if (kind == content::KindWriting) {
        // A mirror names its first publication elsewhere as canonical: never listed here.
        if (auto meta = content::DecodeWritingMetadata(json); !meta) {
          internalError(w, meta.error());
          return;
        }
        continue;
      }
      std::string location = publicOrigin_ + "/" + contentPathKind(kind) + "/" + item.CanonicalSlug + "/";
      if (!seen.insert(location).second) continue;
      doc->URLs.push_back({.Location = std::move(location)});
    }
  }
  writeImmutable(w, r, newImmutable(renderSitemap(*doc), "application/xml; charset=utf-8", "public, max-age=60", false));
}

}  // namespace tavermoss::web
