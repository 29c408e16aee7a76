#include "cmd/tavermoss/run.h"

#include "internal/version/version.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavermoss {
namespace {

using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string, std::less<>>;

// A platform that records its closing and may fail to close.
class FakePlatform final : public Platform {
 public:
  FakePlatform(int* closed, bool failClose) : closed_(closed), failClose_(failClose) {}
  base::Result<void> Close() override {
    ++*closed_;
    if (failClose_) return base::NewError("close failed");
    return base::Ok();
  }

 private:
  int* closed_;
  bool failClose_;
};

// A process whose every outside effect is recorded.
struct Harness {
  Env env;
  int envReads = 0;
  std::string out;
  std::shared_ptr<base::log::StringSink> log = std::make_shared<base::log::StringSink>();

  int opens = 0;
  std::optional<base::Error> openError;
  std::optional<base::Context> openCtx;
  std::optional<base::Context::Clock::time_point> openDeadline;
  config::Config openedWith;

  int closes = 0;
  bool failClose = false;

  int serves = 0;
  Platform* servedPlatform = nullptr;
  std::optional<base::Error> serveError;
  bool closedBeforeServe = false;

  Process process() {
    Process p;
    p.getenv = [this](std::string_view name) {
      ++envReads;
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    p.writeStdout = [this](std::string_view text) { out += text; };
    p.logSink = log;
    p.openPlatform = [this](const base::Context& ctx,
                            const config::Config& cfg) -> base::Result<std::unique_ptr<Platform>> {
      ++opens;
      openCtx = ctx;
      openDeadline = ctx.Deadline();
      openedWith = cfg;
      EXPECT_FALSE(ctx.Done());
      if (openError) return *openError;
      return std::unique_ptr<Platform>(std::make_unique<FakePlatform>(&closes, failClose));
    };
    p.serve = [this](Platform& platform, const config::Config&, const base::log::Logger& logger) -> base::Result<void> {
      ++serves;
      servedPlatform = &platform;
      closedBeforeServe = closes > 0;
      logger.Info("serving");
      if (serveError) return *serveError;
      return base::Ok();
    };
    return p;
  }

  base::Result<void> run(const Args& args) { return tavermoss::run(args, process()); }
};

TEST(Run, AdminGoesToTheOperatorCommandsWithoutReadingConfiguration) {
  const struct {
    Args args;
    std::string want;
  } cases[] = {
      {{"admin"}, std::string(kAdminUsage)},
      {{"admin", "serve"}, std::string(kAdminUsage)},
      {{"admin", "MIGRATE"}, std::string(kAdminUsage)},
      {{"admin", "-listen=0.0.0.0:80"}, std::string(kAdminUsage)},
      {{"admin", "migrate", "-database=/tmp/x"}, "admin migrate: not available in this build"},
      {{"admin", "verify-content-cutover"}, "admin verify-content-cutover: not available in this build"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.env = {{"TAVERMOSS_LISTEN", "0.0.0.0:80"}};  // would fail the configuration if it were read
    auto r = h.run(c.args);
    ASSERT_FALSE(r) << c.args.back();
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(h.envReads, 0);
    EXPECT_EQ(h.opens, 0);
  }
  EXPECT_EQ(kAdminUsage,
            "usage: tavermoss admin "
            "<migrate|init-secrets-key|bootstrap-owner|passkey-recover|issue-api-key|import-content|verify-content-"
            "cutover> [flags]");
}

TEST(Run, AdminIsCaseSensitiveAndOnlyABareWord) {
  Harness h;
  EXPECT_EQ(h.run({"Admin"}).error().Message(), R"(config: unexpected positional arguments: ["Admin"])");
  EXPECT_EQ(h.run({"--admin"}).error().Message(), "config: flags: flag provided but not defined: -admin");
  EXPECT_EQ(h.run({"-version", "admin"}).error().Message(), R"(config: unexpected positional arguments: ["admin"])");
  EXPECT_EQ(h.opens, 0);
}

TEST(Run, VersionPrintsTheLineAndOpensNothing) {
  Harness h;  // no home organization, no database
  ASSERT_TRUE(h.run({"-version"}));
  EXPECT_EQ(h.out, version::Line() + "\n");
  EXPECT_TRUE(h.out.starts_with("tavermoss v"));
  EXPECT_EQ(h.opens, 0);
  EXPECT_EQ(h.log->Contents(), "");

  Harness dashes;
  ASSERT_TRUE(dashes.run({"--version=true"}));
  EXPECT_EQ(dashes.out, version::Line() + "\n");
}

TEST(Run, VersionStillNeedsAValidConfiguration) {
  const struct {
    Env env;
    Args args;
    std::string want;
  } cases[] = {
      {{{"TAVERMOSS_LISTEN", "0.0.0.0:8090"}}, {"-version"}, R"(config: refusing non-loopback listen host "0.0.0.0")"},
      {{{"TAVERMOSS_STRIPE_MODE", "paypal"}}, {"-version", "-stripe-mode=test"},
       "config: TAVERMOSS_STRIPE_MODE: commerce: mode must be disabled, test, or live"},
      {{{"TAVERMOSS_ENABLE_YSMER_PREVIEW", "yes"}}, {"-version"},
       "config: TAVERMOSS_ENABLE_YSMER_PREVIEW must be exactly true or false"},
      {{}, {"-version", "-shutdown-timeout=6m"}, "config: shutdown timeout must be greater than zero and at most 5m"},
      {{}, {"-h"}, "config: flags: flag: help requested"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.env = c.env;
    auto r = h.run(c.args);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(h.out, "");
    EXPECT_EQ(h.opens, 0);
  }
}

TEST(Run, RefusesToStartWithoutAHomeOrganization) {
  for (const Env& env : {Env{}, Env{{"TAVERMOSS_HOME_ORGANIZATION_ID", "  \t"}}}) {
    Harness h;
    h.env = env;
    auto r = h.run({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "configuration requires TAVERMOSS_HOME_ORGANIZATION_ID; run the explicit migrate and bootstrap-owner "
              "commands first");
    EXPECT_EQ(h.opens, 0);
    EXPECT_EQ(h.out, "");
  }
}

TEST(Run, OpensThePlatformWithinTheDeadlineThenServesAndCloses) {
  Harness h;
  h.env = {{"TAVERMOSS_HOME_ORGANIZATION_ID", "org_home"}};
  const auto before = base::Context::Clock::now();
  ASSERT_TRUE(h.run({"-listen", "127.0.0.1:9000"}));

  EXPECT_EQ(h.opens, 1);
  EXPECT_EQ(h.openedWith.HomeOrganizationID, "org_home");
  EXPECT_EQ(h.openedWith.Listen, "127.0.0.1:9000");
  ASSERT_TRUE(h.openDeadline.has_value());
  EXPECT_GE(*h.openDeadline, before + kPlatformOpenTimeout);
  EXPECT_LE(*h.openDeadline, base::Context::Clock::now() + kPlatformOpenTimeout);
  // The opening context is cancelled as soon as the opener returns.
  ASSERT_TRUE(h.openCtx.has_value());
  EXPECT_TRUE(h.openCtx->Done());
  EXPECT_TRUE(h.openCtx->Err().error().Is(base::ErrCanceled));

  EXPECT_EQ(h.serves, 1);
  EXPECT_NE(h.servedPlatform, nullptr);
  EXPECT_FALSE(h.closedBeforeServe);
  EXPECT_EQ(h.closes, 1);
  EXPECT_NE(h.log->Contents().find(R"("msg":"serving")"), std::string::npos);
}

TEST(Run, StopPathsReturnTheirErrorUnchanged) {
  {
    Harness h;
    h.env = {{"TAVERMOSS_HOME_ORGANIZATION_ID", "org_home"}};
    h.openError = base::NewError("auth store: schema version 8; run migration for version 9");
    auto r = h.run({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "auth store: schema version 8; run migration for version 9");
    EXPECT_EQ(h.serves, 0);
    EXPECT_EQ(h.closes, 0);
  }
  {
    Harness h;
    h.env = {{"TAVERMOSS_HOME_ORGANIZATION_ID", "org_home"}};
    h.serveError = base::NewError("listen 127.0.0.1:8090: address already in use");
    auto r = h.run({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "listen 127.0.0.1:8090: address already in use");
    EXPECT_EQ(h.closes, 1);  // the platform is closed on the failure path too
  }
  {
    // A failure to close the platform does not change the result.
    Harness h;
    h.env = {{"TAVERMOSS_HOME_ORGANIZATION_ID", "org_home"}};
    h.failClose = true;
    EXPECT_TRUE(h.run({}));
    EXPECT_EQ(h.closes, 1);
  }
}

TEST(ConfiguredCommercePolicies, KeepsConfiguredKindsInTheFixedOrder) {
  config::Config none;
  EXPECT_TRUE(configuredCommercePolicies(none).empty());

  config::Config cfg;
  cfg.SubscriptionRevision = "sub-2026";
  cfg.SubscriptionURL = "https://ferrolin.dev/policies/subscription/";
  cfg.TermsRevision = "terms-2026";
  cfg.TermsURL = "https://ferrolin.dev/policies/terms/";
  cfg.RefundRevision = "refund-2026";
  cfg.RefundURL = "https://ferrolin.dev/policies/refund/";
  cfg.PrivacyURL = "https://ferrolin.dev/policies/privacy/";  // no revision: not accepted
  const auto got = configuredCommercePolicies(cfg);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Kind, "terms");
  EXPECT_EQ(got[0].Revision, "terms-2026");
  EXPECT_EQ(got[0].URL, "https://ferrolin.dev/policies/terms/");
  EXPECT_EQ(got[1].Kind, "refund");
  EXPECT_EQ(got[1].URL, "https://ferrolin.dev/policies/refund/");
  EXPECT_EQ(got[2].Kind, "subscription");
  EXPECT_EQ(got[2].Revision, "sub-2026");
}

}  // namespace
}  // namespace tavermoss
