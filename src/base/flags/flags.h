// Command-line flags with the grammar operators know from Go-style tools:
//   -name or --name            a switch (bool flag) set to true
//   -name=value, --name=value  any flag; a switch takes 1, 0, t, f, true, false (any of
//                              TRUE, True, FALSE, False, T, F)
//   -name value                a flag that is not a switch takes the next argument as is
// Parsing stops before the first argument that is not a flag (one not starting with "-", or
// a lone "-"), and after "--", which is dropped. What is left is Args().
//
// A set never prints anything: no usage text, no messages. Parse returns the first problem
// as an error whose text is the usual one:
//   bad flag syntax: ---x                      ("---x", "-=x", "--=x")
//   flag provided but not defined: -x
//   flag needs an argument: -x
//   invalid boolean value "v" for -x: parse error
//   invalid value "v" for flag -x: parse error   (value out of range, for a too large number)
// and -h, -help, --h or --help, when the set defines no such flag, return ErrHelp. Values
// are quoted with Go's %q rules (base::text::Quote).
#pragma once

#include "base/error/error.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavermoss::base::flags {

inline constexpr ErrorCode ErrHelp{"flag: help requested"};

enum class Kind { String, Bool, Int64, Duration };

// One defined flag. Owned by its FlagSet.
class Flag {
 public:
  const std::string& Name() const { return name_; }
  const std::string& Usage() const { return usage_; }
  Kind Type() const { return kind_; }
  // The default, written as a value would be given on the command line ("10s", "false").
  const std::string& DefValue() const { return defValue_; }
  // The current value, written the same way.
  std::string Value() const;

 private:
  friend class FlagSet;
  using Target = std::variant<std::string*, bool*, std::int64_t*, std::chrono::nanoseconds*>;
  using Storage = std::variant<std::monostate, std::string, bool, std::int64_t, std::chrono::nanoseconds>;

  Flag(std::string name, std::string usage, Kind kind)
      : name_(std::move(name)), usage_(std::move(usage)), kind_(kind) {}
  // Stores text as the value; the error is the value's own complaint ("parse error").
  Result<void> set(std::string_view text);

  std::string name_;
  std::string usage_;
  Kind kind_;
  std::string defValue_;
  Storage owned_;  // the value itself when the set owns it
  Target target_{};
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }

  // Define a flag bound to the caller's variable, which receives the default at once and
  // must outlive every Parse. Defining a name twice, or a name that is empty, starts with
  // "-" or contains "=", is a programming fault: the process stops with a message.
  void StringVar(std::string* p, std::string_view name, std::string def, std::string_view usage);
  void BoolVar(bool* p, std::string_view name, bool def, std::string_view usage);
  void Int64Var(std::int64_t* p, std::string_view name, std::int64_t def, std::string_view usage);
  void DurationVar(std::chrono::nanoseconds* p, std::string_view name, std::chrono::nanoseconds def,
                   std::string_view usage);

  // Define a flag whose value the set holds; the pointer is valid as long as the set.
  std::string* String(std::string_view name, std::string def, std::string_view usage);
  bool* Bool(std::string_view name, bool def, std::string_view usage);
  std::int64_t* Int64(std::string_view name, std::int64_t def, std::string_view usage);
  std::chrono::nanoseconds* Duration(std::string_view name, std::chrono::nanoseconds def, std::string_view usage);

  // Parses the arguments (without the program or sub-command name). Flags before the
  // failing one keep the values they were given.
  Result<void> Parse(std::span<const std::string> args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  bool Parsed() const { return parsed_; }
  // The flag of that name, or nullptr.
  const Flag* Lookup(std::string_view name) const;
  // Every flag given on the command line (each once), in name order.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  // Every defined flag, in name order.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

 private:
  Flag& define(std::string_view name, std::string_view usage, Kind kind);
  // One flag from args_[next_...]: true when a flag was consumed; false at the end of them.
  Result<bool> parseOne();

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> formal_;
  std::map<std::string, const Flag*, std::less<>> actual_;
  std::vector<std::string> args_;
  std::size_t next_ = 0;  // while parsing: the first argument not yet consumed
  bool parsed_ = false;
};

// The switch values: 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
Result<bool> ParseBool(std::string_view text);
// A signed 64-bit integer as a flag takes it: optional sign, then decimal, 0x/0X hex, 0b/0B
// binary, 0o/0O or a leading 0 for octal, with "_" allowed between digits. Errors are
// "parse error" and "value out of range".
Result<std::int64_t> ParseInt64(std::string_view text);

}  // namespace tavermoss::base::flags
