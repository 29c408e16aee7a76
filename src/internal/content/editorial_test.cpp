/*
 * Tests the editorial manifest as compiled: its twelve entries and their identities, the metadata
 * shapes, the store's limits on every stage, Loomstead's five-step upgrade chain and the
 * validation rules. Most tests rebuild the list through manifest(), which turns a build error into
 * a test failure and an empty list, so size assertions guard later indexing. Negative tests start
 * from a fresh compiled list or Loomstead stage, apply one named change and compare the exact
 * error text, where an empty string means success. The last group ties the texts to the public
 * site's cards and outside addresses.
 */
#include "internal/content/editorial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/text/text.h"
#include "internal/content/editorial_texts.h"
#include "internal/content/markdown.h"
#include "internal/content/metadata.h"
#include "internal/site/chrome.h"

namespace tavermoss::content {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

template <class T>
std::string errorText(const base::Result<T>& r) {
  // Yields the error message, or an empty string on success, so an expected text of "" means the
  // call must pass.
  return r ? std::string() : r.error().Message();
}

// Same whole-second UTC builder as the production code, so expected times compare exactly.
base::Time utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

std::size_t occurrences(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  // Counts non-overlapping matches, the same way the production counter does.
  for (auto at = haystack.find(needle); at != haystack.npos; at = haystack.find(needle, at + needle.size())) ++n;
  return n;
}

// A build error becomes a non-fatal failure plus an empty list, so callers check the size before
// indexing.
std::vector<EditorialImport> manifest() {
  auto list = EditorialImports();
  if (!list) ADD_FAILURE() << list.error().Message();
  return list ? *list : std::vector<EditorialImport>{};
}

const EditorialImport& entryByKey(const std::vector<EditorialImport>& list, std::string_view key) {
  for (const auto& e : list) {
    if (e.Key == key) return e;
  }
  // A missing key is recorded as a failure, but a lasting default entry is still returned so the
  // test can continue.
  static const EditorialImport none;
  ADD_FAILURE() << "no entry " << key;
  return none;
}

// ---- the manifest as compiled ----

TEST(EditorialManifest, TwelveEntriesInOrderWithTheirIdentities) {
  const auto list = manifest();
  // Fatal here because want is indexed by the list's positions below.
  ASSERT_EQ(list.size(), 12u);
  // Expected entries in manifest order; each entry is created and published at the same instant.
  const struct {
    std::string key, kind, contentID, slug;
    base::Time at;
  } want[] = {
      {"brindle-ysmer-v1-rc1", "news", "content_news_ysmer_rc1", "brindle-ysmer-v1-rc1-reaches-macos-and-linux",
       utc(2026, 8, 24, 0, 0, 0)},
      {"brasket-release-path-hardening", "news", "content_news_brasket_release_path",
       "brasketing-a-faster-safer-release-path", utc(2026, 8, 14, 0, 0, 0)},
      {"brasket-small-go-deployments", "news", "content_news_brasket_origin",
       "brasket-makes-small-go-deployments-boring", utc(2026, 8, 14, 0, 0, 0)},
      {"vkq-helper-brindle-ysmer-migration", "news", "content_news_vkq_ysmer_migration",
       "vkq-helper-moves-to-brindle-ysmer", utc(2026, 8, 14, 0, 0, 0)},
      {"ambrel-iambic-pentameter", "writing", "content_writing_ambrel_iambic", "ambrel-iambic-pentameter",
       utc(2026, 8, 16, 15, 50, 0)},
      {"project-oskel", "project", "content_project_oskel", "oskel", utc(2026, 8, 14, 15, 53, 33)},
      {"project-gantrel", "project", "content_project_gantrel", "gantrel", utc(2026, 8, 22, 18, 33, 48)},
      {"project-brindle-ysmer", "project", "content_project_brindle_ysmer", "brindle-ysmer",
       utc(2026, 8, 14, 15, 53, 33)},
      {"project-loomstead", "project", "content_project_loomstead", "loomstead", utc(2026, 8, 24, 21, 20, 59)},
      {"project-vigilmoor", "project", "content_project_vigilmoor", "vigilmoor", utc(2026, 8, 24, 21, 20, 59)},
      {"project-brasket", "project", "content_project_brasket", "brasket", utc(2026, 8, 14, 19, 33, 9)},
      {"project-vkq-helper", "project", "content_project_vkq_helper", "vkq-helper", utc(2026, 8, 14, 15, 53, 33)},
  };
  std::set<std::string> keys, ids;
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(want[i].key);
    EXPECT_EQ(list[i].Key, want[i].key);
    EXPECT_EQ(list[i].Kind, want[i].kind);
    EXPECT_EQ(list[i].ContentID, want[i].contentID);
    EXPECT_EQ(list[i].Slug, want[i].slug);
    EXPECT_EQ(list[i].CreatedAt, want[i].at);
    EXPECT_EQ(list[i].PublishedAt, want[i].at);
    // Only Loomstead carries upgrades; every other entry has none.
    EXPECT_EQ(list[i].Upgrades.size(), list[i].Key == "project-loomstead" ? 5u : 0u);
    keys.insert(list[i].Key);
    ids.insert(list[i].ContentID);
  }
  // Twelve distinct keys and content IDs, counted independently of the validation code.
  EXPECT_EQ(keys.size(), 12u);
  EXPECT_EQ(ids.size(), 12u);
}

// Every stage must pass the content store's own revision rules, or the import would be
// refused long after the build that compiled it.
TEST(EditorialManifest, EveryStageFitsTheStoreAndRendersWithoutMedia) {
  const auto list = manifest();
  ASSERT_FALSE(list.empty());
  // Checks one stage against the store's limits: a non-empty single-line title up to 160 bytes, a
  // summary up to 500 bytes without NUL or CR, a body within kMaxMarkdownBytes ending in exactly
  // one LF, and canonical metadata up to 16384 bytes.
  auto check = [](std::string_view kind, std::string_view title, std::string_view summary, std::string_view markdown,
                  std::string_view metadata) {
    EXPECT_FALSE(title.empty());
    EXPECT_LE(title.size(), 160u);
    EXPECT_TRUE(base::text::IsSingleLine(title));
    EXPECT_LE(summary.size(), 500u);
    EXPECT_EQ(summary.find('\0'), std::string_view::npos);
    EXPECT_EQ(summary.find('\r'), std::string_view::npos);
    EXPECT_LE(markdown.size(), kMaxMarkdownBytes);
    EXPECT_TRUE(markdown.ends_with("\n"));
    EXPECT_FALSE(markdown.ends_with("\n\n"));
    EXPECT_LE(metadata.size(), 16384u);
    EXPECT_TRUE(CheckCanonicalMetadata(kind, metadata)) << metadata;
    // Rendering with references lets the test require that no stage points at media.
    auto rendered = RenderMarkdownWithReferences(markdown);
    ASSERT_TRUE(rendered) << rendered.error().Message();
    EXPECT_THAT(rendered->References, IsEmpty());  // imported items may hold no media references
  };
  for (const auto& e : list) {
    SCOPED_TRACE(e.Key);
    check(e.Kind, e.Title, e.Summary, e.Markdown, e.MetadataJSON);
    for (const auto& u : e.Upgrades) {
      SCOPED_TRACE(u.Key);
      // Upgrades are checked with the entry's kind, because every stage shares it.
      check(e.Kind, u.Title, u.Summary, u.Markdown, u.MetadataJSON);
    }
  }
}

TEST(EditorialManifest, NewsAndWritingMetadata) {
  const auto list = manifest();
  ASSERT_EQ(list.size(), 12u);
  // Topics of the four news notes, in manifest order.
  const std::vector<std::vector<std::string>> topics = {
      {"brindle-ysmer", "release-engineering"},
      {"ferrolin-brasket", "ci-delivery"},
      {"ferrolin-brasket", "operations"},
      {"vkq-helper", "brindle-ysmer"},
  };
  // The first four positions hold the news notes and the fifth the essay.
  for (std::size_t i = 0; i < 4; ++i) {
    auto m = DecodeNewsMetadata(list[i].MetadataJSON);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Topics, topics[i]);
    EXPECT_FALSE(m->Headline.empty());
    EXPECT_FALSE(m->Deck.empty());
    EXPECT_FALSE(m->MetaDescription.empty());
    EXPECT_FALSE(m->SocialDescription.empty());
  }
  auto w = DecodeWritingMetadata(list[4].MetadataJSON);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->Headline.empty());
  EXPECT_FALSE(w->Deck.empty());
  EXPECT_FALSE(w->MetaDescription.empty());
  // The essay's social description repeats its deck.
  EXPECT_EQ(w->SocialDescription, w->Deck);
  EXPECT_FALSE(w->AuthorName.empty());
  EXPECT_FALSE(w->MirrorNote.empty());
  EXPECT_TRUE(w->OriginalURL.starts_with("https://"));
}

TEST(EditorialManifest, ProjectMetadataShapes) {
  const auto list = manifest();
  const struct {
    std::string key, accent, boundary;
    std::size_t facts;
    std::vector<std::string> actions;  // "" stands for any outside https address
    bool cardName, cardStatus;
  } want[] = {
      {"project-oskel", "oskel", "Current boundary", 3, {}, false, true},
      {"project-gantrel",
       "gantrel",
       "Current boundary",
       4,
       {"/projects/gantrel/docs/", "/projects/gantrel/privacy/"},
       false,
       true},
      {"project-brindle-ysmer", "ysmer", "Published boundary", 3, {"", "", "", ""}, false, true},
      {"project-loomstead", "web", "Published boundary", 4, {"", "", "", ""}, true, true},
      {"project-vigilmoor",
       "vigilmoor",
       "Current boundary",
       4,
       {"", "/projects/loomstead/", "/projects/brasket/"},
       true,
       true},
      {"project-brasket", "brasket", "Published boundary", 4, {"", ""}, false, false},
      {"project-vkq-helper", "vkq", "Public boundary", 3, {"", "", ""}, false, true},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.key);
    auto m = DecodeProjectMetadata(entryByKey(list, w.key).MetadataJSON);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->Accent, w.accent);
    EXPECT_EQ(m->BoundaryLabel, w.boundary);
    EXPECT_EQ(m->Facts.size(), w.facts);
    ASSERT_EQ(m->Actions.size(), w.actions.size());
    for (std::size_t i = 0; i < w.actions.size(); ++i) {
      // An empty expected URL accepts any https address; any other must match exactly.
      if (w.actions[i].empty()) {
        EXPECT_TRUE(m->Actions[i].URL.starts_with("https://")) << m->Actions[i].URL;
      } else {
        EXPECT_EQ(m->Actions[i].URL, w.actions[i]);
      }
      EXPECT_EQ(m->Actions[i].Primary, i == 0);  // the first action leads, the others follow
    }
    // Whether CardName and CardStatus are set differs by project; the table records which ones set
    // them.
    EXPECT_EQ(!m->CardName.empty(), w.cardName);
    EXPECT_EQ(!m->CardStatus.empty(), w.cardStatus);
    for (const std::string* s : {&m->Status, &m->Kicker, &m->Headline, &m->Intro, &m->MetaDescription, &m->SocialTitle,
                                 &m->SocialDescription}) {
      EXPECT_FALSE(s->empty());
    }
  }
  auto loomstead = DecodeProjectMetadata(entryByKey(list, "project-loomstead").MetadataJSON);
  ASSERT_TRUE(loomstead);
  // The base entry stands at preview 16, the value the first upgrade step expects.
  EXPECT_THAT(loomstead->Facts, ::testing::Contains(ProjectFact{"Release", "v0.1.0-preview.16."}));
}

TEST(EditorialManifest, EachCallBuildsAFreshList) {
  auto first = manifest();
  ASSERT_FALSE(first.empty());
  // Changing and shortening the first result must not reach the second call, showing each call
  // builds its list anew.
  first[0].Title = "changed";
  first.pop_back();
  const auto second = manifest();
  EXPECT_EQ(second.size(), 12u);
  EXPECT_NE(second[0].Title, "changed");
}

// ---- Loomstead's upgrade chain ----

TEST(LoomsteadChain, BaseBodyNamesItsVersionTwiceInTheFinalCodeBlock) {
  const auto list = manifest();
  const EditorialImport& entry = entryByKey(list, "project-loomstead");
  EXPECT_EQ(occurrences(entry.Markdown, "v0.1.0-preview.16"), 2u);
  // The last sh fence; both version mentions must lie after it, and the body ends with its closing
  // fence.
  const auto fence = entry.Markdown.rfind("```sh\n");
  ASSERT_NE(fence, std::string::npos);
  EXPECT_EQ(occurrences(std::string_view(entry.Markdown).substr(fence), "v0.1.0-preview.16"), 2u);
  EXPECT_TRUE(entry.Markdown.ends_with("```\n"));
}

TEST(LoomsteadChain, FiveStagesEachOnePreviewForward) {
  const auto list = manifest();
  const EditorialImport& entry = entryByKey(list, "project-loomstead");
  ASSERT_EQ(entry.Upgrades.size(), 5u);
  const struct {
    std::string key;
    int preview;
    base::Time created, published;
  } want[] = {
      {"project-loomstead-preview-17", 17, utc(2026, 9, 4, 3, 22, 19), utc(2026, 9, 4, 3, 23, 6)},
      {"project-loomstead-preview-18", 18, utc(2026, 9, 4, 4, 6, 33), utc(2026, 9, 4, 4, 6, 34)},
      {"project-loomstead-preview-19", 19, utc(2026, 9, 4, 14, 30, 0), utc(2026, 9, 4, 14, 30, 1)},
      {"project-loomstead-preview-20", 20, utc(2026, 9, 4, 15, 0, 0), utc(2026, 9, 4, 15, 0, 1)},
      {"project-loomstead-preview-21", 21, utc(2026, 9, 4, 16, 19, 15), utc(2026, 9, 4, 16, 20, 54)},
  };
  // Base metadata; each stage may differ from it only in the release fact.
  auto baseMeta = *DecodeProjectMetadata(entry.MetadataJSON);
  for (std::size_t i = 0; i < 5; ++i) {
    const EditorialUpgrade& u = entry.Upgrades[i];
    SCOPED_TRACE(u.Key);
    // For the third upgrade, version is v0.1.0-preview.19 and previous is v0.1.0-preview.18.
    const std::string version = "v0.1.0-preview." + std::to_string(want[i].preview);
    const std::string previous = "v0.1.0-preview." + std::to_string(want[i].preview - 1);
    EXPECT_EQ(u.Key, want[i].key);
    EXPECT_EQ(u.CreatedAt, want[i].created);
    EXPECT_EQ(u.PublishedAt, want[i].published);
    EXPECT_EQ(u.Slug, entry.Slug);
    EXPECT_EQ(u.Title, entry.Title);
    EXPECT_EQ(u.Summary, entry.Summary);
    EXPECT_EQ(occurrences(u.Markdown, version), 2u);
    EXPECT_EQ(occurrences(u.Markdown, previous), 0u);
    EXPECT_EQ(occurrences(u.Markdown, "v0.1.0-preview.16"), 0u);
    // Only the version changed in the body, and only the release fact in the metadata.
    std::string body = u.Markdown;
    // Mapping each mention back to preview 16 must give the entry body exactly; resuming at the
    // same position ends because the replacement never contains version.
    for (auto at = body.find(version); at != std::string::npos; at = body.find(version, at)) {
      body.replace(at, version.size(), "v0.1.0-preview.16");
    }
    EXPECT_EQ(body, entry.Markdown);
    auto meta = DecodeProjectMetadata(u.MetadataJSON);
    ASSERT_TRUE(meta);
    ProjectMetadata expected = baseMeta;
    for (auto& f : expected.Facts) {
      // The release value keeps its final full stop, e.g. "v0.1.0-preview.19.".
      if (f.Label == "Release") f.Value = version + ".";
    }
    EXPECT_EQ(*meta, expected);
  }
}

// A stage derived from the compiled entry, for feeding hostile input to the steps.
struct Stage {
  // The compiled Loomstead entry; meta is its decoded metadata, and edits to meta reach the entry
  // only through setMeta.
  EditorialImport entry;
  ProjectMetadata meta;

  // Re-encodes meta into the entry; every case that edits facts must call it.
  void setMeta() { entry.MetadataJSON = *meta.Encode(); }
};

Stage loomsteadStage() {
  const auto list = manifest();
  Stage s{entryByKey(list, "project-loomstead"), {}};
  s.meta = *DecodeProjectMetadata(s.entry.MetadataJSON);
  return s;
}

TEST(LoomsteadChain, StepRefusesAStageItWasNotReviewedAgainst) {
  const std::string evidence16 = "content: unexpected Loomstead Preview 16 evidence";
  const std::string releaseFact = "content: unexpected Loomstead release fact";
  const struct {
    const char* name;
    std::function<void(Stage&)> change;
    std::string error;
  } cases[] = {
      {"as compiled", [](Stage&) {}, ""},
      {"body names the version once",
       [](Stage& s) { s.entry.Markdown.replace(s.entry.Markdown.find("v0.1.0-preview.16"), 17, "v0.1.0-preview.x"); },
       evidence16},
      {"body names the version three times", [](Stage& s) { s.entry.Markdown += "\nv0.1.0-preview.16\n"; }, evidence16},
      {"body never names it", [](Stage& s) { s.entry.Markdown = "Nothing to see.\n"; }, evidence16},
      {"two release facts at the previous version",
       [](Stage& s) {
         // Both facts match, so the count of changed facts is two and the evidence error, not the
         // release-fact error, comes back.
         s.meta.Facts.push_back({"Release", "v0.1.0-preview.16."});
         s.setMeta();
       },
       evidence16},
      {"no release fact",
       [](Stage& s) {
         // With no Release fact, nothing is changed, which is again the evidence error.
         std::erase_if(s.meta.Facts, [](const ProjectFact& f) { return f.Label == "Release"; });
         s.setMeta();
       },
       evidence16},
      {"release fact without its full stop",
       [](Stage& s) {
         for (auto& f : s.meta.Facts) {
           // Without its full stop the value fails the exact match with factBefore.
           if (f.Label == "Release") f.Value = "v0.1.0-preview.16";
         }
         s.setMeta();
       },
       releaseFact},
      {"release fact already moved on",
       [](Stage& s) {
         for (auto& f : s.meta.Facts) {
           if (f.Label == "Release") f.Value = "v0.1.0-preview.17.";
         }
         s.setMeta();
       },
       releaseFact},
      {"a second release fact at another value",
       [](Stage& s) {
         // The extra fact fails the value check even though the original fact still matches.
         s.meta.Facts.push_back({"Release", "v9."});
         s.setMeta();
       },
       releaseFact},
      {"label differs in case is not the release fact",
       [](Stage& s) {
         for (auto& f : s.meta.Facts) {
           // A label in another case is skipped, leaving no release fact to change.
           if (f.Label == "Release") f.Label = "release";
         }
         s.setMeta();
       },
       evidence16},
      {"metadata that does not decode",
       [](Stage& s) { s.entry.MetadataJSON = R"({"schema":"ferrolin.project.v1"} x)"; },
       "content: trailing project metadata"},
      {"metadata of another kind", [](Stage& s) { s.entry.MetadataJSON = R"({"schema":"ferrolin.news.v1"})"; },
       "content: invalid project metadata"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh stage, so edits never carry over between cases.
    Stage s = loomsteadStage();
    c.change(s);
    // Every case runs the first step on the changed entry.
    EXPECT_EQ(errorText(loomsteadPreview17Upgrade(s.entry)), c.error) << c.name;
  }
}

TEST(LoomsteadChain, EachStepNamesTheVersionItExpected) {
  const auto list = manifest();
  const EditorialImport& entry = entryByKey(list, "project-loomstead");
  ASSERT_EQ(entry.Upgrades.size(), 5u);
  using Step = base::Result<EditorialUpgrade> (*)(const EditorialUpgrade&);
  const struct {
    Step step;
    std::size_t input;  // index of the correct previous upgrade
    int expects;
  } steps[] = {
      {loomsteadPreview18Upgrade, 0, 17},
      {loomsteadPreview19Upgrade, 1, 18},
      {loomsteadPreview20Upgrade, 2, 19},
      {loomsteadPreview21Upgrade, 3, 20},
  };
  for (const auto& s : steps) {
    const std::string evidence = "content: unexpected Loomstead Preview " + std::to_string(s.expects) + " evidence";
    // The right stage moves forward exactly to the compiled next stage.
    auto next = s.step(entry.Upgrades[s.input]);
    ASSERT_TRUE(next) << next.error().Message();
    // Run on the correct stage, a step reproduces the compiled next stage byte for byte.
    EXPECT_EQ(next->Markdown, entry.Upgrades[s.input + 1].Markdown);
    EXPECT_EQ(next->MetadataJSON, entry.Upgrades[s.input + 1].MetadataJSON);
    // A body with one mention too many.
    EditorialUpgrade extra = entry.Upgrades[s.input];
    // A third mention raises the count to three, so the step reports the evidence error naming the
    // preview it expected.
    extra.Markdown += "\nv0.1.0-preview." + std::to_string(s.expects) + "\n";
    EXPECT_EQ(errorText(s.step(extra)), evidence);
    // A stage from elsewhere in the chain: its release fact is not the expected one.
    const std::size_t other = s.input == 0 ? 1 : 0;
    EXPECT_EQ(errorText(s.step(entry.Upgrades[other])), "content: unexpected Loomstead release fact");
  }
  // Running the first step on a later stage.
  EditorialImport later = entry;
  later.Markdown = entry.Upgrades[0].Markdown;
  later.MetadataJSON = entry.Upgrades[0].MetadataJSON;
  EXPECT_EQ(errorText(loomsteadPreview17Upgrade(later)), "content: unexpected Loomstead release fact");
}

TEST(LoomsteadChain, ReviewedProjectImportsAreTheSevenProjectEntries) {
  auto projects = reviewedProjectImports();
  ASSERT_TRUE(projects) << projects.error().Message();
  ASSERT_EQ(projects->size(), 7u);
  const auto list = manifest();
  for (std::size_t i = 0; i < 7; ++i) {
    // Projects occupy manifest positions 5 to 11, after the four news notes and the essay.
    EXPECT_EQ((*projects)[i].Key, list[5 + i].Key);
    EXPECT_EQ((*projects)[i].MetadataJSON, list[5 + i].MetadataJSON);
    EXPECT_EQ((*projects)[i].Upgrades.size(), list[5 + i].Upgrades.size());
  }
}

// ---- the manifest check ----

TEST(EditorialCheck, RefusesBrokenEntries) {
  const std::string invalidImport = "content: invalid editorial import";
  const struct {
    const char* name;
    std::function<void(std::vector<EditorialImport>&)> change;
    std::string error;
  } cases[] = {
      {"as compiled", [](auto&) {}, ""},
      {"policy kind", [](auto& l) { l[0].Kind = "policy"; }, invalidImport},
      {"unknown kind", [](auto& l) { l[0].Kind = "page"; }, invalidImport},
      {"key not a slug", [](auto& l) { l[0].Key = "Brindle"; }, invalidImport},
      {"key of 80 bytes", [](auto& l) { l[0].Key = std::string(80, 'k'); }, ""},
      {"key of 81 bytes", [](auto& l) { l[0].Key = std::string(81, 'k'); }, invalidImport},
      {"empty key", [](auto& l) { l[0].Key = ""; }, invalidImport},
      {"short content ID", [](auto& l) { l[0].ContentID = "content"; }, invalidImport},
      {"content ID with a dot", [](auto& l) { l[0].ContentID = "content.news"; }, invalidImport},
      {"slug of 100 bytes", [](auto& l) { l[0].Slug = std::string(100, 's'); }, ""},
      {"slug of 101 bytes", [](auto& l) { l[0].Slug = std::string(101, 's'); }, invalidImport},
      {"slug with a doubled hyphen", [](auto& l) { l[0].Slug = "a--b"; }, invalidImport},
      {"empty title", [](auto& l) { l[0].Title = ""; }, invalidImport},
      {"empty summary", [](auto& l) { l[0].Summary = ""; }, invalidImport},
      {"empty body", [](auto& l) { l[0].Markdown = ""; }, invalidImport},
      {"unset creation time", [](auto& l) { l[0].CreatedAt = {}; }, invalidImport},
      {"published before created", [](auto& l) { l[0].PublishedAt = l[0].CreatedAt - std::chrono::nanoseconds(1); },
       invalidImport},
      {"published after created", [](auto& l) { l[0].PublishedAt = l[0].CreatedAt + std::chrono::hours(1); }, ""},
      {"duplicate key", [](auto& l) { l[3].Key = l[1].Key; }, "content: duplicate editorial import key"},
      {"duplicate content ID", [](auto& l) { l[3].ContentID = l[1].ContentID; },
       "content: duplicate editorial import content ID"},
      {"duplicate slug of one kind", [](auto& l) { l[3].Slug = l[1].Slug; },
       "content: duplicate editorial import slug"},
      {"same slug, different kinds", [](auto& l) { l[5].Slug = l[0].Slug; }, ""},
      {"an earlier invalid entry wins",
       [](auto& l) {
         // The entry at index 2 fails before the duplicate at index 3 is reached, so the
         // invalid-import error wins.
         l[3].Key = l[1].Key;
         l[2].Title = "";
       },
       invalidImport},
      {"metadata of another kind", [](auto& l) { l[5].MetadataJSON = l[0].MetadataJSON; },
       "content: invalid project metadata"},
      {"non-canonical but valid metadata is the decoder's business",
       [](auto& l) { l[0].MetadataJSON = " " + l[0].MetadataJSON; }, ""},
      {"metadata with trailing data", [](auto& l) { l[4].MetadataJSON += "{}"; }, "content: trailing writing metadata"},
      {"raw HTML in a body", [](auto& l) { l[2].Markdown = "<script>x</script>\n"; },
       "content: raw HTML is not allowed"},
      {"unsafe link in a body", [](auto& l) { l[2].Markdown = "[x](javascript:alert(1))\n"; },
       "content: link URL is not allowed"},
  };
  for (const auto& c : cases) {
    // Each case changes a fresh copy of the compiled list.
    auto list = manifest();
    ASSERT_EQ(list.size(), 12u);
    c.change(list);
    EXPECT_EQ(errorText(validateEditorialImports(list)), c.error) << c.name;
  }
}

TEST(EditorialCheck, RefusesBrokenUpgrades) {
  const std::string invalidUpgrade = "content: invalid editorial upgrade";
  // Loomstead's manifest position: four news notes, the essay, then three projects precede it.
  constexpr std::size_t kLoomstead = 8;
  const struct {
    const char* name;
    std::function<void(std::vector<EditorialImport>&)> change;
    std::string error;
  } cases[] = {
      {"created when the previous stage was published",
       [](auto& l) {
         auto& u = l[kLoomstead].Upgrades;
         // Equal to the previous stage's publication time is allowed.
         u[1].CreatedAt = u[0].PublishedAt;
       },
       ""},
      {"created before the previous stage was published",
       [](auto& l) {
         auto& u = l[kLoomstead].Upgrades;
         u[1].CreatedAt = u[0].PublishedAt - std::chrono::nanoseconds(1);
       },
       invalidUpgrade},
      {"first upgrade created before the entry was published",
       [](auto& l) { l[kLoomstead].Upgrades[0].CreatedAt = l[kLoomstead].PublishedAt - std::chrono::seconds(1); },
       invalidUpgrade},
      {"published before created",
       [](auto& l) {
         auto& u = l[kLoomstead].Upgrades[2];
         u.PublishedAt = u.CreatedAt - std::chrono::nanoseconds(1);
       },
       invalidUpgrade},
      {"key not a slug", [](auto& l) { l[kLoomstead].Upgrades[0].Key = "preview_17"; }, invalidUpgrade},
      {"key of 81 bytes", [](auto& l) { l[kLoomstead].Upgrades[0].Key = std::string(81, 'k'); }, invalidUpgrade},
      {"slug of 101 bytes", [](auto& l) { l[kLoomstead].Upgrades[0].Slug = std::string(101, 's'); }, invalidUpgrade},
      {"a new slug", [](auto& l) { l[kLoomstead].Upgrades[3].Slug = "loomstead-web"; }, ""},
      {"empty title", [](auto& l) { l[kLoomstead].Upgrades[0].Title = ""; }, invalidUpgrade},
      {"empty summary", [](auto& l) { l[kLoomstead].Upgrades[0].Summary = ""; }, invalidUpgrade},
      {"empty body", [](auto& l) { l[kLoomstead].Upgrades[0].Markdown = ""; }, invalidUpgrade},
      {"duplicate key within the entry", [](auto& l) { l[kLoomstead].Upgrades[4].Key = l[kLoomstead].Upgrades[0].Key; },
       "content: duplicate editorial upgrade key"},
      {"duplicate key across entries",
       [](auto& l) {
         // The copy lands on the entry before Loomstead with that entry's own metadata, so the
         // clash is found when Loomstead's first upgrade is checked.
         l[kLoomstead - 1].Upgrades.push_back(l[kLoomstead].Upgrades[0]);
         l[kLoomstead - 1].Upgrades[0].MetadataJSON = l[kLoomstead - 1].MetadataJSON;
       },
       "content: duplicate editorial upgrade key"},
      {"an upgrade key may equal an entry key", [](auto& l) { l[kLoomstead].Upgrades[0].Key = l[0].Key; }, ""},
      {"metadata of another kind", [](auto& l) { l[kLoomstead].Upgrades[1].MetadataJSON = l[0].MetadataJSON; },
       "content: invalid project metadata"},
      {"raw HTML in a body", [](auto& l) { l[kLoomstead].Upgrades[1].Markdown += "\n<b>bold</b>\n"; },
       "content: raw HTML is not allowed"},
  };
  for (const auto& c : cases) {
    auto list = manifest();
    ASSERT_EQ(list.size(), 12u);
    ASSERT_EQ(list[kLoomstead].Key, "project-loomstead");
    // Each case changes a fresh copy, and the error text must match exactly.
    c.change(list);
    EXPECT_EQ(errorText(validateEditorialImports(list)), c.error) << c.name;
  }
}

TEST(EditorialMarkdown, ParagraphsJoinedByOneBlankLineAndOneFinalLF) {
  // A single paragraph gets only the final LF; a code fence inside a paragraph is kept as written.
  EXPECT_EQ(editorialMarkdown({"a"}), "a\n");
  EXPECT_EQ(editorialMarkdown({"# h", "p", "```\nx\n```"}), "# h\n\np\n\n```\nx\n```\n");
}

// ---- the one table the public site reads too ----

TEST(EditorialTexts, NewsNotesAndEssayMatchTheManifest) {
  const auto list = manifest();
  const auto notes = EditorialNewsNotes();
  ASSERT_EQ(notes.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(list[i].Slug, notes[i].Slug);
    EXPECT_EQ(list[i].Title, notes[i].Title);
    EXPECT_EQ(list[i].Summary, notes[i].Summary);
    EXPECT_EQ(list[i].PublishedAt, notes[i].Published);
  }
  const auto essay = EditorialMirroredEssay();
  EXPECT_EQ(list[4].Title, essay.Title);
  EXPECT_EQ(essay.Meta.OriginalURL, DecodeWritingMetadata(list[4].MetadataJSON)->OriginalURL);
  EXPECT_EQ(list[4].Markdown, editorialMarkdown(essay.Paragraphs));
}

// The site builds its compiled cards from this table; they must read as the card rule of
// editorial_texts.h says.
TEST(EditorialTexts, SiteCardsFollowTheCardRule) {
  const auto projects = EditorialProjects();
  // Cards and projects are compared by position, so both must keep the same order.
  const auto cards = site::ProjectEntries();
  ASSERT_EQ(projects.size(), cards.size());
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const auto& p = projects[i];
    SCOPED_TRACE(p.Key);
    // The card's status and name come from CardStatusOr and CardNameOr, given the page's Status
    // and Title as the alternatives.
    EXPECT_EQ(p.Meta.CardStatusOr(p.Meta.Status), cards[i].Status);
    EXPECT_EQ(p.Meta.CardNameOr(p.Title), cards[i].Name);
    EXPECT_EQ(p.Meta.Kicker, cards[i].Kicker);
    EXPECT_EQ(p.Summary, cards[i].Summary);
    // A card URL is the slug wrapped as /projects/<slug>/.
    EXPECT_EQ("/projects/" + p.Slug + "/", cards[i].URL);
    EXPECT_EQ(p.Meta.Accent, cards[i].Accent);
  }
}

TEST(EditorialTexts, OutsideAddressesAreTheSiteOnes) {
  // A default PageView supplies the site's known outside addresses.
  const site::PageView page;
  const std::set<std::string> known = {
      page.YsmerURL,          page.YsmerDocsURL,     page.YsmerDownloadsURL, page.YsmerSourceURL, page.BrasketSourceURL,
      page.BrasketReleaseURL, page.WebSourceURL,     page.WebDocsURL,        page.VigilmoorURL,   page.VKQURL,
      page.VKQSourcesURL,     page.VKQDevelopersURL,
  };
  for (const auto& p : EditorialProjects()) {
    for (const auto& a : p.Meta.Actions) {
      // Site-relative paths are skipped; only https actions must be among the known addresses.
      if (a.URL.starts_with("https://")) {
        EXPECT_TRUE(known.contains(a.URL)) << p.Key << " " << a.URL;
      }
    }
  }
}

}  // namespace
}  // namespace tavermoss::content
