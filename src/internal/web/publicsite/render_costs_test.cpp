/*
 * Tests how itemOf names items from differently spelled addresses, and how renderCosts moves items
 * in and out of its set, samples renderings per thread and keeps its bound.
 */
#include "internal/web/publicsite/render_costs.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace tavermoss::web::publicsite {
namespace {

using namespace std::chrono_literals;

TEST(ItemOf, NamesAnItemHoweverItsAddressIsSpelled) {
  const struct {
    std::string path;
    std::string item;
  } cases[] = {
      {"/news/harbour-lights/", "news/harbour-lights"},
      {"/news/harbour-lights", "news/harbour-lights"},
      {"/writing/an-essay/", "writing/an-essay"},
      {"/projects/oskel-two/", "project/oskel-two"},
      {"/policies/terms/", "policy/terms"},
      {"/policies/terms/revisions/7/", "policy/terms/revisions/7"},
      {"/policies/terms/revisions/007/", "policy/terms/revisions/7"},
      {"/policies/terms/revisions/+7/", "policy/terms/revisions/7"},
      {"/policies/terms/revisions/0/", ""},
      {"/news/", ""},
      {"/robots.txt", ""},
      {"/news/a/b/", ""},
  };
  // A missing slash, leading zeros and a plus sign all give the same name, while revision 0, a
  // bare index, other files and deeper paths name nothing.
  for (const auto& c : cases) EXPECT_EQ(itemOf(c.path), c.item) << c.path;
}

TEST(RenderCosts, AnItemPastTheBudgetIsHeavyUntilARenderingFitsAgain) {
  renderCosts costs(250us);
  EXPECT_FALSE(costs.heavy("/news/long/"));
  costs.note("/news/long/", 250us);  // within the budget
  EXPECT_FALSE(costs.heavy("/news/long/"));
  // One microsecond past the budget is enough to list the item.
  costs.note("/news/long/", 251us);
  EXPECT_TRUE(costs.heavy("/news/long/"));
  EXPECT_TRUE(costs.heavy("/news/long"));
  EXPECT_FALSE(costs.heavy("/news/short/"));
  // A slug is named with its kind, so the same slug under writing is another item.
  EXPECT_FALSE(costs.heavy("/writing/long/"));

  costs.note("/policies/terms/revisions/2/", 2ms);
  EXPECT_TRUE(costs.heavy("/policies/terms/revisions/002/"));
  EXPECT_FALSE(costs.heavy("/policies/terms/revisions/3/"));
  // The policy page and another revision are items apart from revision 2.
  EXPECT_FALSE(costs.heavy("/policies/terms/"));

  costs.note("/news/long/", 100us);  // its body was shortened
  EXPECT_FALSE(costs.heavy("/news/long/"));
  EXPECT_TRUE(costs.heavy("/policies/terms/revisions/2/"));
  // Any spelling of the revision number drops it.
  costs.note("/policies/terms/revisions/02/", 100us);
  EXPECT_FALSE(costs.heavy("/policies/terms/revisions/2/"));
}

// A thread times one rendering in eight, whatever the item, and every rendering of an item
// already found heavy, so that it can come back.
TEST(RenderCosts, AThreadTimesOneRenderingInEightAndEveryHeavyOne) {
  renderCosts costs(250us);
  costs.note("/news/long/", 1ms);
  // A fresh thread starts its thread_local counter at zero, so the sampled calls are the 8th and
  // 16th.
  std::thread([&] {
    std::string light;
    for (unsigned i = 1; i <= 2 * renderCosts::kSampleEvery; ++i) {
      light += costs.timed("/news/short-" + std::to_string(i) + "/") ? '1' : '0';
    }
    EXPECT_EQ(light, "0000000100000001");
    // The heavy item is timed on every call, whatever the counter.
    for (unsigned i = 0; i < renderCosts::kSampleEvery; ++i) EXPECT_TRUE(costs.timed("/news/long/"));
  }).join();
}

TEST(RenderCosts, AddressesOfNoItemAreNeverNoted) {
  renderCosts costs(1ns);
  // Even with a 1ns budget, addresses that name no item are dropped before the set is touched.
  costs.note("/robots.txt", 1s);
  costs.note("/news/", 1s);
  EXPECT_FALSE(costs.heavy("/robots.txt"));
  EXPECT_FALSE(costs.heavy("/news/"));
}

TEST(RenderCosts, HoldsAtMostItsBoundOfItems) {
  renderCosts costs(1ns);
  for (std::size_t i = 0; i < renderCosts::kMaxHeavy; ++i) costs.note("/news/item-" + std::to_string(i) + "/", 1ms);
  costs.note("/news/one-more/", 1ms);
  // With the set full, the next heavy item is not added and none is evicted.
  EXPECT_FALSE(costs.heavy("/news/one-more/"));
  EXPECT_TRUE(costs.heavy("/news/item-0/"));
  // Room made by an item that fits again is taken by the next heavy one.
  costs.note("/news/item-0/", 0ns);
  costs.note("/news/one-more/", 1ms);
  EXPECT_TRUE(costs.heavy("/news/one-more/"));
}

}  // namespace
}  // namespace tavermoss::web::publicsite
