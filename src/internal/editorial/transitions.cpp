// Publication: an item changes its public state only by a transition, which appends a copy
// of its current revision in the new state. The store checks the revision and the state
// again under its write lock; the checks here decide what is offered and answer first.
#include "internal/editorial/editorial.h"
#include "internal/editorial/internal.h"

#include "base/text/text.h"

namespace tavermoss::editorial {
namespace {

bool knownState(std::string_view s) {
  return s == persistence::StateDraft || s == persistence::StatePublished || s == persistence::StateArchived;
}

// Whether target is offered for the item as read. Publishing is never offered over a page
// rendered at start-up: the store would publish it, and the page would never be reached.
bool offered(const Stores& s, const persistence::ContentRecord& item, std::string_view target) {
  if (!knownState(target)) return false;
  if (target == persistence::StatePublished && addressReserved(s, item.Kind, item.Revision.Slug)) return false;
  for (const Offer& offer : OfferedTransitions(item.State, item.Revision.State)) {
    if (offer.State == target) return true;
  }
  return false;
}

}  // namespace

std::vector<Offer> OfferedTransitions(std::string_view state, std::string_view revisionState) {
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

TransitionAudit AuditOfTransition(std::string_view state, std::string_view target) {
  if (state == persistence::StateArchived && target == persistence::StateDraft) {
    return {"content.restore", "Archived content restored as a draft"};
  }
  if (target == persistence::StatePublished) return {"content.publish", "Content revision published"};
  if (target == persistence::StateArchived) return {"content.archive", "Content archived"};
  return {"content.unpublish", "Content returned to draft"};
}

base::Result<void> Transition(const Stores& s, const base::Context& ctx, const Actor& actor,
                              const TransitionRequest& request, const base::Clock& clock, base::Random& random) {
  const std::string id(base::text::TrimSpace(request.ContentID));
  const std::string target(base::text::TrimSpace(request.State));
  // Whatever keeps the item from being read, a storage failure included, is "not found":
  // the caller learns nothing more about identifiers it may not know.
  auto item = s.App.ContentByID(ctx, id);
  if (!item) return refusal(ErrNotFound, item.error());
  if (request.Revision != item->CurrentRevision) return base::Error(ErrStale);
  if (request.Revision <= 0 || !offered(s, *item, target)) return base::Error(ErrTransitionUnavailable);

  const base::Time now = clock.Now();
  std::string auditID = TM_TRY(newIdentifier(random, "audit_", ErrAuditIdentifier));
  const TransitionAudit audit = AuditOfTransition(item->State, target);
  auto done = s.App.TransitionContent(ctx, id, request.Revision, target, actor.UserID, now,
                                      ContentAudit(std::move(auditID), actor, audit.Action, id, audit.Summary, now));
  if (!done) {
    if (done.error().Is(persistence::ErrContentRevisionConflict)) return refusal(ErrConflict, done.error());
    if (done.error().Is(persistence::ErrInvalidContent) || done.error().Is(persistence::ErrContentSlugConflict)) {
      return refusal(ErrTransitionUnavailable, done.error());
    }
    return done.error();
  }
  return base::Ok();
}

}  // namespace tavermoss::editorial
