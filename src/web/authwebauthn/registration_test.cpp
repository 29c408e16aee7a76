// Enrollment, registration and the operator's recovery, end to end with a software
// authenticator.
#include "web/authwebauthn/service.h"

#include "base/encoding/encoding.h"
#include "web/authwebauthn/test_support.h"

#include <gtest/gtest.h>

namespace tavermoss::authwebauthn {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::BrowserCeremony;
using testing::kAlice;
using testing::kBob;
using testing::PasskeyServiceTest;

// Uses the shared passkey fixture: service, repository, clock and software authenticator helpers.
class RegistrationTest : public PasskeyServiceTest {};

TEST_F(RegistrationTest, SignedInUserAddsAPasskeyOnce) {
  // Begin and finish happen at different times, so the test can show that CreatedAt takes the
  // finish time, At(60).
  clock_.Set(At(30) + 400ms);
  // Both the user ID and the label are padded, to prove that each is trimmed.
  auto begun = service_->BeginRegistration(ctx_, "  user-0001 ", "  Work laptop ");
  ASSERT_TRUE(begun) << begun.error().Message();
  // The ceremony token has a fixed length of 43 characters.
  EXPECT_EQ(begun->CeremonyToken.size(), 43u);
  // toBrowser yields the JSON options the authenticator consumes and the token the browser sends
  // back.
  BrowserCeremony c = toBrowser(*begun);

  // The options the browser gets: the account as user, ES256 only, a resident key and user
  // verification required, no attestation.
  auto doc = base::json::Parse(c.Options).value();
  const auto& o = doc.Root().get_object();
  EXPECT_EQ(o.at("rp").at("id").as_string(), "ferrolin.test");
  EXPECT_EQ(o.at("rp").at("name").as_string(), "Ferrolin");
  EXPECT_EQ(o.at("user").at("id").as_string(), base::encoding::EncodeBase64RawURL("user-0001"));
  EXPECT_EQ(o.at("user").at("name").as_string(), "Alice.Example");
  EXPECT_EQ(o.at("pubKeyCredParams").as_array().size(), 1u);
  // -7 is the COSE identifier for ES256, the only algorithm that enforceCredentialAlgorithm
  // stores.
  EXPECT_EQ(o.at("pubKeyCredParams").at(0).at("alg").as_int64(), -7);
  EXPECT_EQ(o.at("authenticatorSelection").at("residentKey").as_string(), "required");
  EXPECT_EQ(o.at("authenticatorSelection").at("userVerification").as_string(), "required");
  EXPECT_EQ(o.at("attestation").as_string(), "none");

  auto device = newAuthenticator();
  std::string credentialJSON = device.Create(c.Options).value();
  // fromBrowser packs the authenticator's credential JSON with the ceremony token as the HTTP
  // layer would.
  authhttp::PasskeyFinish finish = fromBrowser(c.Token, credentialJSON);
  clock_.Set(At(60));
  // The leading space is trimmed before it is compared with the ceremony's user.
  auto saved = service_->FinishRegistrationForUser(ctx_, finish.CeremonyToken, " user-0001", finish.Credential);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->ID, device.CredentialID());
  EXPECT_EQ(saved->UserID, kAlice);
  EXPECT_EQ(saved->Label, "Work laptop");
  EXPECT_EQ(saved->CreatedAt, At(60));
  // A new passkey has no last use until a sign-in updates it.
  EXPECT_EQ(saved->LastUsedAt, base::Time{});
  // The encoded verifier record is stored exactly as returned.
  EXPECT_EQ(storedDocument(device.CredentialID()), saved->Data);
  auto record = base::webauthn::DecodeCredential(saved->Data);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ID, device.CredentialID());
  EXPECT_TRUE(record->Flags.UserVerified);
  EXPECT_EQ(record->Attestation.PublicKeyAlgorithm, -7);

  // Exactly one audit row with the plain action and summary is written, in the same transaction as
  // the credential.
  EXPECT_EQ(count("SELECT count(*) FROM qmv_audit_events WHERE action='auth.passkey.add' AND actor_user_id='user-0001' "
                  "AND resource_type='passkey' AND summary='A passkey was enrolled.'"),
            1);
  // The audit resource is the credential ID in unpadded base64url.
  EXPECT_EQ(one<std::string>("SELECT resource_id FROM qmv_audit_events").value_or(""),
            base::encoding::EncodeBase64RawURL(device.CredentialID()));
  EXPECT_EQ(one<std::string>("SELECT label FROM qmv_passkey_credentials").value_or(""), "Work laptop");
  // Finishing consumed the ceremony.
  EXPECT_EQ(ceremonies(), 0);

  // A replay of the same token and credential finds no ceremony and adds no second passkey.
  auto again = service_->FinishRegistrationForUser(ctx_, finish.CeremonyToken, kAlice, finish.Credential);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrCeremonyNotFound));
  EXPECT_EQ(passkeysOf(kAlice), 1);
}

// Begin lists the user's existing passkeys, so an authenticator that already holds one is turned
// away by the browser side.
TEST_F(RegistrationTest, ExistingPasskeysAreExcluded) {
  auto first = newAuthenticator();
  ASSERT_TRUE(enroll(first, kAlice));
  auto begun = service_->BeginRegistration(ctx_, kAlice, "Second").value();
  BrowserCeremony c = toBrowser(begun);
  // The browser refuses an authenticator that already holds one of the user's passkeys.
  EXPECT_FALSE(first.Create(c.Options));
  auto second = newAuthenticator();
  std::string credential = second.Create(c.Options).value();
  auto finish = fromBrowser(c.Token, credential);
  // The second authenticator finishes through the path without a user check.
  ASSERT_TRUE(service_->FinishRegistration(ctx_, finish.CeremonyToken, finish.Credential));
  EXPECT_EQ(passkeysOf(kAlice), 2);
}

TEST_F(RegistrationTest, LabelsAreTrimmedAndBounded) {
  // Refused labels: 81 bytes, an embedded newline, only spaces, empty, a carriage return, and an
  // incomplete UTF-8 sequence.
  for (const std::string& label : {std::string(81, 'l'), std::string("Lap\ntop"), std::string("   "), std::string(""),
                                   std::string("Lap\rtop"), std::string("bad \xC3")}) {
    auto r = service_->BeginRegistration(ctx_, kAlice, label);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "authwebauthn: credential label is invalid");
  }
  // The label is rejected before any ceremony is stored.
  EXPECT_EQ(ceremonies(), 0);
  auto device = newAuthenticator();
  // Surrounding tab and space are trimmed, leaving exactly 80 bytes, which is accepted.
  auto saved = enroll(device, kAlice, "\t" + std::string(80, 'l') + " ");
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->Label, std::string(80, 'l'));
}

// Unknown, suspended and pending accounts are each refused at begin, and no ceremony is left
// behind.
TEST_F(RegistrationTest, BeginNeedsAnActiveKnownAccount) {
  auto unknown = service_->BeginRegistration(ctx_, "user-9999", "Laptop");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(auth::ErrUserNotFound));
  exec("UPDATE qmv_users SET status='suspended' WHERE id=?", kBob);
  auto suspended = service_->BeginRegistration(ctx_, kBob, "Laptop");
  ASSERT_FALSE(suspended);
  EXPECT_TRUE(suspended.error().Is(auth::ErrAccountNotActive));
  // An active status alone is not enough: registration_pending=1 still counts as not active.
  exec("UPDATE qmv_users SET status='active',registration_pending=1 WHERE id=?", kBob);
  auto pending = service_->BeginRegistration(ctx_, kBob, "Laptop");
  ASSERT_FALSE(pending);
  EXPECT_TRUE(pending.error().Is(auth::ErrAccountNotActive));
  EXPECT_EQ(ceremonies(), 0);
}

// Binding to a user is enforced on the ForUser path, and any refusal spends the ceremony.
TEST_F(RegistrationTest, CeremonyBelongsToItsUser) {
  auto begun = service_->BeginRegistration(ctx_, kAlice, "Laptop").value();
  BrowserCeremony c = toBrowser(begun);
  auto device = newAuthenticator();
  auto finish = fromBrowser(c.Token, device.Create(c.Options).value());
  auto asBob = service_->FinishRegistrationForUser(ctx_, finish.CeremonyToken, kBob, finish.Credential);
  ASSERT_FALSE(asBob);
  EXPECT_TRUE(asBob.error().Is(ErrOperationBindingMismatch));
  // Spent by the refused attempt.
  auto asAlice = service_->FinishRegistrationForUser(ctx_, finish.CeremonyToken, kAlice, finish.Credential);
  ASSERT_FALSE(asAlice);
  EXPECT_TRUE(asAlice.error().Is(ErrCeremonyNotFound));

  // No user named: refused, and spent all the same.
  auto other = newAuthenticator();
  BrowserCeremony second = toBrowser(service_->BeginRegistration(ctx_, kAlice, "Laptop").value());
  auto secondFinish = fromBrowser(second.Token, other.Create(second.Options).value());
  // A blank user ID is refused as a binding mismatch and also spends the ceremony.
  auto empty = service_->FinishRegistrationForUser(ctx_, secondFinish.CeremonyToken, "  ", secondFinish.Credential);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrOperationBindingMismatch));
  EXPECT_EQ(ceremonies(), 0);
  EXPECT_EQ(passkeysOf(kAlice) + passkeysOf(kBob), 0);
}

// The status change between begin and finish is caught when finishRegistration re-reads the
// account.
TEST_F(RegistrationTest, AnAccountSuspendedDuringTheCeremonyGetsNoPasskey) {
  auto begun = service_->BeginRegistration(ctx_, kAlice, "Laptop").value();
  BrowserCeremony c = toBrowser(begun);
  auto device = newAuthenticator();
  auto finish = fromBrowser(c.Token, device.Create(c.Options).value());
  exec("UPDATE qmv_users SET status='disabled' WHERE id=?", kAlice);
  auto r = service_->FinishRegistration(ctx_, finish.CeremonyToken, finish.Credential);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(auth::ErrAccountNotActive));
  EXPECT_EQ(passkeysOf(kAlice), 0);
}

TEST_F(RegistrationTest, ResponseSizeAndExpiry) {
  auto device = newAuthenticator();
  auto begun = service_->BeginRegistration(ctx_, kAlice, "Laptop").value();
  // The oversize response fails after the ceremony was taken, which is why no ceremony remains.
  auto tooLong = service_->FinishRegistration(ctx_, begun.CeremonyToken, std::string(kMaxResponseBytes + 1, ' '));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Message(), "authwebauthn: registration response is invalid");
  EXPECT_EQ(ceremonies(), 0);

  clock_.Set(At(100));
  begun = service_->BeginRegistration(ctx_, kAlice, "Laptop").value();
  BrowserCeremony c = toBrowser(begun);
  auto finish = fromBrowser(c.Token, device.Create(c.Options).value());
  // Five minutes after begin the ceremony has expired in this fixture, so the finish reports not
  // found and stores nothing.
  clock_.Set(At(100) + 5min);
  auto late = service_->FinishRegistration(ctx_, finish.CeremonyToken, finish.Credential);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrCeremonyNotFound));
  EXPECT_EQ(passkeysOf(kAlice), 0);

  for (const std::string& token :
       {std::string(31, 'A'), std::string(129, 'A'), std::string(43, '*'), std::string("")}) {
    auto r = service_->FinishRegistration(ctx_, token, finish.Credential);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrCeremonyNotFound)) << token;
  }
}

TEST_F(RegistrationTest, AStoreRefusalComesBackUnchanged) {
  // The trigger aborts the credential insert, to simulate a store failure.
  exec("CREATE TRIGGER full BEFORE INSERT ON qmv_passkey_credentials BEGIN SELECT RAISE(ABORT,'disk full'); END");
  auto device = newAuthenticator();
  auto r = enroll(device, kAlice);
  ASSERT_FALSE(r);
  // The store's message survives into the returned error.
  EXPECT_NE(r.error().Message().find("disk full"), std::string::npos) << r.error().Message();
  // No audit row exists, because the audit and the credential share one transaction.
  EXPECT_EQ(count("SELECT count(*) FROM qmv_audit_events"), 0);
  // The ceremony was still spent before the store refused.
  EXPECT_EQ(ceremonies(), 0);
}

TEST_F(RegistrationTest, NothingIsStoredWithoutRandomness) {
  // One random draw succeeds for the challenge; the next, for the ceremony token, fails, so begin
  // aborts before anything is stored.
  base::FailingRandom failing(1);  // the challenge, then no token
  Config cfg = config();
  cfg.Random = &failing;
  auto s = New(*repo_, cfg).value();
  auto r = s->BeginRegistration(ctx_, kAlice, "Laptop");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrRandomFailed));
  EXPECT_TRUE(r.error().Message().starts_with("authwebauthn: secure randomness unavailable: ")) << r.error().Message();
  EXPECT_EQ(ceremonies(), 0);
}

// ---- enrollment tokens ----

class EnrollmentTest : public PasskeyServiceTest {};

// Recovery ends sessions and the user's own ceremonies, then lets the issued token enroll exactly
// once without removing the old passkey.
TEST_F(EnrollmentTest, OperatorRecoveryEnrollsOnce) {
  auto device = newAuthenticator();
  ASSERT_TRUE(enroll(device, kAlice, "Old laptop"));
  // A live session, an anonymous login ceremony and a pending registration exist before recovery,
  // so the test can see which of them recovery ends.
  ASSERT_TRUE(auth_->IssueSession(ctx_, kAlice, 1h));
  ASSERT_TRUE(service_->BeginLogin(ctx_));
  auto pending = service_->BeginRegistration(ctx_, kAlice, "Pending").value();

  clock_.Set(At(500));
  // The address is matched despite its case and surrounding spaces, and the reason is trimmed
  // before it enters the summary.
  auto recovered = service_->Recover(ctx_, " ALICE@example.test ", "  lost every device  ");
  ASSERT_TRUE(recovered) << recovered.error().Message();
  EXPECT_EQ(recovered->User.ID, kAlice);
  EXPECT_EQ(recovered->Token.size(), 43u);
  // Every session of the user is ended.
  EXPECT_EQ(sessions(), 0);
  // The anonymous sign-in ceremony is not the user's and stays; the user's own is gone.
  EXPECT_EQ(ceremonies(), 1);
  // The expiry is the recovery time At(500) plus a 900-second enrollment lifetime.
  EXPECT_EQ(count("SELECT expires_at FROM qmv_passkey_enrollment_tokens"), 1704067200 + 500 + 900);
  EXPECT_EQ(one<std::string>("SELECT summary FROM qmv_audit_events WHERE action='auth.passkey.recovery' AND "
                             "actor_user_id IS NULL AND resource_id='user-0001'")
                .value_or(""),
            "A local administrator revoked sessions and issued a one-time passkey enrollment token. Reason: lost "
            "every device");
  // The registration begun before recovery was deleted with the user's other ceremonies.
  auto stale = service_->FinishRegistration(ctx_, pending.CeremonyToken, "{}");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(ErrCeremonyNotFound));

  // The enrollment token stands in for a user ID: begin resolves the account from it.
  auto begun = service_->BeginEnrollment(ctx_, recovered->Token, "Replacement");
  ASSERT_TRUE(begun) << begun.error().Message();
  BrowserCeremony c = toBrowser(*begun);
  auto replacement = newAuthenticator();
  auto finish = fromBrowser(c.Token, replacement.Create(c.Options).value());
  auto saved = service_->FinishRegistration(ctx_, finish.CeremonyToken, finish.Credential);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->UserID, kAlice);
  EXPECT_EQ(saved->Label, "Replacement");
  // Recovery adds a passkey and keeps the existing one.
  EXPECT_EQ(passkeysOf(kAlice), 2);  // the old passkey stays

  // The token was deleted when BeginEnrollment consumed it.
  auto second = service_->BeginEnrollment(ctx_, recovered->Token, "Again");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrEnrollmentTokenNotFound));
}

TEST_F(EnrollmentTest, TokenIsSpentEvenWhenTheLabelIsRefused) {
  auto recovered = service_->Recover(ctx_, "alice.example", "reason").value();
  // The token is consumed before the label is validated, so a newline label wastes it.
  auto badLabel = service_->BeginEnrollment(ctx_, recovered.Token, "\n");
  ASSERT_FALSE(badLabel);
  EXPECT_EQ(badLabel.error().Message(), "authwebauthn: credential label is invalid");
  auto retry = service_->BeginEnrollment(ctx_, recovered.Token, "Laptop");
  ASSERT_FALSE(retry);
  EXPECT_TRUE(retry.error().Is(ErrEnrollmentTokenNotFound));
}

TEST_F(EnrollmentTest, TokenExpiresAndMalformedTokensAreNotLookedUp) {
  auto recovered = service_->Recover(ctx_, "alice.example", "reason").value();
  // The clock reaches exactly the expiry, and the token is no longer valid at that instant.
  clock_.Advance(15min);
  auto late = service_->BeginEnrollment(ctx_, recovered.Token, "Laptop");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrEnrollmentTokenNotFound));
  // These fail the syntax check and are reported as not found without a lookup.
  for (const std::string& token : {std::string(31, 'A'), std::string(129, 'A'), recovered.Token + "="}) {
    auto r = service_->BeginEnrollment(ctx_, token, "Laptop");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrEnrollmentTokenNotFound)) << token;
  }
}

TEST_F(EnrollmentTest, RecoverChecksItsInputAndTheAccount) {
  // Cases: empty identifier, blank reason, a 321-byte identifier, a 241-byte reason, and a
  // two-line reason.
  for (auto [who, why] : std::vector<std::pair<std::string, std::string>>{{"", "reason"},
                                                                          {"alice.example", " "},
                                                                          {std::string(321, 'a'), "reason"},
                                                                          {"alice.example", std::string(241, 'r')},
                                                                          {"alice.example", "two\nlines"}}) {
    auto r = service_->Recover(ctx_, who, why);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "authwebauthn: recovery identifier and bounded reason are required");
  }
  // A well-formed identifier that matches no account passes the repository's error through.
  auto nobody = service_->Recover(ctx_, "nobody", "reason");
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().Is(auth::ErrUserNotFound));

  exec("UPDATE qmv_users SET status='suspended' WHERE id=?", kBob);
  auto suspended = service_->Recover(ctx_, "bob", "reason");
  ASSERT_FALSE(suspended);
  EXPECT_TRUE(suspended.error().Is(auth::ErrAccountNotActive));
  // A pending registration does not stop recovery (the enrollment itself still needs an
  // active account).
  exec("UPDATE qmv_users SET status='active',registration_pending=1 WHERE id=?", kBob);
  // A reason of exactly 240 bytes is accepted, and so is a pending account.
  auto pending = service_->Recover(ctx_, "bob", std::string(240, 'r'));
  ASSERT_TRUE(pending) << pending.error().Message();
  // Enrollment refuses the pending account, so recovery alone cannot activate it.
  auto begun = service_->BeginEnrollment(ctx_, pending->Token, "Laptop");
  ASSERT_FALSE(begun);
  EXPECT_TRUE(begun.error().Is(auth::ErrAccountNotActive));
}

// ---- recovery registrations ----

class RecoveryRegistrationTest : public PasskeyServiceTest {
 protected:
  // A binding long enough to pass the length check. The finish call must repeat it exactly.
  static constexpr std::string_view kGrant = "recovery-grant:user-0001:0123456789";
};

TEST_F(RecoveryRegistrationTest, CommitReceivesThePasskeyInsteadOfTheStore) {
  auto begun = service_->BeginRecoveryRegistration(ctx_, " user-0001 ", "Recovery passkey", kGrant);
  ASSERT_TRUE(begun) << begun.error().Message();
  BrowserCeremony c = toBrowser(*begun);
  auto device = newAuthenticator();
  auto finish = fromBrowser(c.Token, device.Create(c.Options).value());

  Credential committed;
  auth::AuditEvent committedAudit;
  // The commit receives the credential and audit instead of SaveCredential being called.
  auto saved = service_->FinishRecoveryRegistration(ctx_, finish.CeremonyToken, kGrant, finish.Credential,
                                                    [&](const Credential& cr, const auth::AuditEvent& a) {
                                                      committed = cr;
                                                      committedAudit = a;
                                                      return base::Ok();
                                                    });
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(committed.ID, device.CredentialID());
  EXPECT_EQ(committed.UserID, kAlice);
  EXPECT_EQ(committed.Label, "Recovery passkey");
  EXPECT_EQ(committedAudit.Action, "auth.recovery.passkey");
  EXPECT_EQ(committedAudit.ResourceType, "passkey");
  // The actor remains the user, unlike the operator's recovery audit.
  EXPECT_EQ(committedAudit.ActorUserID, kAlice);
  EXPECT_EQ(committedAudit.Summary, "A replacement passkey was enrolled during account recovery.");
  // Audit IDs are 24 characters.
  EXPECT_EQ(committedAudit.ID.size(), 24u);
  // Nothing reached the store, because committing was the callback's job.
  EXPECT_EQ(passkeysOf(kAlice), 0);
}

TEST_F(RecoveryRegistrationTest, CommitFailureIsReturned) {
  auto begun = service_->BeginRecoveryRegistration(ctx_, kAlice, "Recovery passkey", kGrant).value();
  BrowserCeremony c = toBrowser(begun);
  auto device = newAuthenticator();
  auto finish = fromBrowser(c.Token, device.Create(c.Options).value());
  static constexpr base::ErrorCode kGrantGone{"test: grant gone"};
  auto r = service_->FinishRecoveryRegistration(
      ctx_, finish.CeremonyToken, kGrant, finish.Credential,
      [](const Credential&, const auth::AuditEvent&) -> base::Result<void> { return base::Error(kGrantGone); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kGrantGone));
}

TEST_F(RecoveryRegistrationTest, PlainAndBoundCeremoniesDoNotMix) {
  auto commit = [](const Credential&, const auth::AuditEvent&) { return base::Ok(); };
  auto device = newAuthenticator();

  // Begun for a recovery, finished as the signed-in form: refused and spent.
  auto bound = toBrowser(service_->BeginRecoveryRegistration(ctx_, kAlice, "Recovery", kGrant).value());
  auto finish = fromBrowser(bound.Token, device.Create(bound.Options).value());
  auto plain = service_->FinishRegistrationForUser(ctx_, finish.CeremonyToken, kAlice, finish.Credential);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().Is(ErrOperationBindingMismatch));
  // The refused attempt already consumed the ceremony.
  auto spent = service_->FinishRecoveryRegistration(ctx_, finish.CeremonyToken, kGrant, finish.Credential, commit);
  ASSERT_FALSE(spent);
  EXPECT_TRUE(spent.error().Is(ErrCeremonyNotFound));

  // Begun plainly, finished as a recovery; and a recovery finished with another grant.
  auto other = newAuthenticator();
  auto plainBegun = toBrowser(service_->BeginRegistration(ctx_, kAlice, "Laptop").value());
  auto plainFinish = fromBrowser(plainBegun.Token, other.Create(plainBegun.Options).value());
  // A plain ceremony stored the unbound digest, which does not match a grant's digest.
  auto asRecovery =
      service_->FinishRecoveryRegistration(ctx_, plainFinish.CeremonyToken, kGrant, plainFinish.Credential, commit);
  ASSERT_FALSE(asRecovery);
  EXPECT_TRUE(asRecovery.error().Is(ErrOperationBindingMismatch));

  auto third = newAuthenticator();
  auto bound2 = toBrowser(service_->BeginRecoveryRegistration(ctx_, kAlice, "Recovery", kGrant).value());
  auto finish2 = fromBrowser(bound2.Token, third.Create(bound2.Options).value());
  auto otherGrant = service_->FinishRecoveryRegistration(
      ctx_, finish2.CeremonyToken, "recovery-grant:user-0001:0123456788", finish2.Credential, commit);
  ASSERT_FALSE(otherGrant);
  EXPECT_TRUE(otherGrant.error().Is(ErrOperationBindingMismatch));
  EXPECT_EQ(passkeysOf(kAlice), 0);
  // Every refused finish removed its ceremony.
  EXPECT_EQ(ceremonies(), 0);
}

TEST_F(RecoveryRegistrationTest, BindingBoundsAndCommitRequired) {
  // One byte short of and one byte past the accepted range.
  for (const std::string& binding : {std::string(15, 'b'), std::string(4097, 'b')}) {
    auto r = service_->BeginRecoveryRegistration(ctx_, kAlice, "Recovery", binding);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrOperationBindingMismatch));
  }
  EXPECT_TRUE(service_->BeginRecoveryRegistration(ctx_, kAlice, "Recovery", std::string(16, 'b')));
  EXPECT_TRUE(service_->BeginRecoveryRegistration(ctx_, kAlice, "Recovery", std::string(4096, 'b')));
  // Refused before anything is verified, yet spent: every finish attempt consumes its
  // ceremony.
  EXPECT_EQ(ceremonies(), 2);
  auto begun = service_->BeginRecoveryRegistration(ctx_, kAlice, "Recovery", kGrant).value();
  // A default-constructed commit is empty and is refused before verification.
  auto noCommit = service_->FinishRecoveryRegistration(ctx_, begun.CeremonyToken, kGrant, "{}", RegistrationCommit{});
  ASSERT_FALSE(noCommit);
  EXPECT_TRUE(noCommit.error().Is(ErrOperationBindingMismatch));
  begun = service_->BeginRecoveryRegistration(ctx_, kAlice, "Recovery", kGrant).value();
  auto shortBinding = service_->FinishRecoveryRegistration(
      ctx_, begun.CeremonyToken, "short", "{}", [](const Credential&, const auth::AuditEvent&) { return base::Ok(); });
  ASSERT_FALSE(shortBinding);
  EXPECT_TRUE(shortBinding.error().Is(ErrOperationBindingMismatch));
  // Both refused finishes took their ceremonies, leaving the earlier two.
  EXPECT_EQ(ceremonies(), 2);

  exec("UPDATE qmv_users SET status='suspended' WHERE id=?", kBob);
  // Recovery registration refuses a suspended account at begin.
  auto suspended = service_->BeginRecoveryRegistration(ctx_, kBob, "Recovery", kGrant);
  ASSERT_FALSE(suspended);
  EXPECT_TRUE(suspended.error().Is(auth::ErrAccountNotActive));
}

}  // namespace
}  // namespace tavermoss::authwebauthn
