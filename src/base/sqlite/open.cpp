#include "base/sqlite/open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tavermoss::base::sqlite {

namespace {

Error systemError(std::string op, std::string path, int code) {
  std::string text = path.empty() ? fmt::format("{}: {}", op, std::generic_category().message(code))
                                  : fmt::format("{} {}: {}", op, path, std::generic_category().message(code));
  return Error::WithPayload(std::move(text), SystemError{std::move(op), std::move(path), code});
}

OpenFailure fail(OpenFailureKind kind, Error cause) { return OpenFailure{kind, std::move(cause)}; }

std::string parentOf(const std::string& clean) {
  const auto slash = clean.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return clean.substr(0, slash);
}

std::string describe(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  return "not a regular file";
}

// Closes fd on every way out of the examination of an existing file.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The path the rules allow, or why not.
boost::system::result<std::string, OpenFailure> checkPath(std::string_view path, PathRule rule) {
  if (path.find('\0') != std::string_view::npos) {
    return fail(OpenFailureKind::Path, Error::New("sqlite: database path contains a NUL byte"));
  }
  if (rule == PathRule::Resolve) {
    std::string joined(path);
    if (joined.empty() || joined.front() != '/') {
      std::error_code ec;
      const auto cwd = std::filesystem::current_path(ec);
      if (ec) return fail(OpenFailureKind::Path, systemError("getcwd", "", ec.value()));
      joined = cwd.string() + "/" + joined;
    }
    return CleanPath(joined);
  }
  if (path.empty() || path.front() != '/' || CleanPath(path) != path) {
    return fail(OpenFailureKind::Path,
                Error::New(fmt::format("sqlite: database path \"{}\" is not clean and absolute", std::string(path))));
  }
  return std::string(path);
}

// The parent must be a real directory: a symbolic link there would let whoever controls
// the link move the database elsewhere.
std::optional<OpenFailure> checkParent(const std::string& path) {
  const std::string parent = parentOf(path);
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0) return fail(OpenFailureKind::Parent, systemError("lstat", parent, errno));
  if (!S_ISDIR(st.st_mode)) {
    return fail(OpenFailureKind::Parent, Error::New(fmt::format("sqlite: {} is {}", parent, describe(st.st_mode))));
  }
  return std::nullopt;
}

std::optional<OpenFailure> createFile(const std::string& path) {
  // O_EXCL: a file (or link) that appears meanwhile makes this fail rather than be taken over.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(OpenFailureKind::Create, systemError("open", path, errno));
  // Exactly 0600 whatever the process's umask: narrower would lock the owner out.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(OpenFailureKind::Create, systemError("fchmod", path, err));
  }
  if (::close(fd) != 0) return fail(OpenFailureKind::Create, systemError("close", path, errno));
  return std::nullopt;
}

std::optional<OpenFailure> checkExisting(const std::string& path, const struct stat& seen, bool secure) {
  if (!S_ISREG(seen.st_mode)) {
    return fail(OpenFailureKind::NotRegular, Error::New(fmt::format("sqlite: {} is {}", path, describe(seen.st_mode))));
  }
  // Look again through a descriptor that cannot follow a link, and make sure it is the file
  // examined above, then change the mode on that very file. The descriptor is a path
  // descriptor: closing any other descriptor of the file would drop every lock this
  // process holds on it, those of connections already open included, and another process
  // could then take the database as its own and reset its write-ahead log.
  Descriptor fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fail(OpenFailureKind::Examine, systemError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(OpenFailureKind::Examine, systemError("fstat", path, errno));
  if (S_ISLNK(st.st_mode)) {
    return fail(OpenFailureKind::NotRegular, Error::New(fmt::format("sqlite: {} is a symbolic link", path)));
  }
  if (!S_ISREG(st.st_mode) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
    return fail(OpenFailureKind::NotRegular,
                Error::New(fmt::format("sqlite: {} changed while it was being examined", path)));
  }
  // A path descriptor takes no fchmod; its entry under /proc/self/fd names the same file.
  if (secure && (st.st_mode & 07777) != 0600 && ::chmod(fmt::format("/proc/self/fd/{}", fd.get()).c_str(), 0600) != 0) {
    return fail(OpenFailureKind::Secure, systemError("chmod", path, errno));
  }
  return std::nullopt;
}

}  // namespace

void throw_exception_from_error(const OpenFailure& f, const boost::source_location& loc) {
  std::fprintf(stderr, "fatal: value of a failed database open taken at %s:%u: %s\n", loc.file_name(),
               static_cast<unsigned>(loc.line()), f.cause.Message().c_str());
  std::abort();
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view element = path.substr(i, j - i);
    i = j + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(element);
      }
      continue;
    }
    parts.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

OpenResult OpenDatabase(std::string_view rawPath, const OpenOptions& options) {
  auto checked = checkPath(rawPath, options.path);
  if (!checked) return checked.error();
  const std::string path = std::move(*checked);

  if (options.checkParent) {
    if (auto failure = checkParent(path)) return *failure;
  }

  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) return fail(OpenFailureKind::Examine, systemError("lstat", path, err));
    if (!options.create) return fail(OpenFailureKind::Missing, systemError("lstat", path, err));
    if (auto failure = createFile(path)) return *failure;
  } else if (auto failure = checkExisting(path, st, options.secureExisting)) {
    return *failure;
  }

  auto pool = Pool::Open(path, options.pool);
  if (!pool) return fail(OpenFailureKind::Connect, pool.error());
  return std::move(*pool);
}

WordOpenFailure PrefixWording(std::string prefix) {
  return [prefix = std::move(prefix)](const OpenFailure& failure) -> Error {
    switch (failure.kind) {
      case OpenFailureKind::Path:
        return Error::WrapText(failure.cause, prefix + ": database path must be clean and absolute");
      case OpenFailureKind::Parent:
        return Error::WrapText(failure.cause, prefix + ": database parent must be an existing non-symlink directory");
      case OpenFailureKind::NotRegular:
        return Error::WrapText(failure.cause, prefix + ": database must be a regular file");
      case OpenFailureKind::Secure: return Wrap(failure.cause, prefix + ": secure database");
      case OpenFailureKind::Missing:
      case OpenFailureKind::Examine:
      case OpenFailureKind::Create:
      case OpenFailureKind::Connect: break;
    }
    return failure.cause;
  };
}

Result<Pool> OpenStore(std::string_view path, const OpenOptions& options, const WordOpenFailure& word,
                       std::optional<Context::Clock::duration> answerWithin) {
  auto opened = OpenDatabase(path, options);
  if (!opened) return word(opened.error());
  Pool pool = std::move(*opened);
  if (answerWithin) {
    // The wait is bounded here, whatever the caller's own context: opening happens at
    // start-up and in operator commands, where nothing else would end it.
    const Context ctx = Context::Background().WithTimeout(*answerWithin);
    if (auto pinged = pool.Ping(ctx); !pinged) {
      (void)pool.Close();
      return word(OpenFailure{OpenFailureKind::Connect, pinged.error()});
    }
  }
  return pool;
}

}  // namespace tavermoss::base::sqlite
