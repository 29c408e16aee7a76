// Helpers for the tests of the command: a stop signal the test raises itself, and a
// process whose outside effects are recorded.
#pragma once

#include "cmd/tavermoss/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace tavermoss::testing {

// A stop signal under the test's control: Raise stands for SIGINT or SIGTERM.
class ManualStop {
 public:
  ManualStop() {
    auto [ctx, source] = base::Context::Background().WithCancel();
    ctx_ = std::move(ctx);
    source_ = std::move(source);
  }
  void Raise() { source_.request_stop(); }
  bool Released() const { return released_->load(); }

  // A source that hands out this stop signal.
  StopSignalSource Source() {
    return [ctx = ctx_, source = source_, released = released_]() -> base::Result<std::unique_ptr<StopSignal>> {
      return std::unique_ptr<StopSignal>(std::make_unique<Handle>(ctx, source, released));
    };
  }

 private:
  class Handle final : public StopSignal {
   public:
    Handle(base::Context ctx, std::stop_source source, std::shared_ptr<std::atomic<bool>> released)
        : ctx_(std::move(ctx)), source_(std::move(source)), released_(std::move(released)) {}
    const base::Context& Context() const override { return ctx_; }
    void Release() override {
      released_->store(true);
      source_.request_stop();
    }

   private:
    base::Context ctx_;
    std::stop_source source_;
    std::shared_ptr<std::atomic<bool>> released_;
  };

  base::Context ctx_ = base::Context::Background();
  std::stop_source source_;
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

// Polls cond every few milliseconds for up to five seconds.
template <class F>
bool Eventually(F cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// The "listen" attribute of the "server started" record in a JSON log, or "".
inline std::string ListenAddress(const std::string& log) {
  const auto started = log.find("\"msg\":\"server started\"");
  if (started == std::string::npos) return "";
  const std::string key = "\"listen\":\"";
  const auto at = log.find(key, started);
  if (at == std::string::npos) return "";
  const auto end = log.find('"', at + key.size());
  return log.substr(at + key.size(), end - at - key.size());
}

}  // namespace tavermoss::testing
