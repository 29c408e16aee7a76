/*
 * Validates, encodes and decodes the JSON metadata of the four content kinds (news, writing,
 * project and policy), and checks that stored metadata is in canonical form. Encode validates a
 * record and writes its members in a fixed order, leaving out empty optional ones. Decoding first
 * tries canonicalReader, a cursor that accepts only that exact layout. If it fails anywhere, the
 * whole input goes to the strict JSON reader instead, and the record is validated on either path.
 * CanonicalMetadata decodes and re-encodes an input, and CheckCanonicalMetadata requires the input
 * to equal that result byte for byte.
 */
#include "internal/content/metadata.h"

#include <algorithm>
#include <utility>

#include "base/json/json.h"
#include "base/text/text.h"
#include "internal/content/kinds.h"

namespace tavermoss::content {

namespace json = base::json;
using base::NewError;
using base::Result;

namespace {

// Bounds that only one record uses.
constexpr std::size_t kMaxMirrorNoteBytes = 300;
// Bounds both a project's Status and its CardStatus.
constexpr std::size_t kMaxProjectStatusBytes = 160;
constexpr std::size_t kMaxKickerBytes = 200;
constexpr std::size_t kMaxIntroBytes = 500;
constexpr std::size_t kMaxBoundaryLabelBytes = 80;
constexpr std::size_t kMaxFactLabelBytes = 80;
constexpr std::size_t kMaxFactValueBytes = 300;
constexpr std::size_t kMaxActionLabelBytes = 100;

// Within max bytes and free of NUL, CR and LF. Empty passes: presence is checked apart.
bool textWithin(std::string_view s, std::size_t max) { return s.size() <= max && base::text::IsSingleLine(s); }

// Unlike textWithin, refuses the empty string: fact labels, fact values and action labels have no
// optional form.
bool requiredTextWithin(std::string_view s, std::size_t max) { return !s.empty() && textWithin(s, max); }

// Returns a copy, so an empty member and an absent one look the same to the ...Or accessors, just
// as Encode treats them alike by leaving both out.
std::string memberOr(const std::string& member, std::string_view fallback) {
  return member.empty() ? std::string(fallback) : member;
}

// The texts of one kind's two decoding failures.
struct DecodeTexts {
  // invalid covers a parse failure, an unread member or a bad value; trailing is used only when
  // the value itself was good.
  std::string_view invalid;
  std::string_view trailing;
};

// Each invalid text equals the one the record's Validate gives for a wrong schema, so a caller
// sees the same message whether the document failed to parse or named another schema.
constexpr DecodeTexts kNewsTexts{"content: invalid news metadata", "content: trailing news metadata"};
constexpr DecodeTexts kWritingTexts{"content: invalid writing metadata", "content: trailing writing metadata"};
constexpr DecodeTexts kProjectTexts{"content: invalid project metadata", "content: trailing project metadata"};
constexpr DecodeTexts kPolicyTexts{"content: invalid policy metadata", "content: trailing policy metadata"};

// Reads the first JSON value of the input into a record through read, refusing members the
// reader did not ask for, then refuses anything but white space after the value. A bad
// value is reported before trailing bytes, so "{" followed by garbage is invalid, not
// trailing. The record is not validated here.
template <class Record, class ReadFn>
Result<Record> decodeStrict(std::string_view input, const DecodeTexts& texts, ReadFn read) {
  auto doc = json::ParseFirst(input);
  if (!doc) return NewError(std::string(texts.invalid));
  // Default-constructed, so members the document leaves out keep their default values.
  Record record;
  json::ObjectReader reader = doc->Object();
  read(reader, record);
  if (!reader.Finish()) return NewError(std::string(texts.invalid));
  if (doc->HasTrailingData()) return NewError(std::string(texts.trailing));
  return record;
}

// Reads a document in exactly the form Encode writes: one object without white space, the
// members in the record's order, strings with the escapes JSON allows (the encoder's own
// among them) and valid UTF-8, and nothing after the object. Stored metadata is always in
// this form (the store refuses any other), so the public pages read it here without
// building a document. Any step that meets something else fails the whole read, and the
// caller gives the input to decodeStrict instead, which alone judges every other form: for
// an input this reader takes, decodeStrict gives the same record.
class canonicalReader {
 public:
  // Keeps only a view: the input must outlive the reader.
  explicit canonicalReader(std::string_view in) : in_(in) {}

  // The whole input has been read, and nothing failed.
  bool done() const { return ok_ && pos_ == in_.size(); }

  // Resetting first_ lets the object's first member come without a comma; the nested fact and
  // action objects call this again.
  bool open() {
    first_ = true;
    return take('{');
  }
  // After a nested object closes, the enclosing object's next member must be preceded by a comma,
  // so first_ is cleared here too.
  bool close() {
    first_ = false;
    return take('}');
  }
  // A member the encoder always writes.
  bool string(std::string_view name, std::string& out) { return member(name) && text(out); }
  // A member the encoder leaves out when it is empty: absent, or present and read.
  bool optionalString(std::string_view name, std::string& out) { return !member(name) || text(out); }
  // An absent member leaves out untouched. A present one must be exactly the literal true or
  // false, and because literal does not latch failure, the anything-else case latches it here.
  bool optionalBool(std::string_view name, bool& out) {
    if (!member(name)) return true;
    if (literal("true")) {
      out = true;
    } else if (literal("false")) {
      out = false;
    } else {
      return fail();
    }
    return true;
  }
  // Each element is appended before it is read, so a failed read leaves a partial element behind;
  // decodeMetadata then discards the whole record.
  bool optionalStringList(std::string_view name, std::vector<std::string>& out) {
    if (!member(name)) return true;
    return list([&] { return text(out.emplace_back()); });
  }
  // An array of objects, each read by element, which opens and closes its object.
  template <class Element>
  bool optionalObjectList(std::string_view name, Element element) {
    if (!member(name)) return true;
    return list(element);
  }

 private:
  // Latches failure: every later step checks ok_ first, so one failure ends the read and done()
  // stays false.
  bool fail() { return ok_ = false; }
  bool take(char c) {
    if (!ok_ || pos_ >= in_.size() || in_[pos_] != c) return fail();
    ++pos_;
    return true;
  }
  // Does not latch failure, so optionalBool can try "true" and then "false" at the same position.
  bool literal(std::string_view word) {
    if (!ok_ || in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  // Whether the member comes next: its name in quotes and a colon, after a comma unless it
  // is the object's first. Member names are plain ASCII, written as they are.
  bool member(std::string_view name) {
    // An absent member is not a failure: optionalString and the other optional readers treat false
    // as absent, while string() stops the chain.
    if (!ok_) return false;
    std::size_t at = pos_;
    if (!first_) {
      if (at >= in_.size() || in_[at] != ',') return false;
      ++at;
    }
    // at never exceeds the input size, so the subtraction cannot wrap. The three extra bytes are
    // two quotes and a colon: "kind" needs the seven bytes "kind": before the indexing below is in
    // range.
    if (in_.size() - at < name.size() + 3 || in_[at] != '"' || in_.substr(at + 1, name.size()) != name ||
        in_[at + 1 + name.size()] != '"' || in_[at + 2 + name.size()] != ':') {
      return false;
    }
    // Moves past the colon, to the first byte of the value.
    pos_ = at + name.size() + 3;
    first_ = false;
    return true;
  }
  template <class Element>
  bool list(Element element) {
    // Accepts "[]" even though the encoder leaves empty lists out. Otherwise it reads elements
    // separated by commas, so "[x,]" fails in the element after the comma.
    if (!take('[')) return false;
    if (pos_ < in_.size() && in_[pos_] == ']') return take(']');
    do {
      // Latched here because an element can return false through member or literal, which do not
      // latch failure themselves.
      if (!element()) return fail();
    } while (ok_ && pos_ < in_.size() && in_[pos_] == ',' && take(','));
    return take(']');
  }
  // Reads one JSON string. Raw bytes below 0x20 are refused, as JSON requires. Each run between
  // escapes is checked as UTF-8 on its own; since a quote and a backslash are ASCII, no multi-byte
  // character can straddle two runs.
  bool text(std::string& out) {
    if (!take('"')) return false;
    while (true) {
      // A run of bytes written as they are.
      const std::size_t start = pos_;
      while (pos_ < in_.size()) {
        const auto c = static_cast<unsigned char>(in_[pos_]);
        if (c == '"' || c == '\\') break;
        if (c < 0x20) return fail();
        ++pos_;
      }
      const std::string_view run = in_.substr(start, pos_ - start);
      // Reaching the end here means the closing quote never came.
      if (pos_ >= in_.size() || !base::text::ValidUTF8(run)) return fail();
      out.append(run);
      // Consumes the quote or the backslash that stopped the run. A quote ends the string; a
      // backslash falls through to the escape after it.
      if (in_[pos_++] == '"') return true;
      if (pos_ >= in_.size()) return fail();
      switch (in_[pos_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
          if (!escapedUnit(out)) return fail();
          break;
        default: return fail();
      }
    }
  }
  // The four hexadecimal digits after a backslash and "u": a character outside the
  // surrogates (the encoder never writes a pair), appended as UTF-8.
  bool escapedUnit(std::string& out) {
    // Needs all four digits. For example, the digits 00e9 give cp 0xE9, appended as the two bytes
    // C3 A9.
    if (in_.size() - pos_ < 4) return false;
    unsigned cp = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = in_[pos_++];
      unsigned digit = 0;
      if (h >= '0' && h <= '9') {
        digit = static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        digit = static_cast<unsigned>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        digit = static_cast<unsigned>(h - 'A' + 10);
      } else {
        return false;
      }
      cp = cp * 16 + digit;
    }
    // Any surrogate escape, including half of a pair, ends the fast read, and the strict path
    // handles the input.
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    base::text::AppendRune(out, static_cast<char32_t>(cp));
    return true;
  }

  // The input, the offset of the next unread byte, whether the next member is the first of its
  // object, and whether every step so far succeeded.
  std::string_view in_;
  std::size_t pos_ = 0;
  bool first_ = true;
  bool ok_ = true;
};

// The decoders: the canonical form through canonical, which fills a record from a
// canonicalReader, anything else through decodeStrict and general; then the record is
// validated.
template <class Record, class CanonicalFn, class ReadFn>
Result<Record> decodeMetadata(std::string_view input, const DecodeTexts& texts, CanonicalFn canonical, ReadFn general) {
  Record record;
  canonicalReader reader(input);
  // If the canonical chain stops early or leaves bytes unread, the half-filled record is replaced
  // whole by the strict reader's result, so nothing from the failed fast read survives. An error
  // from the strict reader is returned as it stands.
  if (!canonical(reader, record) || !reader.done()) record = TM_TRY(decodeStrict<Record>(input, texts, general));
  // Both paths validate, so neither one can return a record that Encode would refuse.
  TM_TRY(record.Validate());
  return record;
}

// Goes straight to the strict reader, skipping the canonical attempt; for an input canonicalReader
// accepts, both decoders should yield the same record.
template <class Record, class ReadFn>
Result<Record> decodeGeneral(std::string_view input, const DecodeTexts& texts, ReadFn general) {
  Record record = TM_TRY(decodeStrict<Record>(input, texts, general));
  TM_TRY(record.Validate());
  return record;
}

// How each record's members are read: by the strict reader in any order, and in the
// canonical form in the order of Encode.

void readNews(json::ObjectReader& r, NewsMetadata& m) {
  // Members may come in any order here; any member not named makes Finish fail.
  r.String("schema", m.Schema)
      .String("headline", m.Headline)
      .String("deck", m.Deck)
      .String("meta_description", m.MetaDescription)
      .String("social_description", m.SocialDescription)
      .StringList("topics", m.Topics);
}

// Only schema is required, because Encode writes it unconditionally and every other member only
// when it is non-empty.
bool canonicalNews(canonicalReader& c, NewsMetadata& m) {
  return c.open() && c.string("schema", m.Schema) && c.optionalString("headline", m.Headline) &&
         c.optionalString("deck", m.Deck) && c.optionalString("meta_description", m.MetaDescription) &&
         c.optionalString("social_description", m.SocialDescription) && c.optionalStringList("topics", m.Topics) &&
         c.close();
}

void readWriting(json::ObjectReader& r, WritingMetadata& m) {
  r.String("schema", m.Schema)
      .String("headline", m.Headline)
      .String("deck", m.Deck)
      .String("meta_description", m.MetaDescription)
      .String("social_description", m.SocialDescription)
      .String("original_url", m.OriginalURL)
      .String("author_name", m.AuthorName)
      .String("mirror_note", m.MirrorNote);
}

// original_url and author_name are required, in the positions Encode writes them.
bool canonicalWriting(canonicalReader& c, WritingMetadata& m) {
  return c.open() && c.string("schema", m.Schema) && c.optionalString("headline", m.Headline) &&
         c.optionalString("deck", m.Deck) && c.optionalString("meta_description", m.MetaDescription) &&
         c.optionalString("social_description", m.SocialDescription) && c.string("original_url", m.OriginalURL) &&
         c.string("author_name", m.AuthorName) && c.optionalString("mirror_note", m.MirrorNote) && c.close();
}

// Each array element is read into a fresh fact or action and appended in document order.
void readProject(json::ObjectReader& r, ProjectMetadata& m) {
  r.String("schema", m.Schema)
      .String("status", m.Status)
      .String("card_status", m.CardStatus)
      .String("kicker", m.Kicker)
      .String("card_name", m.CardName)
      .String("headline", m.Headline)
      .String("intro", m.Intro)
      .String("meta_description", m.MetaDescription)
      .String("social_title", m.SocialTitle)
      .String("social_description", m.SocialDescription)
      .String("accent", m.Accent)
      .String("boundary_label", m.BoundaryLabel)
      .ObjectList("facts",
                  [&m](json::ObjectReader& fr) {
                    ProjectFact f;
                    fr.String("label", f.Label).String("value", f.Value);
                    m.Facts.push_back(std::move(f));
                  })
      .ObjectList("actions", [&m](json::ObjectReader& ar) {
        ProjectAction a;
        ar.String("label", a.Label).String("url", a.URL).Bool("primary", a.Primary);
        m.Actions.push_back(std::move(a));
      });
}

// The member order must stay exactly as Encode writes it: any reordering on either side sends
// every stored project down the strict path.
bool canonicalProject(canonicalReader& c, ProjectMetadata& m) {
  return c.open() && c.string("schema", m.Schema) && c.string("status", m.Status) &&
         c.optionalString("card_status", m.CardStatus) && c.string("kicker", m.Kicker) &&
         c.optionalString("card_name", m.CardName) && c.optionalString("headline", m.Headline) &&
         c.optionalString("intro", m.Intro) && c.optionalString("meta_description", m.MetaDescription) &&
         c.optionalString("social_title", m.SocialTitle) &&
         c.optionalString("social_description", m.SocialDescription) && c.string("accent", m.Accent) &&
         c.string("boundary_label", m.BoundaryLabel) &&
         c.optionalObjectList("facts",
                              [&] {
                                // Appended first so the reads fill the element in place; primary
                                // is optional because Encode leaves out a false value.
                                ProjectFact& f = m.Facts.emplace_back();
                                return c.open() && c.string("label", f.Label) && c.string("value", f.Value) &&
                                       c.close();
                              }) &&
         c.optionalObjectList("actions",
                              [&] {
                                ProjectAction& a = m.Actions.emplace_back();
                                return c.open() && c.string("label", a.Label) && c.string("url", a.URL) &&
                                       c.optionalBool("primary", a.Primary) && c.close();
                              }) &&
         c.close();
}

// Both members are required by Validate, not by the reader.
void readPolicy(json::ObjectReader& r, PolicyMetadata& m) { r.String("schema", m.Schema).String("kind", m.Kind); }

bool canonicalPolicy(canonicalReader& c, PolicyMetadata& m) {
  return c.open() && c.string("schema", m.Schema) && c.string("kind", m.Kind) && c.close();
}

}  // namespace

// ---- NewsMetadata ----

Result<void> NewsMetadata::Validate() const {
  // The topic count is judged with the schema, before the texts, so a thirteenth topic is
  // reported as a malformed document rather than as a bad topic.
  if (Schema != NewsSchema || Topics.size() > kMaxNewsTopics) return NewError("content: invalid news metadata");
  // Each text paired with its bound, so the one loop below checks them all.
  const std::pair<const std::string*, std::size_t> texts[] = {
      {&Headline, kMaxHeadlineBytes},
      {&Deck, kMaxDeckBytes},
      {&MetaDescription, kMaxDescriptionBytes},
      {&SocialDescription, kMaxDescriptionBytes},
  };
  for (const auto& [s, max] : texts) {
    if (!textWithin(*s, max)) return NewError("content: invalid news text metadata");
  }
  // Each topic is compared only with the ones before it, so ["a","b","a"] fails at index 2. The
  // count was already bounded above, which keeps this quadratic scan small.
  for (std::size_t i = 0; i < Topics.size(); ++i) {
    const std::string& topic = Topics[i];
    // The size is checked before the slug pattern.
    if (topic.size() > kMaxTopicBytes || !MatchesSlugPattern(topic)) return NewError("content: invalid news topic");
    if (std::find(Topics.begin(), Topics.begin() + static_cast<std::ptrdiff_t>(i), topic) !=
        Topics.begin() + static_cast<std::ptrdiff_t>(i)) {
      return NewError("content: duplicate news topic");
    }
  }
  return base::Ok();
}

// Validates first, so only valid records are ever written; the member order must match
// canonicalNews.
Result<std::string> NewsMetadata::Encode() const {
  TM_TRY(Validate());
  json::Writer w;
  w.BeginObject()
      .StringMember("schema", Schema)
      .OmitEmptyString("headline", Headline)
      .OmitEmptyString("deck", Deck)
      .OmitEmptyString("meta_description", MetaDescription)
      .OmitEmptyString("social_description", SocialDescription)
      .OmitEmptyList("topics", Topics)
      .EndObject();
  return w.Take();
}

std::string NewsMetadata::HeadlineOr(std::string_view fallback) const { return memberOr(Headline, fallback); }
std::string NewsMetadata::DeckOr(std::string_view fallback) const { return memberOr(Deck, fallback); }
std::string NewsMetadata::MetaDescriptionOr(std::string_view fallback) const {
  return memberOr(MetaDescription, fallback);
}
std::string NewsMetadata::SocialDescriptionOr(std::string_view fallback) const {
  return memberOr(SocialDescription, fallback);
}

// Joins with a comma and a space: ["go","rust"] gives "go, rust", which ParseNewsTopics reads back
// as the same list.
std::string NewsMetadata::TopicsText() const {
  std::string out;
  for (const std::string& topic : Topics) {
    if (!out.empty()) out += ", ";
    out += topic;
  }
  return out;
}

Result<NewsMetadata> NewNewsMetadata(std::vector<std::string> topics) {
  NewsMetadata m;
  m.Schema = std::string(NewsSchema);
  m.Topics = std::move(topics);
  TM_TRY(m.Validate());
  return m;
}

// A blank or all-space text gives no topics. Otherwise the text is split at every comma, and each
// piece is trimmed and lowercased, so " Go ,Rust" gives ["go","rust"]. Empty pieces such as the
// one after a trailing comma are kept and left to Validate.
Result<NewsMetadata> ParseNewsTopics(std::string_view text) {
  if (base::text::TrimSpace(text).empty()) return NewNewsMetadata({});
  std::vector<std::string> topics;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // When no comma remains, the piece runs to the end of the text.
    const std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    topics.push_back(base::text::ToLowerSimple(base::text::TrimSpace(piece)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return NewNewsMetadata(std::move(topics));
}

Result<NewsMetadata> DecodeNewsMetadata(std::string_view input) {
  return decodeMetadata<NewsMetadata>(input, kNewsTexts, canonicalNews, readNews);
}

Result<NewsMetadata> DecodeNewsMetadataGeneral(std::string_view input) {
  return decodeGeneral<NewsMetadata>(input, kNewsTexts, readNews);
}

// ---- WritingMetadata ----

Result<void> WritingMetadata::Validate() const {
  // Of the texts, only AuthorName is required; the address must pass validWritingCanonical.
  if (Schema != WritingSchema || !validWritingCanonical(OriginalURL) || AuthorName.empty()) {
    return NewError("content: invalid writing metadata");
  }
  const std::pair<const std::string*, std::size_t> texts[] = {
      {&Headline, kMaxHeadlineBytes},           {&Deck, kMaxDeckBytes},
      {&MetaDescription, kMaxDescriptionBytes}, {&SocialDescription, kMaxDescriptionBytes},
      {&AuthorName, kMaxAuthorNameBytes},       {&MirrorNote, kMaxMirrorNoteBytes},
  };
  for (const auto& [s, max] : texts) {
    if (!textWithin(*s, max)) return NewError("content: invalid writing text metadata");
  }
  return base::Ok();
}

// Member order must match canonicalWriting, where original_url and author_name are read as
// required.
Result<std::string> WritingMetadata::Encode() const {
  TM_TRY(Validate());
  json::Writer w;
  w.BeginObject()
      .StringMember("schema", Schema)
      .OmitEmptyString("headline", Headline)
      .OmitEmptyString("deck", Deck)
      .OmitEmptyString("meta_description", MetaDescription)
      .OmitEmptyString("social_description", SocialDescription)
      .StringMember("original_url", OriginalURL)
      .StringMember("author_name", AuthorName)
      .OmitEmptyString("mirror_note", MirrorNote)
      .EndObject();
  return w.Take();
}

std::string WritingMetadata::HeadlineOr(std::string_view fallback) const { return memberOr(Headline, fallback); }
std::string WritingMetadata::DeckOr(std::string_view fallback) const { return memberOr(Deck, fallback); }
std::string WritingMetadata::MetaDescriptionOr(std::string_view fallback) const {
  return memberOr(MetaDescription, fallback);
}
std::string WritingMetadata::SocialDescriptionOr(std::string_view fallback) const {
  return memberOr(SocialDescription, fallback);
}

// Both inputs are trimmed of surrounding space before validation.
Result<WritingMetadata> NewWritingMetadata(std::string_view address, std::string_view author) {
  WritingMetadata m;
  m.Schema = std::string(WritingSchema);
  m.OriginalURL = std::string(base::text::TrimSpace(address));
  m.AuthorName = std::string(base::text::TrimSpace(author));
  TM_TRY(m.Validate());
  return m;
}

Result<WritingMetadata> DecodeWritingMetadata(std::string_view input) {
  return decodeMetadata<WritingMetadata>(input, kWritingTexts, canonicalWriting, readWriting);
}

Result<WritingMetadata> DecodeWritingMetadataGeneral(std::string_view input) {
  return decodeGeneral<WritingMetadata>(input, kWritingTexts, readWriting);
}

// ---- ProjectMetadata ----

Result<void> ProjectMetadata::Validate() const {
  // Status, Kicker and BoundaryLabel are required; the accent is judged by validProjectAccent.
  if (Schema != ProjectSchema || Status.empty() || Kicker.empty() || BoundaryLabel.empty()) {
    return NewError("content: invalid project metadata");
  }
  if (!validProjectAccent(Accent)) return NewError("content: invalid project accent");
  const std::pair<const std::string*, std::size_t> texts[] = {
      {&Status, kMaxProjectStatusBytes},
      {&CardStatus, kMaxProjectStatusBytes},
      {&Kicker, kMaxKickerBytes},
      {&CardName, kMaxHeadlineBytes},
      {&Headline, kMaxHeadlineBytes},
      {&Intro, kMaxIntroBytes},
      {&MetaDescription, kMaxDescriptionBytes},
      {&SocialTitle, kMaxHeadlineBytes},
      {&SocialDescription, kMaxDescriptionBytes},
      {&BoundaryLabel, kMaxBoundaryLabelBytes},
  };
  for (const auto& [s, max] : texts) {
    if (!textWithin(*s, max)) return NewError("content: invalid project text metadata");
  }
  // The counts are checked before any element, so an over-long list is reported as too many values
  // even if its elements are bad.
  if (Facts.size() > kMaxProjectFacts || Actions.size() > kMaxProjectActions) {
    return NewError("content: too many project values");
  }
  for (const ProjectFact& f : Facts) {
    // Both parts of a fact are required, each within its own bound.
    if (!requiredTextWithin(f.Label, kMaxFactLabelBytes) || !requiredTextWithin(f.Value, kMaxFactValueBytes)) {
      return NewError("content: invalid project fact");
    }
  }
  for (const ProjectAction& a : Actions) {
    // An action needs a label and a URL that validProjectURL accepts.
    if (!requiredTextWithin(a.Label, kMaxActionLabelBytes) || !validProjectURL(a.URL)) {
      return NewError("content: invalid project action");
    }
  }
  return base::Ok();
}

// Member order must match canonicalProject.
Result<std::string> ProjectMetadata::Encode() const {
  TM_TRY(Validate());
  json::Writer w;
  w.BeginObject()
      .StringMember("schema", Schema)
      .StringMember("status", Status)
      .OmitEmptyString("card_status", CardStatus)
      .StringMember("kicker", Kicker)
      .OmitEmptyString("card_name", CardName)
      .OmitEmptyString("headline", Headline)
      .OmitEmptyString("intro", Intro)
      .OmitEmptyString("meta_description", MetaDescription)
      .OmitEmptyString("social_title", SocialTitle)
      .OmitEmptyString("social_description", SocialDescription)
      .StringMember("accent", Accent)
      .StringMember("boundary_label", BoundaryLabel);
  // The facts and actions arrays are written only when non-empty, matching the optional lists in
  // canonicalProject.
  if (!Facts.empty()) {
    w.Key("facts").BeginArray();
    for (const ProjectFact& f : Facts) {
      w.BeginObject().StringMember("label", f.Label).StringMember("value", f.Value).EndObject();
    }
    w.EndArray();
  }
  if (!Actions.empty()) {
    w.Key("actions").BeginArray();
    for (const ProjectAction& a : Actions) {
      w.BeginObject()
          .StringMember("label", a.Label)
          .StringMember("url", a.URL)
          .OmitFalse("primary", a.Primary)
          .EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

std::string ProjectMetadata::CardStatusOr(std::string_view fallback) const { return memberOr(CardStatus, fallback); }
std::string ProjectMetadata::CardNameOr(std::string_view fallback) const { return memberOr(CardName, fallback); }
std::string ProjectMetadata::HeadlineOr(std::string_view fallback) const { return memberOr(Headline, fallback); }
std::string ProjectMetadata::IntroOr(std::string_view fallback) const { return memberOr(Intro, fallback); }
std::string ProjectMetadata::MetaDescriptionOr(std::string_view fallback) const {
  return memberOr(MetaDescription, fallback);
}
std::string ProjectMetadata::SocialTitleOr(std::string_view fallback) const { return memberOr(SocialTitle, fallback); }
std::string ProjectMetadata::SocialDescriptionOr(std::string_view fallback) const {
  return memberOr(SocialDescription, fallback);
}

Result<ProjectMetadata> NewProjectMetadata(std::string_view status, std::string_view kicker, std::string_view accent,
                                           std::string_view boundaryLabel) {
  ProjectMetadata m;
  m.Schema = std::string(ProjectSchema);
  m.Status = std::string(base::text::TrimSpace(status));
  m.Kicker = std::string(base::text::TrimSpace(kicker));
  m.Accent = std::string(base::text::TrimSpace(accent));
  m.BoundaryLabel = std::string(base::text::TrimSpace(boundaryLabel));
  TM_TRY(m.Validate());
  return m;
}

Result<ProjectMetadata> DecodeProjectMetadata(std::string_view input) {
  return decodeMetadata<ProjectMetadata>(input, kProjectTexts, canonicalProject, readProject);
}

Result<ProjectMetadata> DecodeProjectMetadataGeneral(std::string_view input) {
  return decodeGeneral<ProjectMetadata>(input, kProjectTexts, readProject);
}

// ---- PolicyMetadata ----

Result<void> PolicyMetadata::Validate() const {
  // Kind is accepted only where PolicySlug gives a non-empty result.
  if (Schema != PolicySchema || PolicySlug(Kind).empty()) return NewError("content: invalid policy metadata");
  return base::Ok();
}

Result<std::string> PolicyMetadata::Encode() const {
  TM_TRY(Validate());
  json::Writer w;
  w.BeginObject().StringMember("schema", Schema).StringMember("kind", Kind).EndObject();
  return w.Take();
}

// Unlike the other constructors, Kind is stored as given, without trimming.
Result<PolicyMetadata> NewPolicyMetadata(std::string_view kind) {
  PolicyMetadata m{.Schema = std::string(PolicySchema), .Kind = std::string(kind)};
  TM_TRY(m.Validate());
  return m;
}

Result<PolicyMetadata> DecodePolicyMetadata(std::string_view input) {
  return decodeMetadata<PolicyMetadata>(input, kPolicyTexts, canonicalPolicy, readPolicy);
}

Result<PolicyMetadata> DecodePolicyMetadataGeneral(std::string_view input) {
  return decodeGeneral<PolicyMetadata>(input, kPolicyTexts, readPolicy);
}

// ---- canonical form ----

namespace {

// Passes a decoding or validation error through unchanged; otherwise it re-encodes the record.
template <class Record>
Result<std::string> encodedAgain(Result<Record> decoded) {
  if (!decoded) return decoded.error();
  return decoded->Encode();
}

}  // namespace

// Decoding and re-encoding gives the one canonical layout: no white space, members in Encode
// order, empty optional members left out. An unknown kind is refused.
Result<std::string> CanonicalMetadata(std::string_view kind, std::string_view input) {
  if (kind == KindNews) return encodedAgain(DecodeNewsMetadata(input));
  if (kind == KindWriting) return encodedAgain(DecodeWritingMetadata(input));
  if (kind == KindProject) return encodedAgain(DecodeProjectMetadata(input));
  if (kind == KindPolicy) return encodedAgain(DecodePolicyMetadata(input));
  return NewError("content: unknown content kind");
}

// Any input that decodes but differs from its re-encoding is refused, such as one with white
// space, reordered members or "primary":false, since Encode leaves a false primary out.
Result<void> CheckCanonicalMetadata(std::string_view kind, std::string_view input) {
  const std::string canonical = TM_TRY(CanonicalMetadata(kind, input));
  if (canonical != input) return NewError("content: metadata is not in canonical form");
  return base::Ok();
}

}  // namespace tavermoss::content
