/*
 * Tests opening the identity store on a real file: creating or securing it at mode 0600, refusing
 * non-regular paths, the prefix each open failure gets, and resolving relative paths. The fixture
 * tests use StoreTest, which opens a migrated store in a fresh temporary directory, to check
 * schema versions, connection settings and closing. Each test owns its own TempDir, so no file is
 * shared between tests.
 */
#include "web/authsqlite/store.h"

#include "base/sqlite/open.h"
#include "web/authsqlite/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <utility>

namespace tavermoss::authsqlite {
namespace {

using testing::TempDir;

// Masking with 07777 keeps only the permission, set-id and sticky bits and drops the file-type
// bits. EXPECT rather than ASSERT is used because the helper returns a value; when stat fails, st
// stays zeroed and the mode reads 0.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// A failed open is recorded and nullptr is returned, so each caller must ASSERT_NE before
// dereferencing.
std::unique_ptr<Store> mustOpen(const std::string& path, Options o = {}) {
  auto s = Store::OpenWithOptions(path, std::move(o));
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

// A file the store has just created holds no recorded version, which reads as 0;
// RequireCurrentSchema then refuses it, naming 0 and 9.
TEST(StoreOpen, CreatesMissingFilePrivateAndUnmigrated) {
  TempDir dir;
  const std::string path = dir / "identity.db";
  auto store = mustOpen(path);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(modeOf(path), 0600u);
  auto ctx = base::Context::Background();
  auto version = store->CurrentSchema(ctx);
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_EQ(*version, 0);
  auto required = store->RequireCurrentSchema(ctx);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().Message(), "authsqlite: schema version 0; run migration for version 9");
}

// The chmod to 0644 between the two opens checks that an existing file is set back to 0600, not
// just a newly created one.
TEST(StoreOpen, ExistingFileIsMadePrivate) {
  TempDir dir;
  const std::string path = dir / "identity.db";
  ASSERT_NE(mustOpen(path), nullptr);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto store = mustOpen(path);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(modeOf(path), 0600u);
}

// A symbolic link to a valid database and a directory both get the same message.
TEST(StoreOpen, RefusesSymlinkAndDirectory) {
  TempDir dir;
  const std::string real = dir / "real.db";
  ASSERT_NE(mustOpen(real), nullptr);
  const std::string link = dir / "link.db";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  const std::string directory = dir / "dir.db";
  ASSERT_TRUE(std::filesystem::create_directory(directory));
  for (const std::string& path : {link, directory}) {
    auto s = Store::OpenWithOptions(path);
    ASSERT_FALSE(s) << path;
    EXPECT_EQ(s.error().Message(), "authsqlite: database must be a regular file, not a symlink") << path;
  }
}

// A missing parent directory surfaces as the create failure, and the wrapped SystemError is still
// reachable with its ENOENT code.
TEST(StoreOpen, MissingDirectoryIsACreationFailure) {
  TempDir dir;
  auto s = Store::OpenWithOptions(dir / "absent/identity.db");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("authsqlite: create private database: ")) << s.error().Message();
  const auto* sys = s.error().As<base::sqlite::SystemError>();
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->code, ENOENT);
}

// 4096 bytes of 'x' are not an SQLite database, so the open fails at first contact and carries the
// "authsqlite: open: " prefix.
TEST(StoreOpen, FileThatIsNotADatabaseFailsToOpen) {
  TempDir dir;
  const std::string path = dir / "garbage.db";
  std::ofstream(path) << std::string(4096, 'x');
  auto s = Store::OpenWithOptions(path);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("authsqlite: open: ")) << s.error().Message();
}

// The working directory is restored before any assertion, so a failure cannot leave it changed.
// The "sub" directory is never created, yet the file still lands directly in dir.
TEST(StoreOpen, RelativePathIsResolvedAgainstWorkingDirectory) {
  TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  auto s = Store::OpenWithOptions("sub/../identity.db");
  std::filesystem::current_path(previous);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "identity.db"));
}

TEST(StoreOpen, MigrateOnOpenBringsFileToCurrentVersion) {
  TempDir dir;
  auto store = mustOpen(dir / "identity.db", Options{.MigrateOnOpen = true});
  ASSERT_NE(store, nullptr);
  auto ctx = base::Context::Background();
  EXPECT_TRUE(store->RequireCurrentSchema(ctx));
  EXPECT_TRUE(store->Ping(ctx));
}

class SchemaVersionTest : public testing::StoreTest {};

// With every row deleted, the version table reads as 0, the same as an unmigrated file.
TEST_F(SchemaVersionTest, EmptyVersionTableReadsAsZero) {
  exec("DELETE FROM ferrolin_web_migrations");
  auto v = store_->CurrentSchema(ctx_);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 0);
}

// Version 10 is above kCurrentSchemaVersion 9 and is refused with the same wording as an older
// version.
TEST_F(SchemaVersionTest, NewerVersionIsRefusedLikeAnOlderOne) {
  exec("INSERT INTO ferrolin_web_migrations(version,applied_at) VALUES(10,1)");
  auto r = store_->RequireCurrentSchema(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "authsqlite: schema version 10; run migration for version 9");
}

// A busy_timeout of 5000 matches kBusyTimeout in milliseconds.
TEST_F(SchemaVersionTest, ConnectionsRunWithTheStoreSettings) {
  EXPECT_EQ(one<std::int64_t>("PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(one<std::int64_t>("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(one<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(one<std::int64_t>("PRAGMA synchronous"), 2);  // FULL
}

// Close succeeds, and a later read fails with ErrClosed, which is matched by identity and not by
// its text.
TEST_F(SchemaVersionTest, OperationsAfterCloseFail) {
  ASSERT_TRUE(store_->Close());
  auto v = store_->CurrentSchema(ctx_);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(base::sqlite::ErrClosed));
}

}  // namespace
}  // namespace tavermoss::authsqlite
