/*
 * Builds the editorial import manifest from the compiled texts and checks it before returning it.
 * Each text item becomes an entry through entryOf, which encodes its metadata and joins its
 * paragraphs into one Markdown body. Loomstead's project entry is then extended by five upgrades,
 * each derived from the stage before by loomsteadUpgrade using one row of a fixed step table.
 * EditorialImports assembles news notes, the essay and the projects in that order, then runs
 * validateEditorialImports over the whole list, so a caller gets either a list that passed every
 * check or the first error.
 */
#include "internal/content/editorial.h"

#include <chrono>
#include <set>
#include <utility>

#include "internal/content/editorial_texts.h"
#include "internal/content/kinds.h"
#include "internal/content/markdown.h"
#include "internal/content/metadata.h"

namespace tavermoss::content {

using base::NewError;
using base::Result;

namespace {

// Upper bound on entry and upgrade keys, applied by validEditorialKey; a key of exactly 80 bytes
// passes.
constexpr std::size_t kMaxEditorialKeyBytes = 80;

base::Time utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  // Whole-second UTC instant on the system clock; the step table's creation and publication times
  // are built with it.
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// One row of Loomstead's upgrade chain: which preview it leaves and which it reaches.
struct LoomsteadStep {
  std::string_view key;
  std::string_view factBefore;  // the "Release" fact it expects, with its final full stop
  std::string_view factAfter;
  std::string_view mentionBefore;  // the version as the body writes it
  std::string_view mentionAfter;
  std::string_view evidenceError;  // the stage is not the one this step was reviewed against
  base::Time created;
  base::Time published;
};

const LoomsteadStep& loomsteadStep(int preview) {
  static const LoomsteadStep kSteps[] = {
      {"project-loomstead-preview-17", "v0.1.0-preview.16.", "v0.1.0-preview.17.", "v0.1.0-preview.16",
       "v0.1.0-preview.17", "content: unexpected Loomstead Preview 16 evidence", utc(2026, 9, 4, 3, 22, 19),
       utc(2026, 9, 4, 3, 23, 6)},
      {"project-loomstead-preview-18", "v0.1.0-preview.17.", "v0.1.0-preview.18.", "v0.1.0-preview.17",
       "v0.1.0-preview.18", "content: unexpected Loomstead Preview 17 evidence", utc(2026, 9, 4, 4, 6, 33),
       utc(2026, 9, 4, 4, 6, 34)},
      {"project-loomstead-preview-19", "v0.1.0-preview.18.", "v0.1.0-preview.19.", "v0.1.0-preview.18",
       "v0.1.0-preview.19", "content: unexpected Loomstead Preview 18 evidence", utc(2026, 9, 4, 14, 30, 0),
       utc(2026, 9, 4, 14, 30, 1)},
      {"project-loomstead-preview-20", "v0.1.0-preview.19.", "v0.1.0-preview.20.", "v0.1.0-preview.19",
       "v0.1.0-preview.20", "content: unexpected Loomstead Preview 19 evidence", utc(2026, 9, 4, 15, 0, 0),
       utc(2026, 9, 4, 15, 0, 1)},
      {"project-loomstead-preview-21", "v0.1.0-preview.20.", "v0.1.0-preview.21.", "v0.1.0-preview.20",
       "v0.1.0-preview.21", "content: unexpected Loomstead Preview 20 evidence", utc(2026, 9, 4, 16, 19, 15),
       utc(2026, 9, 4, 16, 20, 54)},
  };
  // The index is preview minus 17, so 17 picks the first row and 21 the last; the five public step
  // functions pass only these values.
  return kSteps[preview - 17];
}

// Non-overlapping occurrences of needle (non-empty) in haystack.
std::size_t countOccurrences(std::string_view haystack, std::string_view needle) {
  std::size_t count = 0;
  // The next search starts after the whole match, so overlapping matches are not counted: needle
  // "aa" in "aaa" counts one.
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  // Copies the text before each match and then the replacement, resuming after the matched text so
  // a replacement containing from is not replaced again; s "x16 y16", from "16", to "17" gives
  // "x17 y17".
  for (std::size_t at = s.find(from); at != std::string_view::npos; at = s.find(from, start)) {
    out.append(s.substr(start, at - start)).append(to);
    start = at + from.size();
  }
  // Appends the tail after the last match, or the whole input when from never occurs.
  out.append(s.substr(start));
  return out;
}

// One step of the chain from a stage (an entry or an upgrade: both carry these fields).
template <class Stage>
Result<EditorialUpgrade> loomsteadUpgrade(const Stage& previous, const LoomsteadStep& row) {
  // A stage whose metadata does not decode as project metadata fails here with the decoder's
  // error, before any fact or body is inspected.
  ProjectMetadata meta = TM_TRY(DecodeProjectMetadata(previous.MetadataJSON));
  int changed = 0;
  for (ProjectFact& fact : meta.Facts) {
    if (fact.Label != "Release") continue;
    // Any fact labelled exactly "Release" with a value other than factBefore fails at once, even
    // if another Release fact matches; a label in another case is skipped as if absent.
    if (fact.Value != row.factBefore) return NewError("content: unexpected Loomstead release fact");
    fact.Value = std::string(row.factAfter);
    ++changed;
  }
  // The reviewed body names the version exactly twice (both fetch commands); any other count
  // means this stage is not the one the step was written for, so nothing is guessed.
  if (changed != 1 || countOccurrences(previous.Markdown, row.mentionBefore) != 2) {
    // Zero matching release facts, two matching ones, or a mention count other than two all report
    // the step's evidence error, not the release-fact error.
    return NewError(std::string(row.evidenceError));
  }
  // Re-encodes the edited metadata, so the upgrade carries the canonical encoding with only the
  // release value changed.
  std::string metadataJSON = TM_TRY(meta.Encode());
  // Slug, title and summary carry over from the previous stage; every mention in the body is
  // replaced, so the result names only the new version.
  return EditorialUpgrade{
      .Key = std::string(row.key),
      .Slug = previous.Slug,
      .Title = previous.Title,
      .Summary = previous.Summary,
      .Markdown = replaceAll(previous.Markdown, row.mentionBefore, row.mentionAfter),
      .MetadataJSON = std::move(metadataJSON),
      .CreatedAt = row.created,
      .PublishedAt = row.published,
  };
}

// The entry of a reviewed item whose first stage was written and published at once.
template <class Metadata>
Result<EditorialImport> entryOf(const EditorialItem<Metadata>& item, std::string_view kind) {
  std::string metadataJSON = TM_TRY(item.Meta.Encode());
  // CreatedAt and PublishedAt both take the item's Published time, so an entry is created and
  // published at the same instant.
  return EditorialImport{
      .Key = item.Key,
      .ContentID = item.ContentID,
      .Kind = std::string(kind),
      .Slug = item.Slug,
      .Title = item.Title,
      .Summary = item.Summary,
      .Markdown = editorialMarkdown(item.Paragraphs),
      .MetadataJSON = std::move(metadataJSON),
      .CreatedAt = item.Published,
      .PublishedAt = item.Published,
  };
}

// Strict decoding for the kind; the decoder's own error is returned.
Result<void> decodesAs(std::string_view kind, std::string_view metadataJSON) {
  // Only news and writing are matched by name; every other kind is decoded as project metadata,
  // which validateEditorialImports reaches only after refusing kinds other than the three
  // importable ones.
  if (kind == KindNews) {
    if (auto r = DecodeNewsMetadata(metadataJSON); !r) return r.error();
  } else if (kind == KindWriting) {
    if (auto r = DecodeWritingMetadata(metadataJSON); !r) return r.error();
  } else {
    if (auto r = DecodeProjectMetadata(metadataJSON); !r) return r.error();
  }
  return base::Ok();
}

// Both the length limit and the slug pattern must hold; an empty key fails the pattern check.
bool validEditorialKey(std::string_view key) { return key.size() <= kMaxEditorialKeyBytes && MatchesSlugPattern(key); }

}  // namespace

// Paragraphs are joined by one blank line and a single LF ends the result: {"a", "b"} gives
// "a\n\nb\n", and an empty list gives just "\n".
std::string editorialMarkdown(const std::vector<std::string>& paragraphs) {
  std::string out;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += paragraphs[i];
  }
  out += '\n';
  return out;
}

Result<EditorialUpgrade> loomsteadPreview17Upgrade(const EditorialImport& entry) {
  // The first step reads the entry itself as its previous stage; every later step reads the
  // upgrade produced before it.
  return loomsteadUpgrade(entry, loomsteadStep(17));
}
Result<EditorialUpgrade> loomsteadPreview18Upgrade(const EditorialUpgrade& previous) {
  return loomsteadUpgrade(previous, loomsteadStep(18));
}
Result<EditorialUpgrade> loomsteadPreview19Upgrade(const EditorialUpgrade& previous) {
  return loomsteadUpgrade(previous, loomsteadStep(19));
}
Result<EditorialUpgrade> loomsteadPreview20Upgrade(const EditorialUpgrade& previous) {
  return loomsteadUpgrade(previous, loomsteadStep(20));
}
Result<EditorialUpgrade> loomsteadPreview21Upgrade(const EditorialUpgrade& previous) {
  return loomsteadUpgrade(previous, loomsteadStep(21));
}

Result<std::vector<EditorialImport>> reviewedProjectImports() {
  std::vector<EditorialImport> entries;
  for (const EditorialProject& project : EditorialProjects()) {
    // Entries are built and kept in EditorialProjects order; only the entry keyed
    // project-loomstead gets upgrades.
    EditorialImport entry = TM_TRY(entryOf(project, KindProject));
    if (entry.Key == "project-loomstead") {
      // Each step consumes the previous step's output, so the chain must run in this order,
      // starting from the preview 16 body; a failure at any step aborts the whole list.
      EditorialUpgrade u17 = TM_TRY(loomsteadPreview17Upgrade(entry));
      EditorialUpgrade u18 = TM_TRY(loomsteadPreview18Upgrade(u17));
      EditorialUpgrade u19 = TM_TRY(loomsteadPreview19Upgrade(u18));
      EditorialUpgrade u20 = TM_TRY(loomsteadPreview20Upgrade(u19));
      EditorialUpgrade u21 = TM_TRY(loomsteadPreview21Upgrade(u20));
      // Stored oldest first, the order in which validateEditorialImports checks each upgrade's
      // times against the stage before.
      entry.Upgrades = {std::move(u17), std::move(u18), std::move(u19), std::move(u20), std::move(u21)};
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<std::vector<EditorialImport>> EditorialImports() {
  std::vector<EditorialImport> list;
  // Order is news notes, then the essay, then the projects; the tests index the list by these
  // positions.
  for (const EditorialNewsNote& note : EditorialNewsNotes()) list.push_back(TM_TRY(entryOf(note, KindNews)));
  list.push_back(TM_TRY(entryOf(EditorialMirroredEssay(), KindWriting)));
  std::vector<EditorialImport> projects = TM_TRY(reviewedProjectImports());
  for (EditorialImport& project : projects) list.push_back(std::move(project));
  // The whole list is checked before return, so callers never receive a manifest that fails the
  // rules.
  TM_TRY(validateEditorialImports(list));
  return list;
}

Result<void> validateEditorialImports(const std::vector<EditorialImport>& list) {
  std::set<std::string, std::less<>> keys;
  std::set<std::string, std::less<>> contentIDs;
  // Slugs must be unique only within a kind, so one slug may name both a news note and a project.
  std::set<std::pair<std::string, std::string>> kindSlugs;
  std::set<std::string, std::less<>> upgradeKeys;  // apart from entry keys: the two never meet
  for (const EditorialImport& entry : list) {
    const bool importableKind = entry.Kind == KindNews || entry.Kind == KindWriting || entry.Kind == KindProject;
    // The first failing entry in list order decides the error, and a zero CreatedAt counts as
    // unset; Kind "policy", for example, fails here before any uniqueness check.
    if (!validEditorialKey(entry.Key) || !ValidIdentifier(entry.ContentID) || !importableKind ||
        !ValidSlug(entry.Slug) || entry.Title.empty() || entry.Summary.empty() || entry.Markdown.empty() ||
        entry.CreatedAt == base::Time{} || entry.PublishedAt < entry.CreatedAt) {
      return NewError("content: invalid editorial import");
    }
    // Duplicates are tested against earlier entries before inserting, so of two clashing entries
    // the later one is reported.
    if (keys.contains(entry.Key)) return NewError("content: duplicate editorial import key");
    if (contentIDs.contains(entry.ContentID)) return NewError("content: duplicate editorial import content ID");
    if (kindSlugs.contains({entry.Kind, entry.Slug})) return NewError("content: duplicate editorial import slug");
    keys.insert(entry.Key);
    contentIDs.insert(entry.ContentID);
    kindSlugs.insert({entry.Kind, entry.Slug});

    // Metadata and body are checked only after the identity rules, so an invalid or duplicate
    // entry is reported before a bad decode or render.
    TM_TRY(decodesAs(entry.Kind, entry.MetadataJSON));
    TM_TRY(RenderMarkdown(entry.Markdown));

    // The first upgrade may not be created before the entry was published, and each later one not
    // before the upgrade ahead of it; equal times are allowed.
    base::Time previousPublished = entry.PublishedAt;
    for (const EditorialUpgrade& upgrade : entry.Upgrades) {
      if (!validEditorialKey(upgrade.Key) || !ValidSlug(upgrade.Slug) || upgrade.Title.empty() ||
          upgrade.Summary.empty() || upgrade.Markdown.empty() || upgrade.CreatedAt < previousPublished ||
          upgrade.PublishedAt < upgrade.CreatedAt) {
        return NewError("content: invalid editorial upgrade");
      }
      if (upgradeKeys.contains(upgrade.Key)) return NewError("content: duplicate editorial upgrade key");
      upgradeKeys.insert(upgrade.Key);
      // Upgrade metadata is decoded with the entry's kind, since upgrades carry no kind of their
      // own.
      TM_TRY(decodesAs(entry.Kind, upgrade.MetadataJSON));
      TM_TRY(RenderMarkdown(upgrade.Markdown));
      previousPublished = upgrade.PublishedAt;
    }
  }
  return base::Ok();
}

}  // namespace tavermoss::content
