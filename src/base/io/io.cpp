/*
 * Implements the byte streams: ReadAtMost pulls from any Reader in fixed chunks until a bound or
 * the end, StringReader serves a borrowed view by consuming its front, and File wraps a POSIX
 * descriptor. A File owns its descriptor: moving from it or closing it sets it to -1, and the
 * methods that act on it check that first. Each system call is retried while it fails with EINTR,
 * and any other failure becomes an error built by SystemError.
 */
#include "base/io/io.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <unistd.h>

namespace tavermoss::base::io {

Error SystemError(std::string_view op, std::string_view path, int err) {
  // Reads and writes pass an empty path, so their messages are just the operation and the system
  // text.
  if (path.empty()) return NewError(fmt::format("{}: {}", op, std::strerror(err)));
  return NewError(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

Result<std::string> ReadAtMost(Reader& r, std::size_t n) {
  std::string out;
  // Grow as the bytes arrive: n is a bound, not a size, and may be far above what comes.
  constexpr std::size_t kStep = 64 * 1024;
  const auto chunk = std::make_unique<char[]>(kStep);
  while (out.size() < n) {
    // The bound caps each request, so bytes past n stay in the stream; with n = 150001, after two
    // full 65536-byte reads the third asks for only 18929.
    const std::size_t room = std::min(kStep, n - out.size());
    auto got = r.Read(std::span<char>(chunk.get(), room));
    if (!got) return got.error();
    // Zero means the stream has ended, so a short stream returns what it had without an error.
    if (*got == 0) break;
    out.append(chunk.get(), *got);
  }
  return out;
}

Result<std::size_t> StringReader::Read(std::span<char> out) {
  const std::size_t n = std::min(out.size(), data_.size());
  std::memcpy(out.data(), data_.data(), n);
  // Dropping the copied prefix makes the next Read continue where this one stopped; an exhausted
  // view returns 0, the end of the stream.
  data_.remove_prefix(n);
  return n;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The self-move check keeps this from closing the very descriptor it is about to keep.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<std::size_t> File::Read(std::span<char> out) {
  if (fd_ < 0) return SystemError("read", "", EBADF);
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    // Zero is passed on as the end of the file, as Reader promises.
    if (n >= 0) return static_cast<std::size_t>(n);
    // Any other failure ends the read at once; only an interrupted call is tried again.
    if (errno != EINTR) return SystemError("read", "", errno);
  }
}

Result<std::size_t> File::ReadAt(std::span<char> out, std::uint64_t offset) const {
  if (fd_ < 0) return SystemError("pread", "", EBADF);
  for (;;) {
    const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return SystemError("pread", "", errno);
  }
}

Result<void> File::WriteAll(std::string_view data) {
  if (fd_ < 0) return SystemError("write", "", EBADF);
  while (!data.empty()) {
    // A write may take only part of the data, so the loop drops what was written and sends the
    // rest.
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", "", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Result<struct stat> File::Stat() const {
  struct stat st {};
  // A closed File reaches fstat with -1, which fails and is reported like any other failure.
  if (::fstat(fd_, &st) != 0) return SystemError("fstat", "", errno);
  return st;
}

Result<void> File::Close() {
  if (fd_ < 0) return Ok();
  const int fd = fd_;
  // Cleared before the call, so even a failed close leaves the File closed, and a second Close
  // returns Ok.
  fd_ = -1;
  // The descriptor is gone whatever close answers; retrying on EINTR could close another.
  if (::close(fd) != 0) return SystemError("close", "", errno);
  return Ok();
}

}  // namespace tavermoss::base::io
