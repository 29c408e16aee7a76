/*
 * Writes the head, breadcrumb and entry markup that the public pages share, through a
 * vintra::Writer. PageHead and Breadcrumbs move their arguments into the component they return, so
 * it owns them and can be rendered many times. WriteEntryArticle and WriteReadMoreLink write
 * straight into the caller's writer. Each value goes through the writer call for its place:
 * WriteAttr in attributes, WriteURL in hrefs, WriteText in text, and WriteString only for markup
 * written as is.
 */
#include "internal/site/public_common.h"

#include "internal/content/markdown.h"
#include "vintra/writer.h"

#include <utility>

namespace tavermoss::site {
namespace {

using base::Context;
using base::Result;

// An empty content writes nothing, so an unset HeadMeta field leaves no tag behind. The name
// itself is written unescaped.
void metaName(vintra::Writer& out, std::string_view name, const std::string& content) {
  if (content.empty()) return;
  out.WriteString("<meta name=\"");
  out.WriteString(name);
  out.WriteString("\" content=\"");
  out.WriteAttr(content);
  out.WriteString("\">\n");
}

// Works like metaName, but in a property attribute, which the Open Graph and article entries use.
void metaProperty(vintra::Writer& out, std::string_view property, const std::string& content) {
  if (content.empty()) return;
  out.WriteString("<meta property=\"");
  out.WriteString(property);
  out.WriteString("\" content=\"");
  out.WriteAttr(content);
  out.WriteString("\">\n");
}

}  // namespace

vintra::ComponentFunc PageHead(HeadMeta m) {
  return [m = std::move(m)](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    metaName(out, "description", m.Description);
    metaName(out, "theme-color", m.ThemeColor);
    // The Open Graph group depends on OGType alone: once it is set, og:site_name is written even
    // when the title, description and URL are empty.
    if (!m.OGType.empty()) {
      metaProperty(out, "og:type", m.OGType);
      out.WriteString("<meta property=\"og:site_name\" content=\"Ferrolin\">\n");
      metaProperty(out, "og:title", m.OGTitle);
      metaProperty(out, "og:description", m.OGDescription);
      metaProperty(out, "og:url", m.OGURL);
    }
    metaProperty(out, "article:published_time", m.PublishedTime);
    metaName(out, "author", m.Author);
    if (!m.Canonical.empty()) {
      out.WriteString("<link rel=\"canonical\" href=\"");
      out.WriteURL(m.Canonical);
      out.WriteString("\">\n");
    }
    if (m.Feed) {
      out.WriteString(
          "<link rel=\"alternate\" type=\"application/atom+xml\" title=\"Ferrolin news\" href=\"/news/feed.xml\">\n");
    }
    if (m.PlainTextSummary) {
      out.WriteString(
          "<link rel=\"alternate\" type=\"text/plain\" title=\"Agent-readable site summary\" href=\"/llms.txt\">\n");
    }
    // The writer's error is read once, after every write has been attempted.
    return out.Err();
  };
}

vintra::ComponentFunc Breadcrumbs(std::vector<Crumb> links, std::string current) {
  // Each link is followed by a separator, so two links give "link / link / current". With no
  // links, only the current name is written.
  return [links = std::move(links), current = std::move(current)](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString("<nav class=\"breadcrumbs\" aria-label=\"Breadcrumb\">\n");
    for (const Crumb& c : links) {
      out.WriteString("<a href=\"");
      out.WriteURL(c.URL);
      out.WriteString("\">");
      out.WriteText(c.Label);
      out.WriteString("</a> <span aria-hidden=\"true\">/</span>\n");
    }
    out.WriteString("<span>");
    out.WriteText(current);
    out.WriteString("</span>\n</nav>\n");
    return out.Err();
  };
}

Result<vintra::TrustedHTML> EditorialBody(const std::vector<std::string>& paragraphs) {
  std::string markdown;
  for (const std::string& p : paragraphs) {
    // A blank line between paragraphs keeps each one its own Markdown paragraph. For example,
    // {"a", "b"} gives "a", a blank line, then "b" and a final newline.
    if (!markdown.empty()) markdown += "\n\n";
    markdown += p;
  }
  markdown += '\n';
  return content::TrustedMarkdown(markdown);
}

void WriteEntryArticle(vintra::Writer& out, const EntryArticle& e) {
  out.WriteString("<article aria-labelledby=\"");
  out.WriteAttr(e.Id);
  out.WriteString("\">\n<p class=\"label\">");
  // The Id labels the article through its heading's id. The label paragraph is written even when
  // Label is unset.
  if (e.Label) e.Label(out);
  out.WriteString("</p>\n<");
  // HeadingTag is written unescaped, as both the opening and the closing tag name.
  out.WriteString(e.HeadingTag);
  out.WriteString(" id=\"");
  out.WriteAttr(e.Id);
  out.WriteString("\"><a href=\"");
  out.WriteURL(e.Href);
  out.WriteString("\">");
  out.WriteText(e.Title);
  out.WriteString("</a></");
  out.WriteString(e.HeadingTag);
  out.WriteString(">\n<p>");
  out.WriteText(e.Summary);
  out.WriteString("</p>\n");
  if (e.AfterSummary) e.AfterSummary(out);
  out.WriteString("</article>\n");
}

void WriteReadMoreLink(vintra::Writer& out, std::string_view href, std::string_view text) {
  out.WriteString("<a class=\"text-link\" href=\"");
  out.WriteURL(href);
  out.WriteString("\">");
  // Unlike href, the text is not escaped.
  out.WriteString(text);
  out.WriteString("</a>");
}

}  // namespace tavermoss::site
