#include "web/medialocal/store.h"

#include "base/sqlite/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace tavermoss::medialocal {
namespace {

using base::sqlite::testing::TempDir;
namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the process's umask for one test and puts the old one back.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

TEST(Open, RefusesARootThatIsNotWrittenCleanAndAbsolute) {
  TempDir dir;
  for (const std::string& root : {std::string(""), std::string("media"), std::string("./media"), dir / "media/",
                                 dir.Path() + "//media", dir / "./media", dir / "x/../media",
                                 dir / "media/.", std::string("/tmp/media\0x", 12)}) {
    auto store = Open(root);
    ASSERT_FALSE(store) << root;
    EXPECT_EQ(store.error().Message(), "medialocal: root must be a clean absolute path") << root;
  }
  EXPECT_FALSE(fs::exists(dir / "media"));
}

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
  EXPECT_EQ(&(*store)->Clock(), &base::SystemClock::Default());

  // An existing directory is taken as it stands, mode included, with its files.
  ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
  std::ofstream(root + "/kept") << "x";
  base::FakeClock clock;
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
  auto linked = Open(dir / "linked-media");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "medialocal: storage directory must not be a symlink");

  // A dangling link is refused as well, and nothing is created behind it.
  fs::create_directory_symlink(dir / "nowhere", dir / "dangling");
  auto dangling = Open(dir / "dangling");
  ASSERT_FALSE(dangling);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  fs::create_directory_symlink(dir / "real", dir / "parent-link");
  auto above = Open(dir / "parent-link/media");
  ASSERT_TRUE(above) << above.error().Message();
  EXPECT_EQ((*above)->Root(), fs::canonical(dir / "real/media").string());
}

TEST(Open, ReportsWhatStandsInTheWayOfTheDirectory) {
  TempDir dir;
  std::ofstream(dir / "file") << "not a directory";
  for (const std::string& root : {dir / "file", dir / "file/media"}) {
    auto store = Open(root);
    ASSERT_FALSE(store) << root;
    EXPECT_EQ(store.error().Message(), "medialocal: create directory: mkdir " + (dir / "file") + ": Not a directory")
        << root;
  }
}

}  // namespace
}  // namespace tavermoss::medialocal
