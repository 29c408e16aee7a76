// issue-api-key with the built executable: the private key file on success, and every
// refusal that must leave no file behind. The superuser check and a failed write are tested
// in-process (src/cmd/tavermoss), where the user ID and the file writes can be injected.
#include "base/timefmt/timefmt.h"
#include "e2e/server_fixture.h"
#include "internal/persistence/store.h"
#include "internal/platform/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace tavermoss::e2e {
namespace {

namespace fs = std::filesystem;

// One run that must be refused.
struct Refusal {
  // Each refused run is stored in one of these; name labels every failed expectation.
  std::string name;
  std::vector<std::string> args;
  std::string error;   // the whole line on standard error
  // Usually the -output-file value, but for the symbolic-link case it is the real path the link
  // points into.
  std::string output;  // where no file may appear
};

// Every test needs the superuser and starts with author_0001 as an author of the home
// organization.
class EditingKeyCommand : public ServerFixture {
 protected:
  void SetUp() override {
    // The executable runs as whoever runs the tests, and the command is the superuser's.
    if (::geteuid() != 0) GTEST_SKIP() << "issue-api-key needs the superuser";
    ServerFixture::SetUp();
    if (HasFatalFailure()) return;
    platform::testing::Database db(DatabasePath());
    db.insertUser("author_0001");
    db.insertMember(kHomeOrganization, "author_0001", "author");
  }

  CommandResult issue(std::vector<std::string> flags) {
    // Every run is "admin issue-api-key" followed by the given flags.
    flags.insert(flags.begin(), {"admin", "issue-api-key"});
    return RunCommand(flags, Environment());
  }

  // The usual flags with one replaced or added.
  std::vector<std::string> flags(const std::string& output, const std::map<std::string, std::string>& change = {}) {
    // A valid set of flags; change overrides any of them or adds new ones, and an empty value
    // still passes the flag with "" after it.
    std::map<std::string, std::string> f = {{"-user", "author_0001"},
                                            {"-label", "deploy script"},
                                            {"-scopes", "content:read,content:write"},
                                            {"-output-file", output}};
    for (const auto& [name, value] : change) f[name] = value;
    std::vector<std::string> out;
    // std::map yields its keys in sorted order, so flags come out as -label, -lifetime,
    // -output-file, -scopes, -user.
    for (auto& [name, value] : f) {
      out.push_back(name);
      out.push_back(value);
    }
    return out;
  }

  std::int64_t count(const std::string& sql) {
    platform::testing::Database db(DatabasePath());
    return db.one<std::int64_t>(sql).value_or(-1);
  }

  // One refused run: exit status 1, the error line alone, no file and no key.
  void expectRefused(const Refusal& c) {
    const CommandResult r = issue(c.args);
    EXPECT_EQ(r.status, 1) << c.name;
    // The error must be that exact line and nothing more.
    EXPECT_EQ(r.err, c.error + "\n") << c.name;
    EXPECT_TRUE(r.out.empty()) << c.name;
    // Nothing may be left at the path, not even an empty file.
    EXPECT_FALSE(fs::exists(c.output)) << c.name;
    // No refusal may store a key.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ferrolin_editing_keys"), 0) << c.name;
  }

  static std::string read(const std::string& path) {
    // Binary mode keeps the file byte for byte, so the trailing line feed is counted.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(EditingKeyCommand, IssuesOneKeyIntoANewPrivateFile) {
  const std::string output = Dir() + "/api-key";
  // 720h (thirty days) is accepted here; 721h is refused in the next test.
  const CommandResult r = issue(flags(output, {{"-lifetime", "720h"}}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err;
  std::smatch m;
  // regex_match must cover all of the output: the key ID, an RFC 3339 UTC expiry in whole seconds,
  // the file path and the final line feed.
  ASSERT_TRUE(std::regex_match(
      r.out, m,
      std::regex("API key issued: id=(key_[A-Za-z0-9_-]{24}) expires=(\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z) "
                 "file=(\\S+)\n")))
      << r.out;
  const std::string keyID = m[1];
  // The printed file is the path that was asked for.
  EXPECT_EQ(m[3], output);

  // One line of the 51-character token and a line feed, readable by its owner alone.
  struct stat st {};
  // lstat reports the entry at the path itself, so a symbolic link there would not show its
  // target's mode.
  ASSERT_EQ(::lstat(output.c_str(), &st), 0);
  // Masking with 07777 also catches set-ID and sticky bits; only owner read and write may be set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string line = read(output);
  // 52 bytes: the 51-character token followed by one line feed.
  ASSERT_EQ(line.size(), 52u);
  EXPECT_EQ(line.find('\n'), 51u);
  const std::string token = line.substr(0, 51);

  // The token authorizes exactly the key that was printed, for that account.
  auto store = persistence::Open(DatabasePath());
  ASSERT_TRUE(store) << store.error().Message();
  // Authenticating at the current time succeeds only for a key that is stored and not yet expired.
  auto key = store->AuthenticateEditingKey(base::Context::Background(), token, base::SystemClock::Default().Now());
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(key->ID, keyID);
  EXPECT_EQ(key->UserID, "author_0001");
  EXPECT_EQ(key->OrganizationID, kHomeOrganization);
  EXPECT_EQ(key->Label, "deploy script");
  EXPECT_EQ(key->Scopes, (std::vector<std::string>{"content:read", "content:write"}));
  // The lifetime flag sets the gap between creation and expiry exactly.
  EXPECT_EQ(key->ExpiresAt - key->CreatedAt, std::chrono::hours(720));
  // The printed expiry matches the stored one once formatted the same way.
  EXPECT_EQ(base::timefmt::FormatRFC3339(key->ExpiresAt), m[2]);
  (void)store->Close();
  // Exactly one issue event for this key, in the user's name, with the operator summary.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ferrolin_audit_events WHERE action = 'editing-key.issue' AND resource_id = '" +
                  keyID +
                  "' AND actor_user_id = 'author_0001' AND summary = 'Scoped automation key issued by root-local "
                  "operator'"),
            1);
}

// Each case here is refused on its flags or its scope list.
TEST_F(EditingKeyCommand, FlagAndScopeRefusalsComeBeforeAnyFile) {
  const std::string usage = std::string(
      "usage: tavermoss admin issue-api-key -user USER -label LABEL -scopes SCOPES -output-file /private/new-file "
      "[-lifetime 1h] [configuration flags]");
  const std::string output = Dir() + "/api-key";
  std::vector<std::string> leftover = flags(output);
  // Valid flags followed by one stray positional argument.
  leftover.emplace_back("extra");
  const Refusal cases[] = {
      {"help", {"-h"}, usage, output},
      {"no user", flags(output, {{"-user", ""}}), usage, output},
      {"no label", flags(output, {{"-label", ""}}), usage, output},
      {"relative output", flags(output, {{"-output-file", "api-key"}}), usage, output},
      {"unclean output", flags(output, {{"-output-file", Dir() + "/private/../api-key"}}), usage, output},
      {"59 s", flags(output, {{"-lifetime", "59s"}}), usage, output},
      {"721 h", flags(output, {{"-lifetime", "721h"}}), usage, output},
      {"leftover argument", leftover, usage, output},
      {"blank after a comma", flags(output, {{"-scopes", "content:read, content:write"}}), "invalid API capabilities",
       output},
      {"repeated scope", flags(output, {{"-scopes", "content:read,content:read"}}), "invalid API capabilities", output},
      {"no scope", flags(output, {{"-scopes", ""}}), "invalid API capabilities", output},
      {"scope in upper case", flags(output, {{"-scopes", "CONTENT:READ"}}), "invalid API capabilities", output},
  };
  for (const auto& c : cases) expectRefused(c);
}

TEST_F(EditingKeyCommand, AccountAuthorityAndDirectoryRefusalsLeaveNoFile) {
  InsertAccountsThatMayNotAct();
  platform::testing::Database db(DatabasePath());
  db.insertUser("mustchange_01");
  db.insertMember(kHomeOrganization, "mustchange_01", "owner");
  // The account becomes one that must change its password.
  db.exec("UPDATE qmv_users SET password_change_required = 1 WHERE id = 'mustchange_01'");

  fs::create_directory(Dir() + "/shared");
  // 0750 lets the group read and enter the directory, so it does not count as private.
  fs::permissions(Dir() + "/shared", fs::perms(0750));
  fs::create_directory(Dir() + "/private");
  fs::permissions(Dir() + "/private", fs::perms(0700));
  // linked points to the private 0700 directory, so the only fault in that case is the link.
  fs::create_directory_symlink(Dir() + "/private", Dir() + "/linked");

  const std::string output = Dir() + "/api-key";
  const std::string directory = "key output requires an existing private non-symlink directory";
  const Refusal cases[] = {
      {"unknown account", flags(output, {{"-user", "nobody_0001"}}), "active home-organization user required", output},
      {"suspended account", flags(output, {{"-user", "suspended_01"}}), "active home-organization user required",
       output},
      {"password change pending", flags(output, {{"-user", "mustchange_01"}}), "active home-organization user required",
       output},
      {"registration pending", flags(output, {{"-user", "pending_0001"}}), "active home-organization user required",
       output},
      {"capability not held", flags(output, {{"-scopes", "content:read,content:publish"}}),
       "requested capability exceeds the user's authority", output},
      {"not a member", flags(output, {{"-user", "outsider_01"}}), "requested capability exceeds the user's authority",
       output},
      {"directory open to the group", flags(output, {{"-output-file", Dir() + "/shared/api-key"}}), directory,
       Dir() + "/shared/api-key"},
      {"directory through a symbolic link", flags(output, {{"-output-file", Dir() + "/linked/api-key"}}), directory,
       Dir() + "/private/api-key"},
      {"missing directory", flags(output, {{"-output-file", Dir() + "/missing/api-key"}}), directory,
       Dir() + "/missing/api-key"},
  };
  for (const auto& c : cases) expectRefused(c);

  // An existing file at the path is never overwritten.
  { std::ofstream(output) << "keep me"; }
  const CommandResult taken = issue(flags(output));
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.err, "cannot create a new private key file\n");
  // The existing file keeps its contents.
  EXPECT_EQ(read(output), "keep me");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ferrolin_editing_keys"), 0);
}

TEST_F(EditingKeyCommand, AStoreRefusalRemovesTheCreatedFile) {
  // Twenty active keys of the account already: the store refuses the twenty-first.
  platform::testing::Database db(DatabasePath());
  // The recursive CTE counts i from 1 to 20 and inserts keys key-held-0001 to key-held-0020 for
  // author_0001, each expiring a day from now, so all twenty are active; ? is bound to the home
  // organization.
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
      "INSERT INTO ferrolin_editing_keys(id, organization_id, user_id, label, scopes_json, digest, created_at, "
      "expires_at) SELECT printf('key-held-%04d', i), ?, 'author_0001', 'held', '[\"content:read\"]', "
      "randomblob(32), unixepoch(), unixepoch() + 86400 FROM n",
      kHomeOrganization);
  const std::string output = Dir() + "/api-key";
  const CommandResult r = issue(flags(output));
  EXPECT_EQ(r.status, 1);
  // The store's error reaches standard error as it stands.
  EXPECT_EQ(r.err, "persistence: invalid or unavailable editing key\n");
  EXPECT_TRUE(r.out.empty());
  EXPECT_FALSE(fs::exists(output));
  // Still twenty: the twenty-first key was not stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ferrolin_editing_keys"), 20);

  // A label the store refuses (blank once trimmed) is refused the same way, after the file
  // was created.
  db.exec("UPDATE ferrolin_editing_keys SET revoked_at = unixepoch()");
  // Three spaces pass the flag check, which only refuses an empty label, but are blank once
  // trimmed.
  const CommandResult blank = issue(flags(output, {{"-label", "   "}}));
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.err, "persistence: invalid or unavailable editing key\n");
  // The file created before the store refused is gone again.
  EXPECT_FALSE(fs::exists(output));
}

}  // namespace
}  // namespace tavermoss::e2e
