// The executable itself: exit status and what lands on each output stream.
#include "internal/platform/test_support.h"
#include "internal/version/version.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tavermoss {
namespace {

// What one run of the executable produced: its exit status (-1 if it never ran or did not exit
// normally) and all of its standard output and standard error.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the executable with exactly these arguments and environment variables.
Outcome runBinary(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // Made before the fork: the child of a process with other threads may not allocate.
  std::vector<char*> argv{const_cast<char*>(TAVERMOSS_BINARY)};
  // The pointers point into args and env, which outlive the child's execve.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int outPipe[2];
  int errPipe[2];
  // If a pipe cannot be made, nothing runs and an Outcome with status -1 and empty output is
  // returned.
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
  const pid_t pid = fork();
  // In the child, the write ends become standard output and error and every other pipe descriptor
  // is closed; if execve fails, _exit(127) ends the child without running the parent's exit
  // handlers.
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    close(outPipe[0]);
    close(errPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    execve(TAVERMOSS_BINARY, argv.data(), envp.data());
    _exit(127);
  }
  // The parent closes its write ends so that read returns 0 once the child has closed its own.
  close(outPipe[1]);
  close(errPipe[1]);
  Outcome o;
  // Both pipes are drained together: reading one to its end first could stall a child that fills
  // the other pipe's buffer.
  std::array<pollfd, 2> fds{{{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}}};
  int open = 2;
  while (open > 0 && poll(fds.data(), fds.size(), -1) > 0) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // End of file or a read error closes that pipe and sets its fd to -1, which poll ignores;
      // the loop ends when both are closed.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal reports -1.
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

// -version answers before any home organization is required or any database is opened; here the
// database path is in a directory that does not exist.
TEST(Executable, VersionExitsZeroWithoutHomeOrganizationOrDatabase) {
  const Outcome o = runBinary({"-version"}, {"TAVERMOSS_DATABASE_PATH=/nonexistent/dir/ferrolin.sqlite"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, version::Line() + "\n");
  EXPECT_EQ(o.err, "");
}

// Each case must end with status 1, exactly one line on standard error and nothing on standard
// output.
TEST(Executable, FailuresPrintOneLineOnStandardErrorAndExitOne) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {{"-version"},
       {"TAVERMOSS_SHUTDOWN_TIMEOUT=forever"},
       "config: TAVERMOSS_SHUTDOWN_TIMEOUT: time: invalid duration \"forever\"\n"},
      {{},
       {},
       "configuration requires TAVERMOSS_HOME_ORGANIZATION_ID; run the explicit migrate and bootstrap-owner commands "
       "first\n"},
      {{"-h"}, {}, "config: flags: flag: help requested\n"},
      {{"admin"},
       {"TAVERMOSS_LISTEN=0.0.0.0:1"},
       "usage: tavermoss admin "
       "<migrate|init-secrets-key|bootstrap-owner|passkey-recover|issue-api-key|import-content|verify-content-cutover> "
       "[flags]\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = runBinary(c.args, c.env);
    EXPECT_EQ(o.status, 1) << c.want;
    EXPECT_EQ(o.err, c.want);
    EXPECT_EQ(o.out, "");
  }
}

TEST(Executable, AdminMigratePrintsItsLineAndExitsZero) {
  platform::testing::TempDir dir;
  const std::vector<std::string> env = {"TAVERMOSS_DATABASE_PATH=" + (dir / "t.db"),
                                        "TAVERMOSS_MEDIA_PATH=" + (dir / "media")};
  // A second run over an already migrated database succeeds with the same line.
  for (int i = 0; i < 2; ++i) {
    const Outcome o = runBinary({"admin", "migrate"}, env);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "tavermoss schemas migrated: web=9 app=6 commerce=5\n");
    EXPECT_EQ(o.err, "");
  }
  // A relative -database flag is rejected by configuration before anything is migrated.
  const Outcome bad = runBinary({"admin", "migrate", "-database", "t.db"}, env);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "config: database path must be clean and absolute\n");
  EXPECT_EQ(bad.out, "");
}

// A server keeps writing while the operator migrates, as one taking webhooks does: each run
// of the command waits for the writer's short transactions within the busy time-out and
// succeeds, rather than failing at once because the schema it read is older than the
// writer's last commit.
TEST(Executable, AdminMigrateWaitsForAnotherProcessThatKeepsWriting) {
  platform::testing::TempDir dir;
  const std::vector<std::string> env = {"TAVERMOSS_DATABASE_PATH=" + (dir / "t.db"),
                                        "TAVERMOSS_MEDIA_PATH=" + (dir / "media")};
  // The schema must exist before the writer starts, since the writer inserts into
  // commerce_stripe_events.
  ASSERT_EQ(runBinary({"admin", "migrate"}, env).status, 0);

  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  // Inserts one row with a distinct id about every 2 ms until stopped.
  std::thread writer([&] {
    platform::testing::Database db(dir / "t.db");
    for (int i = 0; !stop; ++i) {
      db.exec("INSERT INTO commerce_stripe_events(id,event_type,object_id,payload,received_at) VALUES(?,?,?,?,?)",
              "evt_writer_" + std::to_string(i), "invoice.paid", "in_1", "{}", 1767225600);
      ++writes;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  while (writes == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const int before = writes;
  for (int i = 0; i < 5; ++i) {
    const Outcome o = runBinary({"admin", "migrate"}, env);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "tavermoss schemas migrated: web=9 app=6 commerce=5\n");
  }
  const int during = writes - before;
  stop = true;
  writer.join();
  // A positive count shows the writer kept committing while the five migrations ran.
  EXPECT_GT(during, 0);
}

// The server's refusals to start: one line on standard error, status 1, nothing served.
TEST(Executable, TheServerRefusesAStateItCannotTrust) {
  namespace pt = platform::testing;
  // One refusal to start: a label, the setup it needs and the exact error line expected.
  struct Case {
    std::string name;
    // Prepares the directory and returns the extra environment.
    std::function<std::vector<std::string>(const pt::TempDir&, const config::Config&)> prepare;
    std::string want;
  };
  // Migrates the database and creates the configured home organization.
  const auto home = [](const config::Config& cfg) { pt::MigrateWithHome(cfg); };
  const Case cases[] = {
      {"unmigrated file", [](const pt::TempDir&, const config::Config&) { return std::vector<std::string>{}; },
       "authsqlite: schema version 0; run migration for version 9"},
      {"newer identity schema",
       [&](const pt::TempDir&, const config::Config& cfg) {
         home(cfg);
         // A recorded version above the one the code knows makes the store refuse to open.
         pt::Database(cfg.DatabasePath).exec("INSERT INTO ferrolin_web_migrations(version,applied_at) VALUES(10,1)");
         return std::vector<std::string>{};
       },
       "authsqlite: schema version 10; run migration for version 9"},
      {"newer commerce schema",
       [&](const pt::TempDir&, const config::Config& cfg) {
         home(cfg);
         pt::Database(cfg.DatabasePath).exec("INSERT INTO commerce_migrations(version,applied_at) VALUES(6,1)");
         return std::vector<std::string>{};
       },
       "commerce/sqlite: schema version 6; run migration for version 5"},
      {"symlinked database",
       [&](const pt::TempDir& dir, const config::Config& cfg) {
         home(cfg);
         std::filesystem::create_symlink(cfg.DatabasePath, dir / "link.db");
         return std::vector<std::string>{"TAVERMOSS_DATABASE_PATH=" + (dir / "link.db")};
       },
       "platform: identity store: authsqlite: database must be a regular file, not a symlink"},
      {"missing home organization",
       [&](const pt::TempDir&, const config::Config& cfg) {
         home(cfg);
         return std::vector<std::string>{"TAVERMOSS_HOME_ORGANIZATION_ID=org_nobody_01"};
       },
       "platform: configured home organization is unavailable or personal"},
      {"archived home organization",
       [&](const pt::TempDir&, const config::Config& cfg) {
         home(cfg);
         pt::Database(cfg.DatabasePath).insertOrganization("org_archived", false, "archived");
         return std::vector<std::string>{"TAVERMOSS_HOME_ORGANIZATION_ID=org_archived"};
       },
       "platform: configured home organization is unavailable or personal"},
      {"personal home organization",
       [&](const pt::TempDir&, const config::Config& cfg) {
         home(cfg);
         pt::Database(cfg.DatabasePath).insertOrganization("org_personal", true, "active");
         return std::vector<std::string>{"TAVERMOSS_HOME_ORGANIZATION_ID=org_personal"};
       },
       "platform: configured home organization is unavailable or personal"},
      {"bad sealing key",
       [&](const pt::TempDir& dir, const config::Config& cfg) {
         home(cfg);
         // Ten bytes instead of the 32 the key file must hold, in a file only its owner can read.
         std::ofstream(dir / "short.key") << "0123456789";
         std::filesystem::permissions(dir / "short.key", std::filesystem::perms::owner_read);
         return std::vector<std::string>{"TAVERMOSS_SECRETS_KEY_FILE=" + (dir / "short.key")};
       },
       "platform: load settings sealing key: secureconfig: key file must contain exactly 32 bytes"},
      {"live mode without credentials",
       [&](const pt::TempDir& dir, const config::Config& cfg) {
         home(cfg);
         pt::WriteSealingKey(dir / "settings.key");
         return std::vector<std::string>{"TAVERMOSS_STRIPE_MODE=live",
                                         "TAVERMOSS_SECRETS_KEY_FILE=" + (dir / "settings.key"),
                                         "TAVERMOSS_MERCHANT_ADDRESS=1 Harbour Road, Portmere"};
       },
       "platform: live commerce requires configured Stripe credentials"},
  };
  // Each case gets a fresh directory and config; the base environment points at them and listens
  // on port 0 of loopback.
  for (const Case& c : cases) {
    pt::TempDir dir;
    const config::Config cfg = pt::TestConfig(dir);
    std::vector<std::string> env = {
        "TAVERMOSS_DATABASE_PATH=" + cfg.DatabasePath, "TAVERMOSS_MEDIA_PATH=" + cfg.MediaPath,
        "TAVERMOSS_HOME_ORGANIZATION_ID=" + cfg.HomeOrganizationID, "TAVERMOSS_LISTEN=127.0.0.1:0"};
    for (std::string& e : c.prepare(dir, cfg)) {
      // A variable from prepare replaces the base one of the same name: the prefix up to and
      // including '=' is matched, so TAVERMOSS_DATABASE_PATH= drops the original path in the
      // symlink case.
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
      env.push_back(std::move(e));
    }
    // No arguments means the server itself is started.
    const Outcome o = runBinary({}, env);
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_EQ(o.err, c.want + "\n") << c.name;
    EXPECT_EQ(o.out, "") << c.name;
  }
}

}  // namespace
}  // namespace tavermoss
