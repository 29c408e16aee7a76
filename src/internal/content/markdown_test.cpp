/*
 * Tests the three public render entry points (RenderMarkdownWithReferences, RenderMarkdown and
 * TrustedMarkdown) and the two link judges (safeLink and safeLinkByParse). Each parameterised
 * suite pairs a body with either its exact HTML, its exact refusal text or its media list. Most
 * cases also go through expectAsReference, so the one-pass renderer must match
 * renderMarkdownByReference on output, refusal text and references. Separate tests check the
 * input, node, output and media limits right at their edges. A threaded test checks that
 * concurrent renders give the same result as a single one.
 */
#include "internal/content/markdown.h"
#include "internal/content/markdown_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tavermoss::content {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both keys are 64 lower-case hex digits, the shape the image cases accept. Upper-case keys and
// keys of 63 or 65 digits are refused.
const std::string K1(64, 'a');
const std::string K2 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The tests count exactly this form as naming media. A query or a trailing slash after the key
// makes the address name no media.
std::string mediaPath(const std::string& key) { return "/media/" + key; }
// 64 lower-case hex digits, different for each n.
std::string keyN(int n) {
  // Writes the low eight nibbles of n into the last eight characters, most significant first. For
  // n = 64 (0x40), k[63] gets '0' and k[62] gets '4', so the key ends in "40" and every other
  // digit is '0'. Distinct non-negative n give distinct keys.
  static constexpr char hex[] = "0123456789abcdef";
  std::string k(64, '0');
  for (int i = 0; i < 8; ++i) k[63 - i] = hex[(n >> (4 * i)) & 0xF];
  return k;
}

// Compared byte for byte with error().Message(), so any change to a library message text must be
// made here too.
constexpr std::string_view kInvalid = "content: Markdown is empty, invalid, or too large";
constexpr std::string_view kTooComplex = "content: Markdown structure is too complex";
constexpr std::string_view kRawHTML = "content: raw HTML is not allowed";
constexpr std::string_view kImage = "content: images must reference stored Ferrolin media";
constexpr std::string_view kLink = "content: link URL is not allowed";
constexpr std::string_view kAutolink = "content: automatic link URL is not allowed";
constexpr std::string_view kTooManyMedia = "content: too many media references";
constexpr std::string_view kTooLarge = "content: rendered Markdown is too large";

// The error text of a refused body, or "" when it rendered.
std::string refusal(std::string_view markdown) {
  // Success maps to the empty string, so callers compare the result against "" or one of the k
  // constants above.
  auto r = RenderMarkdownWithReferences(markdown);
  return r ? std::string() : r.error().Message();
}

// Every body of these tests renders, is refused and lists its media exactly as the
// straightforward rendering does (markdown_writer_test.cpp holds the two against each other).
void expectAsReference(std::string_view markdown) {
  auto got = RenderMarkdownWithReferences(markdown);
  auto want = renderMarkdownByReference(markdown);
  // Success or failure must agree first; only then are the two results compared field by field.
  // The References vectors are compared with order included.
  ASSERT_EQ(bool(got), bool(want)) << ::testing::PrintToString(std::string(markdown));
  if (!got) {
    EXPECT_EQ(got.error().Message(), want.error().Message());
    return;
  }
  EXPECT_EQ(got->HTML, want->HTML);
  EXPECT_EQ(got->References, want->References);
}

// The expected html is the whole rendered output, including each trailing newline.
struct RenderCase {
  std::string markdown;
  std::string html;
};

// Found by gtest through argument-dependent lookup, so a failing case is labelled with its
// markdown rather than a byte dump of the struct.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.markdown); }

class RendersExactly : public ::testing::TestWithParam<RenderCase> {};

// Each expected string has to equal both the one-pass output and the reference output, because
// expectAsReference compares the two.
TEST_P(RendersExactly, AsTheReferenceRendererPlusHeadingIds) {
  auto r = RenderMarkdown(GetParam().markdown);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, GetParam().html);
  expectAsReference(GetParam().markdown);
}

// The angle-bracket link shows that cmark percent-encodes non-ASCII bytes and spaces in href. The
// image case shows that a title is only escaped text and is never judged as an address.
INSTANTIATE_TEST_SUITE_P(
    Constructs, RendersExactly,
    ::testing::Values(RenderCase{"Hello *world* and **you**", "<p>Hello <em>world</em> and <strong>you</strong></p>\n"},
                      RenderCase{"&copy; &amp; < b > c", "<p>© &amp; &lt; b &gt; c</p>\n"},
                      RenderCase{"a  \nb\\\nc\nd", "<p>a<br />\nb<br />\nc\nd</p>\n"},
                      RenderCase{"- a\n- b\n\n> q\n\n1. x\n2. y\n",
                                 "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n<blockquote>\n<p>q</p>\n</blockquote>\n"
                                 "<ol>\n<li>x</li>\n<li>y</li>\n</ol>\n"},
                      RenderCase{
                          "```js\n<script>alert(1)</script>\n```\n",
                          "<pre><code class=\"language-js\">&lt;script&gt;alert(1)&lt;/script&gt;\n</code></pre>\n"},
                      RenderCase{"    <h1>code</h1>\n", "<pre><code>&lt;h1&gt;code&lt;/h1&gt;\n</code></pre>\n"},
                      RenderCase{"`<b>` and ***\n\n***", "<p><code>&lt;b&gt;</code> and ***</p>\n<hr />\n"},
                      RenderCase{"[x](/about \"T\") [y](#top) [z](https://example.org/a?b=1&c=2#d)",
                                 "<p><a href=\"/about\" title=\"T\">x</a> <a href=\"#top\">y</a> "
                                 "<a href=\"https://example.org/a?b=1&amp;c=2#d\">z</a></p>\n"},
                      RenderCase{"[x](<https://example.org/Über uns>)",
                                 "<p><a href=\"https://example.org/%C3%9Cber%20uns\">x</a></p>\n"},
                      RenderCase{"[write to us](mailto:ada@example.org)",
                                 "<p><a href=\"mailto:ada@example.org\">write to us</a></p>\n"},
                      RenderCase{"[x][r]\n\n[r]: /about \"T\"", "<p><a href=\"/about\" title=\"T\">x</a></p>\n"},
                      RenderCase{"<https://example.org/a&amp;b> <MAILTO:ada@example.org>",
                                 "<p><a href=\"https://example.org/a&amp;b\">https://example.org/a&amp;b</a> "
                                 "<a href=\"MAILTO:ada@example.org\">MAILTO:ada@example.org</a></p>\n"},
                      RenderCase{"![a *b*](/media/" + K1 + " \"javascript:x\")",
                                 "<p><img src=\"/media/" + K1 + "\" alt=\"a b\" title=\"javascript:x\" /></p>\n"},
                      // A reference definition nothing uses is not part of the tree, so it is never judged.
                      RenderCase{"text\n\n[unused]: javascript:alert(1)", "<p>text</p>\n"}));

class HeadingIds : public ::testing::TestWithParam<RenderCase> {};

// Identifiers are lower-cased. Runs of punctuation or space become one '-', and letters outside
// ASCII are kept. An empty heading becomes "section".
TEST_P(HeadingIds, AreDerivedFromTheTextAndUnique) {
  auto r = RenderMarkdown(GetParam().markdown);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, GetParam().html);
  expectAsReference(GetParam().markdown);
}

// The last group shows suffix collision handling. In "# A\n# A\n# A 1" the third heading's base
// "a-1" is already taken by the second, so it becomes "a-1-1".
INSTANTIATE_TEST_SUITE_P(
    Scheme, HeadingIds,
    ::testing::Values(
        RenderCase{"# Getting Started: the *first* steps",
                   "<h1 id=\"getting-started-the-first-steps\">Getting Started: the <em>first</em> steps</h1>\n"},
        RenderCase{"## Hello World\n\nSetext\n---",
                   "<h2 id=\"hello-world\">Hello World</h2>\n<h2 id=\"setext\">Setext</h2>\n"},
        RenderCase{"Two\nlines\n===", "<h1 id=\"two-lines\">Two\nlines</h1>\n"},
        RenderCase{"# [Link](/x) and `c++`",
                   "<h1 id=\"link-and-c\"><a href=\"/x\">Link</a> and <code>c++</code></h1>\n"},
        RenderCase{"# C++ & Go_lang -- 2.0", "<h1 id=\"c-go-lang-2-0\">C++ &amp; Go_lang -- 2.0</h1>\n"},
        RenderCase{"# &lt;tag&gt; \"q\" 'x'", "<h1 id=\"tag-q-x\">&lt;tag&gt; &quot;q&quot; 'x'</h1>\n"},
        RenderCase{"# Über `uns` — ja!", "<h1 id=\"über-uns-ja\">Über <code>uns</code> — ja!</h1>\n"},
        RenderCase{"# ΣΊΣΥΦΟΣ", "<h1 id=\"σίσυφοσ\">ΣΊΣΥΦΟΣ</h1>\n"},
        RenderCase{"# 日本語", "<h1 id=\"日本語\">日本語</h1>\n"},
        RenderCase{"# ![Logo](/media/" + K1 + ") Intro",
                   "<h1 id=\"logo-intro\"><img src=\"/media/" + K1 + "\" alt=\"Logo\" /> Intro</h1>\n"},
        RenderCase{"#\n# ---\n", "<h1 id=\"section\"></h1>\n<h1 id=\"section-1\">---</h1>\n"},
        RenderCase{"# Hello World\n## hello, world\n### Hello World",
                   "<h1 id=\"hello-world\">Hello World</h1>\n<h2 id=\"hello-world-1\">hello, world</h2>\n"
                   "<h3 id=\"hello-world-2\">Hello World</h3>\n"},
        // A number suffix never takes an identifier another heading already has.
        RenderCase{"# A\n# A 1\n# A", "<h1 id=\"a\">A</h1>\n<h1 id=\"a-1\">A 1</h1>\n<h1 id=\"a-2\">A</h1>\n"},
        RenderCase{"# A-1\n# A\n# A", "<h1 id=\"a-1\">A-1</h1>\n<h1 id=\"a\">A</h1>\n<h1 id=\"a-2\">A</h1>\n"},
        RenderCase{"# A\n# A\n# A 1", "<h1 id=\"a\">A</h1>\n<h1 id=\"a-1\">A</h1>\n<h1 id=\"a-1-1\">A 1</h1>\n"},
        // Heading-like text elsewhere gets no identifier.
        RenderCase{
            "`<h1>` and\n\n    <h2>\n\n# Real",
            "<p><code>&lt;h1&gt;</code> and</p>\n<pre><code>&lt;h2&gt;\n</code></pre>\n<h1 id=\"real\">Real</h1>\n"}));

// With 3000 equal headings, the first gets "same" and the rest get "same-1" up to "same-2999", so
// "same-3000" must not appear.
TEST(HeadingIds, ManyEqualHeadingsStayUnique) {
  std::string md;
  for (int i = 0; i < 3000; ++i) md += "# Same\n";
  auto r = RenderMarkdown(md);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(r->find("<h1 id=\"same\">"), std::string::npos);
  EXPECT_NE(r->find("<h1 id=\"same-2999\">"), std::string::npos);
  EXPECT_EQ(r->find("<h1 id=\"same-3000\">"), std::string::npos);
}

// error refers to one of the k constants, which have static storage, so the view outlives every
// case.
struct RefusalCase {
  std::string markdown;
  std::string_view error;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.markdown); }

class Refuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refuses, WithTheExactText) {
  auto r = RenderMarkdownWithReferences(GetParam().markdown);
  // r->HTML is only evaluated when the assertion fails, which means r succeeded, so the
  // dereference is valid there.
  ASSERT_FALSE(r) << r->HTML;
  EXPECT_EQ(r.error().Message(), GetParam().error);
  // The other entry points judge alike.
  auto plain = RenderMarkdown(GetParam().markdown);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), GetParam().error);
  // TrustedMarkdown must refuse with the same text as the other entry points.
  auto trusted = TrustedMarkdown(GetParam().markdown);
  ASSERT_FALSE(trusted);
  EXPECT_EQ(trusted.error().Message(), GetParam().error);
  expectAsReference(GetParam().markdown);
}

// Raw HTML is refused wherever it sits: inside alt text, link text or a heading. Comments,
// declarations, processing instructions and CDATA count as raw HTML too.
INSTANTIATE_TEST_SUITE_P(
    RawHTML, Refuses,
    ::testing::Values(RefusalCase{"<div>x</div>", kRawHTML}, RefusalCase{"<script>alert(1)</script>", kRawHTML},
                      RefusalCase{"a <b>b</b>", kRawHTML}, RefusalCase{"a <img src=x onerror=alert(1)>", kRawHTML},
                      RefusalCase{"<!-- note -->", kRawHTML}, RefusalCase{"text <!-- note --> more", kRawHTML},
                      RefusalCase{"- item\n\n  > quote <!---->", kRawHTML}, RefusalCase{"<!DOCTYPE html>", kRawHTML},
                      RefusalCase{"<?php echo 1; ?>", kRawHTML}, RefusalCase{"a <![CDATA[x]]>", kRawHTML},
                      RefusalCase{"![<b>alt</b>](/media/" + K1 + ")", kRawHTML},
                      RefusalCase{"[<i>x</i>](/about)", kRawHTML}, RefusalCase{"# Title <span>x</span>", kRawHTML}));

// The last case sets the length edge: a link of "/" plus 4096 bytes (4097 in all) is refused,
// while the accepted test passes "/" plus 4095. A reference definition is judged once a link uses
// it.
INSTANTIATE_TEST_SUITE_P(
    Links, Refuses,
    ::testing::Values(RefusalCase{"[x](javascript:alert(1))", kLink}, RefusalCase{"[x](JavaScript:alert(1))", kLink},
                      RefusalCase{"[x](javascript&#58;alert(1))", kLink}, RefusalCase{"[x](vbscript:x)", kLink},
                      RefusalCase{"[x](data:text/html;base64,PHNjcmlwdD4=)", kLink},
                      RefusalCase{"[x](file:///etc/passwd)", kLink}, RefusalCase{"[x](ftp://example.org/)", kLink},
                      RefusalCase{"[x](#)", kLink}, RefusalCase{"[x]()", kLink}, RefusalCase{"[x](<>)", kLink},
                      RefusalCase{"[x](//evil.example/)", kLink}, RefusalCase{"[x](relative/path)", kLink},
                      RefusalCase{"[x](?q=1)", kLink}, RefusalCase{"[x](http:no-host)", kLink},
                      RefusalCase{"[x](https://user:pw@example.org/)", kLink},
                      RefusalCase{"[x](mailto:ada@example.org?subject=hi)", kLink}, RefusalCase{"[x](/a\\\\b)", kLink},
                      RefusalCase{"[x](</a\tb>)", kLink}, RefusalCase{"[x][r]\n\n[r]: javascript:alert(1)", kLink},
                      RefusalCase{"[x](/" + std::string(4096, 'a') + ")", kLink}));

// Images accept only "/media/" followed by exactly 64 lower-case hex digits. Anything else is
// refused with kImage, including reference-style images.
INSTANTIATE_TEST_SUITE_P(Images, Refuses,
                         ::testing::Values(RefusalCase{"![x](https://example.org/a.png)", kImage},
                                           RefusalCase{"![x](/media/" + std::string(64, 'A') + ")", kImage},
                                           RefusalCase{"![x](/media/" + std::string(63, 'a') + ")", kImage},
                                           RefusalCase{"![x](/media/" + std::string(65, 'a') + ")", kImage},
                                           RefusalCase{"![x](/media/" + K1 + "?w=1)", kImage},
                                           RefusalCase{"![x](/media/" + K1 + "/)", kImage},
                                           RefusalCase{"![x](media/" + K1 + ")", kImage},
                                           RefusalCase{"![x](data:image/png;base64,iVBORw0KGgo=)", kImage},
                                           RefusalCase{"![x][i]\n\n[i]: /logo.png", kImage}));

// An automatic link is judged by the address as written, so a bare e-mail address has no mailto
// scheme and fails. Refusals here use kAutolink rather than kLink.
INSTANTIATE_TEST_SUITE_P(AutomaticLinks, Refuses,
                         ::testing::Values(RefusalCase{"<ada@example.org>", kAutolink},
                                           RefusalCase{"<javascript:alert(1)>", kAutolink},
                                           RefusalCase{"<ftp://example.org/>", kAutolink},
                                           RefusalCase{"<https://user@example.org/>", kAutolink},
                                           RefusalCase{"<mailto:ada@example.org?subject=x>", kAutolink},
                                           // Spelled out, a link whose text is the bare address has the tree of
                                           // `<ada@example.org>` and is judged as one.
                                           RefusalCase{"[ada@example.org](mailto:ada@example.org)", kAutolink},
                                           RefusalCase{"[javascript:x](javascript:x)", kAutolink}));

// The walk goes in document order and stops at the first failing node.
INSTANTIATE_TEST_SUITE_P(FirstFailureWins, Refuses,
                         ::testing::Values(RefusalCase{"<b>x</b> [y](javascript:x)", kRawHTML},
                                           RefusalCase{"[y](javascript:x) <b>x</b>", kLink},
                                           RefusalCase{"![y](/x.png) [y](javascript:x)", kImage},
                                           RefusalCase{"[![y](/x.png)](javascript:x)", kLink}));

// "[ada](mailto:...)" has text different from its address, so it is judged as an ordinary link and
// passes.
TEST(Accepts, SafeLinksAndAutomaticLinks) {
  for (const std::string& md : std::vector<std::string>{
           "[x](#section)", "[x](/)", "[x](/news/?page=2#top)", "[x](http://example.org)",
           "[x](HTTPS://Example.org/Path)", "[x](mailto:ada@example.org)", "<https://example.org/>",
           "<mailto:ada@example.org>", "[ada](mailto:ada@example.org)", "[x](/" + std::string(4095, 'a') + ")"}) {
    EXPECT_EQ(refusal(md), "") << md;
  }
}

// kMaxMarkdownBytes is inclusive: that many bytes render and one more is refused. The empty body
// is refused with the same text.
TEST(Input, SizeAndEncodingLimits) {
  EXPECT_EQ(refusal(std::string(kMaxMarkdownBytes, 'a')), "");
  EXPECT_EQ(refusal(std::string(kMaxMarkdownBytes + 1, 'a')), kInvalid);
  EXPECT_EQ(refusal(""), kInvalid);
  // A NUL byte and byte sequences that are not well-formed UTF-8 (overlong, out of range,
  // truncated or stray continuation bytes) are all refused as invalid.
  for (const std::string& bad :
       {std::string("a\0b", 3), std::string("\xC3\x28"), std::string("\xC0\xAF"), std::string("\xE0\x80\xAF"),
        std::string("\xED\xA0\x80"), std::string("\xF4\x90\x80\x80"), std::string("ab\xE2\x82"), std::string("\xFF"),
        std::string("\x80")}) {
    EXPECT_EQ(refusal(bad), kInvalid) << ::testing::PrintToString(bad);
  }
  // Well-formed multi-byte sequences, including one at the top of the code-point range, must still
  // be accepted.
  EXPECT_EQ(refusal("\xF4\x8F\xBF\xBF \xEF\xBB\xBF \xE2\x82\xAC"), "");
}

// "***" is a document's single thematic break (one node); each "a" paragraph is two (the
// paragraph and its text). With the document node: 1 + breaks + 2 * paragraphs.
std::string bodyOfNodes(std::size_t nodes) {
  // Worked example: for nodes = 6, (6 - 1) % 2 is 1, so a break is added, then 5 / 2 = 2
  // paragraphs follow, giving 1 + 1 + 4 = 6 nodes. Requires nodes of at least 1, otherwise the
  // unsigned subtraction wraps.
  std::string md;
  if ((nodes - 1) % 2 == 1) md += "***\n\n";
  for (std::size_t i = 0; i < (nodes - 1) / 2; ++i) md += "a\n\n";
  return md;
}

TEST(Input, NodeLimitCountsEveryNodeOnce) {
  // The expected leading "<hr />" means the test relies on kMaxMarkdownNodes - 1 being odd, so the
  // break is present and the count hits the limit exactly.
  auto ok = RenderMarkdown(bodyOfNodes(kMaxMarkdownNodes));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(ok->starts_with("<hr />\n<p>a</p>\n"));
  EXPECT_EQ(refusal(bodyOfNodes(kMaxMarkdownNodes + 1)), kTooComplex);
  // Inline nodes count too: a paragraph of 6000 emphasised letters is 1 + 1 + 2 * 6000.
  std::string inlines;
  // Besides the nodes, this also checks that inline nodes count towards the limit.
  for (int i = 0; i < 6000; ++i) inlines += "*a* ";
  EXPECT_EQ(refusal(inlines), kTooComplex);
  // The node past the limit fails as too complex even when it is raw HTML itself.
  EXPECT_EQ(refusal(bodyOfNodes(kMaxMarkdownNodes) + "<b>"), kTooComplex);
}

TEST(Output, RenderedSizeLimitIncludesHeadingIds) {
  // A quotation mark is written as "&quot;": six bytes out for one in.
  constexpr std::size_t exact = (kMaxRenderedMarkdownBytes - std::string_view("<p></p>\n").size()) / 6;
  auto ok = RenderMarkdown(std::string(exact, '"'));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->size(), kMaxRenderedMarkdownBytes);
  EXPECT_EQ(refusal(std::string(exact + 1, '"')), kTooLarge);
  // The input is within its own limit, yet the output is refused. The input and output limits are
  // checked separately.
  EXPECT_EQ(refusal(std::string(kMaxMarkdownBytes, '"')), kTooLarge);
  // Fits without the identifier, not with it.
  const std::string heading = "# aaaaaaaaaa\n\n";
  // Without an identifier, "<h1>aaaaaaaaaa</h1>\n" is 20 bytes and the empty paragraph tags are 8,
  // so the quotes fit with at most 5 bytes spare. The 16-byte ` id="aaaaaaaaaa"` then pushes the
  // output over the limit.
  const std::size_t quotes = (kMaxRenderedMarkdownBytes - 20 - 8) / 6;
  EXPECT_EQ(refusal(heading + std::string(quotes, '"')), kTooLarge);
}

// refs lists each key once, in order of first appearance, with Inline set if any image uses it.
struct ReferenceCase {
  std::string markdown;
  std::vector<MediaReference> refs;
};

void PrintTo(const ReferenceCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.markdown); }

class CollectsReferences : public ::testing::TestWithParam<ReferenceCase> {};

// A key used by both a link and an image is listed once with Inline true, whichever comes first.
TEST_P(CollectsReferences, OncePerKeyInDocumentOrder) {
  auto r = RenderMarkdownWithReferences(GetParam().markdown);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->References, GetParam().refs);
  expectAsReference(GetParam().markdown);
}

// Reference-style links and images resolve through their definitions, so the definitions' media
// keys are collected at the place of use.
INSTANTIATE_TEST_SUITE_P(
    Media, CollectsReferences,
    ::testing::Values(
        ReferenceCase{"no media [x](/about)", {}}, ReferenceCase{"![x](" + mediaPath(K1) + ")", {{K1, true}}},
        ReferenceCase{"[x](" + mediaPath(K1) + ") then ![x](" + mediaPath(K1) + ")", {{K1, true}}},
        ReferenceCase{"![x](" + mediaPath(K1) + ") then [x](" + mediaPath(K1) + ")", {{K1, true}}},
        ReferenceCase{"[x](" + mediaPath(K1) + ") [y](" + mediaPath(K1) + ")", {{K1, false}}},
        ReferenceCase{"[a](" + mediaPath(K2) + ") ![b](" + mediaPath(K1) + ") [c](" + mediaPath(K2) + ")",
                      {{K2, false}, {K1, true}}},
        // The link is entered before the image inside it.
        ReferenceCase{"[![a](" + mediaPath(K1) + ")](" + mediaPath(K2) + ")", {{K2, false}, {K1, true}}},
        ReferenceCase{"![a][i] [b][l]\n\n[i]: " + mediaPath(K2) + "\n[l]: " + mediaPath(K1), {{K2, true}, {K1, false}}},
        // Links that are not exactly a media path name no media.
        ReferenceCase{"[x](" + mediaPath(K1) + "?download=1) [y](" + mediaPath(std::string(64, 'A')) + ")", {}}));

// Fills the media limit with 64 distinct image keys. Links to keys already listed add nothing and
// cause no refusal.
TEST(CollectsReferences, AtMostSixtyFourKeys) {
  std::string md;
  for (int i = 0; i < 64; ++i) md += "![x](" + mediaPath(keyN(i)) + ")\n";
  md += "[again](" + mediaPath(keyN(0)) + ") ![again](" + mediaPath(keyN(63)) + ")\n";
  auto r = RenderMarkdownWithReferences(md);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->References.size(), 64U);
  // Reusing keyN(0) from a link leaves it first and inline. Reusing keyN(63) from an image keeps
  // it last.
  EXPECT_EQ(r->References.front(), (MediaReference{keyN(0), true}));
  EXPECT_EQ(r->References.back(), (MediaReference{keyN(63), true}));

  // A 65th distinct key is refused whether an image or a link brings it in.
  EXPECT_EQ(refusal(md + "![x](" + mediaPath(keyN(64)) + ")"), kTooManyMedia);
  EXPECT_EQ(refusal(md + "[x](" + mediaPath(keyN(64)) + ")"), kTooManyMedia);
}

// All three entry points must produce the same HTML for one accepted body; only the full one also
// returns the media list.
TEST(RenderMarkdown, EntryPointsAgree) {
  const std::string md = "# T\n\n![x](" + mediaPath(K1) + ")";
  auto full = RenderMarkdownWithReferences(md);
  auto plain = RenderMarkdown(md);
  auto trusted = TrustedMarkdown(md);
  ASSERT_TRUE(full);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(trusted);
  EXPECT_EQ(*plain, full->HTML);
  EXPECT_EQ(trusted->String(), full->HTML);
  EXPECT_THAT(full->References, ElementsAre(MediaReference{K1, true}));
}

// Fifty sections, each with a heading, a link and a distinct media key, so each render exercises
// identifiers, link checks and reference collection.
TEST(RenderMarkdown, ConcurrentCallsAgree) {
  std::string md;
  for (int i = 0; i < 50; ++i) {
    md += "## Part\n\nSome *text* with [a link](/x) and ![img](" + mediaPath(keyN(i)) + ").\n\n";
  }
  auto want = RenderMarkdownWithReferences(md);
  ASSERT_TRUE(want);
  std::vector<std::thread> threads;
  // Each thread increments only its own slot, so the counters need no lock. t is captured by value
  // and everything else by reference.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto got = RenderMarkdownWithReferences(md);
        // Every concurrent render must equal the single-threaded result in both HTML and
        // references.
        if (!got || got->HTML != want->HTML || got->References != want->References) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_THAT(mismatches, ::testing::Each(0));
}

// safe is the verdict both judges must give for address.
struct LinkCase {
  std::string address;
  bool safe;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.address); }

class SafeLink : public ::testing::TestWithParam<LinkCase> {};

// Pins both judges to fixed verdicts, so the scan and the parse cannot agree with each other on a
// wrong answer.
TEST_P(SafeLink, Judges) {
  EXPECT_EQ(safeLink(GetParam().address), GetParam().safe);
  EXPECT_EQ(safeLinkByParse(GetParam().address), GetParam().safe);
}

// A bare "#" is refused while "#a b" passes, and spaces pass in paths while tab, CR, NUL, DEL and
// backslash do not. Paths pass up to 4096 bytes; a leading space makes any address fail.
INSTANTIATE_TEST_SUITE_P(
    Addresses, SafeLink,
    ::testing::Values(
        // Fragments.
        LinkCase{"#", false}, LinkCase{"#a", true}, LinkCase{"#a b", true}, LinkCase{"#a\nb", false},
        // Paths on this site.
        LinkCase{"/", true}, LinkCase{"/news/", true}, LinkCase{"/a:b?c=d#e", true}, LinkCase{"/a b", true},
        LinkCase{"//evil.example/", false}, LinkCase{"news/", false}, LinkCase{"./news", false},
        LinkCase{"?q=1", false}, LinkCase{"/a\\b", false}, LinkCase{"/a\rb", false},
        LinkCase{std::string("/a\0b", 4), false}, LinkCase{"/a\tb", false}, LinkCase{"/a\x7f", false},
        LinkCase{"/%zz", false},
        // http and https.
        LinkCase{"https://example.org", true}, LinkCase{"http://example.org/p?q#f", true},
        LinkCase{"HtTpS://example.org", true}, LinkCase{"https://de.example/Über uns", true},
        LinkCase{"https://[::1]/", true}, LinkCase{"https://", false}, LinkCase{"https:///path", false},
        LinkCase{"http:example.org", false}, LinkCase{"https://user@example.org", false},
        LinkCase{"https://user:pw@example.org", false}, LinkCase{"https://@example.org", false},
        // mailto.
        LinkCase{"mailto:ada@example.org", true}, LinkCase{"MailTo:ada@example.org", true}, LinkCase{"mailto:", false},
        LinkCase{"mailto:/ada", false}, LinkCase{"mailto://ada@example.org", false},
        LinkCase{"mailto:ada@example.org?subject=x", false}, LinkCase{"mailto:ada@example.org#x", false},
        // Other schemes.
        LinkCase{"javascript:alert(1)", false}, LinkCase{"JAVASCRIPT:alert(1)", false},
        LinkCase{"data:text/html,x", false}, LinkCase{"vbscript:x", false}, LinkCase{"tel:+123", false},
        LinkCase{"ftp://example.org", false}, LinkCase{" javascript:x", false},
        // Length.
        LinkCase{"", false}, LinkCase{"/" + std::string(4095, 'a'), true},
        LinkCase{"/" + std::string(4096, 'a'), false}));

}  // namespace
}  // namespace tavermoss::content
