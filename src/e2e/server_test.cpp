// The built server, started as the operator starts it, spoken to over HTTP.
#include "e2e/server_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tavermoss::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Both records are written through the stores before Start, so the very first requests already
// find the member and the published item.
TEST_F(ServerFixture, ServesAnonymousAndSignedInVisitorsAndStopsCleanlyOnSIGTERM) {
  InsertUser("user_e2e_member");
  PublishNews("news_e2e_first", "first-light", "First light", "The lamps are **lit**.\n");
  Start();

  const HTTPResponse health = Get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  // The request identifier must be exactly 32 characters, and find_first_not_of returns npos only
  // when every one of them is a lowercase hex digit; the identifier is streamed so a failure shows
  // it.
  const std::string requestID = health.Header("x-request-id");
  EXPECT_EQ(requestID.size(), 32u);
  EXPECT_EQ(requestID.find_first_not_of("0123456789abcdef"), std::string::npos) << requestID;
  EXPECT_EQ(health.Header("x-frame-options"), "DENY");
  EXPECT_EQ(Get("/readyz").status, 200);

  const HTTPResponse robots = Get("/robots.txt");
  EXPECT_EQ(robots.status, 200);
  EXPECT_THAT(robots.Header("content-type"), HasSubstr("text/plain"));
  EXPECT_FALSE(robots.body.empty());
  // Only a non-empty entity tag is required here; its value is not checked.
  EXPECT_NE(robots.Header("etag"), "");

  // The item published in the store is served from it, rendered for this request.
  const HTTPResponse news = Get("/news/first-light/");
  EXPECT_EQ(news.status, 200);
  EXPECT_THAT(news.body, HasSubstr("<p>The lamps are <strong>lit</strong>.</p>"));
  // Without a session the page may be cached publicly for 60 s. With a session the header changes
  // to private, no-store, so a shared cache cannot pass the signed-in links on to another visitor.
  EXPECT_EQ(news.Header("cache-control"), "public, max-age=60");
  EXPECT_THAT(news.body, HasSubstr("href=\"/login/\""));

  // With a session the same page carries the signed-in account links, privately.
  const std::string cookie = SessionCookie("user_e2e_member");
  const HTTPResponse signedIn = Get("/news/first-light/", {{"Cookie", cookie}});
  EXPECT_EQ(signedIn.status, 200);
  EXPECT_EQ(signedIn.Header("cache-control"), "private, no-store");
  EXPECT_THAT(signedIn.body, HasSubstr("href=\"/account/\""));
  EXPECT_THAT(signedIn.body, Not(HasSubstr("href=\"/login/\"")));
  // robots.txt does not depend on the session: the body with the cookie must match the anonymous
  // one byte for byte.
  EXPECT_EQ(Get("/robots.txt", {{"Cookie", cookie}}).body, robots.body);

  // Requests outside the allowed hosts and methods are refused by the handler.
  HTTPRequest elsewhere;
  elsewhere.target = "/healthz";
  elsewhere.host = "elsewhere.example";
  // Only the target and host are set; every other request field keeps its default.
  EXPECT_EQ(Send(elsewhere).status, 421);
  const HTTPResponse post = Post("/healthz", "x=1", {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "method not allowed\n");

  // Stop returns the exit status, so 0 here means the shutdown was clean. The log is read
  // afterwards so that it already holds the "server stopped" line.
  EXPECT_EQ(Stop(SIGTERM), 0);
  const std::string log = Log();
  // The address in the "server started" line must be exactly the one the fixture sent its requests
  // to.
  EXPECT_THAT(log, HasSubstr("\"msg\":\"server started\",\"listen\":\"" + Address() + "\""));
  EXPECT_THAT(log, HasSubstr("\"msg\":\"server stopped\""));
}

TEST_F(ServerFixture, SIGINTStopsTheServerToo) {
  Start();
  EXPECT_EQ(Get("/healthz").status, 200);
  // SIGINT must end the server with the same clean status and log line as SIGTERM.
  EXPECT_EQ(Stop(SIGINT), 0);
  EXPECT_THAT(Log(), HasSubstr("\"msg\":\"server stopped\""));
}

// The executable runs once through RunCommand, with no Start and no arguments. The fixture's
// environment names an organization that was never inserted, in place of the home one.
TEST_F(ServerFixture, AMissingHomeOrganizationStopsTheStartWithStatusOne) {
  SetEnv("TAVERMOSS_HOME_ORGANIZATION_ID", "org_nobody_e2e");
  const CommandResult r = RunCommand({}, Environment());
  EXPECT_EQ(r.status, 1);
  // The whole of standard error must be this single line, and standard output must stay empty.
  EXPECT_EQ(r.err, "platform: configured home organization is unavailable or personal\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace tavermoss::e2e
