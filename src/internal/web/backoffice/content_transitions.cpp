// Publication transitions: publishing an item's current revision, returning it to draft,
// archiving it and restoring an archived item as a draft. The editor's buttons and the
// editing API end in one routine; the store re-checks everything under its write lock.
#include "internal/web/backoffice/back_office.h"

#include "base/json/json.h"
#include "base/text/text.h"
#include "internal/persistence/store.h"
#include "internal/web/editing.h"

#include <string>
#include <utility>

namespace tavermoss::web::backoffice {
namespace {

// Byte limit handed to readBoundedJSON for the transition body; any failed read, whatever its
// cause, is answered 400 invalid_input before the item is looked up.
constexpr std::size_t kTransitionBodyBytes = 8192;

// Filled from the body members content_id, revision and state; a revision left at 0 can never pass
// validContentTransition, which refuses any revision at or below zero.
struct transitionInput {
  std::string contentID;
  std::int64_t revision = 0;
  std::string state;
};

// Exact comparison against the three states, so callers trim white space before asking; any other
// spelling, such as a capitalised state, is unknown.
bool knownState(std::string_view s) {
  return s == persistence::StateDraft || s == persistence::StatePublished || s == persistence::StateArchived;
}

}  // namespace

// Maps an item's state and the state of its current revision to the targets offered, each with its
// label; validContentTransition accepts only a target this list offers. Example: a published item
// whose current revision is a saved draft offers published, draft and archived, while one whose
// revision is itself published offers only draft and archived. An unrecognised state gets an empty
// list, so nothing can be done to such an item.
std::vector<site::ContentTransitionView> contentTransitions(std::string_view state, std::string_view revisionState) {
  if (state == persistence::StateDraft) {
    return {{"published", "Publish"}, {"archived", "Archive"}};
  }
  if (state == persistence::StatePublished) {
    // A saved draft over a published item can be published; the published revision itself
    // cannot be published again.
    if (revisionState == persistence::StateDraft) {
      return {{"published", "Publish draft"}, {"draft", "Unpublish"}, {"archived", "Archive"}};
    }
    return {{"draft", "Unpublish"}, {"archived", "Archive"}};
  }
  if (state == persistence::StateArchived) return {{"draft", "Restore draft"}};
  return {};
}

// The restore case must be tested before the fallback, since archived to draft would otherwise be
// recorded as an unpublish. Example: published to draft gives content.unpublish, archived to draft
// gives content.restore. Every target other than published or archived falls to the unpublish
// pair.
transitionAudit contentTransitionAudit(std::string_view state, std::string_view target) {
  if (state == persistence::StateArchived && target == persistence::StateDraft) {
    return {"content.restore", "Archived content restored as a draft"};
  }
  if (target == persistence::StatePublished) return {"content.publish", "Content revision published"};
  if (target == persistence::StateArchived) return {"content.archive", "Content archived"};
  return {"content.unpublish", "Content returned to draft"};
}

// Every path returns true, so the request counts as handled even when it is refused. A method
// other than POST is refused before any principal is looked up.
bool BackOffice::adminContentTransition(http::ResponseWriter& w, http::Request& r) {
  if (r.Method() != "POST") {
    kit_.methodNotAllowed(w, "POST");
    return true;
  }
  // Asks for the content.publish permission with the content-publish purpose; an empty result ends
  // the request here without writing anything further.
  const auto caller = routineContentMutationPrincipal(
      kit_, w, r, "content.publish", "content-publish",
      [this](http::ResponseWriter& rw, const http::Request& rr, std::string_view permission) {
        return contentPrincipal(kit_, rw, rr, permission, false);
      });
  if (!caller) return true;
  // This user ID goes into the audit event and into the store call as the one who made the change.
  saveContentTransition(w, r, caller->principal.User.ID);
  return true;
}

// Trims its own inputs, so it agrees with saveContentTransition whether or not the caller trimmed.
// It reads the item again and returns only a yes or a no, so its callers cannot tell which rule
// refused.
bool BackOffice::validContentTransition(const base::Context& ctx, std::string_view id, std::int64_t revision,
                                        std::string_view state) const {
  id = base::text::TrimSpace(id);
  state = base::text::TrimSpace(state);
  if (revision <= 0 || !knownState(state)) return false;
  auto item = kit_.platform()->AppStore->ContentByID(ctx, id);
  // Example: an item at revision 5 asked about revision 4 is refused. saveContentTransition has
  // already answered a stale revision with 409; this guards the item changing between the two
  // reads.
  if (!item || item->CurrentRevision != revision) return false;
  // The store would publish over a page the server renders at start-up; that page would
  // then never be reached, so it is refused here.
  if (state == persistence::StatePublished && contentPathReserved(item->Kind, item->Revision.Slug)) return false;
  // The target must be one the editor would be offered for the item as it stands now.
  for (const auto& offered : contentTransitions(item->State, item->Revision.State)) {
    if (offered.State == state) return true;
  }
  return false;
}

// The order of the checks decides the answer: a missing item gives 404 before a stale revision
// gives 409, and that comes before an unavailable transition gives 422. The response is written
// only after the store has made the change.
void BackOffice::saveContentTransition(http::ResponseWriter& w, const http::Request& r, std::string_view actorUserID) {
  transitionInput in;
  auto read = readBoundedJSON(r, kTransitionBodyBytes, [&](base::json::ObjectReader& o) {
    o.String("content_id", in.contentID).Int("revision", in.revision).String("state", in.state);
  });
  if (!read) {
    editingError(w, 400, "invalid_input", "The publication fields are invalid.");
    return;
  }
  // Trimmed here so that the lookup, the validity check and the store call all see the same
  // identifier and state.
  in.contentID = std::string(base::text::TrimSpace(in.contentID));
  in.state = std::string(base::text::TrimSpace(in.state));

  persistence::Store& store = *kit_.platform()->AppStore;
  // Whatever keeps the item from being read, a storage failure included, is "not found":
  // the caller learns nothing more about identifiers it may not know.
  auto item = store.ContentByID(r.Context(), in.contentID);
  if (!item) {
    editingError(w, 404, "not_found", "Content not found.");
    return;
  }
  // Example: the item is at revision 7 and the editor sends 6; the answer is a 409 asking for a
  // reload rather than a 422, so a stale editor is told why it failed.
  if (in.revision != item->CurrentRevision) {
    editingError(w, 409, "revision_conflict", "Content changed. Reload its current revision before publishing.");
    return;
  }
  if (!validContentTransition(r.Context(), in.contentID, in.revision, in.state)) {
    editingError(w, 422, "invalid_transition", "This publication transition is not available.");
    return;
  }

  const base::Time now = kit_.clock().Now();
  // The identifier is made before the store is touched; if it fails, the answer is 500 and nothing
  // has changed.
  auto auditID = kit_.randomOpaqueID("audit_");
  if (!auditID) {
    kit_.internalError(w, auditID.error(), "new audit identifier");
    return;
  }
  // The audit wording comes from the state read before the change, because contentTransitionAudit
  // needs the state the item is leaving.
  const transitionAudit audit = contentTransitionAudit(item->State, in.state);
  const persistence::AuditEvent event{.ID = std::move(*auditID),
                                      .OrganizationID = kit_.platform()->HomeOrganizationID,
                                      .ActorUserID = std::string(actorUserID),
                                      .Action = std::string(audit.action),
                                      .ResourceType = "content",
                                      .ResourceID = in.contentID,
                                      .Summary = editingAuditSummary(r.Context(), audit.summary),
                                      .CreatedAt = now};
  // The audit event goes to the store together with the change. Store errors map onto the same
  // answers as the web checks: a revision conflict gives 409, invalid content or a slug conflict
  // gives 422, and anything else gives 500.
  auto done = store.TransitionContent(r.Context(), in.contentID, in.revision, in.state, actorUserID, now, event);
  if (!done) {
    if (done.error().Is(persistence::ErrContentRevisionConflict)) {
      editingError(w, 409, "revision_conflict", "Content changed. Reload before retrying.");
    } else if (done.error().Is(persistence::ErrInvalidContent) || done.error().Is(persistence::ErrContentSlugConflict)) {
      editingError(w, 422, "invalid_transition", "This publication transition is not available.");
    } else {
      kit_.internalError(w, done.error(), "save content transition");
    }
    return;
  }
  // Success has no body; no-store keeps the answer out of caches.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(204);
}

}  // namespace tavermoss::web::backoffice
