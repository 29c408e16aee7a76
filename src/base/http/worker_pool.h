// The threads that run the server's handlers. Internal to base/http; declared in a header of
// its own so that a benchmark can measure it against the standard library's.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavermoss::base::http::detail {

// A lock for a few instructions' worth of queue work: waiting for it spins instead of
// sleeping, which on a busy server costs less than the system calls a mutex would make.
class SpinLock {
 public:
  void lock() {
    while (flag_.exchange(true, std::memory_order_acquire)) {
      while (flag_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

// Runs handlers: a fixed set of threads takes jobs from one queue in order. Waking a
// sleeping thread costs far more than a short request, so a thread that runs out of work
// first watches the queue for a moment (a few at a time), and a job submitted while one
// is watching wakes nobody.
//
// The threads are made by a thread of their own: making dozens of them (each with its stack
// to map) would otherwise stand between the start and the first answer. Jobs submitted
// before a thread exists wait in the queue; each new thread looks there first.
class WorkerPool {
 public:
  // Whether a thread that runs out of work may watch the queue for a moment, asked each time
  // (none: always). Watching pays only while a processor would otherwise idle: for jobs that
  // take far longer than a wake-up, or while other work keeps every processor busy, it only
  // takes processor time from that work.
  using SpinWhen = std::function<bool()>;

  // onStart, when given, runs on each thread before it takes its first job.
  void Start(int threads, std::function<void()> onStart = {}, SpinWhen spinWhen = {}) {
    maxSpinning_ = std::min(threads, 4);
    spinWhen_ = std::move(spinWhen);
    workers_.resize(static_cast<std::size_t>(threads));
    for (auto& w : workers_) w = std::make_unique<Worker>();
    threads_.reserve(workers_.size());
    starter_ = std::thread([this, onStart = std::move(onStart)] {
      for (auto& w : workers_) {
        {
          std::lock_guard lock(mu_);
          if (stopping_) return;
        }
        threads_.emplace_back([this, worker = w.get(), onStart] {
          if (onStart) onStart();
          loop(*worker);
        });
      }
    });
  }
  // Whether every thread is running a job.
  bool AllBusy() const { return busy_.load(std::memory_order_relaxed) >= static_cast<int>(workers_.size()); }

  void Submit(std::function<void()> job) {
    Worker* wake = nullptr;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      pending_.store(jobs_.size(), std::memory_order_release);
      if (spinning_.load(std::memory_order_acquire) == 0 && !idle_.empty()) {
        wake = idle_.back();
        idle_.pop_back();
      }
    }
    if (wake) {
      wake->awake.store(1, std::memory_order_release);
      wake->awake.notify_one();
    }
  }
  // Runs what is queued, then joins every thread.
  void Stop() {
    std::vector<Worker*> sleeping;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      sleeping.swap(idle_);
    }
    for (Worker* w : sleeping) {
      w->awake.store(1, std::memory_order_release);
      w->awake.notify_one();
    }
    // No thread is made after this; the ones made see stopping_ before they would sleep.
    if (starter_.joinable()) starter_.join();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  struct Worker {
    std::atomic<int> awake{0};
  };
  static constexpr auto kSpinTime = std::chrono::microseconds(50);

  // Watches the queue for a moment; true when a job showed up.
  bool spin() {
    if (spinWhen_ && !spinWhen_()) return false;
    if (spinning_.fetch_add(1, std::memory_order_acq_rel) >= maxSpinning_) {
      spinning_.fetch_sub(1, std::memory_order_acq_rel);
      return false;
    }
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    bool found = false;
    while (!found && std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < 128 && !found; ++i) found = pending_.load(std::memory_order_acquire) > 0;
    }
    spinning_.fetch_sub(1, std::memory_order_acq_rel);
    return found;
  }

  void loop(Worker& self) {
    bool spun = false;
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mu_);
        if (!jobs_.empty()) {
          job = std::move(jobs_.front());
          jobs_.pop_front();
          pending_.store(jobs_.size(), std::memory_order_release);
        } else if (stopping_) {
          return;
        } else if (spun) {
          // Only after looking at the queue under the lock does a thread go to sleep, so
          // a job submitted meanwhile either is seen here or finds it on the idle list.
          self.awake.store(0, std::memory_order_relaxed);
          idle_.push_back(&self);
        }
      }
      if (job) {
        busy_.fetch_add(1, std::memory_order_relaxed);
        job();
        busy_.fetch_sub(1, std::memory_order_relaxed);
        spun = false;
        continue;
      }
      if (!spun) {
        spin();
        spun = true;
        continue;
      }
      self.awake.wait(0, std::memory_order_acquire);
      spun = false;
    }
  }

  SpinLock mu_;
  std::deque<std::function<void()>> jobs_;
  std::vector<Worker*> idle_;
  std::atomic<std::size_t> pending_{0};
  std::atomic<int> spinning_{0};
  std::atomic<int> busy_{0};
  SpinWhen spinWhen_;
  int maxSpinning_ = 1;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
  // Written only by starter_ until it is joined.
  std::vector<std::thread> threads_;
  std::thread starter_;
};

}  // namespace tavermoss::base::http::detail
