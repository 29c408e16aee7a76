// Publication transitions of content items as the back office's publication controls and the
// editing API answer them: both post the same JSON and get the same replies. The rules are
// the editorial package's.
#pragma once

#include "base/http/request.h"
#include "base/http/response.h"
#include "internal/editorial/editorial.h"
#include "internal/site/pages_admin.h"
#include "internal/web/kit.h"

#include <string_view>
#include <vector>

namespace tavermoss::web {

// The transitions offered for an item in state whose current revision is in
// revisionState, as the editor's buttons, in the order it shows them.
std::vector<site::ContentTransitionView> contentTransitions(std::string_view state, std::string_view revisionState);

// Reads the JSON body {content_id, revision, state} and makes the transition as
// actorUserID; answers every case with a JSON reply (204 without a body on success). The
// audit summary names the editing key when the request context carries one. Callers have
// authorized the actor for publishing.
void saveContentTransition(const RequestKit& kit, const editorial::Stores& stores, http::ResponseWriter& w,
                           const http::Request& r, std::string_view actorUserID);

}  // namespace tavermoss::web
