// The executable itself: exit status and what lands on each output stream.
#include "internal/version/version.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

namespace tavermoss {
namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the executable with exactly these arguments and environment variables.
Outcome runBinary(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int outPipe[2];
  int errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    close(outPipe[0]);
    close(errPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    std::vector<char*> argv{const_cast<char*>(TAVERMOSS_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(TAVERMOSS_BINARY, argv.data(), envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  Outcome o;
  std::array<pollfd, 2> fds{{{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}}};
  int open = 2;
  while (open > 0 && poll(fds.data(), fds.size(), -1) > 0) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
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
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

TEST(Executable, VersionExitsZeroWithoutHomeOrganizationOrDatabase) {
  const Outcome o = runBinary({"-version"}, {"TAVERMOSS_DATABASE_PATH=/nonexistent/dir/ferrolin.sqlite"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, version::Line() + "\n");
  EXPECT_EQ(o.err, "");
}

TEST(Executable, FailuresPrintOneLineOnStandardErrorAndExitOne) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {{"-version"}, {"TAVERMOSS_SHUTDOWN_TIMEOUT=forever"},
       "config: TAVERMOSS_SHUTDOWN_TIMEOUT: time: invalid duration \"forever\"\n"},
      {{}, {},
       "configuration requires TAVERMOSS_HOME_ORGANIZATION_ID; run the explicit migrate and bootstrap-owner commands "
       "first\n"},
      {{"-h"}, {}, "config: flags: flag: help requested\n"},
      {{"admin"}, {"TAVERMOSS_LISTEN=0.0.0.0:1"},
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

}  // namespace
}  // namespace tavermoss
