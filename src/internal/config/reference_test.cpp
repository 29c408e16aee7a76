// The operator's references against the parser's own list of settings: docs/configuration.md
// must show every setting Parse reads with its flag and default and nothing Parse does not
// read, and the README's short table must agree with Parse where it speaks.
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tavermoss::config {
namespace {

// One row of a Markdown table of settings, as the operator reads it.
struct DocRow {
  std::string env;      // empty where the table says "none"
  std::string flag;     // without its "-"; empty where the table says "none" or has no flag column
  std::string def;      // empty where the table says "empty…" or "none…"
  std::string heading;  // the section the table stands in
  int line = 0;
};

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return std::string(s.substr(first, last - first + 1));
}

std::vector<std::string> cells(std::string_view line) {
  std::vector<std::string> out;
  line.remove_prefix(1);  // the leading "|"
  for (;;) {
    const auto bar = line.find('|');
    if (bar == std::string_view::npos) break;
    out.push_back(trimmed(line.substr(0, bar)));
    line.remove_prefix(bar + 1);
  }
  return out;
}

// A cell's value: the code span it starts with, or "" for a cell that says there is none.
// Anything else is a way of writing a value that this reader (and the test) cannot check.
std::string value(const std::string& cell, const std::string& where) {
  if (cell.starts_with('`')) {
    const auto end = cell.find('`', 1);
    if (end != std::string::npos) return cell.substr(1, end - 1);
  }
  if (cell.starts_with("none") || cell.starts_with("empty")) return {};
  ADD_FAILURE() << where << ": write a value as `value`, or begin the cell with none or empty: " << cell;
  return {};
}

std::string repositoryFile(std::string_view name) {
  const char* dir = std::getenv("TAVERMOSS_TESTDATA");
  if (dir == nullptr) {
    ADD_FAILURE() << "TAVERMOSS_TESTDATA is not set; run this test through ctest";
    return {};
  }
  return std::string(dir) + "/../../../" + std::string(name);
}

// The rows of every table whose header has a variable and a default column.
std::vector<DocRow> settingRows(std::string_view name) {
  const std::string path = repositoryFile(name);
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  std::vector<DocRow> rows;
  std::string heading;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with('#')) heading = trimmed(lines[i].substr(lines[i].find_first_not_of('#')));
    if (!lines[i].starts_with('|') || i + 1 >= lines.size() || !lines[i + 1].starts_with("|---")) continue;
    const std::vector<std::string> header = cells(lines[i]);
    int env = -1, flag = -1, def = -1;
    for (int c = 0; c < static_cast<int>(header.size()); ++c) {
      if (header[c].find("variable") != std::string::npos) env = c;
      if (header[c] == "flag") flag = c;
      if (header[c] == "default") def = c;
    }
    if (env < 0 || def < 0) continue;
    for (i += 2; i < lines.size() && lines[i].starts_with('|'); ++i) {
      const std::vector<std::string> row = cells(lines[i]);
      const std::string where = std::string(name) + ":" + std::to_string(i + 1);
      if (static_cast<int>(row.size()) != static_cast<int>(header.size())) {
        ADD_FAILURE() << where << ": " << row.size() << " cells under a header of " << header.size();
        continue;
      }
      DocRow r{.env = value(row[env], where),
               .flag = flag < 0 ? std::string() : value(row[flag], where),
               .def = value(row[def], where),
               .heading = heading,
               .line = static_cast<int>(i + 1)};
      if (r.flag.starts_with('-')) r.flag.erase(0, 1);
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

// How a row and a setting are matched: by variable, or by flag for a setting without one.
bool sameSetting(const DocRow& row, const Setting& s) {
  return s.Env.empty() ? row.env.empty() && row.flag == s.Flag : row.env == s.Env;
}

std::string describe(const Setting& s) { return s.Env.empty() ? "-" + std::string(s.Flag) : std::string(s.Env); }

// The test-only settings exist in builds made for the tests alone; the reference lists
// them under a heading of their own.
bool testBuildRow(const DocRow& row) { return row.heading.find("test builds only") != std::string::npos; }
#ifdef TAVERMOSS_TEST_STRIPE_API
constexpr bool kTestBuild = true;
#else
constexpr bool kTestBuild = false;
#endif

TEST(ConfigurationReference, ShowsEverySettingWithItsFlagAndDefault) {
  const std::vector<DocRow> rows = settingRows("docs/configuration.md");
  ASSERT_FALSE(rows.empty());
  for (const Setting& s : Settings()) {
    const auto n = std::count_if(rows.begin(), rows.end(), [&](const DocRow& r) { return sameSetting(r, s); });
    EXPECT_EQ(n, 1) << describe(s) << " must have exactly one row in docs/configuration.md";
    for (const DocRow& r : rows) {
      if (!sameSetting(r, s)) continue;
      EXPECT_EQ(r.flag, s.Flag) << "the flag of " << describe(s) << " (line " << r.line << ")";
      EXPECT_EQ(r.def, s.Default) << "the default of " << describe(s) << " (line " << r.line << ")";
    }
  }
}

TEST(ConfigurationReference, ShowsNoSettingTheParserLacks) {
  for (const DocRow& r : settingRows("docs/configuration.md")) {
    const auto settings = Settings();
    const bool known =
        std::any_of(settings.begin(), settings.end(), [&](const Setting& s) { return sameSetting(r, s); });
    EXPECT_EQ(known, kTestBuild || !testBuildRow(r))
        << "line " << r.line << ": " << r.env << " -" << r.flag << (known ? " is" : " is not") << " a setting here";
  }
}

TEST(ConfigurationReference, ReadmeTableAgreesWithTheParser) {
  const std::vector<DocRow> rows = settingRows("README.md");
  ASSERT_FALSE(rows.empty());
  for (const DocRow& r : rows) {
    const auto settings = Settings();
    const auto s = std::find_if(settings.begin(), settings.end(), [&](const Setting& s) { return sameSetting(r, s); });
    if (s == settings.end()) {
      ADD_FAILURE() << "README.md:" << r.line << ": " << r.env << " is not a setting";
      continue;
    }
    EXPECT_EQ(r.flag, s->Flag) << "README.md:" << r.line;
    EXPECT_EQ(r.def, s->Default) << "README.md:" << r.line;
  }
}

// The list is the parser's own: every variable Parse reads is on it, and every flag on it
// is one Parse takes (its default is a valid value).
TEST(Settings, AreWhatParseReads) {
  std::set<std::string, std::less<>> read;
  const Getenv recorder = [&read](std::string_view name) {
    read.emplace(name);
    return std::string();
  };
  ASSERT_TRUE(Parse({}, recorder));
  std::set<std::string, std::less<>> listed;
  for (const Setting& s : Settings()) {
    if (!s.Env.empty()) listed.emplace(s.Env);
  }
  EXPECT_EQ(read, listed);

  for (const Setting& s : Settings()) {
    if (s.Flag.empty()) continue;
    const std::vector<std::string> args = {"-" + std::string(s.Flag) + "=" + std::string(s.Default)};
    auto cfg = Parse(args, recorder);
    EXPECT_TRUE(cfg) << args[0] << ": " << cfg.error().Message();
  }
}

}  // namespace
}  // namespace tavermoss::config
