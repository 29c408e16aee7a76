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
constexpr std::size_t kMaxProjectStatusBytes = 160;
constexpr std::size_t kMaxKickerBytes = 200;
constexpr std::size_t kMaxIntroBytes = 500;
constexpr std::size_t kMaxBoundaryLabelBytes = 80;
constexpr std::size_t kMaxFactLabelBytes = 80;
constexpr std::size_t kMaxFactValueBytes = 300;
constexpr std::size_t kMaxActionLabelBytes = 100;

// Within max bytes and free of NUL, CR and LF. Empty passes: presence is checked apart.
bool textWithin(std::string_view s, std::size_t max) { return s.size() <= max && base::text::IsSingleLine(s); }

bool requiredTextWithin(std::string_view s, std::size_t max) { return !s.empty() && textWithin(s, max); }

std::string memberOr(const std::string& member, std::string_view fallback) {
  return member.empty() ? std::string(fallback) : member;
}

// The texts of one kind's two decoding failures.
struct DecodeTexts {
  std::string_view invalid;
  std::string_view trailing;
};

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
  Record record;
  json::ObjectReader reader = doc->Object();
  read(reader, record);
  if (!reader.Finish()) return NewError(std::string(texts.invalid));
  if (doc->HasTrailingData()) return NewError(std::string(texts.trailing));
  return record;
}

}  // namespace

// ---- NewsMetadata ----

Result<void> NewsMetadata::Validate() const {
  // The topic count is judged with the schema, before the texts, so a thirteenth topic is
  // reported as a malformed document rather than as a bad topic.
  if (Schema != NewsSchema || Topics.size() > kMaxNewsTopics) return NewError("content: invalid news metadata");
  const std::pair<const std::string*, std::size_t> texts[] = {
      {&Headline, kMaxHeadlineBytes},
      {&Deck, kMaxDeckBytes},
      {&MetaDescription, kMaxDescriptionBytes},
      {&SocialDescription, kMaxDescriptionBytes},
  };
  for (const auto& [s, max] : texts) {
    if (!textWithin(*s, max)) return NewError("content: invalid news text metadata");
  }
  for (std::size_t i = 0; i < Topics.size(); ++i) {
    const std::string& topic = Topics[i];
    if (topic.size() > kMaxTopicBytes || !MatchesSlugPattern(topic)) return NewError("content: invalid news topic");
    if (std::find(Topics.begin(), Topics.begin() + static_cast<std::ptrdiff_t>(i), topic) !=
        Topics.begin() + static_cast<std::ptrdiff_t>(i)) {
      return NewError("content: duplicate news topic");
    }
  }
  return base::Ok();
}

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

Result<NewsMetadata> ParseNewsTopics(std::string_view text) {
  if (base::text::TrimSpace(text).empty()) return NewNewsMetadata({});
  std::vector<std::string> topics;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    topics.push_back(base::text::ToLowerSimple(base::text::TrimSpace(piece)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return NewNewsMetadata(std::move(topics));
}

Result<NewsMetadata> DecodeNewsMetadata(std::string_view input) {
  auto m = TM_TRY(decodeStrict<NewsMetadata>(input, kNewsTexts, [](json::ObjectReader& r, NewsMetadata& m) {
    r.String("schema", m.Schema)
        .String("headline", m.Headline)
        .String("deck", m.Deck)
        .String("meta_description", m.MetaDescription)
        .String("social_description", m.SocialDescription)
        .StringList("topics", m.Topics);
  }));
  TM_TRY(m.Validate());
  return m;
}

// ---- WritingMetadata ----

Result<void> WritingMetadata::Validate() const {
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

Result<WritingMetadata> NewWritingMetadata(std::string_view address, std::string_view author) {
  WritingMetadata m;
  m.Schema = std::string(WritingSchema);
  m.OriginalURL = std::string(base::text::TrimSpace(address));
  m.AuthorName = std::string(base::text::TrimSpace(author));
  TM_TRY(m.Validate());
  return m;
}

Result<WritingMetadata> DecodeWritingMetadata(std::string_view input) {
  auto m = TM_TRY(decodeStrict<WritingMetadata>(input, kWritingTexts, [](json::ObjectReader& r, WritingMetadata& m) {
    r.String("schema", m.Schema)
        .String("headline", m.Headline)
        .String("deck", m.Deck)
        .String("meta_description", m.MetaDescription)
        .String("social_description", m.SocialDescription)
        .String("original_url", m.OriginalURL)
        .String("author_name", m.AuthorName)
        .String("mirror_note", m.MirrorNote);
  }));
  TM_TRY(m.Validate());
  return m;
}

// ---- ProjectMetadata ----

Result<void> ProjectMetadata::Validate() const {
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
  if (Facts.size() > kMaxProjectFacts || Actions.size() > kMaxProjectActions) {
    return NewError("content: too many project values");
  }
  for (const ProjectFact& f : Facts) {
    if (!requiredTextWithin(f.Label, kMaxFactLabelBytes) || !requiredTextWithin(f.Value, kMaxFactValueBytes)) {
      return NewError("content: invalid project fact");
    }
  }
  for (const ProjectAction& a : Actions) {
    if (!requiredTextWithin(a.Label, kMaxActionLabelBytes) || !validProjectURL(a.URL)) {
      return NewError("content: invalid project action");
    }
  }
  return base::Ok();
}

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
  auto m = TM_TRY(decodeStrict<ProjectMetadata>(input, kProjectTexts, [](json::ObjectReader& r, ProjectMetadata& m) {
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
  }));
  TM_TRY(m.Validate());
  return m;
}

// ---- PolicyMetadata ----

Result<void> PolicyMetadata::Validate() const {
  if (Schema != PolicySchema || PolicySlug(Kind).empty()) return NewError("content: invalid policy metadata");
  return base::Ok();
}

Result<std::string> PolicyMetadata::Encode() const {
  TM_TRY(Validate());
  json::Writer w;
  w.BeginObject().StringMember("schema", Schema).StringMember("kind", Kind).EndObject();
  return w.Take();
}

Result<PolicyMetadata> NewPolicyMetadata(std::string_view kind) {
  PolicyMetadata m{.Schema = std::string(PolicySchema), .Kind = std::string(kind)};
  TM_TRY(m.Validate());
  return m;
}

Result<PolicyMetadata> DecodePolicyMetadata(std::string_view input) {
  auto m = TM_TRY(decodeStrict<PolicyMetadata>(input, kPolicyTexts, [](json::ObjectReader& r, PolicyMetadata& m) {
    r.String("schema", m.Schema).String("kind", m.Kind);
  }));
  TM_TRY(m.Validate());
  return m;
}

// ---- canonical form ----

namespace {

template <class Record>
Result<std::string> encodedAgain(Result<Record> decoded) {
  if (!decoded) return decoded.error();
  return decoded->Encode();
}

}  // namespace

Result<std::string> CanonicalMetadata(std::string_view kind, std::string_view input) {
  if (kind == KindNews) return encodedAgain(DecodeNewsMetadata(input));
  if (kind == KindWriting) return encodedAgain(DecodeWritingMetadata(input));
  if (kind == KindProject) return encodedAgain(DecodeProjectMetadata(input));
  if (kind == KindPolicy) return encodedAgain(DecodePolicyMetadata(input));
  return NewError("content: unknown content kind");
}

Result<void> CheckCanonicalMetadata(std::string_view kind, std::string_view input) {
  const std::string canonical = TM_TRY(CanonicalMetadata(kind, input));
  if (canonical != input) return NewError("content: metadata is not in canonical form");
  return base::Ok();
}

}  // namespace tavermoss::content
