/*
 * Tests the local media store. Open checks and creates the root directory, and removes old
 * leftover ".upload-" files from the two-character shard directories. Put writes a body through a
 * temporary file, a link and directory syncs into root/<first two key characters>/<key>, and Open
 * reads it back. The StoreTest fixture reopens the store with Options whose BeforeStep hook runs
 * before each disk step with that step and its path. Tests use the hook to record the order of
 * steps, inject failures, plant files, or open a second store in the middle of an upload.
 */
#include "web/medialocal/store.h"

#include "base/crypto/crypto.h"
#include "base/json/json.h"
#include "base/sqlite/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavermoss::medialocal {
namespace {

using base::sqlite::testing::TempDir;
namespace fs = std::filesystem;

// lstat reports a symbolic link's own mode rather than its target's. The 07777 mask drops the
// file-type bits, so results compare directly with values like 0750. A failed lstat is recorded as
// a test failure and returns 0 from the zeroed struct.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the process's umask for one test and puts the old one back.
class Umask {
 public:
  // umask returns the previous mask, which is kept so the destructor can restore it. Copying is
  // deleted so the restore happens exactly once.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

TEST(Open, RefusesARootThatIsNotWrittenCleanAndAbsolute) {
  TempDir dir;
  // Each root is refused on its text alone: empty, relative, a trailing slash, a doubled slash,
  // "." or ".." segments, and an embedded NUL. The NUL survives only because that string is built
  // with an explicit length of 12.
  for (const std::string& root :
       {std::string(""), std::string("media"), std::string("./media"), dir / "media/", dir.Path() + "//media",
        dir / "./media", dir / "x/../media", dir / "media/.", std::string("/tmp/media\0x", 12)}) {
    auto store = Open(root);
    ASSERT_FALSE(store) << root;
    EXPECT_EQ(store.error().Message(), "medialocal: root must be a clean absolute path") << root;
  }
  // A refused root must leave nothing behind on disk.
  EXPECT_FALSE(fs::exists(dir / "media"));
}

// Under umask 022, both the new root and its missing parent "var" end up 0750, and group gets no
// write bit.
TEST(Open, CreatesTheMissingDirectoriesPrivately) {
  TempDir dir;
  Umask mask(022);
  const std::string root = dir / "var/media";
  auto store = Open(root);
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ((*store)->Root(), root);
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_EQ(modeOf(root), 0750u);
  EXPECT_EQ(modeOf(dir / "var"), 0750u);
  // A store opened without a clock uses the system default clock, compared here by address.
  EXPECT_EQ(&(*store)->Clock(), &base::SystemClock::Default());

  // An existing directory is taken as it stands, mode included, with its files.
  ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
  std::ofstream(root + "/kept") << "x";
  base::FakeClock clock;
  // Reopening takes the existing root as it is: its 0700 mode and its file survive, and the given
  // fake clock becomes the store's clock.
  auto again = Open(root, &clock);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(&(*again)->Clock(), &clock);
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_TRUE(fs::exists(root + "/kept"));
}

TEST(Open, RefusesASymbolicLinkAsTheDirectoryButResolvesLinksAbove) {
  TempDir dir;
  fs::create_directories(dir / "real/media");
  fs::create_directory_symlink(dir / "real/media", dir / "linked-media");
  // A symbolic link as the last component is refused, even when it points at a real directory.
  auto linked = Open(dir / "linked-media");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "medialocal: storage directory must not be a symlink");

  // A dangling link is refused as well, and nothing is created behind it.
  fs::create_directory_symlink(dir / "nowhere", dir / "dangling");
  // A dangling link is refused too, and the directory it names is not created, so creation does
  // not follow the link.
  auto dangling = Open(dir / "dangling");
  ASSERT_FALSE(dangling);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  fs::create_directory_symlink(dir / "real", dir / "parent-link");
  // A link in a parent component is accepted, and Root reports the canonical path, which differs
  // from the argument given.
  auto above = Open(dir / "parent-link/media");
  ASSERT_TRUE(above) << above.error().Message();
  EXPECT_EQ((*above)->Root(), fs::canonical(dir / "real/media").string());
}

TEST(Open, ReportsWhatStandsInTheWayOfTheDirectory) {
  TempDir dir;
  std::ofstream(dir / "file") << "not a directory";
  // A regular file in the way yields the same error whether it is the root itself or a parent of
  // it. The message names the file and uses the system's error text.
  for (const std::string& root : {dir / "file", dir / "file/media"}) {
    auto store = Open(root);
    ASSERT_FALSE(store) << root;
    EXPECT_EQ(store.error().Message(), "medialocal: create directory: mkdir " + (dir / "file") + ": Not a directory")
        << root;
  }
}

// ---- Put and Open of Store ----

media::Prepared prepared(std::string body, std::string mediaType = "image/png") {
  // Digest is the SHA-256 of the body, so the result is a valid upload. Tests that want a mismatch
  // alter Digest afterwards.
  media::Prepared p;
  p.Digest = *base::crypto::Sha256(body);
  p.Body = std::move(body);
  p.MediaType = std::move(mediaType);
  p.Kind = "image";
  return p;
}

std::string readAll(base::io::Reader& r) {
  // Reads at most 1 MiB (1 << 20 bytes), which is more than any body here. A failure is recorded
  // and gives an empty string.
  auto all = base::io::ReadAtMost(r, 1 << 20);
  EXPECT_TRUE(all);
  return all ? *all : std::string();
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Names in a directory that Put uses while writing.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  // The error_code overload turns a missing directory into an empty list instead of an exception.
  // Only the prefix is matched, so any name starting with ".upload-" counts, not just Put's exact
  // form.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(".upload-")) found.push_back(e.path().filename());
  }
  return found;
}

// ---- Leftovers of uploads cut short ----

// A logger whose records all carry one fixed time, so a test can compare them whole.
struct CapturedLog {
  std::shared_ptr<base::log::StringSink> sink = std::make_shared<base::log::StringSink>();
  // Every record is stamped one second after the epoch, which sweptRecord writes as
  // 1970-01-01T00:00:01Z.
  base::log::Logger logger{sink, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1)); }};
  std::string Contents() const { return sink->Contents(); }
};

// Builds the exact single log line expected from a sweep. The root goes through the JSON string
// encoder so its escaping matches the logger's. For example, root "/r" with count 3 ends in
// "root":"/r","count":3}.
std::string sweptRecord(const std::string& root, int count) {
  std::string quoted;
  base::json::AppendString(quoted, root);
  return R"({"time":"1970-01-01T00:00:01Z","level":"INFO","msg":"media store removed leftover temporary files","root":)" +
         quoted + ",\"count\":" + std::to_string(count) + "}\n";
}

void setModTime(const std::string& path, base::Time t) {
  const auto ns = t.time_since_epoch().count();
  // The count is split into seconds and nanoseconds for both atime and mtime. For example,
  // 1'500'000'000'123 becomes {1500, 123}.
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  // AT_SYMLINK_NOFOLLOW dates a link itself rather than its target, which the link cases below
  // rely on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A name as Put gives its temporary files.
std::string temporaryName(char fill) { return ".upload-" + std::string(24, fill); }

TEST(Open, RemovesOnlyOldLeftoverTemporaryFilesOfTheShards) {
  TempDir dir;
  const std::string root = dir / "media";
  fs::create_directories(root + "/ab");
  fs::create_directories(root + "/0f");
  fs::create_directories(dir / "outside");
  base::FakeClock clock;
  // The age boundary is bracketed one second either side, so old is just past kLeftoverAge by the
  // fake clock and fresh is just short of it.
  const base::Time old = clock.Now() - kLeftoverAge - std::chrono::seconds(1);
  const base::Time fresh = clock.Now() - kLeftoverAge + std::chrono::seconds(1);

  enum What { File, Directory, Fifo, LinkToOldFile, ShardLink };
  struct Case {
    std::string path;  // below root
    What what;
    base::Time modTime;
    bool removed;
  } cases[] = {
      {"ab/" + temporaryName('1'), File, old, true},
      {"ab/" + temporaryName('2'), File, old - std::chrono::hours(24 * 365), true},
      {"0f/.upload-0123456789abcdef01234567", File, old, true},
      {"ab/" + temporaryName('3'), File, fresh, false},  // may be an upload in progress
      {"ab/" + temporaryName('4'), File, clock.Now() + std::chrono::hours(1), false},
      // Only Put's own names: the prefix and exactly 24 lower-case hexadecimal digits.
      {"ab/.upload-" + std::string(23, '5'), File, old, false},
      {"ab/.upload-" + std::string(25, '5'), File, old, false},
      {"ab/.upload-" + std::string(24, 'A'), File, old, false},
      {"ab/.upload-" + std::string(22, '5') + "xy", File, old, false},
      {"ab/upload-" + std::string(24, '5'), File, old, false},
      {"ab/" + temporaryName('6') + ".kept", File, old, false},
      // Objects are never touched, however old.
      {"ab/ab" + std::string(62, '7'), File, old, false},
      // Only regular files in the shard directories.
      {temporaryName('8'), File, old, false},
      {"AB/" + temporaryName('8'), File, old, false},
      {"abc/" + temporaryName('8'), File, old, false},
      {"ab/" + temporaryName('9'), Directory, old, false},
      {"ab/" + temporaryName('a'), Fifo, old, false},
      {"ab/" + temporaryName('b'), LinkToOldFile, old, false},
      {"cd", ShardLink, old, false},  // a link in a shard's place: what it leads to stays
      {"ef", Fifo, old, false},       // and something else there is passed over
  };
  // Each entry is created first and dated last, because writing or creating an entry would move
  // its modification time again.
  for (const auto& c : cases) {
    const std::string path = root + "/" + c.path;
    fs::create_directories(fs::path(path).parent_path());
    switch (c.what) {
      case File: std::ofstream(path) << "partial upload"; break;
      case Directory: fs::create_directory(path); break;
      case Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
      // The link's target outside the store also has an old temporary name and an old time, so
      // following links during the sweep would delete it.
      case LinkToOldFile: {
        const std::string target = dir / ("outside/" + temporaryName('b'));
        std::ofstream(target) << "not the store's";
        setModTime(target, old);
        fs::create_symlink(target, path);
        break;
      }
      // A directory link stands where a shard would be and leads to an old temporary file outside.
      // That file must survive the sweep.
      case ShardLink: {
        const std::string outside = dir / "outside/cd";
        fs::create_directories(outside);
        std::ofstream(outside + "/" + temporaryName('c')) << "not the store's";
        setModTime(outside + "/" + temporaryName('c'), old);
        fs::create_directory_symlink(outside, path);
        break;
      }
    }
    setModTime(path, c.modTime);
  }

  CapturedLog log;
  // Opening runs the sweep. BeforeStep is left empty and the log goes to the capture.
  auto store = OpenWithOptions(root, &clock, {.BeforeStep = {}, .Log = log.logger});
  ASSERT_TRUE(store) << store.error().Message();
  int removed = 0;
  for (const auto& c : cases) {
    // symlink_status counts a link as present on its own, whatever its target.
    EXPECT_EQ(!fs::exists(fs::symlink_status(root + "/" + c.path)), c.removed) << c.path;
    removed += c.removed ? 1 : 0;
  }
  EXPECT_TRUE(fs::exists(dir / ("outside/" + temporaryName('b'))));
  EXPECT_TRUE(fs::exists(dir / ("outside/cd/" + temporaryName('c'))));
  // The three removals produce one record with their count.
  EXPECT_EQ(log.Contents(), sweptRecord(root, removed));

  // Nothing is left to remove a second time, and nothing is said about nothing.
  CapturedLog again;
  ASSERT_TRUE(OpenWithOptions(root, &clock, {.BeforeStep = {}, .Log = again.logger}));
  EXPECT_EQ(again.Contents(), "");
}

TEST(Open, AFreshStoreSaysNothing) {
  TempDir dir;
  CapturedLog log;
  ASSERT_TRUE(OpenWithOptions(dir / "media", nullptr, {.BeforeStep = {}, .Log = log.logger}));
  EXPECT_EQ(log.Contents(), "");
}

// Another process (an operator command) may open the store while a server uploads: the
// upload's temporary file is then fresh and stays. Only once it has been left alone past
// the age does an opening take it for a leftover; its upload then fails, and no object
// appears.
TEST(Open, AnUploadInProgressKeepsItsTemporaryFileUntilItIsOld) {
  TempDir dir;
  const std::string root = dir / "media";
  const auto p = prepared("in progress");
  std::string shard;
  std::vector<std::string> seen;
  bool makeOld = false;
  std::string logs;
  auto uploading =
      OpenWithOptions(root, nullptr, {.BeforeStep = [&](Step s, const std::string& path) -> base::Result<void> {
                        if (s != Step::Link) return base::Ok();
                        shard = fs::path(path).parent_path();
                        seen = temporaries(shard);
                        if (seen.size() != 1) return base::NewError("no temporary file");
                        // Both stores here are opened with a null clock, so the file is backdated
                        // against the system clock's current time to look old to the second store.
                        if (makeOld)
                          setModTime(shard + "/" + seen.front(),
                                     base::SystemClock::Default().Now() - kLeftoverAge - std::chrono::seconds(1));
                        CapturedLog log;
                        // A second store opened beside the uploading one runs its own sweep over
                        // the shard while the temporary file is waiting to be linked.
                        auto beside = OpenWithOptions(root, nullptr, {.BeforeStep = {}, .Log = log.logger});
                        if (!beside) return beside.error();
                        logs += log.Contents();
                        return base::Ok();
                      }});
  ASSERT_TRUE(uploading) << uploading.error().Message();
  const auto& store = *uploading;
  const base::Context ctx = base::Context::Background();

  auto put = store->Put(ctx, p);
  ASSERT_TRUE(put) << put.error().Message();
  // The first upload's temporary file is fresh, so the second store's open removes nothing and
  // logs nothing.
  EXPECT_EQ(logs, "");
  EXPECT_TRUE(fs::exists(shard + "/" + p.Key()));

  makeOld = true;
  const auto q = prepared("in progress for too long");
  auto late = store->Put(ctx, q);
  ASSERT_FALSE(late);
  // The second store removed the backdated temporary file, so Put's link finds no source and fails
  // with ENOENT.
  EXPECT_EQ(late.error().Message(),
            "medialocal: commit object: link " + shard + "/" + q.Key() + ": No such file or directory")
      << "the link of a removed file fails";
  EXPECT_EQ(logs, sweptRecord(store->Root(), 1));
  EXPECT_FALSE(fs::exists(shard + "/" + q.Key()));
}

class StoreTest : public ::testing::Test {
 protected:
  // Each test starts with a store that has default Options under dir_/media and the fake clock.
  // open() replaces it with one that shares the same directory and clock.
  void SetUp() override { open({}); }
  void open(Options options) {
    auto s = OpenWithOptions(dir_ / "media", &clock_, std::move(options));
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }
  // The shard directory is named by the key's first two characters.
  std::string shardOf(const media::Prepared& p) const { return store_->Root() + "/" + p.Key().substr(0, 2); }
  std::string pathOf(const media::Prepared& p) const { return shardOf(p) + "/" + p.Key(); }

  TempDir dir_;
  base::FakeClock clock_;
  std::unique_ptr<Store> store_;
  const base::Context ctx_ = base::Context::Background();
};

TEST_F(StoreTest, PutStoresTheBodyUnderItsKeyAndOpenReadsItBack) {
  Umask mask(022);
  const auto p = prepared("first object bytes");
  auto put = store_->Put(ctx_, p);
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_EQ(put->Key, p.Key());
  EXPECT_EQ(put->Size, 18);
  EXPECT_EQ(put->MediaType, "image/png");
  // A fresh write reports the fake clock's time, not the file's.
  EXPECT_EQ(put->ModTime, clock_.Now());
  EXPECT_EQ(fileText(pathOf(p)), p.Body);
  EXPECT_EQ(modeOf(pathOf(p)), 0640u);
  EXPECT_EQ(modeOf(shardOf(p)), 0750u);
  EXPECT_TRUE(temporaries(shardOf(p)).empty());

  auto opened = store_->Open(ctx_, p.Key());
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(readAll(opened->File), p.Body);
  EXPECT_EQ(opened->Info.Key, p.Key());
  EXPECT_EQ(opened->Info.Size, 18);
  // Open does not report a media type, so it comes back empty.
  EXPECT_EQ(opened->Info.MediaType, "");
  struct stat st {};
  ASSERT_EQ(::stat(pathOf(p).c_str(), &st), 0);
  // Open's ModTime is the file's own mtime at nanosecond resolution.
  EXPECT_EQ(opened->Info.ModTime.time_since_epoch(),
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

TEST_F(StoreTest, TheSameBytesTwiceAreWrittenOnce) {
  std::vector<Step> steps;
  open({.BeforeStep = [&](Step s, const std::string&) -> base::Result<void> {
    steps.push_back(s);
    return base::Ok();
  }});
  const auto p = prepared("twice");
  auto first = store_->Put(ctx_, p);
  ASSERT_TRUE(first) << first.error().Message();
  struct stat before {};
  ASSERT_EQ(::stat(pathOf(p).c_str(), &before), 0);
  // Give the file a time of its own, to see where the second answer's time comes from.
  const timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, pathOf(p).c_str(), old, 0), 0);
  clock_.Advance(std::chrono::hours(1));

  steps.clear();
  auto second = store_->Put(ctx_, p);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(steps.empty()) << "a repeated upload writes nothing";
  EXPECT_EQ(second->Key, first->Key);
  EXPECT_EQ(second->Size, first->Size);
  // A repeated upload reports the existing file's time and keeps the same inode, and the shard
  // still holds one entry.
  EXPECT_EQ(second->ModTime, base::Time(std::chrono::seconds(1'600'000'000)));
  struct stat after {};
  ASSERT_EQ(::stat(pathOf(p).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(std::distance(fs::directory_iterator(shardOf(p)), fs::directory_iterator{}), 1);
}

TEST_F(StoreTest, AFileOfTheWrongSizeUnderTheKeyIsLeftAlone) {
  const auto p = prepared("the real bytes");
  fs::create_directories(shardOf(p));
  // Five bytes sit under the key instead of the 14 of "the real bytes".
  std::ofstream(pathOf(p)) << "short";
  auto put = store_->Put(ctx_, p);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Message(), "medialocal: existing digest has an unexpected size");
  EXPECT_EQ(fileText(pathOf(p)), "short");
  EXPECT_TRUE(temporaries(shardOf(p)).empty());
  // Open hands out what is there; the registry's size check is the caller's.
  auto opened = store_->Open(ctx_, p.Key());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Info.Size, 5);
}

TEST_F(StoreTest, PutRefusesBytesThatAreNotTheirKey) {
  auto wrongDigest = prepared("body");
  wrongDigest.Digest = *base::crypto::Sha256("other body");
  auto shortDigest = prepared("body");
  shortDigest.Digest.pop_back();
  // The three uploads are an empty body, a digest of other bytes, and a digest one byte short.
  // Each is refused as ErrInvalid before any directory is made.
  for (const auto& p : {prepared(""), wrongDigest, shortDigest}) {
    auto put = store_->Put(ctx_, p);
    ASSERT_FALSE(put);
    EXPECT_TRUE(put.error().Is(media::ErrInvalid)) << put.error().Message();
  }
  EXPECT_TRUE(fs::is_empty(store_->Root())) << "nothing is created for a refused upload";
}

TEST_F(StoreTest, SymbolicLinksAreRefusedAsShardOrObject) {
  const auto p = prepared("linked");
  fs::create_directories(dir_ / "elsewhere");
  // The shard's place is taken by a directory link. Put and Open both refuse it, and nothing is
  // written into the target.
  fs::create_directory_symlink(dir_ / "elsewhere", shardOf(p));
  auto put = store_->Put(ctx_, p);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Message(), "medialocal: storage directory must not be a symlink");
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  auto open = store_->Open(ctx_, p.Key());
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Message(), "medialocal: storage directory must not be a symlink");

  fs::remove(shardOf(p));
  fs::create_directory(shardOf(p));
  std::ofstream(dir_ / "target") << "linked";  // the right bytes, behind a link
  // The link's target holds the correct bytes, yet Put still refuses an object that is a link.
  fs::create_symlink(dir_ / "target", pathOf(p));
  auto putOverLink = store_->Put(ctx_, p);
  ASSERT_FALSE(putOverLink);
  EXPECT_EQ(putOverLink.error().Message(), "medialocal: existing object is not a regular file");
  // The unary plus turns each captureless lambda into a plain function pointer so all three share
  // one type. The passes check a symbolic link, a directory and a FIFO in the object's place.
  for (auto make : {+[](const std::string&) {}, +[](const std::string& path) { fs::create_directory(path); },
                    +[](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }}) {
    // On the first pass the link from above is still there, so nothing is made. Each pass removes
    // what it checked.
    if (!fs::is_symlink(pathOf(p))) make(pathOf(p));
    auto opened = store_->Open(ctx_, p.Key());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Message(), "medialocal: object is not a regular file");
    fs::remove(pathOf(p));
  }
}

TEST_F(StoreTest, OpenFindsNothingForBadKeysOrMissingObjects) {
  const auto p = prepared("present");
  ASSERT_TRUE(store_->Put(ctx_, p));
  std::string upper = p.Key();
  upper[0] = 'A';
  // Bad keys are refused before the disk is looked at: even with the store's directory
  // gone they are simply not found.
  fs::rename(store_->Root(), dir_ / "moved");
  // The bad keys are: an upper-case first character, 63 characters, a 64-character key starting
  // "../", and "ab/cd".
  for (const std::string& key : {upper, p.Key().substr(1), "../" + p.Key().substr(3), std::string("ab/cd")}) {
    auto opened = store_->Open(ctx_, key);
    ASSERT_FALSE(opened) << key;
    EXPECT_TRUE(opened.error().Is(media::ErrObjectNotFound)) << key << ": " << opened.error().Message();
  }
  fs::rename(dir_ / "moved", store_->Root());
  // These keys are well formed but absent; the second one falls in p's existing shard.
  for (const std::string& key : {std::string(64, 'f'), p.Key().substr(0, 2) + std::string(62, '0')}) {
    auto opened = store_->Open(ctx_, key);
    ASSERT_FALSE(opened) << key;
    EXPECT_TRUE(opened.error().Is(media::ErrObjectNotFound)) << key;
  }
}

TEST_F(StoreTest, AnEndedContextStopsBeforeAnyFileAccess) {
  auto [ctx, stop] = base::Context::Background().WithCancel();
  stop.request_stop();
  // The root is removed so that any file access would fail differently. ErrCanceled shows the
  // check comes first.
  fs::remove_all(store_->Root());
  const auto p = prepared("late");
  auto put = store_->Put(ctx, p);
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().Is(base::ErrCanceled));
  auto opened = store_->Open(ctx, p.Key());
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Is(base::ErrCanceled));
}

TEST_F(StoreTest, AFailedPutLeavesNoTemporaryFileAndNoObject) {
  const std::string root = store_->Root();
  struct Case {
    Step step;
    // SyncDirectory happens twice for a new shard, and rootSync chooses the call by whether its
    // path is the root.
    bool rootSync;  // for SyncDirectory: the root's sync after a new shard, or the shard's
    const char* want;
    bool objectStays;
  } cases[] = {
      {Step::SyncDirectory, true, "medialocal: sync directory: injected", false},
      {Step::CreateTemporary, false, "medialocal: create temporary object: injected", false},
      {Step::Write, false, "medialocal: write object: injected", false},
      {Step::SyncFile, false, "medialocal: write object: injected", false},
      {Step::Link, false, "medialocal: commit object: injected", false},
      // After the link the object is complete; only the promise that it is on disk failed.
      {Step::SyncDirectory, false, "medialocal: sync directory: injected", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    open({.BeforeStep = [&](Step s, const std::string& path) -> base::Result<void> {
      // Only the chosen step fails. A SyncDirectory failure is injected only when the path matches
      // the chosen target, root or shard.
      if (s == c.step && (s != Step::SyncDirectory || (path == root) == c.rootSync)) return base::NewError("injected");
      return base::Ok();
    }});
    // A distinct body on each pass gives a distinct key. The first pass's shard is new in the
    // empty store, so the root sync happens.
    const auto p = prepared("failing " + std::to_string(n++));
    auto put = store_->Put(ctx_, p);
    ASSERT_FALSE(put) << c.want;
    EXPECT_EQ(put.error().Message(), c.want);
    EXPECT_TRUE(temporaries(shardOf(p)).empty()) << c.want;
    EXPECT_EQ(fs::exists(pathOf(p)), c.objectStays) << c.want;
    // A shard whose creation did not reach the disk is not kept, so the next upload into
    // it makes it, and syncs the root, again.
    if (c.rootSync) {
      // After a failed root sync the new shard directory has been removed again.
      EXPECT_FALSE(fs::exists(shardOf(p)));
    }
  }
}

TEST_F(StoreTest, PutSyncsTheRootAfterANewShardAndTheShardAfterTheLink) {
  std::vector<std::pair<Step, std::string>> steps;
  open({.BeforeStep = [&](Step s, const std::string& path) -> base::Result<void> {
    steps.emplace_back(s, path);
    return base::Ok();
  }});
  const auto p = prepared("synced");
  ASSERT_TRUE(store_->Put(ctx_, p));
  // A new shard takes six steps: root sync, CreateTemporary, two steps left unchecked here, Link
  // on the object path, and the shard sync.
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(steps[0], std::make_pair(Step::SyncDirectory, store_->Root()));
  EXPECT_EQ(steps[1].first, Step::CreateTemporary);
  EXPECT_EQ(steps[4], std::make_pair(Step::Link, pathOf(p)));
  EXPECT_EQ(steps[5], std::make_pair(Step::SyncDirectory, shardOf(p)));

  // Another object in a shard that exists: only the shard is synced.
  media::Prepared q;
  // Bodies are tried in turn until one's key shares p's first two characters, so q lands in a
  // shard that already exists.
  for (int i = 0;; ++i) {
    q = prepared("same shard " + std::to_string(i));
    if (q.Key().substr(0, 2) == p.Key().substr(0, 2)) break;
  }
  steps.clear();
  ASSERT_TRUE(store_->Put(ctx_, q));
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front().first, Step::CreateTemporary);
  EXPECT_EQ(steps.back(), std::make_pair(Step::SyncDirectory, shardOf(q)));
  EXPECT_EQ(std::count_if(steps.begin(), steps.end(), [](auto& s) { return s.first == Step::SyncDirectory; }), 1);
}

TEST_F(StoreTest, AnObjectLinkedByAnotherUploadMeanwhileIsTakenWhenItsSizeMatches) {
  const auto p = prepared("raced bytes");
  std::string planted;
  open({.BeforeStep = [&](Step s, const std::string& path) -> base::Result<void> {
    // Just before the link, the hook plants a file at the object path, as another upload finishing
    // first would.
    if (s == Step::Link) std::ofstream(path) << planted;
    return base::Ok();
  }});
  planted = "wrong";
  auto lost = store_->Put(ctx_, p);
  ASSERT_FALSE(lost);
  // "wrong" is 5 bytes against the body's 11, so Put returns the link's EEXIST error and leaves
  // the planted file in place.
  EXPECT_EQ(lost.error().Message(), "medialocal: commit object: link " + pathOf(p) + ": File exists");
  EXPECT_EQ(fileText(pathOf(p)), "wrong");
  EXPECT_TRUE(temporaries(shardOf(p)).empty());

  fs::remove(pathOf(p));
  planted = p.Body;
  // With matching bytes in place, the link conflict is accepted as success and the temporary file
  // is still cleaned up.
  auto taken = store_->Put(ctx_, p);
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_EQ(taken->Size, static_cast<std::int64_t>(p.Body.size()));
  EXPECT_TRUE(temporaries(shardOf(p)).empty());
}

TEST_F(StoreTest, ConcurrentPutsOfOneKeyLeaveOneObject) {
  const auto p = prepared(std::string(256 * 1024, 'c'));
  std::atomic<int> ok{0};
  std::mutex mu;
  std::vector<std::string> errors;
  std::vector<std::thread> threads;
  // Eight threads upload the same 256 KiB body at once. ok is atomic and errors is guarded by mu
  // because the threads update them concurrently.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto put = store_->Put(ctx_, p);
      if (put && put->Key == p.Key() && put->Size == static_cast<std::int64_t>(p.Body.size())) {
        ++ok;
      } else {
        std::lock_guard lock(mu);
        errors.push_back(put ? "wrong object" : put.error().Message());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8) << ::testing::PrintToString(errors);
  // All eight succeed, and the shard ends with a single entry holding the full body.
  EXPECT_EQ(std::distance(fs::directory_iterator(shardOf(p)), fs::directory_iterator{}), 1);
  EXPECT_EQ(fileText(pathOf(p)), p.Body);
}

}  // namespace
}  // namespace tavermoss::medialocal
