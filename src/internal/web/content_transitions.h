// Publication transitions of content items: publishing the current revision, returning an
// item to draft, archiving it and restoring an archived item as a draft. The back office's
// publication controls and the editing API end in one routine; the store re-checks the
// item's revision and state under its write lock.
#pragma once

#include "base/context/context.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "internal/site/pages_admin.h"
#include "internal/web/kit.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace tavermoss::web {

// The transitions offered for an item in state whose current revision is in
// revisionState, in the order the editor shows their buttons.
std::vector<site::ContentTransitionView> contentTransitions(std::string_view state, std::string_view revisionState);

// The audit action and summary of a transition from state to target.
struct transitionAudit {
  std::string_view action;
  std::string_view summary;
};
transitionAudit contentTransitionAudit(std::string_view state, std::string_view target);

// Whether the item's current revision is revision and target is offered for it; publishing
// is never offered over a page rendered at start-up.
bool validContentTransition(const RequestKit& kit, const base::Context& ctx, std::string_view id,
                            std::int64_t revision, std::string_view target);

// Reads the JSON body {content_id, revision, state}, checks it against the stored item and
// appends the transition with its audit event, acting as actorUserID; answers every case
// with a JSON reply (204 without a body on success). The summary names the editing key
// when the request context carries one. Callers have authorized the actor for publishing.
void saveContentTransition(const RequestKit& kit, http::ResponseWriter& w, const http::Request& r,
                           std::string_view actorUserID);

}  // namespace tavermoss::web
