// The first-owner and passkey-recovery commands in-process, over a migrated file: the link
// file protocol (private, exclusive, removed on every failure), the checks that come before
// it, and the superuser check through an injected user ID.
#include "cmd/tavermoss/run.h"

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "internal/platform/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <sys/stat.h>

namespace tavermoss {
namespace {

using platform::testing::Database;
using platform::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
namespace fs = std::filesystem;

// SetUp migrates a database under dir_ with no home organization configured, so bootstrap-owner
// can run in every test. Tests may edit env_ between commands; each admin() call builds a new
// Process, which picks up the current env_.
class OwnerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The origin is given with a trailing "/". The link checks below expect it without that slash,
    // so the command's origin handling must drop it.
    env_ = {{"TAVERMOSS_DATABASE_PATH", dir_ / "tavermoss.db"},
            {"TAVERMOSS_MEDIA_PATH", dir_ / "media"},
            {"TAVERMOSS_PUBLIC_ORIGIN", "https://ferrolin.test/"}};
    auto cfg = config::Parse({}, getenv());
    ASSERT_TRUE(cfg) << cfg.error().Message();
    auto migrated = platform::Migrate(base::Context::Background(), *cfg);
    ASSERT_TRUE(migrated) << migrated.error().Message();
  }

  config::Getenv getenv() const {
    // env_ is copied into the lambda when getenv() is called. process() calls it on each admin(),
    // so a change made to env_ between commands, as in the second-bootstrap test, reaches the next
    // command.
    return [env = env_](std::string_view name) {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::string() : it->second;
    };
  }

  Process process(unsigned uid = 0) {
    Process p;
    p.getenv = getenv();
    p.writeStdout = [this](std::string_view text) { out_.append(text); };
    p.openPlatform = platform::Open;
    p.effectiveUserID = [uid] { return uid; };
    return p;
  }

  // args is taken by value so "admin" can be put in front without touching the caller's list.
  base::Result<void> admin(std::vector<std::string> args, unsigned uid = 0) {
    args.insert(args.begin(), "admin");
    return run(args, process(uid));
  }

  // The username value sits at index 4, which the invalid-input test replaces. The mixed-case
  // email is expected back lowercased in the users table.
  std::vector<std::string> bootstrapArgs(const std::string& output) {
    return {"bootstrap-owner", "-email",      "Olive@Example.test", "-username", "olive",
            "-display-name",   "Olive Owner", "-output-file",       output};
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Masking with 07777 keeps the set-ID and sticky bits, so any extra bit makes an expected 0600
  // fail. lstat reports a symbolic link's own mode instead of its target's.
  static unsigned mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // An empty string when hashing fails matches no row, so a count check then fails. The queries
  // compare hex(token_hash) with upper(?), so the case of the hex text does not matter.
  static std::string hexDigest(std::string_view token) {
    auto sum = base::crypto::Sha256(token);
    return sum ? base::encoding::EncodeHex(*sum) : "";
  }

  TempDir dir_;
  std::map<std::string, std::string> env_;
  std::string out_;
};

TEST_F(OwnerCommands, BootstrapWritesThePrivateLinkAndTheOwner) {
  const std::string output = dir_ / "owner-link";
  auto r = admin(bootstrapArgs(output));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(out_, MatchesRegex("initial owner and organization created; organization_id=[A-Za-z0-9_-]{32} "
                                 "user_id=[A-Za-z0-9_-]{32} enrollment_link_file=" +
                                 output + " expires_at=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\n"));
  EXPECT_EQ(mode(output), 0600u);

  // One line: the origin without its trailing "/", the enrollment page, the token.
  const std::string link = read(output);
  const std::string prefix = "https://ferrolin.test/account/passkeys/enroll/#token=";
  ASSERT_TRUE(link.starts_with(prefix)) << link;
  ASSERT_TRUE(link.ends_with("\n"));
  // The prefix is 53 characters, so a link of 53 + 32 + 1 = 86 characters yields substr(53, 32),
  // which drops the trailing newline.
  const std::string token = link.substr(prefix.size(), link.size() - prefix.size() - 1);
  EXPECT_EQ(token.size(), 32u);

  // Stored as its digest only, for the new owner of the new organization.
  Database db(dir_ / "tavermoss.db");
  // Finding exactly one row whose hash equals the digest of the token read from the file ties the
  // stored row to that link.
  EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM qmv_passkey_enrollment_tokens WHERE hex(token_hash)=upper(?)",
                                 hexDigest(token))
                .value_or(0),
            1);
  EXPECT_EQ(db.one<std::string>("SELECT email FROM qmv_users").value_or(""), "olive@example.test");
  EXPECT_EQ(db.one<std::string>("SELECT slug||'|'||name FROM qmv_organizations").value_or(""), "ferrolin|Ferrolin");
}

// The home organization is still unset in env_, so the second run gets past the early check,
// reserves the file and fails inside Bootstrap->Start on a UNIQUE constraint. The reserved file
// must then be gone.
TEST_F(OwnerCommands, ASecondBootstrapFailsAndLeavesNoLinkFile) {
  ASSERT_TRUE(admin(bootstrapArgs(dir_ / "first")));
  out_.clear();
  const std::string second = dir_ / "second";
  auto r = admin(bootstrapArgs(second));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("bootstrap-owner: create initial owner: "));
  EXPECT_THAT(r.error().Message(), HasSubstr("UNIQUE"));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(out_.empty());

  // With the home organization configured, it stops before any file.
  env_["TAVERMOSS_HOME_ORGANIZATION_ID"] = "org_home_0001";
  auto configured = admin(bootstrapArgs(second));
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error().Message(), "bootstrap-owner: a home organization is already configured");
  EXPECT_FALSE(fs::exists(second));
}

TEST_F(OwnerCommands, InvalidOwnerInputRemovesTheReservedFile) {
  const std::string output = dir_ / "link";
  std::vector<std::string> args = bootstrapArgs(output);
  // The command reserves the file before the owner is validated, so this also checks that the file
  // is removed on that failure.
  args[4] = "ol";  // too short a user name
  auto r = admin(args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "bootstrap-owner: create initial owner: bootstrap: invalid owner or organization");
  EXPECT_FALSE(fs::exists(output));
}

TEST_F(OwnerCommands, UsageErrors) {
  const std::string usage =
      "usage: tavermoss admin bootstrap-owner -email EMAIL -username USERNAME -display-name NAME -output-file "
      "/private/path [configuration flags]";
  // The five lists are -h, -help, an unknown flag, a flag with no value and a leftover argument.
  // Each gets the exact usage text and nothing else.
  for (std::vector<std::string> args : {std::vector<std::string>{"bootstrap-owner", "-h"},
                                        {"bootstrap-owner", "-help"},
                                        {"bootstrap-owner", "-nosuchflag", "x"},
                                        {"bootstrap-owner", "-email"},
                                        {"bootstrap-owner", "-email", "a@b.test", "extra"}}) {
    auto r = admin(args);
    ASSERT_FALSE(r) << args.back();
    EXPECT_EQ(r.error().Message(), usage) << args.back();
  }
  // This runs as uid 0, so the user check passes and the leftover argument yields
  // passkey-recover's own usage text.
  auto r = admin({"passkey-recover", "-identifier", "olive", "leftover"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "usage: tavermoss admin passkey-recover -identifier EMAIL_OR_USERNAME -reason REASON -output-file "
            "/private/path [configuration flags]");
  EXPECT_TRUE(out_.empty());
}

TEST_F(OwnerCommands, PathAndOriginChecksComeBeforeAnyFile) {
  struct Case {
    std::vector<std::string> extra;
    std::string error;
  };
  const std::string output = dir_ / "link";
  // The extra flags come after bootstrapArgs' own, and the expected errors show the later value is
  // the one used. Each case breaks one path or the origin, and all fail before Reserve, so output
  // is never created.
  const Case cases[] = {
      {{"-output-file", "relative/link"}, "bootstrap-owner: output path must be clean and absolute"},
      {{"-output-file", dir_.Path() + "/../link"}, "bootstrap-owner: output path must be clean and absolute"},
      {{"-output-file", ""}, "bootstrap-owner: output path must be clean and absolute"},
      {{"-database", "db.sqlite"}, "bootstrap-owner: database path must be clean and absolute"},
      {{"-media", dir_.Path() + "/media/"}, "bootstrap-owner: media path must be clean and absolute"},
      {{"-public-origin", "http://ferrolin.test"}, "bootstrap-owner: public origin must be an exact HTTPS origin"},
      {{"-public-origin", "https://ferrolin.test/account"},
       "bootstrap-owner: public origin must be an exact HTTPS origin"},
      {{"-public-origin", "https://ferrolin.test/?q"}, "bootstrap-owner: public origin must be an exact HTTPS origin"},
      {{"-public-origin", "https://ferrolin.test/#f"}, "bootstrap-owner: public origin must be an exact HTTPS origin"},
      {{"-public-origin", "https://user@ferrolin.test"},
       "bootstrap-owner: public origin must be an exact HTTPS origin"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = bootstrapArgs(output);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = admin(args);
    ASSERT_FALSE(r) << c.extra.back();
    EXPECT_EQ(r.error().Message(), c.error) << c.extra.back();
    EXPECT_FALSE(fs::exists(output));
  }
}

TEST_F(OwnerCommands, AnExistingOutputFileIsNeverTouched) {
  const std::string output = dir_ / "taken";
  { std::ofstream(output) << "keep me"; }
  auto r = admin(bootstrapArgs(output));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("bootstrap-owner: reserve output file: "));
  EXPECT_EQ(read(output), "keep me");
  Database db(dir_ / "tavermoss.db");
  // The user count stays 0 because the failed reservation stops the command before the platform
  // state is opened and Start runs.
  EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM qmv_users").value_or(-1), 0);

  // A symbolic link at the path is refused the same way, and stays.
  const std::string link = dir_ / "symlink";
  // The link points at a path that does not exist, so a creation that followed it would make
  // "elsewhere" appear.
  fs::create_symlink(dir_ / "elsewhere", link);
  auto viaLink = admin(bootstrapArgs(link));
  ASSERT_FALSE(viaLink);
  EXPECT_THAT(viaLink.error().Message(), HasSubstr("bootstrap-owner: reserve output file: "));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(OwnerCommands, PasskeyRecoverRefusesAnyoneButTheSuperuser) {
  const std::string output = dir_ / "recover-link";
  auto r = admin({"passkey-recover", "-identifier", "olive", "-reason", "lost device", "-output-file", output}, 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "passkey-recover: must run locally as root");
  EXPECT_FALSE(fs::exists(output));
  // Even a usage error is not reached first.
  auto usage = admin({"passkey-recover", "-h"}, 1000);
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().Message(), "passkey-recover: must run locally as root");
}

TEST_F(OwnerCommands, PasskeyRecoverIssuesANewLinkAndEndsSessions) {
  ASSERT_TRUE(admin(bootstrapArgs(dir_ / "owner-link")));
  Database db(dir_ / "tavermoss.db");
  const std::string user = db.one<std::string>("SELECT id FROM qmv_users").value_or("");
  // The session is inserted with a far-off expiry, so only the recovery can remove it; the count
  // check below expects no sessions left.
  db.exec(
      "INSERT INTO qmv_auth_sessions(token_hash,user_id,created_at,expires_at,last_seen_at) "
      "VALUES(randomblob(32),?,1,9999999999,1)",
      user);
  out_.clear();

  const std::string output = dir_ / "recover-link";
  auto r = admin(
      {"passkey-recover", "-identifier", "OLIVE@example.test", "-reason", "lost both laptops", "-output-file", output});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(out_, "passkey recovery enrollment created; user_id=" + user + " enrollment_link_file=" + output +
                      " expires_in=15m\n");
  EXPECT_EQ(mode(output), 0600u);
  const std::string link = read(output);
  const std::string prefix = "https://ferrolin.test/account/passkeys/enroll/#token=";
  ASSERT_TRUE(link.starts_with(prefix)) << link;
  const std::string token = link.substr(prefix.size(), link.size() - prefix.size() - 1);
  EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM qmv_auth_sessions").value_or(-1), 0);
  // The recovery's token replaced the bootstrap's.
  EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM qmv_passkey_enrollment_tokens WHERE hex(token_hash)=upper(?)",
                                 hexDigest(token))
                .value_or(0),
            1);
  // One enrollment token in total means the bootstrap's token is gone, not merely joined by a
  // second one.
  EXPECT_EQ(db.one<std::int64_t>("SELECT COUNT(*) FROM qmv_passkey_enrollment_tokens").value_or(0), 1);
}

TEST_F(OwnerCommands, AFailedRecoveryRemovesTheReservedFile) {
  ASSERT_TRUE(admin(bootstrapArgs(dir_ / "owner-link")));
  Database db(dir_ / "tavermoss.db");
  const std::string output = dir_ / "recover-link";

  // A reason spanning two lines is refused inside Recover, after the file was reserved. The file
  // is still gone.
  auto badReason = admin({"passkey-recover", "-identifier", "olive", "-reason", "two\nlines", "-output-file", output});
  ASSERT_FALSE(badReason);
  EXPECT_THAT(badReason.error().Message(), HasSubstr("passkey-recover: issue recovery enrollment: "));
  EXPECT_FALSE(fs::exists(output));

  // A suspended account makes Recover fail with "account is not active", again after reservation.
  db.exec("UPDATE qmv_users SET status='suspended'");
  auto inactive = admin({"passkey-recover", "-identifier", "olive", "-reason", "lost device", "-output-file", output});
  ASSERT_FALSE(inactive);
  EXPECT_EQ(inactive.error().Message(), "passkey-recover: issue recovery enrollment: auth: account is not active");
  EXPECT_FALSE(fs::exists(output));
}

}  // namespace
}  // namespace tavermoss
