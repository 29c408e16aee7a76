/*
 * Tests Open and Migrate against a SQLite file and a media directory under a fresh temporary
 * directory for each test. Most tests migrate the file, seed rows through the Database helper,
 * change one configuration field, and then open. A successful open is checked through the stores
 * and services it built. A refusal goes through expectRefused, which also counts the handles held
 * on the database file, to show that Open closed whatever it had opened before it failed.
 */
#include "internal/platform/state.h"

#include "internal/platform/test_support.h"
#include "internal/policy/policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace tavermoss::platform {
namespace {

using testing::Database;
using testing::kHomeOrganization;
using testing::TempDir;
namespace fs = std::filesystem;

// One background context serves every call in these tests, so no schema check or read is cut short
// by a deadline.
const base::Context kCtx = base::Context::Background();

class OpenTest : public ::testing::Test {
 protected:
  // Each test gets paths under its own temporary directory, so files planted by one test never
  // reach another.
  void SetUp() override { cfg_ = testing::TestConfig(dir_); }

  // Opens and expects the failure text, with every pool released afterwards.
  void expectRefused(const config::Config& cfg, const std::string& want) {
    auto state = Open(kCtx, cfg);
    // An ASSERT inside this helper returns only from the helper, so a caller's loop still goes on
    // to its next case.
    ASSERT_FALSE(state) << want;
    EXPECT_EQ(state.error().Message(), want);
    // A count of zero shows that Open closed every pool it had opened before refusing; one leaked
    // connection would keep the file open.
    EXPECT_EQ(testing::OpenDatabaseFiles(cfg.DatabasePath), 0) << want;
  }

  TempDir dir_;
  config::Config cfg_;
};

TEST_F(OpenTest, BuildsEveryStoreAndServiceOnAMigratedFile) {
  testing::MigrateWithHome(cfg_);
  {
    // The helper's connection closes at the end of this block, so the later count of open files
    // sees only the state's pools.
    Database db(cfg_.DatabasePath);
    db.insertUser("user_owner_01");
    // Making the user an owner of the home organization is what lets Authorize allow the commerce
    // capability below.
    db.insertMember(cfg_.HomeOrganizationID, "user_owner_01", "owner");
  }
  auto opened = Open(kCtx, cfg_);
  ASSERT_TRUE(opened) << opened.error().Message();
  State& state = **opened;
  EXPECT_EQ(state.HomeOrganizationID, kHomeOrganization);
  EXPECT_TRUE(state.AuthStore && state.AppStore && state.CommerceStore && state.MediaStore);
  EXPECT_TRUE(state.Auth && state.Passkeys && state.Access && state.Organizations);
  // The default test configuration has payments disabled and no sealing-key path, so neither a
  // gateway nor a sealer is built.
  EXPECT_FALSE(state.Stripe);
  EXPECT_FALSE(state.Secrets);
  EXPECT_EQ(state.MediaStore->Root(), cfg_.MediaPath);
  EXPECT_EQ(state.PublicOrigin(), "https://ferrolin.dev");

  // The services work over the stores they were given.
  auto issued = state.Auth->IssueSession(kCtx, "user_owner_01", std::chrono::hours(12));
  ASSERT_TRUE(issued) << issued.error().Message();
  auto principal = state.Auth->Session(kCtx, issued->Token);
  ASSERT_TRUE(principal) << principal.error().Message();
  EXPECT_EQ(principal->User.ID, "user_owner_01");
  access::Scope home;
  home.OrganizationID = std::string(kHomeOrganization);
  auto allowed = state.Access->Authorize(kCtx, "user_owner_01", policy::kCommerceConfigure, home);
  ASSERT_TRUE(allowed) << allowed.error().Message();
  EXPECT_TRUE(allowed->Allowed);
  EXPECT_EQ(state.Access->OwnerRole(), "owner");

  // In disabled mode StripeStatus skips the sealed-setting read, so Source stays empty, Revision
  // stays 0 and UpdatedAt stays the zero time.
  auto status = state.StripeStatus(kCtx);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->Mode, "disabled");
  EXPECT_EQ(status->Source, "");
  EXPECT_FALSE(status->Configured);
  EXPECT_EQ(status->Revision, 0);
  EXPECT_EQ(status->UpdatedAt, base::Time{});

  // The state's pools hold the file open until Close, and none remains open after it.
  EXPECT_GT(testing::OpenDatabaseFiles(cfg_.DatabasePath), 0);
  ASSERT_TRUE(state.Close());
  EXPECT_EQ(testing::OpenDatabaseFiles(cfg_.DatabasePath), 0);
}

TEST_F(OpenTest, AnEmptyHomeOrganizationIsNotChecked) {
  // Plain Migrate is used here, and an empty home organization makes Open skip the organization
  // check altogether.
  auto migrated = Migrate(kCtx, cfg_);
  ASSERT_TRUE(migrated) << migrated.error().Message();
  cfg_.HomeOrganizationID.clear();
  auto opened = Open(kCtx, cfg_);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ((*opened)->HomeOrganizationID, "");
}

// Uploads cut short by the end of a process leave their temporary files in the media
// store; the migrate command and the start-up both open the store and clear the old ones.
TEST_F(OpenTest, MigrateAndOpenRemoveOldLeftoversOfUploads) {
  const std::string shard = cfg_.MediaPath + "/ab";
  fs::create_directories(shard);
  const auto plant = [&](char fill, std::chrono::seconds age) {
    // Each fill character gives a distinct 24-character name after the ".upload-" prefix.
    std::string path = shard + "/.upload-" + std::string(24, fill);
    std::ofstream(path) << "partial";
    // Back-dates the file's modification time by age, which is what decides whether the store
    // treats it as old.
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    return path;
  };
  // One minute past kLeftoverAge counts as old, while the one-second-old file must survive both
  // clean-ups.
  const auto old = medialocal::kLeftoverAge + std::chrono::minutes(1);
  const std::string first = plant('1', old);
  const std::string fresh = plant('2', std::chrono::seconds(1));
  auto migrated = Migrate(kCtx, cfg_);
  ASSERT_TRUE(migrated) << migrated.error().Message();
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(fresh));

  const std::string second = plant('3', old);
  // Cleared so that Open does not look for a home organization, which plain Migrate never stored.
  cfg_.HomeOrganizationID.clear();
  auto opened = Open(kCtx, cfg_);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(fs::exists(fresh));
}

TEST_F(OpenTest, RefusesAFileWhoseSchemasAreNotExactlyCurrent) {
  // A file never migrated: the first store to look finds no version at all.
  expectRefused(cfg_, "authsqlite: schema version 0; run migration for version 9");

  // After the unmigrated case, each case below adds one version row above what a single store
  // requires. The rows follow the stores' opening order: identity, then application, then
  // commerce.
  testing::MigrateWithHome(cfg_);
  const struct {
    const char* table;
    int version;
    std::string want;
  } cases[] = {
      {"ferrolin_web_migrations", 10, "authsqlite: schema version 10; run migration for version 9"},
      {"ferrolin_app_migrations", 7, "persistence: schema version 7; run tavermoss admin migrate for version 6"},
      {"commerce_migrations", 6, "commerce/sqlite: schema version 6; run migration for version 5"},
  };
  for (const auto& c : cases) {
    const std::string insert = std::string("INSERT INTO ") + c.table + "(version,applied_at) VALUES(?,?)";
    const std::string remove = std::string("DELETE FROM ") + c.table + " WHERE version=?";
    // The temporary Database closes its connection at the end of the statement, so expectRefused
    // counts only what Open left open.
    Database(cfg_.DatabasePath).exec(insert, c.version, testing::kSeedTime);
    expectRefused(cfg_, c.want);
    // Removing the extra row brings that schema back to current, so the next case fails only on
    // its own store.
    Database(cfg_.DatabasePath).exec(remove, c.version);
  }
  // With every extra row removed, all three schemas are exactly current and Open succeeds.
  auto opened = Open(kCtx, cfg_);
  ASSERT_TRUE(opened) << opened.error().Message();
}

TEST_F(OpenTest, RefusesADatabaseReachedThroughASymbolicLink) {
  testing::MigrateWithHome(cfg_);
  config::Config linked = cfg_;
  linked.DatabasePath = dir_ / "linked.db";
  fs::create_symlink(cfg_.DatabasePath, linked.DatabasePath);
  auto state = Open(kCtx, linked);
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().Message().starts_with(
      "platform: identity store: authsqlite: database must be a regular file, not a symlink"))
      << state.error().Message();
  // The count is taken on the link's target, which is the real file the refused open would have
  // used.
  EXPECT_EQ(testing::OpenDatabaseFiles(cfg_.DatabasePath), 0);
}

TEST_F(OpenTest, RefusesAHomeOrganizationThatIsMissingInactiveOrPersonal) {
  auto migrated = Migrate(kCtx, cfg_);
  ASSERT_TRUE(migrated) << migrated.error().Message();
  {
    Database db(cfg_.DatabasePath);
    db.insertOrganization("org_archived", false, "archived");
    db.insertOrganization("org_personal", true, "active");
    db.insertOrganization("org_fine_01", false, "active");
  }
  // An absent id, an archived one, a personal one, and ids that differ from a stored one by form
  // or case all give the same message.
  for (const char* id : {"org_missing", "org_archived", "org_personal", "short", "org fine 01", "ORG_FINE_01"}) {
    config::Config cfg = cfg_;
    cfg.HomeOrganizationID = id;
    expectRefused(cfg, "platform: configured home organization is unavailable or personal");
  }
  cfg_.HomeOrganizationID = "org_fine_01";
  auto opened = Open(kCtx, cfg_);
  ASSERT_TRUE(opened) << opened.error().Message();
}

TEST_F(OpenTest, RefusesASealingKeyItCannotLoad) {
  testing::MigrateWithHome(cfg_);
  {
    // A sixteen-byte key file, which the sealing-key loader refuses with an error carrying the
    // secureconfig prefix.
    std::ofstream(dir_ / "short.key") << "only sixteen byt";
    ::chmod((dir_ / "short.key").c_str(), 0600);
  }
  cfg_.SecretsKeyPath = dir_ / "short.key";
  auto state = Open(kCtx, cfg_);
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().Message().starts_with("platform: load settings sealing key: secureconfig: "))
      << state.error().Message();
  EXPECT_EQ(testing::OpenDatabaseFiles(cfg_.DatabasePath), 0);

  cfg_.SecretsKeyPath = dir_ / "missing.key";
  state = Open(kCtx, cfg_);
  ASSERT_FALSE(state);
  // A missing file fails before secureconfig reads anything, so only the platform prefix is
  // asserted.
  EXPECT_TRUE(state.error().Message().starts_with("platform: load settings sealing key: "));

  cfg_.SecretsKeyPath = dir_ / "good.key";
  testing::WriteSealingKey(cfg_.SecretsKeyPath);
  auto opened = Open(kCtx, cfg_);
  ASSERT_TRUE(opened) << opened.error().Message();
  // A loadable key builds the sealer, even with payments disabled.
  EXPECT_TRUE((*opened)->Secrets);
}

TEST_F(OpenTest, RefusesAMediaDirectoryItCannotMake) {
  testing::MigrateWithHome(cfg_);
  // A regular file at the media path makes the directory creation fail with "Not a directory".
  std::ofstream(dir_ / "media-file") << "x";
  cfg_.MediaPath = dir_ / "media-file";
  auto state = Open(kCtx, cfg_);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().Message(),
            "platform: media store: medialocal: create directory: mkdir " + cfg_.MediaPath + ": Not a directory");
  EXPECT_EQ(testing::OpenDatabaseFiles(cfg_.DatabasePath), 0);
}

TEST_F(OpenTest, RefusesAPublicOriginWithoutAHost) {
  testing::MigrateWithHome(cfg_);
  // The empty text, a scheme with no host, and text that is not a URL are all refused with one
  // message.
  for (const char* origin : {"", "https://", "not a url"}) {
    config::Config cfg = cfg_;
    cfg.PublicOrigin = origin;
    expectRefused(cfg, "platform: invalid public origin");
  }
}

TEST_F(OpenTest, PasskeysAreBoundToThePublicOriginsHost) {
  testing::MigrateWithHome(cfg_);
  {
    auto opened = Open(kCtx, cfg_);
    ASSERT_TRUE(opened) << opened.error().Message();
    const authwebauthn::Config& passkeys = (*opened)->Passkeys->Settings();
    // The relying-party id is the origin's host without its scheme, while Origin keeps the full
    // scheme and host.
    EXPECT_EQ(passkeys.RPID, "ferrolin.dev");
    EXPECT_EQ(passkeys.Origin, "https://ferrolin.dev");
    EXPECT_EQ(passkeys.RPDisplayName, "Ferrolin");
    EXPECT_FALSE(passkeys.AllowDevelopmentPort);
    EXPECT_EQ((*opened)->Passkeys->RequiredCredentialCount(), 1);
    EXPECT_EQ(passkeys.ApprovalTTL, std::chrono::seconds(90));
  }
  // A port is a development set-up on a ".test" name or "localhost", and refused elsewhere.
  for (const char* origin : {"https://ferrolin.test:8443", "https://localhost:8443"}) {
    config::Config cfg = cfg_;
    cfg.PublicOrigin = origin;
    auto opened = Open(kCtx, cfg);
    ASSERT_TRUE(opened) << origin << ": " << opened.error().Message();
    EXPECT_TRUE((*opened)->Passkeys->Settings().AllowDevelopmentPort) << origin;
  }
  config::Config cfg = cfg_;
  // The same port on a name outside those two is refused by the passkey service.
  cfg.PublicOrigin = "https://ferrolin.dev:8443";
  expectRefused(cfg, "authwebauthn: origin must be the exact HTTPS relying-party origin");
}

TEST_F(OpenTest, LiveModeWithoutAnyCredentialsDoesNotStart) {
  testing::MigrateWithHome(cfg_);
  cfg_.SecretsKeyPath = dir_ / "settings.key";
  testing::WriteSealingKey(cfg_.SecretsKeyPath);
  // A sealing key exists but no credentials are sealed or given by the environment, so live mode
  // has no gateway to build.
  cfg_.StripeMode = commerce::Mode::Live;
  expectRefused(cfg_, "platform: live commerce requires configured Stripe credentials");

  // Test mode runs without a gateway instead.
  cfg_.StripeMode = commerce::Mode::Test;
  auto opened = Open(kCtx, cfg_);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_FALSE((*opened)->Stripe);
  auto status = (*opened)->StripeStatus(kCtx);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Mode, "test");
  // In test mode without credentials, Source is "unconfigured" rather than empty.
  EXPECT_EQ(status->Source, "unconfigured");
  EXPECT_FALSE(status->Configured);
}

}  // namespace
}  // namespace tavermoss::platform
