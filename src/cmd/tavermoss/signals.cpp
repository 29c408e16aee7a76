#include "cmd/tavermoss/run.h"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stop_token>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace tavermoss {
namespace {

base::Error systemError(std::string_view what, int err) {
  return base::NewError(fmt::format("stop signals: {}: {}", what, std::strerror(err)));
}

// SIGINT and SIGTERM are blocked in the threads of the process and read from a signal
// descriptor by one watcher thread, so a stop request is an ordinary event here and never
// interrupts a system call elsewhere. Signals that arrive while the server drains are read
// and have no further effect.
class SignalStop final : public StopSignal {
 public:
  SignalStop(sigset_t set, sigset_t previous, int signals, int wake, std::stop_source source, base::Context ctx)
      : set_(set),
        previous_(previous),
        signals_(signals),
        wake_(wake),
        source_(std::move(source)),
        ctx_(std::move(ctx)) {
    watcher_ = std::thread([this] { watch(); });
  }
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;
  ~SignalStop() override { Release(); }

  const base::Context& Context() const override { return ctx_; }

  void Release() override {
    std::lock_guard lock(mu_);
    if (released_) return;
    released_ = true;
    source_.request_stop();
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    watcher_.join();
    ::close(signals_);
    ::close(wake_);
    // A signal that came after the watcher's last read has done its work already (the
    // context has ended); it must not end the process as soon as it is unblocked.
    const timespec zero{};
    while (::sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  void watch() {
    pollfd fds[2] = {{signals_, POLLIN, 0}, {wake_, POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        signalfd_siginfo info{};
        if (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) source_.request_stop();
      }
    }
  }

  sigset_t set_;
  sigset_t previous_;
  int signals_;
  int wake_;
  std::stop_source source_;
  base::Context ctx_;
  std::thread watcher_;
  std::mutex mu_;
  bool released_ = false;
};

}  // namespace

base::Result<std::unique_ptr<StopSignal>> InterceptStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigset_t previous;
  if (const int err = ::pthread_sigmask(SIG_BLOCK, &set, &previous); err != 0) return systemError("block", err);
  const int signals = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (signals < 0) {
    const int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return systemError("signalfd", err);
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    const int err = errno;
    ::close(signals);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return systemError("eventfd", err);
  }
  auto [ctx, source] = base::Context::Background().WithCancel();
  return std::unique_ptr<StopSignal>(new SignalStop(set, previous, signals, wake, std::move(source), std::move(ctx)));
}

}  // namespace tavermoss
