// issue-api-key in-process, for what the built executable cannot show: the superuser check
// through an injected user ID, and the clean-up after the key's token could not be written.
// Everything else the command does is tested through the executable (src/e2e).
#include "cmd/tavermoss/run.h"

#include "internal/platform/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace tavermoss {
namespace {

using platform::testing::Database;
using platform::testing::TempDir;
using ::testing::MatchesRegex;
namespace fs = std::filesystem;

// Each test gets its own temporary directory holding a migrated database with a home organization
// and one member, editor_0001, in the "author" role. A test that needs a failing write assigns
// writer_ before calling issue(). That works because process() copies writer_ into a new Process
// on every call.
class IssueAPIKey : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = platform::testing::TestConfig(dir_);
    platform::testing::MigrateWithHome(cfg_);
    Database db(cfg_.DatabasePath);
    db.insertUser("editor_0001");
    db.insertMember(cfg_.HomeOrganizationID, "editor_0001", "author");
  }

  Process process(unsigned uid) {
    Process p;
    // The lambda captures this, so it reads cfg_ when the command asks for a variable rather than
    // when the Process is built. Any name other than these three gets an empty string.
    p.getenv = [this](std::string_view name) -> std::string {
      const std::map<std::string_view, std::string> env = {
          {"TAVERMOSS_DATABASE_PATH", cfg_.DatabasePath},
          {"TAVERMOSS_MEDIA_PATH", cfg_.MediaPath},
          {"TAVERMOSS_HOME_ORGANIZATION_ID", cfg_.HomeOrganizationID},
      };
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    p.writeStdout = [this](std::string_view text) { out_.append(text); };
    p.openPlatform = platform::Open;
    // The injected user ID is how a test picks who runs the command: issue() passes 0 by default,
    // and the refusal test passes 1000.
    p.effectiveUserID = [uid] { return uid; };
    p.writeOutputFile = writer_;
    return p;
  }

  // The arguments ask only for content:read, and output() sits inside dir_, so each run targets
  // the same path.
  base::Result<void> issue(unsigned uid = 0) {
    const std::vector<std::string> args = {"admin",  "issue-api-key", "-user",        "editor_0001",  "-label",
                                           "deploy", "-scopes",       "content:read", "-output-file", output()};
    return run(args, process(uid));
  }

  std::string output() const { return dir_ / "api-key"; }

  TempDir dir_;
  config::Config cfg_;
  FileWriter writer_;
  std::string out_;
};

TEST_F(IssueAPIKey, AnyoneButTheSuperuserIsRefusedBeforeTheFlags) {
  // The three argument lists are no flags, -h, and a complete valid request. All three get the
  // same refusal, which shows the user check runs before flag parsing and before any usage or file
  // work.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"admin", "issue-api-key"},
                                               {"admin", "issue-api-key", "-h"},
                                               {"admin", "issue-api-key", "-user", "editor_0001", "-label", "deploy",
                                                "-scopes", "content:read", "-output-file", output()}}) {
    auto r = run(args, process(1000));
    ASSERT_FALSE(r) << args.back();
    EXPECT_EQ(r.error().Message(), "issue-api-key requires the root-local operator");
  }
  EXPECT_FALSE(fs::exists(output()));
  EXPECT_TRUE(out_.empty());
}

// The key was committed but its token never reached the file: the file is removed, the key
// revoked at once, and the error names the key and whether the revocation held.
TEST_F(IssueAPIKey, AFailedWriteRemovesTheFileAndRevokesTheKey) {
  // Every write fails, so Sync is never reached and the command takes the revocation path.
  writer_ = [](int, std::string_view) -> base::Result<void> { return base::NewError("write: no space left"); };
  // Each expected message matches a key ID of "key_" plus 24 characters, 28 in all; the substr
  // further down relies on that length.
  const struct {
    const char* name;
    bool refuseRevocation;
    std::string message;
  } cases[] = {
      {"revoked", false,
       "key output failed \\(write: no space left\\); issued key (key_[A-Za-z0-9_-]{24}) was revoked"},
      {"revocation refused", true,
       "key output failed \\(write: no space left\\); issued key (key_[A-Za-z0-9_-]{24}) could not be revoked "
       "\\(.*revocation refused.*\\): revoke it before retrying"},
  };
  Database db(cfg_.DatabasePath);
  for (const auto& c : cases) {
    // The trigger is dropped at the start of each case, so only the case that asks for it sees
    // updates to the keys table aborted. That abort makes Revoke fail with "revocation refused"
    // inside its message.
    db.exec("DROP TRIGGER IF EXISTS refuse_revocation");
    if (c.refuseRevocation) {
      db.exec(
          "CREATE TRIGGER refuse_revocation BEFORE UPDATE ON ferrolin_editing_keys BEGIN "
          "SELECT RAISE(ABORT, 'revocation refused'); END");
    }
    // Each case issues a new key, so the checks below look only at the key named in this case's
    // own error.
    auto r = issue();
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().Message(), MatchesRegex(c.message)) << c.name;
    EXPECT_FALSE(fs::exists(output())) << c.name;
    EXPECT_TRUE(out_.empty()) << c.name;

    // The error names the key it issued, and that key alone.
    const std::string named = r.error().Message().substr(r.error().Message().find("key_"), 28);
    // The outer optional is empty when no row has that ID. The inner one is empty while revoked_at
    // is NULL, that is, while the key is unrevoked.
    const auto revokedAt =
        db.one<std::optional<std::int64_t>>("SELECT revoked_at FROM ferrolin_editing_keys WHERE id = ?", named);
    ASSERT_TRUE(revokedAt) << c.name << ": no key " << named;
    EXPECT_EQ(revokedAt->has_value(), !c.refuseRevocation) << c.name;
    // value_or(-1) turns a failed query into a mismatch with both expected counts, 0 and 1.
    EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM ferrolin_audit_events WHERE resource_id = ? AND "
                                   "action = 'editing-key.revoke' AND summary = 'Key output failed'",
                                   named)
                  .value_or(-1),
              c.refuseRevocation ? 0 : 1)
        << c.name;
  }
}

}  // namespace
}  // namespace tavermoss
