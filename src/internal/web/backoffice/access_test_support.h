// What the access and invitation tests share: a migrated database whose home organization
// has owners, a site administrator and plain members, the whole handler behind the
// request-metadata layer (so changes carry a request ID), passkeys on software
// authenticators, and calls made as the access page's script makes them.
#pragma once

#include "base/clock/clock.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/random/random.h"
#include "base/webauthn/testing/authenticator.h"
#include "internal/platform/state.h"
#include "internal/platform/test_support.h"
#include "internal/web/handler.h"
#include "web/auth/context.h"
#include "web/requestmeta/requestmeta.h"
#include "web/websec/csrf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavermoss::web::accesstest {

using platform::testing::kHomeOrganization;
inline constexpr std::string_view kOrigin = "https://ferrolin.dev";

// The home organization's people: one owner with a passkey, a site administrator with a
// passkey, one without, an author, a member without a role, a suspended member, and a
// person who belongs to another organization only.
inline constexpr std::string_view kOwner = "user_owner_01";
inline constexpr std::string_view kAdmin = "user_admin_01";
inline constexpr std::string_view kAdminNoPasskey = "user_admin_02";
inline constexpr std::string_view kAuthor = "user_author_1";
inline constexpr std::string_view kPlain = "user_plain_01";
inline constexpr std::string_view kSuspended = "user_susp_001";
inline constexpr std::string_view kStranger = "user_strange1";

struct Response {
  int status = 0;
  http::Header header;
  std::string body;
};

// The session token of a signed-in user: any value of the session cookie's form.
inline std::string sessionOf(std::string_view user) { return "session-" + std::string(user) + "-0123456789abcdef0123"; }

class AccessFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = platform::testing::TestConfig(dir_);
    platform::testing::MigrateWithHome(cfg_);
    db_ = std::make_unique<platform::testing::Database>(cfg_.DatabasePath);
    const std::string home(kHomeOrganization);
    for (const auto& [user, role] :
         std::vector<std::pair<std::string_view, std::string_view>>{{kOwner, "owner"},
                                                                    {kAdmin, "site-admin"},
                                                                    {kAdminNoPasskey, "site-admin"},
                                                                    {kAuthor, "author"},
                                                                    {kSuspended, "author"}}) {
      db_->insertUser(user);
      db_->insertMember(home, user, role);
    }
    db_->insertUser(kPlain);
    db_->exec(
        "INSERT INTO qmv_organization_memberships(organization_id,user_id,status,joined_at) "
        "VALUES(?,?,'active',?)",
        home, kPlain, platform::testing::kSeedTime);
    db_->exec("UPDATE qmv_organization_memberships SET status='suspended' WHERE user_id=?", kSuspended);
    db_->insertOrganization("org_other_0001");
    db_->insertUser(kStranger);
    db_->insertMember("org_other_0001", kStranger, "owner");

    auto state = platform::Open(base::Context::Background(), cfg_);
    ASSERT_TRUE(state) << state.error().Message();
    state_ = std::move(*state);
    build();
    enroll(kOwner);
    enroll(kAdmin);
  }

  void TearDown() override {
    handler_.reset();
    if (state_) (void)state_->Close();
  }

  void build(std::string origin = std::string(kOrigin)) {
    logs_ = std::make_shared<base::log::StringSink>();
    Options o;
    o.AllowedHosts = {"ferrolin.dev"};
    o.Logger = base::log::Logger(logs_);
    o.PublicOrigin = std::move(origin);
    o.Platform = state_.get();
    o.Clock = &clock_;
    o.Random = &random_;
    auto h = Handler::New(std::move(o));
    ASSERT_TRUE(h) << h.error().Message();
    handler_ = std::move(*h);
    auto meta = requestmeta::New({}, &metaRandom_);
    ASSERT_TRUE(meta);
    served_ = meta->Middleware([this](http::ResponseWriter& w, http::Request& r) { handler_->ServeHTTP(w, r); });
  }

  // Gives the user a passkey on an authenticator of their own (a new one each time).
  void enroll(std::string_view user, const base::webauthn::testing::CreateOptions& how = {}) {
    const base::Context ctx = base::Context::Background();
    auto device = base::webauthn::testing::Authenticator::New(deviceRandom_);
    ASSERT_TRUE(device);
    auto begun = state_->Passkeys->BeginRegistration(ctx, std::string(user), "Laptop");
    ASSERT_TRUE(begun) << begun.error().Message();
    auto created = device->Create(begun->PublicKey, how);
    ASSERT_TRUE(created) << created.error().Message();
    auto saved = state_->Passkeys->FinishRegistrationForUser(ctx, begun->CeremonyToken, std::string(user), *created);
    ASSERT_TRUE(saved) << saved.error().Message();
    devices_.insert_or_assign(std::string(user), std::move(*device));
  }

  struct CallOptions {
    bool signedIn = true;
    bool cookie = true;
    std::string origin = std::string(kOrigin);
    std::optional<std::string> csrf{};  // the page's token of user when unset
    std::string contentType = "application/json";
    std::string client{};  // a fresh client address per call when empty
    std::vector<std::pair<std::string, std::string>> headers{};
  };

  Response call(std::string_view method, std::string_view path, std::string body, std::string_view user,
                CallOptions how) {
    auto r = http::Request::New(method, path, std::move(body));
    EXPECT_TRUE(r) << path;
    if (!r) return {};
    r->SetHost("ferrolin.dev");
    r->SetRemoteAddr(how.client.empty() ? "198.51.100." + std::to_string(++clients_ % 250 + 1) + ":4000"
                                        : how.client + ":4000");
    if (how.signedIn) {
      auth::Principal p;
      p.User.ID = std::string(user);
      p.User.Status = "active";
      r->SetContext(auth::WithPrincipal(r->Context(), p));
    }
    if (how.cookie) r->Header().Set("Cookie", "__Host-ferrolin-session=" + sessionOf(user));
    if (!how.contentType.empty()) r->Header().Set("Content-Type", how.contentType);
    if (!how.origin.empty()) r->Header().Set("Origin", how.origin);
    r->Header().Set("X-CSRF-Token", how.csrf ? *how.csrf : *websec::CSRFToken(sessionOf(user), "access-manage"));
    for (const auto& [k, v] : how.headers) r->Header().Set(k, v);
    http::ResponseRecorder rec;
    served_(rec, *r);
    return {rec.Code(), rec.SentHeader(), rec.Body()};
  }
  Response call(std::string_view method, std::string_view path, std::string body, std::string_view user) {
    return call(method, path, std::move(body), user, defaults_);
  }

  // A begun approval: the ceremony token and the options the authenticator signs.
  struct Begun {
    Response response;
    std::string token;
    std::string options;
  };
  Begun begin(std::string_view kind, const std::string& change, std::string_view user) {
    Begun b;
    b.response = call("POST", "/admin/access/" + std::string(kind) + "/begin", change, user);
    if (b.response.status != 200) return b;
    auto doc = base::json::Parse(b.response.body);
    EXPECT_TRUE(doc) << b.response.body;
    if (!doc) return b;
    std::string expires;
    auto reader = doc->Object();
    reader.String("ceremony_token", b.token).Raw("public_key", b.options).String("expires_at", expires);
    EXPECT_TRUE(reader.Finish()) << b.response.body;
    return b;
  }

  // The finish body: the change's members (a JSON object's text) plus the ceremony.
  static std::string withCeremony(const std::string& change, std::string_view token, std::string_view credential) {
    std::string body = change.substr(0, change.rfind('}'));
    if (body.size() > 1) body += ",";
    return body + "\"ceremony_token\":\"" + std::string(token) + "\",\"credential\":" + std::string(credential) + "}";
  }

  // Begin with one change, the user's authenticator signs, finish with another (the same
  // by default).
  Response approve(std::string_view kind, const std::string& beginChange, std::string_view user,
                   const std::optional<std::string>& finishChange = std::nullopt,
                   const base::webauthn::testing::GetOptions& how = {}) {
    Begun b = begin(kind, beginChange, user);
    if (b.response.status != 200) return b.response;
    auto assertion = devices_.at(std::string(user)).Get(b.options, how);
    EXPECT_TRUE(assertion) << assertion.error().Message();
    if (!assertion) return {};
    return call("POST", "/admin/access/" + std::string(kind) + "/finish",
                withCeremony(finishChange.value_or(beginChange), b.token, *assertion), user);
  }

  std::int64_t count(std::string_view sql) { return db_->one<std::int64_t>(sql).value_or(-1); }
  std::string logs() const { return logs_->Contents(); }

  platform::testing::TempDir dir_;
  config::Config cfg_;
  std::unique_ptr<platform::testing::Database> db_;
  std::unique_ptr<platform::State> state_;
  base::FakeClock clock_;
  base::SeededRandom random_{11};
  base::SeededRandom metaRandom_{12};
  base::SeededRandom deviceRandom_{99};
  std::map<std::string, base::webauthn::testing::Authenticator> devices_;
  std::shared_ptr<base::log::StringSink> logs_;
  std::unique_ptr<Handler> handler_;
  http::Handler served_;
  int clients_ = 0;
  // What the short form of call sends.
  CallOptions defaults_{};
};

}  // namespace tavermoss::web::accesstest
