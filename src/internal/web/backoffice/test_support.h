// The back office's tests run the real handler over the real stores of a migrated database
// file: staff are members of the home organization with one role (or a break-glass grant of
// one capability), signed in by a principal in the request context and a session cookie.
#pragma once

#include "base/context/context.h"

#include "base/clock/clock.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/url.h"
#include "base/log/log.h"
#include "base/random/random.h"
#include "internal/platform/state.h"
#include "internal/platform/test_support.h"
#include "internal/web/handler.h"
#include "internal/web/test_support.h"
#include "web/auth/context.h"
#include "web/websec/csrf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavermoss::web::backofficetest {

inline constexpr std::string_view kOrigin = "https://example.com";
inline const base::Context kCtx = base::Context::Background();

// Staff of the home organization, by what they hold.
inline constexpr std::string_view kOwner = "user_owner_01";         // every capability
inline constexpr std::string_view kAuthor = "user_author_01";       // drafts and media, no publishing
inline constexpr std::string_view kAccessOnly = "user_access_01";   // site.access.manage alone
inline constexpr std::string_view kCommerceOnly = "user_comm_001";  // commerce.configure alone
inline constexpr std::string_view kNobody = "user_nobody_01";       // a member without any capability

struct Response {
  int status = 0;
  http::Header header;
  std::string body;
};

// The session token of a signed-in user: any cookie value of the session cookie's form.
inline std::string sessionOf(std::string_view user) { return "session-" + std::string(user) + "-0123456789abcdef0123"; }

inline std::string csrfOf(std::string_view user, std::string_view purpose) {
  return *websec::CSRFToken(sessionOf(user), purpose);
}

// An URL-encoded form body of the pairs, in order (repeated names stay repeated).
inline std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += "&";
    out += http::QueryEscape(k) + "=" + http::QueryEscape(v);
  }
  return out;
}

class BackOfficeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = platform::testing::TestConfig(dir_);
    platform::testing::MigrateWithHome(cfg_);
    {
      platform::testing::Database db(cfg_.DatabasePath);
      const std::string home(platform::testing::kHomeOrganization);
      for (auto user : {kOwner, kAuthor, kAccessOnly, kCommerceOnly, kNobody}) db.insertUser(user);
      db.insertMember(home, kOwner, "owner");
      db.insertMember(home, kAuthor, "author");
      for (auto user : {kAccessOnly, kCommerceOnly, kNobody}) {
        db.exec(
            "INSERT INTO qmv_organization_memberships(organization_id,user_id,status,joined_at) "
            "VALUES(?,?,'active',?)",
            home, user, platform::testing::kSeedTime);
      }
      auto grant = [&](std::string_view user, std::string_view permission) {
        db.exec(
            "INSERT INTO qmv_break_glass(id,organization_id,user_id,permission_name,reason,created_at,expires_at) "
            "VALUES(?,?,?,?,'test',?,4102444800)",
            "grant-" + std::string(user), home, user, permission, platform::testing::kSeedTime);
      };
      grant(kAccessOnly, "site.access.manage");
      grant(kCommerceOnly, "commerce.configure");
    }
    openState();
    build();
  }

  void TearDown() override {
    handler_.reset();
    if (state_) (void)state_->Close();
  }

  void openState() {
    auto state = platform::Open(base::Context::Background(), cfg_);
    ASSERT_TRUE(state) << state.error().Message();
    state_ = std::move(*state);
  }

  // Builds the handler; random, when given, stands for the fixture's random source.
  void build(commerce::Mode mode = commerce::Mode::Disabled, bool withState = true, base::Random* random = nullptr) {
    logs_ = std::make_shared<base::log::StringSink>();
    Options o;
    o.AllowedHosts = {"example.com"};
    o.PublicOrigin = std::string(kOrigin);
    o.Logger = base::log::Logger(logs_);
    o.Platform = withState ? state_.get() : nullptr;
    o.CommerceMode = mode;
    o.Clock = &clock_;
    o.Random = random != nullptr ? random : &random_;
    o.Files = files_;
    auto h = Handler::New(std::move(o));
    ASSERT_TRUE(h) << h.error().Message();
    handler_ = std::move(*h);
  }

  // A request, signed in as user when one is given (with the session cookie unless
  // cookie is false).
  static http::Request request(std::string_view method, std::string_view target, std::string body = {},
                               std::optional<std::string_view> user = std::nullopt, bool cookie = true) {
    auto r = http::Request::New(method, target, std::move(body));
    EXPECT_TRUE(r) << target;
    if (user) {
      auth::Principal p;
      p.User.ID = std::string(*user);
      p.User.Status = "active";
      r->SetContext(auth::WithPrincipal(r->Context(), p));
      if (cookie) r->Header().Set("Cookie", "__Host-ferrolin-session=" + sessionOf(*user));
    }
    return std::move(*r);
  }

  // A same-origin form post of user carrying the draft token, unless the fields bring one.
  static http::Request formPost(std::string_view target, std::string_view user,
                                std::vector<std::pair<std::string, std::string>> fields) {
    const bool hasToken =
        std::any_of(fields.begin(), fields.end(), [](const auto& f) { return f.first == "csrf_token"; });
    if (!hasToken) fields.insert(fields.begin(), {"csrf_token", csrfOf(user, "content-draft")});
    http::Request r = request("POST", target, formBody(fields), user);
    r.Header().Set("Content-Type", "application/x-www-form-urlencoded");
    r.Header().Set("Origin", std::string(kOrigin));
    return r;
  }

  // A same-origin JSON transition call of user carrying the publication token.
  static http::Request transitionCall(std::string_view user, std::string body) {
    http::Request r = request("POST", "/admin/content/transition", std::move(body), user);
    r.Header().Set("Content-Type", "application/json");
    r.Header().Set("Origin", std::string(kOrigin));
    r.Header().Set("X-CSRF-Token", csrfOf(user, "content-publish"));
    return r;
  }

  Response serve(http::Request r) {
    http::ResponseRecorder rec;
    handler_->ServeHTTP(rec, r);
    return {rec.Code(), rec.SentHeader(), rec.Body()};
  }

  platform::testing::TempDir dir_;
  config::Config cfg_;
  std::unique_ptr<platform::State> state_;
  base::FakeClock clock_;
  base::SeededRandom random_{11};
  const std::vector<base::embed::File> files_ = testing::fixtureFiles();
  std::shared_ptr<base::log::StringSink> logs_;
  std::unique_ptr<Handler> handler_;
};

}  // namespace tavermoss::web::backofficetest
