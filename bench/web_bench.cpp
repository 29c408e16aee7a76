// The handler's hot paths: a prepared static file, the not-found page (rendered, spliced
// and hashed per request) and the request-log label; then every kind of store-backed public
// page through the whole handler over a store seeded as bench/public_bench_server seeds it
// (50 news, writing and project items each, the six policies with three published
// revisions), read as on the server's I/O threads through the thread's own read-only
// connection.
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/log/log.h"
#include "base/sqlite/pool.h"
#include "cmd/tavermoss/run.h"
#include "internal/persistence/store.h"
#include "internal/platform/state.h"
#include "internal/web/handler.h"
#include "internal/web/publicsite/sample_site.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using namespace tavermoss;

// The process settings the server makes before it opens a store.
const bool kServerSettings = (tuneAllocator(), true);

std::unique_ptr<web::Handler> newHandler() {
  web::Options o;
  o.AllowedHosts = {"example.com"};
  auto h = web::Handler::New(std::move(o));
  if (!h) std::abort();
  return std::move(*h);
}

void serve(benchmark::State& state, const char* target) {
  auto h = newHandler();
  auto r = base::http::Request::New("GET", target);
  if (!r) std::abort();
  for (auto _ : state) {
    base::http::ResponseRecorder rec;
    h->ServeHTTP(rec, *r);
    benchmark::DoNotOptimize(rec.Body().data());
  }
}

void BM_StaticFile(benchmark::State& state) { serve(state, "/robots.txt"); }
BENCHMARK(BM_StaticFile);

void BM_NotFoundPage(benchmark::State& state) { serve(state, "/no/such/page/"); }
BENCHMARK(BM_NotFoundPage);

void BM_RouteLabel(benchmark::State& state) {
  auto h = newHandler();
  auto r = base::http::Request::New("GET", "/policies/terms/revisions/12/");
  if (!r) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(h->RouteLabel(*r));
}
BENCHMARK(BM_RouteLabel);

void fail(const base::Error& e) {
  std::fprintf(stderr, "setup: %s\n", e.Message().c_str());
  std::abort();
}

// A platform state holding only the seeded application store, and the handler over it; the
// database lives in a directory removed at exit.
class SeededSite {
 public:
  SeededSite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tm-web-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    auto store = persistence::Open(dir_ + "/app.db");
    if (!store) fail(store.error());
    if (auto m = store->Migrate(base::Context::Background()); !m) fail(m.error());
    state_.AppStore = std::make_unique<persistence::Store>(std::move(*store));
    if (auto seeded = web::publicsite::sample::Seeder(*state_.AppStore).Seed(50, 3); !seeded) fail(seeded.error());
    web::Options o;
    o.AllowedHosts = {"example.com"};
    o.Logger = base::log::Logger::Discard();
    o.Platform = &state_;
    auto h = web::Handler::New(std::move(o));
    if (!h) fail(h.error());
    handler_ = std::move(*h);
  }
  ~SeededSite() {
    handler_.reset();
    state_.AppStore.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  web::Handler& Handler() { return *handler_; }

 private:
  std::string dir_;
  platform::State state_;
  std::unique_ptr<web::Handler> handler_;
};

SeededSite& site() {
  static SeededSite s;
  return s;
}

void BM_StorePage(benchmark::State& state, const char* target) {
  auto& h = site().Handler();
  base::sqlite::UseOwnReaders(true);
  auto r = base::http::Request::New("GET", target);
  if (!r) std::abort();
  for (auto _ : state) {
    base::http::ResponseRecorder rec;
    h.ServeHTTP(rec, *r);
    if (rec.Code() != 200) state.SkipWithError("expected 200");
    benchmark::DoNotOptimize(rec.Body().data());
  }
}
BENCHMARK_CAPTURE(BM_StorePage, landing, "/");
BENCHMARK_CAPTURE(BM_StorePage, news_index, "/news/");
BENCHMARK_CAPTURE(BM_StorePage, writing_index, "/writing/");
BENCHMARK_CAPTURE(BM_StorePage, projects_index, "/projects/");
BENCHMARK_CAPTURE(BM_StorePage, feed, "/news/feed.xml");
BENCHMARK_CAPTURE(BM_StorePage, sitemap, "/sitemap.xml");
BENCHMARK_CAPTURE(BM_StorePage, news_10kb, "/news/field-note-12/");
BENCHMARK_CAPTURE(BM_StorePage, project, "/projects/workshop-07/");
BENCHMARK_CAPTURE(BM_StorePage, policy_revision, "/policies/terms/revisions/4/");

}  // namespace
