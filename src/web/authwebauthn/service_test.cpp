// Construction: the relying party's origin, display name, lifetimes and count.
#include "web/authwebauthn/service.h"

#include "web/authwebauthn/test_support.h"

#include <gtest/gtest.h>

namespace tavermoss::authwebauthn {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::PasskeyServiceTest;

// Calls New directly on the fixture's repository. Each case alters the fixture's config(), which
// is a valid baseline.
class NewTest : public PasskeyServiceTest {
 protected:
  base::Result<std::unique_ptr<Service>> make(Config c) { return New(*repo_, std::move(c)); }
};

TEST_F(NewTest, RequiresTheAuthService) {
  Config c = config();
  c.Auth = nullptr;
  auto s = make(c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "authwebauthn: repository and auth service are required");
}

// Upper-case schemes pass. A port passes only with AllowDevelopmentPort on a development host. A
// default, zero-padded or out-of-range port fails, as do a slash, path, query, fragment, user
// info, plain http or a subdomain.
TEST_F(NewTest, OriginMustBeTheExactRelyingPartyOrigin) {
  struct Case {
    const char* rpID;
    const char* origin;
    bool devPort;
    bool ok;
  };
  const Case cases[] = {
      {"ferrolin.test", "https://ferrolin.test", false, true},
      {"ferrolin.test", "HTTPS://ferrolin.test", false, true},
      {"ferrolin.test", "https://ferrolin.test:8443", true, true},
      {"localhost", "https://localhost:8443", true, true},
      {"ferrolin.test", "https://ferrolin.test:8443", false, false},
      {"ferrolin.test", "https://ferrolin.test:443", true, false},
      {"ferrolin.test", "https://ferrolin.test:08443", true, false},
      {"ferrolin.test", "https://ferrolin.test:65536", true, false},
      {"ferrolin.test", "https://ferrolin.test/", false, false},
      {"ferrolin.test", "https://ferrolin.test/path", false, false},
      {"ferrolin.test", "https://ferrolin.test?q", false, false},
      {"ferrolin.test", "https://ferrolin.test#f", false, false},
      {"ferrolin.test", "https://user@ferrolin.test", false, false},
      {"ferrolin.test", "http://ferrolin.test", false, false},
      {"ferrolin.test", "https://www.ferrolin.test", false, false},
      {"example.com", "https://example.com:8443", true, false},
  };
  for (const Case& c : cases) {
    Config cfg = config();
    cfg.RPID = c.rpID;
    cfg.Origin = c.origin;
    cfg.AllowDevelopmentPort = c.devPort;
    auto s = make(cfg);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << c.origin << (c.devPort ? " (dev)" : "");
    // The message is compared only for expected refusals. A case that passes unexpectedly is
    // already reported by the check above.
    if (!s && !c.ok) {
      EXPECT_EQ(s.error().Message(), "authwebauthn: origin must be the exact HTTPS relying-party origin") << c.origin;
    }
  }
  // A blank ID or an empty origin hits the earlier required-fields check, so its message differs
  // from the exact-origin one.
  for (auto [rpID, origin] :
       {std::pair<const char*, const char*>{" ", "https://ferrolin.test"}, {"ferrolin.test", ""}}) {
    Config cfg = config();
    cfg.RPID = rpID;
    cfg.Origin = origin;
    auto s = make(cfg);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "authwebauthn: relying-party ID and origin are required");
  }
}

// A full registration succeeds only if the configured upper-case scheme still matches the origin
// in the authenticator's client data.
TEST_F(NewTest, UpperCaseSchemeStillMatchesWhatBrowsersSend) {
  Config cfg = config();
  cfg.Origin = "HTTPS://ferrolin.test";
  service_ = make(cfg).value();
  auto device = newAuthenticator();
  EXPECT_TRUE(enroll(device, testing::kAlice));
}

TEST_F(NewTest, DisplayName) {
  // Empty, whitespace-only and 81-byte names fail. Just below, 80 bytes is shown to be the largest
  // name accepted.
  for (const std::string& name : {std::string(""), std::string(" \t"), std::string(81, 'n')}) {
    Config cfg = config();
    cfg.RPDisplayName = name;
    auto s = make(cfg);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "authwebauthn: relying-party display name is invalid");
  }
  Config cfg = config();
  cfg.RPDisplayName = std::string(80, 'n');
  EXPECT_TRUE(make(cfg));
}

// config() sets no lifetimes, so all five are zero and take their defaults. The count is zeroed
// here because config() sets it to 1.
TEST_F(NewTest, DefaultsApplyToZeroSettings) {
  Config cfg = config();
  cfg.RequiredCredentialCount = 0;
  auto s = make(cfg).value();
  const Config& got = s->Settings();
  EXPECT_EQ(got.EnrollmentLifetime, 15min);
  EXPECT_EQ(got.RegistrationTTL, 5min);
  EXPECT_EQ(got.LoginTTL, 2min);
  EXPECT_EQ(got.ApprovalTTL, 90s);
  EXPECT_EQ(got.SessionLifetime, 12h);
  EXPECT_EQ(s->RequiredCredentialCount(), 2);
}

// Each lifetime is tried at both inclusive bounds, one nanosecond outside each bound, and at a
// negative value, which defaultTo keeps instead of replacing.
TEST_F(NewTest, LifetimesAndCountWithinTheirRanges) {
  using Field = std::chrono::nanoseconds Config::*;
  struct Range {
    const char* name;
    Field field;
    std::chrono::nanoseconds low;
    std::chrono::nanoseconds high;
  };
  const Range ranges[] = {
      {"enrollment", &Config::EnrollmentLifetime, 1min, 60min},
      {"registration", &Config::RegistrationTTL, 1min, 10min},
      {"login", &Config::LoginTTL, 1min, 5min},
      {"approval", &Config::ApprovalTTL, 30s, 2min},
      {"session", &Config::SessionLifetime, 5min, std::chrono::hours(24 * 30)},
  };
  for (const Range& r : ranges) {
    for (auto [value, ok] :
         {std::pair{r.low, true}, {r.high, true}, {r.low - 1ns, false}, {r.high + 1ns, false}, {-1ns, false}}) {
      Config cfg = config();
      cfg.*r.field = value;
      auto s = make(cfg);
      EXPECT_EQ(static_cast<bool>(s), ok) << r.name << " " << value.count();
      if (!s) {
        EXPECT_EQ(s.error().Message(), "authwebauthn: lifetime or credential-count policy is invalid");
      }
    }
  }
  // Zero is left out because it means the default. -1 and 9 fall outside 1 to 8.
  for (auto [count, ok] : {std::pair{1, true}, {8, true}, {9, false}, {-1, false}}) {
    Config cfg = config();
    cfg.RequiredCredentialCount = count;
    EXPECT_EQ(static_cast<bool>(make(cfg)), ok) << count;
  }
}

// The options carry each TTL in milliseconds: 7 minutes gives 420000 and 3 minutes gives 180000.
TEST_F(NewTest, OptionsCarryTheLifetimesAsTimeouts) {
  Config cfg = config();
  cfg.RegistrationTTL = 7min;
  cfg.LoginTTL = 3min;
  cfg.ApprovalTTL = 45s;
  service_ = make(cfg).value();
  auto device = newAuthenticator();
  ASSERT_TRUE(enroll(device, testing::kAlice));

  // Reads the numeric timeout member from the options JSON the browser would receive.
  auto timeout = [](const BeginResult& b) {
    std::int64_t ms = 0;
    auto doc = base::json::Parse(b.PublicKey).value();
    auto r = doc.Object();
    r.Int("timeout", ms);
    return ms;
  };
  // A fixed clock turns each ExpiresAt into an exact sum to compare.
  clock_.Set(At(1000));
  auto reg = service_->BeginRegistration(ctx_, testing::kAlice, "Second").value();
  EXPECT_EQ(timeout(reg), 420000);
  EXPECT_EQ(reg.ExpiresAt, At(1000) + 7min);
  auto login = service_->BeginLogin(ctx_).value();
  EXPECT_EQ(timeout(login), 180000);
  EXPECT_EQ(login.ExpiresAt, At(1000) + 3min);
  // An approval lives its own lifetime, while the browser's prompt keeps the sign-in one.
  auto approval = service_->BeginApproval(ctx_, testing::kAlice, testing::kBinding).value();
  EXPECT_EQ(timeout(approval), 180000);
  EXPECT_EQ(approval.ExpiresAt, At(1000) + 45s);
  // Reads the stored row directly. expires_at minus created_at is 45, so the record keeps
  // ApprovalTTL rather than the browser timeout.
  EXPECT_EQ(count("SELECT expires_at-created_at FROM qmv_passkey_ceremonies WHERE kind='approval'"), 45);
}

}  // namespace
}  // namespace tavermoss::authwebauthn
