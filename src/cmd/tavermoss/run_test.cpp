/*
 * Drives the whole command through run with a Harness whose Process replaces the environment,
 * standard output, log, platform opener, stop signals and worker builder with recording fakes. The
 * tests cover the routing of "admin" before any configuration is read, the version line,
 * configuration checks that precede it, the home-organization requirement, and the platform
 * opening's deadline and cancellation. They also check that start-up failures close what was
 * opened, that a busy listen address is reported, and the fixed order of the commerce policies.
 */
#include "cmd/tavermoss/run.h"

#include "cmd/tavermoss/test_support.h"
#include "internal/platform/test_support.h"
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

// A process whose every outside effect is recorded; the platform it opens is empty unless
// the test opens a real one.
struct Harness {
  Env env;
  // Counts every getenv call; the admin tests require zero, which proves the server configuration
  // was never parsed.
  int envReads = 0;
  std::string out;
  std::shared_ptr<base::log::StringSink> log = std::make_shared<base::log::StringSink>();

  int opens = 0;
  // When set, the opener returns this before consulting opener or building the empty state, so a
  // start-up failure needs no database.
  std::optional<base::Error> openError;
  std::optional<base::Context> openCtx;
  // Both are captured during the call; the context copy is inspected after run returns to see that
  // it was cancelled.
  std::optional<base::Context::Clock::time_point> openDeadline;
  config::Config openedWith;
  PlatformOpener opener;  // overrides the empty platform when set

  // Stands in for the process's signals: raising it ends serving without a real SIGINT, and its
  // released state shows that serveUntilStopped gave the interception back.
  testing::ManualStop stop;
  int workerBuilds = 0;

  // Each call builds a new Process whose lambdas capture this, so the Harness must stay in place
  // while run uses them.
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
                            const config::Config& cfg) -> base::Result<std::unique_ptr<platform::State>> {
      ++opens;
      openCtx = ctx;
      openDeadline = ctx.Deadline();
      openedWith = cfg;
      // The opener must receive a live context; runServer cancels it only after the opener has
      // returned.
      EXPECT_FALSE(ctx.Done());
      if (openError) return *openError;
      if (opener) return opener(ctx, cfg);
      // A default State has no Auth, Stripe or CommerceStore, so runServer skips the dummy hash
      // and never asks for a worker.
      return std::make_unique<platform::State>();
    };
    p.stopSignals = stop.Source();
    // Returns an empty Worker, meaning none; the count shows whether runServer asked, which it
    // does only when the gateway and commerce store both exist.
    p.buildWorker = [this](platform::State&, const base::log::Logger&) -> base::Result<Worker> {
      ++workerBuilds;
      return Worker();
    };
    return p;
  }

  base::Result<void> run(const Args& args) { return tavermoss::run(args, process()); }
};

TEST(Run, AdminGoesToTheOperatorCommandsWithoutReadingTheServerConfiguration) {
  const struct {
    Args args;
    std::string want;
  } cases[] = {
      {{"admin"}, std::string(kAdminUsage)},
      {{"admin", "serve"}, std::string(kAdminUsage)},
      {{"admin", "MIGRATE"}, std::string(kAdminUsage)},
      {{"admin", "-listen=0.0.0.0:80"}, std::string(kAdminUsage)},
      {{"admin", "init-secrets-key"}, std::string(kInitSecretsKeyUsage)},
  };
  for (const auto& c : cases) {
    Harness h;
    h.env = {{"TAVERMOSS_LISTEN", "0.0.0.0:80"}};  // would fail the configuration if it were read
    auto r = h.run(c.args);
    ASSERT_FALSE(r) << c.args.back();
    EXPECT_EQ(r.error().Message(), c.want);
    // run dispatches on "admin" before config::Parse, so no variable is read even for an unknown
    // sub-command.
    EXPECT_EQ(h.envReads, 0);
    EXPECT_EQ(h.opens, 0);
    EXPECT_EQ(h.out, "");
  }
  EXPECT_EQ(kAdminUsage,
            "usage: tavermoss admin "
            "<migrate|init-secrets-key|bootstrap-owner|passkey-recover|issue-api-key|import-content|verify-content-"
            "cutover> [flags]");
}

TEST(Run, AdminIsCaseSensitiveAndOnlyABareWord) {
  Harness h;
  // Only an exact first argument "admin" is routed; anything else goes to the server
  // configuration, which rejects stray positional words.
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
      {{{"TAVERMOSS_STRIPE_MODE", "paypal"}},
       {"-version", "-stripe-mode=test"},
       "config: TAVERMOSS_STRIPE_MODE: commerce: mode must be disabled, test, or live"},
      {{{"TAVERMOSS_ENABLE_YSMER_PREVIEW", "yes"}},
       {"-version"},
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
  // runServer only tests for an empty ID, so the blank value fails here only because parsing turns
  // it into an empty one.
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

TEST(Run, OpensThePlatformWithinTheDeadlineThenServesUntilAStopSignal) {
  Harness h;
  h.env = {{"TAVERMOSS_HOME_ORGANIZATION_ID", "org_home"}};
  h.stop.Raise();  // the process is asked to stop as soon as it serves
  const auto before = base::Context::Clock::now();
  auto r = h.run({"-listen", "127.0.0.1:0"});
  ASSERT_TRUE(r) << r.error().Message();

  EXPECT_EQ(h.opens, 1);
  EXPECT_EQ(h.openedWith.HomeOrganizationID, "org_home");
  EXPECT_EQ(h.openedWith.Listen, "127.0.0.1:0");
  ASSERT_TRUE(h.openDeadline.has_value());
  // WithTimeout counts from its call, which falls between these two clock readings, so the
  // deadline is 20 seconds after a moment inside that window.
  EXPECT_GE(*h.openDeadline, before + kPlatformOpenTimeout);
  EXPECT_LE(*h.openDeadline, base::Context::Clock::now() + kPlatformOpenTimeout);
  // The opening context is cancelled as soon as the opener returns.
  ASSERT_TRUE(h.openCtx.has_value());
  // Done with ErrCanceled rather than a deadline error, because request_stop runs right after the
  // opener returns and long before 20 seconds pass.
  EXPECT_TRUE(h.openCtx->Done());
  EXPECT_TRUE(h.openCtx->Err().error().Is(base::ErrCanceled));

  const std::string log = h.log->Contents();
  EXPECT_NE(testing::ListenAddress(log), "");
  EXPECT_NE(log.find(R"("version":")" + std::string(version::Release) + "\""), std::string::npos) << log;
  EXPECT_NE(log.find(R"("msg":"server stopped")"), std::string::npos) << log;
  EXPECT_TRUE(h.stop.Released());
  // An empty platform has no gateway, so no worker is asked for.
  EXPECT_EQ(h.workerBuilds, 0);
}

TEST(Run, StartUpFailuresReturnTheirErrorAndCloseWhatWasOpened) {
  {
    Harness h;
    h.env = {{"TAVERMOSS_HOME_ORGANIZATION_ID", "org_home"}};
    // The opener's error is returned unchanged, and nothing is logged before the platform opens.
    h.openError = base::NewError("authsqlite: schema version 8; run migration for version 9");
    auto r = h.run({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "authsqlite: schema version 8; run migration for version 9");
    EXPECT_EQ(h.log->Contents(), "");
  }

  // A request log that cannot be opened stops the start after the platform opened, and
  // the platform is closed again.
  platform::testing::TempDir dir;
  config::Config cfg = platform::testing::TestConfig(dir);
  platform::testing::MigrateWithHome(cfg);
  Harness h;
  h.env = {{"TAVERMOSS_HOME_ORGANIZATION_ID", cfg.HomeOrganizationID},
           {"TAVERMOSS_DATABASE_PATH", cfg.DatabasePath},
           {"TAVERMOSS_MEDIA_PATH", cfg.MediaPath},
           {"TAVERMOSS_REQUEST_LOG", dir / "missing/requests.jsonl"}};
  // A real opening over a migrated database; the request log's directory does not exist, so
  // buildHandlersWithPlatform fails and PlatformCloser must close the database.
  h.opener = platform::Open;
  auto r = h.run({"-listen", "127.0.0.1:0"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("request log: ")) << r.error().Message();
  EXPECT_EQ(h.opens, 1);
  EXPECT_EQ(platform::testing::OpenDatabaseFiles(cfg.DatabasePath), 0);
  // No listen address is logged, so the failure came before serveUntilStopped.
  EXPECT_EQ(testing::ListenAddress(h.log->Contents()), "");

  // A listen address in use is named with the system's reason.
  Harness first;
  first.env = {{"TAVERMOSS_HOME_ORGANIZATION_ID", "org_home"}};
  std::string busy;
  // Port 0 lets the system choose; the address actually bound is learned by polling the first
  // server's log.
  std::thread serving([&] { ASSERT_TRUE(first.run({"-listen", "127.0.0.1:0"})); });
  ASSERT_TRUE(testing::Eventually([&] { return !(busy = testing::ListenAddress(first.log->Contents())).empty(); }));
  Harness second;
  second.env = {{"TAVERMOSS_HOME_ORGANIZATION_ID", "org_home"}};
  // The second start must fail while the first still holds the address; the stop is raised only
  // afterwards.
  auto inUse = second.run({"-listen", busy});
  first.stop.Raise();
  serving.join();
  ASSERT_FALSE(inUse);
  EXPECT_TRUE(inUse.error().Message().starts_with("listen " + busy + ": ")) << inUse.error().Message();
  EXPECT_NE(inUse.error().Message().find("in use"), std::string::npos) << inUse.error().Message();
}

TEST(ConfiguredCommercePolicies, KeepsConfiguredKindsInTheFixedOrder) {
  config::Config none;
  // With no revision configured, no policy is kept.
  EXPECT_TRUE(configuredCommercePolicies(none).empty());

  config::Config cfg;
  cfg.SubscriptionRevision = "sub-2026";
  cfg.SubscriptionURL = "https://ferrolin.dev/policies/subscription/";
  cfg.TermsRevision = "terms-2026";
  cfg.TermsURL = "https://ferrolin.dev/policies/terms/";
  cfg.RefundRevision = "refund-2026";
  cfg.RefundURL = "https://ferrolin.dev/policies/refund/";
  // A URL without a revision is skipped, and the result follows the fixed table order, not the
  // order of assignment.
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
