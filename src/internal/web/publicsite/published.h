// What the public pages take from published items beyond their revisions' text: the lists
// of one kind, the views of project metadata, and the check of a policy's metadata against
// its address.
#pragma once

#include "base/error/error.h"
#include "internal/content/metadata.h"
#include "internal/site/public_views.h"

#include <string_view>
#include <vector>

namespace tavermoss::web::publicsite {

// A list of one kind for the landing page, an index page or the feed, and whether the
// store was read for it (when not, the list holds the compiled entries alone and cannot
// change before the next build).
template <class Entry>
struct publishedEntries {
  std::vector<Entry> entries{};
  bool fromStore = false;
};

// One view per fact or action of project metadata, copied in order.
std::vector<site::ProjectFactView> projectFactViews(const std::vector<content::ProjectFact>& facts);
std::vector<site::ProjectActionView> projectActionViews(const std::vector<content::ProjectAction>& actions);

// The metadata of a published policy, which must decode and name the policy of slug;
// either failure is an error with the given text (a decoding one also keeps its cause).
base::Result<content::PolicyMetadata> publishedPolicy(std::string_view json, std::string_view slug,
                                                      std::string_view failure);

}  // namespace tavermoss::web::publicsite
