// import-content and verify-content-cutover with the built executable: the dry run, the
// import and its repetition, the cutover check before and after, and the checks of the
// actor in whose name the content is imported.
#include "e2e/server_fixture.h"
#include "internal/content/editorial.h"
#include "internal/platform/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tavermoss::e2e {
namespace {

using ::testing::HasSubstr;

// Each test starts with publisher_01 as a publisher of the home organization and with the compiled
// editorial imports loaded. Expected output is built from imports_, so the tests follow whatever
// the compiled list holds instead of fixed keys.
class ContentCommands : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // After a fatal failure in the base setup, stop here so no seeding runs against a fixture that
    // did not come up.
    if (HasFatalFailure()) return;
    platform::testing::Database db(DatabasePath());
    db.insertUser("publisher_01");
    db.insertMember(kHomeOrganization, "publisher_01", "publisher");
    auto imports = content::EditorialImports();
    ASSERT_TRUE(imports) << imports.error().Message();
    imports_ = std::move(*imports);
    // An empty list would leave imports_[0] and imports_.back() out of range in the first test.
    ASSERT_FALSE(imports_.empty());
  }

  // Taking args by value lets "admin" be put in front without touching the caller's vector.
  CommandResult admin(std::vector<std::string> args) {
    args.insert(args.begin(), "admin");
    return RunCommand(args, Environment());
  }

  // One line per compiled import, in the compiled order.
  std::string importLines(std::string_view action, bool applied) const {
    // Expected standard output, one line per import; with two imports and ("created", true) it is
    // two lines each ending "action=created applied=true", because fmt prints a bool as true or
    // false.
    std::string out;
    for (const auto& entry : imports_) {
      out += fmt::format("content import checked; key={} content_id={} action={} applied={}\n", entry.Key,
                         entry.ContentID, action, applied);
    }
    return out;
  }

  // Each call reads through a new connection, after the executable has exited.
  std::int64_t count(const std::string& sql) {
    platform::testing::Database db(DatabasePath());
    // A query that yields no value gives -1, which never equals an expected count, so it cannot
    // pass by accident.
    return db.one<std::int64_t>(sql).value_or(-1);
  }

  std::vector<content::EditorialImport> imports_;
};

// The steps share one database and depend on each other's results, so their order matters: check,
// dry run, apply, reapply, check again, then -only.
TEST_F(ContentCommands, ImportIsADryRunUntilAppliedAndTheCutoverIsReadyAfter) {
  const std::vector<std::string> actor = {"-actor-user-id", "publisher_01"};
  // Every command in this test gets the actor flags after its own arguments.
  const auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), actor.begin(), actor.end());
    return admin(args);
  };

  // An empty store is not ready: the first import would be created.
  const CommandResult early = with({"verify-content-cutover"});
  EXPECT_EQ(early.status, 1);
  // Only the first compiled import is named on standard error, with the action it would take.
  EXPECT_EQ(early.err, fmt::format("verify-content-cutover: {} is not ready: action=would-create\n", imports_[0].Key));
  EXPECT_TRUE(early.out.empty());

  const CommandResult dry = with({"import-content"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  // Without -apply, every import is reported as would-create with applied=false.
  EXPECT_EQ(dry.out, importLines("would-create", false));
  // The dry run writes nothing: no content and no audit events.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ferrolin_content"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ferrolin_audit_events"), 0);

  const CommandResult applied = with({"import-content", "-apply"});
  ASSERT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(applied.out, importLines("created", true));
  // Every compiled import is stored in the published state.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ferrolin_content WHERE state = 'published'"),
            static_cast<std::int64_t>(imports_.size()));
  // The audit row ID is "audit_import_create_" followed by the import key, and it names the actor;
  // only the first import's row is checked.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ferrolin_audit_events WHERE actor_user_id = 'publisher_01' AND "
                  "id = 'audit_import_create_" +
                  imports_[0].Key + "'"),
            1);

  const CommandResult again = with({"import-content", "-apply"});
  ASSERT_EQ(again.status, 0) << again.err;
  // A second apply reports each import as unchanged, still with applied=true.
  EXPECT_EQ(again.out, importLines("unchanged", true));

  const CommandResult ready = with({"verify-content-cutover"});
  ASSERT_EQ(ready.status, 0) << ready.err;
  std::string verified;
  for (const auto& entry : imports_) {
    verified += fmt::format("content cutover verified; key={} content_id={}\n", entry.Key, entry.ContentID);
  }
  // One verified line per import in compiled order, then a summary; three imports give three lines
  // and then "records=3".
  EXPECT_EQ(ready.out, verified + fmt::format("content cutover ready; records={}\n", imports_.size()));

  // One import alone, and a key that names none.
  const CommandResult one = with({"import-content", "-only", imports_.back().Key});
  ASSERT_EQ(one.status, 0) << one.err;
  // With -only and no -apply, the single import is reported as unchanged with applied=false, since
  // it already exists.
  EXPECT_EQ(one.out, fmt::format("content import checked; key={} content_id={} action=unchanged applied=false\n",
                                 imports_.back().Key, imports_.back().ContentID));
  const CommandResult unknown = with({"import-content", "-only", "no-such-import", "-apply"});
  EXPECT_EQ(unknown.status, 1);
  // An unknown key is refused even with -apply, and the message quotes the key.
  EXPECT_EQ(unknown.err, "import-content: unknown compiled import key \"no-such-import\"\n");
}

TEST_F(ContentCommands, TheActorAndTheFlagsAreCheckedBeforeAnyImport) {
  InsertAccountsThatMayNotAct();
  platform::testing::Database db(DatabasePath());
  db.insertUser("leaver_0001");
  db.insertMember(kHomeOrganization, "leaver_0001", "owner");
  // The user stays, but the membership is suspended, which differs from a suspended account.
  db.exec("UPDATE qmv_organization_memberships SET status = 'suspended' WHERE user_id = 'leaver_0001'");
  db.insertUser("author_0001");
  db.insertMember(kHomeOrganization, "author_0001", "author");
  db.insertOrganization("org_personal_1", true);

  const std::string importUsage =
      "usage: tavermoss admin import-content -actor-user-id ID -home-organization ID [-only KEY] [-apply] "
      "[configuration flags]";
  const std::string verifyUsage =
      "usage: tavermoss admin verify-content-cutover -actor-user-id ID -home-organization ID [configuration flags]";
  const struct {
    std::vector<std::string> args;
    // A trailing "…" marks a prefix match, for errors whose tail comes from elsewhere.
    std::string error;  // the whole line, or its beginning when it ends with "…"
  } cases[] = {
      {{"import-content"}, importUsage},
      {{"import-content", "-actor-user-id", "publisher_01", "-home-organization", ""}, importUsage},
      {{"import-content", "-actor-user-id", "publisher_01", "extra"}, importUsage},
      {{"verify-content-cutover", "-actor-user-id", "publisher_01", "-apply"}, verifyUsage},
      {{"verify-content-cutover", "-actor-user-id", "publisher_01", "-only", "x"}, verifyUsage},
      {{"import-content", "-actor-user-id", "nobody_0001"}, "import-content: load actor: …"},
      {{"import-content", "-actor-user-id", "suspended_01"}, "import-content: actor must be an active local user"},
      {{"verify-content-cutover", "-actor-user-id", "pending_0001"},
       "verify-content-cutover: actor must be an active local user"},
      {{"import-content", "-actor-user-id", "outsider_01"},
       "import-content: actor must be an active home-organization member"},
      {{"import-content", "-actor-user-id", "leaver_0001"},
       "import-content: actor must be an active home-organization member"},
      {{"import-content", "-actor-user-id", "author_0001"},
       "import-content: actor must have home-organization content publication permission"},
      {{"import-content", "-actor-user-id", "publisher_01", "-home-organization", "org_personal_1"},
       "import-content: open platform: …"},
  };
  for (const auto& c : cases) {
    const CommandResult r = admin(c.args);
    // Failures are labelled with the third argument (the actor ID in most cases) or, for a
    // one-argument case, with the subcommand.
    const std::string& name = c.args[c.args.size() > 2 ? 2 : 0];
    EXPECT_EQ(r.status, 1) << name;
    if (c.error.ends_with("…")) {
      // The ellipsis is measured as a string because it takes more than one byte.
      EXPECT_THAT(r.err, ::testing::StartsWith(c.error.substr(0, c.error.size() - std::string("…").size()))) << name;
    } else {
      EXPECT_EQ(r.err, c.error + "\n") << name;
    }
    // A refused run prints nothing on standard output.
    EXPECT_TRUE(r.out.empty()) << name << ": " << r.out;
  }
  // No case imported anything, including those whose actor was otherwise valid.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ferrolin_content"), 0);
}

}  // namespace
}  // namespace tavermoss::e2e
