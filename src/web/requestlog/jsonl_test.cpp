/*
 * Exercises the JSONL request log: the paths, modes and destinations OpenJSONLWithOptions refuses,
 * and the file modes it leaves on new and existing files. It also checks that each WriteRecord has
 * appended its encoded line to the file by the time it returns. Once a write fails, that first
 * error sticks: later writes send nothing, and Close joins the errors. Concurrent writers must
 * never mix their lines. TempDir, readFile, modeOf and record supply a throwaway directory,
 * byte-exact reads and a fixed record; FailingOutput plugs into JSONL as its Output and shares a
 * State with the test, which inspects it afterwards.
 */
#include "web/requestlog/requestlog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tavermoss::requestlog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Owns a uniquely named directory under the system temp path and deletes it, with everything in
// it, on destruction, so each test starts empty.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must live in a writable
    // buffer and path_ is taken from it only after the call.
    std::string tmpl = (fs::temp_directory_path() / "requestlog-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed cleanup from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string Path(std::string_view name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Reads the whole file in binary mode, so comparisons see every byte, including the trailing
// newline of each line.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The 07777 mask drops the file-type bits, leaving permission bits that compare directly with 0600
// or 0640.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Every call builds the same valid record apart from status, so record(99) fails validation
// because Validate requires a status from 100 to 999.
Record record(int status) {
  Record r;
  r.Timestamp = base::Time{sys_days{2026y / 3 / 4}} + 1h;
  r.Method = "GET";
  r.Route = "/healthz";
  r.Status = status;
  return r;
}

// Gives the exact bytes the log should hold for a record, newline included, so file contents can
// be compared whole.
std::string lineOf(const Record& r) { return *EncodeLine(r); }

// Each refusal must leave the filesystem as it was: no file created, no link followed, and the
// existing target not truncated.
TEST(OpenJSONL, RefusesBadPathsModesAndDestinations) {
  TempDir dir;
  const std::string target = dir.Path("real.jsonl");
  std::ofstream(target).put('x');
  fs::create_symlink(target, dir.Path("link.jsonl"));
  fs::create_directory(dir.Path("dir"));
  // A FIFO must exist for its case, so a failed mkfifo stops the test.
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  fs::create_symlink(dir.Path("missing"), dir.Path("dangling.jsonl"));

  struct Case {
    const char* name;
    std::string path;
    unsigned mode;
    std::string message;
  };
  const std::string notClean = "requestlog: JSONL path must be clean and absolute";
  const std::string notRegular = "requestlog: JSONL destination must be a regular file";
  // The "NUL inside" path is built with an explicit length of 2, since a plain literal would end
  // at the NUL.
  const Case cases[] = {
      {"empty", "", 0640, notClean},
      {"relative", "var/requests.jsonl", 0640, notClean},
      {"dot-dot", dir.Path("dir") + "/../x.jsonl", 0640, notClean},
      {"dot", dir.Path("dir") + "/./x.jsonl", 0640, notClean},
      {"double slash", dir.Path("dir") + "//x.jsonl", 0640, notClean},
      {"trailing slash", dir.Path("dir") + "/", 0640, notClean},
      {"NUL inside", dir.Path("a") + std::string("\0b", 2), 0640, notClean},
      {"mode 0644", dir.Path("x.jsonl"), 0644, "requestlog: JSONL mode must be 0600 or 0640"},
      {"mode 0666", dir.Path("x.jsonl"), 0666, "requestlog: JSONL mode must be 0600 or 0640"},
      {"symbolic link", dir.Path("link.jsonl"), 0640, notRegular},
      {"dangling symbolic link", dir.Path("dangling.jsonl"), 0640, notRegular},
      {"directory", dir.Path("dir"), 0640, notRegular},
      {"fifo", dir.Path("fifo"), 0640, notRegular},
      {"device", "/dev/null", 0640, notRegular},
  };
  for (const Case& c : cases) {
    auto log = OpenJSONLWithOptions(c.path, c.mode);
    ASSERT_FALSE(log) << c.name;
    EXPECT_EQ(log.error().Message(), c.message) << c.name;
  }
  // x.jsonl is the path used by the refused-mode cases, so its absence shows that mode checks come
  // before any create.
  EXPECT_FALSE(fs::exists(dir.Path("x.jsonl")));
  EXPECT_FALSE(fs::exists(dir.Path("missing"))) << "a dangling link's target is never created";
  EXPECT_EQ(readFile(target), "x");

  // A clean absolute path with a missing parent passes validation and fails at open, and the
  // message carries the system's error text.
  auto missingParent = OpenJSONLWithOptions(dir.Path("nope") + "/x.jsonl", 0640);
  ASSERT_FALSE(missingParent);
  EXPECT_NE(missingParent.error().Message().find("No such file or directory"), std::string::npos)
      << missingParent.error().Message();
}

TEST(OpenJSONL, ModesOnCreateAndOnExistingFiles) {
  TempDir dir;
  // Mode 0 selects the default, and the new file gets 0600.
  auto created = OpenJSONLWithOptions(dir.Path("default.jsonl"), 0);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(modeOf(dir.Path("default.jsonl")), 0600u);

  auto group = OpenJSONLWithOptions(dir.Path("group.jsonl"), 0640);
  ASSERT_TRUE(group);
  EXPECT_EQ(modeOf(dir.Path("group.jsonl")), 0640u);

  // Starts from an existing 0600 file. Opening it with 0640 changes its mode, and the write lands
  // after "old line\n" instead of replacing it.
  std::ofstream(dir.Path("existing.jsonl")) << "old line\n";
  fs::permissions(dir.Path("existing.jsonl"), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(modeOf(dir.Path("existing.jsonl")), 0600u);
  auto existing = OpenJSONLWithOptions(dir.Path("existing.jsonl"), 0640);
  ASSERT_TRUE(existing);
  EXPECT_EQ(modeOf(dir.Path("existing.jsonl")), 0640u);
  ASSERT_TRUE((*existing)->WriteRecord(base::Context::Background(), record(200)));
  EXPECT_EQ(readFile(dir.Path("existing.jsonl")), "old line\n" + lineOf(record(200))) << "appends, never truncates";
}

// The file is read straight after each WriteRecord without closing, so any line held back in a
// buffer would show up as missing.
TEST(JSONL, EachRecordReachesTheFileBeforeWriteRecordReturns) {
  TempDir dir;
  auto log = OpenJSONLWithOptions(dir.Path("r.jsonl"), 0640);
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->WriteRecord(base::Context::Background(), record(200)));
  EXPECT_EQ(readFile(dir.Path("r.jsonl")), lineOf(record(200)));
  ASSERT_TRUE((*log)->WriteRecord(base::Context::Background(), record(404)));
  EXPECT_EQ(readFile(dir.Path("r.jsonl")), lineOf(record(200)) + lineOf(record(404)));
  EXPECT_TRUE((*log)->Close());
  EXPECT_TRUE((*log)->Close()) << "a second close reports only the (absent) sticky error";
}

// Neither a record that fails validation nor a canceled context sets the sticky error or writes
// bytes, so the log keeps working afterwards.
TEST(JSONL, InvalidRecordsAndEndedContextsTouchNothing) {
  TempDir dir;
  auto log = OpenJSONLWithOptions(dir.Path("r.jsonl"), 0640);
  ASSERT_TRUE(log);
  auto bad = (*log)->WriteRecord(base::Context::Background(), record(99));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrInvalidRecord));
  // request_stop ends the context before the write, so WriteRecord sees it already done.
  auto [ctx, stop] = base::Context::Background().WithCancel();
  stop.request_stop();
  auto cancelled = (*log)->WriteRecord(ctx, record(200));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::ErrCanceled));
  EXPECT_FALSE((*log)->Err());
  EXPECT_EQ(readFile(dir.Path("r.jsonl")), "");
  EXPECT_TRUE((*log)->WriteRecord(base::Context::Background(), record(200)));
}

// An output that accepts a number of bytes and then fails, as a full disk does.
class FailingOutput final : public Output {
 public:
  // Shared through shared_ptr, so the test can still read the counters after JSONL takes ownership
  // of the output.
  struct State {
    std::string written;
    std::size_t capacity = 0;
    int writes = 0;
    bool closed = false;
    bool failClose = false;
  };
  explicit FailingOutput(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // Worked example from the sticky test: capacity is the first line's size plus 10. The first call
  // has room for the whole line, while the second finds room 10, appends 10 bytes and fails.
  base::Result<void> Write(std::string_view data, std::size_t& written) override {
    ++s_->writes;
    // The std::min stops the unsigned subtraction from wrapping when more than capacity is already
    // stored.
    const std::size_t room = s_->capacity - std::min(s_->capacity, s_->written.size());
    written = std::min(room, data.size());
    s_->written.append(data.substr(0, written));
    // A short write reports how much went through in written and also returns an error.
    if (written < data.size()) return base::NewError("write /var/log/r.jsonl: no space left on device");
    return base::Ok();
  }
  base::Result<void> Close() override {
    s_->closed = true;
    if (s_->failClose) return base::NewError("close /var/log/r.jsonl: input/output error");
    return base::Ok();
  }

 private:
  std::shared_ptr<State> s_;
};

TEST(JSONL, FirstWriteFailureIsStickyAndCloseJoinsErrors) {
  auto state = std::make_shared<FailingOutput::State>();
  const std::string first = lineOf(record(200));
  state->capacity = first.size() + 10;  // the second line breaks off after 10 bytes
  state->failClose = true;
  // Built straight on an Output, with no file path involved.
  JSONL log(std::make_unique<FailingOutput>(state));
  ASSERT_TRUE(log.WriteRecord(base::Context::Background(), record(200)));
  auto second = log.WriteRecord(base::Context::Background(), record(201));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "write /var/log/r.jsonl: no space left on device");
  ASSERT_TRUE(log.Err());
  // Saved so the next write can be shown not to reach the output at all.
  const int writesSoFar = state->writes;

  auto third = log.WriteRecord(base::Context::Background(), record(202));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Message(), second.error().Message());
  EXPECT_EQ(state->writes, writesSoFar) << "after the sticky error nothing more is written";
  // Validation still runs first: an invalid record reports itself, not the sticky error.
  EXPECT_TRUE(log.WriteRecord(base::Context::Background(), record(99)).error().Is(ErrInvalidRecord));

  // The expected message has the write error twice and then the close error, each on its own line.
  // Close also closes the output even though it fails.
  auto closed = log.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(),
            "write /var/log/r.jsonl: no space left on device\n"
            "write /var/log/r.jsonl: no space left on device\n"
            "close /var/log/r.jsonl: input/output error");
  EXPECT_TRUE(state->closed);
  // A second Close returns only the sticky write error and not the close error again.
  auto again = log.Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "write /var/log/r.jsonl: no space left on device");
  // The output holds the first line whole plus exactly the 10 bytes of the second line that fit.
  EXPECT_EQ(state->written, first + lineOf(record(201)).substr(0, 10));
}

// A write after Close fails, and its error becomes the sticky error that Err and a later Close
// both report. The file stays empty.
TEST(JSONL, WriteAfterCloseBecomesTheStickyError) {
  TempDir dir;
  auto log = OpenJSONLWithOptions(dir.Path("r.jsonl"), 0600);
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->Close());
  auto late = (*log)->WriteRecord(base::Context::Background(), record(200));
  ASSERT_FALSE(late);
  ASSERT_TRUE((*log)->Err());
  EXPECT_EQ((*log)->Err()->Message(), late.error().Message());
  auto closed = (*log)->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), late.error().Message());
  EXPECT_EQ(readFile(dir.Path("r.jsonl")), "");
}

// 4 threads times 50 writes give 200 lines of over 1000 bytes each. The total size must be exactly
// 200 line lengths, and each fixed slot must hold one whole line, so any interleaving breaks some
// slot.
TEST(JSONL, ConcurrentWritersNeverInterleave) {
  TempDir dir;
  auto log = OpenJSONLWithOptions(dir.Path("r.jsonl"), 0640);
  ASSERT_TRUE(log);
  Record big = record(200);
  big.UserAgent = std::string(1000, 'u');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // A failed ASSERT here returns only from the thread's lambda, but it still marks the test
      // failed.
      for (int i = 0; i < 50; ++i) ASSERT_TRUE((*log)->WriteRecord(base::Context::Background(), big));
    });
  }
  for (auto& t : threads) t.join();
  const std::string want = lineOf(big);
  std::string all = readFile(dir.Path("r.jsonl"));
  ASSERT_EQ(all.size(), want.size() * 200);
  for (std::size_t i = 0; i < 200; ++i) EXPECT_EQ(all.substr(i * want.size(), want.size()), want);
}

}  // namespace
}  // namespace tavermoss::requestlog
