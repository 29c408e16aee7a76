// Local storage of media files: one directory on the server's disk, beside the database,
// that holds the uploaded files under names derived from their content. Open settles the
// directory once, at start-up (and for the migrate command, which creates it); the store
// keeps only that directory's resolved path and its clock, so it holds nothing to release
// and any number of threads may use it at once.
//
// Layout: R/kk/K for the object with key K (64 lower-case hexadecimal digits, the SHA-256
// of its bytes) and kk its first two digits. Shard directories have mode 0750, objects
// 0640. An object is written as ".upload-<random>" in its shard, synced, and linked to its
// final name, so a reader sees it complete or not at all. Objects are never replaced or
// removed: a key names one byte sequence forever. A temporary file outlives its upload
// only when the process ends in the middle of one; Open removes such leftovers.
#pragma once

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/io/io.h"
#include "base/log/log.h"
#include "web/media/media.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavermoss::medialocal {

// One stored object.
struct Object {
  std::string Key;
  std::int64_t Size = 0;
  std::string MediaType;  // as given to Put; empty from Open, which cannot know it
  // For an object Put has just written, the store clock's time at the end of the write;
  // otherwise the file's modification time.
  base::Time ModTime{};
};

// An object opened for reading: the file and what it is.
struct Opened {
  base::io::File File;
  Object Info;
};

// How long a temporary file must have been left unwritten before Open takes it for the
// leftover of an upload cut short. An upload writes its file as soon as it makes it, which
// a running server does within its longest request time (15 s to read the request, 30 s
// to answer it), and removes it once the object is linked. The wide margin keeps the files
// of a running server's uploads safe (a slow disk's sync included) when another process,
// an operator command, opens the store beside it.
inline constexpr std::chrono::minutes kLeftoverAge{15};

// The file-system steps of Put, named for the test seam below.
enum class Step { CreateTemporary, Write, SyncFile, Link, SyncDirectory };

struct Options {
  // Called with each step of Put and the path it works on, just before the step; an error
  // fails the step as the system's own error would. For tests, which watch the steps (the
  // directory syncs, which leave no other trace) and make them fail. Empty: no seam.
  std::function<base::Result<void>(Step, const std::string& path)> BeforeStep;
  // Where Open reports the leftover temporary files it removed (Info, only when it removed
  // some) and a sweep it could not finish (Warn). Default: nowhere.
  base::log::Logger Log = base::log::Logger::Discard();
};

class Store;
base::Result<std::unique_ptr<Store>> OpenWithOptions(std::string_view root, const base::Clock* clock, Options options);

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The storage directory with every symbolic link above it resolved.
  const std::string& Root() const { return root_; }
  const base::Clock& Clock() const { return clock_; }

  // Stores the prepared body under its key, once: when an object of that key and size is
  // already there (an earlier upload, or a concurrent one that linked first), it is
  // returned and nothing is written. Before it returns, the object's directory entry is on
  // stable storage: the shard directory is synced after the link, and the root after a
  // shard is created. Errors: the context's error; media::ErrInvalid (empty body, key not
  // the body's digest); "medialocal: storage directory must not be a symlink";
  // "medialocal: create directory: <cause>"; "medialocal: existing digest has an
  // unexpected size" (the file is left as it is); "medialocal: existing object is not a
  // regular file"; "medialocal: create temporary object: <cause>"; "medialocal: write
  // object: <cause>"; "medialocal: commit object: <cause>"; "medialocal: sync directory:
  // <cause>". A failed Put leaves no temporary file and no partial object.
  base::Result<Object> Put(const base::Context& ctx, const media::Prepared& prepared) const;

  // Opens the object of key for reading, without following a symbolic link and without
  // blocking on whatever stands at its path. Errors: the context's error;
  // media::ErrObjectNotFound (invalid key, no shard, no object); "medialocal: storage
  // directory must not be a symlink"; "medialocal: object is not a regular file";
  // "medialocal: object changed while opening" (the path was swapped between look-up and
  // open); the open's own error.
  base::Result<Opened> Open(const base::Context& ctx, std::string_view key) const;

 private:
  friend base::Result<std::unique_ptr<Store>> OpenWithOptions(std::string_view root, const base::Clock* clock,
                                                              Options options);
  Store(std::string root, const base::Clock& clock, Options options)
      : root_(std::move(root)), clock_(clock), options_(std::move(options)) {}

  base::Result<void> before(Step step, const std::string& path) const;
  base::Result<void> syncDirectory(const std::string& path) const;
  // Checks the shard directory; with create, makes it when missing (syncing the root).
  base::Result<void> shard(const std::string& dir, bool create) const;

  std::string root_;
  const base::Clock& clock_;
  Options options_;
};

// Opens the store on the directory root, which must be written as a clean absolute path
// (no ".", "..", repeated or trailing "/"). A missing directory is created, with any
// missing parents, with mode 0750 (less what the process's umask removes). The directory
// itself must not be a symbolic link, so the files cannot be moved elsewhere by swapping
// one in; links in the directories above it are resolved once here and the resolved path
// kept. A null clock means the system clock. Then the leftovers of uploads cut short are
// removed: in the shard directories only, the regular files named as Put names its
// temporary files and last written more than kLeftoverAge before the clock's now, never
// through a symbolic link. What the sweep cannot read or remove stays and is reported, and
// the store opens all the same. Errors:
//   "medialocal: root must be a clean absolute path"
//   "medialocal: create directory: <cause>"
//   "medialocal: storage directory must not be a symlink"
//   "medialocal: resolve root: <cause>"
base::Result<std::unique_ptr<Store>> Open(std::string_view root, const base::Clock* clock = nullptr);

}  // namespace tavermoss::medialocal
