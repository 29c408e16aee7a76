/*
 * Turns the editorial package's offered transitions into the editor's button views, and carries
 * out a posted transition. It reads the bounded JSON body, calls editorial::Transition with the
 * actor built from the request context, and maps known refusals through a table to JSON errors.
 * Any other failure goes to the kit's internal-error reply.
 */
#include "internal/web/content_transitions.h"

#include "base/json/json.h"
#include "internal/web/editing.h"

#include <array>
#include <string>

namespace tavermoss::web {
namespace {

// Byte limit handed to readBoundedJSON for the transition body.
constexpr std::size_t kTransitionBodyBytes = 8192;

// The replies of a refused transition.
constexpr std::array kTransitionAnswers = {
    editingAnswer{&editorial::ErrNotFound, 404, "not_found", "Content not found."},
    editingAnswer{&editorial::ErrStale, 409, "revision_conflict",
                  "Content changed. Reload its current revision before publishing."},
    editingAnswer{&editorial::ErrTransitionUnavailable, 422, "invalid_transition",
                  "This publication transition is not available."},
    editingAnswer{&editorial::ErrConflict, 409, "revision_conflict", "Content changed. Reload before retrying."},
};

}  // namespace

std::vector<site::ContentTransitionView> contentTransitions(std::string_view state, std::string_view revisionState) {
  std::vector<site::ContentTransitionView> views;
  // Each offer's state and label are copied into owned strings, in the order OfferedTransitions
  // returns them.
  for (const editorial::Offer& offer : editorial::OfferedTransitions(state, revisionState)) {
    views.push_back({.State = std::string(offer.State), .Label = std::string(offer.Label)});
  }
  return views;
}

void saveContentTransition(const RequestKit& kit, const editorial::Stores& stores, http::ResponseWriter& w,
                           const http::Request& r, std::string_view actorUserID) {
  editorial::TransitionRequest in;
  auto read = readBoundedJSON(r, kTransitionBodyBytes, [&](base::json::ObjectReader& o) {
    o.String("content_id", in.ContentID).Int("revision", in.Revision).String("state", in.State);
  });
  // Every read failure gets the same 400 with no detail of which field failed.
  if (!read) {
    editingError(w, 400, "invalid_input", "The publication fields are invalid.");
    return;
  }
  auto done = editorial::Transition(stores, r.Context(), editingActor(kit, r.Context(), actorUserID), in, kit.clock(),
                                    kit.random());
  if (!done) {
    // The table is tried top to bottom. ErrStale and ErrConflict both answer 409
    // "revision_conflict", with different messages.
    if (answerEditingError(w, done.error(), kTransitionAnswers)) return;
    // Unmatched errors go to internalError. Its label separates a failure to create a new audit
    // identifier from any other save failure.
    kit.internalError(
        w, done.error(),
        done.error().Is(editorial::ErrAuditIdentifier) ? "new audit identifier" : "save content transition");
    return;
  }
  // Success carries no body, and no-store keeps the reply out of caches.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(204);
}

}  // namespace tavermoss::web
