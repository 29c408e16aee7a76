// The public read of a content page: a published item by kind and slug with its latest
// published revision, on a store of a few hundred items, some with pending drafts and
// some reached through a former slug.

#include "internal/content/metadata.h"
#include "internal/persistence/store.h"

#include "base/timefmt/timefmt.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

using namespace tavermoss;

constexpr int kItems = 300;

base::Time at(std::int64_t offset) { return *base::timefmt::FromUnixSeconds(1772366400 + offset); }

persistence::AuditEvent audit(int& n, const std::string& id) {
  return persistence::AuditEvent{"audit-" + std::to_string(100000 + ++n), "org-home-01", "user-editor-01",
                                 "content.change", "content", id, "changed content", at(n)};
}

void fail(const base::Error& e) {
  std::fprintf(stderr, "setup: %s\n", e.Message().c_str());
  std::abort();
}

// One store for every benchmark of the run, in a directory removed at exit.
class Fixture {
 public:
  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tm-persistence-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    auto store = persistence::Open(dir_ + "/app.db");
    if (!store) fail(store.error());
    store_.emplace(std::move(*store));
    const base::Context ctx = base::Context::Background();
    if (auto m = store_->Migrate(ctx); !m) fail(m.error());

    const std::string metadata = *content::NewNewsMetadata({"release", "engineering"})->Encode();
    std::string body;
    for (int p = 0; p < 40; ++p) body += "A paragraph of a news article, long enough to be a real one. ";
    int n = 0;
    for (int i = 0; i < kItems; ++i) {
      const std::string id = "item-" + std::to_string(10000 + i);
      persistence::ContentRevision r;
      r.ContentID = id;
      r.Kind = "news";
      r.Slug = "news-item-" + std::to_string(i);
      r.Title = "News item " + std::to_string(i);
      r.Summary = "A summary of the item.";
      r.Markdown = body;
      r.MetadataJSON = metadata;
      r.AuthorUserID = "user-author-01";
      r.CreatedAt = at(i);
      check(store_->CreateContentDraft(ctx, r, audit(n, id)));
      check(store_->TransitionContent(ctx, id, 1, "published", "user-editor-01", at(i + 1), audit(n, id)));
      if (i % 3 == 0) {
        // A renamed item: the first slug now leads through the history.
        r.Slug = "renamed-item-" + std::to_string(i);
        r.CreatedAt = at(i + 2);
        check(store_->ReviseContent(ctx, id, 2, r, audit(n, id)));
        check(store_->TransitionContent(ctx, id, 3, "published", "user-editor-01", at(i + 3), audit(n, id)));
        // And a pending draft that the public read must look past.
        r.Title = "Pending";
        check(store_->ReviseContent(ctx, id, 4, r, audit(n, id)));
      }
    }
  }
  ~Fixture() {
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  persistence::Store& Store() { return *store_; }

 private:
  static void check(const base::Result<void>& r) {
    if (!r) fail(r.error());
  }
  std::string dir_;
  std::optional<persistence::Store> store_;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PublishedContentBySlug(benchmark::State& state) {
  auto& store = fixture().Store();
  const base::Context ctx = base::Context::Background();
  int i = 0;
  for (auto _ : state) {
    const int item = 1 + 3 * (i++ % (kItems / 3 - 1));  // items that were never renamed
    auto rec = store.PublishedContent(ctx, "news", "news-item-" + std::to_string(item));
    if (!rec) state.SkipWithError(rec.error().Message().c_str());
    benchmark::DoNotOptimize(rec);
  }
}
BENCHMARK(BM_PublishedContentBySlug);

void BM_PublishedContentWithPendingDraft(benchmark::State& state) {
  auto& store = fixture().Store();
  const base::Context ctx = base::Context::Background();
  int i = 0;
  for (auto _ : state) {
    const int item = 3 * (i++ % (kItems / 3));
    auto rec = store.PublishedContent(ctx, "news", "renamed-item-" + std::to_string(item));
    if (!rec) state.SkipWithError(rec.error().Message().c_str());
    benchmark::DoNotOptimize(rec);
  }
}
BENCHMARK(BM_PublishedContentWithPendingDraft);

void BM_PublishedContentThroughFormerSlug(benchmark::State& state) {
  auto& store = fixture().Store();
  const base::Context ctx = base::Context::Background();
  int i = 0;
  for (auto _ : state) {
    const int item = 3 * (i++ % (kItems / 3));
    auto rec = store.PublishedContent(ctx, "news", "news-item-" + std::to_string(item));
    if (!rec || rec->RedirectedFrom.empty()) state.SkipWithError("expected a redirect");
    benchmark::DoNotOptimize(rec);
  }
}
BENCHMARK(BM_PublishedContentThroughFormerSlug);

void BM_PublishedContentParallel(benchmark::State& state) {
  auto& store = fixture().Store();
  const base::Context ctx = base::Context::Background();
  int i = state.thread_index();
  for (auto _ : state) {
    const int item = 1 + 3 * (i++ % (kItems / 3 - 1));
    auto rec = store.PublishedContent(ctx, "news", "news-item-" + std::to_string(item));
    if (!rec) state.SkipWithError(rec.error().Message().c_str());
    benchmark::DoNotOptimize(rec);
  }
}
BENCHMARK(BM_PublishedContentParallel)->Threads(4)->UseRealTime();

}  // namespace

// The list read behind the news index and the feed: every published item with its latest
// published revision, newest first, without the bodies.
void BM_PublishedListings(benchmark::State& state) {
  auto& store = fixture().Store();
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    auto items = store.ListPublishedListings(ctx, "news", 500);
    if (!items || items->size() != static_cast<std::size_t>(kItems)) state.SkipWithError("expected every item");
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_PublishedListings);
