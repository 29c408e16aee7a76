// What the invitation tests share: the editing fixture's home organization (owner, author,
// publisher, customer support) plus a site administrator, signed-in requests with a
// purpose's CSRF token from a client address of their own, passkeys on a software
// authenticator, and invitations made straight through the organization service.
#pragma once

#include "base/webauthn/testing/authenticator.h"
#include "internal/web/editingapi/test_support.h"
#include "web/auth/context.h"
#include "web/organizations/service.h"
#include "web/websec/csrf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavermoss::web::invitationtest {

using editingtest::kOrigin;
using editingtest::Response;
using platform::testing::kHomeOrganization;

inline const std::string kSession = "sessionsessionsessionsessionsessionsession1";

class InvitationFixture : public editingtest::EditingFixture {
 protected:
  void SetUp() override {
    EditingFixture::SetUp();
    db_->insertUser("user_siteadmin");
    db_->insertMember(kHomeOrganization, "user_siteadmin", "site-admin");
  }

  // Gives the user a passkey on a software authenticator of their own.
  void enroll(const std::string& user) {
    const base::Context ctx = base::Context::Background();
    auto& device = devices_[user];
    device.random = std::make_unique<base::SeededRandom>(100 + devices_.size());
    device.authenticator = std::make_unique<base::webauthn::testing::Authenticator>(
        base::webauthn::testing::Authenticator::New(*device.random).value());
    auto begun = state_->Passkeys->BeginRegistration(ctx, user, "Laptop");
    ASSERT_TRUE(begun) << begun.error().Message();
    auto created = device.authenticator->Create(begun->PublicKey);
    ASSERT_TRUE(created) << created.error().Message();
    auto saved = state_->Passkeys->FinishRegistrationForUser(ctx, begun->CeremonyToken, user, *created);
    ASSERT_TRUE(saved) << saved.error().Message();
  }

  // A request as the signed-in user (none when empty) would send it from the page: session
  // cookie, JSON content type, the page's origin and the CSRF token of purpose; headers
  // (and then extraHeaders_) override any of these.
  Response call(std::string_view method, std::string_view path, std::string body, std::string_view user,
                std::string_view purpose, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = http::Request::New(method, path, std::move(body));
    EXPECT_TRUE(r);
    r->SetHost("ferrolin.dev");
    r->SetRemoteAddr(remoteAddr_.empty() ? "192.0.2." + std::to_string(++clients_ % 250) + ":4000" : remoteAddr_);
    if (!user.empty()) {
      auth::Principal p;
      p.User.ID = std::string(user);
      p.User.Email = std::string(user) + "@example.test";
      p.User.Status = "active";
      r->SetContext(auth::WithPrincipal(r->Context(), p));
      r->Header().Set("Cookie", "__Host-ferrolin-session=" + kSession);
    }
    r->Header().Set("Content-Type", "application/json");
    r->Header().Set("Origin", std::string(kOrigin));
    r->Header().Set("X-CSRF-Token", *websec::CSRFToken(kSession, purpose));
    // An empty value takes the header away.
    headers.insert(headers.end(), extraHeaders_.begin(), extraHeaders_.end());
    for (const auto& [k, v] : headers) {
      if (v.empty()) {
        r->Header().Del(k);
      } else {
        r->Header().Set(k, v);
      }
    }
    http::ResponseRecorder rec;
    handler_->ServeHTTP(rec, *r);
    return {rec.Code(), rec.SentHeader(), rec.Body()};
  }

  // An invitation made by the owner through the service; answers its secret.
  std::string invite(std::string_view email, std::string_view role = "author",
                     std::chrono::nanoseconds lifetime = std::chrono::hours(24)) {
    auto made = state_->Organizations->InviteWithAccess(base::Context::Background(),
                                                        {.OrganizationID = std::string(kHomeOrganization),
                                                         .Email = std::string(email),
                                                         .InvitedByUserID = "user_owner",
                                                         .DirectRole = std::string(role),
                                                         .TeamIDs = {},
                                                         .Lifetime = lifetime});
    EXPECT_TRUE(made) << made.error().Message();
    if (!made) return {};
    lastInvitationID_ = made->Invitation.ID;
    return made->Secret;
  }

  // The invitation's row state: "pending", "used" or "revoked".
  std::string invitationState(std::string_view id) {
    auto row = db_->one<std::string>(
        "SELECT CASE WHEN used_at IS NOT NULL THEN 'used' WHEN revoked_at IS NOT NULL THEN 'revoked' "
        "ELSE 'pending' END FROM qmv_organization_invitations WHERE id=?",
        id);
    return row ? *row : std::string("missing");
  }

  // The user's authenticator, which holds one credential.
  base::webauthn::testing::Authenticator& device(const std::string& user) { return *devices_.at(user).authenticator; }

  struct softDevice {
    std::unique_ptr<base::SeededRandom> random;
    std::unique_ptr<base::webauthn::testing::Authenticator> authenticator;
  };
  std::map<std::string, softDevice> devices_;
  int clients_ = 0;
  std::string remoteAddr_;
  std::vector<std::pair<std::string, std::string>> extraHeaders_;
  std::string lastInvitationID_;
};

}  // namespace tavermoss::web::invitationtest
