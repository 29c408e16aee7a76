// Migrate brings any earlier layout of the identity schema to version 9 in one transaction.
// There are no per-version steps: every run creates what is missing, adds the columns that
// older layouts lack, backfills them and records every version, so the outcome depends only
// on what the file already holds, and a second run changes nothing. Nothing is ever
// dropped. Any failure rolls the whole run back and leaves the file as it was.
#include "web/authsqlite/schema.h"

#include "base/clock/clock.h"
#include "base/sqlite/schema_version.h"
#include "web/authsqlite/checks.h"
#include "web/authsqlite/store.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tavermoss::authsqlite {

namespace {

// The creation statements, in order. Tables whose rows nothing in this system writes (the
// legacy site roles, teams, projects, environments, application services, break-glass
// grants) belong to the schema all the same.
constexpr std::array<std::string_view, 45> kCreate = {
    "CREATE TABLE IF NOT EXISTS ferrolin_web_migrations ("
    "version INTEGER PRIMARY KEY,"
    "applied_at INTEGER NOT NULL)",

    "CREATE TABLE IF NOT EXISTS qmv_users ("
    "id TEXT PRIMARY KEY,"
    "username TEXT NOT NULL,"
    "username_normalized TEXT NOT NULL UNIQUE,"
    "email TEXT NOT NULL,"
    "email_normalized TEXT NOT NULL UNIQUE,"
    "display_name TEXT NOT NULL,"
    "status TEXT NOT NULL CHECK(status IN ('active','suspended','disabled')),"
    "password_change_required INTEGER NOT NULL DEFAULT 0 CHECK(password_change_required IN (0,1)),"
    "registration_pending INTEGER NOT NULL DEFAULT 0 CHECK(registration_pending IN (0,1)),"
    "created_at INTEGER NOT NULL,"
    "updated_at INTEGER NOT NULL,"
    "last_login_at INTEGER)",

    "CREATE TABLE IF NOT EXISTS qmv_password_credentials ("
    "user_id TEXT PRIMARY KEY REFERENCES qmv_users(id) ON DELETE CASCADE,"
    "password_hash TEXT NOT NULL,"
    "changed_at INTEGER NOT NULL)",

    "CREATE TABLE IF NOT EXISTS qmv_roles ("
    "name TEXT PRIMARY KEY,"
    "description TEXT NOT NULL)",

    "CREATE TABLE IF NOT EXISTS qmv_permissions ("
    "name TEXT PRIMARY KEY,"
    "description TEXT NOT NULL)",

    "CREATE TABLE IF NOT EXISTS qmv_role_permissions ("
    "role_name TEXT NOT NULL REFERENCES qmv_roles(name) ON DELETE CASCADE,"
    "permission_name TEXT NOT NULL REFERENCES qmv_permissions(name) ON DELETE CASCADE,"
    "PRIMARY KEY(role_name,permission_name))",

    "CREATE TABLE IF NOT EXISTS qmv_user_roles ("
    "user_id TEXT NOT NULL REFERENCES qmv_users(id) ON DELETE CASCADE,"
    "role_name TEXT NOT NULL REFERENCES qmv_roles(name) ON DELETE CASCADE,"
    "granted_at INTEGER NOT NULL,"
    "PRIMARY KEY(user_id,role_name))",

    "CREATE TABLE IF NOT EXISTS qmv_auth_sessions ("
    "token_hash BLOB PRIMARY KEY,"
    "user_id TEXT NOT NULL REFERENCES qmv_users(id) ON DELETE CASCADE,"
    "created_at INTEGER NOT NULL,"
    "expires_at INTEGER NOT NULL,"
    "last_seen_at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS qmv_auth_sessions_user ON qmv_auth_sessions(user_id)",
    "CREATE INDEX IF NOT EXISTS qmv_auth_sessions_expiry ON qmv_auth_sessions(expires_at)",

    "CREATE TABLE IF NOT EXISTS qmv_audit_events ("
    "id TEXT PRIMARY KEY,"
    "actor_user_id TEXT REFERENCES qmv_users(id) ON DELETE SET NULL,"
    "action TEXT NOT NULL,"
    "resource_type TEXT NOT NULL,"
    "resource_id TEXT NOT NULL,"
    "request_id TEXT,"
    "summary TEXT NOT NULL,"
    "created_at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS qmv_audit_created ON qmv_audit_events(created_at)",

    "CREATE TABLE IF NOT EXISTS qmv_passkey_credentials ("
    "credential_id BLOB PRIMARY KEY,"
    "user_id TEXT NOT NULL REFERENCES qmv_users(id) ON DELETE CASCADE,"
    "label TEXT NOT NULL,"
    "credential_json BLOB NOT NULL,"
    "created_at INTEGER NOT NULL,"
    "last_used_at INTEGER)",
    "CREATE INDEX IF NOT EXISTS qmv_passkey_credentials_user ON qmv_passkey_credentials(user_id,created_at)",

    "CREATE TABLE IF NOT EXISTS qmv_passkey_enrollment_tokens ("
    "token_hash BLOB PRIMARY KEY,"
    "user_id TEXT NOT NULL REFERENCES qmv_users(id) ON DELETE CASCADE,"
    "created_at INTEGER NOT NULL,"
    "expires_at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS qmv_passkey_enrollment_expiry ON qmv_passkey_enrollment_tokens(expires_at)",

    "CREATE TABLE IF NOT EXISTS qmv_passkey_ceremonies ("
    "token_hash BLOB PRIMARY KEY,"
    "kind TEXT NOT NULL CHECK(kind IN ('registration','login','approval')),"
    "user_id TEXT REFERENCES qmv_users(id) ON DELETE CASCADE,"
    "label TEXT NOT NULL,"
    "session_json BLOB NOT NULL,"
    "binding_hash BLOB NOT NULL,"
    "created_at INTEGER NOT NULL,"
    "expires_at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS qmv_passkey_ceremonies_expiry ON qmv_passkey_ceremonies(expires_at)",

    "CREATE TABLE IF NOT EXISTS qmv_recovery_codes ("
    "user_id TEXT NOT NULL REFERENCES qmv_users(id) ON DELETE CASCADE,"
    "code_hash BLOB NOT NULL,"
    "created_at INTEGER NOT NULL,"
    "used_at INTEGER,"
    "PRIMARY KEY(user_id,code_hash))",

    "CREATE TABLE IF NOT EXISTS qmv_recovery_grants ("
    "token_hash BLOB PRIMARY KEY,"
    "user_id TEXT NOT NULL REFERENCES qmv_users(id) ON DELETE CASCADE,"
    "created_at INTEGER NOT NULL,"
    "expires_at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS qmv_recovery_grants_expiry ON qmv_recovery_grants(expires_at)",

    "CREATE TABLE IF NOT EXISTS qmv_assisted_recovery_grants ("
    "token_hash BLOB PRIMARY KEY,"
    "user_id TEXT NOT NULL REFERENCES qmv_users(id) ON DELETE CASCADE,"
    "organization_id TEXT NOT NULL REFERENCES qmv_organizations(id) ON DELETE CASCADE,"
    "issued_by_user_id TEXT NOT NULL REFERENCES qmv_users(id),"
    "created_at INTEGER NOT NULL,"
    "expires_at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS qmv_assisted_recovery_grants_expiry ON qmv_assisted_recovery_grants(expires_at)",

    "CREATE TABLE IF NOT EXISTS qmv_account_registrations ("
    "token_hash BLOB PRIMARY KEY,"
    "user_id TEXT NOT NULL UNIQUE REFERENCES qmv_users(id) ON DELETE CASCADE,"
    "created_at INTEGER NOT NULL,"
    "expires_at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS qmv_account_registrations_expiry ON qmv_account_registrations(expires_at)",

    "CREATE TABLE IF NOT EXISTS qmv_organizations ("
    "id TEXT PRIMARY KEY,"
    "slug TEXT NOT NULL UNIQUE,"
    "name TEXT NOT NULL,"
    "personal INTEGER NOT NULL CHECK(personal IN (0,1)),"
    "personal_owner_user_id TEXT UNIQUE REFERENCES qmv_users(id) ON DELETE CASCADE,"
    "status TEXT NOT NULL DEFAULT 'active' CHECK(status IN ('active','archived')),"
    "revision INTEGER NOT NULL DEFAULT 1 CHECK(revision > 0),"
    "created_at INTEGER NOT NULL,"
    "updated_at INTEGER NOT NULL)",

    "CREATE TABLE IF NOT EXISTS qmv_organization_memberships ("
    "organization_id TEXT NOT NULL REFERENCES qmv_organizations(id) ON DELETE CASCADE,"
    "user_id TEXT NOT NULL REFERENCES qmv_users(id) ON DELETE CASCADE,"
    "status TEXT NOT NULL CHECK(status IN ('active','suspended')),"
    "joined_at INTEGER NOT NULL,"
    "PRIMARY KEY(organization_id,user_id))",
    "CREATE INDEX IF NOT EXISTS qmv_organization_memberships_user ON qmv_organization_memberships(user_id,organization_id)",

    "CREATE TABLE IF NOT EXISTS qmv_teams ("
    "id TEXT PRIMARY KEY,"
    "organization_id TEXT NOT NULL REFERENCES qmv_organizations(id) ON DELETE CASCADE,"
    "slug TEXT NOT NULL,"
    "name TEXT NOT NULL,"
    "status TEXT NOT NULL DEFAULT 'active' CHECK(status IN ('active','archived')),"
    "revision INTEGER NOT NULL DEFAULT 1 CHECK(revision > 0),"
    "created_at INTEGER NOT NULL,"
    "updated_at INTEGER NOT NULL,"
    "UNIQUE(organization_id,slug))",

    "CREATE TABLE IF NOT EXISTS qmv_team_members ("
    "team_id TEXT NOT NULL REFERENCES qmv_teams(id) ON DELETE CASCADE,"
    "user_id TEXT NOT NULL REFERENCES qmv_users(id) ON DELETE CASCADE,"
    "joined_at INTEGER NOT NULL,"
    "PRIMARY KEY(team_id,user_id))",
    "CREATE INDEX IF NOT EXISTS qmv_team_members_user ON qmv_team_members(user_id,team_id)",

    "CREATE TABLE IF NOT EXISTS qmv_projects ("
    "id TEXT PRIMARY KEY,"
    "organization_id TEXT NOT NULL REFERENCES qmv_organizations(id) ON DELETE CASCADE,"
    "slug TEXT NOT NULL,"
    "name TEXT NOT NULL,"
    "created_at INTEGER NOT NULL,"
    "UNIQUE(organization_id,slug))",

    "CREATE TABLE IF NOT EXISTS qmv_environments ("
    "id TEXT PRIMARY KEY,"
    "organization_id TEXT NOT NULL REFERENCES qmv_organizations(id) ON DELETE CASCADE,"
    "project_id TEXT NOT NULL REFERENCES qmv_projects(id) ON DELETE CASCADE,"
    "slug TEXT NOT NULL,"
    "name TEXT NOT NULL,"
    "created_at INTEGER NOT NULL,"
    "UNIQUE(project_id,slug))",

    "CREATE TABLE IF NOT EXISTS qmv_application_services ("
    "id TEXT PRIMARY KEY,"
    "organization_id TEXT NOT NULL REFERENCES qmv_organizations(id) ON DELETE CASCADE,"
    "project_id TEXT NOT NULL REFERENCES qmv_projects(id) ON DELETE CASCADE,"
    "environment_id TEXT NOT NULL REFERENCES qmv_environments(id) ON DELETE CASCADE,"
    "slug TEXT NOT NULL,"
    "name TEXT NOT NULL,"
    "created_at INTEGER NOT NULL,"
    "UNIQUE(environment_id,slug))",

    "CREATE TABLE IF NOT EXISTS qmv_organization_invitations ("
    "token_hash BLOB PRIMARY KEY,"
    "id TEXT NOT NULL UNIQUE,"
    "organization_id TEXT NOT NULL REFERENCES qmv_organizations(id) ON DELETE CASCADE,"
    "email_normalized TEXT NOT NULL,"
    "invited_by_user_id TEXT NOT NULL REFERENCES qmv_users(id),"
    "direct_role TEXT NOT NULL DEFAULT '',"
    "team_ids_json BLOB NOT NULL DEFAULT '[]',"
    "created_at INTEGER NOT NULL,"
    "expires_at INTEGER NOT NULL,"
    "used_at INTEGER,"
    "revoked_at INTEGER)",
    "CREATE INDEX IF NOT EXISTS qmv_organization_invitations_expiry ON qmv_organization_invitations(expires_at)",

    "CREATE TABLE IF NOT EXISTS qmv_access_roles ("
    "name TEXT PRIMARY KEY,"
    "description TEXT NOT NULL)",

    "CREATE TABLE IF NOT EXISTS qmv_access_permissions ("
    "name TEXT PRIMARY KEY,"
    "description TEXT NOT NULL)",

    "CREATE TABLE IF NOT EXISTS qmv_access_role_permissions ("
    "role_name TEXT NOT NULL REFERENCES qmv_access_roles(name) ON DELETE CASCADE,"
    "permission_name TEXT NOT NULL REFERENCES qmv_access_permissions(name) ON DELETE CASCADE,"
    "PRIMARY KEY(role_name,permission_name))",

    "CREATE TABLE IF NOT EXISTS qmv_access_bindings ("
    "id TEXT PRIMARY KEY,"
    "organization_id TEXT NOT NULL REFERENCES qmv_organizations(id) ON DELETE CASCADE,"
    "subject_kind TEXT NOT NULL CHECK(subject_kind IN ('user','team')),"
    "subject_id TEXT NOT NULL,"
    "role_name TEXT NOT NULL REFERENCES qmv_access_roles(name),"
    "project_id TEXT,"
    "environment_id TEXT,"
    "service_id TEXT,"
    "granted_by_user_id TEXT NOT NULL REFERENCES qmv_users(id),"
    "granted_at INTEGER NOT NULL,"
    "revoked_by_user_id TEXT REFERENCES qmv_users(id),"
    "revoked_at INTEGER)",
    "CREATE INDEX IF NOT EXISTS qmv_access_bindings_scope ON "
    "qmv_access_bindings(organization_id,subject_kind,subject_id,revoked_at)",

    "CREATE TABLE IF NOT EXISTS qmv_break_glass ("
    "id TEXT PRIMARY KEY,"
    "organization_id TEXT NOT NULL REFERENCES qmv_organizations(id) ON DELETE CASCADE,"
    "user_id TEXT NOT NULL REFERENCES qmv_users(id),"
    "permission_name TEXT NOT NULL REFERENCES qmv_access_permissions(name),"
    "reason TEXT NOT NULL,"
    "created_at INTEGER NOT NULL,"
    "expires_at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS qmv_break_glass_active ON qmv_break_glass(organization_id,user_id,expires_at)",

    "CREATE TABLE IF NOT EXISTS qmv_access_audit_events ("
    "id TEXT PRIMARY KEY,"
    "organization_id TEXT NOT NULL REFERENCES qmv_organizations(id) ON DELETE CASCADE,"
    "actor_user_id TEXT NOT NULL REFERENCES qmv_users(id),"
    "action TEXT NOT NULL,"
    "resource_type TEXT NOT NULL,"
    "resource_id TEXT NOT NULL,"
    "request_id TEXT,"
    "summary TEXT NOT NULL,"
    "created_at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS qmv_access_audit_created ON qmv_access_audit_events(organization_id,created_at)",
};

// One column addition: Migrate splices table, column and definition into "ALTER TABLE <table> ADD
// COLUMN <column> <definition>", so definition is raw SQL text. SQLite's ADD COLUMN refuses a NOT
// NULL column without a non-null default, and it refuses any UNIQUE or PRIMARY KEY clause. That is
// why every NOT NULL entry below carries a DEFAULT. It is also why the invitation id is added as
// plain TEXT and gets its uniqueness later, from a separate index.
struct AddedColumn {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};

// Columns that earlier layouts lack, added in this order with these definitions. An
// added column goes to the end of its table and keeps its default in every existing row.
constexpr std::array<AddedColumn, 12> kAddedColumns = {{
    {"qmv_users", "password_change_required", "INTEGER NOT NULL DEFAULT 0 CHECK(password_change_required IN (0,1))"},
    {"qmv_users", "registration_pending", "INTEGER NOT NULL DEFAULT 0 CHECK(registration_pending IN (0,1))"},
    {"qmv_organizations", "status", "TEXT NOT NULL DEFAULT 'active' CHECK(status IN ('active','archived'))"},
    {"qmv_organizations", "revision", "INTEGER NOT NULL DEFAULT 1 CHECK(revision > 0)"},
    {"qmv_organizations", "updated_at", "INTEGER NOT NULL DEFAULT 0"},
    {"qmv_teams", "status", "TEXT NOT NULL DEFAULT 'active' CHECK(status IN ('active','archived'))"},
    {"qmv_teams", "revision", "INTEGER NOT NULL DEFAULT 1 CHECK(revision > 0)"},
    {"qmv_teams", "updated_at", "INTEGER NOT NULL DEFAULT 0"},
    {"qmv_organization_invitations", "id", "TEXT"},
    {"qmv_organization_invitations", "revoked_at", "INTEGER"},
    {"qmv_organization_invitations", "direct_role", "TEXT NOT NULL DEFAULT ''"},
    {"qmv_organization_invitations", "team_ids_json", "BLOB NOT NULL DEFAULT '[]'"},
}};

// These run after every column addition, since they write columns those additions supply. Each
// WHERE clause picks only rows still holding the value an added column starts with, so a second
// run finds nothing to change. updated_at is added with DEFAULT 0, which marks rows that need
// their creation time copied in; a row given 0 explicitly is treated the same way. The invitation
// backfill turns token_hash x'ABCDEF0102' into id 'abcdef0102'.
constexpr std::array<std::string_view, 3> kBackfills = {
    "UPDATE qmv_organizations SET updated_at=created_at WHERE updated_at=0",
    "UPDATE qmv_teams SET updated_at=created_at WHERE updated_at=0",
    // An invitation from before identifiers existed is named by its token digest.
    "UPDATE qmv_organization_invitations SET id=lower(hex(token_hash)) WHERE id IS NULL",
};

// Created after the backfill, which is what gives every invitation an identifier.
constexpr std::string_view kInvitationIDIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS qmv_organization_invitations_id ON qmv_organization_invitations(id)";

}  // namespace

base::Result<bool> sqliteColumnExists(base::sqlite::Tx& tx, std::string_view table, std::string_view column) {
  // Built from fixed table names only; PRAGMA arguments cannot be bound.
  const std::string sql = "PRAGMA table_info(" + std::string(table) + ")";
  // The extra parentheses keep the commas of the template argument list from splitting the macro's
  // argument. TM_TRY returns any query error to the caller instead of treating it as an absent
  // column.
  auto rows = TM_TRY(
      (tx.Query<std::int64_t, std::string, std::string, std::int64_t, std::optional<std::string>, std::int64_t>(sql)));
  for (const auto& row : rows) {
    // Only element 1, the column name, is compared, byte for byte with the requested name; the
    // first match ends the scan.
    if (std::get<1>(row) == column) return true;
  }
  return false;
}

// Runs the whole upgrade as one callback inside WithTransaction. Each step is wrapped in TM_TRY,
// so the first failing statement returns its error from the callback and nothing after it runs.
// The failure test in schema_test.cpp shows the file unchanged afterwards, its recorded version
// still 4. The callback captures nothing: it uses only the constant tables in this file and the
// transaction handed to it.
base::Result<void> Store::Migrate(const base::Context& ctx) {
  // Immediate, unlike the store's other transactions: the migration reads the schema (an
  // existing table's creation and the column probes only read) before its first write, and
  // a read snapshot that another connection's commit has made stale cannot take the write
  // lock later; SQLite then fails at once instead of waiting out the busy time-out.
  return pool_.WithTransaction(ctx, base::sqlite::Begin::Immediate, [](base::sqlite::Tx& tx) -> base::Result<void> {
    // Creation comes first because every later step touches these tables. IF NOT EXISTS makes each
    // statement a no-op for an object already present, and SQLite does not compare an existing
    // table with the statement. An older table therefore keeps its older columns here, and the
    // additions that follow bring it up to date. A fresh file gets every column, in declared
    // order, from these statements alone.
    for (std::string_view stmt : kCreate) TM_TRY(tx.Exec(stmt));
    // Runs in array order, so when a table gains several columns they are appended in that order.
    // The upgrade test expects password_change_required and then registration_pending as the last
    // two columns of an upgraded qmv_users.
    for (const AddedColumn& add : kAddedColumns) {
      // SQLite has no ADD COLUMN IF NOT EXISTS, so this probe is what lets a rerun, or a fresh
      // file whose table already has the column, skip the addition. Without it, ALTER TABLE would
      // fail with a duplicate column and roll back the whole run.
      if (TM_TRY(sqliteColumnExists(tx, add.table, add.column))) continue;
      // The statement is concatenated from the constant entries above; no outside value reaches
      // it. Each existing row reads the column's DEFAULT, so an old organization appears with
      // status 'active', revision 1 and updated_at 0 until the backfill.
      TM_TRY(tx.Exec("ALTER TABLE " + std::string(add.table) + " ADD COLUMN " + std::string(add.column) + " " +
                     std::string(add.definition)));
    }
    // Each backfill matches only rows still holding its marker value, so on a file already
    // migrated they update nothing. The second-migration test checks this through a dump of every
    // row.
    for (std::string_view stmt : kBackfills) TM_TRY(tx.Exec(stmt));
    // token_hash is the primary key, so distinct tokens give distinct hex strings and the unique
    // index builds over the backfilled ids. On a fresh file, id already carries its own UNIQUE
    // constraint, and this index exists alongside the automatic one.
    TM_TRY(tx.Exec(kInvitationIDIndex));
    // A version already recorded keeps the time it was first recorded at.
    return base::sqlite::RecordSchemaVersions(tx, kVersionTable, kCurrentSchemaVersion,
                                              unixSeconds(base::SystemClock::Default().Now()));
  });
}

}  // namespace tavermoss::authsqlite
