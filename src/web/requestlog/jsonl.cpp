/*
 * Writes request log records as JSON lines to an output, and opens only regular files as that
 * output. WriteRecord validates and encodes a record outside the lock, then under the mutex
 * appends it to the pending buffer and writes it through at once. The first write failure is kept
 * as a sticky error that every later write returns. Close flushes what is left, closes the output
 * and joins all errors, and the destructor does the same silently. OpenJSONLWithOptions checks the
 * path and mode, opens without following links and confirms the descriptor is a regular file
 * before wrapping it.
 */
#include "web/requestlog/requestlog.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace tavermoss::requestlog {
namespace {

base::Error sysError(std::string_view op, std::string_view path, int err) {
  return base::NewError(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

base::Error notRegular() { return base::NewError("requestlog: JSONL destination must be a regular file"); }

// A path equal to its lexically cleaned form: absolute, no empty, "." or ".." element, no
// trailing "/" (except the root itself), and no NUL, which the system calls would cut at.
bool cleanAbsolute(std::string_view p) {
  if (p.empty() || p.front() != '/' || p.find('\0') != std::string_view::npos) return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  // Each pass takes the element between start and the next slash. Example: "/var//log" yields an
  // empty element and fails. Because the last character is not a slash, the final element is never
  // empty.
  std::size_t start = 1;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view elem = p.substr(start, end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    start = end + 1;
  }
  return true;
}

class FileOutput final : public Output {
 public:
  FileOutput(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileOutput() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // On return, written tells how many bytes went out even on failure, so the caller can drop
  // exactly those.
  base::Result<void> Write(std::string_view data, std::size_t& written) override {
    written = 0;
    if (fd_ < 0) return base::NewError(fmt::format("write {}: file already closed", path_));
    while (written < data.size()) {
      ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
      if (n < 0) {
        // An interrupted call wrote nothing and is simply repeated.
        if (errno == EINTR) continue;
        return sysError("write", path_, errno);
      }
      // A zero-byte write would loop forever, so it is reported as an I/O error.
      if (n == 0) return sysError("write", path_, EIO);
      written += static_cast<std::size_t>(n);
    }
    return base::Ok();
  }

  base::Result<void> Close() override {
    if (fd_ < 0) return base::NewError(fmt::format("close {}: file already closed", path_));
    // The descriptor is marked closed before close runs, so neither a second Close nor the
    // destructor touches it again.
    int fd = std::exchange(fd_, -1);
    // Linux releases the descriptor even when close reports an error, so it is never retried.
    if (::close(fd) != 0 && errno != EINTR) return sysError("close", path_, errno);
    return base::Ok();
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

JSONL::JSONL(std::unique_ptr<Output> out) : out_(std::move(out)) { pending_.reserve(kBufferSize); }

// Errors from the last flush and close are dropped here. Callers who need them call Close first,
// after which out_ is null and nothing runs.
JSONL::~JSONL() {
  std::lock_guard lock(mu_);
  if (out_) {
    (void)flushLocked();
    (void)out_->Close();
  }
}

// Only the written bytes are erased, so after a partial write the rest stays pending for Close to
// try again.
base::Result<void> JSONL::flushLocked() {
  if (pending_.empty()) return base::Ok();
  if (!out_) return base::NewError("requestlog: write on closed JSONL file");
  std::size_t written = 0;
  auto res = out_->Write(pending_, written);
  pending_.erase(0, written);
  return res;
}

base::Result<void> JSONL::WriteRecord(const base::Context& ctx, const Record& r) {
  // Cancellation, validation and encoding happen before the lock, so a bad record never changes
  // the buffer or the sticky error.
  TM_TRY(ctx.Err());
  TM_TRY(r.Validate());
  std::string line = TM_TRY(EncodeLine(r));

  std::lock_guard lock(mu_);
  // Once a write has failed, every later record is refused with the same error.
  if (sticky_) return *sticky_;
  pending_ += line;
  auto res = flushLocked();
  if (!res) {
    sticky_ = res.error();
    return res.error();
  }
  return base::Ok();
}

std::optional<base::Error> JSONL::Err() const {
  std::lock_guard lock(mu_);
  return sticky_;
}

base::Result<void> JSONL::Close() {
  std::lock_guard lock(mu_);
  // A second Close only reports the sticky error again.
  if (!out_) {
    if (sticky_) return *sticky_;
    return base::Ok();
  }
  std::vector<base::Error> errs;
  if (sticky_) errs.push_back(*sticky_);
  // The flush is tried even after a sticky error, giving leftover bytes one more chance.
  if (auto f = flushLocked(); !f) errs.push_back(f.error());
  if (auto c = out_->Close(); !c) errs.push_back(c.error());
  out_.reset();
  if (errs.empty()) return base::Ok();
  if (errs.size() == 1) return errs.front();
  return base::Error::Join(std::move(errs));
}

base::Result<std::unique_ptr<JSONL>> OpenJSONLWithOptions(std::string_view pathView, unsigned mode) {
  if (!cleanAbsolute(pathView)) return base::NewError("requestlog: JSONL path must be clean and absolute");
  // Mode 0 selects the default 0600.
  if (mode == 0) mode = 0600;
  if (mode != 0600 && mode != 0640) return base::NewError("requestlog: JSONL mode must be 0600 or 0640");
  const std::string path(pathView);

  struct stat st {};
  // A missing file is allowed and created by open; any other kind of existing entry, a symlink
  // included, is refused.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return notRegular();
  } else if (errno != ENOENT) {
    return sysError("lstat", path, errno);
  }

  // O_NOFOLLOW refuses a link put in place since the lstat; O_NONBLOCK keeps a FIFO put
  // there from blocking the open. The descriptor is then checked for what it really is.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  if (fd < 0) {
    // ELOOP is what O_NOFOLLOW gives for a symlink, so it gets the same not-regular error.
    if (errno == ELOOP) return notRegular();
    return sysError("open", path, errno);
  }
  // Wrapping the descriptor first means every early return below closes it through FileOutput's
  // destructor.
  auto out = std::make_unique<FileOutput>(fd, path);
  if (::fstat(fd, &st) != 0) return sysError("fstat", path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular();
  const int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking mode is cleared so that later writes block as usual.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return sysError("fcntl", path, errno);
  // fchmod sets the mode exactly, whatever the umask or an existing file's previous mode.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return sysError("chmod", path, errno);
  return std::make_unique<JSONL>(std::move(out));
}

}  // namespace tavermoss::requestlog
