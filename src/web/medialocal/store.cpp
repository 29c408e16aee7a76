#include "web/medialocal/store.h"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>

namespace tavermoss::medialocal {
namespace {

constexpr mode_t kDirectoryMode = 0750;

// Absolute, with no empty, "." or ".." segment and no trailing "/" (the root "/" aside),
// and nothing the system calls below could not take.
bool cleanAbsolute(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return false;
  if (path == "/") return true;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

base::Error systemError(std::string_view op, const std::string& path, int err) {
  return base::NewError(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Creates path and every missing directory above it. An existing directory, or a link to
// one, is taken as it is; anything else in the way is an error.
base::Result<void> makeDirectories(const std::string& path) {
  std::size_t next = 1;
  while (true) {
    const std::size_t slash = path.find('/', next);
    const std::string prefix = path.substr(0, slash);
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return systemError("mkdir", prefix, ENOTDIR);
    } else if (errno != ENOENT) {
      return systemError("stat", prefix, errno);
    } else if (::mkdir(prefix.c_str(), kDirectoryMode) != 0) {
      // Another process may have made it in between; what stands there now decides.
      const int err = errno;
      if (err != EEXIST || ::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return systemError("mkdir", prefix, err);
      }
    }
    if (slash == std::string::npos) return base::Ok();
    next = slash + 1;
  }
}

}  // namespace

base::Result<std::unique_ptr<Store>> Open(std::string_view root, const base::Clock* clock) {
  if (!cleanAbsolute(root)) return base::NewError("medialocal: root must be a clean absolute path");
  const std::string path(root);
  if (path != "/") {
    if (auto made = makeDirectories(path); !made) return base::Wrap(made.error(), "medialocal: create directory");
  }

  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Wrap(systemError("lstat", path, errno), "medialocal: create directory");
  }
  if (S_ISLNK(st.st_mode)) return base::NewError("medialocal: storage directory must not be a symlink");
  if (!S_ISDIR(st.st_mode)) return base::Wrap(systemError("mkdir", path, ENOTDIR), "medialocal: create directory");

  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return base::Wrap(systemError("realpath", path, errno), "medialocal: resolve root");
  }
  const base::Clock& c = clock != nullptr ? *clock : base::SystemClock::Default();
  return std::unique_ptr<Store>(new Store(std::string(resolved), c));
}

}  // namespace tavermoss::medialocal
