/*
 * Tests WriteURL's address check. It covers which references and schemes pass and how they are
 * trimmed, repaired and escaped, and which are refused with what URLSafetyError and nothing
 * written. It also covers how trusted values are handled, that the address is judged before the
 * sink pointer, and how the error reads and is found through wraps. Every refusal carries either a
 * lower-cased scheme or one of two reasons, never both.
 */
#include "vintra/write.h"

#include "vintra/test_sinks.h"

#include <gtest/gtest.h>

#include <string>

namespace tavermoss::vintra {
namespace {

using testing::RecordingSink;

// A colon after a slash, question mark or hash does not start a scheme, as the query, fragment and
// "a/b:c" rows show. Accepted schemes keep their case, and only white space at either end is
// removed, inner white space staying.
TEST(URLCheck, AcceptsRelativeReferencesAndAllowedSchemes) {
  struct Case {
    const char* what;
    std::string in, want;
  };
  // NUL and invalid bytes are replaced with U+FFFD rather than refused; escaping happens after the
  // check, so "&", quotes and angle brackets come out as entities.
  const Case cases[] = {
      {"absolute path", "/news/", "/news/"},
      {"relative path", "news/", "news/"},
      {"query with a colon", "?q=a:b", "?q=a:b"},
      {"fragment", "#top", "#top"},
      {"fragment with a colon", "#a:b", "#a:b"},
      {"colon after the first slash", "a/b:c", "a/b:c"},
      {"network-path reference", "//example.com/x", "//example.com/x"},
      {"empty", "", ""},
      {"http", "http://example.com/a", "http://example.com/a"},
      {"capital scheme keeps its case", "HTTPS://Example.com/", "HTTPS://Example.com/"},
      {"mixed case scheme", "HtTp://x", "HtTp://x"},
      {"mailto with nothing after the colon", "mailto:", "mailto:"},
      {"mailto", "mailto:a@example.com?subject=Hi", "mailto:a@example.com?subject=Hi"},
      {"tel", "tel:+44-20-7946-0000", "tel:+44-20-7946-0000"},
      {"leading and trailing space trimmed", " /news/ ", "/news/"},
      {"all ASCII white space trimmed", "\t\n\v\f\r /x\r\n", "/x"},
      {"Unicode white space trimmed", "\xC2\x85\xC2\xA0\xE3\x80\x80/x\xE2\x80\xA8", "/x"},
      {"U+FEFF trimmed, mixed with spaces", "\xEF\xBB\xBF /x \xEF\xBB\xBF\xC2\xA0", "/x"},
      {"trim exposes an allowed scheme", "\xEF\xBB\xBF https://x/", "https://x/"},
      {"inner space kept", "/a b", "/a b"},
      {"inner U+0085 passes",
       "/a\xC2\x85"
       "b",
       "/a\xC2\x85"
       "b"},
      {"NUL becomes U+FFFD, not a control", std::string("/a\0b", 4),
       "/a\xEF\xBF\xBD"
       "b"},
      {"invalid bytes repaired", "/a\xFF", "/a\xEF\xBF\xBD"},
      {"escaped after the check", "/s?a=1&b='<x>\"", "/s?a=1&amp;b=&#39;&lt;x&gt;&#34;"},
      {"scheme syntax digits plus dot dash", "https://x", "https://x"},
  };
  // A fresh sink per case, so sink.out holds only that case's output.
  for (const auto& c : cases) {
    RecordingSink sink;
    auto r = WriteURL(&sink, c.in);
    ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
    EXPECT_EQ(sink.out, c.want) << c.what;
  }
}

// A scheme refusal reports the scheme lower-cased with no reason. Text before the colon that
// cannot be a scheme gives the ambiguous reason: empty, a leading digit, a space, non-ASCII, NUL
// or repaired bytes. A control character anywhere gives the control reason.
TEST(URLCheck, RefusesAndWritesNothing) {
  struct Case {
    const char* what;
    std::string in, scheme, reason;
  };
  const char* const kControl = "control characters are not allowed";
  const char* const kAmbiguous = "ambiguous scheme syntax";
  // The last row shows the control-character test wins over a disallowed scheme.
  const Case cases[] = {
      {"javascript", "javascript:alert(1)", "javascript", ""},
      {"javascript in capitals", "JAVASCRIPT:alert(1)", "javascript", ""},
      {"javascript mixed case", "JaVaScRiPt:alert(1)", "javascript", ""},
      {"javascript after trimmed space", "  javascript:alert(1)\n", "javascript", ""},
      {"javascript after U+FEFF and NBSP", "\xEF\xBB\xBF\xC2\xA0javascript:x\xE3\x80\x80", "javascript", ""},
      {"data", "data:text/html,<script>x</script>", "data", ""},
      {"vbscript", "vbscript:msgbox", "vbscript", ""},
      {"ftp", "ftp://example.com/", "ftp", ""},
      {"scheme syntax but not allowed", "a+b-c.d:x", "a+b-c.d", ""},
      {"http lookalike", "https+x://a", "https+x", ""},
      {"starts with a colon", ":foo", "", kAmbiguous},
      {"scheme starts with a digit", "1http://x", "", kAmbiguous},
      {"space inside the scheme", "java script:alert(1)", "", kAmbiguous},
      {"U+FEFF inside the scheme", "java\xEF\xBB\xBFscript:x", "", kAmbiguous},
      {"non-ASCII scheme", "h\xC3\xA9llo:x", "", kAmbiguous},
      {"repaired bytes in the scheme", "\xFFjavascript:x", "", kAmbiguous},
      {"NUL in the scheme", std::string("java\0script:x", 13), "", kAmbiguous},
      {"tab inside", "java\tscript:alert(1)", "", kControl},
      {"line feed inside", "/a\nb", "", kControl},
      {"tab inside an allowed address", "http://a\tb/", "", kControl},
      {"carriage return inside", "https://x\r/y", "", kControl},
      {"DEL", "/a\x7F", "", kControl},
      {"escape byte", "/\x1B[0m", "", kControl},
      {"control beats a bad scheme", "javascript:\x01", "", kControl},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    auto r = WriteURL(&sink, c.in);
    ASSERT_FALSE(r) << c.what;
    // Nothing at all reaches the sink: the check finishes before the first write.
    EXPECT_TRUE(sink.calls.empty()) << c.what;
    EXPECT_TRUE(r.error().Is(ErrUnsafeURL)) << c.what;
    const auto* u = r.error().As<URLSafetyError>();
    ASSERT_NE(u, nullptr) << c.what;
    EXPECT_EQ(u->Scheme, c.scheme) << c.what;
    EXPECT_EQ(u->Reason, c.reason) << c.what;
    // WriteURL adds nothing around the payload: the error's message is exactly its own text.
    EXPECT_EQ(r.error().Message(), u->Error()) << c.what;
  }
}

// Only TrustURL skips the check. TrustHTML, TrustCSS and TrustJS values are checked like plain
// text and refused, and an integer is written as its digits.
TEST(URLCheck, OnlyTrustedURLSkipsTheCheck) {
  RecordingSink sink;
  ASSERT_TRUE(WriteURL(&sink, TrustURL("javascript:alert('x')")));
  EXPECT_EQ(sink.out, "javascript:alert(&#39;x&#39;)");

  // A trusted address is still repaired and escaped, but not trimmed.
  RecordingSink repaired;
  // The leading space survives, the NUL and the invalid byte each become U+FFFD, and the quote
  // becomes &#34;.
  ASSERT_TRUE(WriteURL(&repaired, TrustURL(std::string(" a\0\xFF\"", 5))));
  EXPECT_EQ(repaired.out, " a\xEF\xBF\xBD\xEF\xBF\xBD&#34;");

  const auto html = TrustHTML("javascript:x");
  const auto css = TrustCSS("javascript:x");
  const auto js = TrustJS("javascript:x");
  for (const Value v : {Value(html), Value(css), Value(js)}) {
    RecordingSink s;
    auto r = WriteURL(&s, v);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrUnsafeURL));
    EXPECT_TRUE(s.calls.empty());
  }

  RecordingSink other;
  // A TrustHTML value that passes the check is still escaped here, so "<" becomes "&lt;".
  ASSERT_TRUE(WriteURL(&other, TrustHTML("/a<b")));
  ASSERT_TRUE(WriteURL(&other, 42));
  EXPECT_EQ(other.out, "/a&lt;b42");
}

// With a null sink the unsafe address still reports ErrUnsafeURL, while the safe one reports
// ErrNilWriter, so the address is judged first.
TEST(URLCheck, RefusalComesBeforeTheSinkTest) {
  auto unsafe = WriteURL(nullptr, "javascript:x");
  ASSERT_FALSE(unsafe);
  EXPECT_TRUE(unsafe.error().Is(ErrUnsafeURL));
  auto safe = WriteURL(nullptr, "/x");
  ASSERT_FALSE(safe);
  EXPECT_TRUE(safe.error().Is(ErrNilWriter));
}

// The text takes one of three shapes by which field is set; the scheme is quoted with backslash
// escapes.
TEST(URLSafetyError, Texts) {
  EXPECT_EQ((URLSafetyError{"javascript", ""}.Error()), "vintra: unsafe URL: scheme \"javascript\" is not allowed");
  EXPECT_EQ((URLSafetyError{"", "control characters are not allowed"}.Error()),
            "vintra: unsafe URL: control characters are not allowed");
  EXPECT_EQ((URLSafetyError{"", "ambiguous scheme syntax"}.Error()), "vintra: unsafe URL: ambiguous scheme syntax");
  EXPECT_EQ(URLSafetyError{}.Error(), "vintra: unsafe URL");
  // The scheme is quoted as a Go literal would be.
  EXPECT_EQ((URLSafetyError{"a\"b\\c\n", ""}.Error()), "vintra: unsafe URL: scheme \"a\\\"b\\\\c\\n\" is not allowed");
  // Unwrap returns the ErrUnsafeURL constant itself, compared here by address.
  EXPECT_EQ(&URLSafetyError{}.Unwrap(), &ErrUnsafeURL);
}

// "Data:" shows the scheme lower-cased in the message; each Wrap prefixes its text with ": ", and
// Is and As still find the identity and payload two wraps down.
TEST(URLSafetyError, FoundByIdentityAndTypeThroughWraps) {
  RecordingSink sink;
  auto r = WriteURL(&sink, "Data:text/plain,x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "vintra: unsafe URL: scheme \"data\" is not allowed");
  const base::Error wrapped = base::Wrap(base::Wrap(r.error(), "site: project card"), "web: render /projects/");
  EXPECT_TRUE(wrapped.Is(ErrUnsafeURL));
  EXPECT_FALSE(wrapped.Is(ErrNilWriter));
  ASSERT_NE(wrapped.As<URLSafetyError>(), nullptr);
  EXPECT_EQ(wrapped.As<URLSafetyError>()->Scheme, "data");
  EXPECT_EQ(wrapped.Message(),
            "web: render /projects/: site: project card: vintra: unsafe URL: scheme \"data\" is not allowed");
}

}  // namespace
}  // namespace tavermoss::vintra
