// The Atom feed of the news list, written by hand in a fixed layout: the declaration line,
// one element per line indented by two spaces per level, empty elements as a start tag
// followed by its end tag, and a final line feed.
#include "internal/web/publicsite/feed.h"

#include "internal/site/chrome.h"
#include "internal/site/public_pages.h"
#include "internal/web/publicsite/xml_text.h"

#include <string>
#include <utility>

namespace tavermoss::web::publicsite {
namespace {

// Every time in the feed is a calendar date at noon UTC: the entries carry dates only.
std::string noonUTC(std::string_view date) { return std::string(date) + "T12:00:00Z"; }

void element(std::string& out, int depth, std::string_view name, std::string_view text) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out += '<';
  out += name;
  out += '>';
  appendXMLText(out, text);
  out += "</";
  out += name;
  out += ">\n";
}

void link(std::string& out, int depth, std::string_view rel, std::string_view href, std::string_view type) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out += "<link";
  if (!rel.empty()) {
    out += " rel=\"";
    appendXMLAttr(out, rel);
    out += '"';
  }
  out += " href=\"";
  appendXMLAttr(out, href);
  out += '"';
  if (!type.empty()) {
    out += " type=\"";
    appendXMLAttr(out, type);
    out += '"';
  }
  out += "></link>\n";
}

}  // namespace

base::Result<std::string> renderNewsFeed(std::span<const site::NewsEntry> entries) {
  if (entries.empty()) return base::NewError("web: news feed requires at least one entry");
  const std::string origin(site::kCanonicalOrigin);
  std::string out;
  out.reserve(1024 + entries.size() * 512);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<feed xmlns=\"";
  appendXMLAttr(out, kAtomNamespace);
  out += "\">\n";
  element(out, 1, "title", "Ferrolin development notes");
  element(out, 1, "id", origin + "/news/");
  element(out, 1, "updated", noonUTC(entries.front().PublishedMachine));
  link(out, 1, "self", origin + "/news/feed.xml", "application/atom+xml");
  link(out, 1, "alternate", origin + "/news/", "text/html");
  out += "  <author>\n";
  element(out, 2, "name", site::SiteAuthorName());
  out += "  </author>\n";
  for (const site::NewsEntry& e : entries) {
    const std::string id = origin + "/news/" + e.Slug + "/";
    const std::string when = noonUTC(e.PublishedMachine);
    out += "  <entry>\n";
    element(out, 2, "title", e.Title);
    element(out, 2, "id", id);
    element(out, 2, "published", when);
    element(out, 2, "updated", when);
    link(out, 2, "alternate", id, "text/html");
    out += "    <summary type=\"text\">";
    appendXMLText(out, e.Summary);
    out += "</summary>\n  </entry>\n";
  }
  out += "</feed>\n";
  return out;
}

}  // namespace tavermoss::web::publicsite
