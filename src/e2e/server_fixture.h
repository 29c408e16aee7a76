// The end-to-end fixture: a private directory with a migrated database and a home
// organization, the built executable started on a free loopback port with the settings of
// that directory, HTTP requests over a real connection, and a stop by signal. Tests derive
// from ServerFixture, add what they need through the store helpers, then Start.
//
//   TEST_F(ServerFixture, Probes) {
//     Start();
//     EXPECT_EQ(Get("/healthz").status, 200);
//     EXPECT_EQ(Stop(), 0);
//   }
#pragma once

#include "base/sqlite/test_support.h"
#include "e2e/http_client.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tavermoss::e2e {

// What a finished run of the executable left.
struct CommandResult {
  int status = -1;  // the exit status; -1 when it ended by a signal or could not run
  std::string out;
  std::string err;
};

// Runs the executable with exactly these arguments and environment ("NAME=value") and
// waits for it to end.
CommandResult RunCommand(const std::vector<std::string>& args, const std::vector<std::string>& env);

// A running executable whose standard output and error are collected as they come.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& args, const std::vector<std::string>& env);
  ~ChildProcess();  // kills the process when it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  std::string Out() const;
  std::string Err() const;
  // Waits until pred(standard error so far) holds or the process has ended; true when pred
  // held.
  bool WaitForErr(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout);
  void Signal(int sig);
  // Waits for the exit; on time-out the process is killed and -1 returned.
  int Wait(std::chrono::milliseconds timeout);
  bool Running();

 private:
  void read(int outFd, int errFd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool closed_ = false;
};

class ServerFixture : public ::testing::Test {
 protected:
  static constexpr std::string_view kHomeOrganization = "org_home_e2e01";

  // A new directory, `admin migrate` on its database, and the home organization.
  void SetUp() override;
  // A server still running is stopped; its standard error is shown when the test failed.
  void TearDown() override;

  const std::string& Dir() const { return dir_.Path(); }
  std::string DatabasePath() const { return dir_ / "tavermoss.db"; }
  std::string MediaPath() const { return dir_ / "media"; }
  // Sets or replaces one TAVERMOSS_ setting of the executable; takes effect at Start.
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  std::vector<std::string> Environment() const;

  // ---- data, written through the stores while the server runs or before ----
  // An active user with this identifier (8 to 128 letters, digits, "_" and "-").
  void InsertUser(const std::string& id);
  // Accounts that may not act although two of them hold the owner role in the home
  // organization: "suspended_01" (account suspended), "pending_0001" (registration not
  // finished) and "outsider_01" (active, but a member of no organization).
  void InsertAccountsThatMayNotAct();
  // A new session of the user, stored by its digest, begun and last seen `age` ago; the
  // cookie header value that carries it.
  std::string SessionCookie(const std::string& userID, std::chrono::seconds age = std::chrono::seconds(0));
  // An editing key with these scopes for an active member, issued straight through the
  // application store (with its audit event) for an hour; its secret, empty after a failure.
  std::string IssueEditingKey(const std::string& id, const std::string& userID, std::vector<std::string> scopes,
                              const std::string& label = "automation script");
  // A news item created and published through the application store.
  void PublishNews(const std::string& id, const std::string& slug, const std::string& title,
                   const std::string& markdown);

  // ---- the server ----
  // Starts the executable with the settings and extra arguments and waits for
  // "server started"; the test fails if it does not come.
  void Start(const std::vector<std::string>& args = {});
  // "127.0.0.1:<port>" of the running server.
  const std::string& Address() const { return address_; }
  HTTPResponse Get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {});
  HTTPResponse Post(const std::string& target, const std::string& body,
                    std::vector<std::pair<std::string, std::string>> headers = {});
  HTTPResponse Send(const HTTPRequest& request);
  // Sends the signal and returns the exit status (-1 when the server did not end in 30 s).
  int Stop(int sig = SIGTERM);
  // Sends the signal and returns at once.
  void Signal(int sig);
  // The exit status once the server has ended (-1 when it did not end in 30 s).
  int WaitForExit();
  // Standard error of the server so far: its JSON log and any failure text.
  std::string Log() const;

 private:
  base::sqlite::testing::TempDir dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ChildProcess> server_;
  std::string address_;
  int audits_ = 0;
};

}  // namespace tavermoss::e2e
