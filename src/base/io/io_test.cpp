#include "base/io/io.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace tavermoss::base::io {
namespace {

// Hands out at most `step` bytes a call, then fails once `failAt` bytes were given.
class Trickle final : public Reader {
 public:
  Trickle(std::string data, std::size_t step, std::size_t failAt = std::string::npos)
      : data_(std::move(data)), step_(step), failAt_(failAt) {}
  Result<std::size_t> Read(std::span<char> out) override {
    ++reads;
    if (pos_ >= failAt_) return NewError("trickle: broken");
    std::size_t n = std::min({out.size(), step_, data_.size() - pos_});
    data_.copy(out.data(), n, pos_);
    pos_ += n;
    return n;
  }
  int reads = 0;

 private:
  std::string data_;
  std::size_t step_;
  std::size_t failAt_;
  std::size_t pos_ = 0;
};

TEST(ReadAtMost, StopsAtTheBoundOrTheEnd) {
  struct Case {
    std::string data;
    std::size_t step, bound;
    std::string want;
  } cases[] = {
      {"hello world", 3, 5, "hello"},                                       // bound inside the stream
      {"hello", 2, 100, "hello"},                                           // stream shorter than the bound
      {"hello", 5, 5, "hello"},                                             // exactly the bound
      {"", 1, 10, ""},                                                      // empty stream
      {std::string(200000, 'x'), 70000, 150001, std::string(150001, 'x')},  // several growth steps
  };
  for (const auto& c : cases) {
    Trickle r(c.data, c.step);
    auto got = ReadAtMost(r, c.bound);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.data.size() << "/" << c.bound;
  }
}

TEST(ReadAtMost, NeverAsksForMoreThanTheBound) {
  Trickle r(std::string(100, 'x'), 100);
  auto got = ReadAtMost(r, 10);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 10u);
  // The rest is still in the stream for whoever reads next.
  auto rest = ReadAtMost(r, 1000);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 90u);
}

TEST(ReadAtMost, PassesTheReadErrorOn) {
  Trickle r("abcdef", 2, 4);
  auto got = ReadAtMost(r, 100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "trickle: broken");
}

TEST(File, ReadsWritesAndClosesItsDescriptor) {
  char path[] = "/tmp/tm-io-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  File f(fd);
  ASSERT_TRUE(f.WriteAll("0123456789"));
  char buf[4];
  auto at = f.ReadAt(buf, 6);
  ASSERT_TRUE(at);
  EXPECT_EQ(std::string(buf, *at), "6789");
  auto st = f.Stat();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_size, 10);

  File moved = std::move(f);
  EXPECT_FALSE(f.IsOpen());  // NOLINT(bugprone-use-after-move): the moved-from state is what is tested
  ASSERT_TRUE(moved.Close());
  EXPECT_FALSE(moved.IsOpen());
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor stays open after Close";
  EXPECT_TRUE(moved.Close()) << "closing twice closes nothing";
  EXPECT_FALSE(moved.Read(buf));
}

}  // namespace
}  // namespace tavermoss::base::io
