#include "web/medialocal/store.h"

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/random/random.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace tavermoss::medialocal {
namespace {

constexpr mode_t kDirectoryMode = 0750;
constexpr mode_t kObjectMode = 0640;
constexpr std::string_view kTemporaryPrefix = ".upload-";
// Random bytes in a temporary file's name, written as lower-case hexadecimal digits.
constexpr std::size_t kTemporaryRandomBytes = 12;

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

// Creates path and every missing directory above it. An existing directory, or a link to
// one, is taken as it is; anything else in the way is an error.
base::Result<void> makeDirectories(const std::string& path) {
  std::size_t next = 1;
  while (true) {
    const std::size_t slash = path.find('/', next);
    const std::string prefix = path.substr(0, slash);
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return base::io::SystemError("mkdir", prefix, ENOTDIR);
    } else if (errno != ENOENT) {
      return base::io::SystemError("stat", prefix, errno);
    } else if (::mkdir(prefix.c_str(), kDirectoryMode) != 0) {
      // Another process may have made it in between; what stands there now decides.
      const int err = errno;
      if (err != EEXIST || ::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return base::io::SystemError("mkdir", prefix, err);
      }
    }
    if (slash == std::string::npos) return base::Ok();
    next = slash + 1;
  }
}

std::string join(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

base::Time modTime(const struct stat& st) {
  return base::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

base::Error notDirectory() { return base::NewError("medialocal: storage directory must not be a symlink"); }

// Whether a real directory stands at path (false when nothing does); a symbolic link or
// anything else there is refused.
base::Result<bool> directoryExists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return base::io::SystemError("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) return notDirectory();
  return true;
}

struct Inspected {
  Object object;
  bool exists = false;
};

// What is at an object path: nothing, or a regular file described as an Object.
base::Result<Inspected> inspect(const std::string& path, std::string_view key, std::string_view mediaType) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Inspected{};
    return base::io::SystemError("lstat", path, errno);
  }
  if (!S_ISREG(st.st_mode)) return base::NewError("medialocal: existing object is not a regular file");
  return Inspected{Object{std::string(key), st.st_size, std::string(mediaType), modTime(st)}, true};
}

base::Result<Object> existingObject(const Inspected& found, std::size_t size) {
  if (found.object.Size != static_cast<std::int64_t>(size)) {
    return base::NewError("medialocal: existing digest has an unexpected size");
  }
  return found.object;
}

// The temporary file of one Put: closed and removed when it goes out of scope, however Put
// ends (after a successful link the object keeps its own name).
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() { Remove(); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  base::Result<void> Create() {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::io::SystemError("open", path_, errno);
    file_ = base::io::File(fd);
    created_ = true;
    return base::Ok();
  }
  base::io::File& File() { return file_; }
  const std::string& Path() const { return path_; }
  void Remove() {
    (void)file_.Close();
    if (created_) ::unlink(path_.c_str());
    created_ = false;
  }

 private:
  std::string path_;
  base::io::File file_;
  bool created_ = false;
};

base::Result<std::string> temporaryName() {
  auto suffix = base::Bytes(base::SystemRandom::Default(), kTemporaryRandomBytes);
  if (!suffix) return suffix.error();
  return std::string(kTemporaryPrefix) + base::encoding::EncodeHex(*suffix);
}

int linkRetrying(const std::string& from, const std::string& to) {
  for (;;) {
    if (::link(from.c_str(), to.c_str()) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool lowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A shard directory's name: the first two digits of the keys it holds.
bool shardName(std::string_view name) { return name.size() == 2 && lowerHex(name); }

// A name Put gives its temporary files, and nothing else.
bool temporaryFileName(std::string_view name) {
  return name.size() == kTemporaryPrefix.size() + 2 * kTemporaryRandomBytes && name.starts_with(kTemporaryPrefix) &&
         lowerHex(name.substr(kTemporaryPrefix.size()));
}

// What a sweep of leftover temporary files did: how many it removed, and the first thing
// that stopped it looking somewhere (it goes on with the rest).
struct Swept {
  int removed = 0;
  std::optional<base::Error> failure;
  void fail(base::Error err) {
    if (!failure) failure = std::move(err);
  }
};

// Removes, from one shard directory, the temporary files last written before cutoff.
// Entries are looked at and removed relative to the open directory, without following a
// symbolic link, so nothing outside it can be reached through a name in it.
void sweepShard(int shardFd, const std::string& path, base::Time cutoff, Swept& swept) {
  DIR* dir = ::fdopendir(shardFd);
  if (dir == nullptr) {
    swept.fail(base::io::SystemError("opendir", path, errno));
    ::close(shardFd);
    return;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) swept.fail(base::io::SystemError("readdir", path, errno));
      break;
    }
    const std::string_view name(entry->d_name);
    if (!temporaryFileName(name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) swept.fail(base::io::SystemError("lstat", join(path, name), errno));
      continue;
    }
    if (!S_ISREG(st.st_mode) || modTime(st) >= cutoff) continue;
    if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) {
      ++swept.removed;
    } else if (errno != ENOENT) {  // gone already: another process swept it
      swept.fail(base::io::SystemError("unlink", join(path, name), errno));
    }
  }
  ::closedir(dir);
}

// Removes the temporary files that uploads cut short by the end of their process (a crash,
// a kill) left in the shard directories under root. Only regular files named as Put names
// them and last written before cutoff; anything a symbolic link points at, and anything
// outside the shard directories, is left alone.
Swept sweepLeftovers(const std::string& root, base::Time cutoff) {
  Swept swept;
  const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (rootFd < 0) {
    swept.fail(base::io::SystemError("open", root, errno));
    return swept;
  }
  DIR* dir = ::fdopendir(rootFd);
  if (dir == nullptr) {
    swept.fail(base::io::SystemError("opendir", root, errno));
    ::close(rootFd);
    return swept;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) swept.fail(base::io::SystemError("readdir", root, errno));
      break;
    }
    if (!shardName(entry->d_name)) continue;
    // A symbolic link or anything but a directory under a shard's name is no shard.
    const int shardFd =
        ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (shardFd < 0) {
      if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
        swept.fail(base::io::SystemError("open", join(root, entry->d_name), errno));
      }
      continue;
    }
    sweepShard(shardFd, join(root, entry->d_name), cutoff, swept);
  }
  ::closedir(dir);
  return swept;
}

}  // namespace

base::Result<std::unique_ptr<Store>> OpenWithOptions(std::string_view root, const base::Clock* clock, Options options) {
  if (!cleanAbsolute(root)) return base::NewError("medialocal: root must be a clean absolute path");
  const std::string path(root);
  if (path != "/") {
    if (auto made = makeDirectories(path); !made) return base::Wrap(made.error(), "medialocal: create directory");
  }

  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Wrap(base::io::SystemError("lstat", path, errno), "medialocal: create directory");
  }
  if (S_ISLNK(st.st_mode)) return base::NewError("medialocal: storage directory must not be a symlink");
  if (!S_ISDIR(st.st_mode))
    return base::Wrap(base::io::SystemError("mkdir", path, ENOTDIR), "medialocal: create directory");

  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return base::Wrap(base::io::SystemError("realpath", path, errno), "medialocal: resolve root");
  }
  const base::Clock& c = clock != nullptr ? *clock : base::SystemClock::Default();
  std::string resolvedRoot(resolved);

  // Housekeeping only: a sweep that cannot look somewhere leaves a file behind, which
  // harms nothing, so it is reported and the store opens all the same.
  const Swept swept = sweepLeftovers(resolvedRoot, c.Now() - kLeftoverAge);
  if (swept.removed > 0) {
    options.Log.Info("media store removed leftover temporary files",
                     {{"root", resolvedRoot}, {"count", swept.removed}});
  }
  if (swept.failure) {
    options.Log.Warn("media store could not sweep leftover temporary files",
                     {{"root", resolvedRoot}, {"error", *swept.failure}});
  }
  return std::unique_ptr<Store>(new Store(std::move(resolvedRoot), c, std::move(options)));
}

base::Result<std::unique_ptr<Store>> Open(std::string_view root, const base::Clock* clock) {
  return OpenWithOptions(root, clock, {});
}

base::Result<void> Store::before(Step step, const std::string& path) const {
  if (options_.BeforeStep) return options_.BeforeStep(step, path);
  return base::Ok();
}

// A directory's entries (a link, a new shard) reach stable storage only when the directory
// itself is synced; syncing the file is not enough.
base::Result<void> Store::syncDirectory(const std::string& path) const {
  TM_TRY(before(Step::SyncDirectory, path));
  base::io::File dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.IsOpen()) return base::io::SystemError("open", path, errno);
  if (::fsync(dir.Fd()) != 0) return base::io::SystemError("fsync", path, errno);
  return dir.Close();
}

base::Result<void> Store::shard(const std::string& dir, bool create) const {
  if (TM_TRY(directoryExists(dir)) || !create) return base::Ok();
  if (::mkdir(dir.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
    return base::Wrap(base::io::SystemError("mkdir", dir, errno), "medialocal: create directory");
  }
  // Made here or by a concurrent Put a moment ago: either way the root's new entry may
  // not be on disk yet.
  if (!TM_TRY(directoryExists(dir))) {
    return base::Wrap(base::io::SystemError("mkdir", dir, ENOENT), "medialocal: create directory");
  }
  if (auto synced = syncDirectory(root_); !synced) {
    // Left standing, the shard would spare later uploads this sync; an empty one is made
    // again (and the root synced) by the next.
    ::rmdir(dir.c_str());
    return base::Wrap(synced.error(), "medialocal: sync directory");
  }
  return base::Ok();
}

base::Result<Object> Store::Put(const base::Context& ctx, const media::Prepared& prepared) const {
  TM_TRY(ctx.Err());
  if (prepared.Body.empty()) return base::Error(media::ErrInvalid);
  const std::string key = prepared.Key();
  if (!media::ValidKey(key)) return base::Error(media::ErrInvalid);
  // Never file bytes under a name that is not their digest.
  auto digest = base::crypto::Sha256(prepared.Body);
  if (!digest || *digest != prepared.Digest) return base::Error(media::ErrInvalid);

  const std::string dir = join(root_, std::string_view(key).substr(0, 2));
  const std::string path = join(dir, key);
  TM_TRY(shard(dir, true));
  const Inspected found = TM_TRY(inspect(path, key, prepared.MediaType));
  if (found.exists) return existingObject(found, prepared.Body.size());

  auto name = temporaryName();
  if (!name) return base::Wrap(name.error(), "medialocal: create temporary object");
  TemporaryFile tmp(join(dir, *name));
  auto created = before(Step::CreateTemporary, tmp.Path());
  if (created) created = tmp.Create();
  if (!created) return base::Wrap(created.error(), "medialocal: create temporary object");

  auto written = [&]() -> base::Result<void> {
    const int fd = tmp.File().Fd();
    if (::fchmod(fd, kObjectMode) != 0) return base::io::SystemError("chmod", tmp.Path(), errno);
    TM_TRY(before(Step::Write, tmp.Path()));
    TM_TRY(tmp.File().WriteAll(prepared.Body));
    TM_TRY(before(Step::SyncFile, tmp.Path()));
    if (::fsync(fd) != 0) return base::io::SystemError("fsync", tmp.Path(), errno);
    return tmp.File().Close();
  }();
  if (!written) return base::Wrap(written.error(), "medialocal: write object");

  if (auto allowed = before(Step::Link, path); !allowed)
    return base::Wrap(allowed.error(), "medialocal: commit object");
  if (const int err = linkRetrying(tmp.Path(), path); err != 0) {
    const base::Error linkError = base::io::SystemError("link", path, err);
    if (err != EEXIST) return base::Wrap(linkError, "medialocal: commit object");
    // A concurrent upload of the same bytes linked first.
    const Inspected raced = TM_TRY(inspect(path, key, prepared.MediaType));
    if (!raced.exists || raced.object.Size != static_cast<std::int64_t>(prepared.Body.size())) {
      return base::Wrap(linkError, "medialocal: commit object");
    }
    tmp.Remove();
    if (auto synced = syncDirectory(dir); !synced) return base::Wrap(synced.error(), "medialocal: sync directory");
    return raced.object;
  }
  tmp.Remove();
  if (auto synced = syncDirectory(dir); !synced) return base::Wrap(synced.error(), "medialocal: sync directory");
  return Object{key, static_cast<std::int64_t>(prepared.Body.size()), prepared.MediaType, clock_.Now()};
}

base::Result<Opened> Store::Open(const base::Context& ctx, std::string_view key) const {
  TM_TRY(ctx.Err());
  if (!media::ValidKey(key)) return base::Error(media::ErrObjectNotFound);
  const std::string dir = join(root_, key.substr(0, 2));
  const std::string path = join(dir, key);
  if (!TM_TRY(directoryExists(dir))) return base::Error(media::ErrObjectNotFound);

  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) {
    if (errno == ENOENT) return base::Error(media::ErrObjectNotFound);
    return base::NewError("medialocal: object is not a regular file");
  }
  if (!S_ISREG(seen.st_mode)) return base::NewError("medialocal: object is not a regular file");

  // No link is followed, and a FIFO swapped in cannot make the open wait for a writer.
  base::io::File file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.IsOpen()) return base::io::SystemError("open", path, errno);
  auto opened = file.Stat();
  if (!opened || opened->st_dev != seen.st_dev || opened->st_ino != seen.st_ino) {
    return base::NewError("medialocal: object changed while opening");
  }
  Object info{std::string(key), opened->st_size, "", modTime(*opened)};
  return Opened{std::move(file), std::move(info)};
}

}  // namespace tavermoss::medialocal
