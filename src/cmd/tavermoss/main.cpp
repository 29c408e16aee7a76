/*
 * Tunes the allocator, hands run every argument after the program name, and turns a failed result
 * into one line on standard error and exit status 1.
 */
#include "cmd/tavermoss/run.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  tavermoss::tuneAllocator();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto result = tavermoss::run(args, tavermoss::Process::Default());
  if (!result) {
    const std::string text = result.error().Message() + "\n";
    (void)std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
  return 0;
}
