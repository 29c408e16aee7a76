/*
 * Checks how the store opens database files and migrates them to schema version 6. The opening
 * tests show that only clean absolute paths are accepted, that the file must be a regular file
 * inside a real directory, and that it is kept owner-only. The version-6 schema is written out as
 * data in expectedSchema, and expectCurrentSchema compares a file against it. For older files,
 * SchemaTest::writeOldFile writes the old tables, rows and version rows through a raw connection
 * before Open and Migrate run. The other helpers reopen the file raw to dump it, read version
 * rows, look up tables or probe the kind checks. Refused or failing migrations are shown to leave
 * the file unchanged by comparing full dumps taken before and after.
 */
#include "internal/persistence/store.h"

#include "internal/persistence/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

namespace tavermoss::persistence {
namespace {

using base::sqlite::testing::Asc;
using base::sqlite::testing::Col;
using base::sqlite::testing::Desc;
using base::sqlite::testing::Table;
using testing::At;
using testing::Dump;
using testing::ExecAll;
using ::testing::HasSubstr;
using testing::kCtx;
using testing::RawConn;
using ::testing::StartsWith;

// ---- the schema of version 6, written out as data ----

const std::map<std::string, Table>& expectedSchema() {
  // Built once on first call. Each table maps to its columns, then its indexes, then its foreign
  // keys. In the index entries, "pk", "u" and "c" are the SQLite origins for a primary key, a
  // UNIQUE constraint and a CREATE INDEX, and only the "c" entries carry names.
  // ferrolin_content_revisions refers to ferrolin_content through content_id, and
  // ferrolin_media_references refers to two tables at once.
  static const std::map<std::string, Table> schema = {
      {"ferrolin_app_migrations", {{Col("version", "INTEGER", false, 1), Col("applied_at", "INTEGER", true)}, {}, {}}},
      {"ferrolin_audit_events",
       {{Col("id", "TEXT", false, 1), Col("organization_id", "TEXT", true), Col("actor_user_id", "TEXT", true),
         Col("action", "TEXT", true), Col("resource_type", "TEXT", true), Col("resource_id", "TEXT", true),
         Col("summary", "TEXT", true), Col("created_at", "INTEGER", true)},
        {{"", true, "pk", {Asc("id")}},
         {"ferrolin_audit_created", false, "c", {Asc("organization_id"), Desc("created_at")}}},
        {}}},
      {"ferrolin_content",
       {{Col("id", "TEXT", false, 1), Col("kind", "TEXT", true), Col("canonical_slug", "TEXT", true),
         Col("current_revision", "INTEGER", true), Col("state", "TEXT", true), Col("created_at", "INTEGER", true),
         Col("updated_at", "INTEGER", true)},
        {{"", true, "pk", {Asc("id")}}, {"", true, "u", {Asc("kind"), Asc("canonical_slug")}}},
        {}}},
      {"ferrolin_content_revisions",
       {{Col("content_id", "TEXT", true, 1), Col("revision", "INTEGER", true, 2), Col("slug", "TEXT", true),
         Col("title", "TEXT", true), Col("summary", "TEXT", true), Col("markdown", "BLOB", true),
         Col("metadata_json", "BLOB", true, 0, "'{}'"), Col("state", "TEXT", true), Col("author_user_id", "TEXT", true),
         Col("publisher_user_id", "TEXT", true, 0, "''"), Col("created_at", "INTEGER", true),
         Col("published_at", "INTEGER", false)},
        {{"", true, "pk", {Asc("content_id"), Asc("revision")}},
         {"ferrolin_content_revision_state", false, "c", {Asc("state"), Desc("created_at")}}},
        {{"ferrolin_content", {"content_id"}, {"id"}}}}},
      {"ferrolin_slug_history",
       {{Col("kind", "TEXT", true, 1), Col("slug", "TEXT", true, 2), Col("content_id", "TEXT", true),
         Col("replaced_at", "INTEGER", true)},
        {{"", true, "pk", {Asc("kind"), Asc("slug")}}},
        {{"ferrolin_content", {"content_id"}, {"id"}}}}},
      {"ferrolin_media_objects",
       {{Col("object_key", "TEXT", false, 1), Col("kind", "TEXT", true), Col("media_type", "TEXT", true),
         Col("size", "INTEGER", true), Col("original_name", "TEXT", true), Col("width", "INTEGER", true),
         Col("height", "INTEGER", true), Col("created_by_user_id", "TEXT", true), Col("created_at", "INTEGER", true)},
        {{"", true, "pk", {Asc("object_key")}},
         {"ferrolin_media_created", false, "c", {Desc("created_at"), Asc("object_key")}}},
        {}}},
      {"ferrolin_media_references",
       {{Col("content_id", "TEXT", true, 1), Col("revision", "INTEGER", true, 2), Col("object_key", "TEXT", true, 3),
         Col("created_at", "INTEGER", true)},
        {{"", true, "pk", {Asc("content_id"), Asc("revision"), Asc("object_key")}}},
        {{"ferrolin_content_revisions", {"content_id", "revision"}, {"content_id", "revision"}},
         {"ferrolin_media_objects", {"object_key"}, {"object_key"}}}}},
      {"ferrolin_stripe_customers",
       {{Col("organization_id", "TEXT", false, 1), Col("stripe_customer_id", "TEXT", true),
         Col("created_at", "INTEGER", true), Col("updated_at", "INTEGER", true)},
        {{"", true, "pk", {Asc("organization_id")}}, {"", true, "u", {Asc("stripe_customer_id")}}},
        {}}},
      {"ferrolin_policy_acceptances",
       {{Col("organization_id", "TEXT", true, 1), Col("user_id", "TEXT", true, 2), Col("policy_kind", "TEXT", true, 3),
         Col("policy_revision", "TEXT", true, 4), Col("order_id", "TEXT", true, 5),
         Col("accepted_at", "INTEGER", true)},
        {{"",
          true,
          "pk",
          {Asc("organization_id"), Asc("user_id"), Asc("policy_kind"), Asc("policy_revision"), Asc("order_id")}}},
        {}}},
      {"ferrolin_sealed_settings",
       {{Col("name", "TEXT", false, 1), Col("nonce", "BLOB", true), Col("ciphertext", "BLOB", true),
         Col("revision", "INTEGER", true), Col("updated_by_user_id", "TEXT", true), Col("updated_at", "INTEGER", true)},
        {{"", true, "pk", {Asc("name")}}},
        {}}},
      {"ferrolin_editing_keys",
       {{Col("id", "TEXT", false, 1), Col("organization_id", "TEXT", true), Col("user_id", "TEXT", true),
         Col("label", "TEXT", true), Col("scopes_json", "TEXT", true), Col("digest", "BLOB", true),
         Col("created_at", "INTEGER", true), Col("expires_at", "INTEGER", true), Col("revoked_at", "INTEGER", false)},
        {{"", true, "pk", {Asc("id")}},
         {"", true, "u", {Asc("digest")}},
         {"ferrolin_editing_keys_owner", false, "c", {Asc("organization_id"), Asc("user_id"), Desc("created_at")}}},
        {}}},
  };
  return schema;
}

// Opens its own raw connection, so it sees the file as written by the store rather than through
// the store's connection.
void expectCurrentSchema(const std::string& path) {
  auto conn = RawConn(path);
  base::sqlite::testing::ExpectTables(conn, expectedSchema());
  // Automatic indexes are excluded, so only the four CREATE INDEX entries in expectedSchema count:
  // audit_created, content_revision_state, media_created and editing_keys_owner.
  auto named = conn.QueryRow<std::int64_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_autoindex_%'");
  ASSERT_TRUE(named);
  EXPECT_EQ(**named, 4);
  auto fkCheck = conn.Query<std::string>("SELECT \"table\" FROM pragma_foreign_key_check");
  ASSERT_TRUE(fkCheck);
  EXPECT_THAT(*fkCheck, ::testing::IsEmpty());
}

// ---- an old file as it was written by earlier versions ----

// The four content tables as versions 1 to 4 kept them: the kind checks lack "policy".
// NOLINTBEGIN(bugprone-suspicious-missing-comma): a statement may run over several lines
const std::vector<std::string> kOldContentTables = {
    "CREATE TABLE ferrolin_content (id TEXT PRIMARY KEY, kind TEXT NOT NULL CHECK(kind IN "
    "('news','writing','project')), canonical_slug TEXT NOT NULL, current_revision INTEGER NOT NULL "
    "CHECK(current_revision > 0), state TEXT NOT NULL CHECK(state IN ('draft','published','archived')), "
    "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, UNIQUE(kind,canonical_slug))",
    "CREATE TABLE ferrolin_content_revisions (content_id TEXT NOT NULL REFERENCES ferrolin_content(id), revision "
    "INTEGER NOT NULL CHECK(revision > 0), slug TEXT NOT NULL, title TEXT NOT NULL, summary TEXT NOT NULL, markdown "
    "BLOB NOT NULL, metadata_json BLOB NOT NULL DEFAULT '{}', state TEXT NOT NULL CHECK(state IN "
    "('draft','published','archived')), author_user_id TEXT NOT NULL, publisher_user_id TEXT NOT NULL DEFAULT '', "
    "created_at INTEGER NOT NULL, published_at INTEGER, PRIMARY KEY(content_id,revision))",
    "CREATE INDEX ferrolin_content_revision_state ON ferrolin_content_revisions(state, created_at DESC)",
    "CREATE TABLE ferrolin_slug_history (kind TEXT NOT NULL CHECK(kind IN ('news','writing','project')), slug TEXT "
    "NOT NULL, content_id TEXT NOT NULL REFERENCES ferrolin_content(id), replaced_at INTEGER NOT NULL, PRIMARY "
    "KEY(kind,slug))",
    "CREATE TABLE ferrolin_media_objects (object_key TEXT PRIMARY KEY, kind TEXT NOT NULL CHECK(kind IN "
    "('image','attachment')), media_type TEXT NOT NULL, size INTEGER NOT NULL CHECK(size > 0), original_name TEXT "
    "NOT NULL, width INTEGER NOT NULL CHECK(width >= 0), height INTEGER NOT NULL CHECK(height >= 0), "
    "created_by_user_id TEXT NOT NULL, created_at INTEGER NOT NULL)",
    "CREATE TABLE ferrolin_media_references (content_id TEXT NOT NULL, revision INTEGER NOT NULL, object_key TEXT "
    "NOT NULL, created_at INTEGER NOT NULL, PRIMARY KEY(content_id,revision,object_key), FOREIGN "
    "KEY(content_id,revision) REFERENCES ferrolin_content_revisions(content_id,revision), FOREIGN KEY(object_key) "
    "REFERENCES ferrolin_media_objects(object_key))",
    "CREATE TABLE ferrolin_feature_switches (name TEXT PRIMARY KEY, enabled INTEGER NOT NULL)",
    "CREATE TABLE ferrolin_app_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)",
};
// NOLINTEND(bugprone-suspicious-missing-comma)

const std::string kKey1(64, 'a');
// Two distinct object keys. The media rows and their references share them, so every reference in
// the old file points at an existing object.
const std::string kKey2(64, 'b');

// NOLINTBEGIN(bugprone-suspicious-missing-comma): a statement may run over several lines
const std::vector<std::string> kOldRows = {
    "INSERT INTO ferrolin_content VALUES('item-news-1','news','second-slug',3,'published',1000,1300)",
    "INSERT INTO ferrolin_content VALUES('item-project','project','boat',1,'draft',1100,1100)",
    "INSERT INTO ferrolin_content_revisions VALUES('item-news-1',1,'first-slug','First','a summary',"
    "X'2320546974',X'7B7D','draft','author-0001','',1000,NULL)",
    "INSERT INTO ferrolin_content_revisions VALUES('item-news-1',2,'first-slug','First','a summary',"
    "X'2320546974',X'7B7D','published','author-0001','publisher-01',1100,1100)",
    "INSERT INTO ferrolin_content_revisions VALUES('item-news-1',3,'second-slug','Second','line\none',"
    "X'00FF',X'7B7D','published','author-0001','publisher-01',1300,1300)",
    "INSERT INTO ferrolin_content_revisions VALUES('item-project',1,'boat','Boat','',X'61',X'7B7D','draft',"
    "'author-0002','',1100,NULL)",
    "INSERT INTO ferrolin_slug_history VALUES('news','first-slug','item-news-1',1300)",
    "INSERT INTO ferrolin_media_objects VALUES('" + kKey1 + "','image','image/png',10,'a.png',2,3,'author-0001',900)",
    "INSERT INTO ferrolin_media_objects VALUES('" + kKey2 +
        "','attachment','application/pdf',11,'b.pdf',0,0,"
        "'author-0001',901)",
    "INSERT INTO ferrolin_media_references VALUES('item-news-1',2,'" + kKey1 + "',1100)",
    "INSERT INTO ferrolin_media_references VALUES('item-news-1',3,'" + kKey1 + "',1300)",
    "INSERT INTO ferrolin_media_references VALUES('item-news-1',3,'" + kKey2 + "',1300)",
    "INSERT INTO ferrolin_feature_switches VALUES('old-switch',1)",
};
// NOLINTEND(bugprone-suspicious-missing-comma)

// The rows of the four content tables and the media registry, as text.
std::string contentRows(base::sqlite::Conn& conn) {
  // The table order is fixed and each section starts with its table name, so two results are equal
  // only when every table holds the same rows.
  std::string out;
  for (const char* table : {"ferrolin_content", "ferrolin_content_revisions", "ferrolin_slug_history",
                            "ferrolin_media_objects", "ferrolin_media_references"}) {
    out += std::string(table) + "\n";
    for (const auto& row : base::sqlite::testing::Rows(conn, table)) out += row + "\n";
  }
  return out;
}

// Builds on StoreTest, which supplies Path(), dir_, Open and OpenMigrated as used below. Every
// helper opens its own raw connection, so no handle stays open across a store call.
class SchemaTest : public testing::StoreTest {
 protected:
  // An old file at the given version with content in it.
  void writeOldFile(int version, const std::vector<std::string>& extra = {}) {
    // Uses a raw connection so that no migration runs. The tables go in first, then the rows, then
    // the version rows.
    auto conn = RawConn(Path());
    ExecAll(conn, kOldContentTables);
    ExecAll(conn, kOldRows);
    // Writes one row per version with applied_at set to 500 + v. For example, version 3 gives
    // (1,501), (2,502) and (3,503), which later tests check are kept.
    for (int v = 1; v <= version; ++v) {
      ExecAll(conn, {"INSERT INTO ferrolin_app_migrations VALUES(" + std::to_string(v) + ", " +
                     std::to_string(500 + v) + ")"});
    }
    // Runs after the old file is complete, so injected triggers, tables or views sit on top of
    // real content.
    ExecAll(conn, extra);
    // Closed and checked before returning, so the store opens a file that is fully written.
    ASSERT_TRUE(conn.Close());
  }

  // A full text dump. Equal dumps before and after an operation show that the operation changed
  // nothing.
  std::string dumpFile() {
    auto conn = RawConn(Path());
    return Dump(conn);
  }

  std::vector<std::tuple<std::int64_t, std::int64_t>> versionRows() {
    auto conn = RawConn(Path());
    auto rows = conn.Query<std::int64_t, std::int64_t>(
        "SELECT version, applied_at FROM ferrolin_app_migrations ORDER BY version");
    // EXPECT rather than ASSERT because the helper returns a value. On a query error the empty
    // result makes the callers' size checks fail.
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? *rows : std::vector<std::tuple<std::int64_t, std::int64_t>>{};
  }

  // Matches any sqlite_master entry with that name, so a view or index of that name also counts.
  bool tableExists(const std::string& name) {
    auto conn = RawConn(Path());
    auto n = conn.QueryRow<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name=?", name);
    return n && **n == 1;
  }

  // Whether a policy item can be stored, i.e. whether the kind checks know the policy kind.
  bool acceptsPolicy() {
    auto conn = RawConn(Path());
    ExecAll(conn, {"BEGIN"});
    // Probes the kind check with a fresh id, so a refusal comes from the check and not from the
    // uniqueness rules.
    auto r = conn.Exec("INSERT INTO ferrolin_content VALUES('item-policy','policy','terms',1,'draft',1,1)");
    // Runs whether or not the insert succeeded, so the probe leaves the file as it was and can be
    // repeated.
    ExecAll(conn, {"ROLLBACK"});
    return static_cast<bool>(r);
  }
};

// ---- opening ----

TEST_F(SchemaTest, PathsThatAreNotCleanAndAbsoluteAreRefused) {
  const std::string d = dir_.Path();
  // Each path is refused: a relative path, an empty path, one with "..", a doubled slash, "." or a
  // trailing slash, and one with an embedded NUL. The length 7 keeps the NUL, which a plain C
  // string would cut off.
  for (const std::string& path : {std::string("app.db"), std::string(""), d + "/sub/../app.db", d + "//app.db",
                                  d + "/./app.db", d + "/app.db/", d + std::string("/a\0b.db", 7)}) {
    auto store = Open(path);
    ASSERT_FALSE(store) << path;
    EXPECT_EQ(store.error().Message(), "persistence: database path must be clean and absolute") << path;
  }
  // The refusal happens before anything is created in the directory.
  EXPECT_TRUE(std::filesystem::is_empty(d));
  // A clean absolute path in the same directory opens, so the refusals above come from the path
  // form alone.
  EXPECT_TRUE(Open(Path()));
}

TEST_F(SchemaTest, ParentMustBeARealDirectory) {
  namespace fs = std::filesystem;
  const std::string real = dir_ / "real";
  fs::create_directory(real);
  // Points a link at a real directory, so only the link itself can be the reason for the refusal.
  fs::create_directory_symlink(real, dir_ / "link");
  // Creates an ordinary file to stand in the parent's place, so that parent exists but is not a
  // directory.
  std::FILE* f = std::fopen((dir_ / "plain").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  for (const std::string& path : {dir_ / "missing/app.db", dir_ / "link/app.db", dir_ / "plain/app.db"}) {
    auto store = Open(path);
    ASSERT_FALSE(store) << path;
    EXPECT_EQ(store.error().Message(), "persistence: database parent must be an existing non-symlink directory")
        << path;
  }
  // Nothing appears behind the link, showing that Open did not follow it.
  EXPECT_FALSE(fs::exists(real + "/app.db"));
}

TEST_F(SchemaTest, DatabaseMustBeARegularFileReachedWithoutALink) {
  namespace fs = std::filesystem;
  // Creates a valid database first, so the link below points at a usable file and is refused only
  // for being a link.
  auto created = Open(dir_ / "target.db");
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->Close());
  fs::create_symlink(dir_ / "target.db", dir_ / "link.db");
  fs::create_directory(dir_ / "dir.db");
  // A FIFO is neither a directory nor a link, which covers a third non-regular kind of file.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.db").c_str(), 0600), 0);
  for (const std::string& path : {dir_ / "link.db", dir_ / "dir.db", dir_ / "fifo.db"}) {
    auto store = Open(path);
    ASSERT_FALSE(store) << path;
    EXPECT_EQ(store.error().Message(), "persistence: database must be a regular file") << path;
  }
}

TEST_F(SchemaTest, FileIsCreatedOrKeptOwnerOnly) {
  auto mode = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    // The mask keeps only the permission and special bits and drops the file-type bits that lstat
    // reports.
    return st.st_mode & 07777;
  };
  // With umask cleared nothing narrows the creation mode, so the 0600 check below reflects the
  // store's own choice.
  const mode_t old = ::umask(0);
  auto created = Open(Path());
  ::umask(old);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(mode(Path()), 0600u);
  ASSERT_TRUE(created->Close());

  // Widens the mode by hand. Reopening must narrow it back to 0600, which shows that an existing
  // file is tightened and not only a new one.
  ASSERT_EQ(::chmod(Path().c_str(), 0644), 0);
  auto reopened = Open(Path());
  ASSERT_TRUE(reopened) << reopened.error().Message();
  EXPECT_EQ(mode(Path()), 0600u);
}

TEST_F(SchemaTest, AFileThatIsNotADatabaseFailsWithTheDriversError) {
  std::FILE* f = std::fopen(Path().c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("this is not a database file, just some text long enough to fill a header", f);
  std::fclose(f);
  auto store = Open(Path());
  ASSERT_FALSE(store);
  // Every check the store makes itself reports with a "persistence:" prefix, so its absence shows
  // that the error came from the driver.
  EXPECT_THAT(store.error().Message(), ::testing::Not(StartsWith("persistence:")));
}

TEST_F(SchemaTest, ClosedStoreRefusesWork) {
  auto store = Open(Path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Close());
  auto version = store->CurrentSchema(kCtx);
  ASSERT_FALSE(version);
  // Work asked of a store after Close fails with ErrClosed instead of reopening the file.
  EXPECT_TRUE(version.error().Is(base::sqlite::ErrClosed));
}

// ---- versions ----

TEST_F(SchemaTest, NewFileIsVersionZeroAndMustBeMigrated) {
  auto store = Open(Path());
  ASSERT_TRUE(store);
  EXPECT_EQ(*store->CurrentSchema(kCtx), 0);
  auto required = store->RequireCurrentSchema(kCtx);
  ASSERT_FALSE(required);
  // The message names both the found version and the target, 6.
  EXPECT_EQ(required.error().Message(), "persistence: schema version 0; run tavermoss admin migrate for version 6");

  // An empty version table is version 0 too.
  auto conn = RawConn(Path());
  // Creates the version table while the store is open. Reading 0 again shows that a table with no
  // rows counts the same as no table at all.
  ExecAll(conn, {"CREATE TABLE ferrolin_app_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)"});
  EXPECT_EQ(*store->CurrentSchema(kCtx), 0);
}

TEST_F(SchemaTest, MigratingANewFileCreatesTheWholeSchema) {
  Store store = OpenMigrated();
  expectCurrentSchema(Path());
  EXPECT_EQ(*store.CurrentSchema(kCtx), 6);
  EXPECT_TRUE(store.RequireCurrentSchema(kCtx));

  const auto rows = versionRows();
  ASSERT_EQ(rows.size(), 6u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(std::get<0>(rows[i]), static_cast<std::int64_t>(i + 1));
    // Every version row shares the first row's applied_at, so one migration run records a single
    // time for all six versions.
    EXPECT_EQ(std::get<1>(rows[i]), std::get<1>(rows[0])) << "one time for every version";
  }
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // applied_at is in Unix seconds and must fall within a minute of now.
  EXPECT_NEAR(static_cast<double>(std::get<1>(rows[0])), static_cast<double>(now), 60.0);

  auto conn = RawConn(Path());
  // These two tables have no counterpart in the old files and start empty.
  for (const char* table : {"ferrolin_stripe_customers", "ferrolin_policy_acceptances"}) {
    auto n = conn.QueryRow<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table);
    EXPECT_EQ(**n, 0) << table;
  }
}

TEST_F(SchemaTest, MigratingAgainChangesNothing) {
  Store store = OpenMigrated();
  {
    auto conn = RawConn(Path());
    // Sets distinct, known times (1001 to 1006). If a repeated migration rewrote any version row,
    // the dump would differ.
    ExecAll(conn, {"UPDATE ferrolin_app_migrations SET applied_at = 1000 + version"});
  }
  const std::string before = dumpFile();
  ASSERT_TRUE(store.Migrate(kCtx));
  EXPECT_EQ(dumpFile(), before);
}

TEST_F(SchemaTest, MigrationAddsWhatIsMissingAtVersionsFiveAndSix) {
  Store store = OpenMigrated();
  {
    auto conn = RawConn(Path());
    // Removes one named index, one table and the version-6 row, so the file reads as version 5 and
    // the migration has to recreate both.
    ExecAll(conn, {"DROP INDEX ferrolin_media_created", "DROP TABLE ferrolin_editing_keys",
                   "DELETE FROM ferrolin_app_migrations WHERE version = 6"});
  }
  EXPECT_EQ(*store.CurrentSchema(kCtx), 5);
  ASSERT_TRUE(store.Migrate(kCtx));
  expectCurrentSchema(Path());
  EXPECT_EQ(*store.CurrentSchema(kCtx), 6);
}

TEST_F(SchemaTest, VersionThreeIsRebuiltWithItsRowsIntact) {
  writeOldFile(3);
  // Before migrating, the old kind checks refuse the policy kind.
  ASSERT_FALSE(acceptsPolicy());
  std::string rowsBefore;
  {
    auto conn = RawConn(Path());
    // Inside its own scope, so the raw connection is closed before the store opens the file.
    rowsBefore = contentRows(conn);
  }
  auto store = Open(Path());
  ASSERT_TRUE(store);
  EXPECT_EQ(*store->CurrentSchema(kCtx), 3);
  ASSERT_TRUE(store->Migrate(kCtx));

  expectCurrentSchema(Path());
  auto conn = RawConn(Path());
  EXPECT_EQ(contentRows(conn), rowsBefore);
  EXPECT_FALSE(tableExists("ferrolin_feature_switches"));
  // The rebuild must not leave its ferrolin_content_v4 working table behind.
  EXPECT_FALSE(tableExists("ferrolin_content_v4"));
  EXPECT_TRUE(acceptsPolicy());
  // The policy kind is accepted in the history too, and the references still point at
  // their revisions.
  ExecAll(conn, {"BEGIN", "INSERT INTO ferrolin_content VALUES('item-policy','policy','terms',1,'draft',1,1)",
                 "INSERT INTO ferrolin_slug_history VALUES('policy','old-terms','item-policy',2)", "ROLLBACK"});
  // Foreign keys are enforced only on connections that turn them on. The insert below names
  // revision 9, which does not exist, and must fail because the rebuilt table still refers to the
  // revisions.
  ASSERT_TRUE(conn.Exec("PRAGMA foreign_keys=ON"));
  EXPECT_FALSE(conn.Exec("INSERT INTO ferrolin_media_references VALUES('item-news-1',9,'" + kKey1 + "',1)"));

  const auto rows = versionRows();
  ASSERT_EQ(rows.size(), 6u);
  // Rows 1 to 3 keep the times 501 to 503 written by writeOldFile.
  for (int v = 1; v <= 3; ++v) EXPECT_EQ(std::get<1>(rows[v - 1]), 500 + v) << "earlier versions keep their time";
  // Rows from version 4 on carry the migration's current time, which is well above the old values.
  EXPECT_GT(std::get<1>(rows[3]), 1000);
}

TEST_F(SchemaTest, VersionsOneAndTwoAreRebuiltToo) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    // Each iteration starts from no file, so the version rows of the previous pass do not remain.
    std::filesystem::remove(Path());
    writeOldFile(version);
    auto store = Open(Path());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Migrate(kCtx));
    // Closed before the raw checks, so they read the file as the store left it.
    ASSERT_TRUE(store->Close());
    expectCurrentSchema(Path());
    EXPECT_TRUE(acceptsPolicy());
  }
}

// A version-4 file skips the rebuild: the legacy table goes, but the old kind checks stay.
TEST_F(SchemaTest, VersionFourOnlyLosesTheLegacyTable) {
  writeOldFile(4);
  auto store = Open(Path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Migrate(kCtx));
  EXPECT_FALSE(tableExists("ferrolin_feature_switches"));
  // No rebuild: the old kind checks are still in place.
  EXPECT_FALSE(acceptsPolicy());
  EXPECT_EQ(*store->CurrentSchema(kCtx), 6);
}

// At version 5 neither the legacy drop nor the rebuild runs, so both the old table and the old
// checks remain after reaching 6.
TEST_F(SchemaTest, VersionFiveRunsNoLegacyStep) {
  writeOldFile(5);
  auto store = Open(Path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Migrate(kCtx));
  EXPECT_TRUE(tableExists("ferrolin_feature_switches"));
  EXPECT_FALSE(acceptsPolicy());
  EXPECT_EQ(*store->CurrentSchema(kCtx), 6);
}

TEST_F(SchemaTest, NewerVersionIsRefusedAndLeftUntouched) {
  // Writes version rows 1 to 7, one past what the store supports.
  writeOldFile(7);
  const std::string before = dumpFile();
  auto store = Open(Path());
  ASSERT_TRUE(store);
  auto migrated = store->Migrate(kCtx);
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().Message(), "persistence: schema version 7 is newer than supported version 6");
  auto required = store->RequireCurrentSchema(kCtx);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().Message(), "persistence: schema version 7; run tavermoss admin migrate for version 6");
  // Neither call wrote anything, so the dump is unchanged.
  EXPECT_EQ(dumpFile(), before);
}

TEST_F(SchemaTest, FailedMigrationLeavesTheFileAsItWas) {
  struct Case {
    std::string name;
    std::vector<std::string> inject;
    std::string wantPrefix;
  };
  // One failure is injected for each step of migrating from version 3. The trigger aborts the
  // version-row insert. The one-column table makes the rebuild's statements fail. The view of the
  // legacy name cannot be removed by DROP TABLE.
  const Case cases[] = {
      {"version insert aborted",
       {"CREATE TRIGGER refuse_versions BEFORE INSERT ON ferrolin_app_migrations BEGIN "
        "SELECT RAISE(ABORT, 'injected failure'); END"},
       "injected failure"},
      {"rebuild statement fails",
       {"CREATE TABLE ferrolin_content_v4 (only_one_column TEXT)"},
       "persistence: migrate content policy schema: "},
      {"legacy table cannot be dropped",
       {"DROP TABLE ferrolin_feature_switches", "CREATE VIEW ferrolin_feature_switches AS SELECT 1 AS x"},
       "persistence: remove legacy feature switches: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Path());
    writeOldFile(3, c.inject);
    const std::string before = dumpFile();
    auto store = Open(Path());
    ASSERT_TRUE(store);
    auto migrated = store->Migrate(kCtx);
    ASSERT_FALSE(migrated);
    // Matched as a substring because the driver's message follows the store's prefix.
    EXPECT_THAT(migrated.error().Message(), HasSubstr(c.wantPrefix));
    // The version is still 3 and the dump is unchanged, so nothing from the steps before the
    // failure remains.
    EXPECT_EQ(*store->CurrentSchema(kCtx), 3);
    ASSERT_TRUE(store->Close());
    EXPECT_EQ(dumpFile(), before);
  }
}

// The constraints that the pragmas cannot show, proved by the rows they refuse.
TEST_F(SchemaTest, CheckConstraintsRefuseBadRows) {
  Store store = OpenMigrated();
  auto conn = RawConn(Path());
  // Turned on so that the foreign-key cases below are refused.
  ASSERT_TRUE(conn.Exec("PRAGMA foreign_keys=ON"));
  // The parent rows for later cases: a policy item that revisions and slug history refer to, and
  // object 'k' for the media reference.
  ExecAll(conn, {"INSERT INTO ferrolin_content VALUES('item-0001','policy','terms',1,'draft',1,1)",
                 "INSERT INTO ferrolin_media_objects VALUES('k','image','image/png',1,'a',1,1,'u',1)"});
  // Leaves out metadata_json, publisher_user_id and published_at, so the final query can check
  // their defaults.
  const std::string rev =
      "INSERT INTO ferrolin_content_revisions(content_id,revision,slug,title,summary,markdown,"
      "state,author_user_id,created_at) VALUES('item-0001',";
  const std::string media = "INSERT INTO ferrolin_media_objects VALUES('k2',";
  const std::string key = "INSERT INTO ferrolin_editing_keys VALUES('key-1','o','u','l','[]',";
  struct Case {
    std::string sql;
    bool ok;
  };
  // The cases run in order and depend on each other. 'terms' is taken by the policy item yet
  // accepted for news, because uniqueness is on kind with slug, while a second policy 'terms' is
  // refused. Revision 1 must be accepted before the media reference to 'k' can be. A 31-byte
  // digest is refused and a 32-byte one is accepted. expires_at equal to created_at (2,2) is
  // refused. key-2 reuses an accepted digest and cus_1 repeats a customer id, so both break unique
  // indexes.
  const Case cases[] = {
      {"INSERT INTO ferrolin_content VALUES('item-0002','essay','x',1,'draft',1,1)", false},
      {"INSERT INTO ferrolin_content VALUES('item-0002','news','x',0,'draft',1,1)", false},
      {"INSERT INTO ferrolin_content VALUES('item-0002','news','x',1,'deleted',1,1)", false},
      {"INSERT INTO ferrolin_content VALUES('item-0002','news','terms',1,'draft',1,1)", true},
      {"INSERT INTO ferrolin_content VALUES('item-0003','policy','terms',1,'draft',1,1)", false},
      {rev + "0,'s','t','',X'61','draft','u',1)", false},
      {rev + "1,'s','t','',X'61','pending','u',1)", false},
      {rev + "1,'s','t','',X'61','draft','u',1)", true},
      {"INSERT INTO ferrolin_content_revisions(content_id,revision,slug,title,summary,markdown,state,author_user_id,"
       "created_at) VALUES('no-such-item',1,'s','t','',X'61','draft','u',1)",
       false},
      {"INSERT INTO ferrolin_slug_history VALUES('essay','s','item-0001',1)", false},
      {"INSERT INTO ferrolin_slug_history VALUES('policy','s','item-0001',1)", true},
      {media + "'video','video/mp4',1,'a',0,0,'u',1)", false},
      {media + "'image','image/png',0,'a',1,1,'u',1)", false},
      {media + "'image','image/png',1,'a',-1,1,'u',1)", false},
      {media + "'image','image/png',1,'a',1,-1,'u',1)", false},
      {media + "'attachment','application/pdf',1,'a',0,0,'u',1)", true},
      {"INSERT INTO ferrolin_media_references VALUES('item-0001',1,'missing',1)", false},
      {"INSERT INTO ferrolin_media_references VALUES('item-0001',1,'k',1)", true},
      {"INSERT INTO ferrolin_sealed_settings VALUES('n',X'00',X'00',0,'u',1)", false},
      {"INSERT INTO ferrolin_sealed_settings VALUES('n',X'00',X'00',1,'u',1)", true},
      {key + "zeroblob(31),1,2,NULL)", false},
      {key + "zeroblob(32),2,2,NULL)", false},
      {key + "zeroblob(32),1,2,NULL)", true},
      {"INSERT INTO ferrolin_editing_keys VALUES('key-2','o','u','l','[]',zeroblob(32),1,2,NULL)", false},
      {"INSERT INTO ferrolin_stripe_customers VALUES('o1','cus_1',1,1)", true},
      {"INSERT INTO ferrolin_stripe_customers VALUES('o2','cus_1',1,1)", false},
  };
  // Each statement runs on its own outside any transaction, so accepted rows stay for the cases
  // that follow.
  for (const auto& c : cases) {
    auto r = conn.Exec(c.sql);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.sql << (r ? "" : ": " + r.error().Message());
  }
  // Only one revision insert was accepted, so the single row read here is that one.
  auto revision = conn.QueryRow<std::string, std::string, std::optional<std::int64_t>>(
      "SELECT metadata_json, publisher_user_id, published_at FROM ferrolin_content_revisions");
  ASSERT_TRUE(revision && *revision);
  // The omitted columns take their defaults: '{}', '' and NULL.
  EXPECT_EQ(**revision, std::make_tuple(std::string("{}"), std::string(""), std::optional<std::int64_t>()));
}

}  // namespace
}  // namespace tavermoss::persistence
