// Discoverable sign-in, step-up approval and the passkey list, end to end with software
// authenticators.
#include "web/authwebauthn/service.h"

#include "base/encoding/encoding.h"
#include "web/authwebauthn/test_support.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace tavermoss::authwebauthn {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::BrowserCeremony;
using testing::kAlice;
using testing::kBinding;
using testing::kBob;
using testing::PasskeyServiceTest;
using testing::soft::CreateOptions;
using testing::soft::GetOptions;

// Enrolls Alice's passkey under the label "Alice's phone" before every test; ApprovalTest derives
// from this fixture and gets the same setup.
class LoginTest : public PasskeyServiceTest {
 protected:
  void SetUp() override {
    PasskeyServiceTest::SetUp();
    ASSERT_TRUE(enroll(alice_, kAlice, "Alice's phone"));
  }

  // Decodes the stored credential document so tests can read its signature counter and warning
  // flag; assumes the document decodes.
  base::webauthn::Credential storedRecord(const std::string& id) {
    return base::webauthn::DecodeCredential(storedDocument(id)).value();
  }

  testing::soft::Authenticator alice_ = newAuthenticator();
};

TEST_F(LoginTest, DiscoverableSignInIssuesASession) {
  // The begin at 40 and the finish at 50 let the test tell which time was stored as the last use.
  clock_.Set(At(40));
  auto begun = service_->BeginLogin(ctx_);
  ASSERT_TRUE(begun) << begun.error().Message();
  BrowserCeremony c = toBrowser(*begun);
  // The browser is not told which account signs in.
  auto doc = base::json::Parse(c.Options).value();
  const auto& o = doc.Root().get_object();
  // Without allowCredentials the authenticator chooses the account, which is what makes the
  // sign-in discoverable.
  EXPECT_EQ(o.if_contains("allowCredentials"), nullptr);
  EXPECT_EQ(o.at("rpId").as_string(), "ferrolin.test");
  EXPECT_EQ(o.at("userVerification").as_string(), "required");
  EXPECT_EQ(count("SELECT count(*) FROM qmv_passkey_ceremonies WHERE kind='login' AND user_id IS NULL"), 1);

  // Alice's authenticator answers the options before the clock moves to 50.
  auto finish = fromBrowser(c.Token, alice_.Get(c.Options).value());
  clock_.Set(At(50));
  auto signedIn = service_->FinishLogin(ctx_, finish.CeremonyToken, finish.Credential);
  ASSERT_TRUE(signedIn) << signedIn.error().Message();
  EXPECT_EQ(signedIn->Principal.User.ID, kAlice);
  EXPECT_EQ(signedIn->CredentialID, alice_.CredentialID());
  EXPECT_FALSE(signedIn->CloneWarning);
  auto principal = auth_->Session(ctx_, signedIn->SessionToken);
  ASSERT_TRUE(principal) << principal.error().Message();
  EXPECT_EQ(principal->User.ID, kAlice);
  // The session lasts exactly the configured lifetime: 12 hours, or 43200 seconds.
  EXPECT_EQ(count("SELECT expires_at-created_at FROM qmv_auth_sessions"), 12 * 3600);
  // The last use is stored as the finish time (50), not the begin time (40).
  EXPECT_EQ(count("SELECT last_used_at FROM qmv_passkey_credentials"), 1704067200 + 50);
  EXPECT_EQ(one<std::string>("SELECT label FROM qmv_passkey_credentials").value_or(""), "Alice's phone");

  // The same token a second time finds nothing, and the session count stays at one.
  auto again = service_->FinishLogin(ctx_, finish.CeremonyToken, finish.Credential);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrCeremonyNotFound));
  EXPECT_EQ(sessions(), 1);
}

// Four different reasons for refusing a sign-in give the same message, and none of them leaves a
// session, a recorded use or a ceremony behind.
TEST_F(LoginTest, EveryRefusedAssertionLooksTheSame) {
  auto bobsDevice = newAuthenticator();
  ASSERT_TRUE(enroll(bobsDevice, kBob));

  // A user handle naming another account than the passkey's owner; the handle is not
  // signed, so the signature itself still verifies.
  {
    BrowserCeremony c = toBrowser(service_->BeginLogin(ctx_).value());
    auto assertion = base::json::Parse(alice_.Get(c.Options).value()).value().Root();
    // Replaces the user handle with Bob's ID, encoded as unpadded URL-safe Base64; the lookup sees
    // that the handle does not match the credential's owner and refuses.
    assertion.as_object()["response"].as_object()["userHandle"] = base::encoding::EncodeBase64RawURL(std::string(kBob));
    auto finish = fromBrowser(c.Token, boost::json::serialize(assertion));
    auto r = service_->FinishLogin(ctx_, finish.CeremonyToken, finish.Credential);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "authwebauthn: authentication failed");
  }
  // No user handle at all.
  {
    // An assertion with no user handle is refused with the same message.
    auto r = signIn(alice_, GetOptions{.OmitUserHandle = true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "authwebauthn: authentication failed");
  }
  // A passkey this site does not know.
  {
    // With Bob's credential row deleted, the lookup finds no owner for his passkey.
    exec("DELETE FROM qmv_passkey_credentials WHERE user_id=?", kBob);
    auto r = signIn(bobsDevice);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "authwebauthn: authentication failed");
  }
  // An account suspended after its passkey was registered.
  {
    exec("UPDATE qmv_users SET status='suspended' WHERE id=?", kAlice);
    auto r = signIn(alice_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "authwebauthn: authentication failed");
    // The account-status error does not reach the caller.
    EXPECT_FALSE(r.error().Is(auth::ErrAccountNotActive));
  }
  EXPECT_EQ(sessions(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM qmv_passkey_credentials WHERE last_used_at IS NOT NULL"), 0);
  // Every one of these ceremonies was spent by its refused finish.
  EXPECT_EQ(ceremonies(), 0);
}

// An undecodable stored credential: sign-in hides the cause, while starting another registration
// for Alice reports "stored credential is invalid".
TEST_F(LoginTest, StoredCredentialThatDoesNotDecodeFailsTheSignIn) {
  exec("UPDATE qmv_passkey_credentials SET credential_json='{\"id\":\"AAAA\"}'");
  auto r = signIn(alice_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "authwebauthn: authentication failed");
  auto reg = service_->BeginRegistration(ctx_, kAlice, "Second");
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().Message(), "authwebauthn: stored credential is invalid");
}

TEST_F(LoginTest, SignatureCounterWarnsButNeverRefuses) {
  auto counting = newAuthenticator();
  // Bob's key is registered with its counter at 5.
  ASSERT_TRUE(enroll(counting, kBob, "Key", CreateOptions{.SignCount = 5}));

  struct Step {
    std::uint32_t sent;
    bool warn;             // this sign-in's result
    std::uint32_t stored;  // the counter kept afterwards
    bool sticky;           // the stored record's warning
  };
  // A counter at or below the stored one warns and keeps the stored one; the warning sticks
  // in the stored record, while each result reports only its own assertion.
  for (const Step& s : {Step{7, false, 7, false}, Step{7, true, 7, true}, Step{3, true, 7, true},
                        Step{0, true, 7, true}, Step{8, false, 8, true}}) {
    // Traced: 7 is above 5, so it is accepted and stored; 7 again is not above 7, so it warns and
    // 7 is kept; 3 and 0 also warn and keep 7; 8 is above 7, so the result has no warning and 8 is
    // stored, but the stored flag stays set.
    auto r = signIn(counting, GetOptions{.SignCount = s.sent});
    ASSERT_TRUE(r) << s.sent << ": " << r.error().Message();
    EXPECT_EQ(r->CloneWarning, s.warn) << s.sent;
    auto record = storedRecord(counting.CredentialID());
    EXPECT_EQ(record.Authenticator.SignCount, s.stored) << s.sent;
    EXPECT_EQ(record.Authenticator.CloneWarning, s.sticky) << s.sent;
  }

  // An authenticator without a counter stays at zero and never warns.
  for (int i = 0; i < 3; ++i) {
    // Alice's authenticator reports 0 and the stored count is 0, so every sign-in passes without a
    // warning; the earlier 0 warned only because 7 was stored.
    auto r = signIn(alice_);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->CloneWarning);
  }
  EXPECT_FALSE(storedRecord(alice_.CredentialID()).Authenticator.CloneWarning);
}

// A login token given to FinishApproval is consumed there even though the kind is wrong, so the
// right finish afterwards also finds nothing.
TEST_F(LoginTest, ALoginTokenIsSpentByTheWrongFinish) {
  BrowserCeremony c = toBrowser(service_->BeginLogin(ctx_).value());
  auto finish = fromBrowser(c.Token, alice_.Get(c.Options).value());
  auto asApproval = service_->FinishApproval(ctx_, finish.CeremonyToken, kBinding, finish.Credential);
  ASSERT_FALSE(asApproval);
  EXPECT_TRUE(asApproval.error().Is(ErrCeremonyNotFound));
  auto asLogin = service_->FinishLogin(ctx_, finish.CeremonyToken, finish.Credential);
  ASSERT_FALSE(asLogin);
  EXPECT_TRUE(asLogin.error().Is(ErrCeremonyNotFound));

  auto reg = toBrowser(service_->BeginRegistration(ctx_, kAlice, "Other").value());
  // A registration token offered to FinishLogin is refused and spent the same way, leaving no
  // ceremony rows.
  auto asLoginToo = service_->FinishLogin(ctx_, reg.Token, finish.Credential);
  ASSERT_FALSE(asLoginToo);
  EXPECT_TRUE(asLoginToo.error().Is(ErrCeremonyNotFound));
  EXPECT_EQ(ceremonies(), 0);
}

TEST_F(LoginTest, LoginAfterExpiryAndOversizedResponses) {
  clock_.Set(At(0));
  BrowserCeremony c = toBrowser(service_->BeginLogin(ctx_).value());
  auto finish = fromBrowser(c.Token, alice_.Get(c.Options).value());
  // 120 seconds after the begin is past the login lifetime the fixture sets.
  clock_.Set(At(120));
  auto late = service_->FinishLogin(ctx_, finish.CeremonyToken, finish.Credential);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrCeremonyNotFound));

  auto begun = service_->BeginLogin(ctx_).value();
  // One byte over the limit is refused before parsing; a fresh ceremony is begun because the
  // previous finish spent its token.
  auto big = service_->FinishLogin(ctx_, begun.CeremonyToken, std::string(kMaxResponseBytes + 1, ' '));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "authwebauthn: login response is invalid");
  begun = service_->BeginLogin(ctx_).value();
  // Well-formed JSON that is not an assertion gets the same message as an oversized response.
  auto garbage = service_->FinishLogin(ctx_, begun.CeremonyToken, R"({"id":"x"})");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().Message(), "authwebauthn: login response is invalid");
  EXPECT_EQ(sessions(), 0);
}

TEST_F(LoginTest, StoredSessionRecordIsCheckedWhenRead) {
  auto begun = service_->BeginLogin(ctx_).value();
  // Corrupts the stored session after the begin; the finish decodes it and fails with the
  // stored-ceremony error rather than "authentication failed".
  exec("UPDATE qmv_passkey_ceremonies SET session_json='{\"challenge\":1}'");
  BrowserCeremony c = toBrowser(begun);
  auto finish = fromBrowser(c.Token, alice_.Get(c.Options).value());
  auto r = service_->FinishLogin(ctx_, finish.CeremonyToken, finish.Credential);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "authwebauthn: stored ceremony is invalid");
}

// ---- approvals ----

class ApprovalTest : public LoginTest {};

TEST_F(ApprovalTest, ApprovesExactlyOneDescribedChange) {
  clock_.Set(At(70));
  auto begun = service_->BeginApproval(ctx_, kAlice, kBinding);
  ASSERT_TRUE(begun) << begun.error().Message();
  BrowserCeremony c = toBrowser(*begun);
  auto doc = base::json::Parse(c.Options).value();
  // The approval lists exactly one credential, the actor's own passkey.
  const auto& allowed = doc.Root().at("allowCredentials").as_array();
  ASSERT_EQ(allowed.size(), 1u);
  EXPECT_EQ(allowed.at(0).at("id").as_string(), base::encoding::EncodeBase64RawURL(alice_.CredentialID()));
  EXPECT_EQ(count("SELECT count(*) FROM qmv_passkey_ceremonies WHERE kind='approval' AND user_id='user-0001'"), 1);

  auto finish = fromBrowser(c.Token, alice_.Get(c.Options).value());
  // The finish is at 80 seconds plus 5 ms: ApprovedAt keeps the milliseconds, while last_used_at
  // is stored in whole seconds (80).
  clock_.Set(At(80) + 5ms);
  auto approval = service_->FinishApproval(ctx_, finish.CeremonyToken, kBinding, finish.Credential);
  ASSERT_TRUE(approval) << approval.error().Message();
  EXPECT_EQ(approval->User.ID, kAlice);
  EXPECT_EQ(approval->CredentialID, alice_.CredentialID());
  EXPECT_EQ(approval->BindingDigest, BindingDigest(kBinding).value());
  EXPECT_FALSE(approval->CloneWarning);
  EXPECT_EQ(approval->ApprovedAt, At(80) + 5ms);
  EXPECT_EQ(count("SELECT last_used_at FROM qmv_passkey_credentials"), 1704067200 + 80);
  // An approval issues no session.
  EXPECT_EQ(sessions(), 0);

  auto again = service_->FinishApproval(ctx_, finish.CeremonyToken, kBinding, finish.Credential);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrCeremonyNotFound));
}

TEST_F(ApprovalTest, OnlyTheActorsOwnPasskeysApprove) {
  auto bobsDevice = newAuthenticator();
  ASSERT_TRUE(enroll(bobsDevice, kBob));
  BrowserCeremony c = toBrowser(service_->BeginApproval(ctx_, kAlice, kBinding).value());
  // Bob's authenticator refuses an allow list without its credential, as browsers do; a
  // response made for a list that names it anyway is refused by the service.
  EXPECT_FALSE(bobsDevice.Get(c.Options));
  // With the allow list removed, Bob's authenticator answers; the finish verifies the response
  // against Alice, who owns the ceremony, and refuses it.
  auto options = base::json::Parse(c.Options).value().Root();
  options.as_object().erase("allowCredentials");
  auto finish = fromBrowser(c.Token, bobsDevice.Get(boost::json::serialize(options)).value());
  auto r = service_->FinishApproval(ctx_, finish.CeremonyToken, kBinding, finish.Credential);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "authwebauthn: approval failed");
}

TEST_F(ApprovalTest, BindingBoundsAndReadiness) {
  // One byte below and one byte above the inclusive bounds tested on the next lines.
  for (const std::string& binding : {std::string(31, 'b'), std::string(32769, 'b')}) {
    auto r = service_->BeginApproval(ctx_, kAlice, binding);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "authwebauthn: operation binding is invalid");
  }
  EXPECT_TRUE(service_->BeginApproval(ctx_, kAlice, std::string(32, 'b')));
  EXPECT_TRUE(service_->BeginApproval(ctx_, kAlice, std::string(32768, 'b')));

  // Bob has no passkey: with the required count 1 that is not ready.
  auto bob = service_->BeginApproval(ctx_, kBob, kBinding);
  ASSERT_FALSE(bob);
  EXPECT_TRUE(bob.error().Is(ErrPasskeysRequired));
  EXPECT_EQ(bob.error().Message(), "authwebauthn: at least two passkeys are required");
  EXPECT_TRUE(service_->RequireReady(ctx_, kAlice));
  EXPECT_EQ(service_->RequiredCredentialCount(), 1);

  // A new service over the same repository that requires two passkeys; Alice's single passkey is
  // no longer enough until a second one is enrolled.
  Config two = config();
  two.RequiredCredentialCount = 2;
  service_ = New(*repo_, two).value();
  auto one = service_->BeginApproval(ctx_, kAlice, kBinding);
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().Is(ErrPasskeysRequired));
  auto second = newAuthenticator();
  ASSERT_TRUE(enroll(second, kAlice, "Backup key"));
  EXPECT_TRUE(service_->RequireReady(ctx_, kAlice));
  // The newly enrolled key can complete an approval on its own.
  EXPECT_TRUE(approve(second, kAlice));

  // A malformed user ID fails with the counting error, user-not-found, instead of
  // passkeys-required.
  auto malformed = service_->RequireReady(ctx_, "bad id");
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().Is(auth::ErrUserNotFound));
}

TEST_F(ApprovalTest, AccountSuspendedBeforeTheFinishApprovesNothing) {
  BrowserCeremony c = toBrowser(service_->BeginApproval(ctx_, kAlice, kBinding).value());
  auto finish = fromBrowser(c.Token, alice_.Get(c.Options).value());
  // The account is suspended between the authenticator's answer and the finish; the approval is
  // refused as account-not-active and no use is recorded.
  exec("UPDATE qmv_users SET status='suspended' WHERE id=?", kAlice);
  auto r = service_->FinishApproval(ctx_, finish.CeremonyToken, kBinding, finish.Credential);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(auth::ErrAccountNotActive));
  EXPECT_EQ(count("SELECT count(*) FROM qmv_passkey_credentials WHERE last_used_at IS NOT NULL"), 0);
}

TEST_F(ApprovalTest, ExpiresAfterItsOwnLifetime) {
  clock_.Set(At(0));
  BrowserCeremony c = toBrowser(service_->BeginApproval(ctx_, kAlice, kBinding).value());
  auto finish = fromBrowser(c.Token, alice_.Get(c.Options).value());
  // Ninety seconds after the begin is past the approval lifetime.
  clock_.Set(At(90));
  auto r = service_->FinishApproval(ctx_, finish.CeremonyToken, kBinding, finish.Credential);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCeremonyNotFound));
}

// ---- the passkey list ----

TEST_F(LoginTest, SummariesInStoreOrder) {
  // The second key is enrolled at 600 and used at 700, so each timestamp in the list can be traced
  // to one action.
  auto later = newAuthenticator();
  clock_.Set(At(600));
  ASSERT_TRUE(enroll(later, kAlice, "Backup key"));
  clock_.Set(At(700));
  ASSERT_TRUE(signIn(later));

  auto list = service_->CredentialSummaries(ctx_, kAlice);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, alice_.CredentialID());
  EXPECT_EQ((*list)[0].Label, "Alice's phone");
  EXPECT_EQ((*list)[0].CreatedAt, At(0));
  // A passkey that has never been used reports a default base::Time.
  EXPECT_EQ((*list)[0].LastUsedAt, base::Time{});
  EXPECT_EQ((*list)[1].Label, "Backup key");
  EXPECT_EQ((*list)[1].CreatedAt, At(600));
  EXPECT_EQ((*list)[1].LastUsedAt, At(700));

  // A user without passkeys gets an empty list, not an error.
  auto none = service_->CredentialSummaries(ctx_, kBob);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// ---- accounts ----

TEST_F(LoginTest, ReadsAccountsAsTheStoreHoldsThem) {
  // Bob is suspended first to show that lookups return accounts whatever their status.
  exec("UPDATE qmv_users SET status='suspended' WHERE id=?", kBob);
  // All results are gathered first; an empty id marks a case that must fail with user-not-found.
  const struct {
    const char* what;
    base::Result<auth::User> got;
    std::string id;
  } cases[] = {
      {"by ID", service_->UserByID(ctx_, kAlice), std::string(kAlice)},
      {"a suspended account by ID", service_->UserByID(ctx_, kBob), std::string(kBob)},
      {"by user name", service_->UserByIdentifier(ctx_, "Bob"), std::string(kBob)},
      {"by e-mail address", service_->UserByIdentifier(ctx_, "bob@example.test"), std::string(kBob)},
      {"an unknown ID", service_->UserByID(ctx_, "user-9999"), ""},
      {"an unknown address", service_->UserByIdentifier(ctx_, "nobody@example.test"), ""},
  };
  for (const auto& c : cases) {
    if (c.id.empty()) {
      ASSERT_FALSE(c.got) << c.what;
      EXPECT_TRUE(c.got.error().Is(auth::ErrUserNotFound)) << c.what << ": " << c.got.error().Message();
      continue;
    }
    ASSERT_TRUE(c.got) << c.what << ": " << c.got.error().Message();
    EXPECT_EQ(c.got->ID, c.id) << c.what;
  }
  // The status is returned exactly as it is stored.
  EXPECT_EQ(service_->UserByID(ctx_, kBob)->Status, "suspended");
}

}  // namespace
}  // namespace tavermoss::authwebauthn
