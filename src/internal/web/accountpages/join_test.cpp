// The join page and the acceptance call through the whole handler over real stores: the
// page adapts to the visitor, the call's guard, the token's shape, and what the
// organization service accepts or refuses.
#include "internal/web/invitations_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>

namespace tavermoss::web::invitationtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each test runs over the invitation fixture with one extra user, user_invitee, whose address the
// acceptance is compared against.
class JoinTest : public InvitationFixture {
 protected:
  void SetUp() override {
    InvitationFixture::SetUp();
    // Runs after the base setup, so the user is added to the store the base fixture prepared.
    db_->insertUser("user_invitee");
  }

  Response accept(std::string_view token, std::string_view user = "user_invitee") {
    // The body is built by plain concatenation with no escaping, so a token containing a quote or
    // backslash would produce different JSON; every caller passes the CSRF purpose the acceptance
    // handler verifies.
    return call("POST", "/join/accept", "{\"token\":\"" + std::string(token) + "\"}", user, "invitation-accept");
  }
};

TEST_F(JoinTest, ThePageAdaptsToTheVisitor) {
  // With no user the page is the signed-out variant, kept out of shared caches and search indexes,
  // and loads the invitations script with a sha384 integrity attribute.
  const Response out = call("GET", "/join/", "", "", "invitation-accept");
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.header.Get("Cache-Control"), "private, no-store");
  EXPECT_EQ(out.header.Get("X-Robots-Tag"), "noindex, nofollow");
  EXPECT_THAT(out.body, HasSubstr("data-signed-in=\"false\""));
  EXPECT_TRUE(RE2::PartialMatch(out.body, R"re(<script src="/assets/invitations\.[^"]+\.js" integrity="sha384-)re"))
      << out.body;

  const Response in = call("GET", "/join/", "", "user_invitee", "invitation-accept");
  ASSERT_EQ(in.status, 200) << in.body;
  // The signed-in page embeds exactly the token derived from the session and the invitation-accept
  // purpose, which is the pair the acceptance call checks.
  EXPECT_THAT(in.body, HasSubstr("data-signed-in=\"true\" data-csrf-token=\"" +
                                 *websec::CSRFToken(kSession, "invitation-accept") + "\""));
  EXPECT_THAT(in.body, HasSubstr("<strong>user_invitee@example.test</strong>"));

  // A principal whose session cookie is missing is shown the signed-out page.
  const Response noCookie = call("GET", "/join/", "", "user_invitee", "invitation-accept", {{"Cookie", ""}});
  // The user is still named, but without the cookie the handler finds no session and renders the
  // signed-out variant.
  EXPECT_THAT(noCookie.body, HasSubstr("data-signed-in=\"false\""));

  // Each route accepts only its own methods, and the 405 lists them in Allow.
  const Response post = call("POST", "/join/", "", "user_invitee", "invitation-accept");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header.Get("Allow"), "GET, HEAD");
  const Response get = call("GET", "/join/accept", "", "user_invitee", "invitation-accept");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header.Get("Allow"), "POST");
}

TEST_F(JoinTest, AcceptanceMakesTheInviteeAMemberOnce) {
  // The invitation is addressed in mixed case, yet the invitee's lower-case address is accepted.
  const std::string secret = invite("User_Invitee@Example.test", "publisher");
  const Response first = accept(secret);
  EXPECT_EQ(first.status, 204) << first.body;
  EXPECT_EQ(first.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(invitationState(lastInvitationID_), "used");
  EXPECT_EQ(db_->one<std::string>("SELECT role_name FROM qmv_access_bindings WHERE subject_id='user_invitee' AND "
                                  "revoked_at IS NULL"),
            std::string("publisher"));
  EXPECT_EQ(db_->one<std::int64_t>("SELECT COUNT(*) FROM qmv_access_audit_events WHERE action='invitation.accept'"),
            std::int64_t{1});

  // A spent secret gets the same 400 text as any other refusal, so a reply does not show whether a
  // token was ever valid.
  const Response second = accept(secret);
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.body, "invitation unavailable\n");
  EXPECT_EQ(second.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(second.header.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(JoinTest, AnotherAddressIsRefusedAndTheInvitationStaysPending) {
  const std::string secret = invite("someone.else@example.test");
  const Response got = accept(secret);
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, "invitation unavailable\n");
  // A mismatched address is refused by the organization service, not by the handler, so the
  // failure is logged with the user and the invitation stays usable.
  EXPECT_EQ(invitationState(lastInvitationID_), "pending");
  EXPECT_THAT(logs(), HasSubstr("\"msg\":\"invitation acceptance failed\""));
  EXPECT_THAT(logs(), HasSubstr("\"user_id\":\"user_invitee\""));
}

TEST_F(JoinTest, TokenShapes) {
  struct Case {
    const char* what;
    std::string body;
    bool logged;  // refused by the service rather than by the handler's shape test
  };
  // The first six bodies fail the JSON read or the shape test and never reach the service, so
  // nothing is logged; 31 and 43 'a' characters pass the shape test, and only the service's
  // refusal logs them.
  const Case cases[] = {
      {"too short", R"({"token":"abc"})", false},
      {"surrounding blank", R"({"token":" abcdefghijklmnopqrstuvwxyz0123456789abcdefg"})", false},
      {"outside the alphabet", R"({"token":"abcdefghijklmnopqrstuvwxyz0123456789abcde.g"})", false},
      {"129 characters", "{\"token\":\"" + std::string(129, 'a') + "\"}", false},
      {"member outside the record", R"({"token":"abcdefghijkl","next":"/"})", false},
      {"not JSON", "token=abc", false},
      {"31 characters", "{\"token\":\"" + std::string(31, 'a') + "\"}", true},
      {"unknown 43 characters", "{\"token\":\"" + std::string(43, 'a') + "\"}", true},
  };
  for (const Case& c : cases) {
    // Searching only past this offset keeps earlier cases' log lines from counting for this one.
    const std::size_t before = logs().size();
    const Response got = call("POST", "/join/accept", c.body, "user_invitee", "invitation-accept");
    EXPECT_EQ(got.status, 400) << c.what;
    EXPECT_EQ(got.body, "invitation unavailable\n") << c.what;
    EXPECT_EQ(logs().find("invitation acceptance failed", before) != std::string::npos, c.logged) << c.what;
  }
}

TEST_F(JoinTest, TheGuardAnswersAuthenticationRequired) {
  const std::string secret = invite("user_invitee@example.test");
  const std::string body = "{\"token\":\"" + secret + "\"}";
  struct Case {
    const char* what;
    std::string user;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Each case fails a different guard check (session, cookie, origin, CSRF purpose, missing
  // token); all fail before the limiter, so none spends an attempt, and all get the same 401.
  const Case cases[] = {
      {"anonymous", "", {}},
      {"no session cookie", "user_invitee", {{"Cookie", ""}}},
      {"foreign origin", "user_invitee", {{"Origin", "https://evil.example"}}},
      {"token of another purpose",
       "user_invitee",
       {{"X-CSRF-Token", *websec::CSRFToken(kSession, "invitation-manage")}}},
      {"no token", "user_invitee", {{"X-CSRF-Token", ""}}},
  };
  for (const Case& c : cases) {
    const Response got = call("POST", "/join/accept", body, c.user, "invitation-accept", c.headers);
    EXPECT_EQ(got.status, 401) << c.what;
    EXPECT_EQ(got.body, "authentication required\n") << c.what;
  }
  EXPECT_EQ(invitationState(lastInvitationID_), "pending");

  // The credential limiter of the client address: eight at once, then 401 too.
  remoteAddr_ = "198.51.100.7:4000";
  for (int i = 0; i < 8; ++i) EXPECT_EQ(accept("short").status, 400) << i;
  EXPECT_EQ(accept(secret).status, 401);
  EXPECT_EQ(invitationState(lastInvitationID_), "pending");
}

}  // namespace
}  // namespace tavermoss::web::invitationtest
