// The schema is checked through SQLite's own description of the file (PRAGMA table_info,
// foreign_key_list, index_list, index_xinfo) against the expected layout below, written out
// here as data and kept apart from the creation statements it checks.
#include "web/authsqlite/schema.h"

#include "base/sqlite/schema_testing.h"
#include "base/sqlite/sqlite.h"
#include "web/authsqlite/auth_repository.h"
#include "web/authsqlite/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace tavermoss::authsqlite {
namespace {

using base::sqlite::Conn;

using base::sqlite::testing::Column;
using base::sqlite::testing::ForeignKey;

// A table of the expected layout. Its created indexes are listed apart, by name.
struct Table {
  // Matched against the table name SQLite lists; expectedTables gives one entry per table the file
  // should hold.
  std::string name;
  // Compared as a vector, so column order counts: a fresh file lists columns in the order of its
  // creation statement.
  std::vector<Column> columns;
  // A set, so the order in which SQLite reports foreign keys does not matter.
  std::set<ForeignKey> foreignKeys;
  std::set<std::vector<std::string>> uniques;  // UNIQUE constraints, columns in order
};

// Shared empty default for C's default-value argument.
const std::optional<std::string> none;
// Builds an expected column from its name, declared type and NOT NULL flag. It also takes the
// default as SQLite stores its text, with quotes as in "'active'" or "''". The last argument is
// the position in the primary key: 0 for none, and 1 or 2 for the columns of a composite key.
Column C(std::string n, std::string t, bool nn = false, std::optional<std::string> d = none, int pk = 0) {
  return Column{std::move(n), std::move(t), nn, std::move(d), pk};
}
// Builds a one-column foreign key. The default "NO ACTION" is what SQLite reports for a reference
// without an ON DELETE clause, such as invited_by_user_id.
ForeignKey FK(std::string from, std::string table, std::string to, std::string onDelete = "NO ACTION") {
  return ForeignKey{std::move(table), {std::move(from)}, {std::move(to)}, std::move(onDelete)};
}
// Lets call sites pass NN instead of a bare true for NOT NULL.
constexpr bool NN = true;

// The layout a freshly migrated file must have. Columns follow the creation statements' order, so
// qmv_users has password_change_required right after status. An upgraded file appends those
// columns at the end instead, which is why the upgrade test checks its columns separately.
const std::vector<Table>& expectedTables() {
  // Built once on first call and shared by every test.
  static const std::vector<Table> tables = {
      {"ferrolin_web_migrations", {C("version", "INTEGER", false, none, 1), C("applied_at", "INTEGER", NN)}, {}, {}},
      {"qmv_users",
       {C("id", "TEXT", false, none, 1), C("username", "TEXT", NN), C("username_normalized", "TEXT", NN),
        C("email", "TEXT", NN), C("email_normalized", "TEXT", NN), C("display_name", "TEXT", NN),
        C("status", "TEXT", NN), C("password_change_required", "INTEGER", NN, "0"),
        C("registration_pending", "INTEGER", NN, "0"), C("created_at", "INTEGER", NN), C("updated_at", "INTEGER", NN),
        C("last_login_at", "INTEGER")},
       {},
       {{"username_normalized"}, {"email_normalized"}}},
      {"qmv_password_credentials",
       {C("user_id", "TEXT", false, none, 1), C("password_hash", "TEXT", NN), C("changed_at", "INTEGER", NN)},
       {FK("user_id", "qmv_users", "id", "CASCADE")},
       {}},
      {"qmv_roles", {C("name", "TEXT", false, none, 1), C("description", "TEXT", NN)}, {}, {}},
      {"qmv_permissions", {C("name", "TEXT", false, none, 1), C("description", "TEXT", NN)}, {}, {}},
      {"qmv_role_permissions",
       {C("role_name", "TEXT", NN, none, 1), C("permission_name", "TEXT", NN, none, 2)},
       {FK("role_name", "qmv_roles", "name", "CASCADE"), FK("permission_name", "qmv_permissions", "name", "CASCADE")},
       {}},
      {"qmv_user_roles",
       {C("user_id", "TEXT", NN, none, 1), C("role_name", "TEXT", NN, none, 2), C("granted_at", "INTEGER", NN)},
       {FK("user_id", "qmv_users", "id", "CASCADE"), FK("role_name", "qmv_roles", "name", "CASCADE")},
       {}},
      {"qmv_auth_sessions",
       {C("token_hash", "BLOB", false, none, 1), C("user_id", "TEXT", NN), C("created_at", "INTEGER", NN),
        C("expires_at", "INTEGER", NN), C("last_seen_at", "INTEGER", NN)},
       {FK("user_id", "qmv_users", "id", "CASCADE")},
       {}},
      {"qmv_audit_events",
       {C("id", "TEXT", false, none, 1), C("actor_user_id", "TEXT"), C("action", "TEXT", NN),
        C("resource_type", "TEXT", NN), C("resource_id", "TEXT", NN), C("request_id", "TEXT"), C("summary", "TEXT", NN),
        C("created_at", "INTEGER", NN)},
       {FK("actor_user_id", "qmv_users", "id", "SET NULL")},
       {}},
      {"qmv_passkey_credentials",
       {C("credential_id", "BLOB", false, none, 1), C("user_id", "TEXT", NN), C("label", "TEXT", NN),
        C("credential_json", "BLOB", NN), C("created_at", "INTEGER", NN), C("last_used_at", "INTEGER")},
       {FK("user_id", "qmv_users", "id", "CASCADE")},
       {}},
      {"qmv_passkey_enrollment_tokens",
       {C("token_hash", "BLOB", false, none, 1), C("user_id", "TEXT", NN), C("created_at", "INTEGER", NN),
        C("expires_at", "INTEGER", NN)},
       {FK("user_id", "qmv_users", "id", "CASCADE")},
       {}},
      {"qmv_passkey_ceremonies",
       {C("token_hash", "BLOB", false, none, 1), C("kind", "TEXT", NN), C("user_id", "TEXT"), C("label", "TEXT", NN),
        C("session_json", "BLOB", NN), C("binding_hash", "BLOB", NN), C("created_at", "INTEGER", NN),
        C("expires_at", "INTEGER", NN)},
       {FK("user_id", "qmv_users", "id", "CASCADE")},
       {}},
      {"qmv_recovery_codes",
       {C("user_id", "TEXT", NN, none, 1), C("code_hash", "BLOB", NN, none, 2), C("created_at", "INTEGER", NN),
        C("used_at", "INTEGER")},
       {FK("user_id", "qmv_users", "id", "CASCADE")},
       {}},
      {"qmv_recovery_grants",
       {C("token_hash", "BLOB", false, none, 1), C("user_id", "TEXT", NN), C("created_at", "INTEGER", NN),
        C("expires_at", "INTEGER", NN)},
       {FK("user_id", "qmv_users", "id", "CASCADE")},
       {}},
      {"qmv_assisted_recovery_grants",
       {C("token_hash", "BLOB", false, none, 1), C("user_id", "TEXT", NN), C("organization_id", "TEXT", NN),
        C("issued_by_user_id", "TEXT", NN), C("created_at", "INTEGER", NN), C("expires_at", "INTEGER", NN)},
       {FK("user_id", "qmv_users", "id", "CASCADE"), FK("organization_id", "qmv_organizations", "id", "CASCADE"),
        FK("issued_by_user_id", "qmv_users", "id")},
       {}},
      {"qmv_account_registrations",
       {C("token_hash", "BLOB", false, none, 1), C("user_id", "TEXT", NN), C("created_at", "INTEGER", NN),
        C("expires_at", "INTEGER", NN)},
       {FK("user_id", "qmv_users", "id", "CASCADE")},
       {{"user_id"}}},
      {"qmv_organizations",
       {C("id", "TEXT", false, none, 1), C("slug", "TEXT", NN), C("name", "TEXT", NN), C("personal", "INTEGER", NN),
        C("personal_owner_user_id", "TEXT"), C("status", "TEXT", NN, "'active'"), C("revision", "INTEGER", NN, "1"),
        C("created_at", "INTEGER", NN), C("updated_at", "INTEGER", NN)},
       {FK("personal_owner_user_id", "qmv_users", "id", "CASCADE")},
       {{"slug"}, {"personal_owner_user_id"}}},
      {"qmv_organization_memberships",
       {C("organization_id", "TEXT", NN, none, 1), C("user_id", "TEXT", NN, none, 2), C("status", "TEXT", NN),
        C("joined_at", "INTEGER", NN)},
       {FK("organization_id", "qmv_organizations", "id", "CASCADE"), FK("user_id", "qmv_users", "id", "CASCADE")},
       {}},
      {"qmv_teams",
       {C("id", "TEXT", false, none, 1), C("organization_id", "TEXT", NN), C("slug", "TEXT", NN), C("name", "TEXT", NN),
        C("status", "TEXT", NN, "'active'"), C("revision", "INTEGER", NN, "1"), C("created_at", "INTEGER", NN),
        C("updated_at", "INTEGER", NN)},
       {FK("organization_id", "qmv_organizations", "id", "CASCADE")},
       {{"organization_id", "slug"}}},
      {"qmv_team_members",
       {C("team_id", "TEXT", NN, none, 1), C("user_id", "TEXT", NN, none, 2), C("joined_at", "INTEGER", NN)},
       {FK("team_id", "qmv_teams", "id", "CASCADE"), FK("user_id", "qmv_users", "id", "CASCADE")},
       {}},
      {"qmv_projects",
       {C("id", "TEXT", false, none, 1), C("organization_id", "TEXT", NN), C("slug", "TEXT", NN), C("name", "TEXT", NN),
        C("created_at", "INTEGER", NN)},
       {FK("organization_id", "qmv_organizations", "id", "CASCADE")},
       {{"organization_id", "slug"}}},
      {"qmv_environments",
       {C("id", "TEXT", false, none, 1), C("organization_id", "TEXT", NN), C("project_id", "TEXT", NN),
        C("slug", "TEXT", NN), C("name", "TEXT", NN), C("created_at", "INTEGER", NN)},
       {FK("organization_id", "qmv_organizations", "id", "CASCADE"), FK("project_id", "qmv_projects", "id", "CASCADE")},
       {{"project_id", "slug"}}},
      {"qmv_application_services",
       {C("id", "TEXT", false, none, 1), C("organization_id", "TEXT", NN), C("project_id", "TEXT", NN),
        C("environment_id", "TEXT", NN), C("slug", "TEXT", NN), C("name", "TEXT", NN), C("created_at", "INTEGER", NN)},
       {FK("organization_id", "qmv_organizations", "id", "CASCADE"), FK("project_id", "qmv_projects", "id", "CASCADE"),
        FK("environment_id", "qmv_environments", "id", "CASCADE")},
       {{"environment_id", "slug"}}},
      {"qmv_organization_invitations",
       {C("token_hash", "BLOB", false, none, 1), C("id", "TEXT", NN), C("organization_id", "TEXT", NN),
        C("email_normalized", "TEXT", NN), C("invited_by_user_id", "TEXT", NN), C("direct_role", "TEXT", NN, "''"),
        C("team_ids_json", "BLOB", NN, "'[]'"), C("created_at", "INTEGER", NN), C("expires_at", "INTEGER", NN),
        C("used_at", "INTEGER"), C("revoked_at", "INTEGER")},
       {FK("organization_id", "qmv_organizations", "id", "CASCADE"), FK("invited_by_user_id", "qmv_users", "id")},
       {{"id"}}},
      {"qmv_access_roles", {C("name", "TEXT", false, none, 1), C("description", "TEXT", NN)}, {}, {}},
      {"qmv_access_permissions", {C("name", "TEXT", false, none, 1), C("description", "TEXT", NN)}, {}, {}},
      {"qmv_access_role_permissions",
       {C("role_name", "TEXT", NN, none, 1), C("permission_name", "TEXT", NN, none, 2)},
       {FK("role_name", "qmv_access_roles", "name", "CASCADE"),
        FK("permission_name", "qmv_access_permissions", "name", "CASCADE")},
       {}},
      {"qmv_access_bindings",
       {C("id", "TEXT", false, none, 1), C("organization_id", "TEXT", NN), C("subject_kind", "TEXT", NN),
        C("subject_id", "TEXT", NN), C("role_name", "TEXT", NN), C("project_id", "TEXT"), C("environment_id", "TEXT"),
        C("service_id", "TEXT"), C("granted_by_user_id", "TEXT", NN), C("granted_at", "INTEGER", NN),
        C("revoked_by_user_id", "TEXT"), C("revoked_at", "INTEGER")},
       {FK("organization_id", "qmv_organizations", "id", "CASCADE"), FK("role_name", "qmv_access_roles", "name"),
        FK("granted_by_user_id", "qmv_users", "id"), FK("revoked_by_user_id", "qmv_users", "id")},
       {}},
      {"qmv_break_glass",
       {C("id", "TEXT", false, none, 1), C("organization_id", "TEXT", NN), C("user_id", "TEXT", NN),
        C("permission_name", "TEXT", NN), C("reason", "TEXT", NN), C("created_at", "INTEGER", NN),
        C("expires_at", "INTEGER", NN)},
       {FK("organization_id", "qmv_organizations", "id", "CASCADE"), FK("user_id", "qmv_users", "id"),
        FK("permission_name", "qmv_access_permissions", "name")},
       {}},
      {"qmv_access_audit_events",
       {C("id", "TEXT", false, none, 1), C("organization_id", "TEXT", NN), C("actor_user_id", "TEXT", NN),
        C("action", "TEXT", NN), C("resource_type", "TEXT", NN), C("resource_id", "TEXT", NN), C("request_id", "TEXT"),
        C("summary", "TEXT", NN), C("created_at", "INTEGER", NN)},
       {FK("organization_id", "qmv_organizations", "id", "CASCADE"), FK("actor_user_id", "qmv_users", "id")},
       {}},
  };
  return tables;
}

// An index as the tests compare it: its table, its key columns in order, and whether it is unique.
struct Index {
  std::string table;
  std::vector<std::string> columns;
  bool unique = false;
  // Defaulted equality lets EXPECT_EQ compare whole maps of indexes.
  bool operator==(const Index&) const = default;
};

// Lets gtest print a mismatching index. {"qmv_organization_invitations", {"id"}, true} prints as
// "qmv_organization_invitations(id,) UNIQUE", each column followed by a comma.
std::ostream& operator<<(std::ostream& os, const Index& i) {
  os << i.table << "(";
  for (const auto& c : i.columns) os << c << ",";
  return os << ")" << (i.unique ? " UNIQUE" : "");
}

// Only indexes made by CREATE INDEX, keyed by name. The comparison with createdIndexes therefore
// leaves out the automatic indexes behind primary keys and UNIQUE constraints.
const std::map<std::string, Index>& expectedIndexes() {
  static const std::map<std::string, Index> indexes = {
      {"qmv_auth_sessions_user", {"qmv_auth_sessions", {"user_id"}}},
      {"qmv_auth_sessions_expiry", {"qmv_auth_sessions", {"expires_at"}}},
      {"qmv_audit_created", {"qmv_audit_events", {"created_at"}}},
      {"qmv_passkey_credentials_user", {"qmv_passkey_credentials", {"user_id", "created_at"}}},
      {"qmv_passkey_enrollment_expiry", {"qmv_passkey_enrollment_tokens", {"expires_at"}}},
      {"qmv_passkey_ceremonies_expiry", {"qmv_passkey_ceremonies", {"expires_at"}}},
      {"qmv_recovery_grants_expiry", {"qmv_recovery_grants", {"expires_at"}}},
      {"qmv_assisted_recovery_grants_expiry", {"qmv_assisted_recovery_grants", {"expires_at"}}},
      {"qmv_account_registrations_expiry", {"qmv_account_registrations", {"expires_at"}}},
      {"qmv_organization_memberships_user", {"qmv_organization_memberships", {"user_id", "organization_id"}}},
      {"qmv_team_members_user", {"qmv_team_members", {"user_id", "team_id"}}},
      {"qmv_organization_invitations_expiry", {"qmv_organization_invitations", {"expires_at"}}},
      {"qmv_access_bindings_scope",
       {"qmv_access_bindings", {"organization_id", "subject_kind", "subject_id", "revoked_at"}}},
      {"qmv_break_glass_active", {"qmv_break_glass", {"organization_id", "user_id", "expires_at"}}},
      {"qmv_access_audit_created", {"qmv_access_audit_events", {"organization_id", "created_at"}}},
      {"qmv_organization_invitations_id", {"qmv_organization_invitations", {"id"}, true}},
  };
  return indexes;
}

// Reads the file's own description through the store's pool. store_, ctx_, path_, exec, count and
// insertUser come from the base fixture.
class SchemaTest : public testing::StoreTest {
 protected:
  // Runs one query on a pooled connection and returns its rows typed as Ts.
  template <class... Ts>
  std::vector<base::sqlite::Row<Ts...>> rows(const std::string& sql) {
    auto r = store_->Pool().WithConn(ctx_, [&](Conn& c) { return c.Query<Ts...>(sql); });
    // A failing query records a non-fatal failure naming the SQL and yields no rows, so the
    // calling test carries on and reports its own mismatches too.
    EXPECT_TRUE(r) << sql << ": " << r.error().Message();
    return r ? *r : std::vector<base::sqlite::Row<Ts...>>{};
  }

  // The table as the file describes it, read on one of the store's connections.
  base::sqlite::testing::Table layoutOf(const std::string& table) {
    // ReadTable gathers the table's columns, foreign keys and indexes in one call.
    auto r = store_->Pool().WithConn(ctx_, [&](Conn& c) -> base::Result<base::sqlite::testing::Table> {
      return base::sqlite::testing::ReadTable(c, table);
    });
    EXPECT_TRUE(r) << table << ": " << r.error().Message();
    // On failure an empty layout comes back, which then differs from any expected table.
    return r ? *r : base::sqlite::testing::Table{};
  }

  // Each of these helpers reads the whole layout again and keeps one part of it.
  std::vector<Column> columnsOf(const std::string& table) { return layoutOf(table).columns; }

  std::set<ForeignKey> foreignKeysOf(const std::string& table) { return layoutOf(table).foreignKeys; }

  // Names of an index's key columns in key order, for comparison with the expected column lists.
  static std::vector<std::string> keyColumns(const base::sqlite::testing::Index& index) {
    std::vector<std::string> out;
    for (const auto& key : index.keys) out.push_back(key.column);
    return out;
  }

  // UNIQUE constraints (not primary keys, not CREATE INDEX) of a table.
  std::set<std::vector<std::string>> uniquesOf(const std::string& table) {
    std::set<std::vector<std::string>> out;
    for (const auto& index : layoutOf(table).indexes) {
      // SQLite's index_list reports origin 'u' for an index behind a UNIQUE constraint, 'pk' for a
      // primary key and 'c' for CREATE INDEX; only 'u' is kept here.
      if (index.origin == "u") out.insert(keyColumns(index));
    }
    return out;
  }

  // Every index made by CREATE INDEX, by name.
  std::map<std::string, Index> createdIndexes() {
    std::map<std::string, Index> out;
    // Walks every table, so an index on an unexpected table is caught as well.
    for (const auto& t : rows<std::string>("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")) {
      for (const auto& index : layoutOf(t).indexes) {
        // Keeps only origin 'c', the CREATE INDEX kind that expectedIndexes lists.
        if (index.origin == "c") out[index.name] = Index{t, keyColumns(index), index.unique};
      }
    }
    return out;
  }

  std::vector<std::string> tableNames() {
    // Every table in the file, sorted by name, for an exact comparison with the expected set.
    return rows<std::string>("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
  }

  // The whole file as text: every schema object and every row of every table.
  std::string dump() {
    std::string out;
    // Sorting by type and name makes two dumps of the same file produce the same text.
    for (auto& [type, name, sql] : rows<std::string, std::string, std::optional<std::string>>(
             "SELECT type,name,sql FROM sqlite_master ORDER BY type,name")) {
      // sql is NULL for automatic indexes and prints as nothing.
      out += type + " " + name + ": " + sql.value_or("") + "\n";
      // Only tables have rows to list.
      if (type != "table") continue;
      std::string values = "quote(rowid)";
      // Builds one expression that joins every column with commas. For qmv_roles it becomes
      // quote(rowid)||','||quote(name)||','||quote(description). quote keeps NULL, text and blobs
      // apart, so any changed value or type alters the text.
      for (const auto& c : columnsOf(name)) values += "||','||quote(" + c.name + ")";
      // Ordered by rowid so the rows print the same way every time.
      for (const auto& row : rows<std::string>("SELECT " + values + " FROM " + name + " ORDER BY rowid")) {
        out += "  " + row + "\n";
      }
    }
    return out;
  }
};

TEST_F(SchemaTest, EveryTableMatchesTheExpectedLayout) {
  std::vector<std::string> want;
  for (const auto& t : expectedTables()) want.push_back(t.name);
  std::sort(want.begin(), want.end());
  // Fails if the file holds a table the layout does not list, or lacks one it does list.
  EXPECT_EQ(tableNames(), want);
  // Pins the expected list at 30 entries, so removing or adding one there also fails.
  EXPECT_EQ(want.size(), 30u);

  for (const auto& t : expectedTables()) {
    // Names the table in every failure reported inside this iteration.
    SCOPED_TRACE(t.name);
    EXPECT_EQ(columnsOf(t.name), t.columns);
    EXPECT_EQ(foreignKeysOf(t.name), t.foreignKeys);
    // On a fresh file these include, for instance, the id UNIQUE of qmv_organization_invitations
    // from its creation statement.
    EXPECT_EQ(uniquesOf(t.name), t.uniques);
  }
}

// Exact map equality: an extra CREATE INDEX fails this just as an absent or altered one does.
TEST_F(SchemaTest, EveryIndexMatchesTheExpectedLayout) { EXPECT_EQ(createdIndexes(), expectedIndexes()); }

TEST_F(SchemaTest, EveryVersionIsRecordedOnce) {
  auto versions = rows<std::int64_t>("SELECT version FROM ferrolin_web_migrations ORDER BY version");
  // A fresh file records every version from 1 to 9 exactly once.
  EXPECT_EQ(versions, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Every recorded time must be at or above this fixed bound, so each version carries the time of
  // the migration that recorded it rather than some small value.
  EXPECT_EQ(count("SELECT count(*) FROM ferrolin_web_migrations WHERE applied_at<1704067200"), 0);
}

TEST_F(SchemaTest, SecondMigrationChangesNothing) {
  // Distinct, recognizable times (version 9 gets 1009) make any rewrite of a recorded version show
  // up in the dump.
  exec("UPDATE ferrolin_web_migrations SET applied_at=1000+version");
  // A user row means the rerun meets data, not only an empty file.
  insertUser({});
  const std::string before = dump();
  ASSERT_TRUE(store_->Migrate(ctx_));
  // Any change to schema text, to a row or to a recorded time would alter the dump.
  EXPECT_EQ(dump(), before);
}

// Another process writes while the operator migrates an up-to-date file. The migration
// reads the schema before it writes; it must wait for the writer's lock within the busy
// time-out like any writer, not fail at once because its read has gone stale.
TEST_F(SchemaTest, MigrationWaitsForAnotherWriterInsteadOfFailingAtOnce) {
  // A second connection outside the store's pool, as another process would have.
  auto other = Conn::Open(path_, base::sqlite::kOpenReadWrite);
  ASSERT_TRUE(other) << other.error().Message();
  // BEGIN IMMEDIATE takes the write lock at once, so the migration cannot get it until COMMIT.
  ASSERT_TRUE(other->Exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(other->Exec("INSERT INTO qmv_roles(name,description) VALUES('writer','holds the lock')"));
  // Runs on its own thread, so this test can release the lock while the migration waits.
  auto migrated = std::async(std::launch::async, [&] { return store_->Migrate(ctx_); });
  // A future already finished at this point means the migration returned instead of waiting for
  // the lock.
  EXPECT_EQ(migrated.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the migration did not wait for the writer";
  // Releasing the lock lets the waiting migration take it and finish.
  ASSERT_TRUE(other->Exec("COMMIT"));
  auto done = migrated.get();
  EXPECT_TRUE(done) << done.error().Message();
  // The other writer's row survives the migration that ran after it.
  EXPECT_EQ(count("SELECT count(*) FROM qmv_roles WHERE name='writer'"), 1);
}

TEST_F(SchemaTest, CheckConstraintsRefuseValuesOutsideTheirSets) {
  // The user and organization give the statements below valid references, so each one is refused
  // by its CHECK alone rather than by a foreign key or NOT NULL.
  insertUser({});
  exec(
      "INSERT INTO qmv_organizations(id,slug,name,personal,created_at,updated_at) VALUES('org-0001','org',"
      "'Org',0,1,1)");
  // One statement per CHECK: the status sets, the 0/1 flags, revision > 0, the membership status,
  // the ceremony kind and the binding subject kind.
  const std::vector<std::string> refused = {
      "UPDATE qmv_users SET status='deleted'",
      "UPDATE qmv_users SET password_change_required=2",
      "UPDATE qmv_users SET registration_pending=-1",
      "UPDATE qmv_organizations SET personal=2",
      "UPDATE qmv_organizations SET status='gone'",
      "UPDATE qmv_organizations SET revision=0",
      "INSERT INTO qmv_organization_memberships VALUES('org-0001','user-0001','pending',1)",
      "INSERT INTO qmv_passkey_ceremonies VALUES(x'01','signup',NULL,'','{}',x'00',1,2)",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one statement over two lines
      "INSERT INTO qmv_access_bindings(id,organization_id,subject_kind,subject_id,role_name,granted_by_user_id,"
      "granted_at) VALUES('bind-0001','org-0001','group','user-0001','owner','user-0001',1)",
  };
  // The role makes the binding's role_name reference valid, leaving subject_kind 'group' as the
  // only value its CHECK refuses.
  exec("INSERT INTO qmv_access_roles VALUES('owner','')");
  for (const auto& sql : refused) {
    // Each statement runs on its own; the UPDATEs touch the single user and organization created
    // above.
    auto r = store_->Pool().WithConn(ctx_, [&](Conn& c) { return c.Exec(sql); });
    ASSERT_FALSE(r) << sql;
    // The check-constraint code tells a CHECK refusal apart from a foreign-key or uniqueness
    // error.
    EXPECT_TRUE(base::sqlite::HasCode(r.error(), base::sqlite::kConstraintCheck)) << sql << ": " << r.error().Message();
  }
}

TEST_F(SchemaTest, DeletingAUserCascadesAndKeepsItsAuditEvents) {
  // A password hash gives the user a credential row for the delete to cascade to.
  insertUser({.passwordHash = "hash"});
  exec("INSERT INTO qmv_auth_sessions VALUES(x'0101',?,1,2,1)", "user-0001");
  // request_id and summary get empty strings; the actor is the user about to be deleted.
  exec("INSERT INTO qmv_audit_events VALUES('audit-0001',?,'auth.test','user',?,'','',1)", "user-0001", "user-0001");
  // Cascades act only when the connection enforces foreign keys, which this test relies on.
  exec("DELETE FROM qmv_users WHERE id='user-0001'");
  EXPECT_EQ(count("SELECT count(*) FROM qmv_password_credentials"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM qmv_auth_sessions"), 0);
  // ON DELETE SET NULL keeps the audit row and clears its actor.
  EXPECT_EQ(count("SELECT count(*) FROM qmv_audit_events WHERE actor_user_id IS NULL"), 1);
}

TEST_F(SchemaTest, OrganizationWithoutUpdateTimeGetsItsCreationTime) {
  // Written with updated_at 0 on an already current file, which is the marker the backfill looks
  // for.
  exec(
      "INSERT INTO qmv_organizations(id,slug,name,personal,created_at,updated_at) VALUES('org-0001','org',"
      "'Org',0,1700000000,0)");
  ASSERT_TRUE(store_->Migrate(ctx_));
  // The rerun copies created_at 1700000000 over the 0; count here reads that one row's updated_at.
  EXPECT_EQ(count("SELECT updated_at FROM qmv_organizations"), 1700000000);
}

// A file written by an older release: the version-4 layout, without the columns later
// versions added, holding rows.
constexpr std::array<std::string_view, 9> kVersion4Layout = {
    "CREATE TABLE ferrolin_web_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)",
    "INSERT INTO ferrolin_web_migrations VALUES(1,1600000001),(2,1600000002),(3,1600000003),(4,1600000004)",
    "CREATE TABLE qmv_users (id TEXT PRIMARY KEY, username TEXT NOT NULL, username_normalized TEXT NOT NULL UNIQUE,"
    " email TEXT NOT NULL, email_normalized TEXT NOT NULL UNIQUE, display_name TEXT NOT NULL,"
    " status TEXT NOT NULL CHECK(status IN ('active','suspended','disabled')), created_at INTEGER NOT NULL,"
    " updated_at INTEGER NOT NULL, last_login_at INTEGER)",
    "CREATE TABLE qmv_password_credentials (user_id TEXT PRIMARY KEY REFERENCES qmv_users(id) ON DELETE CASCADE,"
    " password_hash TEXT NOT NULL, changed_at INTEGER NOT NULL)",
    "CREATE TABLE qmv_organizations (id TEXT PRIMARY KEY, slug TEXT NOT NULL UNIQUE, name TEXT NOT NULL,"
    " personal INTEGER NOT NULL CHECK(personal IN (0,1)), personal_owner_user_id TEXT UNIQUE REFERENCES"
    " qmv_users(id) ON DELETE CASCADE, created_at INTEGER NOT NULL)",
    "CREATE TABLE qmv_teams (id TEXT PRIMARY KEY, organization_id TEXT NOT NULL REFERENCES qmv_organizations(id)"
    " ON DELETE CASCADE, slug TEXT NOT NULL, name TEXT NOT NULL, created_at INTEGER NOT NULL,"
    " UNIQUE(organization_id,slug))",
    "CREATE TABLE qmv_organization_invitations (token_hash BLOB PRIMARY KEY, organization_id TEXT NOT NULL"
    " REFERENCES qmv_organizations(id) ON DELETE CASCADE, email_normalized TEXT NOT NULL, invited_by_user_id TEXT"
    " NOT NULL REFERENCES qmv_users(id), created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, used_at INTEGER)",
    "INSERT INTO qmv_users VALUES('user-0001','Alice','alice','alice@example.test','alice@example.test','Alice',"
    "'active',1600000100,1600000200,NULL)",
    "INSERT INTO qmv_password_credentials VALUES('user-0001','$argon2id$stored',1600000100)",
};
// Rows for the tables whose columns later versions add, run after the layout. The invitation token
// x'ABCDEF0102' later yields the id 'abcdef0102'.
constexpr std::array<std::string_view, 3> kVersion4Rows = {
    "INSERT INTO qmv_organizations VALUES('org-00001','studio','Studio',0,NULL,1600000300)",
    "INSERT INTO qmv_teams VALUES('team-0001','org-00001','crew','Crew',1600000400)",
    "INSERT INTO qmv_organization_invitations VALUES(x'ABCDEF0102',"
    "'org-00001','bob@example.test','user-0001',1600000500,1600000600,NULL)",
};

class UpgradeTest : public SchemaTest {
 protected:
  void SetUp() override {
    // A store opened without migration on a new file, then given the old layout.
    auto opened = Store::OpenWithOptions(path_);
    ASSERT_TRUE(opened) << opened.error().Message();
    // Replaces the fixture's store, so exec, rows and dump all work on this old-layout file.
    store_ = std::move(*opened);
    // Layout first, then rows, since the rows need their tables.
    for (auto sql : kVersion4Layout) exec(sql);
    for (auto sql : kVersion4Rows) exec(sql);
  }
};

TEST_F(UpgradeTest, OldLayoutGainsColumnsDefaultsAndBackfills) {
  // Migrating the version-4 file must succeed and leave it at the current version.
  ASSERT_TRUE(store_->Migrate(ctx_));
  EXPECT_TRUE(store_->RequireCurrentSchema(ctx_));

  // Old user rows read the added flags' default 0.
  EXPECT_EQ((rows<bool, bool>("SELECT password_change_required,registration_pending FROM qmv_users")),
            (std::vector<std::tuple<bool, bool>>{{false, false}}));
  // status and revision come from the added columns' defaults. updated_at went from 0 to
  // created_at 1600000300 through the backfill.
  EXPECT_EQ((rows<std::string, std::int64_t, std::int64_t>("SELECT status,revision,updated_at FROM qmv_organizations")),
            (std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>{{"active", 1, 1600000300}}));
  // Teams take the same path, with created_at 1600000400.
  EXPECT_EQ((rows<std::string, std::int64_t, std::int64_t>("SELECT status,revision,updated_at FROM qmv_teams")),
            (std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>{{"active", 1, 1600000400}}));
  // The invitation gains its id from its token digest and the defaults of the other added columns;
  // revoked_at is NULL.
  EXPECT_EQ((rows<std::string, std::string, std::string, std::optional<std::int64_t>>(
                "SELECT id,direct_role,team_ids_json,revoked_at FROM qmv_organization_invitations")),
            (std::vector<std::tuple<std::string, std::string, std::string, std::optional<std::int64_t>>>{
                {"abcdef0102", "", "[]", std::nullopt}}));

  // Versions already recorded keep their times; the later ones are added.
  auto versions = rows<std::int64_t, std::int64_t>("SELECT version,applied_at FROM ferrolin_web_migrations");
  // Four versions were recorded before and five are added. Rows come back in version order because
  // version is the INTEGER PRIMARY KEY and so the rowid.
  ASSERT_EQ(versions.size(), 9u);
  // Version 4 keeps its old time, 1600000004.
  EXPECT_EQ(versions[3], (std::tuple<std::int64_t, std::int64_t>{4, 1600000004}));
  // Version 5, recorded by this run, carries a time at or above the same bound used for fresh
  // files.
  EXPECT_GE(std::get<1>(versions[4]), 1704067200);

  // Every table and index of the current layout is there; the added columns sit at the
  // ends of their tables.
  EXPECT_EQ(tableNames().size(), 30u);
  // This includes the unique index on the invitations' id, which an upgraded file gets only from
  // the separate CREATE UNIQUE INDEX.
  EXPECT_EQ(createdIndexes(), expectedIndexes());
  const auto users = columnsOf("qmv_users");
  // Twelve columns: the ten of the old layout plus the two added. The added ones sit last, instead
  // of after status as on a fresh file.
  ASSERT_EQ(users.size(), 12u);
  EXPECT_EQ(users[10], C("password_change_required", "INTEGER", NN, "0"));
  EXPECT_EQ(users[11], C("registration_pending", "INTEGER", NN, "0"));

  // The rows stay usable: the user signs in by its old record.
  AuthRepository repo(*store_);
  // Looked up as 'ALICE', though the stored normalized name is 'alice'.
  auto cred = repo.CredentialByIdentifier(ctx_, "ALICE");
  ASSERT_TRUE(cred) << cred.error().Message();
  EXPECT_EQ(cred->PasswordHash, "$argon2id$stored");
  // The added registration_pending column's default 0 reads as not pending.
  EXPECT_FALSE(cred->User.RegistrationPending);
}

TEST_F(UpgradeTest, AddedCheckConstraintsHoldOnUpgradedFile) {
  ASSERT_TRUE(store_->Migrate(ctx_));
  // revision's CHECK, added by ALTER TABLE, holds on this file's existing team row.
  auto r = store_->Pool().WithConn(ctx_, [](Conn& c) { return c.Exec("UPDATE qmv_teams SET revision=0"); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::sqlite::HasCode(r.error(), base::sqlite::kConstraintCheck));
}

TEST_F(UpgradeTest, FailedMigrationLeavesTheFileAsItWas) {
  // The organization backfill comes after every table, index and column addition, so its
  // failure shows that all of them are undone.
  exec(
      "CREATE TRIGGER refuse_backfill BEFORE UPDATE ON qmv_organizations BEGIN "
      "SELECT RAISE(ABORT,'backfill refused'); END");
  // The dump is taken with the trigger in place, so the trigger is part of what must survive
  // unchanged.
  const std::string before = dump();
  auto r = store_->Migrate(ctx_);
  ASSERT_FALSE(r);
  // The trigger's message reaches the caller through Migrate's error.
  EXPECT_NE(r.error().Message().find("backfill refused"), std::string::npos) << r.error().Message();
  // Tables, columns, indexes and rows are all as they were before.
  EXPECT_EQ(dump(), before);
  auto v = store_->CurrentSchema(ctx_);
  ASSERT_TRUE(v);
  // The highest recorded version stays 4, so none of the version rows the run would add was kept.
  EXPECT_EQ(*v, 4);
}

}  // namespace
}  // namespace tavermoss::authsqlite
