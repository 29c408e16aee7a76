// The editorial import manifest: the site's first published items (four news notes, one
// mirrored essay, seven project pages), reviewed ahead of time and compiled into the
// program, which the operator's import and cutover-verification commands hand to the
// content store one entry at a time.
//
// A later reviewed change of an imported item is never an edit of an earlier stage: it is a
// further stage (an upgrade) appended to the entry, so a store that holds the earlier stages
// can be brought forward step by step and one that has drifted is detected. Loomstead's
// entry carries such a chain: five preview releases, each stage derived from the one before
// by a small, checked transformation that refuses to run on a stage it does not recognise.
//
// The texts themselves live in editorial_texts.h. Every error is a fresh value whose text
// begins "content: "; a failing manifest is a defect of the build, reported before anything
// is imported.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"

namespace tavermoss::content {

// One later stage of an entry. The content identifier and kind stay the entry's.
struct EditorialUpgrade {
  std::string Key{};   // unique among all upgrades of the manifest (slug pattern, <= 80 bytes)
  std::string Slug{};  // may differ from the previous stage
  std::string Title{};
  std::string Summary{};
  std::string Markdown{};
  std::string MetadataJSON{};  // the entry kind's metadata, canonical encoding
  base::Time CreatedAt{};      // not before the previous stage's PublishedAt
  base::Time PublishedAt{};    // not before CreatedAt
};

// One manifest entry: a content item as first published, with its later stages.
struct EditorialImport {
  std::string Key{};        // stable key (slug pattern, <= 80 bytes); names the entry in audits
  std::string ContentID{};  // the item's fixed identifier
  std::string Kind{};       // "news", "writing" or "project"; policies are never imported
  std::string Slug{};
  std::string Title{};
  std::string Summary{};
  std::string Markdown{};      // renders under the Markdown rules
  std::string MetadataJSON{};  // the kind's metadata, canonical encoding
  base::Time CreatedAt{};
  base::Time PublishedAt{};                  // not before CreatedAt
  std::vector<EditorialUpgrade> Upgrades{};  // oldest first; may be empty
};

// The twelve entries (the four news notes, the essay, then the seven projects in card
// order), built from the editorial texts and checked in full on every call; or the first
// error met while building or checking. No inputs, no side effects.
base::Result<std::vector<EditorialImport>> EditorialImports();

// ---- package-internal, declared here for the tests ----

// Paragraphs joined by one blank line, with one final LF.
std::string editorialMarkdown(const std::vector<std::string>& paragraphs);

// The seven project entries with their metadata encoded, and Loomstead's five upgrades.
base::Result<std::vector<EditorialImport>> reviewedProjectImports();

// Loomstead's upgrade chain. Each step reads the previous stage (the entry itself for the
// first) and moves its "Release" fact and the two version mentions of its body one preview
// forward; it refuses a stage whose release fact or body is not exactly what it expects.
base::Result<EditorialUpgrade> loomsteadPreview17Upgrade(const EditorialImport& entry);
base::Result<EditorialUpgrade> loomsteadPreview18Upgrade(const EditorialUpgrade& previous);
base::Result<EditorialUpgrade> loomsteadPreview19Upgrade(const EditorialUpgrade& previous);
base::Result<EditorialUpgrade> loomsteadPreview20Upgrade(const EditorialUpgrade& previous);
base::Result<EditorialUpgrade> loomsteadPreview21Upgrade(const EditorialUpgrade& previous);

// The manifest check: nil or the first failed rule's error, entry by entry in list order.
base::Result<void> validateEditorialImports(const std::vector<EditorialImport>& list);

}  // namespace tavermoss::content
