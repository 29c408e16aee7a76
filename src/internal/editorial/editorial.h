// The editorial use cases: creating a draft, revising it and changing an item's public state,
// each written once for every caller (the back office's editor and the editing API). A use
// case takes the stores, the actor, a clock and a random source; it checks its rules in a
// fixed order and answers the first refusal with one of the errors below, so each caller
// maps them to its own answers. Nothing here knows of requests, answers or pages.
//
// Every change is one store transaction that writes its audit event with it. Errors without
// one of these identities are the store's or the random source's own, unchanged: failures,
// not refusals.
#pragma once

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/random/random.h"
#include "internal/persistence/store.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::editorial {

// The kind is not one of the four.
inline constexpr base::ErrorCode ErrUnknownKind{"editorial: unknown content kind"};
// The item's public address is a page the server renders at start-up.
inline constexpr base::ErrorCode ErrReservedAddress{"editorial: address of a page rendered at start-up"};
// The typed metadata is not valid for the kind.
inline constexpr base::ErrorCode ErrInvalidMetadata{"editorial: invalid typed metadata"};
// The Markdown is refused, or names media that is not registered, or shows as an image an
// object that is not one.
inline constexpr base::ErrorCode ErrUnsafeMarkdown{"editorial: unsafe Markdown or media reference"};
// No such item, or an identifier that cannot name one.
inline constexpr base::ErrorCode ErrNotFound{"editorial: content not found"};
// A revision names another kind than the item's.
inline constexpr base::ErrorCode ErrKindChanged{"editorial: content kind cannot change"};
// A new item was sent with a revision other than 0.
inline constexpr base::ErrorCode ErrNewRevision{"editorial: new content must have revision zero"};
// The revision the caller read is not the item's current one.
inline constexpr base::ErrorCode ErrStale{"editorial: content revision is not the current one"};
// The item changed between the checks and the write.
inline constexpr base::ErrorCode ErrConflict{"editorial: content changed meanwhile"};
// The store refuses the revision's fields, or its slug is taken.
inline constexpr base::ErrorCode ErrRefused{"editorial: revision refused"};
// The transition is not offered for the item as it stands, or the store refuses it.
inline constexpr base::ErrorCode ErrTransitionUnavailable{"editorial: publication transition not available"};
// The random source failed while making the new item's or the audit event's identifier. The
// error's text is the source's own; the identity only tells which identifier failed.
inline constexpr base::ErrorCode ErrContentIdentifier{"editorial: new content identifier"};
inline constexpr base::ErrorCode ErrAuditIdentifier{"editorial: new audit identifier"};

// Whether path is the address of a page the server renders at start-up.
using FixedPages = bool (*)(std::string_view path);

// What the use cases read and write.
struct Stores {
  // Content items, the media registry and the audit log.
  persistence::Store& App;
  // The pages rendered at start-up: no published item may take one of their addresses, for
  // its page would never be reached. Null when there are none.
  FixedPages FixedPage = nullptr;
};

// Who makes a change: the user, the organization whose audit log records it, and the
// editing key the change came through (empty for a signed-in person).
struct Actor {
  std::string UserID{};
  std::string OrganizationID{};
  std::string EditingKeyID{};
};

// The summary of an audit event, followed by " via API key " and the key's identifier when
// the change came through an editing key.
std::string AuditSummary(std::string_view summary, std::string_view editingKeyID);

// The audit event id of a change of item contentID made by actor at the time at, the summary
// naming the actor's editing key. The operator's content import writes its events so too.
persistence::AuditEvent ContentAudit(std::string id, const Actor& actor, std::string_view action, std::string contentID,
                                     std::string_view summary, base::Time at);

// ---- drafts (drafts.cpp) ----

// A draft revision as an editor or a client sends it.
struct Draft {
  std::string Kind{};
  std::string Slug{};
  std::string Title{};
  std::string Summary{};
  std::string Markdown{};
  // The kind's metadata in canonical form.
  std::string MetadataJSON{};
  // The item's revision as the caller last read it: 0 for a new item.
  std::int64_t Revision = 0;
};

// ErrUnknownKind unless kind is one of the four.
base::Result<void> CheckKind(std::string_view kind);

// ErrUnknownKind for a kind outside the four, ErrReservedAddress when "/" + the kind's
// address segment + "/" + slug + "/" is a page rendered at start-up.
base::Result<void> CheckAddress(const Stores& s, std::string_view kind, std::string_view slug);

// Metadata sent as JSON, decoded strictly as the kind's schema and encoded canonically;
// ErrInvalidMetadata otherwise.
base::Result<std::string> CanonicalMetadata(std::string_view kind, std::string_view json);

// The media keys a Markdown body names, in order of first use, each registered; an inline
// image must show an image. Any failure, a lookup's included, is ErrUnsafeMarkdown.
base::Result<std::vector<std::string>> MediaReferences(const Stores& s, const base::Context& ctx,
                                                       std::string_view markdown);

// The item with its current revision. ErrNotFound when there is none or the identifier
// cannot name one; a storage failure comes back unchanged.
base::Result<persistence::ContentRecord> Find(const Stores& s, const base::Context& ctx, std::string_view id);

// Find, then ErrStale unless revision is the item's current revision.
base::Result<persistence::ContentRecord> Editable(const Stores& s, const base::Context& ctx, std::string_view id,
                                                  std::int64_t revision);

// Creates an item whose first revision is the draft, with the audit event "content.create",
// and returns its identifier. In order: the kind, the Markdown's media, the address, a
// revision of 0; then the identifiers, the time, and the store, which refuses the fields or
// a taken slug (ErrRefused).
base::Result<std::string> CreateDraft(const Stores& s, const base::Context& ctx, const Actor& actor, Draft draft,
                                      const base::Clock& clock, base::Random& random);

// Appends the draft as a new revision of item id, expecting draft.Revision to be current,
// with the audit event "content.revise"; a published item stays published. In order: the
// kind, the Markdown's media, the address; the item, which must exist (any failure to read
// it is ErrNotFound) and be of the draft's kind; then the time, the audit identifier and
// the store, which refuses a revision that is no longer current (ErrConflict), the fields
// or a taken slug (ErrRefused).
base::Result<void> ReviseDraft(const Stores& s, const base::Context& ctx, const Actor& actor, std::string_view id,
                               Draft draft, const base::Clock& clock, base::Random& random);

// ---- publication (transitions.cpp) ----

// A transition offered for an item: the target state and the label of its button.
struct Offer {
  std::string_view State;
  std::string_view Label;
};

// The transitions offered for an item in state whose current revision is in revisionState,
// in the order the editor shows them.
std::vector<Offer> OfferedTransitions(std::string_view state, std::string_view revisionState);

// The audit action and summary of a transition from state to target.
struct TransitionAudit {
  std::string_view Action;
  std::string_view Summary;
};
TransitionAudit AuditOfTransition(std::string_view state, std::string_view target);

// A transition as a caller asks for it; the identifier and the state are trimmed.
struct TransitionRequest {
  std::string ContentID{};
  std::int64_t Revision = 0;
  std::string State{};
};

// Moves the item to the requested state by appending a copy of its current revision, with
// the audit event of the transition. In order: the item (any failure to read it is
// ErrNotFound), its current revision (ErrStale), the transition offered
// (ErrTransitionUnavailable); then the time, the audit identifier and the store, which
// refuses a revision that is no longer current (ErrConflict) and a transition or slug it
// does not allow (ErrTransitionUnavailable).
base::Result<void> Transition(const Stores& s, const base::Context& ctx, const Actor& actor,
                              const TransitionRequest& request, const base::Clock& clock, base::Random& random);

}  // namespace tavermoss::editorial
