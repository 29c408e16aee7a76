// The recovery service wired as the platform wires it, over a real identity store on a
// temporary file: the password and session service as password check, the passkey service
// as passkeys, and a software authenticator in place of the person's browser.
#pragma once

#include "base/webauthn/testing/authenticator.h"
#include "web/auth/password.h"
#include "web/auth/service.h"
#include "web/authrecovery/service.h"
#include "web/authsqlite/auth_repository.h"
#include "web/authsqlite/passkey_repository.h"
#include "web/authsqlite/recovery_repository.h"
#include "web/authsqlite/test_support.h"
#include "web/authwebauthn/service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tavermoss::authrecovery::testing {

using authsqlite::testing::At;

// The password every addAccount account has; tests pass it to Begin as the correct one.
inline constexpr std::string_view kPassword = "an old password of mine";
// The origin the passkey service is configured with; a response made for another origin is
// refused, as the WrongOrigin test shows.
inline constexpr std::string_view kOrigin = "https://example.test";

class RecoveryTest : public authsqlite::testing::StoreTest {
 protected:
  // The order of these steps matters: the passkey service takes auth_ in its config, the verifier
  // and the adapter wrap the two services, and build reads both adapters.
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    // The fake clock starts at At(0), so grant creation and expiry times are fixed.
    clock_.Set(At(0));
    authRepo_ = std::make_unique<authsqlite::AuthRepository>(*store_);
    passkeyRepo_ = std::make_unique<authsqlite::PasskeyRepository>(*store_);
    repo_ = std::make_unique<authsqlite::RecoveryRepository>(*store_);
    auto a = auth::New(*authRepo_, auth::Config{.Random = &random_, .Now = &clock_});
    ASSERT_TRUE(a) << a.error().Message();
    auth_ = std::move(*a);
    auto p = authwebauthn::New(*passkeyRepo_, authwebauthn::Config{.Auth = auth_.get(),
                                                                   .RPID = "example.test",
                                                                   .RPDisplayName = "Ferrolin",
                                                                   .Origin = std::string(kOrigin),
                                                                   .RequiredCredentialCount = 1,
                                                                   .Random = &random_,
                                                                   .Now = &clock_});
    ASSERT_TRUE(p) << p.error().Message();
    passkeys_ = std::move(*p);
    verifier_ = std::make_unique<AuthPasswordVerifier>(*auth_);
    passkeyAdapter_ = std::make_unique<PasskeyService>(*passkeys_);
    // The default service under test sets only OwnerRole and leaves the rest to New.
    service_ = build({.OwnerRole = "owner"});
    auto device = base::webauthn::testing::Authenticator::New(random_);
    ASSERT_TRUE(device);
    device_ = std::make_unique<base::webauthn::testing::Authenticator>(std::move(*device));
  }

  // Always forces the fake clock, the password verifier and the passkey adapter, and keeps a
  // caller's Random only if one is set. If New refuses the config, it returns null after a failed
  // expectation.
  std::unique_ptr<Service> build(Config cfg) {
    cfg.Now = &clock_;
    if (cfg.Random == nullptr) cfg.Random = &random_;
    cfg.Passwords = verifier_.get();
    cfg.Passkeys = passkeyAdapter_.get();
    auto s = New(*repo_, cfg);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  // An active account with the test password, and a set of ten recovery codes.
  std::vector<std::string> addAccount(const std::string& id, const std::string& name) {
    // Hashed once, on first use, and shared by every account for the rest of the process. It draws
    // from the system random rather than random_, so random_'s seeded sequence is left untouched.
    static const std::string hash = *auth::HashPasswordWithRandom(kPassword, &base::SystemRandom::Default());
    authsqlite::testing::UserRow row;
    row.id = id;
    row.username = name;
    row.email = name + "@example.test";
    row.displayName = name;
    row.passwordHash = hash;
    insertUser(row);
    // Ten codes drawn from random_; only their digests go into the table, and the plaintext codes
    // go back to the test.
    auto set = GenerateCodeSet(&random_, 10);
    EXPECT_TRUE(set);
    for (const auth::Digest& d : set->Digests) {
      exec("INSERT INTO qmv_recovery_codes(user_id,code_hash,created_at) VALUES(?,?,?)", id, d, 1704067200);
    }
    return set->Codes;
  }

  // A signed-in session of the account.
  std::string signIn(const std::string& id) {
    // An hour-long session issued through the auth service, against which the sign-outs of Begin
    // and FinishPasskey are checked.
    auto s = auth_->IssueSession(ctx_, id, std::chrono::hours(1));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? s->Token : std::string();
  }

  // A passkey the account already holds, made through the ordinary registration with an
  // authenticator of its own (not the one the recovery uses).
  void addPasskey(const std::string& id) {
    // A separate authenticator, so this credential differs from the one device_ creates during
    // recovery.
    auto other = base::webauthn::testing::Authenticator::New(random_);
    ASSERT_TRUE(other);
    auto begun = passkeys_->BeginRegistration(ctx_, id, "Old key");
    ASSERT_TRUE(begun) << begun.error().Message();
    auto response = other->Create(begun->PublicKey);
    ASSERT_TRUE(response) << response.error().Message();
    auto saved = passkeys_->FinishRegistration(ctx_, begun->CeremonyToken, *response);
    ASSERT_TRUE(saved) << saved.error().Message();
  }

  // The browser's answer to a begin step's options.
  std::string create(const authwebauthn::BeginResult& begun) {
    // Answers with device_, which every recovery ceremony in a test shares; after a failed
    // expectation it returns an empty string.
    auto response = device_->Create(begun.PublicKey);
    EXPECT_TRUE(response) << response.error().Message();
    return response ? *response : std::string();
  }

  std::int64_t auditCount(std::string_view action) {
    // Counts rows of the account audit table with the given action.
    return count("SELECT COUNT(*) FROM qmv_audit_events WHERE action='" + std::string(action) + "'");
  }
  std::int64_t accessAuditCount(std::string_view action) {
    return count("SELECT COUNT(*) FROM qmv_access_audit_events WHERE action='" + std::string(action) + "'");
  }

  base::FakeClock clock_;
  // A fixed seed, so tokens, codes and authenticator keys repeat from run to run.
  base::SeededRandom random_{42};
  std::unique_ptr<authsqlite::AuthRepository> authRepo_;
  std::unique_ptr<authsqlite::PasskeyRepository> passkeyRepo_;
  std::unique_ptr<authsqlite::RecoveryRepository> repo_;
  std::unique_ptr<auth::Service> auth_;
  std::unique_ptr<authwebauthn::Service> passkeys_;
  std::unique_ptr<AuthPasswordVerifier> verifier_;
  std::unique_ptr<PasskeyService> passkeyAdapter_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<base::webauthn::testing::Authenticator> device_;
};

}  // namespace tavermoss::authrecovery::testing
