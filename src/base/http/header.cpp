#include "base/http/header.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace tavermoss::base::http {
namespace {

constexpr std::array<bool, 256> kTokenTable = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool allTokens(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// Stored names are canonical, so for a token name a case-insensitive comparison is the
// same as comparing canonical forms; other names only ever match themselves. The name
// asked for is judged once, not again for every stored field it is compared with.
class SameName {
 public:
  explicit SameName(std::string_view name) : name_(name), token_(allTokens(name)) {}
  bool operator()(const Header::Field& f) const { return token_ ? iequals(f.name, name_) : f.name == name_; }

 private:
  std::string_view name_;
  bool token_;
};

}  // namespace

bool IsTokenChar(unsigned char c) { return kTokenTable[c]; }

bool ValidHeaderFieldName(std::string_view name) { return !name.empty() && allTokens(name); }

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!allTokens(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string FormatHTTPTime(std::chrono::system_clock::time_point t) {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{secs - days};
  const std::chrono::weekday wd{days};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()].data(),
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1].data(),
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

std::string Header::Get(std::string_view name) const {
  const SameName same(name);
  for (const Field& f : fields_) {
    if (same(f)) return f.value;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  const SameName same(name);
  for (const Field& f : fields_) {
    if (same(f)) out.push_back(f.value);
  }
  return out;
}

bool Header::Has(std::string_view name) const { return std::any_of(fields_.begin(), fields_.end(), SameName(name)); }

void Header::Set(std::string_view name, std::string_view value) {
  // The first field keeps its place, so a replaced header does not move in the output.
  const SameName same(name);
  auto it = std::find_if(fields_.begin(), fields_.end(), same);
  if (it == fields_.end()) {
    Add(name, value);
    return;
  }
  it->value.assign(value);
  auto rest = std::remove_if(it + 1, fields_.end(), same);
  fields_.erase(rest, fields_.end());
}

void Header::Add(std::string_view name, std::string_view value) {
  // Requests and answers carry about a dozen fields: room for them at once instead of
  // growing (and moving every field) four times on the way.
  if (fields_.capacity() == 0) fields_.reserve(16);
  fields_.push_back(Field{CanonicalHeaderKey(name), std::string(value)});
}

void Header::Del(std::string_view name) {
  auto rest = std::remove_if(fields_.begin(), fields_.end(), SameName(name));
  fields_.erase(rest, fields_.end());
}

}  // namespace tavermoss::base::http
