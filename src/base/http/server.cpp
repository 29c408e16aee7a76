// How a connection and its requests move between threads.
//
// Threads. Each I/O thread runs one io_context of its own; a connection lives on one I/O
// thread for its whole life (the acceptor deals connections out in turn), and its coroutine
// (Connection::Run) and every asio operation on its socket run there, so a connection's own
// state needs no lock. Handlers run where the Place chooser puts them: there too (an answer
// held in memory, or as quick to make), on a page thread (work that never blocks but takes a
// while: an I/O thread that did it would hold up every other connection it serves), or on a
// handler thread (everything else). Page and handler threads are each a WorkerPool.
//
// A connection's phases (Connection::Phase), each with the deadline the sweeper enforces:
//   FirstByte  waiting for a request's first byte: the header time-out for the first request,
//              the idle time-out after that;
//   Request    reading the head, then the body unless it is streamed (read time-out);
//   Handling   a job exists for the request and its handler may be running (write time-out);
//   Writing    the connection sends what the handler's answer left unsent (write time-out);
//   Closing    the answer is out; the connection drains what the client still sends for a
//              short linger before it closes, so the client reads the answer, not a reset.
//
// A request handed to a worker is a Job, shared by the connection and the worker, with three
// states:
//   kRunning      the worker owns the answer; it runs the handler, frames the answer and sends
//                 what the socket takes without blocking;
//   kNeedsResume  as kRunning, but the connection has stopped reading and waits to be told
//                 (it has a next request buffered, or nothing left to read);
//   kDone         the worker has let go of the socket and the job: the connection sends the
//                 rest, if any, and reads the next request.
// The connection alone moves kRunning to kNeedsResume (compare-and-swap); the worker alone
// moves either to kDone (exchange) and, when it found kNeedsResume, posts Resume to the
// connection's io_context. So exactly one side learns that the other is done, and a worker
// that finishes while the connection is still reading is noticed by the connection itself
// when the next request's bytes arrive.
//
// Who owns the socket, and why sharing it is safe. While a job is kRunning or kNeedsResume,
// the worker writes the answer to the socket's descriptor with non-blocking sendmsg and
// sendfile; the connection meanwhile only reads from it (to see the client leave, or a next
// request arrive) and never writes, so the two never write at once, and the kernel keeps a
// socket's reads and writes apart. The connection never closes the descriptor while a job may
// still use it: a deadline or a forced stop only shuts the socket down (the worker's sends
// then fail), and the descriptor is closed once the job is kDone, so its number cannot be
// reused under a worker's feet. Everything the worker writes into the job (the framed head,
// the body pieces, what was sent, whether it failed) is published by its release of kDone and
// read by the connection after its acquire of it. The worker frees the answer itself when all
// of it went out, so its memory goes back to the heap it came from.
//
// A request answered at once, and one refused for want of body memory, runs the same steps
// (ServerImpl::Run) on the connection's own thread, inside serveOne: the job is kDone before
// the connection looks at it. A streamed body is fed to the handler through a BodyPipe; a
// full pipe stops the connection reading, and the handler's reads post BodyDrained back to
// the connection's thread.
//
// Stopping. Shutdown accepts what waits in the listen backlog and closes the acceptor, and
// on each connection's own thread stops the wait of those waiting for a next request. What a
// client sent before the stop is answered: a connection whose next request has reached its
// socket reads and serves it; only one with nothing to read closes at once. The others end
// after their answer (keep-alive is refused from then on). It then waits until no
// connection and no handler is left, or its context ends, when every connection is closed
// and every request's context cancelled (forceAll). Close does the latter at once. Either
// returns only after every handler has returned.

#include "base/http/server.h"

#include "base/http/wire.h"
#include "base/http/worker_pool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace tavermoss::base::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Bytes asked of the socket per read.
constexpr std::size_t kReadChunk = 16 * 1024;
// While a handler runs the connection keeps reading, to notice the client leaving; it
// stops buffering once this much of a next (pipelined) request has arrived.
constexpr std::size_t kBackgroundBufferCap = 64 * 1024;
// Before closing a connection the server stops sending and drains what the client still
// sends, for at most this long, so the client receives the answer instead of a reset.
constexpr auto kLingerTime = 500ms;
constexpr std::size_t kLingerBytes = 256 * 1024;

// The processors the calling thread may run on (its affinity mask, which a new thread
// inherits): what taskset, a container's processor set or the service manager allows.
int usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  // A mask larger than CPU_SETSIZE: the machine has more processors than that.
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Asks the kernel for a short time slice for the calling thread (Linux 6.12 and later; the
// call fails and nothing changes elsewhere). A thread with a shorter slice than the one
// running may take the processor as soon as it wakes, instead of waiting for the other's
// slice to end; its share of the processors stays the same. The I/O and handler threads
// mostly wait and, once woken, have little to do: they should not wait for a page thread
// that renders a large list to finish its slice.
void preferShortSlices() {
  // struct sched_attr of the kernel's interface, which glibc 2.36 does not declare.
  struct {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
    std::uint32_t utilMin;
    std::uint32_t utilMax;
  } attr{};
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  attr.nice = ::getpriority(PRIO_PROCESS, 0);
  // The shortest the kernel takes.
  attr.runtime = 100'000;
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  const std::string port = std::to_string(ep.port());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + port;
  return addr.to_string() + ":" + port;
}

// The body of a streamed request on its way from the connection, which feeds it as it
// arrives, to the handler, which reads it on a worker thread. It holds at most about
// kCap bytes: a full pipe stops the connection reading the socket until the handler has
// taken half of it, so a fast client cannot make the server hold a large body in memory.
class BodyPipe final : public io::Reader {
 public:
  static constexpr std::size_t kCap = 256 * 1024;

  // Reads give up when ctx ends (the client went away, the request's deadline passed).
  explicit BodyPipe(base::Context ctx) : ctx_(std::move(ctx)) {}

  // ---- the connection's side ----
  // Called, from the reading thread, when a full pipe has room again.
  void SetOnDrain(std::function<void()> f) {
    std::lock_guard lock(mu_);
    onDrain_ = std::move(f);
  }
  void Push(std::string data) {
    if (data.empty()) return;
    {
      std::lock_guard lock(mu_);
      buffered_ += data.size();
      chunks_.push_back(std::move(data));
    }
    cv_.notify_all();
  }
  void Finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  void Fail(Error err) {
    {
      std::lock_guard lock(mu_);
      if (!done_ && !failure_) failure_ = std::move(err);
    }
    cv_.notify_all();
  }
  // Whether the pipe holds its fill; if so, onDrain is called once it has room again.
  bool FullAndWatch() {
    std::lock_guard lock(mu_);
    if (buffered_ < kCap) return false;
    watching_ = true;
    return true;
  }
  // The whole body arrived.
  bool Complete() const {
    std::lock_guard lock(mu_);
    return done_ && !failure_;
  }

  // ---- the handler's side ----
  Result<std::size_t> Read(std::span<char> out) override {
    if (out.empty()) return std::size_t{0};
    std::function<void()> drained;
    std::size_t n = 0;
    {
      std::unique_lock lock(mu_);
      auto ready = [this] { return !chunks_.empty() || done_ || failure_.has_value(); };
      const auto deadline = ctx_.Deadline();
      if (deadline) {
        cv_.wait_until(lock, ctx_.StopToken(), *deadline, ready);
      } else {
        cv_.wait(lock, ctx_.StopToken(), ready);
      }
      if (chunks_.empty()) {
        if (failure_) return *failure_;
        if (done_) return std::size_t{0};
        auto err = ctx_.Err();
        if (!err) return err.error();
        return Error(base::ErrDeadlineExceeded);
      }
      std::string& front = chunks_.front();
      n = std::min(out.size(), front.size() - offset_);
      std::memcpy(out.data(), front.data() + offset_, n);
      offset_ += n;
      buffered_ -= n;
      if (offset_ == front.size()) {
        chunks_.pop_front();
        offset_ = 0;
      }
      if (watching_ && buffered_ <= kCap / 2) {
        watching_ = false;
        drained = onDrain_;
      }
    }
    if (drained) drained();
    return n;
  }

 private:
  base::Context ctx_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> chunks_;
  std::size_t offset_ = 0;
  std::size_t buffered_ = 0;
  bool done_ = false;
  bool watching_ = false;
  std::optional<Error> failure_;
  std::function<void()> onDrain_;
};

// The memory that bodies read whole may take, all connections together. Any thread takes
// and gives back.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t limit) : limit_(limit) {}
  // Takes n bytes, or nothing when they would take the total beyond the limit.
  bool Take(std::uint64_t n) {
    std::uint64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Give(std::uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::uint64_t Room() const { return limit_ - used_.load(std::memory_order_relaxed); }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

// What one body read whole holds of the budgets: the bytes that have arrived, taken as they
// arrive and given back all at once when it goes. A small body (by its declared length, or
// a chunked one until it outgrows the small size) draws on the small bodies' allowance.
class BodyCharge {
 public:
  BodyCharge(BodyBudget& small, BodyBudget& large, std::uint64_t smallMax, std::optional<std::uint64_t> declared)
      : small_(&small), large_(&large), smallMax_(smallMax), onSmall_(!declared || *declared <= smallMax) {}
  BodyCharge(BodyCharge&& other) noexcept
      : small_(other.small_),
        large_(other.large_),
        smallMax_(other.smallMax_),
        onSmall_(other.onSmall_),
        held_(std::exchange(other.held_, 0)) {}
  BodyCharge& operator=(BodyCharge&&) = delete;
  BodyCharge(const BodyCharge&) = delete;
  BodyCharge& operator=(const BodyCharge&) = delete;
  ~BodyCharge() { budget().Give(held_); }

  // Whether `bytes` more could be held now, without taking them.
  bool Fits(std::uint64_t bytes) const { return bytes <= budget().Room(); }
  // Holds `total` bytes in all (never fewer than before); false when the budget cannot
  // take them, and then what was held stays held until the charge goes.
  bool Hold(std::uint64_t total) {
    if (total <= held_) return true;
    if (onSmall_ && total > smallMax_) {
      // A chunked body grown past the small size moves to the large bodies' budget whole.
      if (!large_->Take(total)) return false;
      small_->Give(held_);
      onSmall_ = false;
      held_ = total;
      return true;
    }
    if (!budget().Take(total - held_)) return false;
    held_ = total;
    return true;
  }

 private:
  BodyBudget& budget() const { return onSmall_ ? *small_ : *large_; }
  BodyBudget* small_;
  BodyBudget* large_;
  std::uint64_t smallMax_;
  bool onSmall_;
  std::uint64_t held_ = 0;
};

// One request handed to a worker. The worker runs the handler, frames the answer and
// sends what the socket takes at once; the connection finishes the rest.
struct Job {
  enum State : int { kRunning, kNeedsResume, kDone };

  Job(Request r, bool head) : request(std::move(r)), response(head) {}
  // The memory of the request's body, when it was read whole: given back with the body
  // once the handler has returned. Declared before the request, so that a job dropped
  // without running gives it back only after the body is gone.
  std::optional<BodyCharge> bodyMemory;
  Request request;
  wire::BufferedResponse response;
  std::stop_source cancel;
  int fd = -1;
  bool keepAliveAsked = false;
  // The connection closes after the answer, whatever the client asked.
  bool mustClose = false;
  // Refused for want of body memory: Settings::Refused answers it.
  bool refused = false;
  int minor = 1;
  std::uint64_t seq = 0;
  // The body, for a request whose handler reads it while it arrives.
  std::shared_ptr<BodyPipe> pipe;
  // Written by the worker before it publishes kDone.
  std::string head;
  // Views of the response's body pieces, which live as long as the job.
  std::span<const std::string_view> body;
  // A body sent from a file (WriteFile) after head and body, and its length.
  const io::File* file = nullptr;
  std::uint64_t fileSize = 0;
  std::uint64_t total = 0;
  std::uint64_t sent = 0;
  bool closeAfter = false;
  bool sendFailed = false;
  Clock::time_point doneAt;
  // Set by the connection once the client has stopped sending.
  std::atomic<bool> peerClosed{false};
  // kRunning: the worker owns the answer. kNeedsResume: the connection is waiting to be
  // told when the worker is done. kDone: the worker has let go of the socket.
  std::atomic<int> state{kRunning};
};

// What a non-blocking send's result n means: true to go on (n bytes counted, or the call
// was interrupted), false to stop (the socket is full, or it failed: then failed is set).
// Sending nothing at all (a file that ended early) is a failure too.
template <class Count>
bool advance(ssize_t n, Count& sent, bool& failed) {
  if (n > 0) {
    sent += static_cast<Count>(n);
    return true;
  }
  if (n < 0 && errno == EINTR) return true;
  if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) failed = true;
  return false;
}

// The bytes of head and then of each body piece, from byte `from` on, as buffers of up to
// kMaxSendPieces pieces (head included); a piece that is empty or already sent is left out.
constexpr std::size_t kMaxSendPieces = 8;
template <class Buffer, class Make>
std::size_t gather(std::string_view head, std::span<const std::string_view> body, std::uint64_t from,
                   std::array<Buffer, kMaxSendPieces>& out, Make make) {
  std::size_t count = 0;
  auto add = [&](std::string_view piece) {
    if (from >= piece.size()) {
      from -= piece.size();
      return;
    }
    if (count < out.size()) out[count++] = make(piece.substr(static_cast<std::size_t>(from)));
    from = 0;
  };
  add(head);
  for (std::string_view piece : body) add(piece);
  return count;
}

std::uint64_t piecesSize(std::span<const std::string_view> body) {
  std::uint64_t n = 0;
  for (std::string_view piece : body) n += piece.size();
  return n;
}

// Sends as much of head and body as the socket takes without blocking.
std::size_t sendNow(int fd, std::string_view head, std::span<const std::string_view> body, bool& failed) {
  const std::size_t total = head.size() + static_cast<std::size_t>(piecesSize(body));
  std::size_t off = 0;
  while (off < total) {
    std::array<iovec, kMaxSendPieces> iov;
    const std::size_t count = gather(head, body, off, iov, [](std::string_view piece) {
      return iovec{const_cast<char*>(piece.data()), piece.size()};
    });
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
    if (!advance(::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT), off, failed)) break;
  }
  return off;
}

// Sends as much of the file from offset as the socket takes without blocking (the
// socket is non-blocking); sendfile copies in the kernel, never through our memory.
std::uint64_t sendFileNow(int fd, const io::File& file, std::uint64_t offset, std::uint64_t size, bool& failed) {
  const std::uint64_t start = offset;
  while (offset < size) {
    off_t at = static_cast<off_t>(offset);
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, 1 << 20));
    if (!advance(::sendfile(fd, file.Fd(), &at, chunk), offset, failed)) break;
  }
  return offset - start;
}

class Connection;

// One I/O thread: its own io_context (so a connection's work never needs a lock), the
// connections it serves, and a sweeper that enforces their deadlines.
struct IOThread {
  IOThread() : guard(asio::make_work_guard(ioc)), sweep(ioc) {}
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  asio::steady_timer sweep;
  std::unordered_set<Connection*> conns;
  bool acceptDone = false;
};

}  // namespace

struct detail::ServerImpl {
  explicit ServerImpl(Settings s)
      : settings(std::move(s)), base(settings.BaseContext.WithStopToken(stopAll.get_token())) {
    for (int i = 0; i < settings.IOThreads; ++i) io.push_back(std::make_unique<IOThread>());
    acceptor.emplace(io[0]->ioc);
    const auto shortest =
        std::min({settings.ReadHeaderTimeout, settings.ReadTimeout, settings.WriteTimeout, settings.IdleTimeout});
    tick = std::clamp<std::chrono::nanoseconds>(shortest / 8, 5ms, 250ms);
  }

  void Log(std::string_view message) const {
    if (!settings.ErrorLog) return;
    try {
      settings.ErrorLog(message);
    } catch (...) {
      // A failing log must not take a connection down with it.
    }
  }

  void ConnectionOpened() {
    std::lock_guard lock(mu);
    ++connections;
  }
  void ConnectionClosed() {
    {
      std::lock_guard lock(mu);
      --connections;
    }
    cv.notify_all();
  }
  void HandlerStarted() { handlersRunning.fetch_add(1, std::memory_order_acq_rel); }
  void HandlerFinished() {
    // Only a stopping server waits for handlers; taking the lock then makes sure the
    // waiter is either still to look at the count or already asleep.
    if (handlersRunning.fetch_sub(1, std::memory_order_acq_rel) == 1 && shuttingDown.load()) {
      { std::lock_guard lock(mu); }
      cv.notify_all();
    }
  }
  bool quietLocked() const { return acceptClosed && connections == 0 && handlersRunning.load() == 0; }

  // Hands the job to a thread of the pool, which tells the connection when it is done.
  void Submit(std::shared_ptr<Job> job, std::shared_ptr<Connection> conn, WorkerPool& to);
  // Runs the handler, frames the answer and sends what the socket takes at once; true when
  // the connection must be told (it is not looking at the job's state itself).
  bool Run(Job& job);
  // Closes the listener on its thread; with drain, the connections waiting in its backlog
  // are accepted first.
  void closeAcceptorLocked(bool drain);
  // The I/O thread the next connection goes to: each in turn.
  IOThread& nextThread();
  void startConnection(IOThread& target, tcp::socket socket);
  // Runs f(connection) on each connection, on the connection's own thread.
  template <class F>
  void forEachConnection(F f);
  void forceAll();

  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Sweep(IOThread& t);

  Settings settings;
  BodyBudget largeBodies{static_cast<std::uint64_t>(settings.BufferedBodyBudget)};
  BodyBudget smallBodies{static_cast<std::uint64_t>(settings.SmallBodyBudget)};
  std::vector<std::unique_ptr<IOThread>> io;
  std::optional<tcp::acceptor> acceptor;
  std::string addr;
  // Handler threads, and the page threads of the handlers placed there.
  WorkerPool pool;
  WorkerPool pages;
  std::stop_source stopAll;
  base::Context base;
  std::chrono::nanoseconds tick{};

  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> forced{false};
  mutable std::mutex mu;
  std::condition_variable_any cv;
  int connections = 0;
  // The listener is closed: no connection can be added any more.
  bool acceptClosed = false;
  std::size_t nextIO = 0;
  std::atomic<int> handlersRunning{0};
  bool serving = false;
  bool served = false;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase { FirstByte, Request, Handling, Writing, Closing };
  enum class Next { KeepAlive, Close, Linger };

  Connection(detail::ServerImpl& server, IOThread& thread, tcp::socket socket)
      : server_(server),
        s_(server.settings),
        thread_(thread),
        socket_(std::move(socket)),
        wake_(thread.ioc),
        reader_(s_.MaxHeaderBytes),
        // Each request's Context hangs off the connection's, not directly off the
        // server's: linking to a context takes its lock, and one shared by every request
        // on every thread would be contended.
        connCtx_(server.base.WithCancel().first) {
    error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ = formatEndpoint(ep);
    // Workers write to the socket directly and must never block on it.
    socket_.non_blocking(true, ec);
  }

  auto Executor() { return thread_.ioc.get_executor(); }

  asio::awaitable<void> Run();

  // The rest run on the connection's thread.
  void CheckDeadline(Clock::time_point now) {
    Clock::time_point deadline = deadline_;
    if (answeredByWorker()) {
      // The answer went out from the worker and the connection has been waiting for the
      // next request since then: it is idle from that moment.
      deadline = job_->doneAt + s_.IdleTimeout;
    }
    if (now < deadline) return;
    closeSocket();
    cancelJob();
  }
  // A stop has begun: a connection waiting for its next request stops waiting. It is not
  // closed here: the bytes of a request may have reached the socket before the stop, and
  // the connection looks for them before it closes (see Run).
  void StopIfIdle() {
    if (phase_ == Phase::FirstByte || (answeredByWorker() && reader_.Buffered() == 0)) {
      stopWake_ = true;
      error_code ec;
      socket_.cancel(ec);
    }
  }
  void ForceClose() {
    closeSocket();
    cancelJob();
  }
  // A streamed body's pipe has room again.
  void BodyDrained() {
    if (!reading_) wake_.cancel();
  }
  // The worker is done with a job the connection must look at again.
  void Resume(std::uint64_t seq) {
    if (!awaiting_ || seq != seq_) return;
    resumed_ = true;
    if (reading_) {
      error_code ec;
      socket_.cancel(ec);
    } else {
      wake_.cancel();
    }
  }

 private:
  asio::awaitable<Next> serveOne(Clock::time_point start);
  asio::awaitable<Next> awaitJob(Job& job);
  asio::awaitable<void> streamBody(Job& job, BodyPipe& pipe);
  asio::awaitable<Next> refuse(int status);
  // Answers, through Settings::Refused, a request whose body no memory is left for, without
  // reading any more of the body, and closes.
  asio::awaitable<Next> refuseForMemory(Clock::time_point headDone);
  // The job of the request whose head the reader holds, taking the head from it.
  std::shared_ptr<Job> newJob(Clock::time_point headDone);
  // Runs the job's handler on this thread.
  void runHere(Job& job);
  // Asks one of the settings' choosers about the request's head; nullopt (and a report)
  // when it threw.
  template <class F>
  std::optional<std::invoke_result_t<const F&, const Request&>> choose(const F& chooser, const char* name);
  asio::awaitable<bool> readMore();
  asio::awaitable<bool> writeAll(std::string_view head, std::span<const std::string_view> body = {},
                                 std::uint64_t from = 0);
  asio::awaitable<bool> writeFile(const io::File& file, std::uint64_t offset, std::uint64_t size);
  asio::awaitable<void> lingerClose();

  // Bytes the client has sent that the connection has not read yet.
  bool bytesWaiting() {
    error_code ec;
    const std::size_t n = socket_.available(ec);
    return !ec && n > 0;
  }

  // The worker has sent the whole answer and the connection may carry another request;
  // it only has not looked yet, because no new byte has arrived.
  bool answeredByWorker() const {
    if (phase_ != Phase::Handling || !job_ || job_->state.load(std::memory_order_acquire) != Job::kDone) return false;
    return !job_->sendFailed && !job_->closeAfter && job_->sent == job_->total;
  }

  bool jobInFlight() const { return job_ && job_->state.load(std::memory_order_acquire) != Job::kDone; }
  // While a worker may still write to the socket its descriptor must stay open (a closed
  // number could be reused by another connection): it is only shut down then.
  void closeSocket() {
    error_code ec;
    if (jobInFlight()) {
      socket_.shutdown(tcp::socket::shutdown_both, ec);
      socket_.cancel(ec);
    } else {
      socket_.close(ec);
    }
  }
  void cancelJob() {
    if (!job_) return;
    job_->response.MarkClientGone();
    job_->cancel.request_stop();
  }

  detail::ServerImpl& server_;
  const Settings& s_;
  IOThread& thread_;
  tcp::socket socket_;
  asio::steady_timer wake_;
  wire::RequestReader reader_;
  base::Context connCtx_;
  std::string remote_;
  Phase phase_ = Phase::FirstByte;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::shared_ptr<Job> job_;
  std::uint64_t seq_ = 0;
  bool awaiting_ = false;
  bool reading_ = false;
  bool resumed_ = false;
  bool eof_ = false;
  // StopIfIdle cancelled the wait for the next request.
  bool stopWake_ = false;
};

asio::awaitable<bool> Connection::readMore() {
  auto space = reader_.PrepareInput(kReadChunk);
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), kTuple);
  if (ec) co_return false;
  reader_.CommitInput(n);
  co_return true;
}

asio::awaitable<bool> Connection::writeAll(std::string_view head, std::span<const std::string_view> body,
                                           std::uint64_t from) {
  const std::uint64_t total = head.size() + piecesSize(body);
  while (from < total) {
    std::array<asio::const_buffer, kMaxSendPieces> buffers;
    const std::size_t count = gather(head, body, from, buffers,
                                     [](std::string_view piece) { return asio::buffer(piece.data(), piece.size()); });
    auto [ec, n] = co_await asio::async_write(socket_, std::span(buffers.data(), count), kTuple);
    if (ec) co_return false;
    from += n;
  }
  co_return true;
}

asio::awaitable<bool> Connection::writeFile(const io::File& file, std::uint64_t offset, std::uint64_t size) {
  while (offset < size) {
    bool failed = false;
    offset += sendFileNow(socket_.native_handle(), file, offset, size, failed);
    if (failed) co_return false;
    if (offset == size) break;
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, kTuple);
    if (ec) co_return false;
  }
  co_return true;
}

asio::awaitable<void> Connection::lingerClose() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  phase_ = Phase::Closing;
  deadline_ = Clock::now() + kLingerTime;
  std::array<char, 4096> scratch;
  std::size_t total = 0;
  while (total < kLingerBytes) {
    auto [err, n] = co_await socket_.async_read_some(asio::buffer(scratch), kTuple);
    if (err) break;
    total += n;
  }
}

template <class F>
std::optional<std::invoke_result_t<const F&, const Request&>> Connection::choose(const F& chooser, const char* name) {
  try {
    return chooser(reader_.Head());
  } catch (const std::exception& e) {
    server_.Log(std::string("http: ") + name + " failed: " + e.what());
  } catch (...) {
    server_.Log(std::string("http: ") + name + " failed");
  }
  return std::nullopt;
}

asio::awaitable<Connection::Next> Connection::refuse(int status) {
  if (status == 0) co_return Next::Close;
  phase_ = Phase::Writing;
  deadline_ = Clock::now() + s_.WriteTimeout;
  const std::string answer = wire::FailureResponse(status);
  if (!co_await writeAll(answer)) co_return Next::Close;
  co_return Next::Linger;
}

asio::awaitable<void> Connection::Run() {
  // The connection is listed on its thread for as long as this frame lives, however it
  // ends (an exception included), and never a moment longer.
  struct Listed {
    IOThread& thread;
    Connection* conn;
    Listed(IOThread& t, Connection* c) : thread(t), conn(c) { thread.conns.insert(conn); }
    ~Listed() {
      thread.conns.erase(conn);
      if (thread.acceptDone && thread.conns.empty()) {
        // A sweeper not woken here ends at its next tick, when it finds the same.
        try {
          thread.sweep.cancel();
        } catch (...) {
        }
      }
    }
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;
  } listed(thread_, this);
  auto start = Clock::now();
  bool first = true;
  Next next = Next::Close;
  while (!server_.forced.load()) {
    if (reader_.Buffered() == 0) {
      // Once a stop has begun, a request whose bytes have already arrived is still
      // answered (then the connection closes); only a connection with nothing to read ends.
      if (server_.shuttingDown.load() && !bytesWaiting()) break;
      phase_ = Phase::FirstByte;
      deadline_ = first ? start + std::min(s_.ReadHeaderTimeout, s_.ReadTimeout) : Clock::now() + s_.IdleTimeout;
      const bool read = co_await readMore();
      const bool woken = std::exchange(stopWake_, false);
      if (!read) {
        if (woken && socket_.is_open()) continue;
        break;
      }
      if (!first) start = Clock::now();
    } else if (!first) {
      start = Clock::now();
    }
    first = false;
    next = co_await serveOne(start);
    if (next != Next::KeepAlive) break;
  }
  if (next == Next::Linger && socket_.is_open()) co_await lingerClose();
  error_code ec;
  socket_.close(ec);
}

asio::awaitable<Connection::Next> Connection::serveOne(Clock::time_point start) {
  using Status = wire::RequestReader::Status;
  phase_ = Phase::Request;
  deadline_ = start + std::min(s_.ReadHeaderTimeout, s_.ReadTimeout);
  Status st;
  while ((st = reader_.ParseHead()) == Status::NeedMore) {
    if (!co_await readMore()) co_return Next::Close;
  }
  if (st == Status::Fail) co_return co_await refuse(reader_.FailureStatus());
  const auto headDone = Clock::now();

  std::size_t limit = s_.MaxBodyBytes;
  if (s_.BodyLimit) {
    const auto chosen = choose(s_.BodyLimit, "body limit chooser");
    if (!chosen) co_return co_await refuse(500);
    limit = *chosen;
  }

  deadline_ = start + s_.ReadTimeout;
  const bool hasBody = reader_.HasBody();
  bool stream = false;
  if (hasBody && s_.StreamBody) {
    const auto chosen = choose(s_.StreamBody, "body stream chooser");
    if (!chosen) co_return co_await refuse(500);
    stream = *chosen;
  }
  Placement placement = Placement::Worker;
  if (!hasBody && s_.Place) {
    const auto chosen = choose(s_.Place, "placement chooser");
    if (!chosen) co_return co_await refuse(500);
    placement = *chosen;
  }
  const std::optional<std::uint64_t> declaredLength = reader_.ContentLength();
  std::optional<BodyCharge> bodyMemory;
  if (hasBody) {
    if (reader_.BeginBody(limit) == Status::Fail) co_return co_await refuse(reader_.FailureStatus());
    // A body read whole stays in memory until its handler returns: what all connections
    // hold at once must stay within the budget, however many clients are sending. It is
    // charged as it arrives, so a head that promises a body and sends none holds nothing.
    if (!stream) {
      bodyMemory.emplace(server_.smallBodies, server_.largeBodies, s_.SmallBodyBytes, declaredLength);
      // One that cannot fit in what is left now would be refused part way: refused before
      // any of it is read instead (and before the client is told to go on).
      if (declaredLength && !bodyMemory->Fits(*declaredLength)) co_return co_await refuseForMemory(headDone);
    }
    if (reader_.ExpectsContinue()) {
      if (!co_await writeAll("HTTP/1.1 100 Continue\r\n\r\n")) co_return Next::Close;
    }
    while (!stream) {
      st = reader_.ParseBody();
      if (!bodyMemory->Hold(reader_.BodyBytes())) co_return co_await refuseForMemory(headDone);
      if (st != Status::NeedMore) break;
      if (!co_await readMore()) co_return Next::Close;
    }
    if (!stream && st == Status::Fail) co_return co_await refuse(reader_.FailureStatus());
  }

  auto job = newJob(headDone);
  if (bodyMemory) job->bodyMemory.emplace(std::move(*bodyMemory));
  if (hasBody && !stream) job->request.SetBody(reader_.TakeBody());
  // A streamed body is still to be parsed: the reader moves on once it has been.
  if (!stream) reader_.Next();
  if (stream) {
    job->pipe = std::make_shared<BodyPipe>(job->request.Context());
    std::weak_ptr<Connection> self = weak_from_this();
    job->pipe->SetOnDrain([self, exec = Executor()] {
      asio::post(exec, [self] {
        if (auto conn = self.lock()) conn->BodyDrained();
      });
    });
    job->request.SetBodyStream(job->pipe, declaredLength);
  }

  job_ = job;
  eof_ = false;
  if (stream) {
    // The handler runs while the body arrives, within the read time-out already set.
    server_.Submit(job, shared_from_this(), server_.pool);
    co_await streamBody(*job, *job->pipe);
    reader_.Next();
    phase_ = Phase::Handling;
    deadline_ = headDone + s_.WriteTimeout;
  } else {
    phase_ = Phase::Handling;
    deadline_ = headDone + s_.WriteTimeout;
    switch (placement) {
      case Placement::AtOnce:
        // Nothing in its way can block: answered here, without a trip to a worker and back.
        runHere(*job);
        break;
      case Placement::Page: server_.Submit(job, shared_from_this(), server_.pages); break;
      case Placement::Worker: server_.Submit(job, shared_from_this(), server_.pool); break;
    }
  }
  Next next = co_await awaitJob(*job);
  job_.reset();
  co_return next;
}

std::shared_ptr<Job> Connection::newJob(Clock::time_point headDone) {
  const bool isHead = reader_.Head().Method() == "HEAD";
  auto job = std::make_shared<Job>(std::move(reader_.Head()), isHead);
  job->keepAliveAsked = reader_.KeepAlive();
  job->request.SetRemoteAddr(remote_);
  auto [ctx, cancel] = connCtx_.WithCancel();
  job->cancel = cancel;
  job->request.SetContext(ctx.WithDeadline(headDone + s_.WriteTimeout));
  job->minor = job->request.ProtoMinor();
  job->fd = socket_.native_handle();
  job->seq = ++seq_;
  return job;
}

void Connection::runHere(Job& job) {
  server_.HandlerStarted();
  (void)server_.Run(job);
  server_.HandlerFinished();
}

asio::awaitable<Connection::Next> Connection::refuseForMemory(Clock::time_point headDone) {
  // The rest of the body is never read: the answer goes out and the connection closes,
  // draining what the client still sends for a moment so that it reads the answer.
  auto job = newJob(headDone);
  job->mustClose = true;
  job->refused = true;
  job_ = job;
  phase_ = Phase::Handling;
  deadline_ = headDone + s_.WriteTimeout;
  runHere(*job);
  Next next = co_await awaitJob(*job);
  job_.reset();
  co_return next == Next::KeepAlive ? Next::Linger : next;
}

asio::awaitable<void> Connection::streamBody(Job& job, BodyPipe& pipe) {
  using Status = wire::RequestReader::Status;
  // Resume wakes this loop too, when the handler returns before the body has ended: the
  // rest is then read and dropped, so the client, which is still sending, gets to read
  // the answer.
  awaiting_ = true;
  resumed_ = false;
  for (;;) {
    const bool handlerDone = job.state.load(std::memory_order_acquire) == Job::kDone;
    if (!handlerDone && pipe.FullAndWatch()) {
      wake_.expires_at(Clock::time_point::max());
      co_await wake_.async_wait(kTuple);
      continue;
    }
    const Status st = reader_.ParseBody();
    std::string chunk = reader_.TakeBodyChunk();
    if (!handlerDone) pipe.Push(std::move(chunk));
    if (st == Status::Done) {
      pipe.Finish();
      break;
    }
    if (st == Status::Fail) {
      pipe.Fail(reader_.FailureStatus() == 413 ? Error(ErrBodyTooLarge) : Error::New("http: malformed request body"));
      break;
    }
    reading_ = true;
    auto space = reader_.PrepareInput(kReadChunk);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), kTuple);
    reading_ = false;
    if (!ec) {
      reader_.CommitInput(n);
      continue;
    }
    if (ec == asio::error::operation_aborted && resumed_) {
      resumed_ = false;
      continue;
    }
    // The client stopped sending before the body's end, or the connection was closed for
    // its deadline or a stop: the handler's read fails and its work can stop.
    pipe.Fail(Error::New("http: request body ended early"));
    eof_ = true;
    job.peerClosed.store(true, std::memory_order_relaxed);
    cancelJob();
    break;
  }
  awaiting_ = false;
}

asio::awaitable<Connection::Next> Connection::awaitJob(Job& job) {
  awaiting_ = true;
  resumed_ = false;
  for (;;) {
    int st = job.state.load(std::memory_order_acquire);
    if (st == Job::kDone) break;
    const bool canRead = !eof_ && socket_.is_open() && reader_.Buffered() < kBackgroundBufferCap;
    // With a next request already waiting, or nothing more to read, the worker must tell
    // when it is done; otherwise the next request's first bytes will.
    if (st == Job::kRunning && (reader_.Buffered() > 0 || !canRead)) {
      if (!job.state.compare_exchange_strong(st, Job::kNeedsResume, std::memory_order_acq_rel)) continue;
    }
    if (canRead) {
      reading_ = true;
      auto space = reader_.PrepareInput(kReadChunk);
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), kTuple);
      reading_ = false;
      if (!ec) {
        reader_.CommitInput(n);
      } else if (ec == asio::error::eof) {
        // The client has stopped sending. It may still wait for the answer (a half
        // close), so the answer still goes out, but the request's work can stop.
        eof_ = true;
        job.peerClosed.store(true, std::memory_order_relaxed);
        job.cancel.request_stop();
      } else if (ec == asio::error::operation_aborted && std::exchange(stopWake_, false)) {
        // A stop while the connection waited for the next request: the answer is out, and
        // the connection goes back to Run, which serves a request that already arrived.
      } else if (!(ec == asio::error::operation_aborted && resumed_)) {
        // A reset, or the socket shut down under us: the client is gone (or is being
        // forced out), so the request's work can stop and its writes fail.
        eof_ = true;
        job.peerClosed.store(true, std::memory_order_relaxed);
        cancelJob();
      }
    } else {
      wake_.expires_at(Clock::time_point::max());
      co_await wake_.async_wait(kTuple);
    }
  }
  awaiting_ = false;

  if (job.sendFailed) co_return Next::Close;
  if (job.sent < job.total) {
    phase_ = Phase::Writing;
    const std::uint64_t buffered = job.head.size() + piecesSize(job.body);
    if (job.sent < buffered) {
      if (!co_await writeAll(job.head, job.body, job.sent)) co_return Next::Close;
    }
    if (job.file != nullptr) {
      const std::uint64_t from = job.sent > buffered ? job.sent - buffered : 0;
      if (!co_await writeFile(*job.file, from, job.fileSize)) co_return Next::Close;
    }
  }
  if (job.closeAfter) co_return eof_ ? Next::Close : Next::Linger;
  if (eof_) co_return Next::Close;
  co_return Next::KeepAlive;
}

}  // namespace

void detail::ServerImpl::Submit(std::shared_ptr<Job> job, std::shared_ptr<Connection> conn, WorkerPool& to) {
  HandlerStarted();
  to.Submit([this, job = std::move(job), conn = std::move(conn)] {
    if (Run(*job)) {
      const std::uint64_t seq = job->seq;
      asio::post(conn->Executor(), [conn, seq] { conn->Resume(seq); });
    }
    HandlerFinished();
  });
}

bool detail::ServerImpl::Run(Job& job) {
  bool threw = false;
  try {
    if (!job.refused) {
      settings.Handler(job.response, job.request);
    } else if (settings.Refused) {
      settings.Refused(job.response, job.request);
    } else {
      WriteBusy(job.response);
    }
  } catch (const std::exception& e) {
    threw = true;
    Log(std::string("http: handler failed: ") + e.what());
  } catch (...) {
    threw = true;
    Log("http: handler failed");
  }
  // As for every request, its Context ends when the handler returns.
  job.cancel.request_stop();
  // So does the need for a body read whole: its memory goes back now, not when the
  // connection next hears from its client, which may be a whole idle time away.
  if (job.bodyMemory) {
    job.request.SetBody(std::string());
    job.bodyMemory.reset();
  }
  if (threw) {
    job.head = wire::FailureResponse(500);
    job.closeAfter = true;
  } else {
    job.response.Finish();
    // A streamed body the handler left unread has no known end yet: the next request
    // cannot be found after it.
    const bool keepAlive = job.keepAliveAsked && !job.mustClose && !job.peerClosed.load(std::memory_order_relaxed) &&
                           !job.response.ClientGone() && !shuttingDown.load() && (!job.pipe || job.pipe->Complete());
    wire::Framing framing = wire::Frame(job.response, job.minor, keepAlive);
    job.head = std::move(framing.head);
    if (framing.sendBody) {
      job.body = job.response.Pieces();
      job.file = job.response.FileBody();
      job.fileSize = job.response.FileSize();
    }
    job.closeAfter = framing.close;
  }
  const std::uint64_t buffered = job.head.size() + piecesSize(job.body);
  job.total = buffered + job.fileSize;
  job.sent = sendNow(job.fd, job.head, job.body, job.sendFailed);
  if (job.file != nullptr && job.sent == buffered && !job.sendFailed) {
    job.sent += sendFileNow(job.fd, *job.file, 0, job.fileSize, job.sendFailed);
  }
  job.doneAt = Clock::now();
  const bool mustResume = job.sendFailed || job.closeAfter || job.sent < job.total;
  if (!mustResume) {
    // All of it went out: the answer is freed here, where it was made, rather than by the
    // connection's thread, whose frees into this thread's heap would take its lock.
    job.body = {};
    job.file = nullptr;
    job.head = std::string();
    job.response.Release();
  }
  const int before = job.state.exchange(Job::kDone, std::memory_order_acq_rel);
  return mustResume || before == Job::kNeedsResume;
}

void detail::ServerImpl::closeAcceptorLocked(bool drain) {
  auto close = [this, drain] {
    error_code ec;
    // The clients in the listen backlog have connected, and may have sent their requests,
    // before the stop: closing the listener would reset them, so they are taken first.
    if (drain && acceptor->is_open()) {
      acceptor->non_blocking(true, ec);
      while (!ec) {
        IOThread& target = nextThread();
        tcp::socket socket(target.ioc);
        acceptor->accept(socket, ec);
        if (!ec) startConnection(target, std::move(socket));
      }
    }
    acceptor->close(ec);
    {
      std::lock_guard lock(mu);
      acceptClosed = true;
    }
    cv.notify_all();
  };
  if (serving) {
    asio::post(io[0]->ioc, std::move(close));
  } else {
    error_code ec;
    acceptor->close(ec);
    acceptClosed = true;
  }
}

template <class F>
void detail::ServerImpl::forEachConnection(F f) {
  for (auto& t : io) {
    IOThread* thread = t.get();
    asio::post(thread->ioc, [thread, f] {
      // Copy first: closing may end a connection, which leaves the set.
      std::vector<Connection*> all(thread->conns.begin(), thread->conns.end());
      for (Connection* c : all) {
        if (thread->conns.contains(c)) f(*c);
      }
    });
  }
}

void detail::ServerImpl::forceAll() {
  forced.store(true);
  stopAll.request_stop();
  forEachConnection([](Connection& c) { c.ForceClose(); });
}

asio::awaitable<void> detail::ServerImpl::Sweep(IOThread& t) {
  for (;;) {
    t.sweep.expires_after(tick);
    co_await t.sweep.async_wait(kTuple);
    if (t.acceptDone && t.conns.empty()) co_return;
    const auto now = Clock::now();
    std::vector<Connection*> all(t.conns.begin(), t.conns.end());
    for (Connection* c : all) {
      if (t.conns.contains(c)) c->CheckDeadline(now);
    }
  }
}

IOThread& detail::ServerImpl::nextThread() {
  IOThread& t = *io[nextIO];
  nextIO = (nextIO + 1) % io.size();
  return t;
}

void detail::ServerImpl::startConnection(IOThread& target, tcp::socket socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto conn = std::make_shared<Connection>(*this, target, std::move(socket));
  ConnectionOpened();
  asio::co_spawn(target.ioc, conn->Run(), [this, conn](const std::exception_ptr& e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        Log(std::string("http: connection failed: ") + ex.what());
      } catch (...) {
        Log("http: connection failed");
      }
      conn->ForceClose();
    }
    ConnectionClosed();
  });
}

asio::awaitable<void> detail::ServerImpl::AcceptLoop() {
  auto backoff = 5ms;
  asio::steady_timer pause(io[0]->ioc);
  for (;;) {
    IOThread& target = nextThread();
    auto [ec, socket] = co_await acceptor->async_accept(target.ioc, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) break;
      // Out of descriptors or memory: wait a little rather than spin, then go on.
      Log("http: accept error: " + ec.message());
      pause.expires_after(backoff);
      co_await pause.async_wait(kTuple);
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      continue;
    }
    backoff = 5ms;
    if (forced.load()) continue;
    startConnection(target, std::move(socket));
  }
  // No connection can arrive any more: each thread may stop once its own are gone.
  for (auto& t : io) {
    IOThread* thread = t.get();
    asio::post(thread->ioc, [thread] {
      thread->acceptDone = true;
      thread->guard.reset();
      if (thread->conns.empty()) thread->sweep.cancel();
    });
  }
}

void WriteBusy(ResponseWriter& w) {
  // The memory comes back as soon as any body in progress is done with.
  Header& h = w.Header();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("Cache-Control", "no-store");
  h.Set("Retry-After", "1");
  w.WriteHeader(503);
  (void)w.Write("503 " + std::string(StatusText(503)));
}

Server::Server(std::unique_ptr<detail::ServerImpl> impl) : impl_(std::move(impl)) {}

// Only a mutex that cannot be locked throws here, and then nothing can be stopped cleanly.
// NOLINTNEXTLINE(bugprone-exception-escape)
Server::~Server() {
  (void)Close();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return !impl_->serving; });
}

Result<std::unique_ptr<Server>> Server::New(Settings s) {
  if (!s.Handler) return Error::New("http: server needs a handler");
  auto duration = [](std::chrono::nanoseconds& d, std::chrono::nanoseconds def) -> bool {
    if (d < std::chrono::nanoseconds::zero()) return false;
    if (d == std::chrono::nanoseconds::zero()) d = def;
    return true;
  };
  if (!duration(s.ReadHeaderTimeout, 5s) || !duration(s.ReadTimeout, 15s) || !duration(s.WriteTimeout, 30s) ||
      !duration(s.IdleTimeout, 60s)) {
    return Error::New("http: server time-outs must not be negative");
  }
  if (s.IOThreads < 0 || s.Workers < 0 || s.PageThreads < 0)
    return Error::New("http: server thread counts must not be negative");
  if (s.BufferedBodyBudget < 0 || s.SmallBodyBudget < 0) {
    return Error::New("http: server body budget must not be negative");
  }
  if (s.BufferedBodyBudget == 0) s.BufferedBodyBudget = std::int64_t{64} << 20;
  if (s.SmallBodyBudget == 0) s.SmallBodyBudget = std::int64_t{64} << 20;
  if (s.SmallBodyBytes == 0) s.SmallBodyBytes = 64 << 10;
  if (s.MaxHeaderBytes == 0) s.MaxHeaderBytes = 1 << 20;
  if (s.MaxBodyBytes == 0) s.MaxBodyBytes = 1 << 20;
  if (s.IOThreads == 0) s.IOThreads = usableProcessors();
  if (s.Workers == 0) s.Workers = std::clamp(8 * usableProcessors(), 64, 1024);
  if (s.PageThreads == 0) s.PageThreads = usableProcessors();
  return std::unique_ptr<Server>(new Server(std::make_unique<detail::ServerImpl>(std::move(s))));
}

const Settings& Server::Config() const { return impl_->settings; }

Result<void> Server::Listen(std::string_view address) {
  auto fail = [&](std::string_view op, const error_code& ec) {
    return Error::New("listen tcp " + std::string(address) + ": " + std::string(op) + ": " + ec.message());
  };
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return Error::New("listen tcp " + std::string(address) + ": missing port in address");
  std::string_view host = address.substr(0, colon);
  const std::string_view portText = address.substr(colon + 1);
  unsigned port = 0;
  auto [ptr, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || perr != std::errc{} || ptr != portText.data() + portText.size() || port > 65535) {
    return Error::New("listen tcp " + std::string(address) + ": invalid port");
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  tcp::endpoint endpoint;
  bool dualStack = false;
  error_code ec;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    dualStack = true;
  } else {
    auto ip = asio::ip::make_address(std::string(host), ec);
    if (!ec) {
      endpoint = tcp::endpoint(ip, static_cast<unsigned short>(port));
    } else {
      tcp::resolver resolver(impl_->io[0]->ioc);
      auto results = resolver.resolve(std::string(host), std::string(portText), ec);
      if (ec || results.empty()) return fail("lookup " + std::string(host), ec);
      endpoint = results.begin()->endpoint();
    }
  }

  std::lock_guard lock(impl_->mu);
  auto& a = *impl_->acceptor;
  if (a.is_open()) return Error::New("listen tcp " + std::string(address) + ": already listening");
  if (impl_->shuttingDown.load()) return ErrServerClosed;
  a.open(endpoint.protocol(), ec);
  if (ec && dualStack) {
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    dualStack = false;
    a.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (dualStack) a.set_option(asio::ip::v6_only(false), ec);
  a.bind(endpoint, ec);
  if (ec) {
    error_code ignored;
    a.close(ignored);
    return fail("bind", ec);
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    a.close(ignored);
    return fail("listen", ec);
  }
  impl_->addr = formatEndpoint(a.local_endpoint(ec));
  return Ok();
}

std::string Server::Addr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->addr;
}

Result<void> Server::Serve() {
  detail::ServerImpl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    if (m.shuttingDown.load()) return ErrServerClosed;
    if (m.served || m.serving) return Error::New("http: Serve called twice");
    if (!m.acceptor->is_open()) return Error::New("http: Serve needs Listen first");
    m.serving = true;
  }
  // A page takes a millisecond or more: a page thread is not worth keeping awake for.
  m.pages.Start(m.settings.PageThreads, m.settings.PageThreadStart, [] { return false; });
  // Handler threads mostly wait and, once woken, have little to do before they wait again.
  // One that watches for the next job while every page thread renders takes a processor
  // from them. (Started after the page threads, whose count it reads.)
  m.pool.Start(m.settings.Workers, preferShortSlices, [&m] { return !m.pages.AllBusy(); });
  asio::co_spawn(m.io[0]->ioc, m.AcceptLoop(), [&m](const std::exception_ptr& e) {
    if (e) m.Log("http: accept loop failed");
  });
  for (auto& t : m.io) {
    asio::co_spawn(t->ioc, m.Sweep(*t), [&m](const std::exception_ptr& e) {
      if (e) m.Log("http: deadline sweeper failed");
    });
  }
  auto run = [&m](IOThread& t) {
    preferShortSlices();
    if (m.settings.IOThreadStart) m.settings.IOThreadStart();
    for (;;) {
      try {
        t.ioc.run();
        return;
      } catch (const std::exception& e) {
        m.Log(std::string("http: I/O thread: ") + e.what());
      } catch (...) {
        m.Log("http: I/O thread failed");
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < m.io.size(); ++i) threads.emplace_back([&run, &m, i] { run(*m.io[i]); });
  run(*m.io[0]);
  for (auto& t : threads) t.join();
  m.pool.Stop();
  m.pages.Stop();
  {
    std::lock_guard lock(m.mu);
    m.serving = false;
    m.served = true;
  }
  m.cv.notify_all();
  return ErrServerClosed;
}

Result<void> Server::Shutdown(const base::Context& ctx) {
  detail::ServerImpl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    m.shuttingDown.store(true);
    m.closeAcceptorLocked(true);
  }
  m.forEachConnection([](Connection& c) { c.StopIfIdle(); });
  {
    std::unique_lock lock(m.mu);
    const auto deadline = ctx.Deadline();
    bool quiet = deadline ? m.cv.wait_until(lock, ctx.StopToken(), *deadline, [&m] { return m.quietLocked(); })
                          : m.cv.wait(lock, ctx.StopToken(), [&m] { return m.quietLocked(); });
    if (quiet) return Ok();
  }
  m.forceAll();
  {
    std::unique_lock lock(m.mu);
    m.cv.wait(lock, [&m] { return m.quietLocked(); });
  }
  auto err = ctx.Err();
  if (!err) return err.error();
  return base::ErrDeadlineExceeded;
}

Result<void> Server::Close() {
  detail::ServerImpl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    m.shuttingDown.store(true);
    m.closeAcceptorLocked(false);
  }
  m.forceAll();
  std::unique_lock lock(m.mu);
  m.cv.wait(lock, [&m] { return m.quietLocked(); });
  return Ok();
}

}  // namespace tavermoss::base::http
