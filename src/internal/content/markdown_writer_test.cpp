// The renderer writes its HTML itself in the same pass that checks the tree. Whatever it
// accepts must come out byte for byte as cmark's own HTML renderer writes it with the heading
// identifiers spliced in, and whatever it refuses must be refused with the same text: these
// tests hold it against renderMarkdownByReference over every construct, in every block
// context, and over the bodies the site really serves.
#include "internal/content/editorial.h"
#include "internal/content/markdown.h"
#include "internal/content/markdown_internal.h"
#include "internal/content/sample_bodies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavermoss::content {
namespace {

const std::string K1(64, 'a');
const std::string K2 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string M1 = "/media/" + K1;
const std::string M2 = "/media/" + K2;

// Everything a rendering gives back, compared as one value.
struct Outcome {
  std::string error;  // empty when the body rendered
  std::string html;
  std::vector<MediaReference> references;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << (o.error.empty() ? "HTML " + ::testing::PrintToString(o.html) : "error " + o.error) << " with "
      << o.references.size() << " references";
}

Outcome outcomeOf(const base::Result<RenderedMarkdown>& r) {
  if (!r) return Outcome{r.error().Message(), {}, {}};
  return Outcome{{}, r->HTML, r->References};
}

// The one-pass rendering equals the reference; returns whether the body rendered, so that a
// table meant to be accepted can say so.
bool rendersAsReference(const std::string& markdown) {
  const Outcome got = outcomeOf(RenderMarkdownWithReferences(markdown));
  const Outcome want = outcomeOf(renderMarkdownByReference(markdown));
  EXPECT_EQ(got, want) << "body: " << ::testing::PrintToString(markdown);
  return got.error.empty();
}

// Inline constructs, each dropped into every block context below.
const std::vector<std::string>& inlines() {
  static const std::vector<std::string> list = {
      "plain words",
      "*emphasis* and _emphasis_",
      "**strong** and __strong__",
      "***both*** and *a **b** c* and **a *b* c**",
      "*emphasis\nacross a soft break*",
      "`code` and `` a`b `` and ` `` ` and `<&\">`",
      "escaped \\* \\_ \\` \\# \\[ \\] \\< \\> \\\\ \\& \\\"",
      "&amp; &lt; &gt; &quot; &#39; &#x27; &copy; &nbsp; &ouml; &#0; &#x10FFFF; &#60;b&#62; &bogus; &#xZZ;",
      "\"quotes\" & 'apostrophes' < angles > / slash",
      "snake_case_word and 2*3*4 and a * b",
      "hard  \nbreak and back\\\nslash break and soft\nbreak",
      "trailing spaces  ",
      "ünïcödé — “quotes” 日本語 😀 ΣΊΣΥΦΟΣ İ ß",
      "[link](/path)",
      "[link](/path \"Title & 'q' <x> \\\"y\\\"\")",
      "[link](/path 'single \"t\"') [link](/path (parens))",
      "[link](</with space/Über?q=ä#ö>)",
      "[l*i*nk `c` **s**](https://example.org/a_b?c=d&e='f'#g)",
      "[all](/~user/(a),b;c=d:e@f!$*+-._?x=%20y#z)",
      "[odd](/a\"b{c}|d^e`f) [brackets](</a b>)",
      "[entity](/a&amp;b&#39;c \"&quot;&amp;&lt;\")",
      "[frag](#section) [mail](mailto:ada@example.org) [http](HTTP://Example.ORG:8080/) [v6](https://[::1]/)",
      "[media](" + M1 + ") and [again](" + M2 + " \"t\")",
      "[](/empty-text) and [ ](/space-text)",
      "[empty titles](/x \"\") [b](/x '') [c](/x ()) ![d](" + M1 + " \"\") ![e](" + M2 + ")",
      "<https://example.org/a?b=c&d='e'> and <HTTP://EXAMPLE.ORG> and <mailto:ada@example.org>",
      "![alt *em* `code` **strong** [link](/x) &amp;](" + M1 + ")",
      "![alt\nacross lines and  \nhard break](" + M1 + " \"Title & 'q' a < b\")",
      "![outer ![inner *em*](" + M2 + " \"inner title\") after](" + M1 + ")",
      "![](" + M1 + ") ![\"q\" & 'a'](" + M2 + " 'single')",
      "[![image in link](" + M1 + ")](/target) [text ![img](" + M2 + ") more](/t \"T\")",
      "*emphasis with [link](/x) inside* and **[strong link](/y)** and [**strong** in link](/z)",
      "a <https://example.org/x> b ![i](" + M1 + ") c `d` e",
  };
  return list;
}

// Block contexts; "@" stands for the inline construct.
const std::vector<std::string>& contexts() {
  static const std::vector<std::string> list = {
      "@",
      "before\n\n@\n\nafter",
      "# @",
      "###### @ ######",
      "@\n===",
      "@\n---",
      "> @",
      "> > @\n> lazy continuation",
      "- @",
      "- a\n- @\n- c",
      "- a\n\n- @",
      "1. @",
      "7. a\n8. @",
      "0) @",
      "- a\n  - @\n    - deeper",
      "- > @",
      "> - @\n>\n>   second paragraph",
      "1. a\n\n   @\n2. c",
      "* @\n+ @",
      "- # @",
  };
  return list;
}

TEST(OnePassWriter, InlineConstructsInEveryBlockContext) {
  for (const std::string& context : contexts()) {
    for (const std::string& construct : inlines()) {
      std::string body = context;
      for (std::size_t at = body.find('@'); at != std::string::npos; at = body.find('@', at + construct.size())) {
        body.replace(at, 1, construct);
      }
      EXPECT_TRUE(rendersAsReference(body)) << body;
    }
  }
}

TEST(OnePassWriter, BlockConstructs) {
  const std::vector<std::string> bodies = {
      // Code blocks, with and without info strings.
      "```\ncode <&> \"q\"\n```",
      "```js\nlet a = 1 < 2;\n```",
      "``` js extra words\nx\n```",
      "```&lt;&amp;\"q'\nx\n```",
      "```a&#9;b\nx\n```\n\n```a&#11;b\nx\n```\n\n```a&#160;b\nx\n```\n\n```&#32;b\nx\n```",
      "```\\*x\\`\nx\n```",
      "~~~ py\nx\n~~~",
      "    indented\n      code\n\n    more",
      "```\n```",
      "````\n```\n````",
      "```\nnot closed",
      "- ```\n  in item\n  ```\n- b",
      "> ```\n> in quote\n> ```",
      // Thematic breaks.
      "***\n---\n___\n* * *",
      "a\n\n***\n\nb",
      "- a\n\n  ***",
      // Lists.
      "- a\n- b\n- c",
      "- a\n\n- b\n- c",
      "- a\n\n  b\n- c",
      "1. a\n2. b",
      "0. a\n1. b",
      "2. a\n3. b",
      "123456789. a",
      "10) a\n11) b",
      "-\n- \n-   ",
      "- a\n-\n- c",
      "- \n  a",
      "- a\n - b\n  - c\n   - d",
      "- a\n  - b\n\n  c",
      "* a\n+ b\n- c",
      "1. a\n- b\n2) c",
      "- a\n\n  > q\n- b",
      "- # h\n- ## h2",
      "1. a\n   1. b\n      1. c",
      "- [ ] not a task\n- [x] neither",
      "-\ta\n-\tb",
      // Block quotes.
      "> a\n> b",
      "> # h\n> - l\n> - m",
      ">",
      "> \n> a",
      "> a\n\n> b",
      "> a\nlazy",
      ">>> deep",
      "> - a\n>\n> - b",
      // Headings.
      "# h1\n## h2\n### h3\n#### h4\n##### h5\n###### h6\n####### not",
      "#\n# #\n## a ##\n### ###",
      "Two\nlines\n===\n\nAnd\ntwo\n---",
      "# Same\n# Same\n# Same\n# Same-1\n# Same 2",
      "# ![Logo](" + M1 + " \"t\") and [link](/x) and `code`",
      "# &amp; &lt;tag&gt; &#35;",
      "\\# not a heading\n\n1\\. not a list",
      "  # indented heading",
      // Reference links and images.
      "[a][r] [b][] [r] [R]\n\n[r]: /ref \"Title\"",
      "[a][e] ![b][i]\n\n[e]: /ref \"\"\n[i]: " + M1 + " ''",
      "![a][i] [b][l]\n\n[i]: " + M1 + " 'img'\n[l]: " + M2,
      "[r]: /only-a-definition",
      "[x][unknown] [unknown]",
      // Paragraph details.
      "   leading spaces\n  on lines",
      "line\n\n\n\nafter blank lines",
      "\ttab indented code",
      "a\n- interrupting list",
      "a\n> interrupting quote",
      "   \n\n  \n",
      "** **",
      "****",
      "[](/x)",
      "![](" + M1 + ")",
      "text &#x0; and &#55296; and &#1114112;",
  };
  for (const std::string& body : bodies) rendersAsReference(body);
}

// Refused bodies give the same error whichever node refuses, however deep, and wherever the
// writer has got to by then.
TEST(OnePassWriter, RefusalsMatch) {
  const std::vector<std::string> bodies = {
      "# title\n\n- a\n- b <span>x</span>",
      "> quote\n\n<div>block</div>",
      "[a](/ok) ![b](/not-media.png)",
      "- [a](/ok)\n- [b](javascript:x)",
      "<ada@example.org>",
      "![a](" + M1 + ") [b](//evil.example/)",
      "# [x](javascript:1)",
      "![alt [link](javascript:1)](" + M1 + ")",
      "![alt ![inner](/x.png)](" + M1 + ")",
      "[x](/a[b])",
      "[x](/a%zz)",
  };
  for (const std::string& body : bodies) EXPECT_FALSE(rendersAsReference(body)) << body;
}

TEST(OnePassWriter, AtTheLimits) {
  // Node limit: 1 + 2 * paragraphs, and one node more.
  std::string nodes;
  for (std::size_t i = 0; i < (kMaxMarkdownNodes - 1) / 2; ++i) nodes += "a\n\n";
  EXPECT_TRUE(rendersAsReference(nodes));
  EXPECT_FALSE(rendersAsReference("***\n\n" + nodes + "b"));
  // Output limit, with and without heading identifiers tipping it over.
  constexpr std::size_t quotes = (kMaxRenderedMarkdownBytes - std::string_view("<p></p>\n").size()) / 6;
  EXPECT_TRUE(rendersAsReference(std::string(quotes, '"')));
  EXPECT_FALSE(rendersAsReference(std::string(quotes + 1, '"')));
  EXPECT_FALSE(rendersAsReference("# aaaaaaaaaa\n\n" + std::string((kMaxRenderedMarkdownBytes - 28) / 6, '"')));
  // A refusal after the output is already too large still wins.
  EXPECT_FALSE(rendersAsReference(std::string(quotes + 1, '"') + "\n\n<b>"));
  // Deep nesting: quotations, lists and emphasis thousands of levels down.
  EXPECT_TRUE(rendersAsReference(std::string(3000, '>') + " deep"));
  std::string lists;
  for (int depth = 0; depth < 300; ++depth) lists += std::string(2 * depth, ' ') + "- level\n";
  EXPECT_TRUE(rendersAsReference(lists));
  std::string emphasis;
  for (int depth = 0; depth < 2000; ++depth) emphasis += "*a **b ";
  EXPECT_TRUE(rendersAsReference(emphasis));
  // Many headings with the same text, and the largest body.
  std::string headings;
  for (int i = 0; i < 2000; ++i) headings += "## Same\n\n# Same 1\n";
  EXPECT_TRUE(rendersAsReference(headings));
  std::string large;
  while (large.size() + 2100 < kMaxMarkdownBytes) {
    large += "Some *text* with [a link](/x \"t\") `c`";
    for (int i = 0; i < 100; ++i) large += " plain & \"escaped\" a < b > c";
    large += "\n\n";
  }
  EXPECT_TRUE(rendersAsReference(large));
}

TEST(OnePassWriter, AllBlocksInOneBody) {
  // Blocks after one another in every order of a few kinds, so that each kind is seen after
  // each other one.
  const std::vector<std::string> blocks = {
      "# h",      "para *em*", "- a\n- b",         "1. a\n\n2. b", "> q",         "```x\nc\n```",
      "    code", "***",       "![i](" + M1 + ")", "a  \nb",       "Setext\n---", "- > q\n- ```\n  c\n  ```"};
  for (const std::string& first : blocks) {
    std::string body;
    for (const std::string& next : blocks) body += first + "\n\n" + next + "\n\n";
    rendersAsReference(body);
  }
}

TEST(OnePassWriter, SampleSiteBodies) {
  for (int n = 0; n < 76; ++n) EXPECT_TRUE(rendersAsReference(sample::Markdown(n, sample::MarkdownSize(n))));
}

TEST(OnePassWriter, EditorialImports) {
  auto imports = EditorialImports();
  ASSERT_TRUE(imports) << imports.error().Message();
  ASSERT_FALSE(imports->empty());
  for (const EditorialImport& entry : *imports) {
    EXPECT_TRUE(rendersAsReference(entry.Markdown)) << entry.Key;
    for (const EditorialUpgrade& stage : entry.Upgrades) EXPECT_TRUE(rendersAsReference(stage.Markdown)) << entry.Key;
  }
}

}  // namespace
}  // namespace tavermoss::content
