// What the drafts and the transitions share inside the package.
#pragma once

#include "internal/editorial/editorial.h"

#include <string>
#include <string_view>

namespace tavermoss::editorial {

// A refusal with identity code; its text keeps the cause's for whoever reads it.
base::Error refusal(const base::ErrorCode& code, const base::Error& cause);

// A new prefixed identifier from the random source; a failure keeps the source's text and
// carries code, which names the identifier that could not be made.
base::Result<std::string> newIdentifier(base::Random& random, std::string_view prefix, const base::ErrorCode& code);

// Whether the public address of an item of kind with slug is a page rendered at start-up.
bool addressReserved(const Stores& s, std::string_view kind, std::string_view slug);

}  // namespace tavermoss::editorial
