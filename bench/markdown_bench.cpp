// Rendering a typical article body: what every public content page pays per request.
#include "internal/content/markdown.h"
#include "internal/content/metadata.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

using namespace tavermoss;

// About 20 KB of article Markdown: sections with headings (several repeated, so identifiers
// need suffixes), prose with emphasis, code spans and links, lists, a quotation, a fenced
// code block and images of stored media.
std::string article() {
  std::string md = "# Building a quiet workshop\n\n";
  int section = 0;
  while (md.size() < 20 * 1024) {
    const std::string key = std::string(56, 'a') + std::to_string(10000000 + section);
    md += "## Notes from the bench\n\n";
    md +=
        "The *first* thing we learned is that **good light** matters more than good tools. "
        "We moved the bench under the north window, replaced the `halogen` lamp and read "
        "[the guide to daylight](https://example.org/daylight?lang=en#summary) twice. "
        "Details are on [our materials page](/projects/workshop/) and in the "
        "[previous issue](#notes-from-the-bench).\n\n";
    md += "![The bench in the morning](/media/" + key + " \"Morning light\")\n\n";
    md += "- plane the top flat\n- seal the end grain\n- wax, buff, repeat\n\n";
    md += "1. measure twice\n2. cut once\n\n";
    md += "> A tool kept sharp is a tool kept safe &mdash; and quiet.\n\n";
    md += "```sh\nsand --grit 240 --passes 3 top.board\n```\n\n";
    md += "Questions go to <https://example.org/contact> or [write to us](mailto:shop@example.org).\n\n";
    ++section;
  }
  return md;
}

void BM_RenderMarkdownArticle(benchmark::State& state) {
  const std::string md = article();
  for (auto _ : state) {
    auto r = content::RenderMarkdownWithReferences(md);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->HTML.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(md.size()));
  state.counters["input_bytes"] = static_cast<double>(md.size());
}
BENCHMARK(BM_RenderMarkdownArticle);

// The strict decode that every listed project item goes through on the projects index,
// the landing page and the sitemap: a card with two facts and two actions.
void BM_DecodeProjectMetadata(benchmark::State& state) {
  const std::string json =
      R"({"schema":"ferrolin.project.v1","status":"Maintained · release 00","card_status":"Stable",)"
      R"("kicker":"A workshop tool","accent":"default","boundary_label":"Boundaries","facts":[{"label":)"
      R"("Language","value":"C++23"},{"label":"Licence","value":"MIT \u0026 Apache-2.0"}],"actions":)"
      R"([{"label":"Source","url":"https://code.ferrolin.dev/ferrolin/workshop-00/","primary":true},)"
      R"({"label":"Documentation","url":"/projects/workshop-00/"}]})";
  for (auto _ : state) {
    auto m = content::DecodeProjectMetadata(json);
    if (!m) {
      state.SkipWithError(m.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(m->Actions.data());
  }
}
BENCHMARK(BM_DecodeProjectMetadata);

}  // namespace

#include "internal/content/sample_bodies.h"
namespace {
void BM_RenderSampleNews(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string md = tavermoss::content::sample::Markdown(n, tavermoss::content::sample::MarkdownSize(n));
  for (auto _ : state) {
    auto r = tavermoss::content::RenderMarkdownWithReferences(md);
    benchmark::DoNotOptimize(r->HTML.data());
  }
  state.counters["input_bytes"] = static_cast<double>(md.size());
}
BENCHMARK(BM_RenderSampleNews)->Arg(44)->Arg(29);
}  // namespace
