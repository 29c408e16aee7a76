// The first-owner bootstrap and passkey recovery with the built executable: the private
// link file, the server started with the bootstrapped organization, and the operator's
// recovery of the owner's access.
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "e2e/server_fixture.h"
#include "internal/platform/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace tavermoss::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
namespace fs = std::filesystem;

// Each test starts from the base fixture's migrated database, with a public origin set so
// enrollment links have a known prefix.
class OwnerCommands : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // A failed migration in the base SetUp leaves nothing to run against.
    if (HasFatalFailure()) return;
    SetEnv("TAVERMOSS_PUBLIC_ORIGIN", "https://ferrolin.test");
  }

  // Always the same owner and organization, so a repeated call collides with the first; the
  // fixture environment points the command at the test database.
  CommandResult bootstrap(const std::string& output) {
    return RunCommand(
        {"admin", "bootstrap-owner", "-email", "olive@example.test", "-username", "olive", "-display-name", "Olive",
         "-organization-slug", "studio", "-organization-name", "Studio", "-output-file", output},
        Environment());
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Masking with 07777 keeps the permission and setuid/setgid/sticky bits and drops the file-type
  // bits, so a private file compares equal to 0600. The stat call is checked, so a missing file
  // fails the test.
  static unsigned mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // The token of a link file's one line.
  static std::string token(const std::string& link) {
    // Must match the origin set in SetUp. A link of prefix + "abc\n" yields "abc"; a wrong prefix
    // yields "" so later comparisons fail without reading out of range.
    const std::string prefix = "https://ferrolin.test/account/passkeys/enroll/#token=";
    EXPECT_TRUE(link.starts_with(prefix)) << link;
    EXPECT_TRUE(link.ends_with("\n")) << link;
    if (!link.starts_with(prefix) || link.size() < prefix.size() + 1) return "";
    return link.substr(prefix.size(), link.size() - prefix.size() - 1);
  }

  // Tokens are stored only as SHA-256 digests. SQLite's hex() gives upper-case text, and upper(?)
  // brings the encoded digest to the same case. -1 means the query returned no row.
  std::int64_t storedTokens(const std::string& token) {
    auto sum = base::crypto::Sha256(token);
    EXPECT_TRUE(sum);
    platform::testing::Database db(DatabasePath());
    return db
        .one<std::int64_t>("SELECT COUNT(*) FROM qmv_passkey_enrollment_tokens WHERE hex(token_hash)=upper(?)",
                           base::encoding::EncodeHex(*sum))
        .value_or(-1);
  }
};

TEST_F(OwnerCommands, BootstrapWritesThePrivateLinkAndTheServerStartsWithTheOrganization) {
  // Clearing the home organization lets bootstrap run; with one configured it refuses, as the end
  // of this test shows.
  SetEnv("TAVERMOSS_HOME_ORGANIZATION_ID", "");
  const std::string output = Dir() + "/owner-link";
  const CommandResult created = bootstrap(output);
  ASSERT_EQ(created.status, 0) << created.err;
  // Both IDs are 32 characters of the URL-safe base64 alphabet, and the expiry is a UTC timestamp
  // in whole seconds.
  const std::regex line(
      "initial owner and organization created; organization_id=([A-Za-z0-9_-]{32}) user_id=[A-Za-z0-9_-]{32} "
      "enrollment_link_file=(\\S+) expires_at=\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(created.out, m, line)) << created.out;
  const std::string organization = m[1];
  EXPECT_EQ(m[2], output);
  EXPECT_TRUE(created.err.empty()) << created.err;

  EXPECT_EQ(mode(output), 0600u);
  const std::string secret = token(read(output));
  // The token alone, without prefix or newline, is 32 characters long.
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(storedTokens(secret), 1);  // by its digest
  platform::testing::Database db(DatabasePath());
  // The plaintext token, read as a blob, must match no row, so only its digest is kept.
  EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM qmv_passkey_enrollment_tokens WHERE token_hash=CAST(? AS BLOB)",
                                 secret)
                .value_or(-1),
            0);

  // The server starts on the new organization.
  SetEnv("TAVERMOSS_HOME_ORGANIZATION_ID", organization);
  // Start fails unless the server logs its start, and /readyz answering 200 shows it is serving on
  // the new organization.
  Start();
  EXPECT_EQ(Get("/readyz").status, 200);
  EXPECT_EQ(Stop(), 0);

  // With that organization configured, a second bootstrap stops before any file.
  const std::string second = Dir() + "/second-link";
  const CommandResult again = bootstrap(second);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "bootstrap-owner: a home organization is already configured\n");
  EXPECT_TRUE(again.out.empty());
  EXPECT_FALSE(fs::exists(second));
}

// The same email and username a second time fail when the owner is created, and no output file is
// left behind.
TEST_F(OwnerCommands, ASecondBootstrapOfTheSameOwnerLeavesNoLinkFile) {
  SetEnv("TAVERMOSS_HOME_ORGANIZATION_ID", "");
  ASSERT_EQ(bootstrap(Dir() + "/first").status, 0);
  const std::string second = Dir() + "/second";
  const CommandResult again = bootstrap(second);
  EXPECT_EQ(again.status, 1);
  // Only the prefix is matched because the rest is the underlying store error.
  EXPECT_THAT(again.err, HasSubstr("bootstrap-owner: create initial owner: "));
  EXPECT_TRUE(again.out.empty());
  EXPECT_FALSE(fs::exists(second));
}

TEST_F(OwnerCommands, PasskeyRecoveryIssuesANewLinkAndEndsTheOwnersSessions) {
  // The superuser check itself is tested in-process with an injected user ID; here the
  // executable runs as whoever runs the tests.
  if (::geteuid() != 0) GTEST_SKIP() << "passkey-recover needs the superuser";
  SetEnv("TAVERMOSS_HOME_ORGANIZATION_ID", "");
  ASSERT_EQ(bootstrap(Dir() + "/owner-link").status, 0);
  platform::testing::Database db(DatabasePath());
  const std::string owner = db.one<std::string>("SELECT id FROM qmv_users WHERE username='olive'").value_or("");
  ASSERT_FALSE(owner.empty());
  (void)SessionCookie(owner);
  ASSERT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM qmv_auth_sessions").value_or(-1), 1);

  const std::string output = Dir() + "/recovery-link";
  // The identifier differs in case from the bootstrapped email, so the test expects the lookup to
  // ignore case.
  const CommandResult recovered = RunCommand({"admin", "passkey-recover", "-identifier", "Olive@Example.test",
                                              "-reason", "lost every device", "-output-file", output},
                                             Environment());
  ASSERT_EQ(recovered.status, 0) << recovered.err;
  EXPECT_EQ(recovered.out, "passkey recovery enrollment created; user_id=" + owner + " enrollment_link_file=" + output +
                               " expires_in=15m\n");
  EXPECT_EQ(mode(output), 0600u);
  EXPECT_EQ(storedTokens(token(read(output))), 1);
  // Recovery removes every session of the owner; the one created above was the only session.
  EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM qmv_auth_sessions").value_or(-1), 0);
  EXPECT_EQ(
      db.one<std::int64_t>("SELECT COUNT(*) FROM qmv_audit_events WHERE action='auth.passkey.recovery'").value_or(-1),
      1);

  // An unknown account: the reserved file is removed again.
  const std::string missing = Dir() + "/missing-link";
  const CommandResult unknown = RunCommand(
      {"admin", "passkey-recover", "-identifier", "nobody", "-reason", "lost every device", "-output-file", missing},
      Environment());
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("passkey-recover: issue recovery enrollment: "));
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace tavermoss::e2e
