// What the editing API's and the editing-keys page's tests share: a migrated database with
// the home organization and a few members, the platform state opened over it, the whole
// handler, and keys issued straight through the store.
#pragma once

#include "base/context/context.h"

#include "base/clock/clock.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/log/log.h"
#include "base/random/random.h"
#include "base/timefmt/timefmt.h"
#include "internal/persistence/store.h"
#include "internal/platform/state.h"
#include "internal/platform/test_support.h"
#include "internal/web/handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavermoss::web::editingtest {

using platform::testing::kHomeOrganization;

// The origin given as PublicOrigin to every handler built by these fixtures.
inline constexpr std::string_view kOrigin = "https://ferrolin.dev";
inline const base::Context kCtx = base::Context::Background();

// The body of an editing API error reply.
inline std::string errorBody(std::string_view code, std::string_view message) {
  // code and message are inserted without escaping, so neither may hold a quote or a backslash;
  // the trailing newline matches the line end the replies carry.
  return "{\"error\":\"" + std::string(code) + "\",\"message\":\"" + std::string(message) + "\"}\n";
}

struct Response {
  int status = 0;
  http::Header header;
  std::string body;
};

// target is the whole request path; api builds it from the /api/admin/v1/ prefix and a relative
// path.
struct Call {
  std::string method;
  std::string target;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
};

class EditingFixture : public ::testing::Test {
 protected:
  // The order matters: the database is migrated and filled before platform::Open reads it, and the
  // handler is built last over the opened state.
  void SetUp() override {
    cfg_ = platform::testing::TestConfig(dir_);
    platform::testing::MigrateWithHome(cfg_);
    db_ = std::make_unique<platform::testing::Database>(cfg_.DatabasePath);
    // The members of the home organization by role; the stranger belongs to another one.
    for (const auto& [user, role] :
         std::vector<std::pair<std::string, std::string>>{{"user_owner", "owner"},
                                                          {"user_author", "author"},
                                                          {"user_publisher", "publisher"},
                                                          {"user_support", "customer-support"}}) {
      db_->insertUser(user);
      db_->insertMember(kHomeOrganization, user, role);
    }
    // A second organization whose owner is not a member of the home one.
    db_->insertOrganization("org_other_0001");
    db_->insertUser("user_stranger");
    db_->insertMember("org_other_0001", "user_stranger", "owner");
    auto state = platform::Open(base::Context::Background(), cfg_);
    ASSERT_TRUE(state) << state.error().Message();
    state_ = std::move(*state);
    build();
  }

  void TearDown() override {
    // The handler is dropped before the state is closed, because it was built with a raw pointer
    // to the state as its Platform.
    handler_.reset();
    if (state_) (void)state_->Close();
  }

  // Builds the handler; random, when given, stands for the fixture's random source.
  void build(bool withPlatform = true, base::Random* random = nullptr) {
    logs_ = std::make_shared<base::log::StringSink>();
    Options o;
    o.AllowedHosts = {"ferrolin.dev"};
    o.Logger = base::log::Logger(logs_);
    o.PublicOrigin = std::string(kOrigin);
    // withPlatform set to false builds a handler with no platform state at all.
    o.Platform = withPlatform ? state_.get() : nullptr;
    o.Clock = &clock_;
    o.Random = random != nullptr ? random : &random_;
    auto h = Handler::New(std::move(o));
    ASSERT_TRUE(h) << h.error().Message();
    handler_ = std::move(*h);
  }

  // Issues a key straight through the store and returns its token.
  std::string issue(std::string_view user, std::vector<std::string> scopes,
                    std::string_view organization = kHomeOrganization,
                    std::chrono::nanoseconds lifetime = std::chrono::hours(1)) {
    // IDs run key_test_1, key_test_2 and so on over the fixture's life, and the audit row takes
    // the same number.
    const std::string id = "key_test_" + std::to_string(++issued_);
    // Creation and expiry come from the fake clock, so advancing it past lifetime, one hour by
    // default, reaches the key's expiry time.
    const base::Time now = clock_.Now();
    persistence::EditingKey key{.ID = id,
                                .OrganizationID = std::string(organization),
                                .UserID = std::string(user),
                                .Label = "test key",
                                .Scopes = std::move(scopes),
                                .CreatedAt = now,
                                .ExpiresAt = now + lifetime,
                                .RevokedAt = {}};
    persistence::AuditEvent audit{.ID = "audit_issue_" + std::to_string(issued_),
                                  .OrganizationID = std::string(organization),
                                  .ActorUserID = std::string(user),
                                  .Action = "editing-key.issue",
                                  .ResourceType = "editing-key",
                                  .ResourceID = id,
                                  .Summary = "Scoped editing key issued",
                                  .CreatedAt = now};
    auto token = state_->AppStore->IssueEditingKey(base::Context::Background(), key, audit);
    EXPECT_TRUE(token) << token.error().Message();
    // lastKeyID_ is set even when issuing fails; the token returned then is empty.
    lastKeyID_ = id;
    return token ? *token : std::string();
  }

  Response serve(const Call& c) {
    auto r = http::Request::New(c.method, c.target, c.body);
    EXPECT_TRUE(r) << c.target;
    // A request that cannot be built gives a Response with status 0, after the failed expectation.
    if (!r) return {};
    // The host is always the allowed one, so calls get past the host check to the areas' routing.
    r->SetHost("ferrolin.dev");
    for (const auto& [k, v] : c.headers) r->Header().Add(k, v);
    http::ResponseRecorder rec;
    handler_->ServeHTTP(rec, *r);
    return {rec.Code(), rec.SentHeader(), rec.Body()};
  }

  // A call of the API with a bearer token and, for a body, the JSON content type.
  Response api(std::string_view method, std::string_view path, std::string_view token, std::string body = {}) {
    Call c{std::string(method), "/api/admin/v1/" + std::string(path), std::move(body), {}};
    c.headers.emplace_back("Authorization", "Bearer " + std::string(token));
    // Content-Type is set only for a non-empty body, so a call without a body carries none.
    if (!c.body.empty()) c.headers.emplace_back("Content-Type", "application/json");
    return serve(c);
  }

  std::string logs() const { return logs_->Contents(); }

  platform::testing::TempDir dir_;
  config::Config cfg_;
  std::unique_ptr<platform::testing::Database> db_;
  std::unique_ptr<platform::State> state_;
  base::FakeClock clock_;
  // A fixed seed makes the values the handler draws from this source the same on every run.
  base::SeededRandom random_{11};
  std::shared_ptr<base::log::StringSink> logs_;
  std::unique_ptr<Handler> handler_;
  int issued_ = 0;
  std::string lastKeyID_;
};

}  // namespace tavermoss::web::editingtest
