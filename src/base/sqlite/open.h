// Opening a store's database file safely. The file holds every account, session and
// order of the system, so it is only ever opened as a regular file reached without a
// symbolic link, readable by its owner alone (mode 0600), and every connection runs with
// the settings of Pool. Each store words its failures its own way, so what failed is
// reported as a kind plus the underlying cause, not as a finished message.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sqlite/pool.h"

#include <boost/system/result.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavermoss::base::sqlite {

// The payload of a failed system call on the database file (its errno).
struct SystemError {
  std::string op;  // "lstat", "open", "fchmod", ...
  std::string path;
  int code = 0;  // errno
};

enum class PathRule {
  // The path must be absolute and lexically clean: no ".", "..", empty ("//") or
  // trailing "/" element.
  RequireCleanAbsolute,
  // A relative path is taken against the working directory, and the result cleaned.
  Resolve,
};

struct OpenOptions {
  PathRule path = PathRule::RequireCleanAbsolute;
  // The parent directory must exist and be a directory, not a symbolic link.
  bool checkParent = false;
  // A missing file is created exclusively with mode 0600; otherwise it is a failure.
  bool create = false;
  // An existing file's mode is set to 0600.
  bool secureExisting = false;
  PoolOptions pool;
};

enum class OpenFailureKind {
  Path,        // not clean and absolute, holds a NUL byte, or could not be resolved
  Parent,      // parent missing, not a directory, or a symbolic link
  NotRegular,  // a symbolic link, directory or other non-regular file
  Missing,     // absent, and creation was not allowed
  Examine,     // its status could not be read for another reason than absence
  Create,      // the exclusive creation, or closing the new file, failed
  Secure,      // setting the existing file's mode to 0600 failed
  Connect,     // the pool could not be opened, a connection setting did not hold, or (OpenStore)
               // the database did not answer its first query
};

struct OpenFailure {
  OpenFailureKind kind = OpenFailureKind::Path;
  Error cause;  // the system or SQLite error, or a short description of the refusal
};

[[noreturn]] void throw_exception_from_error(const OpenFailure& f, const boost::source_location& loc);

using OpenResult = boost::system::result<Pool, OpenFailure>;

// Applies the file rules in order (path, parent, the file itself, creation or mode) and
// opens the pool on the file.
OpenResult OpenDatabase(std::string_view path, const OpenOptions& options);

// How a store words an open failure: the error its own Open returns for it.
using WordOpenFailure = std::function<Error(const OpenFailure&)>;

// The wording of a store whose file rules are all its own: a refused path, parent or file
// is "<prefix>: database path must be clean and absolute", "<prefix>: database parent must
// be an existing non-symlink directory" or "<prefix>: database must be a regular file"
// (the cause kept beneath), a failed mode change is "<prefix>: secure database: <cause>",
// and every other failure, the engine's and the system's, is the cause as it is.
WordOpenFailure PrefixWording(std::string prefix);

// A store's open: OpenDatabase with every failure worded by the store. With answerWithin,
// the database must then answer a first query within that time, so a store that cannot
// serve fails at its open rather than at its first request; that failure is worded as
// kind Connect and the pool is closed.
Result<Pool> OpenStore(std::string_view path, const OpenOptions& options, const WordOpenFailure& word,
                       std::optional<Context::Clock::duration> answerWithin = std::nullopt);

// Lexical cleaning: the shortest path naming the same file by text alone ("." and empty
// elements dropped, ".." removing the element before it, none above the root, no trailing
// "/"). An empty path cleans to ".".
std::string CleanPath(std::string_view path);

}  // namespace tavermoss::base::sqlite
