/*
 * Tests the component runtime. It checks the order in which the free Render and ComponentFunc
 * report absent arguments, and that the caller's context reaches a component unchanged. The
 * writes, card and page helpers build nested components that share one sink: page renders a list
 * whose links go through WriteURL and whose names go through WriteText. The later tests use that
 * list to check escaping, identical output on every render, a nested failure stopping the page,
 * and one component rendered from several threads.
 */
#include "vintra/component.h"

#include "vintra/test_sinks.h"
#include "vintra/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tavermoss::vintra {
namespace {

using testing::RecordingSink;

// The text is moved into the lambda, so the returned component owns it and can be rendered after
// the argument is gone.
ComponentFunc writes(std::string text) {
  return ComponentFunc([text = std::move(text)](const base::Context&, Sink& w) { return WriteText(w, text); });
}

TEST(Render, AbsenceChecksInOrder) {
  const auto ctx = base::Context::Background();
  RecordingSink sink;
  const ComponentFunc present = writes("x");
  const ComponentFunc empty;
  const ComponentFunc nullFn(nullptr);

  struct Case {
    const char* what;
    const base::Context* ctx;
    Sink* w;
    const Component* c;
    const base::ErrorCode* want;
  };
  // Each row leaves at least one argument absent; the expected error is the first absent one in
  // context, writer, component order. For example, no writer with an empty function gives
  // ErrNilWriter, because the component is only looked at after both pointers pass.
  const Case cases[] = {
      {"nothing given", nullptr, nullptr, nullptr, &ErrNilContext},
      {"no context, absent component", nullptr, &sink, nullptr, &ErrNilContext},
      {"no context, empty function", nullptr, &sink, &empty, &ErrNilContext},
      {"no writer, no component", &ctx, nullptr, nullptr, &ErrNilWriter},
      {"no writer, empty function", &ctx, nullptr, &empty, &ErrNilWriter},
      {"no component", &ctx, &sink, nullptr, &ErrNilComponent},
      {"empty function", &ctx, &sink, &empty, &ErrNilComponent},
      {"function made from nullptr", &ctx, &sink, &nullFn, &ErrNilComponent},
  };
  for (const auto& c : cases) {
    auto r = Render(c.ctx, c.w, c.c);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.what << ": " << r.error().Message();
    EXPECT_EQ(r.error().Message(), c.want->Text()) << c.what;
  }
  // No refusal may touch the sink; the closing render shows the same sink still works and receives
  // exactly "x".
  EXPECT_TRUE(sink.calls.empty());
  ASSERT_TRUE(Render(&ctx, &sink, &present));
  EXPECT_EQ(sink.out, "x");
}

TEST(ComponentFunc, AbsenceChecksInOrder) {
  const auto ctx = base::Context::Background();
  RecordingSink sink;
  const ComponentFunc present = writes("x");
  const ComponentFunc empty;

  struct Case {
    const char* what;
    const ComponentFunc* c;
    const base::Context* ctx;
    Sink* w;
    const base::ErrorCode* want;
  };
  // Unlike the free Render, an empty function is reported before a missing context or writer.
  const Case cases[] = {
      {"empty function, nothing given", &empty, nullptr, nullptr, &ErrNilComponent},
      {"empty function with context and writer", &empty, &ctx, &sink, &ErrNilComponent},
      {"no context, no writer", &present, nullptr, nullptr, &ErrNilContext},
      {"no writer", &present, &ctx, nullptr, &ErrNilWriter},
  };
  for (const auto& c : cases) {
    auto r = c.c->Render(c.ctx, c.w);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.what << ": " << r.error().Message();
  }
  EXPECT_TRUE(sink.calls.empty());
}

// A component of its own type: the context it gets must be the caller's, unchanged.
class Probe : public Component {
 public:
  // Records the pointer it was given, so the test compares addresses rather than values; seen is
  // mutable because Render is const.
  base::Result<void> Render(const base::Context* ctx, Sink* w) const override {
    seen = ctx;
    return WriteString(w, "probe");
  }
  mutable const base::Context* seen = nullptr;
};

// Covers both a Component subclass, through the reference overload, and a ComponentFunc, whose
// function must get a reference to the caller's own context object.
TEST(Render, HandsTheContextOnUnchanged) {
  const auto ctx = base::Context::Background();
  RecordingSink sink;
  Probe probe;
  ASSERT_TRUE(Render(ctx, sink, probe));
  EXPECT_EQ(probe.seen, &ctx);

  const base::Context* inner = nullptr;
  ComponentFunc f([&inner](const base::Context& c, Sink&) -> base::Result<void> {
    inner = &c;
    return base::Ok();
  });
  ASSERT_TRUE(Render(ctx, sink, f));
  EXPECT_EQ(inner, &ctx);
}

struct CardView {
  std::string URL, Name;
};

ComponentFunc card(CardView v) {
  return ComponentFunc([v = std::move(v)](const base::Context&, Sink& sink) -> base::Result<void> {
    Writer out(sink);
    out.WriteString("<li><a href=\"");
    out.WriteURL(v.URL);
    out.WriteString("\">");
    out.WriteText(v.Name);
    out.WriteString("</a></li>");
    return out.Err();
  });
}

ComponentFunc page(std::vector<CardView> cards) {
  return ComponentFunc([cards = std::move(cards)](const base::Context& ctx, Sink& sink) -> base::Result<void> {
    Writer out(sink);
    out.WriteString("<ul>");
    // Each card renders with the page's context and sink. The failure test below expects that once
    // a card fails, later writes add nothing and out.Err() reports that first failure.
    for (const auto& c : cards) out.Render(ctx, card(c));
    out.WriteString("</ul>");
    return out.Err();
  });
}

// A fresh sink each round; matching the first round shows rendering leaves the component
// unchanged. Expected escaping: "&" becomes "&amp;", "<B>" becomes "&lt;B&gt;", both addresses
// pass as given.
TEST(Render, NestedComponentsShareTheSinkAndRenderTheSameBytesEveryTime) {
  const auto ctx = base::Context::Background();
  const auto p = page({{"/a/", "A & co"}, {"https://b.example/", "<B>"}});
  std::string first;
  for (int i = 0; i < 3; ++i) {
    StringSink sink;
    ASSERT_TRUE(Render(ctx, sink, p));
    if (i == 0) first = sink.String();
    EXPECT_EQ(sink.String(), first);
  }
  EXPECT_EQ(first,
            "<ul><li><a href=\"/a/\">A &amp; co</a></li><li><a href=\"https://b.example/\">&lt;B&gt;</a></li></ul>");
}

TEST(Render, FirstErrorInANestedPieceStopsThePage) {
  const auto ctx = base::Context::Background();
  // The second card's javascript: address is refused before any of it is written, and the third
  // card never appears.
  const auto p = page({{"/ok/", "ok"}, {"javascript:alert(1)", "bad"}, {"/never/", "never"}});
  RecordingSink sink;
  auto r = Render(ctx, sink, p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrUnsafeURL));
  ASSERT_NE(r.error().As<URLSafetyError>(), nullptr);
  EXPECT_EQ(r.error().As<URLSafetyError>()->Scheme, "javascript");
  // The partial page is left in the sink for the caller to throw away; nothing follows the
  // refused address.
  EXPECT_EQ(sink.out, "<ul><li><a href=\"/ok/\">ok</a></li><li><a href=\"");
}

// Four threads render the same component 200 times each, every render into its own sink.
TEST(Render, ComponentsAreSharedBetweenThreads) {
  const auto ctx = base::Context::Background();
  const auto p = page({{"/a/", "A"}, {"/b/", "B<"}});
  std::vector<std::string> outs(4);
  std::vector<std::thread> threads;
  for (auto& o : outs) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        StringSink sink;
        // A failed render leaves this slot empty, which the final comparison then catches.
        if (!Render(ctx, sink, p)) return;
        o = sink.Take();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& o : outs) EXPECT_EQ(o, "<ul><li><a href=\"/a/\">A</a></li><li><a href=\"/b/\">B&lt;</a></li></ul>");
}

}  // namespace
}  // namespace tavermoss::vintra
