/*
 * Checks paths and writes files that only their owner may read. cleanAbsolute accepts "/" or a
 * path starting with "/" whose segments are all non-empty and neither "." nor "..", with no
 * trailing slash and no NUL. A PrivateFile is Reserved first, creating the path anew; Write, Sync
 * and Close then act on that descriptor. The destructor closes any descriptor still open and
 * unlinks a file it created unless kept_ is set.
 */
#include "cmd/tavermoss/private_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavermoss {
namespace {

// The text of the last failed system call on path, as "op path: reason".
base::Error systemError(std::string_view op, std::string_view path, int err) {
  return base::NewError(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

}  // namespace

bool cleanAbsolute(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  std::string_view rest = path.substr(1);
  // Example: "/a//b" yields the segment "a", then an empty one, so it returns false; "/a/b"
  // returns true when no slash remains.
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

PrivateFile::~PrivateFile() {
  if (fd_ >= 0) (void)::close(fd_);
  if (created_ && !kept_) (void)::unlink(path_.c_str());
}

base::Result<void> PrivateFile::Reserve(const std::string& path) {
  path_ = path;
  // O_EXCL fails on any existing file, and O_NOFOLLOW refuses a symlink as the last component;
  // created_ is set only on success, so a failed Reserve never unlinks a file it did not create.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return systemError("open", path, errno);
  created_ = true;
  return base::Ok();
}

base::Result<void> PrivateFile::Protect() {
  if (::fchmod(fd_, 0600) != 0) return systemError("chmod", path_, errno);
  return base::Ok();
}

base::Result<void> PrivateFile::Write(std::string_view text) {
  if (write_) return write_(fd_, text);
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path_, errno);
    }
    // A short write advances the view and loops until all the text is written; EINTR retries.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

base::Result<void> PrivateFile::Sync() {
  if (::fsync(fd_) != 0) return systemError("sync", path_, errno);
  return base::Ok();
}

base::Result<void> PrivateFile::Close() {
  // fd_ is set to -1 first, so the destructor never closes this descriptor again, even when close
  // fails.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return systemError("close", path_, errno);
  return base::Ok();
}

}  // namespace tavermoss
