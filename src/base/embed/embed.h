// Files compiled into the executable by tavermoss_embed() (cmake/embed.cmake).
#pragma once

#include <span>
#include <string_view>

namespace tavermoss::base::embed {

struct File {
  std::string_view path;  // relative to the embedded folder, with '/' separators
  std::string_view data;
};

// The file at path in a table, or nullptr. Tables are sorted by path.
const File* Find(std::span<const File> table, std::string_view path);

}  // namespace tavermoss::base::embed
