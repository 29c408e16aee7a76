// The Atom feed of the news list, written by hand in a fixed layout.
#pragma once

#include "base/error/error.h"
#include "internal/site/public_views.h"

#include <span>
#include <string>
#include <string_view>

namespace tavermoss::web::publicsite {

inline constexpr std::string_view kAtomNamespace = "http://www.w3.org/2005/Atom";

// The serialised Atom feed of a news list, newest first as given: identifiers and links
// under the canonical origin, every time the entry's date at noon UTC, the feed's updated
// time the first entry's. An empty list is refused ("web: news feed requires at least one
// entry").
base::Result<std::string> renderNewsFeed(std::span<const site::NewsEntry> entries);

}  // namespace tavermoss::web::publicsite
