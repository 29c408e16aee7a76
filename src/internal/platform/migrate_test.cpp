/*
 * Tests the platform migration in a temporary directory. One run must bring a new file to every
 * current schema version, seed the access catalog and create the media directory, and a second run
 * must change nothing. When a step fails, it must report its own prefix while earlier schemas stay
 * migrated. The repeat run is judged against a snapshot of schema text, version rows with their
 * times and the seeded catalog.
 */
#include "internal/platform/state.h"

#include "internal/platform/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace tavermoss::platform {
namespace {

using testing::Database;
using testing::TempDir;
namespace fs = std::filesystem;

const base::Context kCtx = base::Context::Background();

// Everything migration writes that a second run must leave alone: the schema's text, the
// recorded versions with their times, and the seeded catalog.
std::string snapshot(const std::string& path) {
  Database db(path);
  std::string out;
  for (
      const char* sql : {
          "SELECT group_concat(type||' '||name||' '||ifnull(sql,''), char(10)) FROM "
          "(SELECT * FROM sqlite_master ORDER BY type,name)",
          "SELECT group_concat(version||'@'||applied_at) FROM (SELECT * FROM ferrolin_web_migrations ORDER BY version)",
          "SELECT group_concat(version||'@'||applied_at) FROM (SELECT * FROM ferrolin_app_migrations ORDER BY version)",
          "SELECT group_concat(version||'@'||applied_at) FROM (SELECT * FROM commerce_migrations ORDER BY version)",
          "SELECT group_concat(name||':'||description) FROM (SELECT * FROM qmv_access_roles ORDER BY name)",
          "SELECT group_concat(role_name||':'||permission_name) FROM "
          "(SELECT * FROM qmv_access_role_permissions ORDER BY role_name,permission_name)",
      }) {
    out += db.one<std::string>(sql).value_or("<none>");
    out += "\n";
  }
  return out;
}

TEST(Migrate, BringsANewFileToEveryCurrentSchemaAndChangesNothingTheSecondTime) {
  TempDir dir;
  const config::Config cfg = testing::TestConfig(dir);
  ASSERT_TRUE(Migrate(kCtx, cfg));
  EXPECT_TRUE(fs::is_directory(cfg.MediaPath));
  {
    Database db(cfg.DatabasePath);
    EXPECT_EQ(db.one<std::int64_t>("SELECT MAX(version) FROM ferrolin_web_migrations"), 9);
    EXPECT_EQ(db.one<std::int64_t>("SELECT MAX(version) FROM ferrolin_app_migrations"), 6);
    EXPECT_EQ(db.one<std::int64_t>("SELECT MAX(version) FROM commerce_migrations"), 5);
    EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM qmv_access_roles"), 7);
    EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM qmv_access_permissions"), 11);
  }
  // Applied times are part of the snapshot, so a second run that rewrote a version row would
  // differ here even with the same version numbers.
  const std::string first = snapshot(cfg.DatabasePath);
  ASSERT_TRUE(Migrate(kCtx, cfg));
  EXPECT_EQ(snapshot(cfg.DatabasePath), first);

  // The state opens on what migration made (no home organization to check here).
  config::Config open = cfg;
  // The home organization is cleared because migration creates none, and Open refuses a configured
  // home it cannot find.
  open.HomeOrganizationID.clear();
  auto state = Open(kCtx, open);
  ASSERT_TRUE(state) << state.error().Message();
}

TEST(Migrate, ReportsTheStepThatFailedAndKeepsTheSchemasMigratedBeforeIt) {
  TempDir dir;
  config::Config cfg = testing::TestConfig(dir);

  config::Config noParent = cfg;
  // A database path inside a directory that does not exist fails the first step, and that
  // directory must not be created.
  noParent.DatabasePath = dir / "missing/tavermoss.db";
  auto r = Migrate(kCtx, noParent);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("platform: identity store: ")) << r.error().Message();
  EXPECT_FALSE(fs::exists(dir / "missing"));

  // A media path that cannot be a directory fails the last step; the schemas stay.
  std::ofstream(dir / "media-file") << "x";
  // A regular file where the media directory should be fails only the last step; the commerce
  // schema read back afterwards is still at its current version.
  config::Config badMedia = cfg;
  badMedia.MediaPath = dir / "media-file";
  r = Migrate(kCtx, badMedia);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "platform: initialize media store: medialocal: create directory: mkdir " +
                                     badMedia.MediaPath + ": Not a directory");
  {
    Database db(cfg.DatabasePath);
    EXPECT_EQ(db.one<std::int64_t>("SELECT MAX(version) FROM commerce_migrations"), 5);
  }

  // A schema newer than this program is refused, and those after it are not touched.
  {
    Database db(cfg.DatabasePath);
    // A version 7 row makes the application schema newer than supported; the commerce version
    // table is dropped so that its absence afterwards shows the commerce step never ran.
    db.exec("INSERT INTO ferrolin_app_migrations(version,applied_at) VALUES(7,?)", testing::kSeedTime);
    db.exec("DROP TABLE commerce_migrations");
  }
  r = Migrate(kCtx, cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "platform: migrate application schema: persistence: schema version 7 is newer than supported version 6");
  {
    Database db(cfg.DatabasePath);
    EXPECT_EQ(
        db.one<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='commerce_migrations'"),
        0);
    // Removing the version 7 row and making identity version inserts abort moves the failure to
    // the first step; its error must carry both that step's prefix and the trigger's message.
    db.exec("DELETE FROM ferrolin_app_migrations WHERE version=7");
    db.exec(
        "CREATE TRIGGER refuse_versions BEFORE INSERT ON ferrolin_web_migrations "
        "BEGIN SELECT RAISE(ABORT,'identity versions refused'); END");
  }
  r = Migrate(kCtx, cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("platform: migrate identity schema: ")) << r.error().Message();
  EXPECT_NE(r.error().Message().find("identity versions refused"), std::string::npos) << r.error().Message();
}

}  // namespace
}  // namespace tavermoss::platform
