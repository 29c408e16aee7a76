// Which published items cost too much to render on an I/O thread.
//
// One published item's page is made at once, on the I/O thread that read its request: a
// hand-off to a page thread and back would cost a good part of the work again. Most items
// take a tenth of a millisecond or two, but a long or dense body (the content rules allow
// 128 KiB and 12 000 nodes) takes well over a millisecond, and every other connection of
// that thread would wait for it. So renderings are timed in their thread's processor time:
// an item that went past the budget is made on a page thread from then on, and comes back
// once a rendering fits again (its body was changed). Reading a thread's processor time is a
// system call (1.5 µs here, a few hundredths of a small item's page), so a thread times one
// rendering in kSampleEvery, and every rendering of an item already moved. Only items that
// were found and rendered are noted, so addresses that a client makes up never grow the
// list, and it holds at most kMaxHeavy of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tavermoss::web::publicsite {

class renderCosts {
 public:
  static constexpr std::size_t kMaxHeavy = 4096;
  static constexpr unsigned kSampleEvery = 8;

  explicit renderCosts(std::chrono::nanoseconds budget) : budget_(budget) {}
  renderCosts(const renderCosts&) = delete;
  renderCosts& operator=(const renderCosts&) = delete;

  // Whether the item at this address went past the budget when it was last rendered.
  bool heavy(std::string_view path) const;
  // Whether the calling thread is to time this rendering of the item at this address.
  bool timed(std::string_view path) const;
  // Notes the processor time that rendering the item at this address took.
  void note(std::string_view path, std::chrono::nanoseconds took);

 private:
  const std::chrono::nanoseconds budget_;
  // Whether heavy_ holds anything: a site without heavy items pays no lock on the way in.
  std::atomic<bool> any_{false};
  mutable std::shared_mutex mu_;
  // Each item as itemOf names it.
  std::unordered_set<std::string> heavy_;
};

// The item that a published item's address shows, as renderCosts names it: the kind and
// slug, or a policy revision's slug and number as parsed ("007" and "7" are one revision).
// Empty for any other address.
std::string itemOf(std::string_view path);

// The processor time the calling thread has used so far.
std::chrono::nanoseconds threadProcessorTime();

}  // namespace tavermoss::web::publicsite
