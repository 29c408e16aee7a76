// The passkey service over a real identity store, the real password and session service
// and software authenticators, with every begin answer and finish request passed through
// the JSON helpers the passkey endpoints use, so the tests see the browser's wire form.
#pragma once

#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "base/timefmt/timefmt.h"
#include "base/webauthn/testing/authenticator.h"
#include "web/auth/service.h"
#include "web/authhttp/passkey.h"
#include "web/authsqlite/auth_repository.h"
#include "web/authsqlite/passkey_repository.h"
#include "web/authsqlite/test_support.h"
#include "web/authwebauthn/service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

namespace tavermoss::authwebauthn::testing {

namespace soft = base::webauthn::testing;
using authsqlite::testing::At;
using authsqlite::testing::UserRow;

// SetUp inserts both users. kAlice keeps UserRow's other defaults, and kBob gets an explicit name,
// e-mail and display name.
inline constexpr std::string_view kAlice = "user-0001";
inline constexpr std::string_view kBob = "user-0002";
// A binding document as an access change would describe itself.
inline constexpr std::string_view kBinding =
    R"({"v":"ferrolin.access-role-change.v1","org":"org-home-0001","actor":"user-0001","role":"author"})";

// What the browser holds after a begin step: the ceremony token and the options object.
struct BrowserCeremony {
  std::string Token;
  std::string Options;
};

// Each test gets a fresh store holding both users, a passkey service built from config(), and
// seeded randomness with a fake clock. Tests that need other settings build their own service and
// may replace service_.
class PasskeyServiceTest : public authsqlite::testing::StoreTest {
 protected:
  // The auth service is built before config() is called, because config() takes its pointer.
  void SetUp() override {
    StoreTest::SetUp();
    authRepo_ = std::make_unique<authsqlite::AuthRepository>(*store_);
    repo_ = std::make_unique<authsqlite::PasskeyRepository>(*store_);
    // The auth service shares the fixture's random source and clock with the passkey service, so
    // sessions and ceremonies follow one time line.
    auto a = auth::New(*authRepo_, auth::Config{.Random = &random_, .Now = &clock_});
    ASSERT_TRUE(a) << a.error().Message();
    auth_ = std::move(*a);
    insertUser({.id = std::string(kAlice)});
    insertUser({.id = std::string(kBob), .username = "Bob", .email = "bob@example.test", .displayName = "Bob"});
    auto s = New(*repo_, config());
    ASSERT_TRUE(s) << s.error().Message();
    service_ = std::move(*s);
  }

  // A valid baseline. RequiredCredentialCount is 1, so one enrolled passkey is enough, and the
  // lifetimes stay zero so they take defaults.
  Config config() {
    return Config{.Auth = auth_.get(),
                  .RPID = "ferrolin.test",
                  .RPDisplayName = "Ferrolin",
                  .Origin = "https://ferrolin.test",
                  .RequiredCredentialCount = 1,
                  .Random = &random_,
                  .Now = &clock_};
  }

  // Devices draw from their own seed, so creating keys does not shift the tokens the service
  // generates from random_.
  soft::Authenticator newAuthenticator() { return soft::Authenticator::New(deviceRandom_).value(); }

  // The begin answer as WritePasskeyBegin sends it, read back as the passkey script does.
  BrowserCeremony toBrowser(const BeginResult& begun) {
    // Besides parsing the answer, it checks that the token equals the one issued and that
    // expires_at is ExpiresAt in RFC 3339 with nanoseconds. The options are kept raw, byte for
    // byte.
    base::http::ResponseRecorder w;
    auto written = authhttp::WritePasskeyBegin(w, begun);
    EXPECT_TRUE(written) << written.error().Message();
    BrowserCeremony out;
    std::string expires;
    auto doc = base::json::Parse(w.Body());
    EXPECT_TRUE(doc);
    // On a parse failure an empty ceremony is returned, and the failure is already recorded by the
    // check above.
    if (!doc) return out;
    auto reader = doc->Object();
    reader.String("ceremony_token", out.Token).Raw("public_key", out.Options).String("expires_at", expires);
    EXPECT_TRUE(reader.Finish());
    EXPECT_EQ(out.Token, begun.CeremonyToken);
    EXPECT_EQ(expires, base::timefmt::FormatRFC3339Nano(begun.ExpiresAt));
    return out;
  }

  // The finish request the passkey script posts, read as the endpoints read it.
  authhttp::PasskeyFinish fromBrowser(std::string_view token, std::string_view credential) {
    // The credential is embedded raw and read back through ReadPasskeyFinish, so the service gets
    // the token and credential the endpoint would extract.
    base::json::Writer body;
    body.BeginObject().StringMember("ceremony_token", token).Key("credential").RawValue(credential).EndObject();
    // This one path serves every ceremony kind in these helpers.
    auto r = base::http::Request::New("POST", "/account/passkeys/enrollment/finish", body.Take().value());
    EXPECT_TRUE(r);
    r->Header().Set("Content-Type", "application/json");
    auto finish = authhttp::ReadPasskeyFinish(*r);
    EXPECT_TRUE(finish) << finish.error().Message();
    // A failed read yields an empty finish rather than stopping the helper, and the failure is
    // already recorded.
    return finish ? *finish : authhttp::PasskeyFinish{};
  }

  // A signed-in user adds a passkey with the authenticator.
  base::Result<Credential> enroll(soft::Authenticator& device, std::string_view userID,
                                  std::string_view label = "Laptop", const soft::CreateOptions& how = {}) {
    // Runs begin, the authenticator's create call and FinishRegistrationForUser in that order. The
    // how argument lets a test change the authenticator's behaviour.
    BeginResult begun = TM_TRY(service_->BeginRegistration(ctx_, userID, label));
    BrowserCeremony c = toBrowser(begun);
    std::string credential = TM_TRY(device.Create(c.Options, how));
    authhttp::PasskeyFinish finish = fromBrowser(c.Token, credential);
    return service_->FinishRegistrationForUser(ctx_, finish.CeremonyToken, userID, finish.Credential);
  }

  // The begin step names no account, so the device's passkey and its user handle decide who signs
  // in.
  base::Result<LoginResult> signIn(soft::Authenticator& device, const soft::GetOptions& how = {}) {
    BeginResult begun = TM_TRY(service_->BeginLogin(ctx_));
    BrowserCeremony c = toBrowser(begun);
    std::string assertion = TM_TRY(device.Get(c.Options, how));
    authhttp::PasskeyFinish finish = fromBrowser(c.Token, assertion);
    return service_->FinishLogin(ctx_, finish.CeremonyToken, finish.Credential);
  }

  // The one binding goes to both begin and finish, so the two digests always agree.
  base::Result<Approval> approve(soft::Authenticator& device, std::string_view userID,
                                 std::string_view binding = kBinding, const soft::GetOptions& how = {}) {
    BeginResult begun = TM_TRY(service_->BeginApproval(ctx_, userID, binding));
    BrowserCeremony c = toBrowser(begun);
    std::string assertion = TM_TRY(device.Get(c.Options, how));
    authhttp::PasskeyFinish finish = fromBrowser(c.Token, assertion);
    return service_->FinishApproval(ctx_, finish.CeremonyToken, binding, finish.Credential);
  }

  // Row counts read straight from the store's tables, without going through the service.
  std::int64_t passkeysOf(std::string_view userID) {
    return count("SELECT count(*) FROM qmv_passkey_credentials WHERE user_id='" + std::string(userID) + "'");
  }
  std::int64_t ceremonies() { return count("SELECT count(*) FROM qmv_passkey_ceremonies"); }
  std::int64_t sessions() { return count("SELECT count(*) FROM qmv_auth_sessions"); }
  // Returns the stored credential JSON, or an empty string when no row has that ID.
  std::string storedDocument(std::string_view credentialID) {
    return one<std::string>("SELECT credential_json FROM qmv_passkey_credentials WHERE credential_id=?",
                            base::sqlite::Blob(credentialID))
        .value_or("");
  }

  // Every time the fixture sees starts at At() until a test moves the clock.
  base::FakeClock clock_{At()};
  // Fixed seeds make tokens and device keys repeat from run to run.
  base::SeededRandom random_{7};
  base::SeededRandom deviceRandom_{99};
  std::unique_ptr<authsqlite::AuthRepository> authRepo_;
  std::unique_ptr<authsqlite::PasskeyRepository> repo_;
  std::unique_ptr<auth::Service> auth_;
  std::unique_ptr<Service> service_;
};

}  // namespace tavermoss::authwebauthn::testing
