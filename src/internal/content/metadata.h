// Typed metadata of content revisions.
//
// Each revision carries, beside its Markdown body, a small JSON document in the schema of
// its kind. The records here are that document's only readers and writers:
//  - Decode… reads a document strictly (a member outside the schema, a value of the wrong
//    type or anything but white space after the object is refused) and validates it;
//  - Encode writes the canonical form: one compact object, members in the order of the
//    record's fields, empty optional members left out, strings escaped as
//    base::json::AppendString does. Stored documents must equal this form byte for byte
//    (CanonicalMetadata checks it), so changing the order or the escaping here would make
//    every stored revision unreadable.
//
// Every error is a fresh value whose text begins "content: "; callers report it and never
// compare it by identity. All functions are pure and safe on any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace tavermoss::content {

// Bounds, in bytes of UTF-8.
inline constexpr std::size_t kMaxHeadlineBytes = 160;
inline constexpr std::size_t kMaxDeckBytes = 500;
inline constexpr std::size_t kMaxDescriptionBytes = 300;
inline constexpr std::size_t kMaxNewsTopics = 12;
inline constexpr std::size_t kMaxTopicBytes = 40;
inline constexpr std::size_t kMaxAuthorNameBytes = 100;
inline constexpr std::size_t kMaxProjectFacts = 12;
inline constexpr std::size_t kMaxProjectActions = 8;

struct NewsMetadata {
  std::string Schema{};               // "schema": always "ferrolin.news.v1"
  std::string Headline{};             // "headline": optional, <= 160, single line
  std::string Deck{};                 // "deck": optional, <= 500, single line
  std::string MetaDescription{};      // "meta_description": optional, <= 300, single line
  std::string SocialDescription{};    // "social_description": optional, <= 300, single line
  std::vector<std::string> Topics{};  // "topics": optional, <= 12 distinct slugs of <= 40 bytes

  base::Result<void> Validate() const;
  base::Result<std::string> Encode() const;

  std::string HeadlineOr(std::string_view fallback) const;
  std::string DeckOr(std::string_view fallback) const;
  std::string MetaDescriptionOr(std::string_view fallback) const;
  std::string SocialDescriptionOr(std::string_view fallback) const;
  // The topics joined by ", ", the form of the editor's topics field.
  std::string TopicsText() const;

  bool operator==(const NewsMetadata&) const = default;
};

// A writing item mirrors an essay whose canonical home is on another site.
struct WritingMetadata {
  std::string Schema{};             // "schema": always "ferrolin.writing.v1"
  std::string Headline{};           // "headline": optional, <= 160
  std::string Deck{};               // "deck": optional, <= 500
  std::string MetaDescription{};    // "meta_description": optional, <= 300
  std::string SocialDescription{};  // "social_description": optional, <= 300
  std::string OriginalURL{};        // "original_url": always, the essay's canonical https address
  std::string AuthorName{};         // "author_name": always, 1 to 100
  std::string MirrorNote{};         // "mirror_note": optional, <= 300

  base::Result<void> Validate() const;
  base::Result<std::string> Encode() const;

  std::string HeadlineOr(std::string_view fallback) const;
  std::string DeckOr(std::string_view fallback) const;
  std::string MetaDescriptionOr(std::string_view fallback) const;
  std::string SocialDescriptionOr(std::string_view fallback) const;

  bool operator==(const WritingMetadata&) const = default;
};

struct ProjectFact {
  std::string Label{};  // "label": 1 to 80, single line
  std::string Value{};  // "value": 1 to 300, single line

  bool operator==(const ProjectFact&) const = default;
};

struct ProjectAction {
  std::string Label{};   // "label": 1 to 100, single line
  std::string URL{};     // "url": a site path or an https address (validProjectURL)
  bool Primary = false;  // "primary": written only when true

  bool operator==(const ProjectAction&) const = default;
};

struct ProjectMetadata {
  std::string Schema{};                  // "schema": always "ferrolin.project.v1"
  std::string Status{};                  // "status": always, 1 to 160
  std::string CardStatus{};              // "card_status": optional, <= 160
  std::string Kicker{};                  // "kicker": always, 1 to 200
  std::string CardName{};                // "card_name": optional, <= 160
  std::string Headline{};                // "headline": optional, <= 160
  std::string Intro{};                   // "intro": optional, <= 500
  std::string MetaDescription{};         // "meta_description": optional, <= 300
  std::string SocialTitle{};             // "social_title": optional, <= 160
  std::string SocialDescription{};       // "social_description": optional, <= 300
  std::string Accent{};                  // "accent": always, one of kProjectAccents
  std::string BoundaryLabel{};           // "boundary_label": always, 1 to 80
  std::vector<ProjectFact> Facts{};      // "facts": optional, <= 12
  std::vector<ProjectAction> Actions{};  // "actions": optional, <= 8

  base::Result<void> Validate() const;
  base::Result<std::string> Encode() const;

  std::string CardStatusOr(std::string_view fallback) const;
  std::string CardNameOr(std::string_view fallback) const;
  std::string HeadlineOr(std::string_view fallback) const;
  std::string IntroOr(std::string_view fallback) const;
  std::string MetaDescriptionOr(std::string_view fallback) const;
  std::string SocialTitleOr(std::string_view fallback) const;
  std::string SocialDescriptionOr(std::string_view fallback) const;

  bool operator==(const ProjectMetadata&) const = default;
};

struct PolicyMetadata {
  std::string Schema{};  // "schema": always "ferrolin.policy.v1"
  std::string Kind{};    // "kind": always, a policy kind with a fixed slug (PolicySlug)

  base::Result<void> Validate() const;
  base::Result<std::string> Encode() const;

  bool operator==(const PolicyMetadata&) const = default;
};

// Constructors for the editor. Each returns the validated record or Validate's error.

// The news schema with a copy of topics and nothing else.
base::Result<NewsMetadata> NewNewsMetadata(std::vector<std::string> topics);
// The editor's comma-separated topics field: a blank field gives no topics; otherwise every
// piece between commas is trimmed and lower-cased and kept, empty ones included (so "a,,b"
// fails as an invalid topic rather than being silently repaired).
base::Result<NewsMetadata> ParseNewsTopics(std::string_view text);
// The project schema with the four required members, each trimmed of white space.
base::Result<ProjectMetadata> NewProjectMetadata(std::string_view status, std::string_view kicker,
                                                 std::string_view accent, std::string_view boundaryLabel);
// The writing schema with the essay's canonical address and its author, both trimmed.
base::Result<WritingMetadata> NewWritingMetadata(std::string_view address, std::string_view author);
// The policy schema with the kind (not trimmed: kinds match exactly).
base::Result<PolicyMetadata> NewPolicyMetadata(std::string_view kind);

// Strict decoders: the document, then only white space; the record is validated. A
// document in exactly the canonical form (what every stored revision holds) is read
// directly, without building a JSON document; every other input goes through the general
// strict reader.
base::Result<NewsMetadata> DecodeNewsMetadata(std::string_view input);
base::Result<WritingMetadata> DecodeWritingMetadata(std::string_view input);
base::Result<ProjectMetadata> DecodeProjectMetadata(std::string_view input);
base::Result<PolicyMetadata> DecodePolicyMetadata(std::string_view input);
// The same decoders through the general strict reader alone. For every input they give the
// same record or the same error as the decoders above; they are here so that the tests and
// the metadata fuzz target can hold the two readers to that.
base::Result<NewsMetadata> DecodeNewsMetadataGeneral(std::string_view input);
base::Result<WritingMetadata> DecodeWritingMetadataGeneral(std::string_view input);
base::Result<ProjectMetadata> DecodeProjectMetadataGeneral(std::string_view input);
base::Result<PolicyMetadata> DecodePolicyMetadataGeneral(std::string_view input);

// The canonical form of metadata sent from outside: input decoded strictly as the schema of
// kind (one of the four kinds) and encoded again. Returns the decoder's error or "content:
// unknown content kind".
base::Result<std::string> CanonicalMetadata(std::string_view kind, std::string_view input);

// The canonical check of stored metadata: input decodes strictly as the schema of kind (one
// of the four kinds) and re-encodes to exactly the same bytes. Returns the decoder's error,
// "content: unknown content kind" or "content: metadata is not in canonical form".
base::Result<void> CheckCanonicalMetadata(std::string_view kind, std::string_view input);

}  // namespace tavermoss::content
