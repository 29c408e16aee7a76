/*
 * Maps content kinds to the path segments of their public pages, checks whether a kind and slug
 * would land on a page rendered at start-up, and collects the media keys a Markdown body
 * references while checking each against the store.
 */
#include "internal/web/content_rules.h"

#include "internal/content/markdown.h"
#include "internal/web/publicsite/public_site.h"

#include <string>

namespace tavermoss::web {

std::string_view contentPathKind(std::string_view kind) {
  if (kind == persistence::KindProject) return "projects";
  if (kind == persistence::KindPolicy) return "policies";
  // Any other kind is its own segment, so kind "news" with slug "a" builds "/news/a/".
  return kind;
}

bool contentPathReserved(std::string_view kind, std::string_view slug) {
  std::string path = "/";
  path += contentPathKind(kind);
  path += "/";
  path += slug;
  path += "/";
  // Kind project with slug "x" gives "/projects/x/". The trailing slash matches the slash form
  // under which the pre-rendered pages are looked up.
  return publicsite::PublicSite::prerenderedPage(path);
}

base::Result<std::vector<std::string>> contentMediaReferences(persistence::Store& store, const base::Context& ctx,
                                                              std::string_view markdown) {
  const content::RenderedMarkdown rendered = TM_TRY(content::RenderMarkdownWithReferences(markdown));
  std::vector<std::string> keys;
  keys.reserve(rendered.References.size());
  for (const content::MediaReference& ref : rendered.References) {
    const persistence::MediaObject object = TM_TRY(store.MediaByKey(ctx, ref.Key));
    // Only inline references must point at an image; other references may name any registered
    // kind. The first failed lookup or mismatch ends the loop, and the keys gathered so far are
    // dropped.
    if (ref.Inline && object.Kind != "image") return base::Error(persistence::ErrInvalidMedia);
    keys.push_back(ref.Key);
  }
  return keys;
}

}  // namespace tavermoss::web
