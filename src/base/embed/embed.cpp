/*
 * Finds a path in a path-sorted table of embedded files by binary search, returning nullptr when
 * no entry matches exactly.
 */
#include "base/embed/embed.h"

#include <algorithm>

namespace tavermoss::base::embed {

const File* Find(std::span<const File> table, std::string_view path) {
  auto it =
      std::lower_bound(table.begin(), table.end(), path, [](const File& f, std::string_view p) { return f.path < p; });
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace tavermoss::base::embed
