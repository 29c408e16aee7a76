/*
 * Exercises the WebAuthn relying party end to end against a simulated authenticator. Each ceremony
 * begins on the verifier, its options go to testing::Authenticator, and the returned JSON body is
 * parsed. The session record is then round-tripped through its stored text before the finish call.
 * The fixture holds one user, alice, and tests copy each login's returned credential back into her
 * list, so sign-count and flag state carry from one sign-in to the next. Fault and Attestation
 * values make the authenticator produce one specific defect, and each test checks the error code
 * the finish call returns. Config validation and CheckSignCount are checked directly against
 * tables of cases.
 */
#include "base/webauthn/webauthn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/webauthn/testing/authenticator.h"

namespace tavermoss::base::webauthn {
namespace {

using testing::Attestation;
using testing::Authenticator;
using testing::CreateOptions;
using testing::Fault;
using testing::GetOptions;

// The one origin configured on the fixture's relying party; tests that have the authenticator
// report any other origin expect ErrClientData.
constexpr std::string_view kOrigin = "https://example.test";

// A relying party for example.test with a controlled clock and random source, and one user.
// Session records go through their stored JSON form between begin and finish, as they do in
// the passkey service.
class RelyingPartyTest : public ::testing::Test {
 protected:
  // The relying party uses the fixture's seeded random source and fake clock, so challenges repeat
  // from run to run and expiry depends only on the test's own clock_ advances.
  void SetUp() override {
    auto made = RelyingParty::New({.RPID = "example.test",
                                   .RPDisplayName = "Ferrolin",
                                   .Origins = {std::string(kOrigin)},
                                   .Random = &random_,
                                   .Clock = &clock_});
    // An ASSERT here ends the test before any body runs, leaving rp_ empty rather than half-built.
    ASSERT_TRUE(made) << made.error().Message();
    // RelyingParty is only obtained from New's result, so it is held in an optional and moved in
    // once construction succeeds.
    rp_.emplace(std::move(*made));
    // alice starts with no credentials; enrolled() appends each one it registers, and lookup() and
    // named sign-ins read that list.
    alice_ = User{.ID = "user-alice-0001", .Name = "alice", .DisplayName = "Alice"};
  }

  // Each finish call receives only what survives EncodeSession and DecodeSession, so a session
  // field the codec dropped would make the matching ceremony check fail in these tests.
  static SessionData stored(const SessionData& s) {
    auto text = EncodeSession(s);
    EXPECT_TRUE(text) << text.error().Message();
    auto back = DecodeSession(*text);
    EXPECT_TRUE(back) << back.error().Message();
    return *back;
  }

  // Registers a new credential of authenticator for user; the answer is the verifier's result.
  Result<Credential> registerWith(Authenticator& authenticator, const User& user, const CreateOptions& how = {}) {
    auto begun = rp_->BeginRegistration(user);
    if (!begun) return begun.error();
    auto body = authenticator.Create(begun->Options, how);
    if (!body) return body.error();
    auto response = ParseCreationResponse(*body);
    if (!response) return response.error();
    // Any earlier failure (begin, the authenticator refusing the options, or parsing) is returned
    // unchanged, so a failing test sees the first step that went wrong.
    return rp_->FinishRegistration(user, stored(begun->Session), *response);
  }

  // alice with one registered credential of a fresh authenticator.
  Authenticator enrolled(const CreateOptions& how = {}) {
    // Each call makes a new authenticator from the shared random_, so a second call enrols a
    // second credential alongside the first.
    auto a = Authenticator::New(random_);
    EXPECT_TRUE(a);
    auto c = registerWith(*a, alice_, how);
    EXPECT_TRUE(c) << c.error().Message();
    // Only a successful registration is recorded on alice_.
    if (c) alice_.Credentials.push_back(*c);
    return *a;
  }

  Result<LoginResult> discoverableLogin(Authenticator& a, const GetOptions& how = {}) {
    // No user is named up front; the user is found at finish time from the credential in the
    // response.
    auto begun = rp_->BeginDiscoverableLogin();
    if (!begun) return begun.error();
    auto body = a.Get(begun->Options, how);
    if (!body) return body.error();
    auto response = ParseAssertionResponse(*body);
    if (!response) return response.error();
    // lookup() reads alice_ when the verifier calls it, so credential updates a test makes before
    // this call are what the verifier compares against.
    return rp_->FinishDiscoverableLogin(lookup(), stored(begun->Session), *response);
  }

  Result<LoginResult> namedLogin(Authenticator& a, const GetOptions& how = {}) {
    // The options carry alice_'s credentials as the allowed list, and the session remembers them
    // for FinishLogin.
    auto begun = rp_->BeginLogin(alice_);
    if (!begun) return begun.error();
    auto body = a.Get(begun->Options, how);
    if (!body) return body.error();
    auto response = ParseAssertionResponse(*body);
    if (!response) return response.error();
    return rp_->FinishLogin(alice_, stored(begun->Session), *response);
  }

  // Finds alice by a credential she owns; the user handle is not consulted, so the verifier's
  // own comparison is what a test of a foreign handle exercises.
  UserLookup lookup() {
    // The lambda captures this rather than a copy of alice_, so it sees her credentials as they
    // are at the moment of the call.
    return [this](std::string_view id, std::string_view) -> Result<User> {
      for (const auto& c : alice_.Credentials) {
        if (c.ID == id) return alice_;
      }
      // An unknown credential ID yields a plain error that the finish call passes back to the
      // test.
      return NewError("no such credential");
    };
  }

  // Advances only when a test calls Advance, which makes the exclusive-expiry checks exact to the
  // nanosecond.
  base::FakeClock clock_;
  // Seeded so that authenticator keys, credential IDs and challenges are reproducible across runs.
  base::SeededRandom random_{7};
  std::optional<RelyingParty> rp_;
  User alice_;
};

// ---- begin ----

TEST_F(RelyingPartyTest, CreationOptionsAskForES256ResidentKeyAndUserVerification) {
  // With this source the expected challenge below is 32 copies of the single byte given here, so
  // the source fills every requested byte with it.
  base::FixedRandom fixed(std::string(1, '\x2a'));
  auto rp = RelyingParty::New({.RPID = "example.test",
                               .RPDisplayName = "Ferrolin",
                               .Origins = {std::string(kOrigin)},
                               .Random = &fixed,
                               .Clock = &clock_});
  ASSERT_TRUE(rp);
  // An existing credential must appear in excludeCredentials, base64url-encoded and with its
  // transports, so a browser will not register the same authenticator twice.
  Credential existing{.ID = std::string(16, 'e'), .PublicKey = "k", .Transports = {"usb"}};
  alice_.Credentials = {existing};
  auto begun = rp->BeginRegistration(alice_);
  ASSERT_TRUE(begun) << begun.error().Message();
  const std::string challenge(32, '\x2a');
  // The comparison is byte-exact, so key order counts. Only ES256 (alg -7) is offered. The 300000
  // ms timeout is the 5-minute registration default. Resident key and user verification are both
  // required, and attestation "none" is requested. Binary values appear as unpadded base64url.
  EXPECT_EQ(
      begun->Options,
      "{\"rp\":{\"name\":\"Ferrolin\",\"id\":\"example.test\"},"
      "\"user\":{\"name\":\"alice\",\"displayName\":\"Alice\",\"id\":\"" +
          encoding::EncodeBase64RawURL("user-alice-0001") +
          "\"},"
          "\"challenge\":\"" +
          encoding::EncodeBase64RawURL(challenge) +
          "\","
          "\"pubKeyCredParams\":[{\"type\":\"public-key\",\"alg\":-7}],\"timeout\":300000,"
          "\"excludeCredentials\":[{\"type\":\"public-key\",\"id\":\"" +
          encoding::EncodeBase64RawURL(existing.ID) +
          "\",\"transports\":[\"usb\"]}],"
          "\"authenticatorSelection\":{\"residentKey\":\"required\",\"requireResidentKey\":true,\"userVerification\":\"required\"},"
          "\"attestation\":\"none\"}");
  // The session keeps the raw challenge bytes, while the options carry them encoded.
  EXPECT_EQ(begun->Session.Challenge, challenge);
  EXPECT_EQ(begun->Session.UserID, "user-alice-0001");
  EXPECT_EQ(begun->Session.RPID, "example.test");
  EXPECT_EQ(begun->Session.UserVerification, "required");
  // The session expiry matches the 300000 ms timeout advertised in the options.
  EXPECT_EQ(begun->Session.Expires, clock_.Now() + std::chrono::minutes(5));
  ASSERT_EQ(begun->Session.CredParams.size(), 1u);
  // A registration session carries the offered algorithms, while sign-in sessions leave CredParams
  // empty, and that difference is how finish calls tell the two kinds apart.
  EXPECT_EQ(begun->Session.CredParams[0].Algorithm, -7);
}

TEST_F(RelyingPartyTest, RequestOptionsNameTheUsersCredentialsOnlyForANamedSignIn) {
  enrolled();
  auto discoverable = rp_->BeginDiscoverableLogin();
  ASSERT_TRUE(discoverable);
  auto doc = json::Parse(discoverable->Options);
  ASSERT_TRUE(doc);
  const auto& o = doc->Root().as_object();
  // A discoverable request lists no credentials, so any resident credential for this RP may
  // answer.
  EXPECT_FALSE(o.contains("allowCredentials"));
  // 120000 ms is the 2-minute login default.
  EXPECT_EQ(o.at("timeout").as_int64(), 120000);
  EXPECT_EQ(o.at("rpId").as_string(), "example.test");
  EXPECT_EQ(o.at("userVerification").as_string(), "required");
  // Neither a user nor algorithms are bound to a discoverable session; the user is resolved only
  // at finish time.
  EXPECT_TRUE(discoverable->Session.UserID.empty());
  EXPECT_TRUE(discoverable->Session.CredParams.empty());

  auto named = rp_->BeginLogin(alice_);
  ASSERT_TRUE(named);
  auto namedDoc = json::Parse(named->Options);
  ASSERT_TRUE(namedDoc);
  const auto& allow = namedDoc->Root().as_object().at("allowCredentials").as_array();
  ASSERT_EQ(allow.size(), 1u);
  // The options hold base64url IDs, whereas the session's allowed list below keeps the raw bytes.
  EXPECT_EQ(allow[0].as_object().at("id").as_string(), encoding::EncodeBase64RawURL(alice_.Credentials[0].ID));
  EXPECT_EQ(named->Session.AllowedCredentialIDs, std::vector<std::string>{alice_.Credentials[0].ID});
  // Each begin draws a fresh challenge from the random source.
  EXPECT_NE(named->Session.Challenge, discoverable->Session.Challenge);
}

TEST_F(RelyingPartyTest, BeginRefusesUsersThatCannotTakePart) {
  // A user handle of 65 bytes is one over the limit, since 64 is accepted below; an empty ID or an
  // empty name is refused as well.
  User longHandle{.ID = std::string(65, 'u'), .Name = "x"};
  EXPECT_TRUE(rp_->BeginRegistration(longHandle).error().Is(ErrInvalidUser));
  EXPECT_TRUE(rp_->BeginRegistration(User{.ID = "", .Name = "x"}).error().Is(ErrInvalidUser));
  EXPECT_TRUE(rp_->BeginRegistration(User{.ID = "id", .Name = ""}).error().Is(ErrInvalidUser));
  EXPECT_TRUE(rp_->BeginRegistration(User{.ID = std::string(64, 'u'), .Name = "x"}));
  // Signing in by name needs a passkey to allow.
  EXPECT_TRUE(rp_->BeginLogin(alice_).error().Is(ErrInvalidUser));
}

TEST_F(RelyingPartyTest, BeginFailsWhenTheRandomSourceFails) {
  // Every begin needs random bytes for its challenge, so a failing source makes registration and
  // sign-in begins return ErrRandomFailed rather than a session.
  base::FailingRandom failing;
  auto rp = RelyingParty::New(
      {.RPID = "example.test", .RPDisplayName = "Ferrolin", .Origins = {std::string(kOrigin)}, .Random = &failing});
  ASSERT_TRUE(rp);
  auto begun = rp->BeginRegistration(alice_);
  ASSERT_FALSE(begun);
  EXPECT_TRUE(begun.error().Is(base::ErrRandomFailed));
  EXPECT_TRUE(rp->BeginDiscoverableLogin().error().Is(base::ErrRandomFailed));
}

TEST(RelyingPartyConfig, RefusesSettingsThatCannotWork) {
  struct Case {
    const char* name;
    Config config;
  };
  // Each case breaks a single rule. The RP ID must be non-empty and lower-case, and the display
  // name must not be blank. At least one origin is needed, each https with no path or trailing
  // slash. An origin's host must equal the RP ID or end in "." plus the RP ID, which rules out
  // "badexample.test". Timeouts may not be negative.
  const Case cases[] = {
      {"no RP ID", {.RPID = "", .RPDisplayName = "F", .Origins = {"https://example.test"}}},
      {"upper-case RP ID", {.RPID = "Example.test", .RPDisplayName = "F", .Origins = {"https://example.test"}}},
      {"blank display name", {.RPID = "example.test", .RPDisplayName = "  ", .Origins = {"https://example.test"}}},
      {"no origin", {.RPID = "example.test", .RPDisplayName = "F"}},
      {"http origin", {.RPID = "example.test", .RPDisplayName = "F", .Origins = {"http://example.test"}}},
      {"origin with slash", {.RPID = "example.test", .RPDisplayName = "F", .Origins = {"https://example.test/"}}},
      {"origin with path", {.RPID = "example.test", .RPDisplayName = "F", .Origins = {"https://example.test/a"}}},
      {"foreign origin", {.RPID = "example.test", .RPDisplayName = "F", .Origins = {"https://example.org"}}},
      {"suffix without dot", {.RPID = "example.test", .RPDisplayName = "F", .Origins = {"https://badexample.test"}}},
      {"negative timeout",
       {.RPID = "example.test",
        .RPDisplayName = "F",
        .Origins = {"https://example.test"},
        .LoginTimeout = std::chrono::milliseconds(-1)}},
  };
  // All cases must fail with ErrConfig specifically, not some other error.
  for (const auto& c : cases) {
    auto rp = RelyingParty::New(c.config);
    ASSERT_FALSE(rp) << c.name;
    EXPECT_TRUE(rp.error().Is(ErrConfig)) << c.name << ": " << rp.error().Message();
  }
  // A sub-domain and a development port are fine; the port is part of the exact origin.
  auto ok = RelyingParty::New({.RPID = "example.test",
                               .RPDisplayName = "F",
                               .Origins = {"https://www.example.test", "https://example.test:8443"}});
  ASSERT_TRUE(ok) << ok.error().Message();
  // Unset timeouts fall back to 5 minutes for registration and 2 minutes for login.
  EXPECT_EQ(ok->Settings().RegistrationTimeout, std::chrono::minutes(5));
  EXPECT_EQ(ok->Settings().LoginTimeout, std::chrono::minutes(2));
}

// ---- registration ----

TEST_F(RelyingPartyTest, RegistrationOfEachAttestationFormatIsAccepted) {
  struct Case {
    Attestation attestation;
    const char* type;
    const char* format;
  };
  // Attestation type follows from format and content: "none" gives type "none", packed without a
  // certificate gives "self", and packed with one gives "basic".
  const Case cases[] = {
      {Attestation::None, "none", "none"},
      {Attestation::PackedSelf, "self", "packed"},
      {Attestation::PackedCertificate, "basic", "packed"},
  };
  for (const auto& c : cases) {
    auto a = Authenticator::New(random_);
    ASSERT_TRUE(a);
    // The transports list contains an unknown value and a repeat; the stored list keeps known
    // values once each, in first-seen order, so it becomes {"internal","hybrid"}.
    auto cred = registerWith(*a, alice_,
                             {.Attestation = c.attestation,
                              .SignCount = 5,
                              .BackupEligible = true,
                              .BackupState = true,
                              .Transports = {"internal", "bogus", "hybrid", "internal"}});
    ASSERT_TRUE(cred) << c.format << ": " << cred.error().Message();
    EXPECT_EQ(cred->ID, a->CredentialID());
    EXPECT_EQ(cred->AttestationType, c.type);
    EXPECT_EQ(cred->AttestationFormat, c.format);
    EXPECT_EQ(cred->Transports, (std::vector<std::string>{"internal", "hybrid"}));
    EXPECT_TRUE(cred->Flags.UserPresent && cred->Flags.UserVerified && cred->Flags.BackupEligible &&
                cred->Flags.BackupState);
    EXPECT_EQ(cred->Authenticator.AAGUID, testing::kAAGUID);
    EXPECT_EQ(cred->Authenticator.SignCount, 5u);
    EXPECT_EQ(cred->Authenticator.Attachment, "platform");
    EXPECT_EQ(cred->Attestation.PublicKeyAlgorithm, -7);
    // The stored public key must be one ParseES256Key accepts, since sign-in verifies assertions
    // with it.
    auto key = ParseES256Key(cred->PublicKey);
    EXPECT_TRUE(key) << key.error().Message();
    // What is stored reads back as the same credential.
    auto text = EncodeCredential(*cred);
    ASSERT_TRUE(text);
    auto back = DecodeCredential(*text);
    ASSERT_TRUE(back) << back.error().Message();
    // Encode, decode and encode again must give identical text, so no credential field is lost in
    // storage.
    EXPECT_EQ(EncodeCredential(*back).value(), *text);
  }
}

TEST_F(RelyingPartyTest, EachBrokenRegistrationIsRefused) {
  struct Case {
    Fault fault;
    Attestation attestation;
    const ErrorCode* want;
  };
  // Faults in the client data map to ErrClientData. Cleared UP or UV flags and a wrong RP ID map
  // to ErrAuthenticatorData. Structural defects map to ErrMalformed. A non-ES256 key gives
  // ErrUnsupportedKey and an off-curve point gives ErrInvalidKey. A bad attestation signature
  // gives ErrAttestation. With self attestation an off-curve key is still reported as
  // ErrInvalidKey, not ErrAttestation.
  const Case cases[] = {
      {Fault::WrongOrigin, Attestation::None, &ErrClientData},
      {Fault::WrongChallenge, Attestation::None, &ErrClientData},
      {Fault::WrongType, Attestation::None, &ErrClientData},
      {Fault::CrossOrigin, Attestation::None, &ErrClientData},
      {Fault::UserPresenceCleared, Attestation::None, &ErrAuthenticatorData},
      {Fault::UserVerificationCleared, Attestation::None, &ErrAuthenticatorData},
      {Fault::WrongRPID, Attestation::None, &ErrAuthenticatorData},
      {Fault::RawIDMismatch, Attestation::None, &ErrMalformed},
      {Fault::TrailingAuthData, Attestation::None, &ErrMalformed},
      {Fault::IndefiniteLengthCBOR, Attestation::None, &ErrMalformed},
      {Fault::AlgorithmRS256, Attestation::None, &ErrUnsupportedKey},
      {Fault::PointOffCurve, Attestation::None, &ErrInvalidKey},
      {Fault::PointOffCurve, Attestation::PackedSelf, &ErrInvalidKey},
      {Fault::WrongSignature, Attestation::PackedSelf, &ErrAttestation},
      {Fault::WrongSignature, Attestation::PackedCertificate, &ErrAttestation},
  };
  for (const auto& c : cases) {
    auto a = Authenticator::New(random_);
    ASSERT_TRUE(a);
    auto cred = registerWith(*a, alice_, {.Attestation = c.attestation, .Fault = c.fault});
    // The Fault enum has no printer, so its number labels the failing case.
    ASSERT_FALSE(cred) << static_cast<int>(c.fault);
    EXPECT_TRUE(cred.error().Is(*c.want)) << static_cast<int>(c.fault) << ": " << cred.error().Message();
  }
}

TEST_F(RelyingPartyTest, RegistrationRefusesAnOriginThatIsOnlySimilar) {
  // Origins are compared as exact strings. An explicit default port, an upper-case host, an
  // unconfigured sub-domain and plain http each fail, even though a URL parser might call some of
  // them equal.
  for (const char* origin :
       {"https://example.test:443", "https://EXAMPLE.test", "https://www.example.test", "http://example.test"}) {
    auto a = Authenticator::New(random_);
    auto cred = registerWith(*a, alice_, {.Origin = origin});
    ASSERT_FALSE(cred) << origin;
    EXPECT_TRUE(cred.error().Is(ErrClientData)) << origin;
  }
  // The client picks the origin's length; the error text that reaches the log does not grow with it.
  auto a = Authenticator::New(random_);
  // A 100000-character origin must still produce an error message under 200 bytes.
  auto huge = registerWith(*a, alice_, {.Origin = "https://" + std::string(100000, 'e') + ".test"});
  ASSERT_FALSE(huge);
  EXPECT_LT(huge.error().Message().size(), 200u);
}

TEST_F(RelyingPartyTest, RegistrationRefusesExpiredOtherUsersAndSignInCeremonies) {
  auto a = Authenticator::New(random_);
  ASSERT_TRUE(a);
  auto begun = rp_->BeginRegistration(alice_);
  ASSERT_TRUE(begun);
  // The session is used directly here, not round-tripped, and each copy below changes exactly one
  // field.
  auto response = ParseCreationResponse(a->Create(begun->Options).value());
  ASSERT_TRUE(response);

  User bob{.ID = "user-bob-00002", .Name = "bob"};
  // bob's ID differs from the UserID bound into the session.
  EXPECT_TRUE(rp_->FinishRegistration(bob, begun->Session, *response).error().Is(ErrSessionMismatch));

  SessionData signIn = begun->Session;
  // Without CredParams the session looks like a sign-in session, so registration refuses it.
  signIn.CredParams.clear();
  EXPECT_TRUE(rp_->FinishRegistration(alice_, signIn, *response).error().Is(ErrSessionMismatch));

  SessionData otherRP = begun->Session;
  otherRP.RPID = "other.test";
  EXPECT_TRUE(rp_->FinishRegistration(alice_, otherRP, *response).error().Is(ErrSessionMismatch));

  // At exactly the expiry instant the session is already refused, and one nanosecond earlier it is
  // accepted, so a session is valid only while now is before Expires.
  clock_.Advance(std::chrono::minutes(5));  // expiry is exclusive
  EXPECT_TRUE(rp_->FinishRegistration(alice_, begun->Session, *response).error().Is(ErrSessionExpired));
  clock_.Advance(-std::chrono::nanoseconds(1));
  EXPECT_TRUE(rp_->FinishRegistration(alice_, begun->Session, *response)) << "one nanosecond before expiry";
}

TEST_F(RelyingPartyTest, RegistrationRefusesACredentialTheUserAlreadyHas) {
  Authenticator a = enrolled();
  // A browser honours excludeCredentials: the authenticator refuses options listing its own.
  auto begun = rp_->BeginRegistration(alice_);
  ASSERT_TRUE(begun);
  // The authenticator refuses options whose excludeCredentials lists its own credential, so no
  // body is produced.
  EXPECT_FALSE(a.Create(begun->Options));
  // A client that ignores the list is caught by the verifier.
  Authenticator b = *Authenticator::New(random_);
  auto response = ParseCreationResponse(b.Create(begun->Options).value());
  ASSERT_TRUE(response);
  User holder = alice_;
  holder.Credentials.push_back(alice_.Credentials[0]);
  holder.Credentials.back().ID = response->ID;
  // The holder already owns the response's credential ID, so finish refuses it as
  // ErrCredentialNotAllowed even though the ceremony is otherwise valid.
  auto cred = rp_->FinishRegistration(holder, stored(begun->Session), *response);
  ASSERT_FALSE(cred);
  EXPECT_TRUE(cred.error().Is(ErrCredentialNotAllowed)) << cred.error().Message();
}

// ---- sign-in ----

TEST_F(RelyingPartyTest, DiscoverableAndNamedSignInAreAccepted) {
  // Registered with count 1 and signing in with 2, the counter advances, so there is no warning
  // and the returned credential carries 2.
  Authenticator a = enrolled({.SignCount = 1});
  auto discoverable = discoverableLogin(a, {.SignCount = 2});
  ASSERT_TRUE(discoverable) << discoverable.error().Message();
  EXPECT_EQ(discoverable->User.ID, alice_.ID);
  EXPECT_EQ(discoverable->Credential.ID, a.CredentialID());
  EXPECT_EQ(discoverable->Credential.Authenticator.SignCount, 2u);
  EXPECT_FALSE(discoverable->CloneWarning);

  // Feeding the returned credential back makes the next login compare against count 2.
  alice_.Credentials[0] = discoverable->Credential;
  auto named = namedLogin(a, {.SignCount = 3});
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(named->Credential.Authenticator.SignCount, 3u);
  EXPECT_FALSE(named->CloneWarning);

  // An authenticator that keeps no user handle can still sign in by name.
  alice_.Credentials[0] = named->Credential;
  // A named sign-in already knows the user, so a missing user handle is acceptable there, unlike
  // in the discoverable flow.
  auto noHandle = namedLogin(a, {.SignCount = 4, .OmitUserHandle = true});
  ASSERT_TRUE(noHandle) << noHandle.error().Message();
}

TEST_F(RelyingPartyTest, EachBrokenAssertionIsRefused) {
  Authenticator a = enrolled();
  struct Case {
    Fault fault;
    const ErrorCode* want;
  };
  // Same client-data and authenticator-data faults as registration; a bad assertion signature maps
  // to ErrSignature.
  const Case cases[] = {
      {Fault::WrongOrigin, &ErrClientData},
      {Fault::WrongChallenge, &ErrClientData},
      {Fault::WrongType, &ErrClientData},
      {Fault::CrossOrigin, &ErrClientData},
      {Fault::UserPresenceCleared, &ErrAuthenticatorData},
      {Fault::UserVerificationCleared, &ErrAuthenticatorData},
      {Fault::WrongRPID, &ErrAuthenticatorData},
      {Fault::RawIDMismatch, &ErrMalformed},
      {Fault::TrailingAuthData, &ErrMalformed},
      {Fault::WrongSignature, &ErrSignature},
  };
  for (const auto& c : cases) {
    // Each fault is checked in both the discoverable and the named flow.
    auto discoverable = discoverableLogin(a, {.Fault = c.fault});
    ASSERT_FALSE(discoverable) << static_cast<int>(c.fault);
    EXPECT_TRUE(discoverable.error().Is(*c.want))
        << static_cast<int>(c.fault) << ": " << discoverable.error().Message();
    auto named = namedLogin(a, {.Fault = c.fault});
    ASSERT_FALSE(named) << static_cast<int>(c.fault);
    EXPECT_TRUE(named.error().Is(*c.want)) << static_cast<int>(c.fault) << ": " << named.error().Message();
  }
}

TEST_F(RelyingPartyTest, DiscoverableSignInNeedsTheOwnersUserHandle) {
  Authenticator a = enrolled();
  // A discoverable sign-in has no other way to confirm whose account is meant, so a missing user
  // handle is refused.
  auto noHandle = discoverableLogin(a, {.OmitUserHandle = true});
  ASSERT_FALSE(noHandle);
  EXPECT_TRUE(noHandle.error().Is(ErrUserHandle));

  // The lookup finds alice by the credential, but the handle names someone else.
  Authenticator stranger = *Authenticator::New(random_);
  User mallory{.ID = "user-mallory-3", .Name = "mallory"};
  auto begun = rp_->BeginRegistration(mallory);
  ASSERT_TRUE(stranger.Create(begun->Options));
  auto login = rp_->BeginDiscoverableLogin();
  auto body = stranger.Get(login->Options);
  ASSERT_TRUE(body);
  auto response = ParseAssertionResponse(*body);
  ASSERT_TRUE(response);
  // Swapping the ID makes lookup() return alice while the user handle still names mallory, so the
  // error is ErrUserHandle rather than a signature failure.
  response->ID = a.CredentialID();
  auto crossed = rp_->FinishDiscoverableLogin(lookup(), stored(login->Session), *response);
  ASSERT_FALSE(crossed);
  EXPECT_TRUE(crossed.error().Is(ErrUserHandle)) << crossed.error().Message();

  // A lookup failure comes back with its own identity inside.
  static constexpr ErrorCode kGone{"test: account gone"};
  // The lookup's own error code must survive the finish call, so Is(kGone) still matches.
  auto gone =
      rp_->FinishDiscoverableLogin([](std::string_view, std::string_view) -> Result<User> { return Error(kGone); },
                                   stored(login->Session), *response);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(kGone));
}

TEST_F(RelyingPartyTest, SignInRefusesCredentialsTheCeremonyDoesNotAllow) {
  Authenticator a = enrolled();
  // alice's session allows only her first credential; a second one she registers later is
  // not in the list.
  auto begun = rp_->BeginLogin(alice_);
  Authenticator second = enrolled();
  ASSERT_EQ(alice_.Credentials.size(), 2u);
  // The second authenticator answers a later begin that lists both credentials, and its response
  // is then finished against the earlier session.
  auto body = second.Get(rp_->BeginLogin(alice_)->Options);
  ASSERT_TRUE(body);
  auto response = ParseAssertionResponse(*body);
  ASSERT_TRUE(response);
  auto outside = rp_->FinishLogin(alice_, stored(begun->Session), *response);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().Is(ErrCredentialNotAllowed));

  // A user who does not own the credential.
  User bob{.ID = "user-bob-00002", .Name = "bob", .Credentials = {alice_.Credentials[0]}};
  bob.Credentials[0].ID = std::string(32, 'b');
  auto discoverable = rp_->BeginDiscoverableLogin();
  // The handle is omitted so the refusal can only come from ownership, and the discoverable
  // session has no allowed list to refuse from instead.
  auto assertion = ParseAssertionResponse(a.Get(discoverable->Options, {.OmitUserHandle = true}).value());
  ASSERT_TRUE(assertion);
  auto notOwned = rp_->FinishLogin(bob, stored(discoverable->Session), *assertion);
  ASSERT_FALSE(notOwned);
  EXPECT_TRUE(notOwned.error().Is(ErrCredentialNotAllowed));
}

TEST_F(RelyingPartyTest, SignInRefusesARegistrationCeremonyAndAnExpiredOne) {
  Authenticator a = enrolled();
  auto registration = rp_->BeginRegistration(alice_);
  auto login = rp_->BeginDiscoverableLogin();
  auto response = ParseAssertionResponse(a.Get(login->Options).value());
  ASSERT_TRUE(response);
  // Copying the login challenge into the registration session leaves only the session kind wrong,
  // and both sign-in flows refuse it.
  SessionData wrongKind = registration->Session;
  wrongKind.Challenge = login->Session.Challenge;
  EXPECT_TRUE(rp_->FinishDiscoverableLogin(lookup(), wrongKind, *response).error().Is(ErrSessionMismatch));
  EXPECT_TRUE(rp_->FinishLogin(alice_, wrongKind, *response).error().Is(ErrSessionMismatch));
  // Two minutes is exactly the login timeout, and expiry is exclusive, so the session has just
  // expired.
  clock_.Advance(std::chrono::minutes(2));
  EXPECT_TRUE(rp_->FinishDiscoverableLogin(lookup(), login->Session, *response).error().Is(ErrSessionExpired));
}

TEST_F(RelyingPartyTest, SignInRefusesAChangedBackupEligibility) {
  // The authenticator reports backup eligibility while the stored record says otherwise, and a
  // change in that flag is refused as ErrAuthenticatorData.
  Authenticator a = enrolled({.BackupEligible = true});
  alice_.Credentials[0].Flags.BackupEligible = false;
  auto login = discoverableLogin(a);
  ASSERT_FALSE(login);
  EXPECT_TRUE(login.error().Is(ErrAuthenticatorData));
}

TEST_F(RelyingPartyTest, AStoredKeyThatNoLongerParsesIsAnInvalidRecord) {
  Authenticator a = enrolled();
  // A stored key the parser cannot read is a fault in the server's own record, reported as
  // ErrInvalidRecord rather than blamed on the client.
  alice_.Credentials[0].PublicKey = "\xa0";
  auto login = discoverableLogin(a);
  ASSERT_FALSE(login);
  EXPECT_TRUE(login.error().Is(ErrInvalidRecord));
}

// ---- counters ----

TEST(SignCount, CloneWarningRule) {
  struct Case {
    uint32_t stored, received, next;
    bool warn;
  };
  // The kept count is the larger of stored and received. A warning is raised when received is not
  // above stored, unless both are zero, which marks an authenticator without a counter. For
  // example stored 5 and received 4 keeps 5 and warns. The maximum 0xFFFFFFFF repeated warns,
  // since it cannot advance.
  const Case cases[] = {
      {0, 0, 0, false},  // an authenticator without a counter
      {0, 1, 1, false},  // first count
      {5, 6, 6, false},  // advanced
      {5, 100, 100, false},
      {5, 5, 5, true},  // repeated
      {5, 4, 5, true},  // went back: the stored value stays
      {5, 0, 5, true},  // dropped to zero
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, true},
      {0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFF, false},
  };
  for (const auto& c : cases) {
    const SignCountCheck got = CheckSignCount(c.stored, c.received);
    EXPECT_EQ(got.SignCount, c.next) << c.stored << " -> " << c.received;
    EXPECT_EQ(got.CloneWarning, c.warn) << c.stored << " -> " << c.received;
  }
}

TEST_F(RelyingPartyTest, ACounterThatDoesNotAdvanceWarnsButSignsIn) {
  Authenticator a = enrolled({.SignCount = 10});
  struct Step {
    uint32_t received;
    bool warn;
    uint32_t stored;
    bool sticky;
  };
  // Starting from 10: 11 advances; 11 again warns; 3 warns and keeps 11; 12 advances with no new
  // warning. The credential's own CloneWarning stays set once raised, while the result's
  // CloneWarning reflects only the current login.
  const Step steps[] = {{11, false, 11, false}, {11, true, 11, true}, {3, true, 11, true}, {12, false, 12, true}};
  for (const auto& s : steps) {
    auto login = discoverableLogin(a, {.SignCount = s.received});
    ASSERT_TRUE(login) << login.error().Message();
    EXPECT_EQ(login->CloneWarning, s.warn) << s.received;
    EXPECT_EQ(login->Credential.Authenticator.SignCount, s.stored) << s.received;
    EXPECT_EQ(login->Credential.Authenticator.CloneWarning, s.sticky) << s.received;
    // Writing the credential back carries both the count and the sticky flag into the next step.
    alice_.Credentials[0] = login->Credential;
  }
}

TEST_F(RelyingPartyTest, ACounterThatStaysAtZeroNeverWarns) {
  // The default options leave the counter at zero, so every sign-in compares 0 with 0 and no
  // warning is ever raised.
  Authenticator a = enrolled();
  for (int i = 0; i < 3; ++i) {
    auto login = namedLogin(a);
    ASSERT_TRUE(login);
    EXPECT_FALSE(login->CloneWarning);
    EXPECT_FALSE(login->Credential.Authenticator.CloneWarning);
    alice_.Credentials[0] = login->Credential;
  }
}

}  // namespace
}  // namespace tavermoss::base::webauthn
