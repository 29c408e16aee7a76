// The service files the operations guide installs (deploy/): the systemd unit must be one
// that systemd accepts and that runs this server the way the guide says, and the
// environment file must be a configuration the server starts with.
#include "base/duration/duration.h"
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tavermoss {
namespace {

std::string deployFile(std::string_view name) {
  const char* dir = std::getenv("TAVERMOSS_TESTDATA");
  if (dir == nullptr) {
    ADD_FAILURE() << "TAVERMOSS_TESTDATA is not set; run this test through ctest";
    return {};
  }
  return std::string(dir) + "/../../../deploy/" + std::string(name);
}

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return std::string(s.substr(first, last - first + 1));
}

// A unit file as systemd reads the plain forms used here: "[Section]", "Key=Value", and
// comments starting with "#" or ";". A key given again adds a value.
using Unit = std::map<std::string, std::vector<std::string>>;  // "Section.Key" -> values

Unit readUnit(const std::string& path) {
  Unit unit;
  std::string section;
  for (const std::string& raw : lines(path)) {
    const std::string line = trimmed(raw);
    if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
    EXPECT_FALSE(line.ends_with('\\')) << "continued lines are not read here: " << line;
    if (line.starts_with('[') && line.ends_with(']')) {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos || section.empty()) {
      ADD_FAILURE() << "not a setting of a section: " << line;
      continue;
    }
    unit[section + "." + trimmed(line.substr(0, eq))].push_back(trimmed(line.substr(eq + 1)));
  }
  return unit;
}

// The words of every value of a key (After=a b and After=c give a, b, c).
std::vector<std::string> words(const Unit& unit, const std::string& key) {
  std::vector<std::string> out;
  const auto it = unit.find(key);
  if (it == unit.end()) return out;
  for (const std::string& value : it->second) {
    std::istringstream in(value);
    for (std::string w; in >> w;) out.push_back(w);
  }
  return out;
}

std::string only(const Unit& unit, const std::string& key) {
  const auto it = unit.find(key);
  if (it == unit.end() || it->second.size() != 1) {
    ADD_FAILURE() << key << " must be set once";
    return {};
  }
  return it->second.front();
}

// The environment file as systemd and a shell both read it: NAME=value lines, a value
// optionally in double quotes. With enableAll, the commented-out settings ("#NAME=value")
// count as well: each of them is one an operator is told to enable.
std::map<std::string, std::string> readEnvironment(const std::string& path, bool enableAll) {
  std::map<std::string, std::string> env;
  for (const std::string& raw : lines(path)) {
    std::string line = trimmed(raw);
    if (enableAll && line.starts_with("#TAVERMOSS_")) line.erase(0, 1);
    if (line.empty() || line.starts_with('#')) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      ADD_FAILURE() << "not NAME=value: " << line;
      continue;
    }
    std::string value = line.substr(eq + 1);
    // What systemd and a shell would read differently.
    EXPECT_EQ(value.find_first_of("$`\\"), std::string::npos) << line;
    const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    if (quoted) value = value.substr(1, value.size() - 2);
    EXPECT_EQ(value.find('"'), std::string::npos) << line;
    EXPECT_TRUE(quoted || value.find_first_of(" \t") == std::string::npos)
        << "a value with blanks goes in double quotes: " << line;
    env[line.substr(0, eq)] = value;
  }
  return env;
}

base::Result<config::Config> parseEnvironment(const std::map<std::string, std::string>& env) {
  return config::Parse({}, [&env](std::string_view name) {
    const auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  });
}

bool under(const std::filesystem::path& path, const std::filesystem::path& dir) {
  const auto rel = path.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

TEST(EnvironmentFile, IsAConfigurationTheServerTakes) {
  for (const bool enableAll : {false, true}) {
    const auto env = readEnvironment(deployFile("tavermoss.env"), enableAll);
    auto cfg = parseEnvironment(env);
    ASSERT_TRUE(cfg) << (enableAll ? "with every commented setting: " : "") << cfg.error().Message();
    // The guide's key file and database folder.
    EXPECT_EQ(cfg->SecretsKeyPath, "/etc/tavermoss/sealing.key");
    EXPECT_EQ(std::filesystem::path(cfg->DatabasePath).parent_path(), "/var/lib/tavermoss");
  }
  // Every setting the server requires is there to fill in.
  EXPECT_TRUE(readEnvironment(deployFile("tavermoss.env"), true).contains("TAVERMOSS_HOME_ORGANIZATION_ID"));
}

TEST(ServiceUnit, RunsTheServerAsTheGuideSays) {
  const Unit unit = readUnit(deployFile("tavermoss.service"));
  const auto has = [&](const std::string& key, const std::string& word) {
    const auto ws = words(unit, key);
    return std::find(ws.begin(), ws.end(), word) != ws.end();
  };
  EXPECT_TRUE(has("Unit.After", "network-online.target"));
  EXPECT_TRUE(has("Unit.Wants", "network-online.target"));
  EXPECT_TRUE(has("Install.WantedBy", "multi-user.target"));

  const struct {
    std::string key, want;
  } fixed[] = {
      {"Service.User", "tavermoss"},
      {"Service.Group", "tavermoss"},
      {"Service.EnvironmentFile", "/etc/tavermoss/tavermoss.env"},
      // No argument: the server refuses positional arguments, and every setting comes from
      // the environment file.
      {"Service.ExecStart", "/usr/local/bin/tavermoss"},
      {"Service.Restart", "on-failure"},
      {"Service.PrivateTmp", "yes"},
      {"Service.NoNewPrivileges", "yes"},
      {"Service.ProtectSystem", "strict"},
  };
  for (const auto& f : fixed) EXPECT_EQ(only(unit, f.key), f.want) << f.key;

  // The server stops gracefully on SIGTERM or SIGINT; any other signal kills it mid-request.
  const std::string signal = only(unit, "Service.KillSignal");
  EXPECT_TRUE(signal == "SIGTERM" || signal == "SIGINT") << signal;

  // systemd must wait out the server's own shutdown deadline before it kills, with the
  // environment file's deadline and with the longest the server allows.
  const auto stop = base::duration::Parse(only(unit, "Service.TimeoutStopSec"));
  ASSERT_TRUE(stop) << "write TimeoutStopSec in seconds, such as 30s";
  for (const bool enableAll : {false, true}) {
    auto cfg = parseEnvironment(readEnvironment(deployFile("tavermoss.env"), enableAll));
    ASSERT_TRUE(cfg);
    EXPECT_GT(*stop, cfg->ShutdownTimeout);

    // Writable are exactly the folders the server writes: the database's (with its -wal
    // and -shm files), the media folder, and the request log's.
    std::vector<std::filesystem::path> writable;
    for (const std::string& w : words(unit, "Service.ReadWritePaths")) writable.emplace_back(w);
    for (const std::string& w : words(unit, "Service.LogsDirectory")) writable.emplace_back("/var/log/" + w);
    const auto isWritable = [&](const std::filesystem::path& p) {
      return std::any_of(writable.begin(), writable.end(), [&](const auto& dir) { return p == dir || under(p, dir); });
    };
    EXPECT_TRUE(isWritable(std::filesystem::path(cfg->DatabasePath).parent_path())) << cfg->DatabasePath;
    EXPECT_TRUE(isWritable(cfg->MediaPath)) << cfg->MediaPath;
    if (!cfg->RequestLogPath.empty()) {
      EXPECT_TRUE(isWritable(std::filesystem::path(cfg->RequestLogPath).parent_path())) << cfg->RequestLogPath;
    }
  }
  EXPECT_GT(*stop, config::kDefaultShutdownTimeout);
}

// The program's exit status and everything it wrote to either stream.
struct ProgramRun {
  int status = -1;
  std::string output;
};

ProgramRun runProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  ProgramRun run;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) run.output.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path == nullptr ? "" : path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// systemd's own check of the unit, as installed beside this build's server: the program
// path is the only change, since verify wants the program to exist.
TEST(ServiceUnit, SystemdAcceptsIt) {
  ASSERT_TRUE(onPath("systemd-analyze"))
      << "systemd-analyze is missing: run scripts/install-deps --test (Debian package systemd)";
  const auto dir = std::filesystem::temp_directory_path() / ("tavermoss-unit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto copy = dir / "tavermoss.service";
  {
    std::ofstream out(copy);
    for (std::string line : lines(deployFile("tavermoss.service"))) {
      if (line.starts_with("ExecStart=")) line = "ExecStart=" + std::string(TAVERMOSS_BINARY);
      out << line << "\n";
    }
  }
  const ProgramRun run = runProgram({"systemd-analyze", "verify", "--man=no", "--recursive-errors=no", copy.string()});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavermoss
