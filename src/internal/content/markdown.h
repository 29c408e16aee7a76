// Markdown bodies of content revisions, rendered to HTML that page templates embed without
// further escaping.
//
// A body is CommonMark without extensions. The same pass that renders it refuses every
// construct that could carry markup, scripts or outside images into the site (raw HTML,
// unsafe link addresses, images that are not stored media) and lists the stored media
// objects the body names. The editor, the editing API, the editorial imports and the public
// pages all go through these functions, so a body is judged the same way everywhere.
//
// Headings get identifiers so that a page can link to a section (the scheme is described at
// headingIdentifier in markdown.cpp): `# Getting started` renders as
// `<h1 id="getting-started">Getting started</h1>`. Apart from those identifiers the HTML is
// exactly what the CommonMark reference renderer writes in its default, safe mode.
//
// Every function is safe to call from any number of threads at once: each call parses,
// checks and renders its own document and keeps nothing afterwards.
#pragma once

#include "base/error/error.h"
#include "vintra/value.h"

#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::content {

// One stored media object named by a body.
struct MediaReference {
  // The object's key in the media registry: 64 lower-case hexadecimal digits.
  std::string Key;
  // True when at least one image of the body shows the object; false when only links
  // point to it.
  bool Inline = false;

  bool operator==(const MediaReference&) const = default;
};

// The outcome of rendering one body.
struct RenderedMarkdown {
  std::string HTML;
  // Each key at most once, in the order first met in the document, at most 64 entries;
  // empty when the body names no media.
  std::vector<MediaReference> References;
};

// Limits of one body. Bodies past them are refused, never truncated.
inline constexpr std::size_t kMaxMarkdownBytes = 131072;
inline constexpr std::size_t kMaxMarkdownNodes = 12000;  // the document node included
inline constexpr std::size_t kMaxMediaReferences = 64;
inline constexpr std::size_t kMaxRenderedMarkdownBytes = 524288;
inline constexpr std::size_t kMaxLinkBytes = 4096;

// Checks and renders a body, and lists the media it names. The errors (each a fresh value,
// reported by text):
//   "content: Markdown is empty, invalid, or too large"   empty, over 131072 bytes, not
//                                                          UTF-8, or holding a NUL byte
//   "content: Markdown structure is too complex"          more than 12000 syntax-tree nodes
//   "content: raw HTML is not allowed"                    HTML blocks, inline HTML, comments
//   "content: images must reference stored Ferrolin media" an image not at /media/<key>
//   "content: link URL is not allowed"                    a link failing safeLink
//   "content: automatic link URL is not allowed"          an <address> failing safeLink
//   "content: too many media references"                  a 65th distinct media key
//   "content: render Markdown: <cause>"                   the renderer failed
//   "content: rendered Markdown is too large"             HTML over 524288 bytes
// The first failing node in document order decides the error; nothing is rendered then.
base::Result<RenderedMarkdown> RenderMarkdownWithReferences(std::string_view markdown);

// The same checks; only the HTML.
base::Result<std::string> RenderMarkdown(std::string_view markdown);

// The same checks; the HTML as trusted markup, which page templates write without escaping.
base::Result<vintra::TrustedHTML> TrustedMarkdown(std::string_view markdown);

// Package-internal: whether a link address may appear in a body. Allowed are fragment links
// ("#name"), absolute paths on this site ("/news/", never "//host"), http and https
// addresses with a host, and opaque mailto addresses without query or fragment; never user
// information, NUL, CR, LF, backslash or more than 4096 bytes.
bool safeLink(std::string_view address);

}  // namespace tavermoss::content
