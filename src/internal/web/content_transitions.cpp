#include "internal/web/content_transitions.h"

#include "base/json/json.h"
#include "base/text/text.h"
#include "internal/persistence/store.h"
#include "internal/web/content_rules.h"
#include "internal/web/editing.h"

#include <string>
#include <utility>

namespace tavermoss::web {
namespace {

constexpr std::size_t kTransitionBodyBytes = 8192;

struct transitionInput {
  std::string contentID;
  std::int64_t revision = 0;
  std::string state;
};

bool knownState(std::string_view s) {
  return s == persistence::StateDraft || s == persistence::StatePublished || s == persistence::StateArchived;
}

}  // namespace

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

transitionAudit contentTransitionAudit(std::string_view state, std::string_view target) {
  if (state == persistence::StateArchived && target == persistence::StateDraft) {
    return {"content.restore", "Archived content restored as a draft"};
  }
  if (target == persistence::StatePublished) return {"content.publish", "Content revision published"};
  if (target == persistence::StateArchived) return {"content.archive", "Content archived"};
  return {"content.unpublish", "Content returned to draft"};
}

bool validContentTransition(const RequestKit& kit, const base::Context& ctx, std::string_view id,
                            std::int64_t revision, std::string_view state) {
  id = base::text::TrimSpace(id);
  state = base::text::TrimSpace(state);
  if (revision <= 0 || !knownState(state)) return false;
  auto item = kit.platform()->AppStore->ContentByID(ctx, id);
  if (!item || item->CurrentRevision != revision) return false;
  // The store would publish over a page the server renders at start-up; that page would
  // then never be reached, so it is refused here.
  if (state == persistence::StatePublished && contentPathReserved(item->Kind, item->Revision.Slug)) return false;
  for (const auto& offered : contentTransitions(item->State, item->Revision.State)) {
    if (offered.State == state) return true;
  }
  return false;
}

void saveContentTransition(const RequestKit& kit, http::ResponseWriter& w, const http::Request& r,
                           std::string_view actorUserID) {
  transitionInput in;
  auto read = readBoundedJSON(r, kTransitionBodyBytes, [&](base::json::ObjectReader& o) {
    o.String("content_id", in.contentID).Int("revision", in.revision).String("state", in.state);
  });
  if (!read) {
    editingError(w, 400, "invalid_input", "The publication fields are invalid.");
    return;
  }
  in.contentID = std::string(base::text::TrimSpace(in.contentID));
  in.state = std::string(base::text::TrimSpace(in.state));

  persistence::Store& store = *kit.platform()->AppStore;
  // Whatever keeps the item from being read, a storage failure included, is "not found":
  // the caller learns nothing more about identifiers it may not know.
  auto item = store.ContentByID(r.Context(), in.contentID);
  if (!item) {
    editingError(w, 404, "not_found", "Content not found.");
    return;
  }
  if (in.revision != item->CurrentRevision) {
    editingError(w, 409, "revision_conflict", "Content changed. Reload its current revision before publishing.");
    return;
  }
  if (!validContentTransition(kit, r.Context(), in.contentID, in.revision, in.state)) {
    editingError(w, 422, "invalid_transition", "This publication transition is not available.");
    return;
  }

  const base::Time now = kit.clock().Now();
  auto auditID = kit.randomOpaqueID("audit_");
  if (!auditID) {
    kit.internalError(w, auditID.error(), "new audit identifier");
    return;
  }
  const transitionAudit audit = contentTransitionAudit(item->State, in.state);
  const persistence::AuditEvent event{.ID = std::move(*auditID),
                                      .OrganizationID = kit.platform()->HomeOrganizationID,
                                      .ActorUserID = std::string(actorUserID),
                                      .Action = std::string(audit.action),
                                      .ResourceType = "content",
                                      .ResourceID = in.contentID,
                                      .Summary = editingAuditSummary(r.Context(), audit.summary),
                                      .CreatedAt = now};
  auto done = store.TransitionContent(r.Context(), in.contentID, in.revision, in.state, actorUserID, now, event);
  if (!done) {
    if (done.error().Is(persistence::ErrContentRevisionConflict)) {
      editingError(w, 409, "revision_conflict", "Content changed. Reload before retrying.");
    } else if (done.error().Is(persistence::ErrInvalidContent) || done.error().Is(persistence::ErrContentSlugConflict)) {
      editingError(w, 422, "invalid_transition", "This publication transition is not available.");
    } else {
      kit.internalError(w, done.error(), "save content transition");
    }
    return;
  }
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(204);
}

}  // namespace tavermoss::web
