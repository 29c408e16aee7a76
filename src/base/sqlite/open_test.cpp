/*
 * Tests the open rules of OpenDatabase, the wording of OpenStore and PrefixWording, and CleanPath,
 * each OpenTest case working in its own temporary directory. Helpers build the fully checking
 * options, read a file's mode without following links, make files of an exact mode and set the
 * umask for one scope. Some tests change process-wide state (umask, working directory) and put it
 * back before asserting. lockedForOthers forks a child so that locks are seen the way another
 * process sees them.
 */
#include "base/sqlite/open.h"

#include "base/sqlite/test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace tavermoss::base::sqlite {
namespace {

namespace fs = std::filesystem;

// A context for acquires that are expected to get a connection at once.
const Context kCtx = Context::Background();

// The options of a store that checks everything.
OpenOptions strict() {
  // All three checks are on, and the path rule stays RequireCleanAbsolute, so this is the
  // strictest open a store can ask for.
  OpenOptions o;
  o.checkParent = true;
  o.create = true;
  o.secureExisting = true;
  return o;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // Masking with 07777 keeps the permission and special bits and drops the file-type bits, so a
  // regular file created with 0600 compares equal to 0600U.
  return st.st_mode & 07777;
}

void writeFile(const std::string& path, mode_t mode) {
  // fopen's mode depends on the umask, so the chmod afterwards is what fixes the mode exactly.
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Sets the process's umask for one test.
class Umask {
 public:
  // umask returns the previous mask, which is kept so the destructor can restore the process-wide
  // setting for later tests.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

TEST(CleanPath, MatchesLexicalCleaning) {
  struct Case {
    std::string_view in, want;
  };
  // Relative paths may climb above their start: in "../a/../.." the "a" is removed by the next
  // "..", leaving "../..". An absolute path cannot go above the root, so "/../a" becomes "/a".
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a/b", "/a/b"},
      {"/a//b", "/a/b"},
      {"/a/b/", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"/a/b/..", "/a"},
      {"a/b", "a/b"},
      {"./a", "a"},
      {"../a/../..", "../.."},
      {"a/..", "."},
      {"/a/b/../../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

class OpenTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(OpenTest, PathsThatAreNotCleanAndAbsoluteAreRefusedBeforeTouchingDisk) {
  const std::string d = dir_.Path();
  // "/" + d yields a leading empty element ("//tmp..."). The last path embeds a NUL byte, built
  // with an explicit length of 2 because a plain literal would end at the NUL.
  const std::string refused[] = {
      "",           "relative.db",     d + "/./a.db", d + "/sub/../a.db",
      d + "//a.db", "/" + d + "/a.db", d + "/a.db/",  d + "/a.db" + std::string("\0x", 2),
  };
  for (const auto& path : refused) {
    auto r = OpenDatabase(path, strict());
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, OpenFailureKind::Path) << path;
  }
  // The temporary directory must still be empty, proving every refusal came before any file was
  // made.
  EXPECT_TRUE(fs::is_empty(d)) << "nothing may be created for a refused path";
}

TEST_F(OpenTest, ResolveTakesARelativePathAgainstTheWorkingDirectory) {
  // The working directory is restored right after the open and before any ASSERT, because a
  // failing ASSERT returns from the test and would otherwise leave the process inside sub.
  const fs::path before = fs::current_path();
  fs::create_directory(dir_ / "sub");
  fs::current_path(dir_ / "sub");
  OpenOptions o;
  o.path = PathRule::Resolve;
  o.create = true;
  // This cleans lexically to "store.db", so "x" never has to exist. It is then resolved against
  // sub.
  auto r = OpenDatabase("./x/../store.db", o);
  fs::current_path(before);
  ASSERT_TRUE(r) << r.error().cause.Message();
  EXPECT_TRUE(fs::is_regular_file(dir_ / "sub/store.db"));
}

TEST_F(OpenTest, ANewFileIsCreatedWithMode0600WhateverTheUmask) {
  // With umask 0277, an open asking for 0600 would end up as 0400, so getting 0600 for every mask
  // shows the mode is set regardless of the umask.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    // std::to_string prints the mask in decimal, for example 18 for 022, which only serves to keep
    // the names distinct.
    const std::string path = dir_ / ("new-" + std::to_string(mask) + ".db");
    Umask m(mask);
    auto r = OpenDatabase(path, strict());
    ASSERT_TRUE(r) << r.error().cause.Message();
    EXPECT_EQ(modeOf(path), 0600U) << "umask " << mask;
    // A usable database in write-ahead-log mode.
    auto mode = r->WithConn(kCtx, [](Conn& c) -> Result<std::string> {
      TM_TRY(c.Exec("CREATE TABLE t(x)"));
      TM_TRY(c.Exec("INSERT INTO t(x) VALUES (1)"));
      auto m = TM_TRY(c.QueryRow<std::string>("PRAGMA journal_mode"));
      // If no row comes back, the result is the empty string, which then fails the comparison with
      // "wal".
      return m.value_or("");
    });
    ASSERT_TRUE(mode) << mode.error().Message();
    EXPECT_EQ(*mode, "wal");
    EXPECT_TRUE(fs::exists(path + "-wal"));
  }
}

TEST_F(OpenTest, AMissingFileIsCreatedOnlyWhenAllowed) {
  const std::string path = dir_ / "absent.db";
  OpenOptions o = strict();
  o.create = false;
  auto r = OpenDatabase(path, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, OpenFailureKind::Missing);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(OpenTest, AnExistingFileIsNarrowedTo0600WhenAsked) {
  const std::string path = dir_ / "wide.db";
  writeFile(path, 0644);
  // A first open without secureExisting must leave 0644 alone. Its pool is closed at the end of
  // the block, before the strict open narrows the mode.
  OpenOptions keep = strict();
  keep.secureExisting = false;
  {
    auto r = OpenDatabase(path, keep);
    ASSERT_TRUE(r) << r.error().cause.Message();
  }
  EXPECT_EQ(modeOf(path), 0644U);
  auto r = OpenDatabase(path, strict());
  ASSERT_TRUE(r) << r.error().cause.Message();
  EXPECT_EQ(modeOf(path), 0600U);
}

TEST_F(OpenTest, OnlyARegularFileIsOpened) {
  const std::string target = dir_ / "target.db";
  writeFile(target, 0644);
  const std::string link = dir_ / "link.db";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string dangling = dir_ / "dangling.db";
  // The dangling link points at a name that never exists, so a create that followed the link would
  // leave a file there.
  ASSERT_EQ(::symlink((dir_ / "would-be-created.db").c_str(), dangling.c_str()), 0);
  const std::string directory = dir_ / "dir.db";
  fs::create_directory(directory);
  const std::string fifo = dir_ / "fifo.db";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  for (const auto& path : {link, dangling, directory, fifo}) {
    auto r = OpenDatabase(path, strict());
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, OpenFailureKind::NotRegular) << path << ": " << r.error().cause.Message();
  }
  EXPECT_EQ(modeOf(target), 0644U) << "the link's target must not be touched";
  EXPECT_FALSE(fs::exists(dir_ / "would-be-created.db")) << "nothing is created through a link";
}

TEST_F(OpenTest, TheParentMustBeARealDirectoryWhenChecked) {
  const std::string real = dir_ / "real";
  fs::create_directory(real);
  const std::string linked = dir_ / "linked";
  ASSERT_EQ(::symlink(real.c_str(), linked.c_str()), 0);
  const std::string plain = dir_ / "plain";
  writeFile(plain, 0600);

  struct Case {
    std::string path;
    OpenFailureKind checked;    // with the parent checked
    OpenFailureKind unchecked;  // without
    // 0 means the cause is expected to be SQLite's error rather than a SystemError.
    int errnoUnchecked;         // the system error without the check; 0: none
  };
  // Without the check, a missing parent surfaces when the exclusive create fails (ENOENT), and a
  // regular file as parent surfaces when the status lookup fails (ENOTDIR), so it is not mistaken
  // for an absent file.
  const Case cases[] = {
      // SQLite itself refuses a link anywhere in the path, so without the check the
      // linked parent still fails, only later.
      {linked + "/a.db", OpenFailureKind::Parent, OpenFailureKind::Connect, 0},
      {dir_ / "missing/a.db", OpenFailureKind::Parent, OpenFailureKind::Create, ENOENT},
      {plain + "/a.db", OpenFailureKind::Parent, OpenFailureKind::Examine, ENOTDIR},
  };
  for (const auto& c : cases) {
    auto r = OpenDatabase(c.path, strict());
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, c.checked) << c.path;
    EXPECT_FALSE(fs::exists(c.path)) << "refused before anything was created";

    OpenOptions o = strict();
    o.checkParent = false;
    auto u = OpenDatabase(c.path, o);
    ASSERT_FALSE(u) << c.path;
    EXPECT_EQ(u.error().kind, c.unchecked) << c.path << ": " << u.error().cause.Message();
    if (c.errnoUnchecked != 0) {
      // As returns null when the cause carries no SystemError payload, which the ASSERT_NE turns
      // into a failure.
      const SystemError* sys = u.error().cause.As<SystemError>();
      ASSERT_NE(sys, nullptr) << c.path;
      EXPECT_EQ(sys->code, c.errnoUnchecked) << c.path;
    } else {
      EXPECT_TRUE(HasCode(u.error().cause, SQLITE_CANTOPEN_SYMLINK)) << u.error().cause.Message();
      EXPECT_NE(u.error().cause.Message().find("symbolic link"), std::string::npos);
    }
  }
}

TEST_F(OpenTest, AFileThatIsNotADatabaseFailsToConnect) {
  const std::string path = dir_ / "notes.db";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The file is non-empty and does not start with SQLite's header, so setting up the first
    // connection fails with SQLITE_NOTADB, reported as Connect.
    std::fputs("plain text, long enough to look like a header to anyone reading it...........\n", f);
    std::fclose(f);
  }
  auto r = OpenDatabase(path, strict());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, OpenFailureKind::Connect);
  EXPECT_TRUE(HasCode(r.error().cause, SQLITE_NOTADB)) << r.error().cause.Message();
}

TEST_F(OpenTest, PoolOptionsReachEveryConnection) {
  OpenOptions o = strict();
  o.pool = PoolOptions{.size = 3, .busyTimeout = std::chrono::milliseconds(250)};
  auto r = OpenDatabase(dir_ / "opts.db", o);
  ASSERT_TRUE(r) << r.error().cause.Message();
  std::vector<Lease> leases;
  // Every lease is kept in the vector so that none is released, forcing the pool to open three
  // distinct connections, each of which must report the 250 ms timeout.
  for (int i = 0; i < 3; ++i) {
    auto lease = r->Acquire(kCtx);
    ASSERT_TRUE(lease);
    EXPECT_EQ(*(*lease)->QueryRow<std::int64_t>("PRAGMA busy_timeout"), 250);
    leases.push_back(std::move(*lease));
  }
  // With all three connections leased at size 3, the fourth acquire waits. The 20 ms deadline
  // turns that wait into ErrDeadlineExceeded instead of a hang.
  auto fourth = r->Acquire(kCtx.WithTimeout(std::chrono::milliseconds(20)));
  ASSERT_FALSE(fourth);
  EXPECT_TRUE(fourth.error().Is(ErrDeadlineExceeded));
}

// Whether another process sees any lock of this process on the file.
bool lockedForOthers(const std::string& path) {
  // POSIX record locks belong to the process, so only a separate process can ask F_GETLK whether
  // this one holds a conflicting lock. The child exits with 0 for unlocked, 1 for locked and 2
  // when the probe itself fails. _exit skips the parent's exit handlers in the copy.
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0;
    if (fd < 0 || ::fcntl(fd, F_GETLK, &probe) != 0) ::_exit(2);
    ::_exit(probe.l_type == F_UNLCK ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// Several stores open the same file in one process. Checking the file for a later store
// must not drop the locks an earlier store's connections hold: a process that loses them
// lets another process (an operator command beside the server) take the file as its own
// and reset the write-ahead log under the server, which loses and corrupts data.
TEST_F(OpenTest, CheckingTheFileAgainKeepsTheLocksOfOpenConnections) {
  const std::string path = dir_ / "shared.db";
  auto first = OpenDatabase(path, strict());
  ASSERT_TRUE(first) << first.error().cause.Message();
  auto lease = first->Acquire(kCtx);
  ASSERT_TRUE(lease);
  ASSERT_TRUE((*lease)->Exec("CREATE TABLE t(x)"));
  ASSERT_TRUE((*lease)->QueryRow<std::int64_t>("SELECT count(*) FROM t"));
  ASSERT_TRUE(lockedForOthers(path)) << "an open connection holds no lock to lose";
  // Under POSIX record locking, closing any descriptor of the file drops all of this process's
  // locks on it, so the second open's checks must not do that.
  auto second = OpenDatabase(path, strict());
  ASSERT_TRUE(second) << second.error().cause.Message();
  EXPECT_TRUE(lockedForOthers(path));
}

// Records the kinds it is given and words each failure in its own text.
struct Wording {
  std::vector<OpenFailureKind> kinds;
  WordOpenFailure fn() {
    // The function captures this, so a Wording must outlive every use of what fn returns. Wrapping
    // keeps the cause beneath the store's text.
    return [this](const OpenFailure& f) {
      kinds.push_back(f.kind);
      return Error::WrapText(f.cause, "store: refused");
    };
  }
};

TEST_F(OpenTest, OpenStoreWordsEveryFailureTheStoresWay) {
  const std::string notDatabase = dir_ / "notes.db";
  {
    std::FILE* f = std::fopen(notDatabase.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("plain text, long enough to look like a header to anyone reading it...........\n", f);
    std::fclose(f);
  }
  struct Case {
    std::string path;
    OpenFailureKind want;
  };
  const Case cases[] = {
      {"relative.db", OpenFailureKind::Path},
      {dir_ / "missing/a.db", OpenFailureKind::Parent},
      {notDatabase, OpenFailureKind::Connect},
  };
  for (const auto& c : cases) {
    Wording wording;
    // Each failure must reach the wording exactly once, with the expected kind.
    auto r = OpenStore(c.path, strict(), wording.fn(), std::chrono::seconds(10));
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), "store: refused") << c.path;
    EXPECT_EQ(wording.kinds, std::vector<OpenFailureKind>{c.want}) << c.path;
  }
}

TEST(PrefixWording, RefusalsInTheStoresWordsOtherFailuresAsTheyAre) {
  const WordOpenFailure word = PrefixWording("shop");
  struct Case {
    OpenFailureKind kind;
    std::string want;
  };
  const Case cases[] = {
      {OpenFailureKind::Path, "shop: database path must be clean and absolute"},
      {OpenFailureKind::Parent, "shop: database parent must be an existing non-symlink directory"},
      {OpenFailureKind::NotRegular, "shop: database must be a regular file"},
      {OpenFailureKind::Secure, "shop: secure database: cause"},
      {OpenFailureKind::Missing, "cause"},
      {OpenFailureKind::Examine, "cause"},
      {OpenFailureKind::Create, "cause"},
      {OpenFailureKind::Connect, "cause"},
  };
  // Every wording is checked for keeping this cause, so Is(kCause) still matches beneath the
  // store's text.
  static constexpr ErrorCode kCause{"cause"};
  for (const auto& c : cases) {
    const Error worded = word(OpenFailure{c.kind, Error(kCause)});
    EXPECT_EQ(worded.Message(), c.want);
    EXPECT_TRUE(worded.Is(kCause)) << c.want;
  }
}

TEST_F(OpenTest, OpenStoreChecksTheFirstAnswerOnlyWhenAsked) {
  Wording wording;
  auto answered = OpenStore(dir_ / "a.db", strict(), wording.fn(), std::chrono::seconds(10));
  ASSERT_TRUE(answered) << answered.error().Message();
  EXPECT_TRUE(answered->Ping(kCtx));
  // Without answerWithin there is no first query, and reopening the same existing file produces no
  // failure, so nothing is worded.
  auto unchecked = OpenStore(dir_ / "a.db", strict(), wording.fn());
  ASSERT_TRUE(unchecked) << unchecked.error().Message();
  EXPECT_TRUE(wording.kinds.empty());

  // No time at all to answer: the first query fails and is worded as a failed connection.
  auto late = OpenStore(dir_ / "a.db", strict(), wording.fn(), std::chrono::nanoseconds(0));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "store: refused");
  EXPECT_TRUE(late.error().Is(ErrDeadlineExceeded));
  EXPECT_EQ(wording.kinds, std::vector<OpenFailureKind>{OpenFailureKind::Connect});
}

}  // namespace
}  // namespace tavermoss::base::sqlite
