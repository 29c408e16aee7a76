// The new private files through which the operator commands hand a secret (an enrollment
// link, an editing key) to the operator, never through the terminal: created exclusively,
// never through a symbolic link, with mode exactly 0600, and removed again on every way out
// that does not end in success, so a failure never leaves a stale or half-written secret.
#pragma once

#include "base/error/error.h"
#include "cmd/tavermoss/run.h"

#include <string>
#include <string_view>

namespace tavermoss {

// Absolute, without ".", ".." or empty elements and without a trailing "/".
bool cleanAbsolute(std::string_view path);

// The output file: created new and private, and removed again unless Keep was called.
class PrivateFile {
 public:
  // write, when set, replaces the write system call for Write.
  explicit PrivateFile(FileWriter write = {}) : write_(std::move(write)) {}
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  ~PrivateFile();

  // Creates the file, write-only, never through a symbolic link and never over an existing
  // file. Errors name the call and the path.
  base::Result<void> Reserve(const std::string& path);
  // Exactly 0600, whatever the creation mask took away.
  base::Result<void> Protect();
  // All of text, or an error.
  base::Result<void> Write(std::string_view text);
  base::Result<void> Sync();
  base::Result<void> Close();
  // The file stays when this object ends.
  void Keep() { kept_ = true; }

 private:
  FileWriter write_;
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  bool kept_ = false;
};

}  // namespace tavermoss
