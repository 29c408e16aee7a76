// The handler's hot paths: a prepared static file, the not-found page (rendered, spliced
// and hashed per request) and the request-log label.
#include "base/http/request.h"
#include "base/http/response.h"
#include "internal/web/handler.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

namespace {

using namespace tavermoss;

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

}  // namespace
