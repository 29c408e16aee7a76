// Byte streams and open files: the one shape in which an upload, a stored object and a
// response body travel between packages, so none of them needs to be held whole in memory
// to be handed on.
#pragma once

#include "base/error/error.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace tavermoss::base::io {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to out.size() bytes into out. Zero only at the end of the stream (or for an
  // empty out); an error leaves the stream unusable.
  virtual Result<std::size_t> Read(std::span<char> out) = 0;
};

// Reads until n bytes or the end of r, whichever comes first.
Result<std::string> ReadAtMost(Reader& r, std::size_t n);

// A reader over bytes the caller keeps alive.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  Result<std::size_t> Read(std::span<char> out) override;

 private:
  std::string_view data_;
};

// An open file descriptor, closed when the File is destroyed. Reads go through the
// descriptor's own offset.
class File final : public Reader {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File() override;
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  Result<std::size_t> Read(std::span<char> out) override;
  // Reads at offset without moving the descriptor's offset.
  Result<std::size_t> ReadAt(std::span<char> out, std::uint64_t offset) const;
  // Writes all of data at the descriptor's offset.
  Result<void> WriteAll(std::string_view data);
  // The open file's own status (not a path's).
  Result<struct stat> Stat() const;
  // Closes now and reports what close says; a closed File closes nothing.
  Result<void> Close();

 private:
  int fd_ = -1;
};

// "<op> <path>: <system message>", the shape of every failed system call we report.
Error SystemError(std::string_view op, std::string_view path, int err);

}  // namespace tavermoss::base::io
