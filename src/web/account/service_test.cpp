// The registration service against a real identity store on a temporary file, with the
// password and session service issuing the first session.
#include "web/account/service.h"

#include "base/encoding/encoding.h"
#include "base/text/text.h"
#include "web/auth/service.h"
#include "web/authrecovery/codes.h"
#include "web/authsqlite/auth_repository.h"
#include "web/authsqlite/registration_repository.h"
#include "web/authsqlite/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavermoss::account {
namespace {

using namespace std::chrono_literals;
using authsqlite::testing::At;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Passes the password rules; later checks sign in with it.
constexpr std::string_view kPassword = "correct horse battery staple";

// The mixed-case default user name lets tests show the name keeps its case.
RegistrationRequest form(std::string username = "Alice.Example", std::string email = "alice@example.test") {
  return {.Email = std::move(email),
          .Username = std::move(username),
          .DisplayName = "Alice",
          .Password = std::string(kPassword)};
}

// A session issuer that always fails, as when the store refuses the session.
class BrokenSessions final : public Sessions {
 public:
  base::Result<auth::IssuedSession> IssueSession(const base::Context&, std::string_view,
                                                 std::chrono::nanoseconds) const override {
    return base::NewError("session store down");
  }
};

// Runs the service against the real store, with a fake clock shared by the service and the session
// issuer.
class Registration : public authsqlite::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    // Completion needs the owner role to exist; AnUnseededOwnerRoleStoresNothing removes it.
    exec("INSERT INTO qmv_access_roles(name,description) VALUES('owner','Owner')");
    clock_.Set(At(0));
    repo_ = std::make_unique<authsqlite::RegistrationRepository>(*store_);
    authRepo_ = std::make_unique<authsqlite::AuthRepository>(*store_);
    auto a = auth::New(*authRepo_, auth::Config{.Now = &clock_});
    ASSERT_TRUE(a) << a.error().Message();
    auth_ = std::move(*a);
    sessions_ = std::make_unique<AuthSessions>(*auth_);
    service_ = build({});
  }

  // Always injects the fake clock and a session issuer. It uses EXPECT, not ASSERT, because
  // gtest's ASSERT cannot sit in a function returning a value, and it returns nullptr on failure.
  std::unique_ptr<Service> build(Config cfg, const Sessions* sessions = nullptr) {
    cfg.Now = &clock_;
    cfg.Sessions = sessions != nullptr ? sessions : sessions_.get();
    auto s = New(*repo_, cfg);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  // Logs a failure and returns an empty result, so the calling test keeps running.
  PendingRegistration start(const RegistrationRequest& request) {
    auto p = service_->Start(ctx_, request);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : PendingRegistration{};
  }

  base::FakeClock clock_;
  std::unique_ptr<authsqlite::RegistrationRepository> repo_;
  std::unique_ptr<authsqlite::AuthRepository> authRepo_;
  std::unique_ptr<auth::Service> auth_;
  std::unique_ptr<AuthSessions> sessions_;
  std::unique_ptr<Service> service_;
};

TEST_F(Registration, StartStoresAPendingAccountThatCannotSignIn) {
  RegistrationRequest request = form();
  request.Email = "  Alice@Example.TEST ";
  request.DisplayName = "  Alice Example  ";
  PendingRegistration pending = start(request);
  // 32 random bytes, unpadded Base64: 43 characters.
  EXPECT_EQ(pending.Token.size(), 43u);
  // 18 random bytes: 24 characters.
  EXPECT_EQ(pending.User.ID.size(), 24u);
  EXPECT_EQ(pending.User.Email, "alice@example.test");
  EXPECT_EQ(pending.User.Username, "Alice.Example");  // keeps its case
  EXPECT_EQ(pending.User.DisplayName, "Alice Example");
  EXPECT_TRUE(pending.User.RegistrationPending);
  // The default 15-minute draft lifetime.
  EXPECT_EQ(pending.ExpiresAt, At(0) + 15min);

  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_users WHERE registration_pending=1 AND email='alice@example.test'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_password_credentials"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_account_registrations"), 1);
  // The person acts on their own account, so actor and resource match.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_audit_events WHERE action='auth.account.registration.start' AND "
                  "actor_user_id=resource_id"),
            1);
  // Though its Status is "active", a pending account's password is refused.
  auto verified = auth_->VerifyPassword(ctx_, "alice@example.test", kPassword);
  ASSERT_FALSE(verified);
  EXPECT_TRUE(verified.error().Is(auth::ErrAccountNotActive));
}

TEST_F(Registration, FinishCreatesThePersonalOrganizationCodesAndSession) {
  PendingRegistration pending = start(form());
  // The minute's gap shows UpdatedAt comes from completion (At(60)), not from Start.
  clock_.Advance(1min);
  Service::Finished finished = service_->FinishPassword(ctx_, pending.Token);
  ASSERT_TRUE(finished.ok()) << finished.Error->Message();
  const CompletedRegistration& done = *finished.Completed;
  const std::string& user = pending.User.ID;

  EXPECT_FALSE(done.User.RegistrationPending);
  EXPECT_EQ(done.User.UpdatedAt, At(60));
  // Six random bytes in lower-case hex.
  EXPECT_THAT(done.Organization.Slug, MatchesRegex("personal-[0-9a-f]{12}"));
  EXPECT_EQ(done.Organization.Name, "Alice \u2014 Personal");
  EXPECT_EQ(done.Organization.ID.size(), 24u);
  EXPECT_TRUE(done.Organization.Personal);
  EXPECT_EQ(done.Organization.Revision, 1);
  EXPECT_FALSE(done.Credential.has_value());

  // Ten codes of the printed shape, stored only as their digests, all unused.
  ASSERT_EQ(done.RecoveryCodes.size(), 10u);
  for (const std::string& code : done.RecoveryCodes) {
    EXPECT_THAT(code, MatchesRegex("[A-Z2-7]{5}-[A-Z2-7]{5}-[A-Z2-7]{5}-[A-Z2-7]{5}-[A-Z2-7]{6}"));
    auto digest = authrecovery::DigestCode(code);
    ASSERT_TRUE(digest);
    // The store holds digests only; each is matched as a hex blob literal.
    EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_recovery_codes WHERE used_at IS NULL AND code_hash=X'" +
                    base::encoding::EncodeHex(std::string(digest->begin(), digest->end())) + "'"),
              1);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_recovery_codes"), 10);

  // The organization, its only member, and the owner binding the person grants itself.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_organizations WHERE personal=1 AND personal_owner_user_id='" + user +
                  "' AND status='active' AND revision=1"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_organization_memberships WHERE status='active'"), 1);
  // A null project_id means the binding is scoped to the whole organization.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_bindings WHERE role_name='owner' AND subject_kind='user' AND "
                  "subject_id='" +
                  user + "' AND granted_by_user_id='" + user + "' AND project_id IS NULL AND revoked_at IS NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_users WHERE registration_pending=0"), 1);
  // Completion consumes the draft.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_account_registrations"), 0);

  // One event in the identity log, two in the organization's access log.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_audit_events WHERE action='auth.account.registration.complete'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_audit_events WHERE action='organization.personal.create' AND "
                  "resource_type='organization' AND resource_id=organization_id"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_access_audit_events WHERE action='access.owner.grant' AND "
                  "resource_type='user' AND resource_id='" +
                  user + "'"),
            1);

  // The first session works, and so does the password.
  EXPECT_EQ(done.SessionToken.size(), 43u);
  EXPECT_EQ(done.Principal.User.ID, user);
  auto session = auth_->Session(ctx_, done.SessionToken);
  ASSERT_TRUE(session) << session.error().Message();
  // Sign-in by the lower-cased user name works for the "Alice.Example" account.
  EXPECT_TRUE(auth_->VerifyPassword(ctx_, "alice.example", kPassword));

  // The draft is spent.
  Service::Finished again = service_->FinishPassword(ctx_, pending.Token);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.Error->Is(ErrRegistrationNotFound));
  EXPECT_FALSE(again.Completed.has_value());
}

TEST_F(Registration, TheCodeCountSetsTheSetSize) {
  // The lowest allowed count.
  auto five = build({.CodeCount = 5});
  auto pending = five->Start(ctx_, form());
  ASSERT_TRUE(pending);
  Service::Finished finished = five->FinishPassword(ctx_, pending->Token);
  ASSERT_TRUE(finished.ok());
  EXPECT_EQ(finished.Completed->RecoveryCodes.size(), 5u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_recovery_codes WHERE used_at IS NULL"), 5);
}

TEST_F(Registration, ALongDisplayNameStillCompletes) {
  // 126 bytes: 42 three-byte characters. With the 13-byte suffix the organization's name
  // would need 139 bytes; it is shortened at a character boundary instead.
  std::string display;
  for (int i = 0; i < 42; ++i) display += "\u20ac";
  RegistrationRequest request = form();
  request.DisplayName = display;
  PendingRegistration pending = start(request);
  Service::Finished finished = service_->FinishPassword(ctx_, pending.Token);
  ASSERT_TRUE(finished.ok()) << finished.Error->Message();
  // Tracing the cut: 115 splits the 39th sign, so 38 signs (114 bytes) remain, plus the 13-byte
  // suffix: 127 bytes.
  const std::string& name = finished.Completed->Organization.Name;
  EXPECT_LE(name.size(), 128u);
  EXPECT_TRUE(base::text::ValidUTF8(name));
  EXPECT_TRUE(name.ends_with(" \u2014 Personal"));
  // Only the organization's name is shortened.
  EXPECT_EQ(finished.Completed->User.DisplayName, display);  // the account keeps its name
  EXPECT_EQ(one<std::string>("SELECT display_name FROM qmv_users").value_or(""), display);
}

TEST(PersonalOrganizationName, FitsIn128BytesAtACharacterBoundary) {
  struct Case {
    std::string display;
    std::string want;
  };
  const std::string suffix = " \u2014 Personal";
  const std::string a115(115, 'a');
  const std::string a116(116, 'a');
  std::string euros;  // 40 characters, 120 bytes
  for (int i = 0; i < 40; ++i) euros += "\u20ac";
  // The third case cuts 116 bytes to 115. The fifth cuts 120 bytes of euro signs back to 114,
  // since byte 115 continues a sign. The last cuts to 114 'c' and a space, and the space is
  // stripped.
  const Case cases[] = {
      {"Alice", "Alice" + suffix},
      {a115, a115 + suffix},  // exactly 128 bytes: unchanged
      {a116, a115 + suffix},  // one byte over: cut
      {std::string(128, 'b'), std::string(115, 'b') + suffix},
      {euros, euros.substr(0, 114) + suffix},                          // 115 would split a character
      {std::string(114, 'c') + " d", std::string(114, 'c') + suffix},  // no blank left before the suffix
  };
  for (const Case& c : cases) {
    const std::string got = PersonalOrganizationName(c.display);
    EXPECT_EQ(got, c.want) << c.display;
    EXPECT_LE(got.size(), 128u);
  }
}

// Every case must fail in Start; an empty error string checks only that it failed.
TEST_F(Registration, FormsAreCheckedBeforeAnythingIsStored) {
  struct Case {
    RegistrationRequest request;
    std::string error;
  };
  auto with = [](auto change) {
    RegistrationRequest r = form();
    change(r);
    return r;
  };
  const std::string emailError = "account: a valid email address is required";
  const std::string profileError = "account: invalid profile";
  // 309 + 13 = 322 bytes, over 320. 65 exceeds the 64-character name limit. 129 bytes exceed 128.
  // "   " trims to empty. "\xff\xfe" is not UTF-8.
  const Case cases[] = {
      {with([](auto& r) { r.Email = "Alice <alice@example.test>"; }), emailError},
      {with([](auto& r) { r.Email = "alice@example.test (Alice)"; }), emailError},
      {with([](auto& r) { r.Email = std::string(309, 'a') + "@example.test"; }), emailError},  // 322 bytes
      {with([](auto& r) { r.Email = ""; }), emailError},
      {with([](auto& r) { r.Email = "a@b.test, c@d.test"; }), emailError},
      {with([](auto& r) { r.Username = "ab"; }), profileError},
      {with([](auto& r) { r.Username = ".alice"; }), profileError},
      {with([](auto& r) { r.Username = "alice!"; }), profileError},
      {with([](auto& r) { r.Username = std::string(65, 'a'); }), profileError},
      {with([](auto& r) { r.DisplayName = std::string(129, 'n'); }), profileError},
      {with([](auto& r) { r.DisplayName = "Ali\nce"; }), profileError},
      {with([](auto& r) { r.DisplayName = "   "; }), profileError},
      {with([](auto& r) { r.DisplayName = "\xff\xfe"; }), profileError},
      {with([](auto& r) { r.Password = "short"; }), ""},  // the password rules' own error
  };
  for (const Case& c : cases) {
    auto got = service_->Start(ctx_, c.request);
    ASSERT_FALSE(got) << c.request.Email << " " << c.request.Username << " " << c.request.DisplayName;
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // No user and not even the start audit event got stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_users"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_audit_events"), 0);
}

TEST_F(Registration, NameBoundsThatPass) {
  RegistrationRequest three = form("a.b", "three@example.test");
  EXPECT_TRUE(service_->Start(ctx_, three));
  RegistrationRequest longest = form(std::string(64, 'z'), "longest@example.test");
  longest.DisplayName = std::string(128, 'n');
  EXPECT_TRUE(service_->Start(ctx_, longest));
  // 321 bytes fail and 320 pass: the limit is inclusive.
  RegistrationRequest local = form("local-part", std::string(308, 'a') + "@example.test");  // 321 bytes
  EXPECT_FALSE(service_->Start(ctx_, local));
  RegistrationRequest fits = form("fits-part", std::string(307, 'a') + "@example.test");  // 320 bytes
  EXPECT_TRUE(service_->Start(ctx_, fits));
}

TEST_F(Registration, ATakenNameOrAddressIsTheStoresUniquenessError) {
  start(form("Alice.Example", "alice@example.test"));
  // The name differs only in case and still collides.
  auto sameName = service_->Start(ctx_, form("alice.example", "other@example.test"));
  ASSERT_FALSE(sameName);
  EXPECT_THAT(sameName.error().Message(), HasSubstr("UNIQUE"));
  // Start lower-cases the address, so it reaches the store as the taken one.
  auto sameAddress = service_->Start(ctx_, form("Other", "ALICE@example.test"));
  ASSERT_FALSE(sameAddress);
  EXPECT_THAT(sameAddress.error().Message(), HasSubstr("UNIQUE"));
}

TEST_F(Registration, AnExpiredDraftCannotCompleteAndIsPurgedByTheNextRegistration) {
  PendingRegistration pending = start(form());
  // Exactly at ExpiresAt the draft already counts as expired.
  clock_.Advance(15min);
  Service::Finished late = service_->FinishPassword(ctx_, pending.Token);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.Error->Is(ErrRegistrationNotFound));

  // The name is free again once someone else registers.
  PendingRegistration again = start(form("alice.example", "alice@example.test"));
  EXPECT_NE(again.User.ID, pending.User.ID);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_users"), 1);
}

TEST_F(Registration, MalformedTokensNeverReachTheStore) {
  // Cases: not Base64; 31 characters, too short; 129, too long; 43 characters ending in '+',
  // outside the URL-safe alphabet; empty. Each gets the not-found error.
  const std::string tokens[] = {
      std::string(42, '*'),  // 42 characters, not Base64
      std::string(31, 'A'),  // too short
      std::string(129, 'A'), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA+", "",
  };
  for (const std::string& token : tokens) {
    Service::Finished got = service_->FinishPassword(ctx_, token);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.Error->Is(ErrRegistrationNotFound)) << token;
  }
}

TEST_F(Registration, AFailedSessionIssueKeepsTheCompletedRegistration) {
  BrokenSessions broken;
  // Every session issue fails, but the repository and clock are real.
  auto service = build({}, &broken);
  auto pending = service->Start(ctx_, form());
  ASSERT_TRUE(pending);
  Service::Finished finished = service->FinishPassword(ctx_, pending->Token);
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.Error->Message(),
            "account: registration completed but session issuance failed: session store down");
  ASSERT_TRUE(finished.Completed.has_value());
  // Only the session parts are missing.
  EXPECT_TRUE(finished.Completed->SessionToken.empty());
  EXPECT_TRUE(finished.Completed->Principal.User.ID.empty());
  EXPECT_EQ(finished.Completed->RecoveryCodes.size(), 10u);
  EXPECT_FALSE(finished.Completed->Organization.ID.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_users WHERE registration_pending=0"), 1);
  // The password path still works after the failed session issue.
  EXPECT_TRUE(auth_->VerifyPassword(ctx_, "alice@example.test", kPassword));
}

TEST_F(Registration, AnUnseededOwnerRoleStoresNothing) {
  // The commit fails inside the store, after the draft has been read.
  exec("DELETE FROM qmv_access_roles");
  PendingRegistration pending = start(form());
  Service::Finished finished = service_->FinishPassword(ctx_, pending.Token);
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.Error->Message(), "authsqlite: account owner role has not been seeded");
  EXPECT_FALSE(finished.Completed.has_value());
  // The transaction rolled back: the draft remains, and no organization or code was written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_account_registrations"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_organizations"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_recovery_codes"), 0);
}

TEST_F(Registration, RandomFailuresAreReported) {
  // Start draws the password salt, then the user ID, then the token: the third read fails.
  base::FailingRandom random(2);
  auto service = build({.Random = &random});
  auto got = service->Start(ctx_, form());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("account: secure randomness unavailable: "));
  // The failure comes before CreateRegistration, so no row is stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_users"), 0);
}

TEST(RegistrationNew, SettingsOutsideTheirBoundsAreRefused) {
  struct NoRepository final : Repository {
    base::Result<void> CompleteRegistration(const base::Context&, const auth::Digest&,
                                            const RegistrationCompletion&) override {
      return base::Ok();
    }
    base::Result<void> CreateRegistration(const base::Context&, const account::Registration&, std::string_view,
                                          const auth::AuditEvent&) override {
      return base::Ok();
    }
    base::Result<account::Registration> Registration(const base::Context&, const auth::Digest&, base::Time) override {
      return base::Error(ErrRegistrationNotFound);
    }
  } repo;
  BrokenSessions sessions;
  struct Case {
    Config cfg;
    bool ok;
  };
  // 5 and 60 minutes pass; 4 and 61 fail. -1 minute is not zero, so it gets no default and fails.
  // 30 days passes and 31 fails.
  const Case cases[] = {
      {{}, true},
      {{.DraftTTL = 4min}, false},
      {{.DraftTTL = 5min}, true},
      {{.DraftTTL = 60min}, true},
      {{.DraftTTL = 61min}, false},
      {{.DraftTTL = -1min}, false},
      {{.SessionTTL = 4min}, false},
      {{.SessionTTL = 24h * 30}, true},
      {{.SessionTTL = 24h * 31}, false},
      {{.CodeCount = 4}, false},
      {{.CodeCount = 20}, true},
      {{.CodeCount = 21}, false},
      {{.OwnerRole = "site-admin"}, false},
      {{.OwnerRole = "o"}, false},
      {{.OwnerRole = "Owner"}, false},
      {{.OwnerRole = "admin"}, true},
  };
  for (const Case& c : cases) {
    Config cfg = c.cfg;
    cfg.Sessions = &sessions;
    auto got = New(repo, cfg);
    EXPECT_EQ(got.has_value(), c.ok) << c.cfg.OwnerRole << " " << c.cfg.DraftTTL.count();
    if (!got) {
      EXPECT_EQ(got.error().Message(), "account: invalid registration policy");
    }
  }
  // Zero settings are replaced by the defaults below.
  auto defaults = New(repo, {.Sessions = &sessions});
  ASSERT_TRUE(defaults);
  EXPECT_EQ((*defaults)->Settings().DraftTTL, 15min);
  EXPECT_EQ((*defaults)->Settings().SessionTTL, 12h);
  EXPECT_EQ((*defaults)->Settings().CodeCount, 10);
  EXPECT_EQ((*defaults)->Settings().OwnerRole, "owner");
  // A missing session issuer alone triggers this error.
  EXPECT_EQ(New(repo, {}).error().Message(), "account: repository and sessions are required");
}

}  // namespace
}  // namespace tavermoss::account
