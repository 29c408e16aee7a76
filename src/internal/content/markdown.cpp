#include "internal/content/markdown.h"

#include "base/text/text.h"
#include "internal/content/markdown_internal.h"
#include "internal/content/render_arena.h"

#include <cmark.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavermoss::content {
namespace {

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The scheme of an automatic link as CommonMark defines it: an ASCII letter, then 1 to 31
// letters, digits, "+", "." or "-", then ":".
bool startsWithAutolinkScheme(std::string_view s) {
  if (s.empty() || !isASCIIAlpha(s[0])) return false;
  std::size_t i = 1;
  while (i < s.size() && i <= 32 &&
         (isASCIIAlpha(s[i]) || isASCIIDigit(s[i]) || s[i] == '+' || s[i] == '.' || s[i] == '-')) {
    ++i;
  }
  return i >= 2 && i <= 32 && i < s.size() && s[i] == ':';
}

std::string_view titleOf(cmark_node* node) { return view(cmark_node_get_title(node)); }

// cmark writes a title attribute for every link or image that has a title, an empty one too
// (`[a](/x "")` gives title=""), but its getter answers "" both for an empty title and for
// none. For none it hands out the one empty string of the library's own, which is what a
// new link node answers; a title the parser stored, empty or not, is a string of the
// document's own.
bool hasTitle(cmark_node* node) {
  static const char* const none = [] {
    cmark_node* probe = cmark_node_new(CMARK_NODE_LINK);
    const char* title = cmark_node_get_title(probe);
    cmark_node_free(probe);
    return title;
  }();
  const char* title = cmark_node_get_title(node);
  return title != nullptr && title != none;
}

// ---- HTML as cmark writes it ----
//
// The renderer below writes, for every tree the checks accept, exactly the bytes of
// cmark_render_html(document, CMARK_OPT_DEFAULT), plus the heading identifiers: the tests and
// the markdown fuzz target compare the two over every construct. What that takes:
//   - text, code, code-block contents, titles and info words escape only `"`, `&`, `<` and
//     `>`;
//   - addresses keep letters, digits and `-_.+!*(),%#@?=;:/$~`, write `&` as "&amp;" and `'`
//     as "&#x27;", and percent-encode every other byte in upper-case hexadecimal;
//   - a block starts on a new line: a line feed is written first unless the output is empty
//     or already ends with one;
//   - the paragraphs of a tight list's items are written without <p> tags;
//   - inside an image only the text of its description is written, into the alt attribute,
//     with line breaks as spaces;
//   - a title attribute is written when the link or image has a title, even an empty one;
//   - raw HTML and dangerous addresses, which cmark would replace, never reach it.

// What each byte of text becomes: itself (0) or an entity.
constexpr std::array<std::uint8_t, 256> kTextEscape = [] {
  std::array<std::uint8_t, 256> t{};
  t['"'] = 1;
  t['&'] = 2;
  t['<'] = 3;
  t['>'] = 4;
  return t;
}();
constexpr std::array<std::string_view, 5> kTextEntities = {"", "&quot;", "&amp;", "&lt;", "&gt;"};

// What each byte of an address becomes: itself (0), "&amp;" (1), "&#x27;" (2) or "%XX" (3).
constexpr std::array<std::uint8_t, 256> kHrefEscape = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(3);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = 0;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = 0;
  for (int c = '0'; c <= '9'; ++c) t[c] = 0;
  for (const char c : std::string_view("-_.+!*(),%#@?=;:/$~")) t[static_cast<unsigned char>(c)] = 0;
  t['&'] = 1;
  t['\''] = 2;
  return t;
}();

// The HTML being written.
class HTMLOutput {
 public:
  explicit HTMLOutput(std::size_t reserve) { buf_.reserve(reserve); }

  void Append(std::string_view s) { buf_.append(s); }
  void Append(const char* first, const char* last) { buf_.append(first, static_cast<std::size_t>(last - first)); }
  void Push(char c) { buf_.push_back(c); }
  // Blocks begin on a line of their own.
  void NewLine() {
    if (!buf_.empty() && buf_.back() != '\n') buf_.push_back('\n');
  }
  std::size_t Size() const { return buf_.size(); }
  void Insert(std::size_t at, std::string_view s) { buf_.insert(at, s); }
  std::string Take() { return std::move(buf_); }

 private:
  std::string buf_;
};

constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;

// Whether any byte of the eight in w needs an entity. `"` and `&` differ only in the bit 0x04,
// `<` and `>` only in 0x02, so setting that bit and looking for a zero byte after the XOR
// finds both of a pair at once.
bool anyTextEscape(std::uint64_t w) {
  const std::uint64_t quoteAmp = (w | (kEachByte * 0x04)) ^ (kEachByte * 0x26);
  const std::uint64_t angle = (w | (kEachByte * 0x02)) ^ (kEachByte * 0x3E);
  const std::uint64_t zero = ((quoteAmp - kEachByte) & ~quoteAmp) | ((angle - kEachByte) & ~angle);
  return (zero & (kEachByte * 0x80)) != 0;
}

void appendText(HTMLOutput& out, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;
  for (;;) {
    // Runs of text without anything to escape, eight bytes at a time.
    std::uint64_t w = 0;
    while (end - p >= 8 && (std::memcpy(&w, p, 8), !anyTextEscape(w))) p += 8;
    const char* const stop = end - p >= 8 ? p + 8 : end;
    for (; p != stop; ++p) {
      const std::uint8_t e = kTextEscape[static_cast<unsigned char>(*p)];
      if (e == 0) continue;
      out.Append(run, p);
      out.Append(kTextEntities[e]);
      run = p + 1;
    }
    if (p == end) break;
  }
  out.Append(run, end);
}

void appendHref(HTMLOutput& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  const char* run = s.data();
  const char* const end = run + s.size();
  for (const char* p = run; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    const std::uint8_t e = kHrefEscape[c];
    if (e == 0) continue;
    out.Append(run, p);
    if (e == 1) {
      out.Append("&amp;");
    } else if (e == 2) {
      out.Append("&#x27;");
    } else {
      const char pct[3] = {'%', hex[c >> 4], hex[c & 0x0F]};
      out.Append(std::string_view(pct, 3));
    }
    run = p + 1;
  }
  out.Append(run, end);
}

// The characters that end the first word of a code block's info string.
bool infoSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

enum class Refusal : std::uint8_t { None, TooComplex, RawHTML, Image, Link, Autolink, TooManyMedia };

std::string_view refusalText(Refusal r) {
  switch (r) {
    case Refusal::TooComplex: return kErrTooComplex;
    case Refusal::RawHTML: return kErrRawHTML;
    case Refusal::Image: return kErrImage;
    case Refusal::Link: return kErrLink;
    case Refusal::Autolink: return kErrAutolink;
    case Refusal::TooManyMedia: return kErrTooManyMedia;
    case Refusal::None: break;
  }
  return {};
}

// One pass over a parsed document that checks each node, collects the media references and
// writes the HTML, heading identifiers included. The tree is walked depth-first in document
// order by its node links, each node entered once and left once after its children (leaving
// a leaf writes nothing); the first refused node ends the pass.
class Renderer {
 public:
  explicit Renderer(std::size_t reserve) : out_(reserve) {}

  Refusal Run(cmark_node* document) {
    cmark_node* node = document;
    for (;;) {
      if (const Refusal r = enter(node); r != Refusal::None) return r;
      if (cmark_node* child = cmark_node_first_child(node)) {
        node = child;
        continue;
      }
      // No children: leave the node, and every ancestor whose last child it ends.
      for (;;) {
        leave(node);
        if (node == document) return Refusal::None;
        if (cmark_node* next = cmark_node_next(node)) {
          node = next;
          break;
        }
        node = cmark_node_parent(node);
      }
    }
  }

  std::string TakeHTML() { return out_.Take(); }
  std::vector<MediaReference> TakeReferences() { return std::move(refs_); }

 private:
  void put(std::string_view s) { out_.Append(s); }
  void cr() { out_.NewLine(); }

  Refusal enter(cmark_node* node) {
    if (++count_ > kMaxMarkdownNodes) return Refusal::TooComplex;
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_HTML_BLOCK:
      case CMARK_NODE_HTML_INLINE:
      // The parser never makes custom nodes, but they too would be written out verbatim.
      case CMARK_NODE_CUSTOM_BLOCK:
      case CMARK_NODE_CUSTOM_INLINE: return Refusal::RawHTML;
      case CMARK_NODE_IMAGE: return enterImage(node);
      case CMARK_NODE_LINK: return enterLink(node);
      case CMARK_NODE_TEXT: {
        const std::string_view text = literalOf(node);
        if (inHeading_) headingText_ += text;
        appendText(out_, text);
        break;
      }
      case CMARK_NODE_SOFTBREAK:
        if (inHeading_) headingText_ += ' ';
        out_.Push(image_ != nullptr ? ' ' : '\n');
        break;
      case CMARK_NODE_LINEBREAK:
        if (inHeading_) headingText_ += ' ';
        put(image_ != nullptr ? " " : "<br />\n");
        break;
      case CMARK_NODE_CODE: {
        const std::string_view code = literalOf(node);
        if (inHeading_) headingText_ += code;
        if (image_ == nullptr) put("<code>");
        appendText(out_, code);
        if (image_ == nullptr) put("</code>");
        break;
      }
      case CMARK_NODE_EMPH:
        if (image_ == nullptr) put("<em>");
        break;
      case CMARK_NODE_STRONG:
        if (image_ == nullptr) put("<strong>");
        break;
      case CMARK_NODE_PARAGRAPH:
        tightParagraph_ = inTightList(node);
        if (!tightParagraph_) {
          cr();
          put("<p>");
        }
        break;
      case CMARK_NODE_HEADING:
        headingLevel_ = static_cast<char>('0' + cmark_node_get_heading_level(node));
        cr();
        put("<h");
        out_.Push(headingLevel_);
        headingTagEnd_ = out_.Size();
        out_.Push('>');
        inHeading_ = true;
        headingText_.clear();
        break;
      case CMARK_NODE_BLOCK_QUOTE:
        cr();
        put("<blockquote>\n");
        break;
      case CMARK_NODE_LIST:
        cr();
        if (cmark_node_get_list_type(node) == CMARK_BULLET_LIST) {
          put("<ul>\n");
        } else if (const int start = cmark_node_get_list_start(node); start == 1) {
          put("<ol>\n");
        } else {
          char digits[16];
          const auto written = std::to_chars(digits, digits + sizeof digits, start);
          put("<ol start=\"");
          out_.Append(digits, written.ptr);
          put("\">\n");
        }
        break;
      case CMARK_NODE_ITEM:
        cr();
        put("<li>");
        break;
      case CMARK_NODE_CODE_BLOCK: {
        cr();
        const std::string_view info = view(cmark_node_get_fence_info(node));
        if (info.empty()) {
          put("<pre><code>");
        } else {
          std::size_t word = 0;
          while (word < info.size() && !infoSpace(info[word])) ++word;
          put("<pre><code class=\"language-");
          appendText(out_, info.substr(0, word));
          put("\">");
        }
        appendText(out_, literalOf(node));
        put("</code></pre>\n");
        break;
      }
      case CMARK_NODE_THEMATIC_BREAK:
        cr();
        put("<hr />\n");
        break;
      default: break;
    }
    return Refusal::None;
  }

  void leave(cmark_node* node) {
    if (image_ != nullptr) {
      // Inside an image's description nothing but text is written.
      if (node != image_) return;
      image_ = nullptr;
    }
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_IMAGE:
        if (hasTitle(node)) {
          put("\" title=\"");
          appendText(out_, titleOf(node));
        }
        put("\" />");
        break;
      case CMARK_NODE_LINK: put("</a>"); break;
      case CMARK_NODE_EMPH: put("</em>"); break;
      case CMARK_NODE_STRONG: put("</strong>"); break;
      case CMARK_NODE_PARAGRAPH:
        if (!tightParagraph_) put("</p>\n");
        break;
      case CMARK_NODE_HEADING: leaveHeading(); break;
      case CMARK_NODE_BLOCK_QUOTE:
        cr();
        put("</blockquote>\n");
        break;
      case CMARK_NODE_LIST:
        cr();
        put(cmark_node_get_list_type(node) == CMARK_BULLET_LIST ? "</ul>\n" : "</ol>\n");
        break;
      case CMARK_NODE_ITEM: put("</li>\n"); break;
      default: break;
    }
  }

  Refusal enterImage(cmark_node* node) {
    const std::string_view url = urlOf(node);
    const std::string_view key = mediaKey(url);
    if (key.empty()) return Refusal::Image;
    if (!addMediaReference(key, true)) return Refusal::TooManyMedia;
    if (image_ == nullptr) {
      put("<img src=\"");
      appendHref(out_, url);
      put("\" alt=\"");
      image_ = node;
    }
    return Refusal::None;
  }

  Refusal enterLink(cmark_node* node) {
    const std::string_view url = urlOf(node);
    if (auto written = automaticLinkAddress(node)) {
      if (!safeLink(*written)) return Refusal::Autolink;
    } else {
      if (!safeLink(url)) return Refusal::Link;
      if (const std::string_view key = mediaKey(url); !key.empty() && !addMediaReference(key, false)) {
        return Refusal::TooManyMedia;
      }
    }
    if (image_ == nullptr) {
      put("<a href=\"");
      appendHref(out_, url);
      out_.Push('"');
      if (hasTitle(node)) {
        put(" title=\"");
        appendText(out_, titleOf(node));
        out_.Push('"');
      }
      out_.Push('>');
    }
    return Refusal::None;
  }

  // The identifier goes into the start tag, which was written before the heading's text
  // that it is made from.
  void leaveHeading() {
    const std::string id = ids_.Claim(headingIdentifier(headingText_));
    inHeading_ = false;
    attribute_.assign(" id=\"");
    attribute_.append(id);
    attribute_.push_back('"');
    out_.Insert(headingTagEnd_, attribute_);
    put("</h");
    out_.Push(headingLevel_);
    put(">\n");
  }

  // A paragraph in an item of a tight list is written without its <p> tags.
  static bool inTightList(cmark_node* paragraph) {
    cmark_node* parent = cmark_node_parent(paragraph);
    cmark_node* grandparent = parent == nullptr ? nullptr : cmark_node_parent(parent);
    return grandparent != nullptr && cmark_node_get_type(grandparent) == CMARK_NODE_LIST &&
           cmark_node_get_list_tight(grandparent) != 0;
  }

  // Lists a key once; an image anywhere marks it inline, a link never unmarks it. False when
  // the key would be one too many.
  bool addMediaReference(std::string_view key, bool isInline) {
    if (auto it = index_.find(key); it != index_.end()) {
      if (isInline) refs_[it->second].Inline = true;
      return true;
    }
    if (refs_.size() >= kMaxMediaReferences) return false;
    index_.emplace(key, refs_.size());
    refs_.push_back(MediaReference{std::string(key), isInline});
    return true;
  }

  HTMLOutput out_;
  std::size_t count_ = 0;
  // The image whose description is being written as its alt text, if any.
  cmark_node* image_ = nullptr;
  bool tightParagraph_ = false;
  bool inHeading_ = false;
  char headingLevel_ = '1';
  std::size_t headingTagEnd_ = 0;
  std::string headingText_;
  std::string attribute_;
  IdentifierSet ids_;
  std::vector<MediaReference> refs_;
  // Keys are views of the addresses in the tree, which outlives the pass.
  std::unordered_map<std::string_view, std::size_t> index_;
};

}  // namespace

bool acceptableBody(std::string_view markdown) {
  return !markdown.empty() && markdown.size() <= kMaxMarkdownBytes && markdown.find('\0') == std::string_view::npos &&
         base::text::ValidUTF8(markdown);
}

std::string_view mediaKey(std::string_view address) {
  constexpr std::string_view prefix = "/media/";
  if (address.size() != prefix.size() + 64 || !address.starts_with(prefix)) return {};
  const std::string_view key = address.substr(prefix.size());
  if (!std::all_of(key.begin(), key.end(), isLowerHex)) return {};
  return key;
}

// cmark gives an automatic link the shape of an inline link: `<https://example.org>` is a
// link to "https://example.org" whose only child is the text "https://example.org", and
// `<ada@example.org>` a link to "mailto:ada@example.org" whose only child is the text
// "ada@example.org"; neither has a title. A link of that shape is taken for an automatic
// link, and what it returns is the address as written between the brackets. The spelled-out
// forms `[https://example.org](https://example.org)` and
// `[ada@example.org](mailto:ada@example.org)` have the very same shape and are judged as
// automatic links too: for the first that changes nothing but the error text when the
// address is refused; the second is refused like `<ada@example.org>` (an address without a
// scheme), so a mailto link must show other text than the bare address.
std::optional<std::string_view> automaticLinkAddress(cmark_node* link) {
  if (!titleOf(link).empty()) return std::nullopt;
  cmark_node* child = cmark_node_first_child(link);
  if (child == nullptr || cmark_node_next(child) != nullptr || cmark_node_get_type(child) != CMARK_NODE_TEXT) {
    return std::nullopt;
  }
  const std::string_view text = literalOf(child);
  const std::string_view url = urlOf(link);
  if (text.empty()) return std::nullopt;
  if (url == text && startsWithAutolinkScheme(text)) return text;
  constexpr std::string_view mailto = "mailto:";
  if (url.size() == mailto.size() + text.size() && url.starts_with(mailto) && url.substr(mailto.size()) == text) {
    return text;
  }
  return std::nullopt;
}

// Heading identifiers. The identifier of a heading is made from its text (the text of all
// its inline content, code spans included, line breaks counting as spaces):
//   - Unicode letters, combining marks and decimal digits are kept, lower-cased by the simple
//     one-to-one case mapping ("Ü" becomes "ü", "Σ" becomes "σ");
//   - every run of other characters (spaces, punctuation, symbols, "-" and "_" too) becomes
//     a single "-", and none is left at either end;
//   - a heading with nothing left is "section".
// So "Getting Started: the *first* steps" gives "getting-started-the-first-steps".
// Identifiers are unique within one document: a heading whose identifier is already taken
// gets "-1", "-2", … appended, the smallest number whose result is not taken yet. The first
// of several equal headings keeps the plain form, and a heading's identifier depends only on
// the headings before it, so links to a section survive edits further down the body.
std::string headingIdentifier(std::string_view text) {
  std::string id;
  id.reserve(text.size());
  bool pendingDash = false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    if (s[i] < 0x80) {
      // ASCII has no combining marks, its letters and digits are the only ones it holds, and
      // its letters lower-case within it: the lookups below would say the same.
      const char c = static_cast<char>(s[i++]);
      if (!isASCIIAlpha(c) && !isASCIIDigit(c)) {
        pendingDash = !id.empty();
        continue;
      }
      if (pendingDash) {
        id.push_back('-');
        pendingDash = false;
      }
      id.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      continue;
    }
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    const bool keep = c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) != 0;
    if (!keep) {
      pendingDash = !id.empty();
      continue;
    }
    if (pendingDash) {
      id.push_back('-');
      pendingDash = false;
    }
    const UChar32 lower = u_tolower(c);
    char buf[U8_MAX_LENGTH];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, lower);
    id.append(buf, static_cast<std::size_t>(n));
  }
  if (id.empty()) id = "section";
  return id;
}

base::Result<RenderedMarkdown> RenderMarkdownWithReferences(std::string_view markdown) {
  if (!acceptableBody(markdown)) return markdownError(kErrInvalidMarkdown);
  // Everything cmark allocates below lives until the scope ends.
  const ArenaScope arena;
  cmark_parser* parser = cmark_parser_new_with_mem(kCmarkOptions, arena.Mem());
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* document = cmark_parser_finish(parser);
  if (!document) return base::Wrap(base::NewError("cannot parse the document"), kErrRender);

  Renderer renderer(std::min(2 * markdown.size(), kMaxRenderedMarkdownBytes));
  if (const Refusal r = renderer.Run(document); r != Refusal::None) return markdownError(refusalText(r));
  std::string html = renderer.TakeHTML();
  if (html.size() > kMaxRenderedMarkdownBytes) return markdownError(kErrTooLarge);
  return RenderedMarkdown{std::move(html), renderer.TakeReferences()};
}

base::Result<std::string> RenderMarkdown(std::string_view markdown) {
  auto rendered = TM_TRY(RenderMarkdownWithReferences(markdown));
  return std::move(rendered.HTML);
}

base::Result<vintra::TrustedHTML> TrustedMarkdown(std::string_view markdown) {
  auto rendered = TM_TRY(RenderMarkdownWithReferences(markdown));
  return vintra::TrustHTML(std::move(rendered.HTML));
}

}  // namespace tavermoss::content
