// The records the application store reads and writes: plain values passed by value.
// Times are UTC instants; Time{} is the unset time. Columns keep whole Unix seconds, so a
// time read back has no fraction.
#pragma once

#include "base/clock/clock.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::persistence {

// The content kinds and states as stored.
inline constexpr std::string_view KindNews = "news";
inline constexpr std::string_view KindWriting = "writing";
inline constexpr std::string_view KindProject = "project";
inline constexpr std::string_view KindPolicy = "policy";
inline constexpr std::string_view StateDraft = "draft";
inline constexpr std::string_view StatePublished = "published";
inline constexpr std::string_view StateArchived = "archived";

// The scopes an editing key may carry, in their one fixed order: each opens a group of
// editing API endpoints and needs its holder to hold one capability of the access policy.
inline constexpr std::array<std::string_view, 10> EditingScopes = {
    "content:read",  "content:write",      "content:publish", "catalog:read",   "catalog:write",
    "commerce:read", "commerce:configure", "orders:read",     "orders:fulfill", "orders:refund",
};

// One event of the application audit log, built by the caller and written by the store in
// the transaction of the change it records.
struct AuditEvent {
  std::string ID;              // "^[A-Za-z0-9_-]{8,128}$", unique in the log
  std::string OrganizationID;  // identifier pattern
  std::string ActorUserID;     // identifier pattern
  std::string Action;          // 1 to 128 bytes, a dotted action name
  std::string ResourceType;    // 1 to 64 bytes
  std::string ResourceID;      // 1 to 128 bytes
  std::string Summary;         // 1 to 512 bytes
  base::Time CreatedAt;        // not the zero time

  bool operator==(const AuditEvent&) const = default;
};

// One immutable revision of a content item.
struct ContentRevision {
  std::string ContentID;
  std::string Kind;                    // filled by some reads only (see each read)
  std::string Slug;                    // the slug this revision asks for
  std::string Title;                   // one line, 1 to 160 bytes
  std::string Summary;                 // up to 500 bytes, may hold LF
  std::string Markdown;                // the body, 1 to 131072 bytes
  std::string MetadataJSON;            // the kind's metadata in canonical JSON
  std::vector<std::string> MediaKeys;  // written by saves; never filled by reads
  std::string State;                   // draft, published or archived
  std::int64_t Revision = 0;           // from 1
  std::string AuthorUserID;
  std::string PublisherUserID;  // empty unless published
  base::Time CreatedAt;
  base::Time PublishedAt;  // zero unless published

  bool operator==(const ContentRevision&) const = default;
};

// A content item with one chosen revision.
struct ContentRecord {
  std::string ID;
  std::string Kind;
  std::string CanonicalSlug;
  std::string State;
  std::int64_t CurrentRevision = 0;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  ContentRevision Revision;
  // The requested slug when a public lookup came through the slug history.
  std::string RedirectedFrom;

  bool operator==(const ContentRecord&) const = default;
};

// What a list of published items shows of one: the item and the title, summary, metadata
// and publication time of its latest published revision. Never the body, which a list
// does not show.
struct PublishedListing {
  std::string ID;
  std::string Kind;
  std::string CanonicalSlug;
  std::string Title;
  std::string Summary;
  std::string MetadataJSON;
  base::Time PublishedAt;

  bool operator==(const PublishedListing&) const = default;
};

// A registered media file, keyed by the SHA-256 of its bytes.
struct MediaObject {
  std::string Key;        // 64 lower-case hexadecimal digits
  std::string Kind;       // image or attachment
  std::string MediaType;  // image/jpeg, image/png or application/pdf
  std::string OriginalName;
  std::string CreatedByUserID;
  std::int64_t Size = 0;
  std::int64_t ReferenceCount = 0;  // filled by reads only
  int Width = 0;
  int Height = 0;
  base::Time CreatedAt;

  bool operator==(const MediaObject&) const = default;
};

// A named secret value in sealed form; the store never sees the clear value.
struct SealedSetting {
  std::string Name;  // "^[a-z0-9][a-z0-9._-]{0,127}$"
  std::string UpdatedByUserID;
  std::string Nonce;          // 12 bytes
  std::string Ciphertext;     // 17 to 32784 bytes
  std::int64_t Revision = 0;  // 0 when not stored (and in a setting handed in to be written)
  base::Time UpdatedAt;

  bool operator==(const SealedSetting&) const = default;
};

// A bearer credential of the editing API: one user acting in one organization, limited to
// its scopes and its lifetime. Its token is handed out once at issue; the store keeps only
// the token's digest.
struct EditingKey {
  std::string ID;                   // identifier pattern
  std::string OrganizationID;       // identifier pattern
  std::string UserID;               // identifier pattern
  std::string Label;                // as given: not blank, at most 80 bytes, one line
  std::vector<std::string> Scopes;  // a valid scope list; ascending byte order as read
  base::Time CreatedAt;
  base::Time ExpiresAt;  // accepted while the current whole second is before it
  base::Time RevokedAt;  // the zero time while not revoked

  bool operator==(const EditingKey&) const = default;
};

// A later stage of a published-content import.
struct PublishedContentUpgrade {
  ContentRevision Revision;
  AuditEvent ReviseAudit;
  AuditEvent PublishAudit;
};

// One reviewed item to import: its first stage and the later stages, oldest first.
struct PublishedContentImport {
  ContentRevision Revision;                       // number 0, state empty, no media keys
  AuditEvent ReviseAudit;                         // time = the revision's creation time
  AuditEvent PublishAudit;                        // time = the revision's publication time
  std::vector<PublishedContentUpgrade> Upgrades;  // at most 64
};

// What an import did or would do.
struct ImportOutcome {
  std::string ContentID;
  std::string Outcome;  // would-create, created, unchanged, would-upgrade, upgraded
};

}  // namespace tavermoss::persistence
