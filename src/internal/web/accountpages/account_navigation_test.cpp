// The account navigation and the account overview over a real platform state: which staff
// see the back-office link, and which link marks the page they are on.
#include "base/embed/embed.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/log/log.h"
#include "internal/platform/test_support.h"
#include "internal/web/handler.h"
#include "internal/web/test_support.h"
#include "web/auth/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tavermoss::web {
namespace {

using platform::testing::kHomeOrganization;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets a fresh migrated database with a home organization and three users: user_orders
// holds the customer-support role, user_commerce and user_plain are plain active members, and only
// user_commerce has a break-glass grant of commerce.configure.
class AccountNavigationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = platform::testing::TestConfig(dir_);
    platform::testing::MigrateWithHome(cfg_);
    platform::testing::Database db(cfg_.DatabasePath);
    for (const char* user : {"user_orders", "user_commerce", "user_plain"}) db.insertUser(user);
    db.insertMember(kHomeOrganization, "user_orders", "customer-support");
    db.exec("INSERT INTO qmv_organization_memberships(organization_id,user_id,status,joined_at) VALUES(?,?,'active',?)",
            kHomeOrganization, "user_commerce", platform::testing::kSeedTime);
    db.exec("INSERT INTO qmv_organization_memberships(organization_id,user_id,status,joined_at) VALUES(?,?,'active',?)",
            kHomeOrganization, "user_plain", platform::testing::kSeedTime);
    // Only a standing exception grants this user the commerce settings.
    db.exec(
        "INSERT INTO qmv_break_glass(id,organization_id,user_id,permission_name,reason,created_at,expires_at) "
        "VALUES('bg_commerce_01',?,?,'commerce.configure','incident review',?,?)",
        kHomeOrganization, "user_commerce", platform::testing::kSeedTime, std::int64_t{4102444800});
    // The platform state is opened only after all seeding, over the same configuration; a failed
    // open stops the test.
    auto state = platform::Open(base::Context::Background(), cfg_);
    ASSERT_TRUE(state) << state.error().Message();
    state_ = std::move(*state);
  }
  void TearDown() override {
    // Close's result is discarded, and a state that never opened is skipped.
    if (state_) (void)state_->Close();
  }

  // Replaces the handler and its log sink for the given commerce mode; example.com is the only
  // allowed host, matching the Host set on each request.
  void build(commerce::Mode mode) {
    logSink_ = std::make_shared<base::log::StringSink>();
    Options o;
    o.AllowedHosts = {"example.com"};
    o.Logger = base::log::Logger(logSink_);
    o.Platform = state_.get();
    o.CommerceMode = mode;
    o.Files = files_;
    auto h = Handler::New(std::move(o));
    ASSERT_TRUE(h) << h.error().Message();
    handler_ = std::move(*h);
  }

  // The body of a GET by the user (empty: anonymous), signed in with a session cookie.
  std::string get(const std::string& target, const std::string& userID) {
    // The principal goes straight into the request context together with a session cookie, so
    // pages see a signed-in user without a login flow; the body is returned whatever the status.
    auto r = http::Request::New("GET", target);
    EXPECT_TRUE(r);
    r->SetHost("example.com");
    if (!userID.empty()) {
      auth::Principal p;
      p.User.ID = userID;
      p.User.Email = userID + "@example.test";
      r->SetContext(auth::WithPrincipal(r->Context(), p));
      r->Header().Set("Cookie", "__Host-ferrolin-session=" + std::string(43, 'a'));
    }
    http::ResponseRecorder rec;
    handler_->ServeHTTP(rec, *r);
    return rec.Body();
  }

  platform::testing::TempDir dir_;
  config::Config cfg_;
  std::unique_ptr<platform::State> state_;
  const std::vector<base::embed::File> files_ = testing::fixtureFiles();
  std::shared_ptr<base::log::StringSink> logSink_;
  std::unique_ptr<Handler> handler_;
};

TEST_F(AccountNavigationTest, AdminLinkFollowsBackOfficePermissions) {
  struct Case {
    const char* what;
    commerce::Mode mode;
    std::string user;
    bool admin;
  };
  // order.view alone grants the admin link in either mode, commerce.configure counts only in test
  // mode, and a plain member gets neither; the overview's API-keys section follows the same rule.
  const Case cases[] = {
      {"only order.view", commerce::Mode::Disabled, "user_orders", true},
      {"only commerce.configure with payments off", commerce::Mode::Disabled, "user_commerce", false},
      {"only commerce.configure in test mode", commerce::Mode::Test, "user_commerce", true},
      {"no permission", commerce::Mode::Test, "user_plain", false},
  };
  for (const Case& c : cases) {
    build(c.mode);
    // An unknown address still renders a page, so the header navigation is checked there.
    const std::string page = get("/no-such-page/", c.user);
    EXPECT_THAT(page, HasSubstr("<li><a href=\"/account/\">Account</a></li>")) << c.what;
    // The admin link must be present exactly when the case expects it, checked both ways.
    EXPECT_EQ(page.find("<li><a href=\"/admin/\">Admin</a></li>") != std::string::npos, c.admin) << c.what;
    const std::string overview = get("/account/", c.user);
    EXPECT_THAT(overview, HasSubstr("<dd>" + c.user + "@example.test</dd>")) << c.what;
    EXPECT_EQ(overview.find("Automation API keys") != std::string::npos, c.admin) << c.what;
    // Payments are off or run without a gateway: no storefront link for anyone.
    EXPECT_THAT(page, Not(HasSubstr("href=\"/store/\""))) << c.what;
  }
}

// One handler with payments off serves every case.
TEST_F(AccountNavigationTest, TheLinkOfThePageIsCurrent) {
  build(commerce::Mode::Disabled);
  struct Case {
    std::string target, user, current;
  };
  // Anonymous cases cover login and register; the signed-in ones show that enrollment marks
  // Security and an order page marks Billing.
  const Case cases[] = {
      {"/login/", "", "<a href=\"/login/\" aria-current=\"page\">Login</a>"},
      {"/register/", "", "<a href=\"/register/\" aria-current=\"page\">Register</a>"},
      {"/account/passkeys/enroll/", "user_plain", "<a href=\"/account/security/\" aria-current=\"page\">Security</a>"},
      {"/account/orders/ord_001/", "user_plain",
       "<a href=\"/account/billing/\" aria-current=\"page\">Billing &amp; orders</a>"},
      {"/account/", "user_plain", "<a href=\"/account/\" aria-current=\"page\">Account</a>"},
      {"/admin/access/", "user_orders", "<a href=\"/admin/\" aria-current=\"page\">Admin</a>"},
  };
  for (const Case& c : cases) {
    const std::string page = get(c.target, c.user);
    EXPECT_THAT(page, HasSubstr(c.current)) << c.target;
    // With the link already found, equal first and last positions mean aria-current appears
    // exactly once.
    EXPECT_EQ(page.find("aria-current"), page.rfind("aria-current")) << c.target;
  }
}

}  // namespace
}  // namespace tavermoss::web
