#include "internal/content/markdown.h"

#include "base/text/text.h"
#include "internal/content/render_arena.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cmark.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tavermoss::content {
namespace {

constexpr std::string_view kErrInvalidMarkdown = "content: Markdown is empty, invalid, or too large";
constexpr std::string_view kErrTooComplex = "content: Markdown structure is too complex";
constexpr std::string_view kErrRawHTML = "content: raw HTML is not allowed";
constexpr std::string_view kErrImage = "content: images must reference stored Ferrolin media";
constexpr std::string_view kErrLink = "content: link URL is not allowed";
constexpr std::string_view kErrAutolink = "content: automatic link URL is not allowed";
constexpr std::string_view kErrTooManyMedia = "content: too many media references";
constexpr std::string_view kErrRender = "content: render Markdown";
constexpr std::string_view kErrTooLarge = "content: rendered Markdown is too large";

// Plain CommonMark: no extensions, and the renderer's default, safe HTML (raw HTML would be
// replaced by a comment and dangerous addresses blanked, though the walk refuses both first).
constexpr int kCmarkOptions = CMARK_OPT_DEFAULT;

base::Error fail(std::string_view text) { return base::NewError(std::string(text)); }

// A body must be well-formed UTF-8 without NUL bytes.
bool validBody(std::string_view s) { return s.find('\0') == std::string_view::npos && base::text::ValidUTF8(s); }

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The media path of a stored object: "/media/" and exactly 64 lower-case hexadecimal digits,
// nothing before or after. Returns the key, or an empty view when the address is no such path.
std::string_view mediaKey(std::string_view address) {
  constexpr std::string_view prefix = "/media/";
  if (address.size() != prefix.size() + 64 || !address.starts_with(prefix)) return {};
  const std::string_view key = address.substr(prefix.size());
  if (!std::all_of(key.begin(), key.end(), isLowerHex)) return {};
  return key;
}

bool isASCIIAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Bytes that may stand somewhere in a URI reference as they are (RFC 3986 unreserved and
// reserved characters, and "%" of a percent-escape).
bool uriByte(unsigned char c) {
  if (isASCIIAlpha(static_cast<char>(c)) || isASCIIDigit(static_cast<char>(c))) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

// The address as the renderer will write it into the page: the renderer percent-encodes
// non-ASCII characters, spaces and the like, so an address such as
// "https://de.example/Über uns" is judged in its encoded form. The encoding adds no
// delimiter, so scheme, authority and user information stay exactly where they were.
std::string percentEncodeForParse(std::string_view address) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(address.size());
  for (char ch : address) {
    const auto c = static_cast<unsigned char>(ch);
    if (uriByte(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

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

std::string_view literalOf(cmark_node* node) {
  const char* s = cmark_node_get_literal(node);
  return s == nullptr ? std::string_view() : std::string_view(s);
}

std::string_view urlOf(cmark_node* node) {
  const char* s = cmark_node_get_url(node);
  return s == nullptr ? std::string_view() : std::string_view(s);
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
  const char* title = cmark_node_get_title(link);
  if (title != nullptr && *title != '\0') return std::nullopt;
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

class IdentifierSet {
 public:
  std::string Claim(std::string id) {
    if (taken_.insert(id).second) return id;
    // Numbers only grow per plain form, and a taken identifier stays taken, so resuming
    // from the last number used still finds the smallest free one.
    unsigned& n = next_[id];
    for (;;) {
      ++n;
      std::string candidate = id + "-" + std::to_string(n);
      if (taken_.insert(candidate).second) return candidate;
    }
  }

 private:
  std::unordered_set<std::string> taken_;
  std::unordered_map<std::string, unsigned> next_;
};

struct IterFree {
  void operator()(cmark_iter* it) const { cmark_iter_free(it); }
};

// One check-and-collect pass over a parsed document.
class Walk {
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
        // Leaving a node checks nothing; it only closes the heading whose text was gathered.
        if (type == CMARK_NODE_HEADING) {
          headingIds_.push_back(ids_.Claim(headingIdentifier(headingText_)));
          inHeading_ = false;
        }
        continue;
      }
      if (++count > kMaxMarkdownNodes) return fail(kErrTooComplex);
      switch (type) {
        case CMARK_NODE_HTML_BLOCK:
        case CMARK_NODE_HTML_INLINE:
        // The parser never makes custom nodes, but they too would be written out verbatim.
        case CMARK_NODE_CUSTOM_BLOCK:
        case CMARK_NODE_CUSTOM_INLINE:
          return fail(kErrRawHTML);
        case CMARK_NODE_IMAGE: {
          const std::string_view key = mediaKey(urlOf(node));
          if (key.empty()) return fail(kErrImage);
          TM_TRY(addMediaReference(key, true));
          break;
        }
        case CMARK_NODE_LINK: {
          if (auto written = automaticLinkAddress(node)) {
            if (!safeLink(*written)) return fail(kErrAutolink);
            break;
          }
          const std::string_view url = urlOf(node);
          if (!safeLink(url)) return fail(kErrLink);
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
        default:
          break;
      }
    }
    return base::Ok();
  }

  std::vector<MediaReference> TakeReferences() { return std::move(refs_); }
  const std::vector<std::string>& HeadingIds() const { return headingIds_; }

 private:
  // Lists a key once; an image anywhere marks it inline, a link never unmarks it.
  base::Result<void> addMediaReference(std::string_view key, bool isInline) {
    std::string k(key);
    if (auto it = index_.find(k); it != index_.end()) {
      if (isInline) refs_[it->second].Inline = true;
      return base::Ok();
    }
    if (refs_.size() >= kMaxMediaReferences) return fail(kErrTooManyMedia);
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

// Writes the renderer's HTML with an id attribute in each heading's start tag. The renderer
// writes every heading as "<hN>" (N from 1 to 6) and, with raw HTML refused, every other "<"
// of its output is markup of its own that never looks like that ("<hr />" aside, which the
// check on the digit skips); text, attribute values and code are escaped. So the start tags
// found are exactly the document's headings, in document order; a different count means
// that premise broke, and the rendering is refused rather than guessed at.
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
    if (out.size() > kMaxRenderedMarkdownBytes) return fail(kErrTooLarge);
  }
  if (next != ids.size()) return mismatch();
  out.append(html.substr(pos));
  return out;
}

}  // namespace

bool safeLink(std::string_view address) {
  if (address.empty() || address.size() > kMaxLinkBytes) return false;
  if (address.find_first_of(std::string_view("\0\r\n\\", 4)) != std::string_view::npos) return false;
  if (address.front() == '#') return address.size() > 1;

  // Control characters never belong in an address; the URL grammar would refuse them anyway.
  for (char ch : address) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
  }
  const std::string encoded = percentEncodeForParse(address);
  auto parsed = boost::urls::parse_uri_reference(encoded);
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  if (u.has_userinfo()) return false;

  if (u.has_scheme()) {
    const std::string_view scheme(u.scheme().data(), u.scheme().size());
    if (equalFoldASCII(scheme, "mailto")) {
      // Only the opaque form, "mailto:someone@example.org": no "//", no query, no fragment.
      const std::string_view rest = address.substr(scheme.size() + 1);
      return !rest.empty() && rest.front() != '/' && !u.has_query() && !u.has_fragment();
    }
    if (equalFoldASCII(scheme, "https") || equalFoldASCII(scheme, "http")) {
      return u.has_authority() && !u.encoded_host().empty();
    }
    return false;
  }
  // Without a scheme only an absolute path on this site: "/x", never "//host/x" (another
  // site), "x/y" or "?q" (whose target depends on the page that shows the body).
  return address.starts_with('/') && !address.starts_with("//");
}

base::Result<RenderedMarkdown> RenderMarkdownWithReferences(std::string_view markdown) {
  if (markdown.empty() || markdown.size() > kMaxMarkdownBytes || !validBody(markdown)) {
    return fail(kErrInvalidMarkdown);
  }
  // Everything cmark allocates below, its output included, lives until the scope ends.
  const ArenaScope arena;
  cmark_parser* parser = cmark_parser_new_with_mem(kCmarkOptions, arena.Mem());
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* document = cmark_parser_finish(parser);
  if (!document) return base::Wrap(base::NewError("cannot parse the document"), kErrRender);

  Walk walk;
  TM_TRY(walk.Run(document));

  const char* html = cmark_render_html(document, kCmarkOptions);
  if (!html) return base::Wrap(base::NewError("no output"), kErrRender);
  const std::string_view rendered(html);
  if (rendered.size() > kMaxRenderedMarkdownBytes) return fail(kErrTooLarge);

  const std::size_t reserve = std::min(2 * markdown.size(), kMaxRenderedMarkdownBytes);
  std::string out = TM_TRY(withHeadingIds(rendered, walk.HeadingIds(), reserve));
  if (out.size() > kMaxRenderedMarkdownBytes) return fail(kErrTooLarge);
  return RenderedMarkdown{std::move(out), walk.TakeReferences()};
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
