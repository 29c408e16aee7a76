// The handler chain over a real platform state, called in-process.
#include "cmd/tavermoss/run.h"

#include "base/http/request.h"
#include "base/http/response.h"
#include "base/sqlite/pool.h"
#include "internal/platform/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <sys/stat.h>

namespace tavermoss {
namespace {

using platform::testing::Database;
using platform::testing::TempDir;
using ::testing::HasSubstr;

// Fixture giving each test a fresh temporary directory, a migrated database and one user; the
// handler chain is built only when a test calls open, so a test can change cfg_ beforehand.
class HandlersTest : public ::testing::Test {
 protected:
  // Migrates with a home organization and inserts user_member_01, the user the session tests sign
  // in.
  void SetUp() override {
    cfg_ = platform::testing::TestConfig(dir_);
    platform::testing::MigrateWithHome(cfg_);
    Database db(cfg_.DatabasePath);
    db.insertUser("user_member_01");
  }

  void open() {
    // The handler is built with a pointer to this state; state_ is declared before handlers_, so
    // handlers_ is destroyed first and never outlives it.
    auto state = platform::Open(base::Context::Background(), cfg_);
    ASSERT_TRUE(state) << state.error().Message();
    state_ = std::move(*state);
    auto built = buildHandlersWithPlatform(logger_, *state_, cfg_);
    ASSERT_TRUE(built) << built.error().Message();
    handlers_ = std::move(*built);
  }

  base::http::ResponseRecorder serve(std::string_view target, std::string_view host = "localhost",
                                     std::string_view cookie = "") {
    auto r = base::http::Request::New("GET", target);
    EXPECT_TRUE(r);
    r->SetHost(std::string(host));
    if (!cookie.empty()) r->Header().Set("Cookie", std::string(cookie));
    base::http::ResponseRecorder w;
    // outermost is the whole chain: request metadata first, then the request log when one is
    // configured, then the optional session and the web handler.
    handlers_.outermost(w, *r);
    return w;
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  TempDir dir_;
  config::Config cfg_;
  // Collects everything the logger writes, so a test can look for the refusal warning.
  std::shared_ptr<base::log::StringSink> log_ = std::make_shared<base::log::StringSink>();
  base::log::Logger logger_{log_};
  std::unique_ptr<platform::State> state_;
  Handlers handlers_;
};

TEST_F(HandlersTest, RequestMetadataAnswersFirstAndEveryAnswerCarriesItsRequestID) {
  open();
  auto ok = serve("/healthz");
  EXPECT_EQ(ok.Code(), 200);
  EXPECT_EQ(ok.Body(), "ok\n");
  const std::string id = ok.SentHeader().Get("X-Request-ID");
  // Only the length and alphabet of the ID are checked, not its value.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(ok.SentHeader().Get("X-Frame-Options"), "DENY");

  // A Host the metadata layer cannot read never reaches the handler's own checks.
  auto bad = serve("/healthz", "bad host");
  // A host containing a space fails in the metadata layer, which answers 400 before the handler
  // runs, so neither the request ID nor the handler's X-Frame-Options header is sent.
  EXPECT_EQ(bad.Code(), 400);
  EXPECT_EQ(bad.Body(), "invalid forwarding metadata\n");
  EXPECT_EQ(bad.SentHeader().Get("X-Request-ID"), "");
  EXPECT_EQ(bad.SentHeader().Get("X-Frame-Options"), "");

  // A host outside the allow-list reaches the handler, which refuses it.
  auto misdirected = serve("/healthz", "elsewhere.test");
  // The 421 comes from the handler itself, so the answer already carries the request ID that the
  // metadata layer added.
  EXPECT_EQ(misdirected.Code(), 421);
  EXPECT_NE(misdirected.SentHeader().Get("X-Request-ID"), "");
  // With no RequestLogPath configured there is no log, and closing it succeeds.
  EXPECT_TRUE(handlers_.CloseRequestLog());
}

TEST_F(HandlersTest, ASessionCookieSignsTheVisitorIn) {
  open();
  auto issued = state_->Auth->IssueSession(base::Context::Background(), "user_member_01", std::chrono::hours(1));
  ASSERT_TRUE(issued) << issued.error().Message();
  const std::string cookie = "__Host-ferrolin-session=" + issued->Token;

  // A missing page still renders the site navigation, so the link shows whether a session was
  // found: /login/ when anonymous, /account/ when signed in.
  auto anonymous = serve("/news/not-published/");
  EXPECT_EQ(anonymous.Code(), 404);
  EXPECT_THAT(anonymous.Body(), HasSubstr("href=\"/login/\""));
  auto signedIn = serve("/news/not-published/", "localhost", cookie);
  EXPECT_EQ(signedIn.Code(), 404);
  EXPECT_THAT(signedIn.Body(), HasSubstr("href=\"/account/\""));
  EXPECT_THAT(signedIn.Body(), ::testing::Not(HasSubstr("href=\"/login/\"")));

  // An unknown token goes on anonymously.
  auto stale = serve("/news/not-published/", "localhost", "__Host-ferrolin-session=" + std::string(43, 'A'));
  EXPECT_EQ(stale.Code(), 404);
  EXPECT_THAT(stale.Body(), HasSubstr("href=\"/login/\""));
}

// A public page is answered at once only to a visitor without a session: a signed-in
// visitor's page carries the account navigation, which needs the session read from the store.
TEST_F(HandlersTest, OnlyVisitorsWithoutASessionAreAnsweredAtOnce) {
  open();
  auto issued = state_->Auth->IssueSession(base::Context::Background(), "user_member_01", std::chrono::hours(1));
  ASSERT_TRUE(issued) << issued.error().Message();
  const std::string cookie = "__Host-ferrolin-session=" + issued->Token;
  auto head = [](std::string_view target, std::string_view cookie) {
    auto r = base::http::Request::New("GET", target);
    EXPECT_TRUE(r);
    r->SetHost("localhost");
    if (!cookie.empty()) r->Header().Set("Cookie", std::string(cookie));
    return std::move(*r);
  };
  using base::http::Placement;
  // place returns Worker whenever a session token is present; otherwise it returns the handler's
  // own choice, as the pairs below show for each kind of page.
  ASSERT_TRUE(handlers_.place);
  EXPECT_EQ(handlers_.place(head("/robots.txt", "")), Placement::AtOnce);
  EXPECT_EQ(handlers_.place(head("/robots.txt", cookie)), Placement::Worker);
  EXPECT_EQ(handlers_.place(head("/projects/oskel/", "")), Placement::AtOnce);
  EXPECT_EQ(handlers_.place(head("/projects/oskel/", cookie)), Placement::Worker);
  EXPECT_EQ(handlers_.place(head("/news/an-item/", "")), Placement::AtOnce);
  EXPECT_EQ(handlers_.place(head("/news/an-item/", cookie)), Placement::Worker);
  // The news index goes to a page thread, not AtOnce, while /account/ goes to a worker even
  // without a session.
  EXPECT_EQ(handlers_.place(head("/news/", "")), Placement::Page);
  EXPECT_EQ(handlers_.place(head("/news/", cookie)), Placement::Worker);
  EXPECT_EQ(handlers_.place(head("/account/", "")), Placement::Worker);
  EXPECT_THAT(serve("/projects/oskel/", "localhost", cookie).Body(), HasSubstr("href=\"/account/\""));
  EXPECT_THAT(serve("/projects/oskel/").Body(), HasSubstr("href=\"/login/\""));
}

// The I/O and page threads read the store through connections of their own: they must never
// wait for a pooled connection that a writer holds through a lock wait.
TEST_F(HandlersTest, TheThreadsThatMustNotBlockReadThroughTheirOwnConnections) {
  open();
  ASSERT_TRUE(handlers_.readerThreadStart);
  // A fresh thread starts without its own readers; once readerThreadStart has run on it, a page
  // served on that same thread still answers.
  std::thread([&] {
    EXPECT_FALSE(base::sqlite::UsesOwnReaders());
    handlers_.readerThreadStart();
    EXPECT_TRUE(base::sqlite::UsesOwnReaders());
    EXPECT_EQ(serve("/news/not-published/").Code(), 404);
  }).join();
}

TEST_F(HandlersTest, TheRequestLogRecordsEachAnsweredRequestUnderItsRouteLabel) {
  // Set before open, because the request log is opened while the chain is built.
  cfg_.RequestLogPath = dir_ / "requests.jsonl";
  open();
  ASSERT_TRUE(handlers_.requestLog);
  struct stat st {};
  ASSERT_EQ(::stat(cfg_.RequestLogPath.c_str(), &st), 0);
  // The log file must be created with mode 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  EXPECT_EQ(serve("/healthz").Code(), 200);
  EXPECT_EQ(serve("/news/some-secret-slug/").Code(), 404);
  // Request metadata wraps the logged part of the chain, so this refusal writes no line and only
  // two lines are expected.
  EXPECT_EQ(serve("/healthz", "bad host").Code(), 400);  // answered outside the log
  ASSERT_TRUE(handlers_.CloseRequestLog());

  const std::string lines = read(cfg_.RequestLogPath);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  EXPECT_THAT(lines, HasSubstr(R"("route":"/healthz","status":200)"));
  EXPECT_THAT(lines, HasSubstr(R"("route":"/content/*","status":404)"));
  EXPECT_THAT(lines, ::testing::Not(HasSubstr("some-secret-slug")));
}

// A request refused for want of body memory is answered by the server's own 503, with a
// request ID, written to the request log like any other answer and reported at Warn.
TEST_F(HandlersTest, ARefusedRequestIsLoggedLikeAnyOther) {
  cfg_.RequestLogPath = dir_ / "requests.jsonl";
  open();
  ASSERT_TRUE(handlers_.refused);
  auto r = base::http::Request::New("POST", "/login/");
  ASSERT_TRUE(r);
  r->SetHost("localhost");
  base::http::ResponseRecorder w;
  // Called as the server would call it when body memory runs out; the request passes through
  // request metadata and the request log, but not the session layer or the web handler.
  handlers_.refused(w, *r);
  EXPECT_EQ(w.Code(), 503);
  EXPECT_EQ(w.SentHeader().Get("Retry-After"), "1");
  EXPECT_EQ(w.SentHeader().Get("Cache-Control"), "no-store");
  EXPECT_FALSE(w.SentHeader().Get("X-Request-ID").empty());
  ASSERT_TRUE(handlers_.CloseRequestLog());
  EXPECT_THAT(read(cfg_.RequestLogPath), HasSubstr(R"("method":"POST","route":"/login/","status":503)"));
  // refused is 1 because this is the first refusal this report has seen.
  EXPECT_THAT(log_->Contents(),
              HasSubstr(R"("level":"WARN","msg":"request bodies refused: body memory in use","refused":1})"));
}

// A flood of refusals is reported in one line a second at most, each with how many came
// since the line before.
TEST(RefusalReport, ReportsAtMostOnceASecondWithTheCountSinceTheLast) {
  // Trace: t0 reports 1 because nothing was reported yet; at 10 and 999 ms less than a second has
  // passed, so the count grows to 2 and 0 is returned; at 1000 ms the gap is no longer under a
  // second, so 3 is returned and the count resets; 1500 ms counts 1; 5000 ms reports 2.
  RefusalReport report;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  using std::chrono::milliseconds;
  EXPECT_EQ(report.Refused(t0), 1u);
  EXPECT_EQ(report.Refused(t0 + milliseconds(10)), 0u);
  EXPECT_EQ(report.Refused(t0 + milliseconds(999)), 0u);
  EXPECT_EQ(report.Refused(t0 + milliseconds(1000)), 3u);
  EXPECT_EQ(report.Refused(t0 + milliseconds(1500)), 0u);
  EXPECT_EQ(report.Refused(t0 + milliseconds(5000)), 2u);
}

// Builds directly over an opened state, once with a log path in a directory that does not exist
// and once with the directory itself as the path; each must fail with an error prefixed "request
// log: ".
TEST_F(HandlersTest, ARequestLogThatCannotBeOpenedFailsTheBuild) {
  auto state = platform::Open(base::Context::Background(), cfg_);
  ASSERT_TRUE(state) << state.error().Message();
  for (const std::string& path : {dir_ / "missing/requests.jsonl", dir_.Path()}) {
    cfg_.RequestLogPath = path;
    auto built = buildHandlersWithPlatform(logger_, **state, cfg_);
    ASSERT_FALSE(built) << path;
    EXPECT_TRUE(built.error().Message().starts_with("request log: ")) << built.error().Message();
  }
}

}  // namespace
}  // namespace tavermoss
