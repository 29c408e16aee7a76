// Package-internal parts of the Markdown rendering, shared by the renderer (markdown.cpp), the
// link rule (markdown_links.cpp) and the straightforward rendering the tests and fuzz targets
// hold the renderer against (markdown_reference.cpp). Nothing outside this package includes
// this header.
#pragma once

#include "base/error/error.h"
#include "internal/content/markdown.h"

#include <cmark.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tavermoss::content {

inline constexpr std::string_view kErrInvalidMarkdown = "content: Markdown is empty, invalid, or too large";
inline constexpr std::string_view kErrTooComplex = "content: Markdown structure is too complex";
inline constexpr std::string_view kErrRawHTML = "content: raw HTML is not allowed";
inline constexpr std::string_view kErrImage = "content: images must reference stored Ferrolin media";
inline constexpr std::string_view kErrLink = "content: link URL is not allowed";
inline constexpr std::string_view kErrAutolink = "content: automatic link URL is not allowed";
inline constexpr std::string_view kErrTooManyMedia = "content: too many media references";
inline constexpr std::string_view kErrRender = "content: render Markdown";
inline constexpr std::string_view kErrTooLarge = "content: rendered Markdown is too large";

// Plain CommonMark: no extensions, and cmark's default, safe HTML (raw HTML would be replaced
// by a comment and dangerous addresses blanked, though the checks refuse both first).
inline constexpr int kCmarkOptions = CMARK_OPT_DEFAULT;

inline bool isASCIIAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

// cmark keeps every literal, address and title NUL-terminated, and never holds a NUL inside
// one (the body has none, and a character reference to U+0000 becomes U+FFFD).
inline std::string_view view(const char* s) { return s == nullptr ? std::string_view() : std::string_view(s); }
inline std::string_view literalOf(cmark_node* node) { return view(cmark_node_get_literal(node)); }
inline std::string_view urlOf(cmark_node* node) { return view(cmark_node_get_url(node)); }

// A fresh error value with one of the texts above.
inline base::Error markdownError(std::string_view text) { return base::NewError(std::string(text)); }

// A body must be non-empty, within the size limit, well-formed UTF-8 and without NUL bytes.
bool acceptableBody(std::string_view markdown);

// The media path of a stored object: "/media/" and exactly 64 lower-case hexadecimal digits,
// nothing before or after. Returns the key, or an empty view when the address is no such path.
std::string_view mediaKey(std::string_view address);

// The address as written between the angle brackets when the link has the shape of an
// automatic link (see markdown.cpp), else nothing.
std::optional<std::string_view> automaticLinkAddress(cmark_node* link);

// The heading identifiers of one body: the first use of a plain form is kept as it is, each
// later one gets the smallest free "-N" suffix.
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

// The identifier a heading's text gives before it is made unique (see markdown.cpp).
std::string headingIdentifier(std::string_view text);

// safeLink's verdict reached by parsing every address in full as an RFC 3986 reference.
// safeLink answers the common shapes without the parse and must agree with this for every
// address.
bool safeLinkByParse(std::string_view address);

// The rendering RenderMarkdownWithReferences must equal for every input, error texts
// included: a check-and-collect walk with cmark's iterator, then cmark's own HTML renderer,
// then the heading identifiers spliced into the heading tags of its output, judging links by
// safeLinkByParse. Slower, and kept only for the tests and fuzz targets to compare with.
base::Result<RenderedMarkdown> renderMarkdownByReference(std::string_view markdown);

}  // namespace tavermoss::content
