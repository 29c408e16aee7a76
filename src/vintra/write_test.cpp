/*
 * Exercises the writers and Writer through test sinks that record what they receive. A table of
 * the four escaping writers and a render helper let one case list run against several writers. The
 * cases cover escaping, UTF-8 and NUL repair, integer and text values, the one-call and no-copy
 * raw write, absent, failing and short sinks, and how Writer keeps its first error and skips every
 * later write.
 */
#include "vintra/write.h"

#include "vintra/test_sinks.h"
#include "vintra/value.h"
#include "vintra/writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace tavermoss::vintra {
namespace {

using testing::FailingSink;
using testing::RecordingSink;
using testing::ShortSink;

using WriteFn = base::Result<void> (*)(Sink*, Value);

struct NamedWriter {
  const char* name;
  WriteFn fn;
};
// The writers that escape every value they get except the one trusted kind each may honour.
const NamedWriter kEscapingWriters[] = {
    {"WriteText", &WriteText},
    {"WriteRCDATA", &WriteRCDATA},
    {"WriteAttr", &WriteAttr},
    {"WriteURL", &WriteURL},
};

// Runs one writer into a fresh RecordingSink. A failed write marks the test failed, but the
// recorded output is still returned so the case's own comparison also reports.
std::string render(WriteFn fn, Value v) {
  RecordingSink sink;
  auto r = fn(&sink, v);
  EXPECT_TRUE(r) << r.error().Message();
  return sink.out;
}

TEST(Escaping, MarkupInTextIsEscapedTrustedMarkupIsNot) {
  EXPECT_EQ(render(&WriteText, "<b>bold</b>"), "&lt;b&gt;bold&lt;/b&gt;");
  EXPECT_EQ(render(&WriteText, TrustHTML("<b>bold</b>")), "<b>bold</b>");
}

// Only WriteText honours TrustedHTML; here its quote, tag and ampersand are escaped like any text.
TEST(Escaping, TrustedMarkupHasNoPrivilegeInRCDATAOrAttributes) {
  const auto html = TrustHTML("a\"b<i>&");
  EXPECT_EQ(render(&WriteAttr, html), "a&#34;b&lt;i&gt;&amp;");
  EXPECT_EQ(render(&WriteRCDATA, html), "a&#34;b&lt;i&gt;&amp;");
}

TEST(Escaping, EveryKindButTheHonouredOneIsEscapedInText) {
  EXPECT_EQ(render(&WriteText, TrustURL("/a?b=1&c='2'")), "/a?b=1&amp;c=&#39;2&#39;");
  EXPECT_EQ(render(&WriteText, TrustCSS("a>b{}")), "a&gt;b{}");
  EXPECT_EQ(render(&WriteText, TrustJS("if(a<b&&c)\"x\"")), "if(a&lt;b&amp;&amp;c)&#34;x&#34;");
}

TEST(Escaping, TheFiveCharactersAndNothingElse) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"&'<>\"", "&amp;&#39;&lt;&gt;&#34;"},
      {"&amp;", "&amp;amp;"},  // an entity already present is escaped again
      {"&#39;&lt;", "&amp;#39;&amp;lt;"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"tab\tnew\nline`=/", "tab\tnew\nline`=/"},
      {"", ""},
      {"<<>>", "&lt;&lt;&gt;&gt;"},
      {"x&", "x&amp;"},
  };
  // WriteURL is left out because its control-character check would refuse the tab and newline case
  // instead of writing it.
  for (const auto& w : {kEscapingWriters[0], kEscapingWriters[1], kEscapingWriters[2]}) {
    for (const auto& c : cases) EXPECT_EQ(render(w.fn, c.in), c.want) << w.name << " of " << c.in;
  }
}

TEST(Escaping, EveryPositionInLongText) {
  // Long runs are scanned in blocks; a special byte must be found wherever it sits, and
  // bytes that differ from one only in the high bit (U+00A6, U+00BC, U+00BE) must not match.
  const std::string filler = "abc\xC2\xA6\xC2\xBC\xC2\xBExyz0123456789-abcdefghijklmnopqrstuvwxyz";
  // at runs up to filler.size() inclusive, so the special byte also lands after the last filler
  // byte.
  for (std::size_t at = 0; at <= filler.size(); ++at) {
    // Positions inside a two-byte sequence are skipped, e.g. at 4 between 0xC2 and 0xA6. Splitting
    // there would make invalid UTF-8, which repair turns into U+FFFD.
    if (at < filler.size() && (static_cast<unsigned char>(filler[at]) & 0xC0) == 0x80) continue;
    for (const char c : {'&', '\'', '<', '>', '"'}) {
      // A second copy at the very end makes the scan resume after an escape and run on to the end
      // of the text.
      const std::string in = filler.substr(0, at) + c + filler.substr(at) + c;
      const std::string esc = render(&WriteText, std::string(1, c));
      EXPECT_EQ(render(&WriteAttr, in), filler.substr(0, at) + esc + filler.substr(at) + esc) << at << c;
    }
  }
  // The whole 49-byte filler, three full 16-byte blocks plus one tail byte, must come back
  // untouched.
  EXPECT_EQ(render(&WriteText, filler), filler);
}

TEST(Normalisation, InvalidRunsAndNulBecomeReplacementInEveryEscapingWriter) {
  struct Case {
    const char* what;
    std::string in, want;
  };
  const Case cases[] = {
      {"bad lead before ascii", "\xC3\x28", "\xEF\xBF\xBD("},
      {"three invalid bytes are one run",
       "a\xFF\xFE\xFD"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"truncated sequence at end", "ab\xE2\x82", "ab\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD"},
      {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD"},
      {"NUL", std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"NUL next to invalid byte", std::string("\xFF\0", 2), "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"repair then escape", "\xFF<", "\xEF\xBF\xBD&lt;"},
      {"literal U+FFFD stays", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  // WriteURL is included here. None of these inputs has a colon, and repair turns NUL into U+FFFD
  // before the address check scans for control bytes, so the NUL case passes it.
  for (const auto& w : kEscapingWriters) {
    for (const auto& c : cases) EXPECT_EQ(render(w.fn, c.in), c.want) << w.name << ": " << c.what;
  }
}

TEST(Normalisation, WriteStringAndTrustedMarkupInTextPassBytesUnchanged) {
  const std::string raw("<\xFF\0&", 4);
  RecordingSink sink;
  ASSERT_TRUE(WriteString(&sink, raw));
  ASSERT_TRUE(WriteText(&sink, TrustHTML(raw)));
  EXPECT_EQ(sink.out, raw + raw);
}

TEST(Values, IntegersAreWrittenInDecimal) {
  struct Case {
    std::function<Value()> v;
    std::string want;
  };
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // The minimum is 20 characters with its sign, the longest decimal form, and it still fits the
  // writers' integer buffer.
  const Case cases[] = {
      {[] { return Value(-42); }, "-42"},
      {[] { return Value(0); }, "0"},
      {[] { return Value(std::int64_t{1} << 40); }, "1099511627776"},
      {[=] { return Value(min); }, "-9223372036854775808"},
      {[=] { return Value(max); }, "9223372036854775807"},
      {[] { return Value(7LL); }, "7"},
  };
  // Decimal digits and a minus sign need no escaping and contain no colon, so every writer,
  // WriteURL included, writes them as is.
  for (const auto& w : kEscapingWriters) {
    for (const auto& c : cases) EXPECT_EQ(render(w.fn, c.v()), c.want) << w.name;
  }
}

TEST(Values, TextsOfEveryOrigin) {
  const std::string s = "a<b";
  const std::string_view sv = s;
  const char* nul = nullptr;
  EXPECT_EQ(render(&WriteText, s), "a&lt;b");
  EXPECT_EQ(render(&WriteText, sv), "a&lt;b");
  EXPECT_EQ(render(&WriteText, "a<b"), "a&lt;b");
  EXPECT_EQ(render(&WriteText, nul), "");
  // The temporary string lasts until the end of the full expression, which spans the whole render
  // call.
  EXPECT_EQ(render(&WriteText, std::string("x") + "<"), "x&lt;");
  EXPECT_EQ(render(&WriteText, TrustedHTML()), "");
}

// Text that needs neither repair nor escaping must reach the sink as the caller's own buffer;
// RecordingSink records the data pointer of each call.
TEST(RawWrite, CleanTextIsHandedToTheSinkWithoutACopy) {
  const std::string clean = "plain text, caf\xC3\xA9, no markup";
  RecordingSink sink;
  ASSERT_TRUE(WriteText(&sink, clean));
  ASSERT_TRUE(WriteAttr(&sink, clean));
  ASSERT_TRUE(WriteString(&sink, clean));
  ASSERT_EQ(sink.pointers.size(), 3u);
  for (const char* p : sink.pointers) EXPECT_EQ(p, clean.data());
}

TEST(RawWrite, EachWriterMakesExactlyOneCall) {
  RecordingSink sink;
  ASSERT_TRUE(WriteText(&sink, "a<b>&c\xFF"));
  ASSERT_TRUE(WriteURL(&sink, "  /x?a=1&b=2 "));
  ASSERT_TRUE(WriteString(&sink, ""));
  ASSERT_EQ(sink.calls.size(), 3u);
  EXPECT_EQ(sink.calls[0], "a&lt;b&gt;&amp;c\xEF\xBF\xBD");
  EXPECT_EQ(sink.calls[1], "/x?a=1&amp;b=2");
  EXPECT_EQ(sink.calls[2], "");
}

TEST(RawWrite, SinkFailuresReachTheCaller) {
  static constexpr base::ErrorCode ErrDisk{"disk full"};
  const std::function<base::Result<void>(Sink*)> writes[] = {
      [](Sink* s) { return WriteString(s, "x"); }, [](Sink* s) { return WriteText(s, "x"); },
      [](Sink* s) { return WriteRCDATA(s, "x"); }, [](Sink* s) { return WriteAttr(s, "x"); },
      [](Sink* s) { return WriteURL(s, "/x"); },   [](Sink* s) { return WriteText(s, TrustHTML("<x>")); },
  };
  for (const auto& write : writes) {
    auto absent = write(nullptr);
    ASSERT_FALSE(absent);
    EXPECT_TRUE(absent.error().Is(ErrNilWriter));
    EXPECT_EQ(absent.error().Message(), "vintra: nil writer");

    FailingSink failing(base::Wrap(ErrDisk, "sink"));
    auto failed = write(&failing);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Is(ErrDisk));
    EXPECT_EQ(failed.error().Message(), "sink: disk full");

    // ShortSink takes fewer bytes than offered without an error, and the writers turn that into
    // ErrShortWrite.
    ShortSink short_sink;
    auto short_write = write(&short_sink);
    ASSERT_FALSE(short_write);
    EXPECT_EQ(short_write.error().Message(), "short write");
    EXPECT_TRUE(short_write.error().Is(ErrShortWrite));
  }
}

TEST(Writer, KeepsTheFirstErrorAndWritesNothingAfterIt) {
  static constexpr base::ErrorCode ErrBroken{"broken pipe"};
  // As the expectations below show, this sink accepts two writes and fails the third with
  // ErrBroken.
  FailingSink sink(ErrBroken, 2);
  Writer out(sink);
  out.WriteString("<p>");
  out.WriteText("a&b");
  EXPECT_TRUE(out.Err());
  out.WriteAttr("c");            // fails
  // This address is never checked: Writer stops before the address check, so the kept error stays
  // ErrBroken.
  out.WriteURL("javascript:x");  // would be a different error
  out.WriteString("</p>");
  ASSERT_FALSE(out.Err());
  EXPECT_TRUE(out.Err().error().Is(ErrBroken));
  // Three calls: the two that succeeded and the one that failed. Nothing after the failure reaches
  // the sink.
  EXPECT_EQ(sink.calls, 3);
  EXPECT_EQ(sink.out, "<p>a&amp;b");
}

TEST(Writer, AnUnsafeAddressStopsThePage) {
  RecordingSink sink;
  Writer out(sink);
  out.WriteString("<a href=\"");
  // The refusal writes nothing, and the closing markup after it is skipped, so the page ends at
  // the open attribute.
  out.WriteURL("javascript:alert(1)");
  out.WriteString("\">x</a>");
  ASSERT_FALSE(out.Err());
  EXPECT_TRUE(out.Err().error().Is(ErrUnsafeURL));
  EXPECT_EQ(sink.out, "<a href=\"");
}

TEST(Writer, AbsentSinkFailsTheFirstWrite) {
  Writer out(static_cast<Sink*>(nullptr));
  out.WriteText("x");
  ASSERT_FALSE(out.Err());
  EXPECT_TRUE(out.Err().error().Is(ErrNilWriter));
}

TEST(Writer, TemplateShape) {
  struct CardView {
    std::string Accent, URL, Name;
    std::int64_t Stars;
  };
  const CardView v{"blue\"x", "/projects/a?b=1&c=2", "A & B <beta>", -3};
  StringSink sink;
  Writer out(sink);
  out.WriteString("<article class=\"");
  out.WriteAttr("project-card project-card--" + v.Accent);
  out.WriteString("\"><a href=\"");
  out.WriteURL(v.URL);
  out.WriteString("\">");
  out.WriteText(v.Name);
  out.WriteString("</a><span>");
  out.WriteText(v.Stars);
  out.WriteString("</span><title>");
  out.WriteRCDATA(v.Name);
  out.WriteString("</title></article>");
  ASSERT_TRUE(out.Err());
  const std::string want =
      "<article class=\"project-card project-card--blue&#34;x\"><a "
      "href=\"/projects/a?b=1&amp;c=2\">A &amp; B &lt;beta&gt;</a><span>-3</span>"
      "<title>A &amp; B &lt;beta&gt;</title></article>";
  EXPECT_EQ(sink.String(), want);
  EXPECT_EQ(sink.Take(), want);
  EXPECT_EQ(sink.String(), "");
}

}  // namespace
}  // namespace tavermoss::vintra
