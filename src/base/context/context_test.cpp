/*
 * Tests context derivation: cancellation flows only downward, a deadline takes the earlier one, an
 * external stop token ends a context, WithoutCancel keeps values but drops cancellation and
 * deadline, and values are found by key type with the nearest binding winning.
 */
#include "base/context/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavermoss::base {
namespace {

struct KeyA {};
struct KeyB {};

TEST(Context, BackgroundNeverEnds) {
  auto ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  // Err holds success while the context is live, so has_value is true here.
  EXPECT_TRUE(ctx.Err().has_value());
  EXPECT_FALSE(ctx.Deadline().has_value());
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto root = Context::Background();
  auto [parent, stopParent] = root.WithCancel();
  auto child = parent.WithValue<KeyA>(1).WithTimeout(std::chrono::hours(1));
  auto [grandchild, stopGrandchild] = child.WithCancel();

  // Stopping the grandchild's own source ends only the grandchild; its ancestors keep running.
  stopGrandchild.request_stop();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(child.Done());

  stopParent.request_stop();
  // The child was made through WithValue and WithTimeout, which share the parent's token, so the
  // parent's stop reaches it.
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().error().Is(ErrCanceled));
  EXPECT_FALSE(root.Done());
}

TEST(Context, DeadlineTakesTheEarlier) {
  auto ctx = Context::Background().WithTimeout(std::chrono::milliseconds(1));
  auto later = ctx.WithTimeout(std::chrono::hours(1));
  EXPECT_EQ(later.Deadline(), ctx.Deadline());
  // The sleep runs past the 1ms deadline, which the outer 1h timeout does not extend.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(later.Done());
  EXPECT_TRUE(later.Err().error().Is(ErrDeadlineExceeded));
  EXPECT_EQ(later.Err().error().Message(), "context deadline exceeded");
}

TEST(Context, ExternalStopTokenEndsContext) {
  std::stop_source external;
  auto ctx = Context::Background().WithStopToken(external.get_token());
  EXPECT_FALSE(ctx.Done());
  external.request_stop();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.StopToken().stop_requested());
}

TEST(Context, WithoutCancelKeepsValuesDropsCancellationAndDeadline) {
  auto [ctx, stop] = Context::Background().WithValue<KeyB>(9).WithCancel();
  auto timed = ctx.WithTimeout(std::chrono::milliseconds(1));
  // It is derived from a context that will be both cancelled and expired, to show that neither
  // carries over.
  auto detached = timed.WithoutCancel();
  stop.request_stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(timed.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  const int* b = detached.Value<KeyB, int>();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(*b, 9);
}

TEST(Context, ValuesNearestWinsAndTypedByKey) {
  auto ctx = Context::Background().WithValue<KeyA>(std::string("outer")).WithValue<KeyB>(7);
  auto inner = ctx.WithValue<KeyA>(std::string("inner"));
  const std::string* innerA = inner.Value<KeyA, std::string>();
  const std::string* outerA = ctx.Value<KeyA, std::string>();
  const int* innerB = inner.Value<KeyB, int>();
  ASSERT_TRUE(innerA && outerA && innerB);
  EXPECT_EQ(*innerA, "inner");
  EXPECT_EQ(*outerA, "outer");
  EXPECT_EQ(*innerB, 7);
  // KeyB holds an int, so asking for a string under it yields nullptr instead of throwing.
  const std::string* wrongType = inner.Value<KeyB, std::string>();
  const std::string* missing = Context::Background().Value<KeyA, std::string>();
  EXPECT_EQ(wrongType, nullptr);
  EXPECT_EQ(missing, nullptr);
}

}  // namespace
}  // namespace tavermoss::base
