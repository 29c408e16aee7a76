/*
 * Tests for the four metadata records, grouped by concern: the exact bytes Encode writes, the
 * stored-form check, CanonicalMetadata, strict decoding and its error texts, agreement between the
 * direct canonical reader and the general reader, validation rule order, the editor constructors
 * and the fallback accessors. The small helpers build the minimal valid record of each kind, and
 * most tests change one field of that record. Errors are compared by their message text through
 * errorText, so each table can say "" for success and put success and failure cases side by side.
 * Expected documents are written as raw strings so that escapes appear exactly as Encode writes
 * them.
 */
#include "internal/content/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavermoss::content {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The error text of a failed result, or "" on success.
template <class T>
std::string errorText(const base::Result<T>& r) {
  // Turning the result into text lets each table use one EXPECT_EQ for both outcomes, and a
  // failure prints the unexpected message rather than a bare boolean.
  return r ? std::string() : r.error().Message();
}

// Gives n distinct valid slugs "topic-0" to "topic-(n-1)", so count tests reach only the count
// rule: n = 12 is at the limit and n = 13 is one over it.
std::vector<std::string> numberedTopics(int n) {
  std::vector<std::string> topics;
  for (int i = 0; i < n; ++i) topics.push_back("topic-" + std::to_string(i));
  return topics;
}

// Used to build text from multi-byte characters so that byte bounds differ from character counts;
// for example, 251 copies of a two-byte piece make 502 bytes.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Only the schema member; the smallest news record Validate accepts, and it encodes to a
// one-member object.
NewsMetadata minimalNews() { return NewsMetadata{.Schema = "ferrolin.news.v1"}; }

// Schema plus the two members a writing record always needs; the optional ones stay empty.
WritingMetadata minimalWriting() {
  return WritingMetadata{
      .Schema = "ferrolin.writing.v1", .OriginalURL = "https://ambrelvoss.net/essays/a/", .AuthorName = "Ambrel Voss"};
}

// Schema plus the four required project members; "web" serves throughout as an accent that passes
// validation.
ProjectMetadata minimalProject() {
  return ProjectMetadata{
      .Schema = "ferrolin.project.v1", .Status = "Live", .Kicker = "K", .Accent = "web", .BoundaryLabel = "B"};
}

// ---- canonical encoding ----

TEST(CanonicalEncoding, NewsMembersInDeclarationOrderEmptyOnesLeftOut) {
  // The first expectation shows that an all-empty news record still writes its schema, while every
  // optional member is left out.
  NewsMetadata m = minimalNews();
  EXPECT_EQ(*m.Encode(), R"({"schema":"ferrolin.news.v1"})");
  m.Headline = "H";
  m.Deck = "D";
  m.MetaDescription = "M";
  m.SocialDescription = "S";
  m.Topics = {"go", "release-engineering"};
  EXPECT_EQ(*m.Encode(), R"({"schema":"ferrolin.news.v1","headline":"H","deck":"D","meta_description":"M",)"
                         R"("social_description":"S","topics":["go","release-engineering"]})");
  // Clearing a string member and the list removes both members entirely, and the members that
  // remain keep field order with nothing left in their place.
  m.Deck.clear();
  m.Topics.clear();
  EXPECT_EQ(*m.Encode(),
            R"({"schema":"ferrolin.news.v1","headline":"H","meta_description":"M","social_description":"S"})");
}

TEST(CanonicalEncoding, WritingAlwaysWritesAddressAndAuthor) {
  // The address and author are written even when nothing else is set, and with all members set
  // they sit after social_description, as in the field order.
  WritingMetadata m = minimalWriting();
  EXPECT_EQ(*m.Encode(), R"({"schema":"ferrolin.writing.v1","original_url":"https://ambrelvoss.net/essays/a/",)"
                         R"("author_name":"Ambrel Voss"})");
  m.Headline = "H";
  m.Deck = "D";
  m.MetaDescription = "M";
  m.SocialDescription = "S";
  m.MirrorNote = "N";
  EXPECT_EQ(*m.Encode(), R"({"schema":"ferrolin.writing.v1","headline":"H","deck":"D","meta_description":"M",)"
                         R"("social_description":"S","original_url":"https://ambrelvoss.net/essays/a/",)"
                         R"("author_name":"Ambrel Voss","mirror_note":"N"})");
}

TEST(CanonicalEncoding, ProjectWithFactsAndActionsPrimaryOnlyWhenTrue) {
  ProjectMetadata m = minimalProject();
  EXPECT_EQ(*m.Encode(),
            R"({"schema":"ferrolin.project.v1","status":"Live","kicker":"K","accent":"web","boundary_label":"B"})");
  m.CardStatus = "CS";
  m.CardName = "CN";
  m.Headline = "H";
  m.Intro = "I";
  m.MetaDescription = "M";
  m.SocialTitle = "ST";
  m.SocialDescription = "SD";
  // A fact is written as an object with label before value, in the order of the struct's fields.
  m.Facts = {{"Release", "v1."}};
  // The first action sets Primary and so writes "primary":true; the second leaves it false, so the
  // member is missing from its object.
  m.Actions = {{.Label = "Docs", .URL = "/docs/", .Primary = true}, {.Label = "Src", .URL = "https://e.org/x"}};
  EXPECT_EQ(*m.Encode(),
            R"({"schema":"ferrolin.project.v1","status":"Live","card_status":"CS","kicker":"K","card_name":"CN",)"
            R"("headline":"H","intro":"I","meta_description":"M","social_title":"ST","social_description":"SD",)"
            R"("accent":"web","boundary_label":"B","facts":[{"label":"Release","value":"v1."}],)"
            R"("actions":[{"label":"Docs","url":"/docs/","primary":true},{"label":"Src","url":"https://e.org/x"}]})");
}

TEST(CanonicalEncoding, Policy) {
  // The result is dereferenced directly because "refund" is one of the kinds PolicyValidation
  // accepts, so the constructor succeeds.
  EXPECT_EQ(*NewPolicyMetadata("refund")->Encode(), R"({"schema":"ferrolin.policy.v1","kind":"refund"})");
}

TEST(CanonicalEncoding, EscapesMarkupCharactersControlsSeparatorsAndInvalidBytes) {
  NewsMetadata m = minimalNews();
  // One headline covers markup characters, quote and backslash, short-escape controls, other
  // controls, two line-separator sequences, an invalid byte, a valid two-byte letter and a slash;
  // the expected text shows each one's written form, with the letter and the slash left raw.
  m.Headline = "a<b>&\"\\\t\b\f\x01\x1f\xE2\x80\xA8\xE2\x80\xA9\xFF\xC3\xA9/";
  EXPECT_EQ(
      *m.Encode(),
      R"({"schema":"ferrolin.news.v1","headline":"a\u003cb\u003e\u0026\"\\\t\b\f\u0001\u001f\u2028\u2029\ufffdé/"})");
}

// Encode validates first: for each kind, a record that Validate refuses gives that kind's error
// and no document.
TEST(CanonicalEncoding, EncodeRefusesWhatValidateRefuses) {
  NewsMetadata m = minimalNews();
  m.Topics = {"Bad Topic"};
  EXPECT_EQ(errorText(m.Encode()), "content: invalid news topic");
  ProjectMetadata p = minimalProject();
  p.Accent = "";
  EXPECT_EQ(errorText(p.Encode()), "content: invalid project accent");
  // "refunds" is not a policy kind, although "refund" is.
  EXPECT_EQ(errorText(PolicyMetadata{.Schema = "ferrolin.policy.v1", .Kind = "refunds"}.Encode()),
            "content: invalid policy metadata");
  // A default-constructed writing record has an empty schema, so it fails the first writing rule.
  EXPECT_EQ(errorText(WritingMetadata{}.Encode()), "content: invalid writing metadata");
}

// Round trip from record to canonical bytes, back to an equal record and again to the same bytes;
// the inputs include escaped characters, a backslash and two primary actions.
TEST(CanonicalEncoding, DecodedCanonicalDocumentsReencodeToTheSameBytes) {
  NewsMetadata news = minimalNews();
  news.Headline = "Less <than> & more \xE2\x80\xA8 \"quoted\"";
  news.Topics = {"a", "b-2"};
  WritingMetadata writing = minimalWriting();
  writing.MirrorNote = "Mirror \\ note";
  ProjectMetadata project = minimalProject();
  project.Facts = {{"L", "V"}, {"L2", "V2"}};
  project.Actions = {{.Label = "A", .URL = "/a/", .Primary = true}, {.Label = "B", .URL = "/b/", .Primary = true}};

  // Encoding first guarantees that the input is in canonical form, so each Decode call here takes
  // the direct reading path.
  const std::string newsJSON = *news.Encode();
  EXPECT_EQ(*DecodeNewsMetadata(newsJSON), news);
  EXPECT_EQ(*DecodeNewsMetadata(newsJSON)->Encode(), newsJSON);
  const std::string writingJSON = *writing.Encode();
  EXPECT_EQ(*DecodeWritingMetadata(writingJSON), writing);
  EXPECT_EQ(*DecodeWritingMetadata(writingJSON)->Encode(), writingJSON);
  const std::string projectJSON = *project.Encode();
  EXPECT_EQ(*DecodeProjectMetadata(projectJSON), project);
  EXPECT_EQ(*DecodeProjectMetadata(projectJSON)->Encode(), projectJSON);
}

// ---- the canonical check of stored metadata ----

TEST(CanonicalCheck, AcceptsOnlyTheExactEncoding) {
  const struct {
    std::string kind;
    std::string json;
    std::string error;
  } cases[] = {
      {"news", R"({"schema":"ferrolin.news.v1"})", ""},
      {"news", R"({"schema":"ferrolin.news.v1","headline":"a\u003cb"})", ""},
      {"writing", R"({"schema":"ferrolin.writing.v1","original_url":"https://e.org/a","author_name":"A"})", ""},
      {"project",
       R"({"schema":"ferrolin.project.v1","status":"S","kicker":"K","accent":"web","boundary_label":"B",)"
       R"("actions":[{"label":"A","url":"/a/","primary":true}]})",
       ""},
      {"policy", R"({"schema":"ferrolin.policy.v1","kind":"terms"})", ""},
      // Valid documents that are not the canonical bytes.
      {"news", R"({"schema": "ferrolin.news.v1"})", "content: metadata is not in canonical form"},
      {"news", R"( {"schema":"ferrolin.news.v1"})", "content: metadata is not in canonical form"},
      {"news", "{\"schema\":\"ferrolin.news.v1\"}\n", "content: metadata is not in canonical form"},
      {"news", R"({"headline":"H","schema":"ferrolin.news.v1"})", "content: metadata is not in canonical form"},
      {"news", R"({"schema":"ferrolin.news.v1","headline":"a<b"})", "content: metadata is not in canonical form"},
      {"news", R"({"schema":"ferrolin.news.v1","headline":"\u0041"})", "content: metadata is not in canonical form"},
      {"news", R"({"schema":"ferrolin.news.v1","headline":"a\/b"})", "content: metadata is not in canonical form"},
      {"news", R"({"schema":"ferrolin.news.v1","headline":""})", "content: metadata is not in canonical form"},
      {"news", R"({"schema":"ferrolin.news.v1","topics":[]})", "content: metadata is not in canonical form"},
      {"project",
       R"({"schema":"ferrolin.project.v1","status":"S","kicker":"K","accent":"web","boundary_label":"B",)"
       R"("actions":[{"label":"A","url":"/a/","primary":false}]})",
       "content: metadata is not in canonical form"},
      {"project",
       R"({"schema":"ferrolin.project.v1","status":"S","kicker":"K","accent":"web","boundary_label":"B","facts":[]})",
       "content: metadata is not in canonical form"},
      // Documents that do not decode keep the decoder's text; the kind picks the schema.
      {"project", R"({"schema":"ferrolin.news.v1"})", "content: invalid project metadata"},
      {"news", R"({"schema":"ferrolin.news.v1"}{})", "content: trailing news metadata"},
      {"policy", R"({"schema":"ferrolin.policy.v1","kind":"refunds"})", "content: invalid policy metadata"},
      {"page", R"({"schema":"ferrolin.news.v1"})", "content: unknown content kind"},
      {"News", R"({"schema":"ferrolin.news.v1"})", "content: unknown content kind"},
  };
  // Streaming the kind and the document makes a failing row identifiable in the test output.
  for (const auto& c : cases) {
    EXPECT_EQ(errorText(CheckCanonicalMetadata(c.kind, c.json)), c.error) << c.kind << " " << c.json;
  }
}

TEST(CanonicalCheck, InvalidUTF8CannotBeStored) {
  // Encode writes each invalid byte as \ufffd; that decodes to U+FFFD itself, which encodes
  // as its UTF-8 bytes, so the document is not a fixed point and the store refuses it
  // rather than keep text that changes when read back.
  NewsMetadata m = minimalNews();
  m.Headline = "bad \xFF byte";
  auto encoded = m.Encode();
  ASSERT_TRUE(encoded);
  EXPECT_EQ(errorText(CheckCanonicalMetadata("news", *encoded)), "content: metadata is not in canonical form");
  // The replacement character given as its own UTF-8 bytes is written raw, so decoding and
  // encoding again give the same bytes and the check passes.
  m.Headline = "bad \xEF\xBF\xBD byte";
  EXPECT_TRUE(CheckCanonicalMetadata("news", *m.Encode()));
}

// Unlike CheckCanonicalMetadata, CanonicalMetadata accepts white space, any member order and
// unescaped '<' and rewrites them into the canonical form; decode errors and unknown kinds keep
// the same texts.
TEST(CanonicalForm, DecodedStrictlyAndEncodedAgain) {
  const struct {
    std::string kind, json, canonical, error;
  } cases[] = {
      {"news", R"( { "topics" : ["harbour"], "schema" : "ferrolin.news.v1" } )",
       R"({"schema":"ferrolin.news.v1","topics":["harbour"]})", ""},
      {"policy", R"({"kind":"refund","schema":"ferrolin.policy.v1"})",
       R"({"schema":"ferrolin.policy.v1","kind":"refund"})", ""},
      {"writing", R"({"schema":"ferrolin.writing.v1","original_url":"https://e.example/a","author_name":"<A>"})",
       R"({"schema":"ferrolin.writing.v1","original_url":"https://e.example/a","author_name":"\u003cA\u003e"})", ""},
      {"project", R"({"schema":"ferrolin.news.v1"})", "", "content: invalid project metadata"},
      {"news", R"({"schema":"ferrolin.news.v1"} {})", "", "content: trailing news metadata"},
      {"essay", R"({"schema":"ferrolin.news.v1"})", "", "content: unknown content kind"},
  };
  for (const auto& c : cases) {
    auto got = CanonicalMetadata(c.kind, c.json);
    // On failure the expected canonical text is "", so one table states both the output and the
    // error of each row.
    EXPECT_EQ(got ? *got : std::string(), c.canonical) << c.kind << " " << c.json;
    EXPECT_EQ(errorText(got), c.error) << c.kind << " " << c.json;
  }
}

// ---- strict decoding ----

struct DecodeCase {
  // The whole document handed to the decoder, including any leading or trailing bytes.
  std::string json;
  std::string error;  // "" when it decodes
};

TEST(StrictDecoding, News) {
  // The schema member on its own, without braces, so each case can add members before or after it.
  const std::string s = R"("schema":"ferrolin.news.v1")";
  const DecodeCase cases[] = {
      {"{" + s + "}", ""},
      {"{" + s + "} \n\t\r\n", ""},
      {" \n{" + s + "}", ""},
      {"{" + s + R"(,"headline":"H","topics":["a","b"]})", ""},
      // Trailing values or bytes after the document.
      {"{" + s + "}{}", "content: trailing news metadata"},
      {"{" + s + "}x", "content: trailing news metadata"},
      {"{" + s + "} {" + s + "}", "content: trailing news metadata"},
      {"{" + s + "}\n0", "content: trailing news metadata"},
      // Members outside the schema, wrong types, malformed JSON: refused before any rule.
      {"{" + s + R"(,"extra":1})", "content: invalid news metadata"},
      {"{" + s + R"(,"extra":1} trailing)", "content: invalid news metadata"},
      {"{" + s + R"(,"Headline":"H"})", "content: invalid news metadata"},
      {"{" + s + R"(,"topics":["a","a","x y"],"unknown":true})", "content: invalid news metadata"},
      {"{" + s + R"(,"headline":1})", "content: invalid news metadata"},
      {"{" + s + R"(,"headline":null})", "content: invalid news metadata"},
      {"{" + s + R"(,"topics":"a"})", "content: invalid news metadata"},
      {"{" + s + R"(,"topics":[1]})", "content: invalid news metadata"},
      {"{" + s + "," + s + "}", "content: invalid news metadata"},
      {"", "content: invalid news metadata"},
      {"   ", "content: invalid news metadata"},
      {"{", "content: invalid news metadata"},
      {"[]", "content: invalid news metadata"},
      {"null", "content: invalid news metadata"},
      {R"("ferrolin.news.v1")", "content: invalid news metadata"},
      {"{" + s + ",}", "content: invalid news metadata"},
      {"{\"schema\":\"ferrolin.news.v1\xFF\"}", "content: invalid news metadata"},
      // Then the rules.
      {"{}", "content: invalid news metadata"},
      {R"({"schema":"ferrolin.writing.v1"})", "content: invalid news metadata"},
      {"{" + s + R"(,"headline":"a\nb"})", "content: invalid news text metadata"},
      {"{" + s + R"(,"topics":["a","A"]})", "content: invalid news topic"},
      {"{" + s + R"(,"topics":["a","a"]})", "content: duplicate news topic"},
  };
  // The rows show the order of checks: a structural fault (unknown member, wrong type, duplicate
  // member, malformed JSON, invalid UTF-8) wins over trailing bytes and over rule failures,
  // trailing bytes are reported only after the object itself reads, and rules such as topic format
  // come last.
  for (const auto& c : cases) EXPECT_EQ(errorText(DecodeNewsMetadata(c.json)), c.error) << c.json;
}

TEST(StrictDecoding, Writing) {
  // The three members a writing document needs, so each case adds or breaks exactly one thing.
  const std::string base = R"("schema":"ferrolin.writing.v1","original_url":"https://e.org/a","author_name":"A")";
  const DecodeCase cases[] = {
      {"{" + base + "}", ""},
      {"{" + base + R"(,"mirror_note":"N"}  )", ""},
      {"{" + base + "}[]", "content: trailing writing metadata"},
      {"{" + base + R"(,"topics":["a"]})", "content: invalid writing metadata"},
      {"{" + base + R"(,"mirror_note":false})", "content: invalid writing metadata"},
      {R"({"schema":"ferrolin.writing.v1","author_name":"A"})", "content: invalid writing metadata"},
      {R"({"schema":"ferrolin.writing.v1","original_url":"https://e.org/a"})", "content: invalid writing metadata"},
      {R"({"schema":"ferrolin.writing.v1","original_url":"https://e.org/a#x","author_name":"A"})",
       "content: invalid writing metadata"},
      {"{" + base + R"(,"deck":"a\rb"})", "content: invalid writing text metadata"},
  };
  // Dropping either required member, or giving an address with a fragment, is the general writing
  // error; a CR in an optional text is the separate text error.
  for (const auto& c : cases) EXPECT_EQ(errorText(DecodeWritingMetadata(c.json)), c.error) << c.json;
}

TEST(StrictDecoding, Project) {
  // The five members a project document needs, including an accent that passes.
  const std::string base =
      R"("schema":"ferrolin.project.v1","status":"S","kicker":"K","accent":"web","boundary_label":"B")";
  const DecodeCase cases[] = {
      {"{" + base + "}", ""},
      {"{" + base + R"(,"facts":[{"label":"L","value":"V"}],"actions":[{"label":"A","url":"/a/"}]})", ""},
      {"{" + base + R"(,"actions":[{"label":"A","url":"/a/","primary":false}]})", ""},
      {"{" + base + "} x", "content: trailing project metadata"},
      {"{" + base + R"(,"facts":[{"label":"L","value":"V","note":"n"}]})", "content: invalid project metadata"},
      {"{" + base + R"(,"actions":[{"label":"A","url":"/a/","primary":"yes"}]})", "content: invalid project metadata"},
      {"{" + base + R"(,"facts":{"label":"L","value":"V"}})", "content: invalid project metadata"},
      {"{" + base + R"(,"facts":["L"]})", "content: invalid project metadata"},
      {"{" + base + R"(,"actions":[{"label":"A","url":"http://e.org/"}]})", "content: invalid project action"},
      {R"({"schema":"ferrolin.project.v1","status":"S","kicker":"K","boundary_label":"B"})",
       "content: invalid project accent"},
  };
  // "primary":false decodes here even though CanonicalCheck refuses it as non-canonical; a missing
  // accent gives the accent error, not the general one, and an http address gives the action
  // error.
  for (const auto& c : cases) EXPECT_EQ(errorText(DecodeProjectMetadata(c.json)), c.error) << c.json;
}

TEST(StrictDecoding, Policy) {
  const DecodeCase cases[] = {
      {R"({"schema":"ferrolin.policy.v1","kind":"subscription"})", ""},
      {R"({"kind":"terms","schema":"ferrolin.policy.v1"})", ""},
      {R"({"schema":"ferrolin.policy.v1","kind":"terms"} {})", "content: trailing policy metadata"},
      {R"({"schema":"ferrolin.policy.v1","kind":"terms","slug":"terms"})", "content: invalid policy metadata"},
      {R"({"schema":"ferrolin.policy.v1","kind":"refunds"})", "content: invalid policy metadata"},
      {R"({"schema":"ferrolin.policy.v1","kind":"Terms"})", "content: invalid policy metadata"},
      {R"({"schema":"ferrolin.policy.v1"})", "content: invalid policy metadata"},
      {R"({"schema":"ferrolin.news.v1","kind":"terms"})", "content: invalid policy metadata"},
      {R"({"schema":"ferrolin.policy.v1","kind":7})", "content: invalid policy metadata"},
  };
  // Kinds match exactly: case matters, member order does not, and a member outside the schema such
  // as "slug" is refused.
  for (const auto& c : cases) EXPECT_EQ(errorText(DecodePolicyMetadata(c.json)), c.error) << c.json;
  // Beyond whether it is accepted, the decoded record must carry both members unchanged.
  auto m = DecodePolicyMetadata(R"({"schema":"ferrolin.policy.v1","kind":"refund"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Schema, "ferrolin.policy.v1");
  EXPECT_EQ(m->Kind, "refund");
}

// ---- the canonical form read directly ----

// Both readers give the same record, or the same error, for the input.
template <class Decode, class General>
void expectSameReading(const std::string& input, Decode decode, General general) {
  // The direct reader handles canonical bytes itself; every other input falls back to the general
  // reader, and this helper requires both paths to agree.
  auto direct = decode(input);
  auto strict = general(input);
  // The ASSERT stops only this helper call, so comparing records below happens only when both
  // readers gave the same outcome, and the calling loop goes on with its next input.
  ASSERT_EQ(errorText(direct), errorText(strict)) << input;
  if (direct) {
    // Both succeeded, so the records must match field by field through the defaulted operator==.
    EXPECT_EQ(*direct, *strict) << input;
  }
}

// Documents with something of everything the canonical form holds: every member, escapes
// of each kind, text beyond ASCII, lists of texts and of objects, a primary action.
struct Documents {
  // One canonical document per kind, as produced by Encode.
  std::string news, writing, project, policy;
};

// Each document is built by Encode, so every one is in canonical form and exercises the direct
// reader's full path.
Documents richDocuments() {
  NewsMetadata news = minimalNews();
  // A headline with markup, quote, backslash, tab, a control byte, two-, three- and four-byte
  // UTF-8 sequences and a slash, so every escape branch of the direct reader is taken.
  news.Headline = "Dev <notes> & \"quotes\" \\ \t \x01 caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x9A\xA2 /";
  news.Deck = "D";
  news.MetaDescription = "M";
  news.SocialDescription = "S";
  news.Topics = {"a", "b-2"};
  WritingMetadata writing = minimalWriting();
  writing.Headline = "\xE2\x80\x94 H";
  writing.MirrorNote = "Mirror & note";
  ProjectMetadata project = minimalProject();
  project.Status = "Maintained \xC2\xB7 release 07";
  project.CardStatus = "Stable";
  project.CardName = "Card";
  project.Headline = "H";
  project.Intro = "I";
  project.MetaDescription = "M";
  project.SocialTitle = "T";
  project.SocialDescription = "S";
  project.Facts = {{"Language", "C++23"}, {"Licence", "MIT & Apache-2.0"}};
  // One primary action to an https address and one non-primary action to a site path, so both
  // primary forms and both address forms appear.
  project.Actions = {{.Label = "Source", .URL = "https://code.example.org/w/", .Primary = true},
                     {.Label = "Docs", .URL = "/projects/w/"}};
  // Each Encode must succeed, since its result is dereferenced without a check.
  return {*news.Encode(), *writing.Encode(), *project.Encode(),
          *PolicyMetadata{.Schema = "ferrolin.policy.v1", .Kind = "privacy"}.Encode()};
}

TEST(CanonicalReading, SameRecordsAndErrorsAsTheGeneralReader) {
  const Documents d = richDocuments();
  // Bare member text reused inside hand-written documents that are mostly not canonical.
  const std::string news = R"("schema":"ferrolin.news.v1")";
  const std::string project =
      R"("schema":"ferrolin.project.v1","status":"S","kicker":"K","accent":"web","boundary_label":"B")";
  const std::vector<std::string> newsInputs = {
      d.news,
      // Escapes the encoder never writes but JSON allows, and ones it does not.
      "{" + news + R"(,"headline":"\u00E9\/\u0041\ud83d\ude00"})",
      "{" + news + R"(,"headline":"\ud83d"})",
      "{" + news + R"(,"headline":"\ude00x"})",
      "{" + news + R"(,"headline":"\u00g0"})",
      "{" + news + R"(,"headline":"\u00"})",
      "{" + news + R"(,"headline":"\x"})",
      "{" + news + R"(,"headline":"\u0000"})",
      // Bytes that are not UTF-8: an overlong form, an encoded surrogate, beyond U+10FFFF,
      // a cut sequence.
      "{" + news + ",\"headline\":\"\xC0\xAF\"}",
      "{" + news + ",\"headline\":\"\xED\xA0\x80\"}",
      "{" + news + ",\"headline\":\"\xF4\x90\x80\x80\"}",
      "{" + news + ",\"headline\":\"\xE2\x80\"}",
      "{" + news + ",\"headline\":\"a\x7F\"}",
      // Empty members and lists, a repeated member, members out of order, white space.
      "{" + news + R"(,"headline":"","topics":[]})",
      "{" + news + R"(,"headline":"a","headline":"b"})",
      R"({"headline":"H",)" + news + "}",
      "{" + news + "} ",
      "{ " + news + "}",
      "{" + news + R"(,"topics":["a",]})",
      "{" + news + R"(,"topics":["a""b"]})",
  };
  // Only agreement is asserted; whether each input is accepted is left to the general reader.
  for (const std::string& in : newsInputs) expectSameReading(in, DecodeNewsMetadata, DecodeNewsMetadataGeneral);
  // The same idea for nested objects: empty lists, an explicit false, a repeated primary,
  // reordered action members, a foreign member in a fact, broken commas and a misspelled literal.
  const std::vector<std::string> projectInputs = {
      d.project,
      "{" + project + R"(,"facts":[],"actions":[]})",
      "{" + project + R"(,"actions":[{"label":"A","url":"/a/","primary":false}]})",
      "{" + project + R"(,"actions":[{"label":"A","url":"/a/","primary":true,"primary":true}]})",
      "{" + project + R"(,"actions":[{"url":"/a/","label":"A"}]})",
      "{" + project + R"(,"facts":[{"label":"L","value":"V"},]})",
      "{" + project + R"(,"facts":[{"label":"L","value":"V"}{"label":"L","value":"V"}]})",
      "{" + project + R"(,"facts":[{"label":"L","value":"V","primary":true}]})",
      "{" + project + R"(,"actions":[{"label":"A","url":"/a/","primary":tru}]})",
  };
  for (const std::string& in : projectInputs) {
    expectSameReading(in, DecodeProjectMetadata, DecodeProjectMetadataGeneral);
  }
}

// Every document above with one byte taken out, replaced or put in at every place, and cut
// at every length: whatever the canonical reader takes, the general reader gives the same.
TEST(CanonicalReading, EveryEditOfACanonicalDocumentReadsAsTheGeneralReaderReadsIt) {
  const Documents d = richDocuments();
  // JSON punctuation, escape letters and hex digits, then six raw bytes that include a NUL; the
  // explicit length of 6 keeps the NUL, which a plain C-string conversion would end at.
  const std::string bytes = std::string(" \"\\,}]u0") + std::string("\0\x1f\x80\xC3\xED\xFF", 6);
  // For a document of n bytes this makes 30n + 1 checks: a truncation at each of the n + 1
  // lengths, plus at each of the n positions one deletion and, for each of the 14 bytes, one
  // replacement and one insertion.
  auto edits = [&](const std::string& doc, auto check) {
    for (std::size_t i = 0; i <= doc.size(); ++i) {
      check(doc.substr(0, i));
      // At the full length there is no byte to delete or replace, but the whole-document
      // truncation above is still checked.
      if (i == doc.size()) break;
      check(doc.substr(0, i) + doc.substr(i + 1));
      for (char b : bytes) {
        check(doc.substr(0, i) + b + doc.substr(i + 1));
        // Insertion puts the byte before position i and keeps the byte that was there, unlike the
        // replacement on the line before.
        check(doc.substr(0, i) + b + doc.substr(i));
      }
    }
  };
  // Each document is checked only against its own kind's pair of decoders.
  edits(d.news, [](const std::string& in) { expectSameReading(in, DecodeNewsMetadata, DecodeNewsMetadataGeneral); });
  edits(d.writing,
        [](const std::string& in) { expectSameReading(in, DecodeWritingMetadata, DecodeWritingMetadataGeneral); });
  edits(d.project,
        [](const std::string& in) { expectSameReading(in, DecodeProjectMetadata, DecodeProjectMetadataGeneral); });
  edits(d.policy,
        [](const std::string& in) { expectSameReading(in, DecodePolicyMetadata, DecodePolicyMetadataGeneral); });
}

// ---- validation ----

TEST(NewsValidation, TopicCountAndTopicRules) {
  NewsMetadata m = minimalNews();
  // Twelve topics is the limit and passes.
  m.Topics = numberedTopics(12);
  EXPECT_TRUE(m.Validate());
  // Thirteen fails with the general news error, not a topic error.
  m.Topics = numberedTopics(13);
  EXPECT_EQ(errorText(m.Validate()), "content: invalid news metadata");
  m.Topics.back() = "Not A Slug";  // 13 topics fail on the count before any topic rule
  EXPECT_EQ(errorText(m.Validate()), "content: invalid news metadata");

  // Slug rules: at most 40 bytes, no empty slug, no leading or trailing hyphen and no double
  // hyphen.
  const struct {
    std::vector<std::string> topics;
    std::string error;
  } cases[] = {
      {{std::string(40, 'a')}, ""},
      {{std::string(41, 'a')}, "content: invalid news topic"},
      {{"a--b"}, "content: invalid news topic"},
      {{"-a"}, "content: invalid news topic"},
      {{"a-"}, "content: invalid news topic"},
      {{""}, "content: invalid news topic"},
      {{"a", "b", "a"}, "content: duplicate news topic"},
      // List order decides which failure is seen first.
      {{"a", "a", "B"}, "content: duplicate news topic"},
      {{"a", "B", "a"}, "content: invalid news topic"},
  };
  // Topics are checked in list order and the first failure is returned, so ["a","a","B"] reports
  // the duplicate while ["a","B","a"] reports the invalid topic.
  for (const auto& c : cases) {
    m.Topics = c.topics;
    EXPECT_EQ(errorText(m.Validate()), c.error) << ::testing::PrintToString(c.topics);
  }
}

TEST(NewsValidation, TextBoundsInBytesAndSingleLine) {
  const std::string e = "\xC3\xA9";  // two bytes
  // A pointer to member lets one table cover all four text fields with the same loop.
  const struct {
    std::string NewsMetadata::*field;
    std::string value;
    bool ok;
  } cases[] = {
      {&NewsMetadata::Headline, std::string(160, 'h'), true},
      {&NewsMetadata::Headline, std::string(161, 'h'), false},
      {&NewsMetadata::Headline, "a\nb", false},
      {&NewsMetadata::Headline, "a\rb", false},
      {&NewsMetadata::Headline, std::string("a\0b", 3), false},
      {&NewsMetadata::Headline, "tab\tand\x01 are fine", true},
      {&NewsMetadata::Deck, repeat(e, 250), true},
      {&NewsMetadata::Deck, repeat(e, 251), false},  // 251 characters, 502 bytes
      {&NewsMetadata::MetaDescription, std::string(300, 'm'), true},
      {&NewsMetadata::MetaDescription, std::string(301, 'm'), false},
      {&NewsMetadata::SocialDescription, std::string(300, 's'), true},
      {&NewsMetadata::SocialDescription, std::string(301, 's'), false},
  };
  // A fresh record per case keeps one case's bad value from failing the next.
  for (const auto& c : cases) {
    NewsMetadata m = minimalNews();
    m.*c.field = c.value;
    // Only LF, CR and NUL are refused as line breaks in these rows; tab and other control bytes
    // pass, as the tab row shows.
    EXPECT_EQ(errorText(m.Validate()), c.ok ? "" : "content: invalid news text metadata") << c.value.size();
  }
  // Text rules run before topic rules, so the line break is reported and the bad topic is not.
  NewsMetadata both = minimalNews();
  both.Headline = "a\nb";
  both.Topics = {"Bad"};
  EXPECT_EQ(errorText(both.Validate()), "content: invalid news text metadata");
}

TEST(WritingValidation, AddressAuthorAndTexts) {
  const struct {
    // All three error texts occur: the general one for schema, address and a missing author, and
    // the text one for bounds and line breaks.
    std::string WritingMetadata::*field;
    std::string value;
    std::string error;
  } cases[] = {
      {&WritingMetadata::Schema, "ferrolin.writing.v2", "content: invalid writing metadata"},
      {&WritingMetadata::OriginalURL, "https://e.org/a#part", "content: invalid writing metadata"},
      {&WritingMetadata::OriginalURL, "HTTPS://e.org/a", "content: invalid writing metadata"},
      {&WritingMetadata::OriginalURL, "/writing/a/", "content: invalid writing metadata"},
      {&WritingMetadata::OriginalURL, "", "content: invalid writing metadata"},
      {&WritingMetadata::AuthorName, "", "content: invalid writing metadata"},
      {&WritingMetadata::AuthorName, std::string(100, 'a'), ""},
      {&WritingMetadata::AuthorName, std::string(101, 'a'), "content: invalid writing text metadata"},
      {&WritingMetadata::AuthorName, "A\nB", "content: invalid writing text metadata"},
      {&WritingMetadata::Headline, std::string(161, 'h'), "content: invalid writing text metadata"},
      {&WritingMetadata::Deck, std::string(501, 'd'), "content: invalid writing text metadata"},
      {&WritingMetadata::MetaDescription, std::string(301, 'm'), "content: invalid writing text metadata"},
      {&WritingMetadata::SocialDescription, std::string(301, 's'), "content: invalid writing text metadata"},
      {&WritingMetadata::MirrorNote, std::string(300, 'n'), ""},
      {&WritingMetadata::MirrorNote, std::string(301, 'n'), "content: invalid writing text metadata"},
  };
  // A missing author gives the general error while an author over 100 bytes gives the text error,
  // so presence and bounds are separate checks.
  for (const auto& c : cases) {
    WritingMetadata m = minimalWriting();
    m.*c.field = c.value;
    EXPECT_EQ(errorText(m.Validate()), c.error) << c.value;
  }
}

TEST(ProjectValidation, RulesInOrder) {
  // The rows show the order Validate follows: schema and required members, then accent, then text
  // bounds, then list counts, then each fact, then each action.
  const struct {
    const char* name;
    // Captureless lambdas convert to this plain function pointer, which lets the table hold them.
    void (*change)(ProjectMetadata&);
    std::string error;
  } cases[] = {
      {"minimal", [](ProjectMetadata&) {}, ""},
      {"schema", [](ProjectMetadata& m) { m.Schema = "ferrolin.project.v0"; }, "content: invalid project metadata"},
      {"no status", [](ProjectMetadata& m) { m.Status.clear(); }, "content: invalid project metadata"},
      {"no kicker", [](ProjectMetadata& m) { m.Kicker.clear(); }, "content: invalid project metadata"},
      {"no boundary", [](ProjectMetadata& m) { m.BoundaryLabel.clear(); }, "content: invalid project metadata"},
      {"no kicker beats bad accent",
       [](ProjectMetadata& m) {
         m.Kicker.clear();
         m.Accent = "x";
       },
       "content: invalid project metadata"},
      {"empty accent", [](ProjectMetadata& m) { m.Accent.clear(); }, "content: invalid project accent"},
      {"capital accent", [](ProjectMetadata& m) { m.Accent = "Web"; }, "content: invalid project accent"},
      {"accent beats long status",
       [](ProjectMetadata& m) {
         m.Accent.clear();
         m.Status = std::string(161, 's');
       },
       "content: invalid project accent"},
      {"status 160", [](ProjectMetadata& m) { m.Status = std::string(160, 's'); }, ""},
      {"status 161", [](ProjectMetadata& m) { m.Status = std::string(161, 's'); },
       "content: invalid project text metadata"},
      {"card status", [](ProjectMetadata& m) { m.CardStatus = std::string(161, 's'); },
       "content: invalid project text metadata"},
      {"kicker 200", [](ProjectMetadata& m) { m.Kicker = std::string(200, 'k'); }, ""},
      {"kicker 201", [](ProjectMetadata& m) { m.Kicker = std::string(201, 'k'); },
       "content: invalid project text metadata"},
      {"card name", [](ProjectMetadata& m) { m.CardName = std::string(161, 'c'); },
       "content: invalid project text metadata"},
      {"headline LF", [](ProjectMetadata& m) { m.Headline = "a\nb"; }, "content: invalid project text metadata"},
      {"intro 500", [](ProjectMetadata& m) { m.Intro = std::string(500, 'i'); }, ""},
      {"intro 501", [](ProjectMetadata& m) { m.Intro = std::string(501, 'i'); },
       "content: invalid project text metadata"},
      {"social title", [](ProjectMetadata& m) { m.SocialTitle = std::string(161, 't'); },
       "content: invalid project text metadata"},
      {"social description", [](ProjectMetadata& m) { m.SocialDescription = std::string(301, 'd'); },
       "content: invalid project text metadata"},
      {"boundary 80", [](ProjectMetadata& m) { m.BoundaryLabel = std::string(80, 'b'); }, ""},
      {"boundary 81", [](ProjectMetadata& m) { m.BoundaryLabel = std::string(81, 'b'); },
       "content: invalid project text metadata"},
      {"12 facts",
       [](ProjectMetadata& m) {
         // Twelve identical facts pass, so facts carry no uniqueness rule.
         m.Facts.assign(12, {"L", "V"});
       },
       ""},
      {"13 facts",
       [](ProjectMetadata& m) {
         m.Facts.assign(13, {"L", "V"});
       },
       "content: too many project values"},
      {"8 actions", [](ProjectMetadata& m) { m.Actions.assign(8, {.Label = "A", .URL = "/a/", .Primary = true}); }, ""},
      {"9 actions", [](ProjectMetadata& m) { m.Actions.assign(9, {.Label = "A", .URL = "/a/"}); },
       "content: too many project values"},
      {"too many beats a bad fact",
       [](ProjectMetadata& m) {
         // Thirteen empty facts report the count, so counting comes before checking each fact.
         m.Facts.assign(13, {"", ""});
       },
       "content: too many project values"},
      {"fact without label",
       [](ProjectMetadata& m) {
         // An empty label fails; the rows below show that value length, label length and CR fail
         // the same way.
         m.Facts = {{"", "V"}};
       },
       "content: invalid project fact"},
      {"fact without value",
       [](ProjectMetadata& m) {
         m.Facts = {{"L", ""}};
       },
       "content: invalid project fact"},
      {"fact label 81",
       [](ProjectMetadata& m) {
         m.Facts = {{std::string(81, 'l'), "V"}};
       },
       "content: invalid project fact"},
      {"fact value 301",
       [](ProjectMetadata& m) {
         m.Facts = {{"L", std::string(301, 'v')}};
       },
       "content: invalid project fact"},
      {"fact value CR",
       [](ProjectMetadata& m) {
         m.Facts = {{"L", "a\rb"}};
       },
       "content: invalid project fact"},
      {"bad fact beats bad action",
       [](ProjectMetadata& m) {
         // A bad fact is reported before a bad action, since facts are checked first.
         m.Facts = {{"", "V"}};
         m.Actions = {{.Label = "", .URL = ""}};
       },
       "content: invalid project fact"},
      {"action without label", [](ProjectMetadata& m) { m.Actions = {{.Label = "", .URL = "/a/"}}; },
       "content: invalid project action"},
      {"action label 101", [](ProjectMetadata& m) { m.Actions = {{.Label = std::string(101, 'a'), .URL = "/a/"}}; },
       "content: invalid project action"},
      {"action without address", [](ProjectMetadata& m) { m.Actions = {{.Label = "A", .URL = ""}}; },
       "content: invalid project action"},
      {"action to http", [](ProjectMetadata& m) { m.Actions = {{.Label = "A", .URL = "http://e.org/"}}; },
       "content: invalid project action"},
      {"action to relative path", [](ProjectMetadata& m) { m.Actions = {{.Label = "A", .URL = "projects/"}}; },
       "content: invalid project action"},
      {"action with user", [](ProjectMetadata& m) { m.Actions = {{.Label = "A", .URL = "https://u@e.org/"}}; },
       "content: invalid project action"},
  };
  // Each case starts from a fresh minimal record and changes only what its lambda sets.
  for (const auto& c : cases) {
    ProjectMetadata m = minimalProject();
    c.change(m);
    EXPECT_EQ(errorText(m.Validate()), c.error) << c.name;
  }
}

TEST(PolicyValidation, SchemaAndKind) {
  // The six kinds that have a fixed slug; each one must build.
  for (std::string_view kind : {"terms", "refund", "privacy", "shipping", "cancellation", "subscription"}) {
    EXPECT_TRUE(NewPolicyMetadata(kind)) << kind;
  }
  // No trimming or case folding: a plural, a capital letter, a leading space or an empty kind all
  // fail.
  for (std::string_view kind : {"refunds", "subscriptions", "Terms", " terms", ""}) {
    EXPECT_EQ(errorText(NewPolicyMetadata(kind)), "content: invalid policy metadata") << kind;
  }
  // A valid kind with another kind's schema still fails the policy rules.
  EXPECT_EQ(errorText(PolicyMetadata{.Schema = "ferrolin.news.v1", .Kind = "terms"}.Validate()),
            "content: invalid policy metadata");
}

// ---- constructors ----

TEST(ParseNewsTopics, CommaSeparatedTrimmedLowerCased) {
  // A field of only white space counts as blank, so there are no topics and the encoded document
  // has no topics member.
  auto blank = ParseNewsTopics(" \t ");
  ASSERT_TRUE(blank);
  EXPECT_THAT(blank->Topics, IsEmpty());
  EXPECT_EQ(*blank->Encode(), R"({"schema":"ferrolin.news.v1"})");
  EXPECT_THAT(ParseNewsTopics("")->Topics, IsEmpty());

  // Each piece is trimmed and lower-cased; the multi-byte sequences around "ops" are removed by
  // the trim as well.
  auto topics = ParseNewsTopics(" Go ,Release-Engineering,\xC2\xA0ops\xE2\x80\x83");
  ASSERT_TRUE(topics);
  EXPECT_THAT(topics->Topics, ElementsAre("go", "release-engineering", "ops"));
  EXPECT_EQ(topics->Schema, "ferrolin.news.v1");
  // TopicsText joins with ", ", so its output fed back to ParseNewsTopics gives the same topics.
  EXPECT_EQ(topics->TopicsText(), "go, release-engineering, ops");

  // Empty pieces at the start, middle or end fail rather than being dropped; case folding happens
  // before the duplicate check, so "Go, go" is a duplicate; thirteen pieces fail on the count.
  const std::pair<std::string, std::string> failures[] = {
      {"a,,b", "content: invalid news topic"},
      {"a,", "content: invalid news topic"},
      {",a", "content: invalid news topic"},
      {"a, ,b", "content: invalid news topic"},
      {"Go, go", "content: duplicate news topic"},
      {"two words", "content: invalid news topic"},
      {"\xC3\x84"
       "b",
       "content: invalid news topic"},  // lower-cases to a non-ASCII letter
      {"a,b,c,d,e,f,g,h,i,j,k,l,m", "content: invalid news metadata"},
  };
  for (const auto& [text, error] : failures) EXPECT_EQ(errorText(ParseNewsTopics(text)), error) << text;
}

// With no topics the join yields an empty string, not a separator.
TEST(ParseNewsTopics, TopicsTextOfNoTopicsIsEmpty) { EXPECT_EQ(minimalNews().TopicsText(), ""); }

TEST(NewProjectMetadata, TrimsTheFourMembersAndLeavesTheRestEmpty) {
  // Trimming takes off tabs, newlines and a leading multi-byte space; the accent is kept exactly
  // as trimmed and is accepted here.
  auto m = NewProjectMetadata("  Live service ", "\tLook it up.\n", " vkq ", "\xE2\x80\x83Public boundary ");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*m, (ProjectMetadata{.Schema = "ferrolin.project.v1",
                                 .Status = "Live service",
                                 .Kicker = "Look it up.",
                                 .Accent = "vkq",
                                 .BoundaryLabel = "Public boundary"}));
  // A status that is blank after trimming counts as missing and gives the general project error.
  EXPECT_EQ(errorText(NewProjectMetadata(" ", "k", "web", "b")), "content: invalid project metadata");
  // An empty accent gives the accent error, since the other three members are present.
  EXPECT_EQ(errorText(NewProjectMetadata("s", "k", "", "b")), "content: invalid project accent");
}

TEST(NewWritingMetadata, TrimsAddressAndAuthor) {
  // The trailing newline after the address is trimmed before validation, so the address is
  // accepted.
  auto m = NewWritingMetadata("  https://ambrelvoss.net/essays/a/\n", " Ambrel Voss ");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*m, (WritingMetadata{.Schema = "ferrolin.writing.v1",
                                 .OriginalURL = "https://ambrelvoss.net/essays/a/",
                                 .AuthorName = "Ambrel Voss"}));
  // A blank author trims to empty and fails as missing.
  EXPECT_EQ(errorText(NewWritingMetadata("https://e.org/a", "  ")), "content: invalid writing metadata");
  // A fragment in the address is refused even when it is built through the constructor.
  EXPECT_EQ(errorText(NewWritingMetadata("https://e.org/a#x", "A")), "content: invalid writing metadata");
}

TEST(NewNewsMetadata, CopiesTopics) {
  // The vector is taken by value and stored as given; no lower-casing or trimming happens here,
  // unlike ParseNewsTopics.
  auto m = NewNewsMetadata({"a", "b"});
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (NewsMetadata{.Schema = "ferrolin.news.v1", .Topics = {"a", "b"}}));
  // Validate's duplicate error comes back unchanged from the constructor.
  EXPECT_EQ(errorText(NewNewsMetadata({"a", "a"})), "content: duplicate news topic");
}

// ---- accessors ----

TEST(Accessors, MemberWhenNonEmptyElseFallback) {
  // Each accessor returns its member when it is non-empty and the fallback otherwise.
  NewsMetadata news = minimalNews();
  EXPECT_EQ(news.HeadlineOr("Title"), "Title");
  EXPECT_EQ(news.DeckOr("Summary"), "Summary");
  EXPECT_EQ(news.MetaDescriptionOr("Summary"), "Summary");
  EXPECT_EQ(news.SocialDescriptionOr("Summary"), "Summary");
  news.Headline = " ";  // judged by length: a blank is a value
  news.Deck = "D";
  news.MetaDescription = "M";
  news.SocialDescription = "S";
  EXPECT_EQ(news.HeadlineOr("Title"), " ");
  EXPECT_EQ(news.DeckOr("x"), "D");
  EXPECT_EQ(news.MetaDescriptionOr("x"), "M");
  EXPECT_EQ(news.SocialDescriptionOr("x"), "S");

  WritingMetadata writing = minimalWriting();
  EXPECT_EQ(writing.HeadlineOr("T"), "T");
  EXPECT_EQ(writing.DeckOr("S"), "S");
  EXPECT_EQ(writing.MetaDescriptionOr("S"), "S");
  EXPECT_EQ(writing.SocialDescriptionOr("S"), "S");
  writing.Headline = "H";
  writing.SocialDescription = "SD";
  EXPECT_EQ(writing.HeadlineOr("T"), "H");
  EXPECT_EQ(writing.SocialDescriptionOr("S"), "SD");

  ProjectMetadata project = minimalProject();
  // Passing Status as the fallback gives the status when no card status is set.
  EXPECT_EQ(project.CardStatusOr(project.Status), "Live");
  EXPECT_EQ(project.CardNameOr("Title"), "Title");
  EXPECT_EQ(project.HeadlineOr("Title"), "Title");
  EXPECT_EQ(project.IntroOr("Summary"), "Summary");
  EXPECT_EQ(project.MetaDescriptionOr("Summary"), "Summary");
  EXPECT_EQ(project.SocialTitleOr("Title"), "Title");
  EXPECT_EQ(project.SocialDescriptionOr("Summary"), "Summary");
  project.CardStatus = "CS";
  project.CardName = "CN";
  project.Headline = "H";
  project.Intro = "I";
  project.MetaDescription = "M";
  project.SocialTitle = "ST";
  project.SocialDescription = "SD";
  EXPECT_EQ(project.CardStatusOr("x"), "CS");
  EXPECT_EQ(project.CardNameOr("x"), "CN");
  EXPECT_EQ(project.HeadlineOr("x"), "H");
  EXPECT_EQ(project.IntroOr("x"), "I");
  EXPECT_EQ(project.MetaDescriptionOr("x"), "M");
  EXPECT_EQ(project.SocialTitleOr("x"), "ST");
  EXPECT_EQ(project.SocialDescriptionOr("x"), "SD");
}

}  // namespace
}  // namespace tavermoss::content
