// Self-service recovery: password and code for a grant, then a replacement passkey and a
// new code set under the grant.
#include "web/authrecovery/service.h"

#include "web/authrecovery/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

namespace tavermoss::authrecovery {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::kPassword;

const std::string kUser = "member-00001";

// Fixture with one active account holding ten recovery codes, over the fully wired service from
// RecoveryTest, so grants, codes, sessions and audit rows land in the real store and can be
// counted.
class SelfService : public testing::RecoveryTest {
 protected:
  void SetUp() override {
    RecoveryTest::SetUp();
    // After a fatal failure in the base setup the store or service may be unset, so adding the
    // account would only add noise.
    if (HasFatalFailure()) return;
    // Plaintext codes in the order GenerateCodeSet returned them; tests pick them by index, and
    // each successful Begin spends one.
    codes_ = addAccount(kUser, "pat");
  }

  // Opens a grant through the email identifier. On failure it records a non-fatal expectation and
  // returns an empty BegunRecovery, so the test still runs its later checks.
  BegunRecovery begin(std::string_view code) {
    auto got = service_->Begin(ctx_, "pat@example.test", kPassword, code);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? *got : BegunRecovery{};
  }

  std::vector<std::string> codes_;
};

TEST_F(SelfService, ACodeWithThePasswordOpensAGrantAndSignsTheAccountOut) {
  const std::string session = signIn(kUser);
  BegunRecovery begun = begin(codes_[3]);
  // A grant token is 43 characters, the length the malformed-token test below treats as well
  // formed.
  EXPECT_EQ(begun.GrantToken.size(), 43u);
  EXPECT_EQ(begun.User.ID, kUser);

  // No session row is left, and the session issued before Begin no longer resolves.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_auth_sessions"), 0);
  EXPECT_FALSE(auth_->Session(ctx_, session));
  // Exactly one code is marked used: the one given to Begin.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_recovery_codes WHERE used_at IS NOT NULL"), 1);
  // The grant lives expires_at - created_at = 600 seconds, which is the default GrantTTL of 10
  // minutes.
  EXPECT_EQ(count("SELECT expires_at-created_at FROM qmv_recovery_grants"), 600);
  EXPECT_EQ(auditCount(kActionRecoveryBegin), 1);

  // The code is spent; the same code in any typed form is refused.
  std::string lower = codes_[3];
  // The spent code is lowercased and passed with the username instead of the email. It is refused
  // with the same invalid-credentials error as any other bad code.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto again = service_->Begin(ctx_, "pat", kPassword, lower);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(auth::ErrInvalidCredentials));
}

// Every refusal caused by the identifier, the password or the code carries the same error and
// message, including a well-formed code that matches no stored digest, so a caller cannot tell
// which part was wrong.
TEST_F(SelfService, WrongPasswordsAndBadCodesAllLookTheSame) {
  struct Case {
    std::string name;
    std::string identifier;
    std::string password;
    std::string code;
  };
  const Case cases[] = {
      {"wrong password", "pat", "not the password", codes_[0]},
      {"unknown account", "nobody", std::string(kPassword), codes_[0]},
      {"malformed code", "pat", std::string(kPassword), "not-a-code"},
      {"code of nobody", "pat", std::string(kPassword), "AAAAA-AAAAA-AAAAA-AAAAA-AAAAAA"},
  };
  for (const Case& c : cases) {
    auto got = service_->Begin(ctx_, c.identifier, c.password, c.code);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(auth::ErrInvalidCredentials)) << c.name;
    EXPECT_EQ(got.error().Message(), "auth: invalid credentials") << c.name;
  }
  // Nothing was spent or issued.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_recovery_codes WHERE used_at IS NOT NULL"), 0);
  // No grant row exists either, so a refused Begin writes nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_recovery_grants"), 0);

  // A suspended account with the right password and an unused code gets a distinct
  // ErrAccountNotActive, not invalid credentials.
  exec("UPDATE qmv_users SET status='suspended'");
  auto inactive = service_->Begin(ctx_, "pat", kPassword, codes_[0]);
  ASSERT_FALSE(inactive);
  EXPECT_TRUE(inactive.error().Is(auth::ErrAccountNotActive));
}

TEST_F(SelfService, TheGrantsPasskeyReplacesTheCodeSet) {
  // An older passkey made with another authenticator; the recovery must add a credential beside
  // it, not replace it.
  addPasskey(kUser);
  BegunRecovery begun = begin(codes_[0]);
  // One minute into the ten-minute grant, well inside its lifetime.
  clock_.Advance(1min);
  // The surrounding spaces of the label are trimmed when the credential is stored, as the label
  // check below shows.
  auto options = service_->BeginPasskey(ctx_, begun.GrantToken, "  New laptop ");
  ASSERT_TRUE(options) << options.error().Message();
  // This session is issued after Begin but before the ceremony finishes; FinishPasskey signs the
  // account out again, so it ends too.
  const std::string lateSession = signIn(kUser);  // signed in somehow meanwhile

  auto done = service_->FinishPasskey(ctx_, begun.GrantToken, options->CeremonyToken, create(*options));
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->Credential.UserID, kUser);
  EXPECT_EQ(done->Credential.Label, "New laptop");
  // Ten new codes, the default CodeCount, and none of them equals an old code.
  ASSERT_EQ(done->Codes.size(), 10u);
  for (const std::string& code : done->Codes) {
    EXPECT_EQ(std::find(codes_.begin(), codes_.end(), code), codes_.end());
  }

  // Old and new passkeys; exactly the new codes, all unused; no sessions; no grant.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_passkey_credentials WHERE user_id='member-00001'"), 2);
  // Ten rows in total and all unused: the old set, including its spent code, is deleted, not kept
  // beside the new one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_recovery_codes WHERE used_at IS NULL"), 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_recovery_codes"), 10);
  // Completing the recovery removes the grant.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_recovery_grants"), 0);
  EXPECT_FALSE(auth_->Session(ctx_, lateSession));
  // One completion writes two audit actions, one for the passkey and one for the completed
  // recovery.
  EXPECT_EQ(auditCount(kActionRecoveryPasskey), 1);
  EXPECT_EQ(auditCount(kActionRecoveryComplete), 1);

  // The old codes no longer open a grant, the new ones do.
  auto old = service_->Begin(ctx_, "pat", kPassword, codes_[1]);
  // An old code that was never spent is refused with the ordinary invalid-credentials error.
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().Is(auth::ErrInvalidCredentials));

  // The grant is gone.
  auto second = service_->FinishPasskey(ctx_, begun.GrantToken, options->CeremonyToken, "{}");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrRecoveryGrantNotFound));
  // The last new code opens a fresh grant.
  EXPECT_TRUE(service_->Begin(ctx_, "pat", kPassword, done->Codes[9]));
}

TEST_F(SelfService, AFailedCeremonyLeavesTheGrantUsable) {
  BegunRecovery begun = begin(codes_[0]);
  auto first = service_->BeginPasskey(ctx_, begun.GrantToken, "Key");
  ASSERT_TRUE(first);
  // A response built for the wrong origin, which the passkey service rejects.
  auto broken = device_->Create(first->PublicKey, {.Fault = base::webauthn::testing::Fault::WrongOrigin});
  ASSERT_TRUE(broken);
  // The finish fails, but the grant is not ended.
  EXPECT_FALSE(service_->FinishPasskey(ctx_, begun.GrantToken, first->CeremonyToken, *broken));
  // Nine unused codes remain, ten minus the one Begin spent: a failed finish neither replaces nor
  // deletes the old set.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_recovery_codes WHERE used_at IS NULL"), 9);  // the old set stays

  // A new ceremony under the same grant, whose finish succeeds.
  auto retry = service_->BeginPasskey(ctx_, begun.GrantToken, "Key");
  ASSERT_TRUE(retry);
  EXPECT_TRUE(service_->FinishPasskey(ctx_, begun.GrantToken, retry->CeremonyToken, create(*retry)));
}

TEST_F(SelfService, AGrantExpiresAndALaterBeginReplacesIt) {
  BegunRecovery first = begin(codes_[0]);
  // A second Begin for the same account replaces the first grant, so the first token no longer
  // finds one.
  BegunRecovery second = begin(codes_[1]);
  auto stale = service_->BeginPasskey(ctx_, first.GrantToken, "Key");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(ErrRecoveryGrantNotFound));

  // The second grant was created at the same fake time. Ten minutes on is created + 600 s, exactly
  // its expiry, and it is already refused, so a grant counts as expired at its expiry instant.
  clock_.Advance(10min);
  auto expired = service_->BeginPasskey(ctx_, second.GrantToken, "Key");
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(ErrRecoveryGrantNotFound));
}

TEST_F(SelfService, ACeremonyBegunUnderAnotherGrantCannotFinishThisOne) {
  const std::vector<std::string> samCodes = addAccount("member-00002", "sam");
  auto sam = service_->Begin(ctx_, "sam", kPassword, samCodes[0]);
  ASSERT_TRUE(sam);
  BegunRecovery pat = begin(codes_[0]);
  // A ceremony begun under Sam's grant, then offered with Pat's grant.
  auto samOptions = service_->BeginPasskey(ctx_, sam->GrantToken, "Key");
  ASSERT_TRUE(samOptions);

  // Pat's grant with Sam's ceremony: the ceremony is bound to Sam's grant token.
  auto crossed = service_->FinishPasskey(ctx_, pat.GrantToken, samOptions->CeremonyToken, create(*samOptions));
  ASSERT_FALSE(crossed);
  // The ceremony token is bound to the grant that began it, so finishing it under Pat's grant
  // fails with a binding mismatch.
  EXPECT_TRUE(crossed.error().Is(authwebauthn::ErrOperationBindingMismatch));
  // No credential is stored for either account.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_passkey_credentials"), 0);
  // Both grants stay in place: the mismatch consumes neither.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qmv_recovery_grants"), 2);
}

// ---- a store without the passkey view, and malformed tokens ----

class CountingRepository final : public Repository {
 public:
  // Accepts every code digest and grant without checking them and counts the calls, so Begin
  // through it succeeds for any code once the verifier passes.
  base::Result<void> ConsumeRecoveryCodeAndCreateGrant(const base::Context&, std::string_view, const auth::Digest&,
                                                       const Grant&, const auth::AuditEvent&) override {
    ++calls;
    return base::Ok();
  }
  // Atomic, so the count can be read from the test while the service holds the repository.
  std::atomic<int> calls{0};
};

class CountingPasskeyRepository final : public PasskeyRepository {
 public:
  // Accepts any code and grant without recording anything; only the grant lookup below is counted.
  base::Result<void> ConsumeRecoveryCodeAndCreateGrant(const base::Context&, std::string_view, const auth::Digest&,
                                                       const Grant&, const auth::AuditEvent&) override {
    return base::Ok();
  }
  // Completion always succeeds; these tests refuse before it is reached.
  base::Result<void> CompletePasskeyRecovery(const base::Context&, const PasskeyCompletion&) override {
    return base::Ok();
  }
  // Every grant lookup counts as a read and reports not found, so reads shows whether a service
  // reached the store.
  base::Result<auth::User> RecoveryGrant(const base::Context&, const auth::Digest&, base::Time) override {
    ++reads;
    return base::Error(ErrRecoveryGrantNotFound);
  }
  std::atomic<int> reads{0};
};

// Accepts any identifier and password and always returns the same active user, so only the
// service's own checks decide the outcome.
class FixedVerifier final : public PasswordVerifier {
 public:
  base::Result<auth::User> VerifyPassword(const base::Context&, std::string_view, std::string_view) const override {
    return auth::User{.ID = "member-00001",
                      .Username = "pat",
                      .Email = "pat@example.test",
                      .DisplayName = "Pat",
                      .Status = "active",
                      .CreatedAt = {},
                      .UpdatedAt = {},
                      .PasswordChangeRequired = false,
                      .RegistrationPending = false};
  }
};

// Passkey port whose two steps both fail with an error of their own.
class NoPasskeys final : public Passkeys {
 public:
  base::Result<authwebauthn::BeginResult> BeginRecoveryRegistration(const base::Context&, std::string_view,
                                                                    std::string_view, std::string_view) const override {
    return base::NewError("not reached");
  }
  base::Result<authwebauthn::Credential> FinishRecoveryRegistration(
      const base::Context&, std::string_view, std::string_view, std::string_view,
      const authwebauthn::RegistrationCommit&) const override {
    return base::NewError("not reached");
  }
};

// Two services: one over a store without the passkey view, and one whose config has no Passkeys.
// Both refuse the passkey steps with ErrPasskeyRecoveryUnavailable, while Begin still works
// through either.
TEST(RecoveryAvailability, WithoutThePasskeyViewOrPasskeysOnlyBeginWorks) {
  CountingRepository plain;
  CountingPasskeyRepository withView;
  FixedVerifier verifier;
  NoPasskeys passkeys;
  const base::Context ctx = base::Context::Background();
  // A well-formed 43-character token, so a refusal cannot come from the token's form.
  const std::string token(43, 'A');

  auto plainService = New(plain, {.Passwords = &verifier, .Passkeys = &passkeys});
  ASSERT_TRUE(plainService);
  auto noPasskeys = New(withView, {.Passwords = &verifier});
  ASSERT_TRUE(noPasskeys);
  for (Service* s : {plainService->get(), noPasskeys->get()}) {
    auto begun = s->BeginPasskey(ctx, token, "Key");
    ASSERT_FALSE(begun);
    EXPECT_TRUE(begun.error().Is(ErrPasskeyRecoveryUnavailable));
    auto finished = s->FinishPasskey(ctx, token, token, "{}");
    ASSERT_FALSE(finished);
    EXPECT_TRUE(finished.error().Is(ErrPasskeyRecoveryUnavailable));
    EXPECT_TRUE(s->Begin(ctx, "pat", "whatever password", "AAAAA-AAAAA-AAAAA-AAAAA-AAAAAA"));
  }
  // Only plainService's Begin reached the counted consume call; withView's consume does not count.
  EXPECT_EQ(plain.calls, 1);
  // No grant was read: unavailability is decided before any grant lookup.
  EXPECT_EQ(withView.reads, 0);
}

TEST(RecoveryAvailability, MalformedGrantTokensNeverReachTheStore) {
  CountingPasskeyRepository repo;
  FixedVerifier verifier;
  NoPasskeys passkeys;
  auto service = New(repo, {.Passwords = &verifier, .Passkeys = &passkeys});
  ASSERT_TRUE(service);
  const base::Context ctx = base::Context::Background();
  // The following are refused by their form alone: lengths 31 and 129, a '+', '/' or '='
  // character, and the empty string.
  const std::string tokens[] = {
      std::string(31, 'A'),       std::string(129, 'A'),      std::string(42, 'A') + "+",
      std::string(42, 'A') + "/", std::string(42, 'A') + "=", "",
  };
  for (const std::string& token : tokens) {
    auto got = (*service)->BeginPasskey(ctx, token, "Key");
    ASSERT_FALSE(got);
    // The error is the same not-found error as for an unknown grant, so a caller learns nothing
    // from the form.
    EXPECT_TRUE(got.error().Is(ErrRecoveryGrantNotFound)) << token;
    auto finished = (*service)->FinishPasskey(ctx, token, token, "{}");
    ASSERT_FALSE(finished);
    EXPECT_TRUE(finished.error().Is(ErrRecoveryGrantNotFound)) << token;
  }
  // None of the malformed tokens reached the store.
  EXPECT_EQ(repo.reads, 0);
  // A well-formed token is looked up.
  EXPECT_FALSE((*service)->BeginPasskey(ctx, std::string(43, 'A'), "Key"));
  EXPECT_EQ(repo.reads, 1);
}

TEST(RecoveryNew, SettingsOutsideTheirBoundsAreRefused) {
  CountingRepository repo;
  FixedVerifier verifier;
  struct Case {
    Config cfg;
    bool ok;
  };
  // The bounds shown are CodeCount 5 to 20, GrantTTL 2 to 30 minutes and AssistedTTL 5 to 30
  // minutes, with negative durations refused. OwnerRole takes up to 96 characters of lowercase
  // letters, digits, '.', '_' and '-'. An empty Config passes.
  const Case cases[] = {
      {{}, true},
      {{.CodeCount = 4}, false},
      {{.CodeCount = 5}, true},
      {{.CodeCount = 20}, true},
      {{.CodeCount = 21}, false},
      {{.GrantTTL = 2min}, true},
      {{.GrantTTL = 30min}, true},
      {{.GrantTTL = 2min - 1s}, false},
      {{.GrantTTL = 30min + 1s}, false},
      {{.GrantTTL = -5min}, false},
      {{.AssistedTTL = 5min}, true},
      {{.AssistedTTL = 30min}, true},
      {{.AssistedTTL = 4min}, false},
      {{.AssistedTTL = 31min}, false},
      {{.AssistedTTL = -15min}, false},
      {{.OwnerRole = "site.owner_2-x"}, true},
      {{.OwnerRole = std::string(96, 'o')}, true},
      {{.OwnerRole = std::string(97, 'o')}, false},
      {{.OwnerRole = "Owner"}, false},
      {{.OwnerRole = "own\u00e9r"}, false},
      {{.OwnerRole = "owner role"}, false},
  };
  for (const Case& c : cases) {
    Config cfg = c.cfg;
    // Every case gets the required verifier, so only the setting under test can refuse it.
    cfg.Passwords = &verifier;
    auto got = New(repo, cfg);
    // The role, the code count and the GrantTTL in seconds identify a failing case.
    EXPECT_EQ(got.has_value(), c.ok) << c.cfg.OwnerRole << " " << c.cfg.CodeCount << " " << c.cfg.GrantTTL.count();
    if (!got) {
      // All bound violations share this one message.
      EXPECT_EQ(got.error().Message(), "authrecovery: invalid recovery policy");
    }
  }
  auto defaults = New(repo, {.Passwords = &verifier});
  ASSERT_TRUE(defaults);
  EXPECT_EQ((*defaults)->Settings().CodeCount, 10);
  EXPECT_EQ((*defaults)->Settings().GrantTTL, 10min);
  EXPECT_EQ((*defaults)->Settings().AssistedTTL, 15min);
  // A Config without a password verifier is refused with its own message, not the policy one.
  EXPECT_EQ(New(repo, {}).error().Message(), "authrecovery: repository and password verifier are required");
}

TEST(RecoveryBegin, RandomFailuresArePassedOn) {
  CountingRepository repo;
  FixedVerifier verifier;
  base::FailingRandom random(0);
  // A random source that fails its draws, injected in place of the default.
  auto service = New(repo, {.Passwords = &verifier, .Random = &random});
  ASSERT_TRUE(service);
  auto got = (*service)->Begin(base::Context::Background(), "pat", "password", "AAAAA-AAAAA-AAAAA-AAAAA-AAAAAA");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrRandomFailed));
  // The store was never called, so a failed draw stops Begin before any code is consumed.
  EXPECT_EQ(repo.calls, 0);
}

}  // namespace
}  // namespace tavermoss::authrecovery
