// The owner bootstrap against a real identity store on a temporary file, and the owner's
// first passkey enrolled with the token it hands out.
#include "web/bootstrap/service.h"

#include "base/encoding/encoding.h"
#include "base/webauthn/testing/authenticator.h"
#include "web/auth/service.h"
#include "web/authsqlite/auth_repository.h"
#include "web/authsqlite/bootstrap_repository.h"
#include "web/authsqlite/passkey_repository.h"
#include "web/authsqlite/test_support.h"
#include "web/authwebauthn/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace tavermoss::bootstrap {
namespace {

using namespace std::chrono_literals;
using authsqlite::testing::At;
using ::testing::HasSubstr;

// A valid baseline request. Each invalid case changes exactly one field of it.
Input owner() {
  return {.Username = "Olive.Owner",
          .Email = "olive@example.test",
          .DisplayName = "Olive",
          .OrganizationSlug = "ferrolin",
          .OrganizationName = "Ferrolin"};
}

// Each test runs against its own temporary store, with a fake clock and a seeded random source.
class Bootstrap : public authsqlite::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Stops before touching a store that failed to open.
    if (HasFatalFailure()) return;
    // The owner role is seeded here because a bootstrap against a missing role fails, as
    // AnUnseededOwnerRoleLeavesNothingBehind shows.
    exec("INSERT INTO qmv_access_roles(name,description) VALUES('owner','Owner')");
    // With the clock at At(0) and the 15-minute default, every token expires at At(900).
    clock_.Set(At(0));
    repo_ = std::make_unique<authsqlite::BootstrapRepository>(*store_);
    service_ = build({.OwnerRole = "owner"});
  }

  // Always injects the fake clock, and the seeded random source unless the case brings its own. It
  // uses EXPECT rather than ASSERT, so a rejected Config yields nullptr.
  std::unique_ptr<Service> build(Config cfg) {
    cfg.Now = &clock_;
    if (cfg.Random == nullptr) cfg.Random = &random_;
    auto s = New(*repo_, cfg);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  // Counts rows in a fixed table order. One bootstrap gives {1,1,1,1,1,1,2}: the three audit
  // events split into one row in qmv_audit_events and two in qmv_access_audit_events.
  std::vector<std::int64_t> rows() {
    std::vector<std::int64_t> out;
    for (std::string_view table :
         {"qmv_users", "qmv_passkey_enrollment_tokens", "qmv_organizations", "qmv_organization_memberships",
          "qmv_access_bindings", "qmv_audit_events", "qmv_access_audit_events"}) {
      out.push_back(count("SELECT COUNT(*) FROM " + std::string(table)));
    }
    return out;
  }

  base::FakeClock clock_;
  base::SeededRandom random_{9};
  std::unique_ptr<authsqlite::BootstrapRepository> repo_;
  std::unique_ptr<Service> service_;
};

TEST_F(Bootstrap, StartCreatesTheOwnerTheOrganizationAndAOneTimeToken) {
  Input in = owner();
  // Surrounding spaces and mixed case test the trimming and the lower-casing; the user name keeps
  // its case, as checked below.
  in.Email = "  Olive@Example.TEST ";
  in.OrganizationSlug = "  Ferrolin-Home ";
  auto got = service_->Start(ctx_, in);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->User.ID.size(), 32u);
  EXPECT_EQ(got->Organization.ID.size(), 32u);
  EXPECT_EQ(got->EnrollmentToken.size(), 32u);
  // At(0) plus the 15-minute default lifetime.
  EXPECT_EQ(got->ExpiresAt, At(900));
  EXPECT_EQ(got->User.Email, "olive@example.test");
  EXPECT_EQ(got->User.Username, "Olive.Owner");
  EXPECT_EQ(got->Organization.Slug, "ferrolin-home");
  EXPECT_FALSE(got->Organization.Personal);
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{1, 1, 1, 1, 1, 1, 2}));

  // Only the token's digest is stored, and no password.
  auto digest = auth::TokenDigest(got->EnrollmentToken);
  ASSERT_TRUE(digest);
  // The stored row is found by the hex form of the digest, the owner's ID and the expiry.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_passkey_enrollment_tokens WHERE token_hash=X'" +
                  base::encoding::EncodeHex(std::string(digest->begin(), digest->end())) + "' AND user_id='" +
                  got->User.ID + "' AND expires_at=1704068100"),
            1);
  // Looking the raw token up as a blob finds nothing, which shows the plaintext was never stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_passkey_enrollment_tokens WHERE token_hash=CAST('" + got->EnrollmentToken +
                  "' AS BLOB)"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_password_credentials"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_bindings WHERE role_name='owner' AND subject_id='" + got->User.ID +
                  "' AND organization_id='" + got->Organization.ID + "'"),
            1);
  // Every identifier of the bootstrap has 32 characters.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_audit_events WHERE length(id)=32"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_audit_events WHERE length(id)=32"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_bindings WHERE length(id)=32"), 1);
}

TEST_F(Bootstrap, TheTokenEnrolsTheOwnersFirstPasskeyOnce) {
  auto got = service_->Start(ctx_, owner());
  ASSERT_TRUE(got);
  authsqlite::AuthRepository authRepo(*store_);
  authsqlite::PasskeyRepository passkeyRepo(*store_);
  auto authService = auth::New(authRepo, auth::Config{.Random = &random_, .Now = &clock_});
  ASSERT_TRUE(authService);
  auto passkeys = authwebauthn::New(passkeyRepo, authwebauthn::Config{.Auth = authService->get(),
                                                                      .RPID = "example.test",
                                                                      .RPDisplayName = "Ferrolin",
                                                                      .Origin = "https://example.test",
                                                                      .Random = &random_,
                                                                      .Now = &clock_});
  ASSERT_TRUE(passkeys) << passkeys.error().Message();
  auto device = base::webauthn::testing::Authenticator::New(random_);
  ASSERT_TRUE(device);

  // Fourteen minutes is still inside the 15-minute lifetime, so the enrollment can begin.
  clock_.Advance(14min);
  auto begun = (*passkeys)->BeginEnrollment(ctx_, got->EnrollmentToken, "Owner key");
  ASSERT_TRUE(begun) << begun.error().Message();
  auto response = device->Create(begun->PublicKey);
  ASSERT_TRUE(response);
  auto saved = (*passkeys)->FinishRegistration(ctx_, begun->CeremonyToken, *response);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->UserID, got->User.ID);

  // After one completed registration, the same token is reported as not found.
  auto reused = (*passkeys)->BeginEnrollment(ctx_, got->EnrollmentToken, "Second key");
  ASSERT_FALSE(reused);
  EXPECT_TRUE(reused.error().Is(authwebauthn::ErrEnrollmentTokenNotFound));
}

TEST_F(Bootstrap, InvalidInputStoresNothing) {
  struct Case {
    std::string name;
    std::function<void(Input&)> change;
  };
  // Each case sits just past a limit or breaks one character rule. For example, 308 bytes plus the
  // 13 of "@example.test" give 321, one over 320, and a 64-byte slug is one over 63.
  const Case cases[] = {
      {"slug starting with a hyphen", [](Input& i) { i.OrganizationSlug = "-ferrolin"; }},
      {"slug of 64 characters", [](Input& i) { i.OrganizationSlug = std::string(64, 's'); }},
      {"slug of one character", [](Input& i) { i.OrganizationSlug = "f"; }},
      {"slug with an underscore", [](Input& i) { i.OrganizationSlug = "ferro_lin"; }},
      {"organization name of 129 bytes", [](Input& i) { i.OrganizationName = std::string(129, 'n'); }},
      {"organization name with a line break", [](Input& i) { i.OrganizationName = "Ferro\nlin"; }},
      {"empty organization name", [](Input& i) { i.OrganizationName = "  "; }},
      {"address with a display name", [](Input& i) { i.Email = "Olive <olive@example.test>"; }},
      {"address of 321 bytes", [](Input& i) { i.Email = std::string(308, 'o') + "@example.test"; }},
      {"two addresses", [](Input& i) { i.Email = "olive@example.test, eve@example.test"; }},
      {"user name of 2", [](Input& i) { i.Username = "ol"; }},
      {"user name starting with a dot", [](Input& i) { i.Username = ".olive"; }},
      {"display name of 129 bytes", [](Input& i) { i.DisplayName = std::string(129, 'd'); }},
      {"empty display name", [](Input& i) { i.DisplayName = ""; }},
  };
  // Every case must fail with the same shared message.
  for (const Case& c : cases) {
    Input in = owner();
    c.change(in);
    auto got = service_->Start(ctx_, in);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), "bootstrap: invalid owner or organization") << c.name;
  }
  // All fourteen failures together left every table empty.
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{0, 0, 0, 0, 0, 0, 0}));

  // Each value sits exactly at its limit: a 63-byte slug, a 128-byte name, and an address of 307 +
  // 13 = 320 bytes.
  Input longest = owner();
  longest.OrganizationSlug = std::string(63, 's');
  longest.OrganizationName = std::string(128, 'n');
  longest.Email = std::string(307, 'o') + "@example.test";
  EXPECT_TRUE(service_->Start(ctx_, longest));
}

TEST_F(Bootstrap, ASecondBootstrapWithTheSameOwnerFailsAndLeavesTheFirst) {
  auto first = service_->Start(ctx_, owner());
  ASSERT_TRUE(first);
  auto second = service_->Start(ctx_, owner());
  ASSERT_FALSE(second);
  // The refusal comes from the store's uniqueness constraint, and the unchanged counts show the
  // failed transaction left no partial rows.
  EXPECT_THAT(second.error().Message(), HasSubstr("UNIQUE"));
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{1, 1, 1, 1, 1, 1, 2}));

  // Same slug, new person: refused too.
  Input other = owner();
  // A new user name and address with the same slug are still refused, so the slug alone blocks a
  // second bootstrap.
  other.Username = "someone";
  other.Email = "someone@example.test";
  auto sameSlug = service_->Start(ctx_, other);
  ASSERT_FALSE(sameSlug);
  EXPECT_THAT(sameSlug.error().Message(), HasSubstr("UNIQUE"));
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{1, 1, 1, 1, 1, 1, 2}));
}

TEST_F(Bootstrap, AnUnseededOwnerRoleLeavesNothingBehind) {
  exec("DELETE FROM qmv_access_roles");
  auto got = service_->Start(ctx_, owner());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "authsqlite: initial owner role has not been seeded");
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(Bootstrap, ARandomFailureStoresNothing) {
  // The seventh draw is the access event's identifier, the last value. All draws happen before any
  // record is built.
  base::FailingRandom failing(6);  // the seventh value cannot be drawn
  auto service = build({.OwnerRole = "owner", .Random = &failing});
  auto got = service->Start(ctx_, owner());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrRandomFailed));
  // rfind from position 0 checks for a prefix; the wrapped cause follows it.
  EXPECT_EQ(got.error().Message().rfind("bootstrap: secure randomness unavailable: ", 0), 0u);
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{0, 0, 0, 0, 0, 0, 0}));
}

TEST(BootstrapNew, RoleAndLifetimeBounds) {
  // New never calls the repository, so a stub that accepts everything is enough.
  struct NoRepository final : Repository {
    base::Result<void> CreateInitialOwner(const base::Context&, const bootstrap::Setup&) override { return base::Ok(); }
  } repo;
  struct Case {
    Config cfg;
    std::string error;  // empty: accepted
  };
  const std::string role = "bootstrap: owner role is invalid";
  const std::string lifetime = "bootstrap: enrollment lifetime is invalid";
  // Edges: 59s and 61min fall just outside, 1min and 60min are accepted, and -15min is not treated
  // as unset. "o" is one character short of 2, and 129 characters is one over 128.
  const Case cases[] = {
      {{.OwnerRole = "owner"}, ""},
      {{.OwnerRole = "site.owner_2-x"}, ""},
      {{.OwnerRole = "Owner"}, role},
      {{.OwnerRole = ""}, role},
      {{.OwnerRole = "o"}, role},
      {{.OwnerRole = "2owner"}, role},
      {{.OwnerRole = std::string(129, 'o')}, role},
      {{.OwnerRole = "owner", .EnrollmentLifetime = 59s}, lifetime},
      {{.OwnerRole = "owner", .EnrollmentLifetime = 61min}, lifetime},
      {{.OwnerRole = "owner", .EnrollmentLifetime = -15min}, lifetime},
      {{.OwnerRole = "owner", .EnrollmentLifetime = 1min}, ""},
      {{.OwnerRole = "owner", .EnrollmentLifetime = 60min}, ""},
  };
  for (const Case& c : cases) {
    auto got = New(repo, c.cfg);
    EXPECT_EQ(got.has_value(), c.error.empty()) << c.cfg.OwnerRole << " " << c.cfg.EnrollmentLifetime.count();
    if (!got) {
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  auto defaults = New(repo, {.OwnerRole = "owner"});
  ASSERT_TRUE(defaults);
  // A zero lifetime was replaced by the 15-minute default.
  EXPECT_EQ((*defaults)->Settings().EnrollmentLifetime, 15min);
}

}  // namespace
}  // namespace tavermoss::bootstrap
