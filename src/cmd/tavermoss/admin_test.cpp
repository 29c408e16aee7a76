// The operator commands in-process: migrate over a real file (its result checked through
// SQLite's own description of the file against the layout written out below, kept apart
// from the statements that create it) and the sealing-key file.
#include "cmd/tavermoss/run.h"

#include "cmd/tavermoss/test_support.h"
#include "internal/platform/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace tavermoss {
namespace {

using platform::testing::Database;
using platform::testing::TempDir;
namespace fs = std::filesystem;

// Every table of the three schemas with its columns in order.
const std::map<std::string, std::vector<std::string>>& expectedTables() {
  // The map is compared whole against what layoutOf reads back, so every table must be listed with
  // its columns in declared (cid) order. Adding, renaming or reordering a column in any migration
  // must be mirrored here. It is built once as a function-local static and handed out by
  // reference.
  static const std::map<std::string, std::vector<std::string>> tables = {
      {"commerce_audit_events",
       {"id", "organization_id", "actor_user_id", "action", "resource_type", "resource_id", "summary", "created_at"}},
      {"commerce_customers",
       {"organization_id", "created_by_user_id", "stripe_customer_id", "created_at", "updated_at"}},
      {"commerce_inventory", {"stock_id", "on_hand", "reserved", "updated_at"}},
      {"commerce_migrations", {"version", "applied_at"}},
      {"commerce_orders",
       {"id", "organization_id", "user_id", "status", "stripe_checkout_id", "stripe_payment_intent_id",
        "stripe_subscription_id", "document", "created_at", "updated_at"}},
      {"commerce_prices", {"id", "product_id", "variant_id", "active", "document", "created_at"}},
      {"commerce_products", {"id", "slug", "status", "revision", "document", "created_at", "updated_at"}},
      {"commerce_refunds",
       {"id", "order_id", "requested_by_user_id", "status", "stripe_refund_id", "payment_intent_id", "amount",
        "currency", "reason", "document", "created_at", "updated_at"}},
      {"commerce_reservations",
       {"id", "order_id", "stock_id", "quantity", "created_at", "expires_at", "committed_at", "released_at"}},
      {"commerce_settings", {"name", "value", "revision", "updated_by_user_id", "updated_at"}},
      {"commerce_stripe_events",
       {"id", "event_type", "object_id", "payload", "received_at", "processed_at", "failure"}},
      {"commerce_subscriptions",
       {"id", "organization_id", "stripe_customer_id", "status", "current_period_end", "document", "created_at",
        "updated_at"}},
      {"commerce_variants", {"id", "product_id", "status", "revision", "document", "created_at", "updated_at"}},
      {"commerce_worker_leases", {"name", "holder", "expires_at"}},
      {"ferrolin_app_migrations", {"version", "applied_at"}},
      {"ferrolin_audit_events",
       {"id", "organization_id", "actor_user_id", "action", "resource_type", "resource_id", "summary", "created_at"}},
      {"ferrolin_content", {"id", "kind", "canonical_slug", "current_revision", "state", "created_at", "updated_at"}},
      {"ferrolin_content_revisions",
       {"content_id", "revision", "slug", "title", "summary", "markdown", "metadata_json", "state", "author_user_id",
        "publisher_user_id", "created_at", "published_at"}},
      {"ferrolin_editing_keys",
       {"id", "organization_id", "user_id", "label", "scopes_json", "digest", "created_at", "expires_at",
        "revoked_at"}},
      {"ferrolin_media_objects",
       {"object_key", "kind", "media_type", "size", "original_name", "width", "height", "created_by_user_id",
        "created_at"}},
      {"ferrolin_media_references", {"content_id", "revision", "object_key", "created_at"}},
      {"ferrolin_policy_acceptances",
       {"organization_id", "user_id", "policy_kind", "policy_revision", "order_id", "accepted_at"}},
      {"ferrolin_sealed_settings", {"name", "nonce", "ciphertext", "revision", "updated_by_user_id", "updated_at"}},
      {"ferrolin_slug_history", {"kind", "slug", "content_id", "replaced_at"}},
      {"ferrolin_stripe_customers", {"organization_id", "stripe_customer_id", "created_at", "updated_at"}},
      {"ferrolin_web_migrations", {"version", "applied_at"}},
      {"qmv_access_audit_events",
       {"id", "organization_id", "actor_user_id", "action", "resource_type", "resource_id", "request_id", "summary",
        "created_at"}},
      {"qmv_access_bindings",
       {"id", "organization_id", "subject_kind", "subject_id", "role_name", "project_id", "environment_id",
        "service_id", "granted_by_user_id", "granted_at", "revoked_by_user_id", "revoked_at"}},
      {"qmv_access_permissions", {"name", "description"}},
      {"qmv_access_role_permissions", {"role_name", "permission_name"}},
      {"qmv_access_roles", {"name", "description"}},
      {"qmv_account_registrations", {"token_hash", "user_id", "created_at", "expires_at"}},
      {"qmv_application_services",
       {"id", "organization_id", "project_id", "environment_id", "slug", "name", "created_at"}},
      {"qmv_assisted_recovery_grants",
       {"token_hash", "user_id", "organization_id", "issued_by_user_id", "created_at", "expires_at"}},
      {"qmv_audit_events",
       {"id", "actor_user_id", "action", "resource_type", "resource_id", "request_id", "summary", "created_at"}},
      {"qmv_auth_sessions", {"token_hash", "user_id", "created_at", "expires_at", "last_seen_at"}},
      {"qmv_break_glass",
       {"id", "organization_id", "user_id", "permission_name", "reason", "created_at", "expires_at"}},
      {"qmv_environments", {"id", "organization_id", "project_id", "slug", "name", "created_at"}},
      {"qmv_organization_invitations",
       {"token_hash", "id", "organization_id", "email_normalized", "invited_by_user_id", "direct_role", "team_ids_json",
        "created_at", "expires_at", "used_at", "revoked_at"}},
      {"qmv_organization_memberships", {"organization_id", "user_id", "status", "joined_at"}},
      {"qmv_organizations",
       {"id", "slug", "name", "personal", "personal_owner_user_id", "status", "revision", "created_at", "updated_at"}},
      {"qmv_passkey_ceremonies",
       {"token_hash", "kind", "user_id", "label", "session_json", "binding_hash", "created_at", "expires_at"}},
      {"qmv_passkey_credentials",
       {"credential_id", "user_id", "label", "credential_json", "created_at", "last_used_at"}},
      {"qmv_passkey_enrollment_tokens", {"token_hash", "user_id", "created_at", "expires_at"}},
      {"qmv_password_credentials", {"user_id", "password_hash", "changed_at"}},
      {"qmv_permissions", {"name", "description"}},
      {"qmv_projects", {"id", "organization_id", "slug", "name", "created_at"}},
      {"qmv_recovery_codes", {"user_id", "code_hash", "created_at", "used_at"}},
      {"qmv_recovery_grants", {"token_hash", "user_id", "created_at", "expires_at"}},
      {"qmv_role_permissions", {"role_name", "permission_name"}},
      {"qmv_roles", {"name", "description"}},
      {"qmv_team_members", {"team_id", "user_id", "joined_at"}},
      {"qmv_teams", {"id", "organization_id", "slug", "name", "status", "revision", "created_at", "updated_at"}},
      {"qmv_user_roles", {"user_id", "role_name", "granted_at"}},
      {"qmv_users",
       {"id", "username", "username_normalized", "email", "email_normalized", "display_name", "status",
        "password_change_required", "registration_pending", "created_at", "updated_at", "last_login_at"}},
  };
  // RunningItAgainChangesNothing also walks this map and builds a query from each table's first
  // column, so no column list here may be empty.
  return tables;
}

// The named indexes of the three schemas.
const std::set<std::string>& expectedIndexes() {
  // Only indexes created by name belong here: layoutOf drops the sqlite_autoindex ones SQLite
  // makes for PRIMARY KEY and UNIQUE constraints.
  static const std::set<std::string> indexes = {"commerce_audit_organization_created",
                                                "commerce_orders_organization",
                                                "commerce_orders_user",
                                                "commerce_prices_product",
                                                "commerce_refunds_order_created",
                                                "commerce_refunds_status_updated",
                                                "commerce_reservations_expiry",
                                                "commerce_stripe_events_pending",
                                                "commerce_subscriptions_organization",
                                                "commerce_subscriptions_status_period",
                                                "commerce_variants_product",
                                                "ferrolin_audit_created",
                                                "ferrolin_content_revision_state",
                                                "ferrolin_editing_keys_owner",
                                                "ferrolin_media_created",
                                                "qmv_access_audit_created",
                                                "qmv_access_bindings_scope",
                                                "qmv_account_registrations_expiry",
                                                "qmv_assisted_recovery_grants_expiry",
                                                "qmv_audit_created",
                                                "qmv_auth_sessions_expiry",
                                                "qmv_auth_sessions_user",
                                                "qmv_break_glass_active",
                                                "qmv_organization_invitations_expiry",
                                                "qmv_organization_invitations_id",
                                                "qmv_organization_memberships_user",
                                                "qmv_passkey_ceremonies_expiry",
                                                "qmv_passkey_credentials_user",
                                                "qmv_passkey_enrollment_expiry",
                                                "qmv_recovery_grants_expiry",
                                                "qmv_team_members_user"};
  return indexes;
}

// Masks with 07777 so only the permission, setuid, setgid and sticky bits remain, letting a
// regular file with owner read and write compare equal to 0600. A failed stat is recorded, and the
// zero-initialized struct then yields mode 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  // EXPECT rather than ASSERT, since gtest's fatal assertions only work in functions returning
  // void.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs the admin entry point in-process with a fake environment and captured standard output,
// instead of starting the binary.
struct AdminHarness {
  // std::less<> makes lookups transparent, so getenv's string_view name is found without building
  // a std::string.
  std::map<std::string, std::string, std::less<>> env;
  std::string out;

  // Each call builds a fresh Process whose lambdas capture this harness. Changes to env between
  // calls are seen, and output from successive runs piles up in out until a test clears it.
  base::Result<void> run(const std::vector<std::string>& args) {
    Process p;
    p.getenv = [this](std::string_view name) {
      auto it = env.find(name);
      // An unset variable reads as an empty string, so through this getenv an unset setting and an
      // empty one look the same.
      return it == env.end() ? std::string() : it->second;
    };
    p.writeStdout = [this](std::string_view text) { out += text; };
    return runAdmin(args, p);
  }
};

// The layout SQLite reports for the file: tables with their columns, named indexes.
struct Layout {
  // Keyed by table name, each with its column names in cid order, so it compares directly with
  // expectedTables().
  std::map<std::string, std::vector<std::string>> tables;
  std::set<std::string> indexes;
};

Layout layoutOf(const std::string& path) {
  Layout layout;
  Database db(path);
  const std::string tables = db.one<std::string>(
                                   "SELECT group_concat(name, ' ') FROM "
                                   "(SELECT name FROM sqlite_master WHERE type='table' ORDER BY name)")
                                 .value_or("");
  std::size_t start = 0;
  // Walks the joined names from one space to the next. For "ab cd" the first pass finds end=2 and
  // takes "ab", then start=3. The second finds no space, uses end=5 and takes "cd", and start=6
  // stops the loop.
  while (start < tables.size()) {
    std::size_t end = tables.find(' ', start);
    if (end == std::string::npos) end = tables.size();
    const std::string table = tables.substr(start, end - start);
    const std::string columns =
        db.one<std::string>("SELECT group_concat(name, ' ') FROM (SELECT name FROM pragma_table_info(?) ORDER BY cid)",
                            table)
            .value_or("");
    // operator[] inserts the table even before any column is read, so a table reporting no columns
    // still appears, with an empty list.
    auto& list = layout.tables[table];
    // Same split as for the table names. Columns were concatenated in cid order, so the vector
    // keeps the declared column order.
    for (std::size_t s = 0; s < columns.size();) {
      std::size_t e = columns.find(' ', s);
      if (e == std::string::npos) e = columns.size();
      list.push_back(columns.substr(s, e - s));
      s = e + 1;
    }
    start = end + 1;
  }
  // No ORDER BY is needed here, since the names go into a std::set.
  const std::string indexes = db.one<std::string>(
                                    "SELECT group_concat(name, ' ') FROM sqlite_master "
                                    "WHERE type='index' AND name NOT LIKE 'sqlite_autoindex%'")
                                  .value_or("");
  for (std::size_t s = 0; s < indexes.size();) {
    std::size_t e = indexes.find(' ', s);
    if (e == std::string::npos) e = indexes.size();
    layout.indexes.insert(indexes.substr(s, e - s));
    s = e + 1;
  }
  return layout;
}

// Every test gets a new temporary directory. The database and media paths lie under a "var" folder
// that SetUp does not create, so each test decides whether that parent exists.
class MigrateCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { h_.env = {{"TAVERMOSS_DATABASE_PATH", db_}, {"TAVERMOSS_MEDIA_PATH", media_}}; }
  TempDir dir_;
  // These initializers use dir_, which works only because dir_ is declared above them and members
  // initialize in declaration order.
  std::string db_ = dir_ / "var/tavermoss.db";
  std::string media_ = dir_ / "var/media";
  AdminHarness h_;
};

// Covers a whole first run: the one summary line, mode 0600 on the database, the media directory,
// the schema against the expected layout, WAL mode, each schema's migration versions and the
// seeded access catalog.
TEST_F(MigrateCommandTest, CreatesAPrivateWALFileWithTheThreeSchemasAndTheCatalog) {
  // Only the database's parent is made here; the media directory must come from migrate itself, as
  // the is_directory check below confirms.
  fs::create_directory(dir_ / "var");
  auto r = h_.run({"migrate"});
  ASSERT_TRUE(r) << r.error().Message();
  // The counts in this line must agree with the version rows checked further down.
  EXPECT_EQ(h_.out, "tavermoss schemas migrated: web=9 app=6 commerce=5\n");
  EXPECT_EQ(modeOf(db_), 0600u);
  EXPECT_TRUE(fs::is_directory(media_));

  const Layout layout = layoutOf(db_);
  EXPECT_EQ(layout.tables, expectedTables());
  EXPECT_EQ(layout.indexes, expectedIndexes());
  Database db(db_);
  // A fresh connection still reports "wal" because SQLite keeps WAL journal mode in the file, so
  // this shows migrate set it on the file itself.
  EXPECT_EQ(db.one<std::string>("PRAGMA journal_mode"), "wal");
  // group_concat with its default comma separator turns the ordered versions into "1,2,...,9". A
  // missing or duplicated version changes the string.
  EXPECT_EQ(db.one<std::string>("SELECT group_concat(version) FROM (SELECT version FROM ferrolin_web_migrations "
                                "ORDER BY version)"),
            "1,2,3,4,5,6,7,8,9");
  EXPECT_EQ(db.one<std::string>("SELECT group_concat(version) FROM (SELECT version FROM ferrolin_app_migrations "
                                "ORDER BY version)"),
            "1,2,3,4,5,6");
  EXPECT_EQ(db.one<std::string>("SELECT group_concat(version) FROM (SELECT version FROM commerce_migrations "
                                "ORDER BY version)"),
            "1,2,3,4,5");
  // The seeded role names, alphabetically.
  EXPECT_EQ(db.one<std::string>("SELECT group_concat(name) FROM (SELECT name FROM qmv_access_roles ORDER BY name)"),
            "author,customer-support,fulfillment,owner,publisher,site-admin,store-manager");
  EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM qmv_access_permissions"), 11);
  // 11 for the owner, 5 + 2 + 3 + 6 + 2 + 2 for the others.
  EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM qmv_access_role_permissions"), 31);
}

// Snapshots contents and schema after the first migrate and compares them after a second run. A
// re-inserted seed row, altered CREATE text or rewritten web migration timestamp shows up as a
// difference.
TEST_F(MigrateCommandTest, RunningItAgainChangesNothing) {
  fs::create_directory(dir_ / "var");
  ASSERT_TRUE(h_.run({"migrate"}));
  // Builds one line per expected table, then the stored SQL of every schema object, then the web
  // migration versions with their applied_at stamps.
  const auto dump = [&] {
    Database db(db_);
    std::string all;
    for (const auto& [table, columns] : expectedTables()) {
      // Each row gives its quoted first-column value joined by "|" to the table's row count,
      // sorted, with rows joined by ";". quote keeps NULL apart from an empty string. ifnull turns
      // an empty table into "", and "?" appears only if no value comes back at all.
      all += table + ":" +
             db.one<std::string>("SELECT ifnull(group_concat(r, ';'), '') FROM (SELECT quote(" + columns.front() +
                                 ")||'|'||(SELECT count(*) FROM " + table + ") AS r FROM " + table + " ORDER BY 1)")
                 .value_or("?") +
             "\n";
    }
    // sqlite_master holds each CREATE statement as stored, so any object the second run re-creates
    // or alters changes this text.
    all += db.one<std::string>(
                 "SELECT group_concat(sql, char(10)) FROM "
                 "(SELECT sql FROM sqlite_master ORDER BY type, name)")
               .value_or("");
    all +=
        db.one<std::string>("SELECT group_concat(version||'@'||applied_at) FROM ferrolin_web_migrations").value_or("");
    return all;
  };
  const std::string before = dump();
  // Clears the first run's line, so the check below sees only the second run's output.
  h_.out.clear();
  ASSERT_TRUE(h_.run({"migrate", "-version"}));  // the version switch is accepted and ignored
  EXPECT_EQ(h_.out, "tavermoss schemas migrated: web=9 app=6 commerce=5\n");
  EXPECT_EQ(dump(), before);
}

// Each case must fail before anything is written: the message starts with the given prefix and
// nothing is printed. The last case is a valid configuration whose database parent is missing, so
// its failure comes from opening the store.
TEST_F(MigrateCommandTest, ConfigurationErrorsComeFirstAndStoreErrorsAreReturnedUnchanged) {
  const struct {
    std::map<std::string, std::string, std::less<>> env;
    std::vector<std::string> args;
    std::string wantPrefix;
  } cases[] = {
      {{{"TAVERMOSS_SHUTDOWN_TIMEOUT", "forever"}}, {"migrate"}, "config: TAVERMOSS_SHUTDOWN_TIMEOUT: "},
      {{}, {"migrate", "extra"}, R"(config: unexpected positional arguments: ["extra"])"},
      {{}, {"migrate", "-database", "relative.db"}, "config: database path must be clean and absolute"},
      {{}, {"migrate"}, "platform: identity store: "},  // the parent directory does not exist
  };
  for (const auto& c : cases) {
    // A new harness per case keeps output and environment from leaking between cases. Each case's
    // variables override or add to the two path settings.
    AdminHarness h;
    h.env = {{"TAVERMOSS_DATABASE_PATH", db_}, {"TAVERMOSS_MEDIA_PATH", media_}};
    for (const auto& [k, v] : c.env) h.env[k] = v;
    auto r = h.run(c.args);
    ASSERT_FALSE(r) << c.wantPrefix;
    EXPECT_TRUE(r.error().Message().starts_with(c.wantPrefix)) << r.error().Message();
    EXPECT_EQ(h.out, "");
  }
  // Not even the store-failure case may create the database's parent folder.
  EXPECT_FALSE(fs::exists(dir_ / "var"));
}

// The key command must write exactly 32 bytes with mode 0600 and print only the path and length.
// It must refuse an existing file and leave its bytes unchanged, and reject a relative path with
// an exact message.
TEST(InitSecretsKeyCommand, WritesAPrivateKeyFileOfThirtyTwoBytesAndPrintsNoSecret) {
  TempDir dir;
  const std::string path = dir / "settings.key";
  AdminHarness h;
  h.env = {{"TAVERMOSS_LISTEN", "0.0.0.0:80"}};  // never read
  ASSERT_TRUE(h.run({"init-secrets-key", "-output-file", path}));
  EXPECT_EQ(h.out, "settings sealing key created; file=" + path + " bytes=32\n");
  EXPECT_EQ(fs::file_size(path), 32u);
  EXPECT_EQ(modeOf(path), 0600u);

  // An existing file is never touched.
  std::ifstream in(path, std::ios::binary);
  // Reads the whole key in binary, so it can be compared byte for byte after the refused second
  // run.
  const std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  h.out.clear();
  // Uses the "-output-file=path" spelling, so both flag forms are exercised.
  auto again = h.run({"init-secrets-key", "-output-file=" + path});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Message().starts_with("init-secrets-key: secureconfig: create key: "))
      << again.error().Message();
  std::ifstream in2(path, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>()), key);
  EXPECT_EQ(h.out, "");

  auto relative = h.run({"init-secrets-key", "-output-file", "settings.key"});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().Message(), "init-secrets-key: secureconfig: key path must be clean and absolute");
}

// Each list must yield exactly the usage message and no output. The lists cover a missing flag,
// the help flags, a flag with no value or an empty one, an extra positional argument before or
// after, and a differently named flag.
TEST(InitSecretsKeyCommand, AnythingButOneOutputFileIsTheUsageError) {
  TempDir dir;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"init-secrets-key"},
           {"init-secrets-key", "-h"},
           {"init-secrets-key", "-help"},
           {"init-secrets-key", "-output-file"},
           {"init-secrets-key", "-output-file="},
           {"init-secrets-key", "-output-file", dir / "a.key", "extra"},
           {"init-secrets-key", "-output", dir / "a.key"},
           {"init-secrets-key", "extra", "-output-file", dir / "a.key"},
       }) {
    AdminHarness h;
    auto r = h.run(args);
    // args.back() tells which case failed.
    ASSERT_FALSE(r) << args.back();
    EXPECT_EQ(r.error().Message(), "usage: tavermoss admin init-secrets-key -output-file /private/path");
    EXPECT_EQ(h.out, "");
  }
  // None of the rejected argument lists may have created the key file.
  EXPECT_FALSE(fs::exists(dir / "a.key"));
}

}  // namespace
}  // namespace tavermoss
