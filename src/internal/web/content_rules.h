// The rules every writer of content applies, in the back office's editor and in the editing
// API alike: the media a body names must be registered (an image must show an image), and a
// published item must never take the address of a page the server renders at start-up.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "internal/persistence/store.h"

#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::web {

// The path segment of a kind's public pages: "projects" for project, "policies" for policy,
// the kind itself for news and writing.
std::string_view contentPathKind(std::string_view kind);

// Whether "/" + contentPathKind(kind) + "/" + slug + "/" is a page rendered at start-up.
bool contentPathReserved(std::string_view kind, std::string_view slug);

// The media keys a Markdown body names, in order of first use, each registered in the
// store. The renderer's refusal of the body, the registry's errors and an image that shows
// an object of another kind (persistence::ErrInvalidMedia) come back as errors.
base::Result<std::vector<std::string>> contentMediaReferences(persistence::Store& store, const base::Context& ctx,
                                                              std::string_view markdown);

}  // namespace tavermoss::web
