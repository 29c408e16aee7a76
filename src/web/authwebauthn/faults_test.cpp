// Responses that break one rule each: every one is refused, changes no passkey, and spends
// its ceremony, so the browser has to start again.
#include "web/authwebauthn/service.h"

#include "web/authwebauthn/test_support.h"

#include <gtest/gtest.h>

namespace tavermoss::authwebauthn {
namespace {

using testing::BrowserCeremony;
using testing::kAlice;
using testing::kBinding;
using testing::kBob;
using testing::PasskeyServiceTest;
using testing::soft::Authenticator;
using testing::soft::CreateOptions;
using testing::soft::Fault;
using testing::soft::GetOptions;

// Which ceremony a case exercises; begin, respond and finish each switch on it, so every case runs
// the same three steps for its kind.
enum class Step { Register, Login, Approve };

// One refusal case: the fault the software authenticator injects, or a replay or a changed
// binding, and how the refusal's message must begin.
struct Case {
  const char* name;
  Step step;
  // Fault::None leaves the response sound, so every case that uses it sets replay or otherBinding
  // to break a rule some other way.
  Fault fault = Fault::None;
  // The response the browser made for an earlier ceremony of the same kind, sent again.
  bool replay = false;
  // The approval is finished with the binding document changed in one byte.
  bool otherBinding = false;
  // Only a prefix is compared: registration refusals read "verify registration: " followed by a
  // deeper reason that this test does not pin down.
  const char* wantPrefix = "";
};

// The expected prefixes show where each case is refused: registration verification keeps its
// reason after the prefix, sign-in collapses every verifier failure into "authentication failed",
// and a malformed response (rawId mismatch, trailing bytes) is refused before verification as
// "response is invalid".
const Case kCases[] = {
    {"registration: wrong origin", Step::Register, Fault::WrongOrigin, false, false,
     "authwebauthn: verify registration: "},
    {"registration: wrong challenge", Step::Register, Fault::WrongChallenge, false, false,
     "authwebauthn: verify registration: "},
    {"registration: user verification cleared", Step::Register, Fault::UserVerificationCleared, false, false,
     "authwebauthn: verify registration: "},
    {"registration: COSE algorithm -257", Step::Register, Fault::AlgorithmRS256, false, false,
     "authwebauthn: verify registration: "},
    {"registration: crossOrigin true", Step::Register, Fault::CrossOrigin, false, false,
     "authwebauthn: verify registration: "},
    {"registration: rawId differs from id", Step::Register, Fault::RawIDMismatch, false, false,
     "authwebauthn: registration response is invalid"},
    {"registration: replayed finish", Step::Register, Fault::None, true, false, "authwebauthn: verify registration: "},
    {"registration: trailing bytes after the authenticator data", Step::Register, Fault::TrailingAuthData, false, false,
     "authwebauthn: registration response is invalid"},
    {"registration: point off the curve", Step::Register, Fault::PointOffCurve, false, false,
     "authwebauthn: verify registration: "},
    {"registration: wrong RP ID", Step::Register, Fault::WrongRPID, false, false,
     "authwebauthn: verify registration: "},
    {"registration: bad self-attestation", Step::Register, Fault::WrongSignature, false, false,
     "authwebauthn: verify registration: "},

    {"sign-in: wrong origin", Step::Login, Fault::WrongOrigin, false, false, "authwebauthn: authentication failed"},
    {"sign-in: user verification cleared", Step::Login, Fault::UserVerificationCleared, false, false,
     "authwebauthn: authentication failed"},
    {"sign-in: crossOrigin true", Step::Login, Fault::CrossOrigin, false, false, "authwebauthn: authentication failed"},
    {"sign-in: rawId differs from id", Step::Login, Fault::RawIDMismatch, false, false,
     "authwebauthn: login response is invalid"},
    {"sign-in: replayed finish", Step::Login, Fault::None, true, false, "authwebauthn: authentication failed"},
    {"sign-in: wrong signature", Step::Login, Fault::WrongSignature, false, false,
     "authwebauthn: authentication failed"},

    {"approval: binding one byte different", Step::Approve, Fault::None, false, true,
     "authwebauthn: operation binding does not match"},
    {"approval: wrong challenge", Step::Approve, Fault::WrongChallenge, false, false, "authwebauthn: approval failed"},
    {"approval: crossOrigin true", Step::Approve, Fault::CrossOrigin, false, false, "authwebauthn: approval failed"},
    {"approval: trailing bytes after the authenticator data", Step::Approve, Fault::TrailingAuthData, false, false,
     "authwebauthn: approval response is invalid"},
    {"approval: replayed finish", Step::Approve, Fault::None, true, false, "authwebauthn: approval failed"},
};

// Whether a finish step succeeded, and its error.
template <class T>
base::Result<void> outcome(const base::Result<T>& r) {
  // Drops the success value, so the three finish calls, whose success types differ, can be
  // returned and checked alike.
  if (!r) return r.error();
  return base::Ok();
}

// Fixture with Alice's passkey enrolled and its stored document snapshotted; each case must leave
// that document exactly as it was.
class FaultTest : public PasskeyServiceTest {
 protected:
  void SetUp() override {
    PasskeyServiceTest::SetUp();
    // Alice must hold a passkey before any case runs, because login and approval answer with her
    // authenticator.
    ASSERT_TRUE(enroll(alice_, kAlice));
    aliceDocument_ = storedDocument(alice_.CredentialID());
    ASSERT_FALSE(aliceDocument_.empty());
  }

  // Starts a fresh ceremony of the given kind and assumes it succeeds: registration is for Bob
  // with label "Laptop", approval is for Alice over kBinding.
  BeginResult begin(Step step) {
    switch (step) {
      case Step::Register: return service_->BeginRegistration(ctx_, kBob, "Laptop").value();
      case Step::Login: return service_->BeginLogin(ctx_).value();
      case Step::Approve: return service_->BeginApproval(ctx_, kAlice, kBinding).value();
    }
    // Each enumerator returns inside the switch; this only gives the function a return on every
    // path.
    return {};
  }

  // Registration answers with a new authenticator each time, so no case reuses a credential; login
  // and approval answer with Alice's authenticator. The fault is passed through the options.
  std::string respond(Step step, const std::string& options, Fault fault) {
    if (step == Step::Register) {
      Authenticator device = newAuthenticator();
      CreateOptions how{.Fault = fault};
      // A signature that does not verify needs a statement that carries one.
      if (fault == Fault::WrongSignature) how.Attestation = testing::soft::Attestation::PackedSelf;
      return device.Create(options, how).value();
    }
    return alice_.Get(options, GetOptions{.Fault = fault}).value();
  }

  // Hands the browser's finish payload to the matching service call; binding is read only by the
  // approval finish.
  base::Result<void> finish(Step step, const authhttp::PasskeyFinish& f, std::string_view binding) {
    switch (step) {
      case Step::Register:
        return outcome(service_->FinishRegistrationForUser(ctx_, f.CeremonyToken, kBob, f.Credential));
      case Step::Login: return outcome(service_->FinishLogin(ctx_, f.CeremonyToken, f.Credential));
      case Step::Approve: return outcome(service_->FinishApproval(ctx_, f.CeremonyToken, binding, f.Credential));
    }
    return base::Ok();
  }

  // Looks the ceremony up by its token's digest, because the table keys on token_hash rather than
  // on the raw token; -1 means the query gave no value.
  std::int64_t ceremonyRows(std::string_view token) {
    return one<std::int64_t>("SELECT count(*) FROM qmv_passkey_ceremonies WHERE token_hash=?",
                             auth::TokenDigest(token).value())
        .value_or(-1);
  }

  // Built when the fixture is constructed, before SetUp, so enroll already has an authenticator to
  // use.
  Authenticator alice_ = newAuthenticator();
  std::string aliceDocument_;
};

// A failed ASSERT ends the whole test, not just the current case; SCOPED_TRACE names the case that
// was running.
TEST_F(FaultTest, EachBrokenRuleIsRefusedAndSpendsTheCeremony) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // For a replay, a second ceremony of the same kind is begun and its options answered, so the
    // response is sound but carries the other ceremony's challenge when it is finished with this
    // token.
    BrowserCeremony ceremony = toBrowser(begin(c.step));
    std::string response;
    if (c.replay) {
      BrowserCeremony earlier = toBrowser(begin(c.step));
      response = respond(c.step, earlier.Options, Fault::None);
    } else {
      response = respond(c.step, ceremony.Options, c.fault);
    }
    std::string binding(kBinding);
    // Replaces the last byte with a space; the finish compares only digests, so this one-byte
    // change is enough to refuse.
    if (c.otherBinding) binding.back() = ' ';

    auto refused = finish(c.step, fromBrowser(ceremony.Token, response), binding);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Message().starts_with(c.wantPrefix)) << refused.error().Message();

    // Nothing stored: Bob has no passkey, Alice's is as registered and never used.
    EXPECT_EQ(passkeysOf(kBob), 0);
    EXPECT_EQ(storedDocument(alice_.CredentialID()), aliceDocument_);
    // No case may record a use on any passkey, not even the replay and wrong-signature cases,
    // where Alice's credential is found.
    EXPECT_EQ(count("SELECT count(*) FROM qmv_passkey_credentials WHERE last_used_at IS NOT NULL"), 0);
    // Refused sign-ins must issue no session.
    EXPECT_EQ(sessions(), 0);

    // Spent: the same token with a sound response and the right document finds nothing.
    EXPECT_EQ(ceremonyRows(ceremony.Token), 0);
    // The retry sends a sound response and the original kBinding, so for every case, the binding
    // case included, the refusal can only mean the token is already spent.
    auto retry = finish(c.step, fromBrowser(ceremony.Token, respond(c.step, ceremony.Options, Fault::None)), kBinding);
    ASSERT_FALSE(retry);
    // Not-found rather than the first error shows that the ceremony row was removed by the refused
    // finish itself.
    EXPECT_TRUE(retry.error().Is(ErrCeremonyNotFound)) << retry.error().Message();
  }
  // Checked once after all the cases: none of them recorded an audit event for actor user-0002.
  EXPECT_EQ(count("SELECT count(*) FROM qmv_audit_events WHERE actor_user_id='user-0002'"), 0);
}

// The same sound responses succeed, so the refusals above come from the broken rule alone.
TEST_F(FaultTest, SoundResponsesOfEachKindSucceed) {
  // The same helpers with Fault::None: registration for Bob, then login and approval for Alice.
  for (Step step : {Step::Register, Step::Login, Step::Approve}) {
    BrowserCeremony ceremony = toBrowser(begin(step));
    auto done = finish(step, fromBrowser(ceremony.Token, respond(step, ceremony.Options, Fault::None)), kBinding);
    // The step prints as its enumerator number because Step has no stream operator.
    EXPECT_TRUE(done) << static_cast<int>(step) << ": " << done.error().Message();
  }
}

}  // namespace
}  // namespace tavermoss::authwebauthn
