// The public reads of the application store. First a store of a few hundred news items,
// some with pending drafts and some reached through a former slug: a published item by
// kind and slug with its latest published revision, and the list of one kind. Then the
// public site's own shape (web::publicsite::sample::Seeder, as bench/public_bench_server
// seeds it): the list read of each kind behind the landing page, the indexes, the feed and
// the sitemap, a 10 KB news item and a numbered policy revision.
//
// Reads go through a read-only connection of the benchmark's thread, as on the server's
// I/O threads (base::sqlite::UseOwnReaders).

#include "cmd/tavermoss/run.h"
#include "internal/content/metadata.h"
#include "internal/persistence/store.h"
#include "internal/web/publicsite/sample_site.h"

#include "base/sqlite/pool.h"
#include "base/timefmt/timefmt.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

using namespace tavermoss;

// The process settings the server makes before it opens a store.
const bool kServerSettings = (tuneAllocator(), true);

constexpr int kItems = 300;

base::Time at(std::int64_t offset) { return *base::timefmt::FromUnixSeconds(1772366400 + offset); }

persistence::AuditEvent audit(int& n, const std::string& id) {
  return persistence::AuditEvent{"audit-" + std::to_string(100000 + ++n),
                                 "org-home-01",
                                 "user-editor-01",
                                 "content.change",
                                 "content",
                                 id,
                                 "changed content",
                                 at(n)};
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

// Reads as on the server's I/O threads: through a read-only connection of the thread's own.
void readAsServer() { base::sqlite::UseOwnReaders(true); }

void BM_PublishedContentBySlug(benchmark::State& state) {
  auto& store = fixture().Store();
  readAsServer();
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
  readAsServer();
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
  readAsServer();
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
  readAsServer();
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

// The list read behind the news index and the feed on the first store: every published
// item with its latest published revision (a third of them with a draft pending after it),
// newest first, without the bodies.
void BM_PublishedListings(benchmark::State& state) {
  auto& store = fixture().Store();
  readAsServer();
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    auto items = store.ListPublishedListings(ctx, "news", 500);
    if (!items || items->size() != static_cast<std::size_t>(kItems)) state.SkipWithError("expected every item");
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_PublishedListings);

// The public site's store as the page benchmark seeds it: 50 news, writing and project
// items each (Markdown of 2 to 20 KB) and the six policies with three published revisions.
constexpr int kSiteItems = 50;
constexpr int kSitePolicyRevisions = 3;

class SeededSite {
 public:
  SeededSite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tm-persistence-site-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    auto store = persistence::Open(dir_ + "/app.db");
    if (!store) fail(store.error());
    store_.emplace(std::move(*store));
    if (auto m = store_->Migrate(base::Context::Background()); !m) fail(m.error());
    if (auto seeded = web::publicsite::sample::Seeder(*store_).Seed(kSiteItems, kSitePolicyRevisions); !seeded) {
      fail(seeded.error());
    }
  }
  ~SeededSite() {
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  persistence::Store& Store() { return *store_; }

 private:
  std::string dir_;
  std::optional<persistence::Store> store_;
};

SeededSite& site() {
  static SeededSite s;
  return s;
}

// One kind's list as the landing page, the indexes, the feed and the sitemap read it.
void BM_SiteListings(benchmark::State& state, const char* kind, std::size_t want) {
  auto& store = site().Store();
  readAsServer();
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    auto items = store.ListPublishedListings(ctx, kind, 500);
    if (!items || items->size() != want) state.SkipWithError("expected every published item");
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK_CAPTURE(BM_SiteListings, news, "news", kSiteItems);
BENCHMARK_CAPTURE(BM_SiteListings, writing, "writing", kSiteItems);
BENCHMARK_CAPTURE(BM_SiteListings, project, "project", kSiteItems);
BENCHMARK_CAPTURE(BM_SiteListings, policy, "policy", 6);

// The four list reads of one sitemap.
void BM_SiteSitemapReads(benchmark::State& state) {
  auto& store = site().Store();
  readAsServer();
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    for (const char* kind : {"news", "writing", "project", "policy"}) {
      auto items = store.ListPublishedListings(ctx, kind, 500);
      if (!items) state.SkipWithError(items.error().Message().c_str());
      benchmark::DoNotOptimize(items);
    }
  }
}
BENCHMARK(BM_SiteSitemapReads);

// The read of one content page: field note 12 has a Markdown body of about 10 KB.
void BM_SitePublishedNews10KB(benchmark::State& state) {
  auto& store = site().Store();
  readAsServer();
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    auto rec = store.PublishedContent(ctx, "news", "field-note-12");
    if (!rec) state.SkipWithError(rec.error().Message().c_str());
    benchmark::DoNotOptimize(rec);
  }
}
BENCHMARK(BM_SitePublishedNews10KB);

// A policy page: the item has three published revisions.
void BM_SitePublishedPolicy(benchmark::State& state) {
  auto& store = site().Store();
  readAsServer();
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    auto rec = store.PublishedContent(ctx, "policy", "terms");
    if (!rec) state.SkipWithError(rec.error().Message().c_str());
    benchmark::DoNotOptimize(rec);
  }
}
BENCHMARK(BM_SitePublishedPolicy);

// The read of a numbered policy revision's permanent page.
void BM_SitePublishedPolicyRevision(benchmark::State& state) {
  auto& store = site().Store();
  readAsServer();
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    auto rec = store.PublishedContentRevision(ctx, "policy", "terms", 4);
    if (!rec) state.SkipWithError(rec.error().Message().c_str());
    benchmark::DoNotOptimize(rec);
  }
}
BENCHMARK(BM_SitePublishedPolicyRevision);

}  // namespace
