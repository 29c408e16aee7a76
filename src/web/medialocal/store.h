// Local storage of media files: one directory on the server's disk, beside the database,
// that holds the uploaded files under names derived from their content. Open settles the
// directory once, at start-up (and for the migrate command, which creates it); the store
// keeps only that directory's resolved path and its clock, so it holds nothing to release
// and any number of threads may use it at once.
#pragma once

#include "base/clock/clock.h"
#include "base/error/error.h"

#include <memory>
#include <string>
#include <string_view>

namespace tavermoss::medialocal {

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The storage directory with every symbolic link above it resolved.
  const std::string& Root() const { return root_; }
  const base::Clock& Clock() const { return clock_; }

 private:
  friend base::Result<std::unique_ptr<Store>> Open(std::string_view root, const base::Clock* clock);
  Store(std::string root, const base::Clock& clock) : root_(std::move(root)), clock_(clock) {}

  std::string root_;
  const base::Clock& clock_;
};

// Opens the store on the directory root, which must be written as a clean absolute path
// (no ".", "..", repeated or trailing "/"). A missing directory is created, with any
// missing parents, with mode 0750 (less what the process's umask removes). The directory
// itself must not be a symbolic link, so the files cannot be moved elsewhere by swapping
// one in; links in the directories above it are resolved once here and the resolved path
// kept. A null clock means the system clock. Errors:
//   "medialocal: root must be a clean absolute path"
//   "medialocal: create directory: <cause>"
//   "medialocal: storage directory must not be a symlink"
//   "medialocal: resolve root: <cause>"
base::Result<std::unique_ptr<Store>> Open(std::string_view root, const base::Clock* clock = nullptr);

}  // namespace tavermoss::medialocal
