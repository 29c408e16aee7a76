// The escaping writers and a small page rendered into memory.
#include "vintra/vintra.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace tavermoss;

// A 20 KB prose text with a little markup-significant punctuation.
std::string prose(bool withSpecials) {
  // Each copy is plain ASCII apart from two two-byte UTF-8 letters, so nothing in it needs
  // escaping.
  const std::string clean = "The quick brown fox jumps over the lazy dog; caf\xC3\xA9 cr\xC3\xA8me, 42 times. ";
  // Each copy holds &, ', <, > and ", all characters that markup escaping rewrites.
  const std::string dirty = "Tom & Jerry's <b>\"show\"</b> runs at 9 > 8 o'clock, caf\xC3\xA9. ";
  std::string out;
  while (out.size() < 20 * 1024) out += withSpecials ? dirty : clean;
  // The loop appends whole copies until the text reaches at least 20 KB; this cut leaves 20,472
  // bytes, so the text can end partway through a copy.
  out.resize(20 * 1024 - 8);
  return out;
}

// Throws the output away but reports every byte as written. DoNotOptimize keeps the pointer
// observed so the write is not optimised out.
class NullSink final : public vintra::Sink {
 public:
  base::Result<std::size_t> Write(std::string_view data) override {
    benchmark::DoNotOptimize(data.data());
    return data.size();
  }
};

void BM_WriteTextClean(benchmark::State& state) {
  const std::string text = prose(false);
  NullSink sink;
  for (auto _ : state) {
    auto r = vintra::WriteText(&sink, text);
    benchmark::DoNotOptimize(r);
  }
  // Throughput counts input bytes; escaped output is longer than its input.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteTextClean);

void BM_WriteTextEscaped(benchmark::State& state) {
  const std::string text = prose(true);
  NullSink sink;
  for (auto _ : state) {
    auto r = vintra::WriteText(&sink, text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteTextEscaped);

void BM_WriteTextRepaired(benchmark::State& state) {
  std::string text = prose(true);
  // Overwrites the bytes at 100, 1100, … 20100 (21 in all) with 0xFF, a byte that never occurs in
  // valid UTF-8.
  for (std::size_t i = 100; i < text.size(); i += 1000) text[i] = '\xFF';
  NullSink sink;
  for (auto _ : state) {
    auto r = vintra::WriteText(&sink, text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteTextRepaired);

void BM_WriteURL(benchmark::State& state) {
  const std::string url = "https://example.com/projects/brindle-ysmer/?tab=docs&lang=en#install";
  NullSink sink;
  for (auto _ : state) {
    auto r = vintra::WriteURL(&sink, url);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_WriteURL);

struct Card {
  std::string URL, Name, Summary, Accent;
};

// The lambda captures c by reference, so the Card must outlive the component; here the cards
// vector outlives every render.
vintra::ComponentFunc card(const Card& c) {
  return vintra::ComponentFunc([&c](const base::Context&, vintra::Sink& sink) -> base::Result<void> {
    vintra::Writer out(sink);
    out.WriteString("<article class=\"project-card project-card--");
    out.WriteAttr(c.Accent);
    out.WriteString("\"><h3><a href=\"");
    out.WriteURL(c.URL);
    out.WriteString("\">");
    out.WriteText(c.Name);
    out.WriteString("</a></h3><p>");
    out.WriteText(c.Summary);
    out.WriteString("</p></article>\n");
    // Returns the error the Writer recorded, so the individual writes above are not checked one by
    // one.
    return out.Err();
  });
}

void BM_RenderSmallPage(benchmark::State& state) {
  std::vector<Card> cards;
  // Seven cards, each with a summary containing &, < and >, so every card goes through escaping.
  for (int i = 0; i < 7; ++i) {
    cards.push_back({"/projects/p" + std::to_string(i) + "/", "Project " + std::to_string(i),
                     "A small tool that does one thing well & says so <plainly>.", "blue"});
  }
  const vintra::ComponentFunc page([&cards](const base::Context& ctx, vintra::Sink& sink) -> base::Result<void> {
    vintra::Writer out(sink);
    out.WriteString("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>");
    out.WriteRCDATA("Projects \xE2\x80\x94 tavermoss");
    out.WriteString("</title><link rel=\"stylesheet\" href=\"");
    out.WriteURL("/assets/landing.0123456789abcdef.css");
    out.WriteString("\"></head><body><main>\n");
    for (const auto& c : cards) out.Render(ctx, card(c));
    out.WriteString("</main><footer>");
    out.WriteText(2024);
    out.WriteString("</footer></body></html>\n");
    return out.Err();
  });
  const auto ctx = base::Context::Background();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A fresh sink on each iteration, so sink.String() holds only the page just rendered.
    vintra::StringSink sink(4096);
    auto r = vintra::Render(ctx, sink, page);
    benchmark::DoNotOptimize(r);
    bytes = sink.String().size();
  }
  // Reports the size of the last page rendered; every iteration renders the same cards.
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderSmallPage);

}  // namespace
