// Renders arbitrary bytes as a Markdown body. Whatever the input, the renderer must not
// crash, and what it accepts must come out as valid UTF-8 within the size limit, with no
// script element, only stored media keys, and no more than 64 of them. The one-pass renderer
// must also give exactly what the straightforward rendering gives (cmark's own HTML with the
// heading identifiers spliced in): the same HTML and references, or the same error.
#include "internal/content/markdown.h"
#include "internal/content/markdown_internal.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool validUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || s.size() - i < len) return false;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (std::size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3Fu);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool containsScriptTag(std::string_view s) {
  constexpr std::string_view tag = "<script";
  for (std::size_t i = 0; i + tag.size() <= s.size(); ++i) {
    std::size_t k = 0;
    while (k < tag.size()) {
      char ch = s[i + k];
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      if (ch != tag[k]) break;
      ++k;
    }
    if (k == tag.size()) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  namespace content = tavermoss::content;

  const std::string_view address = input.substr(0, 5000);
  if (content::safeLink(address) != content::safeLinkByParse(address)) std::abort();

  auto r = content::RenderMarkdownWithReferences(input);
  auto reference = content::renderMarkdownByReference(input);
  if (bool(r) != bool(reference)) std::abort();
  if (!r) {
    if (r.error().Message() != reference.error().Message()) std::abort();
    return 0;
  }
  if (r->HTML != reference->HTML || r->References != reference->References) std::abort();
  const std::string& html = r->HTML;
  if (html.size() > content::kMaxRenderedMarkdownBytes) std::abort();
  if (!validUTF8(html)) std::abort();
  if (containsScriptTag(html)) std::abort();
  if (r->References.size() > content::kMaxMediaReferences) std::abort();
  for (const auto& ref : r->References) {
    if (ref.Key.size() != 64) std::abort();
    for (char c : ref.Key) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
    }
  }
  return 0;
}
