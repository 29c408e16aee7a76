// The site's reviewed editorial content in one table: the four news notes, the mirrored
// essay and the seven project pages, with their keys, identifiers, slugs, titles,
// summaries, publication times, metadata and bodies.
//
// Two readers share it, so that a fact is written once: the editorial imports (editorial.h)
// turn it into the manifest the content store imports, and the public site takes the same
// slugs, titles, summaries, dates and card texts for its fixed pages and compiled lists. A
// project's card reads: status = Meta.CardStatusOr(Meta.Status), name =
// Meta.CardNameOr(Title), kicker = Meta.Kicker, summary = Summary, address = "/projects/" +
// Slug + "/", accent = Meta.Accent.
//
// Every call returns fresh copies; nothing here is shared or mutable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "internal/content/metadata.h"

namespace tavermoss::content {

// One reviewed item as it was first published.
template <class Metadata>
struct EditorialItem {
  std::string Key{};        // the manifest key (slug pattern, at most 80 bytes)
  std::string ContentID{};  // the content item's fixed identifier
  std::string Slug{};
  std::string Title{};
  std::string Summary{};
  base::Time Published{};  // written and published at this instant (UTC)
  Metadata Meta{};         // complete, with its schema identifier
  // The body as paragraphs; editorialMarkdown joins them. A paragraph may be a heading, a
  // list, a quotation or a fenced code block.
  std::vector<std::string> Paragraphs{};
};

using EditorialNewsNote = EditorialItem<NewsMetadata>;
using EditorialEssay = EditorialItem<WritingMetadata>;
using EditorialProject = EditorialItem<ProjectMetadata>;

// The name of the author's own site, where the mirrored essay's canonical copy lives
// (Meta.OriginalURL of EditorialMirroredEssay).
inline constexpr std::string_view kEssayBlogName = "Ambrel's Notebook";

// The four news notes, newest first as the news list shows them without the store: the
// release-candidate note of 2026-08-24, then the three notes of 2026-08-14.
std::vector<EditorialNewsNote> EditorialNewsNotes();

// The one essay mirrored from its author's site (2026-08-16 15:50 UTC).
EditorialEssay EditorialMirroredEssay();

// The seven project pages in card order: Oskel, Gantrel, Brindle Ysmer, Loomstead,
// Vigilmoor, Brasket, VKQ Helper. Loomstead's body and release fact are those of its first
// stage (v0.1.0-preview.16); its later stages are derived by the editorial upgrades.
std::vector<EditorialProject> EditorialProjects();

}  // namespace tavermoss::content
