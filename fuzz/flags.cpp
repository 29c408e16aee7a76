// Command lines from arbitrary bytes (arguments separated by NUL): parsing never crashes,
// what is left over is a tail of the input, and it never starts with something that looks
// like a flag unless "--" stood right before it.
#include "base/flags/flags.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace flags = tavermoss::base::flags;
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(cur);

  flags::FlagSet set("fuzz");
  std::string s;
  bool b = false;
  set.StringVar(&s, "s", "default", "text");
  set.BoolVar(&b, "b", false, "switch");
  std::int64_t* n = set.Int64("n", 0, "number");
  std::chrono::nanoseconds* d = set.Duration("d", std::chrono::seconds(10), "duration");

  auto r = set.Parse(args);
  const auto& rest = set.Args();
  if (rest.size() > args.size()) std::abort();
  const size_t consumed = args.size() - rest.size();
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != args[consumed + i]) std::abort();
  }
  if (!r) {
    if (r.error().Message().empty()) std::abort();
    return 0;
  }
  if (!rest.empty() && rest[0].size() >= 2 && rest[0][0] == '-') {
    if (consumed == 0 || args[consumed - 1] != "--") std::abort();
  }
  // Every value reads back from its own text.
  if (flags::ParseInt64(std::to_string(*n)).value() != *n) std::abort();
  set.Visit([](const flags::Flag& f) { (void)f.Value(); });
  (void)d;
  return 0;
}
