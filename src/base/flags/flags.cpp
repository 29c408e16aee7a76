/*
 * Parses command-line flags into typed variables, and the boolean and integer text those flags
 * accept. A FlagSet keeps every defined Flag by name in formal_, and each Flag points through
 * target_ either at a caller's variable or at its own owned_ storage. Parse copies the arguments
 * and calls parseOne until it reports the end of the flags or an error; parseOne records each flag
 * it sets in actual_. Flag::set converts text with ParseBool, ParseInt64 or the duration parser,
 * and ParseInt64 rests on parseUnsigned. Definition mistakes abort through fault.
 */
#include "base/flags/flags.h"

#include "base/duration/duration.h"
#include "base/text/text.h"

#include <cstdio>
#include <cstdlib>

namespace tavermoss::base::flags {
namespace {

Error parseError() { return NewError("parse error"); }
Error rangeError() { return NewError("value out of range"); }

// Setting the bit that separates 'X' from 'x' lowercases an ASCII letter; digits already have that
// bit set and stay as they are.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Whether "_" separates digits only: never first, last or doubled, and never next to the
// base prefix's letter from the wrong side (the prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // A 0b, 0o or 0x prefix counts as a digit, so "0x_1f" passes while "0x_" fails at the end; a
  // bare leading 0 is an ordinary digit, as in "0_7".
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // An underscore must follow a digit or the prefix, so "_1" and "1__0" fail here.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "1_", fails here.
  return saw != '_';
}

struct Unsigned {
  std::uint64_t value = 0;
  bool syntax = false;
  bool range = false;
};

// Digits with the base taken from the prefix; the magnitude may reach 2^64 - 1.
Unsigned parseUnsigned(std::string_view s) {
  Unsigned r;
  if (s.empty()) {
    r.syntax = true;
    return r;
  }
  const std::string_view s0 = s;
  unsigned base = 10;
  // A letter after the 0 picks the base only when a digit can follow it (size 3 or more).
  // Otherwise the 0 alone means octal, so "0x" fails on 'x' and "08" fails on 8.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Any n at or above this would overflow n * base. With 20 nines, n already holds 19 nines when
  // the last digit arrives, which is past the base-10 cutoff, so range is reported before any
  // later character is read.
  const std::uint64_t cutoff = UINT64_MAX / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      r.syntax = true;
      return r;
    }
    if (d >= base) {
      r.syntax = true;
      return r;
    }
    // Overflow is reported at once, before the rest is looked at.
    if (n >= cutoff) {
      r.range = true;
      return r;
    }
    n *= base;
    const std::uint64_t n1 = n + d;
    // After the cutoff check the multiplication cannot wrap; only adding the digit still can, and
    // this catches it.
    if (n1 < n) {
      r.range = true;
      return r;
    }
    n = n1;
  }
  // Underscore placement is checked on the whole text, prefix included, and only after all the
  // digits have parsed.
  if (underscores && !underscoreOK(s0)) {
    r.syntax = true;
    return r;
  }
  r.value = n;
  return r;
}

[[noreturn]] void fault(const std::string& set, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", set.c_str(), message.c_str());
  std::abort();
}

}  // namespace

Result<bool> ParseBool(std::string_view text) {
  // Only these exact spellings match, with no trimming and no other case mixes, so " true" and
  // "tRUE" fail.
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") {
    return false;
  }
  return parseError();
}

Result<std::int64_t> ParseInt64(std::string_view text) {
  if (text.empty()) return parseError();
  bool neg = false;
  std::string_view s = text;
  // Only one sign is stripped; a second one, as in "+-1", reaches parseUnsigned and is a syntax
  // error.
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const Unsigned u = parseUnsigned(s);
  if (u.syntax) return parseError();
  if (u.range) return rangeError();
  // The magnitude limit is 2^63 - 1 for positive values and 2^63 for negative ones, so the
  // negative side reaches INT64_MIN.
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  if (!neg && u.value >= kCutoff) return rangeError();
  if (neg && u.value > kCutoff) return rangeError();
  // Negating in unsigned arithmetic wraps modulo 2^64, so a magnitude of 2^63 becomes INT64_MIN
  // without signed overflow.
  return neg ? static_cast<std::int64_t>(0 - u.value) : static_cast<std::int64_t>(u.value);
}

std::string Flag::Value() const {
  return std::visit(
      [](auto* p) -> std::string {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return *p;
        } else if constexpr (std::is_same_v<T, bool>) {
          return *p ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(*p);
        } else {
          return duration::Format(*p);
        }
      },
      target_);
}

Result<void> Flag::set(std::string_view text) {
  switch (kind_) {
    case Kind::String: *std::get<std::string*>(target_) = std::string(text); return Ok();
    case Kind::Bool: {
      auto v = ParseBool(text);
      if (!v) return v.error();
      *std::get<bool*>(target_) = *v;
      return Ok();
    }
    case Kind::Int64: {
      auto v = ParseInt64(text);
      if (!v) return v.error();
      *std::get<std::int64_t*>(target_) = *v;
      return Ok();
    }
    case Kind::Duration: {
      // The duration's own message is not passed on, as with every other value.
      auto v = duration::Parse(text);
      if (!v) return parseError();
      *std::get<std::chrono::nanoseconds*>(target_) = *v;
      return Ok();
    }
  }
  return parseError();
}

Flag& FlagSet::define(std::string_view name, std::string_view usage, Kind kind) {
  if (name.empty()) fault(name_, "flag with an empty name");
  if (name[0] == '-') fault(name_, "flag \"" + std::string(name) + "\" begins with -");
  if (name.find('=') != std::string_view::npos) fault(name_, "flag \"" + std::string(name) + "\" contains =");
  if (formal_.find(name) != formal_.end()) fault(name_, "flag redefined: " + std::string(name));
  // The Flag sits behind a unique_ptr, so the returned reference and any pointer into owned_ stay
  // valid as the map grows.
  auto flag = std::unique_ptr<Flag>(new Flag(std::string(name), std::string(usage), kind));
  Flag& ref = *flag;
  formal_.emplace(std::string(name), std::move(flag));
  return ref;
}

void FlagSet::StringVar(std::string* p, std::string_view name, std::string def, std::string_view usage) {
  Flag& f = define(name, usage, Kind::String);
  // defValue_ copies def before def is moved into the caller's variable.
  f.defValue_ = def;
  *p = std::move(def);
  f.target_ = p;
}

void FlagSet::BoolVar(bool* p, std::string_view name, bool def, std::string_view usage) {
  Flag& f = define(name, usage, Kind::Bool);
  f.defValue_ = def ? "true" : "false";
  *p = def;
  f.target_ = p;
}

void FlagSet::Int64Var(std::int64_t* p, std::string_view name, std::int64_t def, std::string_view usage) {
  Flag& f = define(name, usage, Kind::Int64);
  f.defValue_ = std::to_string(def);
  *p = def;
  f.target_ = p;
}

void FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string_view name, std::chrono::nanoseconds def,
                          std::string_view usage) {
  Flag& f = define(name, usage, Kind::Duration);
  f.defValue_ = duration::Format(def);
  *p = def;
  f.target_ = p;
}

std::string* FlagSet::String(std::string_view name, std::string def, std::string_view usage) {
  Flag& f = define(name, usage, Kind::String);
  f.defValue_ = def;
  auto* p = &f.owned_.emplace<std::string>(std::move(def));
  f.target_ = p;
  return p;
}

bool* FlagSet::Bool(std::string_view name, bool def, std::string_view usage) {
  Flag& f = define(name, usage, Kind::Bool);
  f.defValue_ = def ? "true" : "false";
  auto* p = &f.owned_.emplace<bool>(def);
  f.target_ = p;
  return p;
}

std::int64_t* FlagSet::Int64(std::string_view name, std::int64_t def, std::string_view usage) {
  Flag& f = define(name, usage, Kind::Int64);
  f.defValue_ = std::to_string(def);
  auto* p = &f.owned_.emplace<std::int64_t>(def);
  f.target_ = p;
  return p;
}

std::chrono::nanoseconds* FlagSet::Duration(std::string_view name, std::chrono::nanoseconds def,
                                            std::string_view usage) {
  Flag& f = define(name, usage, Kind::Duration);
  f.defValue_ = duration::Format(def);
  auto* p = &f.owned_.emplace<std::chrono::nanoseconds>(def);
  f.target_ = p;
  return p;
}

Result<void> FlagSet::Parse(std::span<const std::string> args) {
  parsed_ = true;
  args_.assign(args.begin(), args.end());
  next_ = 0;
  Result<void> result = Ok();
  for (;;) {
    auto seen = parseOne();
    if (!seen) {
      result = seen.error();
      break;
    }
    if (!*seen) break;
  }
  // Everything before next_ is removed, including a dropped "--"; what follows stays as Args(),
  // also after an error.
  args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(next_));
  next_ = 0;
  return result;
}

Result<bool> FlagSet::parseOne() {
  if (next_ == args_.size()) return false;
  const std::string& s = args_[next_];
  if (s.size() < 2 || s[0] != '-') return false;  // a non-flag, or a lone "-"
  std::size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags and is dropped
      ++next_;
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // "---x", "-=x", "--=x" and "----" all fail here, before next_ moves, because the name after the
  // dashes is empty or starts with - or =.
  if (name.empty() || name[0] == '-' || name[0] == '=') return NewError("bad flag syntax: " + s);

  ++next_;
  bool hasValue = false;
  std::string value;
  // The value is everything after the first '=', so "--listen=a=b" gives "a=b" and "-listen="
  // gives an empty value.
  if (const auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // help and h are checked only after the defined names, so a set that defines -h gets its own
    // flag; any value given with them, as in "-help=1", is ignored.
    if (name == "help" || name == "h") return Error(ErrHelp);
    return NewError("flag provided but not defined: -" + name);
  }
  Flag& flag = *it->second;

  if (flag.kind_ == Kind::Bool) {
    // A switch never takes the next argument: "-apply false" leaves "false" as an argument.
    if (hasValue) {
      if (auto r = flag.set(value); !r) {
        return NewError("invalid boolean value " + text::Quote(value) + " for -" + name + ": " + r.error().Message());
      }
    } else if (auto r = flag.set("true"); !r) {
      return NewError("invalid boolean flag " + name + ": " + r.error().Message());
    }
  } else {
    // The next argument is taken as is, even "-version" or "--".
    if (!hasValue && next_ < args_.size()) {
      value = args_[next_++];
      hasValue = true;
    }
    if (!hasValue) return NewError("flag needs an argument: -" + name);
    if (auto r = flag.set(value); !r) {
      return NewError("invalid value " + text::Quote(value) + " for flag -" + name + ": " + r.error().Message());
    }
  }
  // actual_ is a map keyed by name, so a flag given several times is recorded once and Visit walks
  // the flags in name order.
  actual_[name] = &flag;
  return true;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : it->second.get();
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : actual_) fn(*flag);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(*flag);
}

}  // namespace tavermoss::base::flags
