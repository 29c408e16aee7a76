/*
 * Tracks which items rendered over the budget: note adds or drops an item, heavy reads that set,
 * and timed decides whether to measure a rendering.
 */
#include "internal/web/publicsite/render_costs.h"

#include "internal/web/publicsite/addresses.h"

#include <ctime>
#include <mutex>

namespace tavermoss::web::publicsite {

bool renderCosts::heavy(std::string_view path) const {
  // While the set is empty, no lock is taken and no item name is built.
  if (!any_.load(std::memory_order_relaxed)) return false;
  const std::string item = itemOf(path);
  std::shared_lock lock(mu_);
  return heavy_.contains(item);
}

bool renderCosts::timed(std::string_view path) const {
  // Each thread counts its own renderings, so its 8th, 16th and so on are timed.
  thread_local unsigned renderings = 0;
  return ++renderings % kSampleEvery == 0 || heavy(path);
}

void renderCosts::note(std::string_view path, std::chrono::nanoseconds took) {
  const bool over = took > budget_;
  if (!over && !any_.load(std::memory_order_relaxed)) return;
  const std::string item = itemOf(path);
  if (item.empty()) return;
  {
    std::shared_lock lock(mu_);
    // An item that is listed and over, or unlisted and within budget, leaves nothing to change,
    // and the cheaper shared lock settles this.
    if (heavy_.contains(item) == over) return;
  }
  std::unique_lock lock(mu_);
  if (!over) {
    heavy_.erase(item);
  } else if (heavy_.size() < kMaxHeavy) {
    heavy_.insert(item);
  }
  any_.store(!heavy_.empty(), std::memory_order_relaxed);
}

std::string itemOf(std::string_view path) {
  if (auto revision = dynamicPolicyRevisionPath(path)) {
    return "policy/" + revision->slug + "/revisions/" + std::to_string(revision->number);
  }
  if (auto item = dynamicContentPath(path)) return item->kind + "/" + item->slug;
  return {};
}

std::chrono::nanoseconds threadProcessorTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace tavermoss::web::publicsite
