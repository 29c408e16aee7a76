#include "base/http/server.h"

#include "base/http/wire.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_set>
#include <vector>

namespace tavermoss::base::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;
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

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  const std::string port = std::to_string(ep.port());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + port;
  return addr.to_string() + ":" + port;
}

// Runs handlers. A fixed set of threads takes jobs from one queue in order.
class WorkerPool {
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
  // Runs what is queued, then joins every thread.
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
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// One request handed to a worker: the handler owns nothing else of the connection.
struct Job {
  Job(Request r, bool head) : request(std::move(r)), response(head) {}
  Request request;
  wire::BufferedResponse response;
  std::stop_source cancel;
  bool threw = false;
};

class Connection;

}  // namespace

struct detail::ServerImpl {
  using Impl = ServerImpl;
  explicit ServerImpl(Settings s)
      : settings(std::move(s)),
        ioc(settings.IOThreads),
        acceptStrand(asio::make_strand(ioc)),
        acceptor(acceptStrand),
        base(settings.BaseContext.WithStopToken(stopAll.get_token())) {}

  void Log(std::string_view message) const {
    if (!settings.ErrorLog) return;
    try {
      settings.ErrorLog(message);
    } catch (...) {
      // A failing log must not take a connection down with it.
    }
  }

  bool Register(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu);
    if (forced) return false;
    conns.insert(c);
    return true;
  }
  void Unregister(const std::shared_ptr<Connection>& c) {
    {
      std::lock_guard lock(mu);
      conns.erase(c);
    }
    cv.notify_all();
  }
  void HandlerFinished() {
    {
      std::lock_guard lock(mu);
      --handlersRunning;
    }
    cv.notify_all();
  }
  void Submit(std::shared_ptr<Job> job, std::shared_ptr<Connection> conn);

  bool quietLocked() const { return conns.empty() && handlersRunning == 0; }
  void closeAcceptorLocked() {
    if (serving) {
      asio::post(acceptStrand, [this] {
        error_code ec;
        acceptor.close(ec);
      });
    } else {
      error_code ec;
      acceptor.close(ec);
    }
  }
  std::vector<std::shared_ptr<Connection>> snapshotLocked() const { return {conns.begin(), conns.end()}; }
  void forceAll();

  asio::awaitable<void> AcceptLoop();

  Settings settings;
  asio::io_context ioc;
  Strand acceptStrand;
  tcp::acceptor acceptor;
  std::string addr;
  WorkerPool pool;
  std::stop_source stopAll;
  base::Context base;

  std::atomic<bool> shuttingDown{false};
  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::unordered_set<std::shared_ptr<Connection>> conns;
  int handlersRunning = 0;
  bool serving = false;
  bool served = false;
  bool forced = false;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class State { New, Active, Idle, Closed };
  enum class Next { KeepAlive, Close, Linger };

  Connection(detail::ServerImpl& server, tcp::socket socket)
      : server_(server),
        s_(server.settings),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        wake_(socket_.get_executor()),
        reader_(s_.MaxHeaderBytes) {
    error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ = formatEndpoint(ep);
  }

  auto Executor() { return socket_.get_executor(); }

  asio::awaitable<void> Run();

  // Both run on the connection's strand.
  void CloseIfIdle() {
    if (state_ == State::New || state_ == State::Idle) closeSocket();
  }
  void ForceClose() {
    closeSocket();
    cancelJob();
  }
  void HandlerDone() {
    handlerDone_ = true;
    if (job_) job_->cancel.request_stop();
    wake_.cancel();
  }

 private:
  asio::awaitable<Next> serveOne(Clock::time_point start);
  asio::awaitable<Next> refuse(int status);
  asio::awaitable<bool> readMore();
  asio::awaitable<bool> writeAll(std::string_view head, std::string_view body = {});
  asio::awaitable<void> waitEvent();
  asio::awaitable<void> lingerClose();

  void setDeadline(Clock::time_point t) {
    deadline_ = t;
    if (!timerArmed_ || t < armedFor_) arm(t);
  }
  void arm(Clock::time_point t) {
    timerArmed_ = true;
    armedFor_ = t;
    timer_.expires_at(t);
    timer_.async_wait([self = shared_from_this()](error_code ec) { self->onTimer(ec); });
  }
  void onTimer(error_code ec) {
    // An aborted wait was replaced by a newer one, which is still pending.
    if (ec == asio::error::operation_aborted) return;
    timerArmed_ = false;
    if (state_ == State::Closed) return;
    if (Clock::now() >= deadline_) {
      closeSocket();
      cancelJob();
    } else {
      arm(deadline_);
    }
  }

  void startBackgroundRead() {
    if (bgPending_ || !socket_.is_open() || reader_.Buffered() >= kBackgroundBufferCap) return;
    bgPending_ = true;
    auto space = reader_.PrepareInput(kReadChunk);
    socket_.async_read_some(asio::buffer(space.data(), space.size()),
                            [self = shared_from_this()](error_code ec, std::size_t n) { self->onBackgroundRead(ec, n); });
  }
  void onBackgroundRead(error_code ec, std::size_t n) {
    bgPending_ = false;
    if (!ec) {
      reader_.CommitInput(n);
      if (!handlerDone_) startBackgroundRead();
    } else if (!(ec == asio::error::operation_aborted && handlerDone_)) {
      // End of stream, a reset, or the socket closed under us: the client is gone (or
      // the server is forcing it out), so the request's work can stop.
      peerGone_ = true;
      cancelJob();
    }
    wake_.cancel();
  }

  void cancelJob() {
    if (!job_) return;
    job_->response.MarkClientGone();
    job_->cancel.request_stop();
  }
  void closeSocket() {
    error_code ec;
    socket_.close(ec);
  }

  detail::ServerImpl& server_;
  const Settings& s_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  asio::steady_timer wake_;
  wire::RequestReader reader_;
  std::string remote_;
  State state_ = State::New;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armedFor_ = Clock::time_point::max();
  bool timerArmed_ = false;
  std::shared_ptr<Job> job_;
  bool handlerDone_ = true;
  bool bgPending_ = false;
  bool peerGone_ = false;
};

asio::awaitable<bool> Connection::readMore() {
  auto space = reader_.PrepareInput(kReadChunk);
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), kTuple);
  if (ec) co_return false;
  reader_.CommitInput(n);
  co_return true;
}

asio::awaitable<bool> Connection::writeAll(std::string_view head, std::string_view body) {
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), head.size()),
                                                  asio::buffer(body.data(), body.size())};
  auto [ec, n] = co_await asio::async_write(socket_, buffers, kTuple);
  co_return !ec;
}

asio::awaitable<void> Connection::waitEvent() {
  wake_.expires_at(Clock::time_point::max());
  co_await wake_.async_wait(kTuple);
}

asio::awaitable<void> Connection::lingerClose() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  setDeadline(Clock::now() + kLingerTime);
  std::array<char, 4096> scratch;
  std::size_t total = 0;
  while (total < kLingerBytes) {
    auto [err, n] = co_await socket_.async_read_some(asio::buffer(scratch), kTuple);
    if (err) break;
    total += n;
  }
}

asio::awaitable<Connection::Next> Connection::refuse(int status) {
  if (status == 0) co_return Next::Close;
  setDeadline(Clock::now() + s_.WriteTimeout);
  const std::string answer = wire::FailureResponse(status);
  if (!co_await writeAll(answer)) co_return Next::Close;
  co_return Next::Linger;
}

asio::awaitable<void> Connection::Run() {
  auto start = Clock::now();
  bool first = true;
  Next next = Next::Close;
  for (;;) {
    if (reader_.Buffered() == 0) {
      if (server_.shuttingDown.load()) break;
      state_ = first ? State::New : State::Idle;
      setDeadline(first ? start + std::min(s_.ReadHeaderTimeout, s_.ReadTimeout) : Clock::now() + s_.IdleTimeout);
      if (!co_await readMore()) break;
      if (!first) start = Clock::now();
    } else if (!first) {
      start = Clock::now();
    }
    first = false;
    state_ = State::Active;
    next = co_await serveOne(start);
    if (next != Next::KeepAlive) break;
  }
  if (next == Next::Linger && socket_.is_open()) co_await lingerClose();
  state_ = State::Closed;
  timer_.cancel();
  closeSocket();
}

asio::awaitable<Connection::Next> Connection::serveOne(Clock::time_point start) {
  using Status = wire::RequestReader::Status;
  setDeadline(start + std::min(s_.ReadHeaderTimeout, s_.ReadTimeout));
  Status st;
  while ((st = reader_.ParseHead()) == Status::NeedMore) {
    if (!co_await readMore()) co_return Next::Close;
  }
  if (st == Status::Fail) co_return co_await refuse(reader_.FailureStatus());
  const auto headDone = Clock::now();

  std::size_t limit = s_.MaxBodyBytes;
  if (s_.BodyLimit) {
    bool failed = false;
    try {
      limit = s_.BodyLimit(reader_.Head());
    } catch (const std::exception& e) {
      server_.Log(std::string("http: body limit chooser failed: ") + e.what());
      failed = true;
    } catch (...) {
      server_.Log("http: body limit chooser failed");
      failed = true;
    }
    if (failed) co_return co_await refuse(500);
  }

  setDeadline(start + s_.ReadTimeout);
  const bool hasBody = reader_.HasBody();
  if (hasBody) {
    if (reader_.BeginBody(limit) == Status::Fail) co_return co_await refuse(reader_.FailureStatus());
    if (reader_.ExpectsContinue()) {
      if (!co_await writeAll("HTTP/1.1 100 Continue\r\n\r\n")) co_return Next::Close;
    }
    while ((st = reader_.ParseBody()) == Status::NeedMore) {
      if (!co_await readMore()) co_return Next::Close;
    }
    if (st == Status::Fail) co_return co_await refuse(reader_.FailureStatus());
  }

  const bool keepAliveAsked = reader_.KeepAlive();
  const bool isHead = reader_.Head().Method() == "HEAD";
  auto job = std::make_shared<Job>(std::move(reader_.Head()), isHead);
  if (hasBody) job->request.SetBody(reader_.TakeBody());
  reader_.Next();
  job->request.SetRemoteAddr(remote_);
  const auto writeDeadline = headDone + s_.WriteTimeout;
  auto [ctx, cancel] = server_.base.WithCancel();
  job->cancel = cancel;
  job->request.SetContext(ctx.WithDeadline(writeDeadline));
  const int minor = job->request.ProtoMinor();

  job_ = job;
  handlerDone_ = false;
  peerGone_ = false;
  setDeadline(writeDeadline);
  server_.Submit(job, shared_from_this());
  startBackgroundRead();
  while (!handlerDone_) co_await waitEvent();
  if (bgPending_) {
    error_code ec;
    socket_.cancel(ec);
    while (bgPending_) co_await waitEvent();
  }
  job_.reset();

  if (job->threw) co_return co_await refuse(500);
  job->response.Finish();
  const bool keepAlive = keepAliveAsked && !peerGone_ && !server_.shuttingDown.load();
  const wire::Framing framing = wire::Frame(job->response, minor, keepAlive);
  const std::string_view body = framing.sendBody ? std::string_view(job->response.Body()) : std::string_view{};
  if (!co_await writeAll(framing.head, body)) co_return Next::Close;
  if (framing.close) co_return peerGone_ ? Next::Close : Next::Linger;
  co_return Next::KeepAlive;
}

}  // namespace

void detail::ServerImpl::Submit(std::shared_ptr<Job> job, std::shared_ptr<Connection> conn) {
  {
    std::lock_guard lock(mu);
    ++handlersRunning;
  }
  pool.Submit([this, job = std::move(job), conn = std::move(conn)] {
    try {
      settings.Handler(job->response, job->request);
    } catch (const std::exception& e) {
      job->threw = true;
      Log(std::string("http: handler failed: ") + e.what());
    } catch (...) {
      job->threw = true;
      Log("http: handler failed");
    }
    asio::post(conn->Executor(), [conn] { conn->HandlerDone(); });
    HandlerFinished();
  });
}

void detail::ServerImpl::forceAll() {
  stopAll.request_stop();
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(mu);
    forced = true;
    all = snapshotLocked();
  }
  for (auto& c : all) asio::post(c->Executor(), [c] { c->ForceClose(); });
}

asio::awaitable<void> detail::ServerImpl::AcceptLoop() {
  auto backoff = 5ms;
  asio::steady_timer pause(acceptStrand);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors or memory: wait a little rather than spin, then go on.
      Log("http: accept error: " + ec.message());
      pause.expires_after(backoff);
      co_await pause.async_wait(kTuple);
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      continue;
    }
    backoff = 5ms;
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(*this, std::move(socket));
    if (!Register(conn)) continue;
    asio::co_spawn(conn->Executor(), conn->Run(), [this, conn](std::exception_ptr e) {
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
      Unregister(conn);
    });
  }
}

Server::Server(std::unique_ptr<detail::ServerImpl> impl) : impl_(std::move(impl)) {}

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
  if (s.IOThreads < 0 || s.Workers < 0) return Error::New("http: server thread counts must not be negative");
  if (s.MaxHeaderBytes == 0) s.MaxHeaderBytes = 1 << 20;
  if (s.MaxBodyBytes == 0) s.MaxBodyBytes = 1 << 20;
  if (s.IOThreads == 0) s.IOThreads = 2;
  if (s.Workers == 0) s.Workers = 64;
  return std::unique_ptr<Server>(new Server(std::make_unique<detail::ServerImpl>(std::move(s))));
}

const Settings& Server::Config() const { return impl_->settings; }

Result<void> Server::Listen(std::string_view address) {
  auto fail = [&](std::string_view op, const error_code& ec) {
    return Error::New("listen tcp " + std::string(address) + ": " + std::string(op) + (op.empty() ? "" : ": ") +
                      ec.message());
  };
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error::New("listen tcp " + std::string(address) + ": missing port in address");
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
      tcp::resolver resolver(impl_->ioc);
      auto results = resolver.resolve(std::string(host), std::string(portText), ec);
      if (ec || results.empty()) return fail("lookup " + std::string(host), ec);
      endpoint = results.begin()->endpoint();
    }
  }

  std::lock_guard lock(impl_->mu);
  if (impl_->acceptor.is_open()) return Error::New("listen tcp " + std::string(address) + ": already listening");
  if (impl_->shuttingDown.load()) return ErrServerClosed;
  auto& a = impl_->acceptor;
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
    if (!m.acceptor.is_open()) return Error::New("http: Serve needs Listen first");
    m.serving = true;
  }
  m.pool.Start(m.settings.Workers);
  asio::co_spawn(m.acceptStrand, m.AcceptLoop(), [&m](std::exception_ptr e) {
    if (e) {
      m.Log("http: accept loop failed");
      error_code ec;
      m.acceptor.close(ec);
    }
  });
  auto run = [&m] {
    for (;;) {
      try {
        m.ioc.run();
        return;
      } catch (const std::exception& e) {
        m.Log(std::string("http: I/O thread: ") + e.what());
      } catch (...) {
        m.Log("http: I/O thread failed");
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 1; i < m.settings.IOThreads; ++i) threads.emplace_back(run);
  run();
  for (auto& t : threads) t.join();
  m.pool.Stop();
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
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(m.mu);
    m.shuttingDown.store(true);
    m.closeAcceptorLocked();
    all = m.snapshotLocked();
  }
  for (auto& c : all) asio::post(c->Executor(), [c] { c->CloseIfIdle(); });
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
    m.closeAcceptorLocked();
  }
  m.forceAll();
  std::unique_lock lock(m.mu);
  m.cv.wait(lock, [&m] { return m.quietLocked(); });
  return Ok();
}

}  // namespace tavermoss::base::http
