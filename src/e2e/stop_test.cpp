// Stopping the built server by signal while requests are in flight.
#include "base/sqlite/sqlite.h"
#include "e2e/server_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavermoss::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Holds the database's write lock, as a long write of another process would, until
// released.
class WriteLock {
 public:
  explicit WriteLock(const std::string& path) {
    auto conn = base::sqlite::Conn::Open(path, base::sqlite::kOpenReadWrite);
    if (!conn) {
      ADD_FAILURE() << conn.error().Message();
      return;
    }
    conn_.emplace(std::move(*conn));
    auto begun = conn_->Exec("BEGIN IMMEDIATE");
    EXPECT_TRUE(begun) << begun.error().Message();
  }
  void Release() {
    if (!conn_) return;
    (void)conn_->Exec("ROLLBACK");
    conn_.reset();
  }

 private:
  std::optional<base::sqlite::Conn> conn_;
};

// A signed-in request sent now, its answer read later.
Sent sendSignedIn(const std::string& address, const std::string& target, const std::string& cookie) {
  HTTPRequest req;
  req.target = target;
  req.headers = {{"Cookie", cookie}};
  auto sent = Send(address, req);
  if (!sent) {
    ADD_FAILURE() << target << ": " << sent.error().Message();
    return Sent(-1, "GET");
  }
  return std::move(*sent);
}

bool refusesConnections(const std::string& address) {
  for (int i = 0; i < 500; ++i) {
    if (!Get(address, "/healthz")) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A signed-in visit last seen long ago records the visit, a write. While another process
// holds the write lock, that write waits for it holding one of the identity store's few
// connections, and once all are taken the next requests wait for a connection.
constexpr auto kStaleSession = std::chrono::minutes(10);

TEST_F(ServerFixture, RequestsInFlightAtSIGTERMFinishWithTheirNormalStatus) {
  InsertUser("user_e2e_member");
  PublishNews("news_e2e_drain", "drain-light", "Drain light", "Still **served**.\n");
  const std::string cookie = SessionCookie("user_e2e_member", kStaleSession);
  Start();

  WriteLock lock(DatabasePath());
  std::vector<Sent> pages;
  for (int i = 0; i < 8; ++i) pages.push_back(sendSignedIn(Address(), "/news/drain-light/", cookie));
  Sent readiness = sendSignedIn(Address(), "/readyz", cookie);
  // Connections are accepted in order: once a later one is answered, the requests above
  // are all with the server; the pause lets them reach their waits.
  EXPECT_EQ(Get("/healthz").status, 200);
  std::this_thread::sleep_for(200ms);

  Signal(SIGTERM);
  // The listener closes only after readiness has turned to 503.
  ASSERT_TRUE(refusesConnections(Address()));
  lock.Release();

  for (Sent& page : pages) {
    auto answer = page.Receive();
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_THAT(answer->body, HasSubstr("Still <strong>served</strong>."));
  }
  auto ready = readiness.Receive();
  ASSERT_TRUE(ready) << ready.error().Message();
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, "not ready\n");

  EXPECT_EQ(WaitForExit(), 0);
  EXPECT_THAT(Log(), HasSubstr("\"msg\":\"server stopped\""));
  EXPECT_THAT(Log(), Not(HasSubstr("context canceled")));
}

TEST_F(ServerFixture, ARequestOutlastingTheShutdownTimeoutIsCutAndTheStopFails) {
  InsertUser("user_e2e_member");
  const std::string cookie = SessionCookie("user_e2e_member", kStaleSession);
  SetEnv("TAVERMOSS_SHUTDOWN_TIMEOUT", "1s");
  Start();

  // The visit write waits for the lock up to the store's busy time-out of 5 s.
  WriteLock lock(DatabasePath());
  Sent stuck = sendSignedIn(Address(), "/healthz", cookie);
  EXPECT_EQ(Get("/healthz").status, 200);

  Signal(SIGTERM);
  auto answer = stuck.Receive();
  EXPECT_FALSE(answer) << "answered " << answer->status;
  lock.Release();

  EXPECT_EQ(WaitForExit(), 1);
  EXPECT_THAT(Log(), EndsWith("\ngraceful shutdown: context deadline exceeded\n"));
  EXPECT_THAT(Log(), Not(HasSubstr("server stopped")));
}

}  // namespace
}  // namespace tavermoss::e2e
