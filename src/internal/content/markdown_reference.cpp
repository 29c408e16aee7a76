// The straightforward rendering of a body, which the tests and fuzz targets hold the one-pass
// renderer of markdown.cpp against: a check-and-collect walk with cmark's iterator, cmark's
// own HTML renderer, then a second pass that splices the heading identifiers into the heading
// tags. Each step is simple enough to trust by reading; together they cost about half as much
// again as the one pass, which is why the pages do not use them.
#include "internal/content/markdown_internal.h"
#include "internal/content/render_arena.h"

#include <cmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavermoss::content {
namespace {

struct IterFree {
  void operator()(cmark_iter* it) const { cmark_iter_free(it); }
};

class ReferenceWalk {
 public:
  base::Result<void> Run(cmark_node* document) {
    std::unique_ptr<cmark_iter, IterFree> iter(cmark_iter_new(document));
    if (!iter) return base::Wrap(base::NewError("cannot walk the syntax tree"), kErrRender);
    std::size_t count = 0;
    cmark_event_type ev = CMARK_EVENT_NONE;
    while ((ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
      cmark_node* node = cmark_iter_get_node(iter.get());
      const cmark_node_type type = cmark_node_get_type(node);
      if (ev == CMARK_EVENT_EXIT) {
        if (type == CMARK_NODE_HEADING) {
          headingIds_.push_back(ids_.Claim(headingIdentifier(headingText_)));
          inHeading_ = false;
        }
        continue;
      }
      if (++count > kMaxMarkdownNodes) return markdownError(kErrTooComplex);
      switch (type) {
        case CMARK_NODE_HTML_BLOCK:
        case CMARK_NODE_HTML_INLINE:
        case CMARK_NODE_CUSTOM_BLOCK:
        case CMARK_NODE_CUSTOM_INLINE: return markdownError(kErrRawHTML);
        case CMARK_NODE_IMAGE: {
          const std::string_view key = mediaKey(urlOf(node));
          if (key.empty()) return markdownError(kErrImage);
          TM_TRY(addMediaReference(key, true));
          break;
        }
        case CMARK_NODE_LINK: {
          if (auto written = automaticLinkAddress(node)) {
            if (!safeLinkByParse(*written)) return markdownError(kErrAutolink);
            break;
          }
          const std::string_view url = urlOf(node);
          if (!safeLinkByParse(url)) return markdownError(kErrLink);
          if (const std::string_view key = mediaKey(url); !key.empty()) TM_TRY(addMediaReference(key, false));
          break;
        }
        case CMARK_NODE_HEADING:
          inHeading_ = true;
          headingText_.clear();
          break;
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:
          if (inHeading_) headingText_ += literalOf(node);
          break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
          if (inHeading_) headingText_ += ' ';
          break;
        default: break;
      }
    }
    return base::Ok();
  }

  std::vector<MediaReference> TakeReferences() { return std::move(refs_); }
  const std::vector<std::string>& HeadingIds() const { return headingIds_; }

 private:
  base::Result<void> addMediaReference(std::string_view key, bool isInline) {
    std::string k(key);
    if (auto it = index_.find(k); it != index_.end()) {
      if (isInline) refs_[it->second].Inline = true;
      return base::Ok();
    }
    if (refs_.size() >= kMaxMediaReferences) return markdownError(kErrTooManyMedia);
    index_.emplace(k, refs_.size());
    refs_.push_back(MediaReference{std::move(k), isInline});
    return base::Ok();
  }

  std::vector<MediaReference> refs_;
  std::unordered_map<std::string, std::size_t> index_;
  bool inHeading_ = false;
  std::string headingText_;
  IdentifierSet ids_;
  std::vector<std::string> headingIds_;
};

// cmark writes every heading as "<hN>" (N from 1 to 6) and, with raw HTML refused, every other
// "<" of its output is markup of its own that never looks like that ("<hr />" aside, which the
// check on the digit skips); text, attribute values and code are escaped. So the start tags
// found are exactly the document's headings, in document order.
base::Result<std::string> withHeadingIds(std::string_view html, const std::vector<std::string>& ids,
                                         std::size_t reserve) {
  const auto mismatch = [] {
    return base::Wrap(base::NewError("heading tags do not match the document's headings"), kErrRender);
  };
  std::string out;
  out.reserve(reserve);
  std::size_t next = 0;
  std::size_t pos = 0;
  for (std::size_t at = html.find("<h"); at != std::string_view::npos; at = html.find("<h", at + 2)) {
    if (at + 3 >= html.size() || html[at + 2] < '1' || html[at + 2] > '6' || html[at + 3] != '>') continue;
    if (next == ids.size()) return mismatch();
    out.append(html.substr(pos, at + 3 - pos));
    out.append(" id=\"");
    out.append(ids[next++]);
    out.push_back('"');
    pos = at + 3;
    if (out.size() > kMaxRenderedMarkdownBytes) return markdownError(kErrTooLarge);
  }
  if (next != ids.size()) return mismatch();
  out.append(html.substr(pos));
  return out;
}

}  // namespace

base::Result<RenderedMarkdown> renderMarkdownByReference(std::string_view markdown) {
  if (!acceptableBody(markdown)) return markdownError(kErrInvalidMarkdown);
  const ArenaScope arena;
  cmark_parser* parser = cmark_parser_new_with_mem(kCmarkOptions, arena.Mem());
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* document = cmark_parser_finish(parser);
  if (!document) return base::Wrap(base::NewError("cannot parse the document"), kErrRender);

  ReferenceWalk walk;
  TM_TRY(walk.Run(document));

  const char* html = cmark_render_html(document, kCmarkOptions);
  if (!html) return base::Wrap(base::NewError("no output"), kErrRender);
  const std::string_view rendered(html);
  if (rendered.size() > kMaxRenderedMarkdownBytes) return markdownError(kErrTooLarge);

  const std::size_t reserve = std::min(2 * markdown.size(), kMaxRenderedMarkdownBytes);
  std::string out = TM_TRY(withHeadingIds(rendered, walk.HeadingIds(), reserve));
  if (out.size() > kMaxRenderedMarkdownBytes) return markdownError(kErrTooLarge);
  return RenderedMarkdown{std::move(out), walk.TakeReferences()};
}

}  // namespace tavermoss::content
