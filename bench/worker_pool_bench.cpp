// The server's handler threads against the standard ones, in the pattern the server uses
// them: a few I/O threads, each an io_context, hand jobs to a pool of handler threads and
// are told, by a post to their io_context, when each is done; they then hand over the next.
// Measured: jobs per second and the processor time all threads spend per job (a pool that
// spins while it waits may win the first and lose the second on a machine it shares).
//
// Pools: the server's (base/http/worker_pool.h: a spinning queue lock, threads that watch the
// queue for a moment before they sleep), one on std::mutex and std::condition_variable, and
// asio::thread_pool.
#include "base/http/worker_pool.h"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;

// A fixed set of threads taking jobs in order from one queue under a mutex.
class MutexPool {
 public:
  void Start(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
  }
  void Submit(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

class AsioPool {
 public:
  void Start(int threads) { pool_ = std::make_unique<asio::thread_pool>(static_cast<std::size_t>(threads)); }
  void Submit(std::function<void()> job) { asio::post(*pool_, std::move(job)); }
  void Stop() {
    pool_->join();
    pool_.reset();
  }

 private:
  std::unique_ptr<asio::thread_pool> pool_;
};

double processSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// A job's own work: a handler that computes for about `work` and allocates nothing.
void spinFor(std::chrono::nanoseconds work) {
  const auto until = std::chrono::steady_clock::now() + work;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// state.range(0): I/O threads; range(1): jobs each keeps in flight; range(2): ns of work per job.
template <class Pool>
void BM_Pool(benchmark::State& state) {
  const int ioThreads = static_cast<int>(state.range(0));
  const int inFlight = static_cast<int>(state.range(1));
  const std::chrono::nanoseconds work(state.range(2));
  constexpr int kWorkers = 64;
  constexpr int kJobsPerIOThread = 20000;

  double cpu = 0;
  std::int64_t jobs = 0;
  for (auto _ : state) {
    Pool pool;
    pool.Start(kWorkers);
    std::vector<std::unique_ptr<asio::io_context>> io;
    for (int i = 0; i < ioThreads; ++i) io.push_back(std::make_unique<asio::io_context>(1));
    const double cpu0 = processSeconds();
    std::vector<std::thread> threads;
    for (int i = 0; i < ioThreads; ++i) {
      threads.emplace_back([&, ioc = io[static_cast<std::size_t>(i)].get()] {
        auto guard = asio::make_work_guard(*ioc);
        int submitted = 0;
        int done = 0;
        std::function<void()> submit;
        submit = [&] {
          ++submitted;
          pool.Submit([&, ioc] {
            spinFor(work);
            asio::post(*ioc, [&] {
              ++done;
              if (submitted < kJobsPerIOThread) submit();
            });
          });
        };
        for (int j = 0; j < inFlight; ++j) submit();
        // The handlers run_one runs count done.
        while (done < kJobsPerIOThread) ioc->run_one();  // NOLINT(bugprone-infinite-loop)
      });
    }
    for (auto& t : threads) t.join();
    cpu += processSeconds() - cpu0;
    jobs += static_cast<std::int64_t>(ioThreads) * kJobsPerIOThread;
    pool.Stop();
  }
  state.SetItemsProcessed(jobs);
  state.counters["cpu_us_per_job"] = cpu * 1e6 / static_cast<double>(jobs);
}

void args(benchmark::internal::Benchmark* b) {
  for (std::int64_t work : {2000, 20000}) {
    for (std::int64_t io : {4, 8}) b->Args({io, 16, work});
  }
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Pool<tavermoss::base::http::detail::WorkerPool>)->Name("ServerPool")->Apply(args);
BENCHMARK(BM_Pool<MutexPool>)->Name("MutexPool")->Apply(args);
BENCHMARK(BM_Pool<AsioPool>)->Name("AsioThreadPool")->Apply(args);

}  // namespace
