/*
 * Tests for the JSON module, covering string escaping, the Writer's compact output and how it
 * reports misuse, AppendCompact, Parse and ParseFirst with their error codes, number rounding, the
 * nesting limit, and reading records through ObjectReader. Writer output is parsed back to show
 * that it stays valid JSON. ReadRecord chains every kind of getter, then Finish, and several tests
 * share it. Errors are checked by code through Is, and by exact message where the text matters.
 */
#include "base/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/text/text.h"

namespace tavermoss::base::json {
namespace {

using namespace std::string_literals;

// Wraps AppendString in a fresh string so each case compares the whole output, quotation marks
// included.
std::string Encoded(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(AppendString, WritesTheCanonicalEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d'e", R"("a\"b\\c/d'e")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x00\x01\x0b\x1f"s, R"("\u0000\u0001\u000b\u001f")"},
      {"<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},  // DEL is written as it is
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xE2\x80\xAA", "\"\xE2\x80\xAA\""},  // the neighbour U+202A is not escaped
      {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays raw
      {"\xFF", R"("\ufffd")"},
      {"a\xC3\x28", R"("a\ufffd(")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // one escape per invalid byte
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},            // truncated: each byte
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Encoded(c.in), c.want) << text::Quote(c.in);
}

TEST(AppendString, DecodesBackToTheInputWithEachInvalidByteReplaced) {
  // The fixed seed makes the 500 rounds repeatable. The alphabet mixes characters that need
  // escapes with pieces of multi-byte sequences, so random strings hold valid and broken UTF-8
  // side by side.
  std::mt19937 rng(11);
  const std::string alphabet = "a\"\\<>&\n\x01\x7f\xC3\xA9\xE2\x80\xA8\xFF\xF0\x9F\x98\x80\xED\xA0";
  for (int round = 0; round < 500; ++round) {
    std::string in;
    // Length runs from 0 to 11, so the empty string is among the inputs.
    for (int k = static_cast<int>(rng() % 12); k > 0; --k) in.push_back(alphabet[rng() % alphabet.size()]);
    // Parse must accept every output, so AppendString can never produce text the strict reader
    // refuses.
    auto doc = Parse(Encoded(in));
    ASSERT_TRUE(doc) << text::Quote(in);
    std::string want;
    // Builds the expected decoded string. Each valid rune is copied whole; each byte DecodeRune
    // rejects becomes one kReplacement and advances i by 1. A lone \xFF therefore yields a single
    // replacement, matching the one escape AppendString writes for it.
    for (size_t i = 0; i < in.size();) {
      auto r = text::DecodeRune(std::string_view(in).substr(i));
      if (r.valid) {
        want.append(in, i, static_cast<size_t>(r.size));
        i += static_cast<size_t>(r.size);
      } else {
        want += text::kReplacement;
        ++i;
      }
    }
    EXPECT_EQ(doc->Root().as_string(), want) << text::Quote(in);
  }
}

// The Omit forms are given empty or false values here. The expected text has no card_status,
// topics or inner primary key, which shows they write no key at all, not even an empty value.
TEST(Writer, WritesCompactDocumentsInCallOrder) {
  Writer w;
  // The Uint member is the largest uint64, which must be written in full rather than through a
  // signed conversion.
  w.BeginObject()
      .StringMember("schema", "ferrolin.project.v1")
      .OmitEmptyString("card_status", "")
      .StringMember("kicker", "Tools & <parts>")
      .IntMember("count", -42)
      .Key("facts")
      .BeginArray()
      .BeginObject()
      .StringMember("label", "a")
      .StringMember("value", "b")
      .EndObject()
      .BeginObject()
      .StringMember("label", "c")
      .OmitFalse("primary", false)
      .EndObject()
      .EndArray()
      .OmitEmptyList("topics", {})
      .OmitEmptyList("tags", {"x", "y"})
      .OmitFalse("primary", true)
      .Key("empty")
      .BeginObject()
      .EndObject()
      .Key("none")
      .Null()
      .Key("big")
      .Uint(18446744073709551615ULL)
      .EndObject();
  // Take succeeds only when every container is closed and no misuse was recorded.
  auto out = w.Take();
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, R"({"schema":"ferrolin.project.v1","kicker":"Tools \u0026 \u003cparts\u003e","count":-42,)"
                  R"("facts":[{"label":"a","value":"b"},{"label":"c"}],"tags":["x","y"],"primary":true,)"
                  R"("empty":{},"none":null,"big":18446744073709551615})");
  // The output parses, and every member comes back.
  auto doc = Parse(*out);
  ASSERT_TRUE(doc);
  // Eleven top-level members were attempted and two were omitted, leaving nine.
  EXPECT_EQ(doc->Root().as_object().size(), 9u);
}

// A scalar or an array alone is a complete document. INT64_MIN checks the one value whose
// magnitude does not fit in int64.
TEST(Writer, TopLevelScalarsAndArrays) {
  EXPECT_EQ(*Writer().String("x<").Take(), R"("x\u003c")");
  EXPECT_EQ(*Writer().Int(0).Take(), "0");
  EXPECT_EQ(*Writer().Int(INT64_MIN).Take(), "-9223372036854775808");
  EXPECT_EQ(*Writer().BeginArray().Int(1).Bool(false).Null().String("").EndArray().Take(), R"([1,false,null,""])");
  EXPECT_EQ(*Writer().BeginArray().EndArray().Take(), "[]");
}

// Each lambda misuses a fresh Writer in one way, and Take must refuse all of them. In the nothing
// case no value was written, so there is no document to take.
TEST(Writer, MisuseIsReportedNotWritten) {
  struct Case {
    const char* name;
    std::function<void(Writer&)> write;
  };
  const std::vector<Case> cases = {
      {"value without key", [](Writer& w) { w.BeginObject().String("x").EndObject(); }},
      {"key in array", [](Writer& w) { w.BeginArray().Key("k").EndArray(); }},
      {"key at top level", [](Writer& w) { w.Key("k"); }},
      {"two keys", [](Writer& w) { w.BeginObject().Key("a").Key("b").Null().EndObject(); }},
      {"end after key", [](Writer& w) { w.BeginObject().Key("a").EndObject(); }},
      {"unclosed", [](Writer& w) { w.BeginObject().Key("a").BeginArray(); }},
      {"mismatched end", [](Writer& w) { w.BeginObject().EndArray(); }},
      {"two roots", [](Writer& w) { w.Int(1).Int(2); }},
      {"nothing", [](Writer&) {}},
      {"invalid raw", [](Writer& w) { w.BeginObject().Key("k").RawValue("{x}").EndObject(); }},
  };
  for (const auto& c : cases) {
    Writer w;
    c.write(w);
    auto out = w.Take();
    EXPECT_FALSE(out) << c.name;
  }
  // The error is already visible through Err while the object is still open, before any End call.
  Writer w;
  w.BeginObject().String("x");
  EXPECT_TRUE(w.Err().error().Is(ErrWriter));
}

TEST(Writer, RawValueIsCompactedAndEscaped) {
  Writer w;
  w.BeginObject()
      .StringMember("ceremony_token", "t")
      .Key("public_key")
      .RawValue(
          " {\n  \"rp\" : {\"name\": \"A <b> & c\\u003c\"},\n  \"n\": [1, 2.50, -3e2 ],\"s\":\"\\/\xE2\x80\xA8\" } \n")
      .EndObject();
  EXPECT_EQ(
      *w.Take(),
      R"({"ceremony_token":"t","public_key":{"rp":{"name":"A \u003cb\u003e \u0026 c\u003c"},"n":[1,2.50,-3e2],"s":"\/\u2028"}})");
}

TEST(AppendCompact, RefusesAnythingButOneValue) {
  // None of these is exactly one valid value: empty or blank text, an unclosed or doubled value, a
  // trailing comma, a duplicate member, a truncated literal, invalid UTF-8. out starts as "keep"
  // to prove a refusal appends nothing.
  for (std::string in : {"", " ", "{", "{} {}", "[1,]", "{\"a\":1,\"a\":2}", "nul", "\"\xFF\""}) {
    std::string out = "keep";
    EXPECT_FALSE(AppendCompact(out, in)) << text::Quote(in);
    EXPECT_EQ(out, "keep");
  }
}

TEST(Parse, AcceptsOneValueSurroundedByWhiteSpace) {
  for (std::string in : {"{}", " \t\r\n{} \n", "[]", "0", "-0", "\"s\"", "true", "null", "1.5e3",
                         R"({"a":{"b":[1,{"c":null}]},"d":"\u00e9\ud83d\ude00"})"}) {
    auto doc = Parse(in);
    EXPECT_TRUE(doc) << in << ": " << (doc ? "" : doc.error().Message());
  }
  // Text drops the white space around the value but keeps the spaces inside it.
  auto doc = Parse("  {\"a\": [1, 2] }\n\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Text(), "{\"a\": [1, 2] }");
}

TEST(Parse, RefusesMalformedDocuments) {
  struct Case {
    std::string in;
    const ErrorCode* code;
  };
  // Cases are matched by error code only. "01" counts as trailing data because a JSON number
  // cannot have a leading zero: the parser takes "0" as the whole value and then meets "1".
  const std::vector<Case> cases = {
      {"", &ErrSyntax},
      {"   ", &ErrSyntax},
      {"{", &ErrSyntax},
      {"{\"a\":}", &ErrSyntax},
      {"[1,]", &ErrSyntax},  // trailing comma
      {"{\"a\":1,}", &ErrSyntax},
      {"// c\n{}", &ErrSyntax},  // comments
      {"{'a':1}", &ErrSyntax},
      {"01", &ErrTrailingData},  // "0" then "1"
      {"NaN", &ErrSyntax},
      {"\"\x01\"", &ErrSyntax},          // raw control character in a string
      {"\"\xFF\"", &ErrSyntax},          // invalid UTF-8
      {"\"\xED\xA0\x80\"", &ErrSyntax},  // encoded surrogate
      {"\"\\ud800\"", &ErrSyntax},       // lone surrogate escape
      {"\"\\udc00\"", &ErrSyntax},
      {"\"\\x41\"", &ErrSyntax},
      {"\xEF\xBB\xBF{}", &ErrSyntax},  // byte order mark
      {"{} {}", &ErrTrailingData},
      {"{}x", &ErrTrailingData},
      {"{}\x00"s, &ErrTrailingData},
      {"123abc", &ErrTrailingData},
      {"truex", &ErrTrailingData},
      {"{\"a\":1,\"a\":1}", &ErrDuplicateMember},
      {"{\"a\":1,\"\\u0061\":2}", &ErrDuplicateMember},  // equal after unescaping
      {"{\"x\":{\"a\":1,\"b\":2,\"a\":3}}", &ErrDuplicateMember},
      {"[{\"a\":1},{\"a\":[{\"k\":1,\"k\":2}]}]", &ErrDuplicateMember},
  };
  // ASSERT stops at the first wrongly accepted input, because doc.error() must not be read from a
  // success.
  for (const auto& c : cases) {
    auto doc = Parse(c.in);
    ASSERT_FALSE(doc) << text::Quote(c.in);
    EXPECT_TRUE(doc.error().Is(*c.code)) << text::Quote(c.in) << ": " << doc.error().Message();
  }
  // The same name in sibling objects, or differing only in letter case, is no repetition.
  EXPECT_TRUE(Parse(R"([{"a":1},{"a":2},{"a":{"a":3}}])"));
  EXPECT_TRUE(Parse(R"({"a":1,"A":2})"));
  // The message appends the repeated name to the code's text.
  EXPECT_EQ(Parse(R"({"k":1,"k":2})").error().Message(), R"(json: duplicate object member "k")");
}

TEST(Parse, NumbersAreFiniteDoubles) {
  struct Case {
    std::string in;
    double want;
  };
  // A zero with an exponent past a double's range is still zero, with its sign.
  const std::vector<Case> read = {
      {"0.0e444", 0.0},
      {"0e400", 0.0},
      {"-0e999", -0.0},
      {"[0e999]", 0.0},
      {"0.000E+0400", 0.0},
      {"-0.0e-400", -0.0},
      {"-0.0", -0.0},
      {"0e-999", 0.0},
      {"1e-400", 0.0},  // below the smallest double: rounds to zero
      {"-1e-400", -0.0},
      {"2e-324", 0.0},  // under half the smallest double
      {"12345678901234567890e-343", 0.0},
      {"0.0000012345e-318", 0.0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"-1.7976931348623157e308", std::numeric_limits<double>::lowest()},
  };
  for (const auto& c : read) {
    auto doc = Parse(c.in);
    ASSERT_TRUE(doc) << c.in << ": " << doc.error().Message();
    // Wrapping a number in an array puts it somewhere other than the end of the buffer. The same
    // value must result either way.
    const boost::json::value& v = doc->Root().is_array() ? doc->Root().as_array().at(0) : doc->Root();
    ASSERT_TRUE(v.is_double()) << c.in;
    EXPECT_EQ(v.as_double(), c.want) << c.in;
    // signbit is needed because 0.0 and -0.0 compare equal, so EXPECT_EQ alone cannot tell the
    // sign.
    EXPECT_EQ(std::signbit(v.as_double()), std::signbit(c.want)) << c.in;
    // A second parse of the same text must give an equal root, so the result does not depend on
    // the run.
    EXPECT_EQ(doc->Root(), Parse(c.in)->Root()) << c.in;
  }
  // A number beyond a double's range cannot be read as the number it is.
  for (std::string in : {"1e400", "-1e400", "1.7976931348623159e308", "123456789012345678901234567890e300",
                         "0.0000012345e315", "-0.001e312", "[1,2e309]", R"({"price":1e999})"}) {
    auto doc = Parse(in);
    ASSERT_FALSE(doc) << in;
    EXPECT_TRUE(doc.error().Is(ErrSyntax)) << in;
    // Out-of-range numbers share ErrSyntax with other errors but carry their own message suffix.
    EXPECT_EQ(doc.error().Message(), "json: invalid document: number out of range") << in;
  }
  // An exponent too long for the parser to count is refused as well.
  auto huge = Parse("0e99999999999999999999");
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().Is(ErrSyntax));
}

// A number reads as the double nearest to it, whatever follows it in the buffer: the
// parser's quick path, taken when enough bytes follow, must not round differently from its
// careful one.
TEST(Parse, NumbersAreCorrectlyRoundedWhateverFollowsThem) {
  struct Case {
    std::string in;
    double want;  // the compiler rounds a literal correctly
  };
  // Several cases sit at rounding edges. For example, 9007199254740993 is 2^53+1, exactly halfway
  // between the doubles 2^53 and 2^53+2, and the correctly rounded result is the even one, 2^53.
  // The longer variant lies just above halfway and must round up instead.
  const std::vector<Case> cases = {
      {"66.60666676066666666", 66.60666676066666666},
      {"0.1", 0.1},
      {"1e23", 1e23},
      {"8.589973e9", 8.589973e9},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      // Exactly halfway between two doubles, and a hair above it.
      {"9007199254740993.0", 9007199254740993.0},
      {"9007199254740993.0000000001", 9007199254740993.0000000001},
      {"1.00000000000000011102230246251565404236316680908203125",
       1.00000000000000011102230246251565404236316680908203125},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      {"-0.000000000000000000000000000000000000000000001234567890123456789",
       -0.000000000000000000000000000000000000000000001234567890123456789},
  };
  for (const auto& c : cases) {
    // Zero to 40 following bytes vary how much of the buffer lies past the number. Newlines end
    // the document, spaces stay inside the array, and ",1777…" puts digits right after a comma.
    // Every variant must give the same double.
    for (std::size_t trailing = 0; trailing <= 40; ++trailing) {
      for (const std::string& doc : {c.in + std::string(trailing, '\n'), "[" + c.in + std::string(trailing, ' ') + "]",
                                     "[" + c.in + ",1" + std::string(trailing, '7') + "]"}) {
        auto parsed = Parse(doc);
        ASSERT_TRUE(parsed) << doc << ": " << parsed.error().Message();
        const boost::json::value& v = parsed->Root().is_array() ? parsed->Root().as_array().at(0) : parsed->Root();
        ASSERT_TRUE(v.is_double()) << doc;
        EXPECT_EQ(v.as_double(), c.want) << c.in << " followed by " << trailing << " bytes";
      }
    }
  }
}

TEST(Parse, NestingLimitIsExact) {
  // Builds depth open brackets followed by as many closes, so depth is exactly the nesting level.
  auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
  };
  EXPECT_TRUE(Parse(nested(3), {.maxDepth = 3}));
  auto deep = Parse(nested(4), {.maxDepth = 3});
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().Is(ErrTooDeep));
  // Objects count toward the limit like arrays do: three nested objects pass at maxDepth 3, and
  // one more array inside fails.
  EXPECT_TRUE(Parse(R"({"a":{"b":{}}})", {.maxDepth = 3}));
  EXPECT_FALSE(Parse(R"({"a":{"b":{"c":[]}}})", {.maxDepth = 3}));
  EXPECT_TRUE(Parse(nested(kDefaultMaxDepth)));
  EXPECT_FALSE(Parse(nested(kDefaultMaxDepth + 1)));
  // Hostile depth is refused without exhausting the stack.
  EXPECT_FALSE(Parse(nested(200000)));
  // With maxDepth 0 even an empty object is one level too many.
  EXPECT_FALSE(Parse("{}", {.maxDepth = 0}));
}

TEST(ParseFirst, ReportsTrailingDataWithoutRefusing) {
  // The bytes after the first value are an incomplete object, yet ParseFirst never inspects them
  // beyond noting that they are there.
  auto doc = ParseFirst("{\"a\":1} {\"b\":");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->HasTrailingData());
  EXPECT_EQ(doc->Text(), "{\"a\":1}");
  auto clean = ParseFirst("{\"a\":1} \n");
  ASSERT_TRUE(clean);
  EXPECT_FALSE(clean->HasTrailingData());
  // Only the first value must be well formed, so a broken first value still fails with a syntax
  // error.
  EXPECT_FALSE(ParseFirst("{\"a\":} {}"));  // a broken first value is a syntax error
}

// A record with every kind of member the system's documents use.
struct Fact {
  std::string label;
  std::string value;
};
// Each field matches one getter: String, Int, Bool, StringList, Raw, ObjectList of Fact, and
// Object holding a nested String.
struct Record {
  std::string name;
  int64_t count = 0;
  bool primary = false;
  std::vector<std::string> topics;
  std::string credential;
  std::vector<Fact> facts;
  std::string nestedFlag;
};

// TM_TRY yields the parsed Document or returns its error, so syntax failures come back unchanged.
// Absent members leave the defaults in rec. The facts callback runs once per element and pushes a
// Fact even when its members are missing. Finish then reports the first pending error or the first
// member no getter named.
Result<Record> ReadRecord(std::string_view in) {
  auto doc = TM_TRY(Parse(in));
  Record rec;
  ObjectReader r = doc.Object();
  r.String("name", rec.name)
      .Int("count", rec.count)
      .Bool("primary", rec.primary)
      .StringList("topics", rec.topics)
      .Raw("credential", rec.credential)
      .ObjectList("facts",
                  [&](ObjectReader& f) {
                    Fact fact;
                    f.String("label", fact.label).String("value", fact.value);
                    // The Fact is copied out because the element's reader exists only during the
                    // callback.
                    rec.facts.push_back(fact);
                  })
      .Object("flags", [&](ObjectReader& f) { f.String("mode", rec.nestedFlag); });
  TM_TRY(r.Finish());
  return rec;
}

TEST(ObjectReader, FillsEveryKindOfMember) {
  auto rec = ReadRecord(R"({"name":"n\u00e9","count":-7,"primary":true,"topics":["a","b"],)"
                        R"("credential": { "id" : "x",  "n": [1.0, 2] } ,)"
                        R"("facts":[{"label":"l1","value":"v1"},{"value":"v2"}],"flags":{"mode":"m"}})");
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->name, "n\xC3\xA9");
  EXPECT_EQ(rec->count, -7);
  EXPECT_TRUE(rec->primary);
  EXPECT_EQ(rec->topics, (std::vector<std::string>{"a", "b"}));
  // Raw keeps the inner spacing and 1.0 exactly, which a re-encoding of the value would not
  // preserve.
  EXPECT_EQ(rec->credential, R"({ "id" : "x",  "n": [1.0, 2] })");  // exact source text
  ASSERT_EQ(rec->facts.size(), 2u);
  EXPECT_EQ(rec->facts[1].label, "");
  EXPECT_EQ(rec->facts[1].value, "v2");
  EXPECT_EQ(rec->nestedFlag, "m");

  // An empty object is a valid record: every field keeps its default and Finish finds nothing
  // unknown.
  auto empty = ReadRecord("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->count, 0);
  EXPECT_TRUE(empty->credential.empty());
}

TEST(ObjectReader, RawKeepsTheSourceTextOfAnyValue) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Quotation marks, braces, brackets and backslashes inside strings must not throw off where the
  // raw value ends. White space around the colon is left out. Members a and z are read so that
  // Finish sees no unknown member; where they are absent the targets just stay untouched.
  const std::vector<Case> cases = {
      {R"({"credential":"a\"}b"})", R"("a\"}b")"},
      {R"({"credential":null})", "null"},
      {R"({"credential":-1.5e+3})", "-1.5e+3"},
      {R"({"a":"}","credential":[ "]", {"x":"\\"} ],"z":1})", R"([ "]", {"x":"\\"} ])"},
      {"{\"credential\"\n:\n{\"k\":\"\xE2\x82\xAC\"}\n}", "{\"k\":\"\xE2\x82\xAC\"}"},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.in);
    ASSERT_TRUE(doc) << c.in;
    std::string raw, a;
    int64_t z = 0;
    auto r = doc->Object();
    r.Raw("credential", raw).String("a", a).Int("z", z);
    EXPECT_TRUE(r.Finish()) << c.in;
    EXPECT_EQ(raw, c.want) << c.in;
  }
}

// Nested readers find their own source text through the readers above them.
TEST(ObjectReader, RawInsideNestedObjectsAndListElements) {
  // Element 1 of the list has no v member, so its fresh raw stays empty. Raw still finds the text
  // of elements 0 and 2 through the list reader above them.
  auto doc = Parse(R"({"z":"}","list":[ {"v":[1, "]"]}, {"k":"x"}, {"v": {"a":"\\"} } ],)"
                   R"("obj":{"q":1,"inner":{"v": [ true ]}}})");
  ASSERT_TRUE(doc);
  std::vector<std::string> raws;
  std::string z, inner;
  auto r = doc->Object();
  r.String("z", z)
      .ObjectList("list",
                  [&](ObjectReader& e) {
                    std::string raw, k;
                    e.Raw("v", raw).String("k", k);
                    raws.push_back(raw);
                  })
      .Object("obj",
              [&](ObjectReader& o) { o.Raw("q", z).Object("inner", [&](ObjectReader& i) { i.Raw("v", inner); }); });
  // Finish is const and called twice, so both calls report the same result.
  ASSERT_TRUE(r.Finish()) << r.Finish().error().Message();
  EXPECT_EQ(raws, (std::vector<std::string>{R"([1, "]"])", "", R"({"a":"\\"})"}));
  EXPECT_EQ(z, "1");
  EXPECT_EQ(inner, "[ true ]");
}

// The member a duplicate failure names is the least repeated name, in small objects and in
// large ones alike.
TEST(Parse, DuplicateFailureNamesTheLeastRepeatedName) {
  // Builds an object of 22 members, m10 through m29 and then m25 and m12 again. "m12" sorts before
  // "m25", so it is the name the message must carry.
  std::string large = "{";
  for (int i = 0; i < 20; ++i) large += "\"m" + std::to_string(10 + i) + "\":1,";
  large += "\"m25\":2,\"m12\":3}";
  // In the small cases both names repeat and the smaller of the two ("a", "c") is named, whatever
  // order the repeats come in.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"b":1,"a":2,"b":3,"a":4})", R"(json: duplicate object member "a")"},
      {R"({"x":{"c":1,"d":2,"d":3,"c":4}})", R"(json: duplicate object member "c")"},
      {large, R"(json: duplicate object member "m12")"},
  };
  for (const auto& [in, want] : cases) {
    auto doc = Parse(in);
    ASSERT_FALSE(doc) << in;
    EXPECT_EQ(doc.error().Message(), want) << in;
  }
}

TEST(ObjectReader, RefusesWrongTypesAndUnknownMembers) {
  struct Case {
    std::string in;
    const ErrorCode* code;
    std::string message;
  };
  // Member paths grow with nesting: a list element appends [i] and a nested member appends
  // ."name". A list element that is not an object is reported without the word member, and the
  // root is called document. A newline in a name appears escaped in the message. An empty message
  // means only the code is checked.
  const std::vector<Case> cases = {
      {R"({"name":1})", &ErrWrongType, R"(json: member "name": want string, have number)"},
      {R"({"name":null})", &ErrWrongType, R"(json: member "name": want string, have null)"},
      {R"({"name":true})", &ErrWrongType, ""},
      {R"({"count":"1"})", &ErrWrongType, R"(json: member "count": want number, have string)"},
      {R"({"primary":1})", &ErrWrongType, ""},
      {R"({"primary":null})", &ErrWrongType, ""},
      {R"({"topics":"a"})", &ErrWrongType, ""},
      {R"({"topics":["a",1]})", &ErrWrongType, R"(json: member "topics"[1]: want string, have number)"},
      {R"({"topics":null})", &ErrWrongType, ""},
      {R"({"facts":{}})", &ErrWrongType, ""},
      {R"({"facts":[{"label":"x"},"y"]})", &ErrWrongType, R"(json: "facts"[1]: want object, have string)"},
      {R"({"facts":[{"label":1}]})", &ErrWrongType, R"(json: member "facts"[0]."label": want string, have number)"},
      {R"({"flags":[]})", &ErrWrongType, ""},
      {R"({"other":1})", &ErrUnknownMember, R"(json: unknown member "other")"},
      {R"({"Name":"x"})", &ErrUnknownMember, ""},  // names match exactly, letter case included
      {R"({"facts":[{"label":"x","extra":1}]})", &ErrUnknownMember, R"(json: unknown member "facts"[0]."extra")"},
      {R"({"flags":{"mode":"m","x\n":1}})", &ErrUnknownMember, R"(json: unknown member "flags"."x\n")"},
      {"[]", &ErrWrongType, "json: document: want object, have array"},
      {"null", &ErrWrongType, ""},
  };
  for (const auto& c : cases) {
    auto rec = ReadRecord(c.in);
    ASSERT_FALSE(rec) << c.in;
    EXPECT_TRUE(rec.error().Is(*c.code)) << c.in << ": " << rec.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(rec.error().Message(), c.message);
    }
  }
}

TEST(ObjectReader, IntegersAreExact) {
  struct Case {
    std::string number;
    bool ok;
    int64_t want;
  };
  // Only JSON integer syntax within int64 is accepted. "-0" reads as 0, while "-0.0", "1E0" and
  // "0e400" are doubles and refused even though their values are whole.
  const std::vector<Case> cases = {
      {"0", true, 0},
      {"-0", true, 0},
      {"42", true, 42},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"1.0", false, 0},
      {"1e2", false, 0},
      {"1E0", false, 0},
      {"-0.0", false, 0},
      {"0e400", false, 0},  // zero, but written as a double (1e400 is no document at all)
  };
  for (const auto& c : cases) {
    auto doc = Parse("{\"n\":" + c.number + "}");
    ASSERT_TRUE(doc) << c.number;
    // got starts at 99 so a success that failed to write the target would show up in the
    // comparison.
    int64_t got = 99;
    auto r = doc->Object();
    r.Int("n", got);
    auto done = r.Finish();
    EXPECT_EQ(done.has_value(), c.ok) << c.number;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.number;
    } else {
      EXPECT_TRUE(done.error().Is(ErrWrongType));
    }
  }
}

TEST(ObjectReader, FirstErrorSticksAndCallerCanFail) {
  auto doc = Parse(R"({"a":1,"b":"x","c":"y"})");
  ASSERT_TRUE(doc);
  std::string a, b, c;
  auto r = doc->Object();
  // String("a") fails, and String("b") after it does nothing, so b keeps its empty value.
  r.String("a", a).String("b", b);  // "a" is the wrong type; "b" is not read after it
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(r.Finish().error().Is(ErrWrongType));

  constexpr ErrorCode ErrMine{"mine"};
  auto r2 = doc->Object();
  // The first Fail sticks; the second error is dropped.
  r2.Fail(ErrMine);
  r2.Fail(Error::New("second"));
  EXPECT_TRUE(r2.Finish().error().Is(ErrMine));

  auto r3 = doc->Object();
  EXPECT_TRUE(r3.Has("a"));
  EXPECT_FALSE(r3.Has("z"));
  // Value marks "a" as known, so with b and c read afterwards Finish finds no unknown member. The
  // absent z yields a null pointer.
  ASSERT_NE(r3.Value("a"), nullptr);
  EXPECT_EQ(r3.Value("z"), nullptr);
  r3.String("b", b).String("c", c);
  EXPECT_TRUE(r3.Finish());
}

TEST(Valid, MatchesParse) {
  // Valid follows Parse: trailing values, empty text and duplicate members are all refused.
  EXPECT_TRUE(Valid("{\"a\":[1,2,{}]}"));
  EXPECT_TRUE(Valid(" 1 "));
  EXPECT_FALSE(Valid("{} 1"));
  EXPECT_FALSE(Valid(""));
  EXPECT_FALSE(Valid("{\"a\":1,\"a\":2}"));
}

}  // namespace
}  // namespace tavermoss::base::json
