// What the operator commands share besides the private output file: their one result line,
// the superuser check, and closing the platform state on every way out.
#pragma once

#include "cmd/tavermoss/run.h"

#include <string_view>

#include <unistd.h>

namespace tavermoss {

inline void print(const Process& process, std::string_view line) {
  if (process.writeStdout) process.writeStdout(line);
}

// The operator's privilege on this machine (not a user of the site).
inline bool superuser(const Process& process) {
  const unsigned uid = process.effectiveUserID ? process.effectiveUserID() : static_cast<unsigned>(::geteuid());
  return uid == 0;
}

// Closes an opened platform state when the command leaves, however it leaves.
class StateCloser {
 public:
  explicit StateCloser(platform::State& state) : state_(state) {}
  StateCloser(const StateCloser&) = delete;
  StateCloser& operator=(const StateCloser&) = delete;
  ~StateCloser() { (void)state_.Close(); }

 private:
  platform::State& state_;
};

}  // namespace tavermoss
