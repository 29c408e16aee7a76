#include "base/http/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <set>

#include <pthread.h>
#include <sched.h>
#include <thread>

namespace tavermoss::base::http {
namespace {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  Header header;
  std::string body;
};

// A plain blocking client, so the tests see exactly the bytes on the wire.
class Client {
 public:
  explicit Client(const std::string& addr, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    const auto colon = addr.rfind(':');
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (connected_) {
      sockaddr_in local{};
      socklen_t len = sizeof local;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
      localPort_ = ntohs(local.sin_port);
    }
  }
  ~Client() { Close(); }
  bool Connected() const { return connected_; }
  int LocalPort() const { return localPort_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads into buf_ until done(buf_) holds, the peer closes, or the time runs out.
  bool ReadUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done(buf_)) {
      if (eof_) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[65536];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
    return true;
  }

  // True once the server has closed the connection (end of stream or reset).
  bool WaitClosed(std::chrono::milliseconds timeout = 5s) {
    ReadUntil([](const std::string&) { return false; }, timeout);
    return eof_;
  }

  std::optional<Reply> Read(bool head = false, std::chrono::milliseconds timeout = 5s) {
    if (!ReadUntil([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }, timeout)) {
      return std::nullopt;
    }
    const std::size_t end = buf_.find("\r\n\r\n");
    std::string headText = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    Reply r;
    r.status = std::stoi(headText.substr(9, 3));
    std::size_t pos = headText.find("\r\n");
    while (pos != std::string::npos) {
      const std::size_t next = headText.find("\r\n", pos + 2);
      std::string line = headText.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      const std::size_t colon = line.find(':');
      r.header.Add(line.substr(0, colon), line.substr(colon + 2));
      pos = next;
    }
    std::size_t length = 0;
    const bool bodyless = head || r.status == 304 || r.status == 204 || r.status / 100 == 1;
    if (!bodyless && r.header.Has("Content-Length")) length = std::stoul(r.header.Get("Content-Length"));
    if (!ReadUntil([&](const std::string& b) { return b.size() >= length; }, timeout)) return std::nullopt;
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // Whatever arrived that no Read consumed.
  const std::string& Pending() const { return buf_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int localPort_ = 0;
  bool eof_ = false;
  std::string buf_;
};

std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// A server on a loopback port with Serve running on its own thread.
class Running {
 public:
  explicit Running(Settings s) {
    auto made = Server::New(std::move(s));
    if (!made) throw std::runtime_error(made.error().Message());
    server_ = std::move(*made);
    auto listened = server_->Listen("127.0.0.1:0");
    if (!listened) throw std::runtime_error(listened.error().Message());
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  ~Running() {
    (void)server_->Close();
    if (serving_.valid()) (void)serving_.get();
  }
  Server& server() { return *server_; }
  std::string Addr() const { return server_->Addr(); }
  std::future<Result<void>>& serving() { return serving_; }

 private:
  std::unique_ptr<Server> server_;
  std::future<Result<void>> serving_;
};

Settings with(Handler h) {
  Settings s;
  s.Handler = std::move(h);
  s.IOThreads = 2;
  s.Workers = 4;
  return s;
}

void writeText(ResponseWriter& w, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain");
  (void)w.Write(text);
}

// A gate handlers can wait at until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(ServerSettings, DefaultsAndValidation) {
  auto s = Server::New(with([](ResponseWriter&, Request&) {}));
  ASSERT_TRUE(s.has_value());
  Settings defaults;
  defaults.Handler = [](ResponseWriter&, Request&) {};
  auto d = Server::New(defaults).value();
  const Settings& c = d->Config();
  EXPECT_EQ(c.ReadHeaderTimeout, 5s);
  EXPECT_EQ(c.ReadTimeout, 15s);
  EXPECT_EQ(c.WriteTimeout, 30s);
  EXPECT_EQ(c.IdleTimeout, 60s);
  EXPECT_EQ(c.MaxHeaderBytes, 1u << 20);
  EXPECT_EQ(c.MaxBodyBytes, 1u << 20);
  EXPECT_GT(c.IOThreads, 0);
  EXPECT_GT(c.Workers, 0);

  Settings noHandler;
  EXPECT_FALSE(Server::New(noHandler).has_value());
  Settings negative = defaults;
  negative.IdleTimeout = -1s;
  EXPECT_FALSE(Server::New(negative).has_value());
  Settings threads = defaults;
  threads.Workers = -1;
  EXPECT_FALSE(Server::New(threads).has_value());
  EXPECT_EQ(c.BufferedBodyBudget, 64 << 20);
  EXPECT_EQ(c.SmallBodyBudget, 64 << 20);
  EXPECT_EQ(c.SmallBodyBytes, 64u << 10);
  for (auto field : {&Settings::BufferedBodyBudget, &Settings::SmallBodyBudget}) {
    Settings budget = defaults;
    budget.*field = -1;
    EXPECT_FALSE(Server::New(budget).has_value());
  }
  Settings pages = defaults;
  pages.PageThreads = -1;
  EXPECT_FALSE(Server::New(pages).has_value());
}

// By default the server uses the processors it may run on: one I/O thread and one page thread
// each, and eight handler threads each with at least 64, whatever the machine holds beyond
// its mask.
TEST(ServerSettings, DefaultThreadsFollowTheProcessorsTheProcessMayUse) {
  struct Case {
    int processors;
    int io;
    int workers;
  };
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const int available = CPU_COUNT(&allowed);
  for (const Case c : {Case{1, 1, 64}, Case{2, 2, 64}, Case{available, available, std::max(64, 8 * available)}}) {
    if (c.processors > available) continue;
    std::optional<Settings> config;
    // The mask is a thread's own, and a new thread starts with its creator's.
    std::thread([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int cpu = 0, taken = 0; taken < c.processors; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
          CPU_SET(cpu, &set);
          ++taken;
        }
      }
      ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof set, &set), 0);
      Settings s;
      s.Handler = [](ResponseWriter&, Request&) {};
      auto server = Server::New(s);
      ASSERT_TRUE(server.has_value());
      config = (*server)->Config();
    }).join();
    ASSERT_TRUE(config.has_value()) << c.processors;
    EXPECT_EQ(config->IOThreads, c.io) << c.processors;
    EXPECT_EQ(config->PageThreads, c.io) << c.processors;
    EXPECT_EQ(config->Workers, c.workers) << c.processors;
  }
}

TEST(ServerListen, ReportsAddressAndRefusesBadOnes) {
  auto s = Server::New(with([](ResponseWriter&, Request&) {})).value();
  ASSERT_TRUE(s->Listen("127.0.0.1:0").has_value());
  EXPECT_TRUE(s->Addr().starts_with("127.0.0.1:"));
  EXPECT_NE(s->Addr(), "127.0.0.1:0");
  auto other = Server::New(with([](ResponseWriter&, Request&) {})).value();
  auto busy = other->Listen(s->Addr());
  ASSERT_FALSE(busy.has_value());
  EXPECT_NE(busy.error().Message().find("listen tcp " + s->Addr() + ": bind: "), std::string::npos);
  EXPECT_FALSE(other->Listen("127.0.0.1").has_value());
  EXPECT_FALSE(other->Listen("127.0.0.1:99999").has_value());
  EXPECT_TRUE(other->Serve().error().Message().find("Listen") != std::string::npos);
}

TEST(Server, AnswersAndReusesTheConnection) {
  std::mutex mu;
  std::vector<std::string> seen;
  Running srv(with([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard l(mu);
      seen.push_back(r.Method() + " " + r.Path() + " " + r.Host() + " " + r.RemoteAddr() + " " + std::string(r.Body()));
    }
    writeText(w, "hi " + r.Path());
  }));
  Client c(srv.Addr());
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send(get("/one")));
  auto a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "hi /one");
  EXPECT_EQ(a->header.Get("Content-Length"), "7");
  EXPECT_TRUE(a->header.Has("Date"));
  ASSERT_TRUE(c.Send("POST /two%21 HTTP/1.1\r\nHost: test\r\nContent-Length: 4\r\n\r\nbody"));
  auto b = c.Read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "hi /two!");
  const std::string peer = "127.0.0.1:" + std::to_string(c.LocalPort());
  std::lock_guard l(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /one test " + peer + " ", "POST /two! test " + peer + " body"}));
}

TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  Running srv(with([](ResponseWriter& w, Request& r) {
    // The first request is the slowest, so an out-of-order answer would show.
    if (r.Path() == "/1") std::this_thread::sleep_for(150ms);
    if (r.Path() == "/2") std::this_thread::sleep_for(50ms);
    writeText(w, r.Path());
  }));
  Client c(srv.Addr());
  ASSERT_TRUE(c.Send(get("/1") + get("/2") + "HEAD /3 HTTP/1.1\r\nHost: test\r\n\r\n" + get("/4")));
  for (std::string want : {"/1", "/2"}) {
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, want);
  }
  auto h = c.Read(true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->header.Get("Content-Length"), "2");
  auto last = c.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "/4");
}

TEST(Server, HeadAnd304Framing) {
  Running srv(with([](ResponseWriter& w, Request& r) {
    w.Header().Set("ETag", "\"v1\"");
    w.Header().Set("Content-Type", "text/html");
    if (r.Header().Get("If-None-Match") == "\"v1\"") {
      w.WriteHeader(304);
      return;
    }
    w.Header().Set("Content-Length", "11");
    w.WriteHeader(200);
    if (r.Method() != "HEAD") (void)w.Write("hello world");
  }));
  Client c(srv.Addr());
  ASSERT_TRUE(c.Send("HEAD /p HTTP/1.1\r\nHost: test\r\n\r\n" + get("/p", "If-None-Match: \"v1\"\r\n") + get("/p")));
  auto head = c.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header.Get("Content-Length"), "11");
  auto notModified = c.Read(true);
  ASSERT_TRUE(notModified);
  EXPECT_EQ(notModified->status, 304);
  EXPECT_FALSE(notModified->header.Has("Content-Length"));
  EXPECT_EQ(notModified->header.Get("ETag"), "\"v1\"");
  EXPECT_EQ(notModified->header.Get("Content-Type"), "text/html");
  // No stray body bytes: the next answer starts right where the 304 ended.
  auto full = c.Read();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 200);
  EXPECT_EQ(full->body, "hello world");
  EXPECT_EQ(c.Pending(), "");
}

TEST(Server, SlowHeadersAreCut) {
  std::atomic<int> calls{0};
  Settings s = with([&](ResponseWriter& w, Request&) {
    ++calls;
    writeText(w, "x");
  });
  s.ReadHeaderTimeout = 200ms;
  Running srv(s);
  Client c(srv.Addr());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: te"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(c.Pending(), "");
  EXPECT_EQ(calls.load(), 0);
}

TEST(Server, TricklingBodyIsCut) {
  std::atomic<int> calls{0};
  Settings s = with([&](ResponseWriter& w, Request&) {
    ++calls;
    writeText(w, "x");
  });
  s.ReadTimeout = 300ms;
  Running srv(s);
  Client c(srv.Addr());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 100\r\n\r\n"));
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    // Each byte arrives well within any per-read limit; only the whole-request limit
    // can stop this.
    if (!c.Send("a")) break;
    closed = c.WaitClosed(40ms);
  }
  EXPECT_TRUE(closed || c.WaitClosed());
  EXPECT_EQ(calls.load(), 0);
}

TEST(Server, SlowReaderIsCutByTheWriteTimeout) {
  const std::string big(32 << 20, 'z');
  Settings s = with([&](ResponseWriter& w, Request&) { (void)w.Write(big); });
  s.WriteTimeout = 300ms;
  Running srv(s);
  Client c(srv.Addr(), 4096);
  ASSERT_TRUE(c.Send(get("/big")));
  std::this_thread::sleep_for(600ms);
  // Now read as fast as possible: the server has given up, so the stream ends short.
  EXPECT_TRUE(c.WaitClosed(10s));
  EXPECT_LT(c.Pending().size(), big.size());
}

TEST(Server, IdleConnectionIsClosed) {
  Settings s = with([](ResponseWriter& w, Request&) { writeText(w, "x"); });
  s.IdleTimeout = 200ms;
  Running srv(s);
  Client c(srv.Addr());
  ASSERT_TRUE(c.Send(get("/")));
  ASSERT_TRUE(c.Read());
  EXPECT_TRUE(c.WaitClosed());
}

TEST(Server, DefaultHeaderLimitIsFarAboveCommonParserDefaults) {
  Running srv(
      with([](ResponseWriter& w, Request& r) { writeText(w, std::to_string(r.Header().Get("X-Big").size())); }));
  Client c(srv.Addr());
  ASSERT_TRUE(c.Send(get("/", "X-Big: " + std::string(200 * 1024, 'a') + "\r\n")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::to_string(200 * 1024));
}

TEST(Server, RefusesOversizedHeadersWith431) {
  Settings s = with([](ResponseWriter& w, Request&) { writeText(w, "x"); });
  s.MaxHeaderBytes = 1024;
  Running srv(s);
  {
    Client c(srv.Addr());
    ASSERT_TRUE(c.Send(get("/", "X-Big: " + std::string(900, 'a') + "\r\n")));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  Client c(srv.Addr());
  ASSERT_TRUE(c.Send(get("/", "X-Big: " + std::string(2000, 'a') + "\r\n")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
}

TEST(Server, MalformedRequestGets400AndClose) {
  Running srv(with([](ResponseWriter& w, Request&) { writeText(w, "x"); }));
  for (std::string bad : {"NOT HTTP\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: test\r\n\r\n", "GET / HTTP/1.1\r\n\r\n",
                          "GET / HTTP/1.1\nHost: test\n\n", "GET / HTTP/1.1\rHost: test\r\r"}) {
    Client c(srv.Addr());
    ASSERT_TRUE(c.Send(bad + get("/")));
    auto r = c.Read();
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->status, 400) << bad;
    EXPECT_TRUE(c.WaitClosed()) << bad;
  }
}

TEST(Server, BodyLimitIsChosenFromTheHead) {
  std::atomic<int> calls{0};
  Settings s = with([&](ResponseWriter& w, Request& r) {
    ++calls;
    writeText(w, std::to_string(r.Body().size()));
  });
  s.BodyLimit = [](const Request& head) -> std::size_t {
    return head.Path() == "/small" && head.Header().Get("X-Kind") == "form" ? 10 : 1000;
  };
  Running srv(s);
  {
    Client c(srv.Addr());
    ASSERT_TRUE(c.Send("POST /small HTTP/1.1\r\nHost: test\r\nX-Kind: form\r\nContent-Length: 10\r\n\r\n0123456789"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "10");
  }
  {
    Client c(srv.Addr());
    ASSERT_TRUE(c.Send("POST /small HTTP/1.1\r\nHost: test\r\nX-Kind: form\r\nContent-Length: 11\r\n\r\n01234567890"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    // Chunked bodies are counted as they arrive.
    Client c(srv.Addr());
    ASSERT_TRUE(
        c.Send("POST /small HTTP/1.1\r\nHost: test\r\nX-Kind: form\r\nTransfer-Encoding: chunked\r\n\r\n"
               "6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  {
    Client c(srv.Addr());
    ASSERT_TRUE(c.Send("POST /other HTTP/1.1\r\nHost: test\r\nContent-Length: 500\r\n\r\n" + std::string(500, 'b')));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "500");
  }
  EXPECT_EQ(calls.load(), 2);
}

TEST(Server, DefaultBodyLimitIsMaxBodyBytes) {
  Settings s = with([](ResponseWriter& w, Request&) { writeText(w, "ok"); });
  s.MaxBodyBytes = 16;
  Running srv(s);
  Client c(srv.Addr());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'x')));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
}

TEST(Server, AnswersContinueOnlyForABodyItWillRead) {
  Settings s = with([](ResponseWriter& w, Request& r) { writeText(w, "got " + std::string(r.Body())); });
  s.MaxBodyBytes = 100;
  Running srv(s);
  {
    Client c(srv.Addr());
    ASSERT_TRUE(c.Send("PUT / HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    auto interim = c.Read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c.Send("hello"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "got hello");
  }
  {
    Client c(srv.Addr());
    ASSERT_TRUE(c.Send("PUT / HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: 500\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
}

TEST(Server, HandlerFailureAnswers500) {
  std::vector<std::string> logged;
  std::mutex mu;
  Settings s = with([](ResponseWriter& w, Request&) {
    (void)w.Write("partial");
    throw std::runtime_error("boom");
  });
  s.ErrorLog = [&](std::string_view m) {
    std::lock_guard l(mu);
    logged.emplace_back(m);
  };
  Running srv(s);
  Client c(srv.Addr());
  ASSERT_TRUE(c.Send(get("/")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body.find("partial"), std::string::npos);
  std::lock_guard l(mu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("boom"), std::string::npos);
}

TEST(Server, ContextEndsWhenTheClientGoesAway) {
  std::promise<std::string> result;
  std::atomic<bool> started{false};
  Running srv(with([&](ResponseWriter& w, Request& r) {
    started = true;
    const auto give = std::chrono::steady_clock::now() + 5s;
    while (!r.Context().Done() && std::chrono::steady_clock::now() < give) std::this_thread::sleep_for(5ms);
    auto err = r.Context().Err();
    result.set_value(err ? "not done" : err.error().Message());
    (void)w.Write("late");
  }));
  Client c(srv.Addr());
  ASSERT_TRUE(c.Send(get("/wait")));
  while (!started) std::this_thread::sleep_for(5ms);
  c.Close();
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(f.get(), "context canceled");
}

TEST(Server, HalfClosedClientStillGetsTheAnswer) {
  std::promise<bool> cancelled;
  Running srv(with([&](ResponseWriter& w, Request& r) {
    const auto give = std::chrono::steady_clock::now() + 5s;
    while (!r.Context().Done() && std::chrono::steady_clock::now() < give) std::this_thread::sleep_for(5ms);
    cancelled.set_value(r.Context().Done());
    writeText(w, "still here");
  }));
  Client c(srv.Addr());
  ASSERT_TRUE(c.Send(get("/")));
  c.ShutdownWrite();
  EXPECT_TRUE(cancelled.get_future().get());
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "still here");
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
}

TEST(Server, LargeAnswerArrivesWholeAndTheConnectionStaysUsable) {
  std::string big(8 << 20, 'q');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  Running srv(with([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/big") {
      (void)w.Write(big);
    } else {
      writeText(w, "small");
    }
  }));
  Client c(srv.Addr());
  ASSERT_TRUE(c.Send(get("/big")));
  auto r = c.Read(false, 20s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body == big);
  ASSERT_TRUE(c.Send(get("/small")));
  auto s = c.Read();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "small");
}

// A body handed over as shared pieces is sent after the handler has returned and let go of
// its own references, also when the socket takes it only bit by bit.
TEST(Server, SharedPiecesArriveWholeAfterTheHandlerLetsGo) {
  std::string pattern(6 << 20, 'p');
  for (std::size_t i = 0; i < pattern.size(); i += 4096) pattern[i] = static_cast<char>('a' + (i / 4096) % 26);
  std::weak_ptr<const std::string> lastPage;
  std::mutex mu;
  Running srv(with([&](ResponseWriter& w, Request&) {
    auto page = std::make_shared<const std::string>(pattern);
    auto middle = std::make_shared<const std::string>("<middle>");
    const std::string_view bytes(*page);
    const SharedBytes pieces[] = {{page, bytes.substr(0, 1000)}, {middle, *middle}, {page, bytes.substr(1000)}};
    {
      std::lock_guard lock(mu);
      lastPage = page;
    }
    (void)w.WriteShared(pieces);
  }));
  Client c(srv.Addr(), 4096);
  ASSERT_TRUE(c.Send(get("/a") + "HEAD /b HTTP/1.1\r\nHost: test\r\n\r\n" + get("/c")));
  const std::string want = pattern.substr(0, 1000) + "<middle>" + pattern.substr(1000);
  for (bool head : {false, true, false}) {
    auto r = c.Read(head, 20s);
    ASSERT_TRUE(r) << head;
    EXPECT_EQ(r->header.Get("Content-Length"), std::to_string(want.size()));
    EXPECT_TRUE(head ? r->body.empty() : r->body == want) << "the body differs, head " << head;
  }
  EXPECT_EQ(c.Pending(), "");
  c.Close();
  // Once the connection is gone nothing holds the last page any more.
  bool released = false;
  for (int i = 0; i < 500 && !released; ++i) {
    {
      std::lock_guard lock(mu);
      released = lastPage.expired();
    }
    if (!released) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(released) << "the page outlived its connection";
}

TEST(Server, RequestContextCarriesTheWriteDeadline) {
  std::promise<std::chrono::steady_clock::duration> left;
  Settings s = with([&](ResponseWriter& w, Request& r) {
    auto d = r.Context().Deadline();
    left.set_value(d ? *d - std::chrono::steady_clock::now() : std::chrono::hours(1));
    writeText(w, "x");
  });
  s.WriteTimeout = 2s;
  Running srv(s);
  Client c(srv.Addr());
  ASSERT_TRUE(c.Send(get("/")));
  ASSERT_TRUE(c.Read());
  auto remaining = left.get_future().get();
  EXPECT_LE(remaining, 2s);
  EXPECT_GT(remaining, 0s);
}

TEST(Server, BaseContextEndsEveryRequest) {
  auto [base, stop] = Context::Background().WithCancel();
  std::promise<bool> done;
  // clang 14 captures no structured binding by name.
  Settings s = with([&, &stop = stop](ResponseWriter& w, Request& r) {
    stop.request_stop();
    done.set_value(r.Context().Done());
    writeText(w, "x");
  });
  s.BaseContext = base;
  Running srv(s);
  Client c(srv.Addr());
  ASSERT_TRUE(c.Send(get("/")));
  EXPECT_TRUE(done.get_future().get());
}

TEST(Server, ShutdownDrainsInFlightRequestsAndRefusesNewConnections) {
  Gate gate;
  std::atomic<bool> started{false};
  std::atomic<bool> contextEnded{false};
  Running srv(with([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/slow") {
      started = true;
      gate.Wait();
      // A request being drained keeps its context: its work must not fail for the stop.
      contextEnded = r.Context().Done();
    }
    writeText(w, "done " + r.Path());
  }));
  const std::string addr = srv.Addr();
  Client idle(addr);
  ASSERT_TRUE(idle.Send(get("/quick")));
  ASSERT_TRUE(idle.Read());
  Client busy(addr);
  ASSERT_TRUE(busy.Send(get("/slow")));
  while (!started) std::this_thread::sleep_for(5ms);

  auto shutdown =
      std::async(std::launch::async, [&] { return srv.server().Shutdown(Context::Background().WithTimeout(10s)); });
  // The idle connection goes at once; the listener stops taking new ones.
  EXPECT_TRUE(idle.WaitClosed());
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    Client late(addr);
    refused = !late.Connected();
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);

  gate.Open();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done /slow");
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_FALSE(contextEnded);
  EXPECT_TRUE(busy.WaitClosed());
  EXPECT_TRUE(shutdown.get().has_value());
  auto served = srv.serving().get();
  ASSERT_FALSE(served.has_value());
  EXPECT_TRUE(served.error().Is(ErrServerClosed));
}

// What clients sent before a stop is answered, even when the server had not read it yet: the
// next request on an idle keep-alive connection (whose last answer was made on the I/O thread
// or by a worker), and the requests of connections still waiting in the listen backlog.
// Here the only I/O thread is held up while they arrive and the stop begins.
TEST(Server, ShutdownAnswersWhatWasSentBeforeIt) {
  Gate gate;
  std::atomic<bool> holding{false};
  Settings s = with([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/hold") {
      holding = true;
      gate.Wait();
    }
    writeText(w, "done " + r.Path());
  });
  s.IOThreads = 1;
  s.Place = [](const Request& head) { return head.Path() == "/worker" ? Placement::Worker : Placement::AtOnce; };
  Running srv(s);
  const std::string addr = srv.Addr();
  Client atOnce(addr);
  Client worker(addr);
  for (auto [c, path] : {std::pair{&atOnce, "/at-once"}, std::pair{&worker, "/worker"}}) {
    ASSERT_TRUE(c->Send(get(path)));
    auto r = c->Read();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->header.Get("Connection"), "") << path;
  }
  Client holder(addr);
  ASSERT_TRUE(holder.Send(get("/hold")));
  while (!holding) std::this_thread::sleep_for(1ms);

  // The I/O thread is held up: what follows reaches the sockets, and nothing reads it.
  ASSERT_TRUE(atOnce.Send(get("/again")));
  ASSERT_TRUE(worker.Send(get("/again")));
  std::vector<std::unique_ptr<Client>> backlog;
  for (int i = 0; i < 8; ++i) {
    backlog.push_back(std::make_unique<Client>(addr));
    ASSERT_TRUE(backlog.back()->Connected());
    ASSERT_TRUE(backlog.back()->Send(get("/new")));
  }
  auto shutdown =
      std::async(std::launch::async, [&] { return srv.server().Shutdown(Context::Background().WithTimeout(10s)); });
  // Let the stop begin before the I/O thread goes on (were it later, the test would only be
  // weaker, never wrong).
  std::this_thread::sleep_for(100ms);
  gate.Open();

  auto expectAnswered = [](Client& c, const std::string& body, const std::string& what) {
    auto r = c.Read();
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, 200) << what;
    EXPECT_EQ(r->body, body) << what;
    EXPECT_EQ(r->header.Get("Connection"), "close") << what;
    EXPECT_TRUE(c.WaitClosed()) << what;
  };
  expectAnswered(holder, "done /hold", "the request in progress");
  expectAnswered(atOnce, "done /again", "after an answer made at once");
  expectAnswered(worker, "done /again", "after an answer made by a worker");
  for (auto& c : backlog) expectAnswered(*c, "done /new", "from the listen backlog");
  EXPECT_TRUE(shutdown.get().has_value());
}

TEST(Server, ShutdownPastItsDeadlineCancelsAndWaitsForHandlers) {
  std::atomic<bool> started{false};
  std::atomic<bool> handlerLeft{false};
  Running srv(with([&](ResponseWriter& w, Request& r) {
    started = true;
    while (!r.Context().Done()) std::this_thread::sleep_for(5ms);
    // Keep using what the handler was given a little after the cancellation.
    std::this_thread::sleep_for(100ms);
    (void)w.Write("late");
    handlerLeft = true;
  }));
  Client c(srv.Addr());
  ASSERT_TRUE(c.Send(get("/stuck")));
  while (!started) std::this_thread::sleep_for(5ms);
  auto result = srv.server().Shutdown(Context::Background().WithTimeout(200ms));
  EXPECT_TRUE(handlerLeft.load());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(c.WaitClosed());
}

TEST(Server, CloseStopsEverythingAtOnce) {
  std::atomic<bool> started{false};
  std::promise<bool> cancelled;
  Running srv(with([&](ResponseWriter&, Request& r) {
    started = true;
    while (!r.Context().Done()) std::this_thread::sleep_for(5ms);
    cancelled.set_value(true);
  }));
  Client c(srv.Addr());
  ASSERT_TRUE(c.Send(get("/")));
  while (!started) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(srv.server().Close().has_value());
  EXPECT_TRUE(cancelled.get_future().get());
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(srv.serving().get().error().Is(ErrServerClosed));
}

TEST(Server, ShutdownBeforeServeEndsServeAtOnce) {
  auto s = Server::New(with([](ResponseWriter&, Request&) {})).value();
  ASSERT_TRUE(s->Listen("127.0.0.1:0").has_value());
  ASSERT_TRUE(s->Shutdown(Context::Background()).has_value());
  EXPECT_TRUE(s->Serve().error().Is(ErrServerClosed));
}

TEST(Server, SlowHandlerDoesNotHoldUpOtherConnections) {
  Gate gate;
  Settings s = with([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/slow") gate.Wait();
    writeText(w, r.Path());
  });
  s.IOThreads = 1;
  Running srv(s);
  Client slow(srv.Addr());
  ASSERT_TRUE(slow.Send(get("/slow")));
  Client fast(srv.Addr());
  ASSERT_TRUE(fast.Send(get("/fast")));
  auto r = fast.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/fast");
  gate.Open();
  ASSERT_TRUE(slow.Read());
}

// A chosen request runs on its connection's own thread: with the only worker held up it is
// still answered, as often as asked on one connection, while requests that were not chosen
// (a body is never offered to the chooser) wait for the worker.
TEST(ServerAnsweredAtOnce, AChosenRequestNeedsNoWorker) {
  Gate gate;
  std::atomic<bool> held{false};
  std::vector<std::string> offered;
  std::mutex mu;
  Settings s = with([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/slow") {
      held = true;
      gate.Wait();
    }
    writeText(w, r.Method() + " " + r.Path());
  });
  s.IOThreads = 1;
  s.Workers = 1;
  s.Place = [&](const Request& head) {
    std::lock_guard l(mu);
    offered.push_back(head.Method() + " " + head.Path());
    return head.Path() == "/memory" ? Placement::AtOnce : Placement::Worker;
  };
  Running srv(s);
  Client slow(srv.Addr());
  ASSERT_TRUE(slow.Send(get("/slow")));
  while (!held) std::this_thread::sleep_for(1ms);

  Client fast(srv.Addr());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(fast.Send(get("/memory")));
    auto r = fast.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "GET /memory");
  }
  Client posted(srv.Addr());
  ASSERT_TRUE(posted.Send("POST /memory HTTP/1.1\r\nHost: test\r\nContent-Length: 2\r\n\r\nhi"));
  Client other(srv.Addr());
  ASSERT_TRUE(other.Send(get("/other")));
  gate.Open();
  auto r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /slow");
  r = posted.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /memory");
  r = other.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /other");
  std::lock_guard l(mu);
  EXPECT_EQ(offered,
            (std::vector<std::string>{"GET /slow", "GET /memory", "GET /memory", "GET /memory", "GET /other"}));
}

// Failures on the connection's thread are answered as on a worker: a chooser that throws and a
// chosen handler that throws each get 500, with the cause reported and the server still serving.
TEST(ServerAnsweredAtOnce, FailuresAreAnswered500) {
  std::vector<std::string> logged;
  std::mutex mu;
  Settings s = with([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/throws") throw std::runtime_error("handler boom");
    writeText(w, "ok");
  });
  s.Place = [](const Request& head) {
    if (head.Path() == "/chooser") throw std::runtime_error("chooser boom");
    return Placement::AtOnce;
  };
  s.ErrorLog = [&](std::string_view m) {
    std::lock_guard l(mu);
    logged.emplace_back(m);
  };
  Running srv(s);
  for (std::string_view path : {"/chooser", "/throws"}) {
    Client c(srv.Addr());
    ASSERT_TRUE(c.Send(get(path)));
    auto r = c.Read();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 500) << path;
    EXPECT_TRUE(c.WaitClosed()) << path;
  }
  Client c(srv.Addr());
  ASSERT_TRUE(c.Send(get("/fine")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  std::lock_guard l(mu);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("chooser boom"), std::string::npos);
  EXPECT_NE(logged[1].find("handler boom"), std::string::npos);
}

// What a handler placed on an I/O or a page thread needs of its thread is set up on every
// such thread before it serves, and only there: a handler on a worker never sees it.
TEST(ServerPlacement, EveryIOAndPageThreadRunsItsStartFirst) {
  static thread_local const char* started = "plain";
  std::set<std::thread::id> io, pages;
  std::mutex mu;
  Settings s = with([](ResponseWriter& w, Request& r) { writeText(w, r.Path() + " " + started); });
  s.IOThreads = 3;
  s.PageThreads = 2;
  s.Place = [](const Request& head) {
    if (head.Path() == "/page") return Placement::Page;
    return head.Path() == "/at-once" ? Placement::AtOnce : Placement::Worker;
  };
  s.IOThreadStart = [&] {
    started = "io";
    std::lock_guard l(mu);
    io.insert(std::this_thread::get_id());
  };
  s.PageThreadStart = [&] {
    started = "page";
    std::lock_guard l(mu);
    pages.insert(std::this_thread::get_id());
  };
  Running srv(s);
  // Connections go to the I/O threads in turn, so three of them meet all three.
  for (int i = 0; i < 3; ++i) {
    Client c(srv.Addr());
    for (auto [path, on] : {std::pair{"/page", "page"}, {"/at-once", "io"}, {"/worker", "plain"}}) {
      ASSERT_TRUE(c.Send(get(path)));
      auto r = c.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, std::string(path) + " " + on);
    }
  }
  // Every page thread has started, whether or not it took a request yet.
  const auto give = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      std::lock_guard l(mu);
      if (pages.size() == 2u || std::chrono::steady_clock::now() > give) {
        EXPECT_EQ(pages.size(), 2u);
        EXPECT_EQ(io.size(), 3u);
        break;
      }
    }
    std::this_thread::sleep_for(1ms);
  }
}

// A request placed on a page thread does not wait for the I/O thread it came in on, nor for
// the handler threads; and while every page thread is busy, an answer held in memory on the
// same connection's I/O thread still comes at once.
TEST(ServerPlacement, APageNeedsNeitherTheIOThreadNorAWorker) {
  Gate worker, page;
  std::atomic<int> held{0};
  Settings s = with([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/slow-worker") {
      ++held;
      worker.Wait();
    } else if (r.Path() == "/slow-page") {
      ++held;
      page.Wait();
    }
    writeText(w, r.Path());
  });
  s.IOThreads = 1;
  s.Workers = 1;
  s.PageThreads = 1;
  s.Place = [](const Request& head) {
    if (head.Path() == "/memory") return Placement::AtOnce;
    if (head.Path().starts_with("/slow-worker")) return Placement::Worker;
    return Placement::Page;
  };
  Running srv(s);
  Client slowWorker(srv.Addr());
  ASSERT_TRUE(slowWorker.Send(get("/slow-worker")));
  while (held < 1) std::this_thread::sleep_for(1ms);
  Client fine(srv.Addr());
  ASSERT_TRUE(fine.Send(get("/page")));
  auto r = fine.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/page");

  Client slowPage(srv.Addr());
  ASSERT_TRUE(slowPage.Send(get("/slow-page")));
  while (held < 2) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(fine.Send(get("/memory")));
  r = fine.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/memory");
  page.Open();
  worker.Open();
  for (Client* c : {&slowPage, &slowWorker}) {
    r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST(Server, HTTP10ClosesUnlessAskedToKeepAlive) {
  Running srv(with([](ResponseWriter& w, Request&) { writeText(w, "x"); }));
  {
    Client c(srv.Addr());
    ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.Get("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  Client c(srv.Addr());
  ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.0\r\n\r\n"));
  auto first = c.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header.Get("Connection"), "keep-alive");
  ASSERT_TRUE(c.Read());
}

}  // namespace
}  // namespace tavermoss::base::http

namespace tavermoss::base::http {
namespace {

// Serves the file body the request names: /file (whole), /short (10 bytes more declared
// than the file holds). Content is a pattern, so a misplaced byte shows.
class FileServer {
 public:
  explicit FileServer(std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) data_ += static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  }
  const std::string& Data() const { return data_; }
  void Serve(ResponseWriter& w, Request& r) {
    char path[] = "/tmp/tm-file-body-XXXXXX";
    io::File f(::mkstemp(path));
    ::unlink(path);
    (void)f.WriteAll(data_);
    w.Header().Set("Content-Type", "application/octet-stream");
    const std::uint64_t size = data_.size() + (r.Path() == "/short" ? 10 : 0);
    if (auto sent = w.WriteFile(std::move(f), size); !sent) writeText(w, sent.error().Message());
  }

 private:
  std::string data_;
};

TEST(Server, SendsAFileBodyAsTheClientTakesIt) {
  FileServer files(6 << 20);
  Running srv(with([&](ResponseWriter& w, Request& r) { files.Serve(w, r); }));
  // A small receive buffer and a client that reads only after sending: the socket fills,
  // and the rest must follow as the client drains it.
  Client c(srv.Addr(), 4096);
  ASSERT_TRUE(c.Send(get("/file") + "HEAD /file HTTP/1.1\r\nHost: test\r\n\r\n" + get("/file")));
  for (bool head : {false, true, false}) {
    auto r = c.Read(head, 20s);
    ASSERT_TRUE(r) << head;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header.Get("Content-Length"), std::to_string(files.Data().size()));
    if (head) {
      EXPECT_EQ(r->body, "");
    } else {
      EXPECT_TRUE(r->body == files.Data()) << "the body differs from the file";
    }
  }
  EXPECT_EQ(c.Pending(), "");
}

TEST(Server, EndsTheConnectionWhenTheFileIsShorterThanItsLength) {
  FileServer files(100000);
  Running srv(with([&](ResponseWriter& w, Request& r) { files.Serve(w, r); }));
  Client c(srv.Addr());
  ASSERT_TRUE(c.Send(get("/short")));
  ASSERT_TRUE(c.ReadUntil([&](const std::string& b) { return b.size() >= files.Data().size(); }));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_NE(c.Pending().find("Content-Length: 100010\r\n"), std::string::npos);
}

// ---- bodies read while they arrive ----

// A handler that reads its whole body through OpenBody and answers how many bytes it got,
// or the read's error.
void countBody(ResponseWriter& w, Request& r) {
  auto body = r.OpenBody();
  std::size_t total = 0;
  char buf[4096];
  for (;;) {
    auto n = body->Read(buf);
    if (!n) {
      writeText(w, "error " + n.error().Message());
      return;
    }
    if (*n == 0) break;
    total += *n;
  }
  writeText(w, std::to_string(total));
}

Settings streaming(Handler h, std::size_t limit = 1 << 20) {
  Settings s = with(std::move(h));
  s.BodyLimit = [limit](const Request&) { return limit; };
  s.StreamBody = [](const Request& head) { return head.Path() == "/upload"; };
  return s;
}

TEST(ServerStreamedBody, TheHandlerReadsTheBodyWhileItArrives) {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t seen = 0;
  Running srv(streaming([&](ResponseWriter& w, Request& r) {
    EXPECT_TRUE(r.BodyStreamed());
    EXPECT_EQ(r.Body(), "");
    auto body = r.OpenBody();
    std::string all;
    char buf[1000];
    for (;;) {
      auto n = body->Read(buf);
      ASSERT_TRUE(n) << n.error().Message();
      if (*n == 0) break;
      all.append(buf, *n);
      {
        std::lock_guard l(mu);
        seen = all.size();
      }
      cv.notify_all();
    }
    writeText(w, all);
  }));
  Client c(srv.Addr());
  ASSERT_TRUE(c.Send("POST /upload HTTP/1.1\r\nHost: test\r\nContent-Length: 10\r\n\r\nhello"));
  {
    // The first half reaches the handler before the client sends the second.
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return seen == 5; }));
  }
  ASSERT_TRUE(c.Send("world"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "helloworld");
  // A body read to its end leaves the connection usable.
  EXPECT_FALSE(r->header.Has("Connection"));
  ASSERT_TRUE(c.Send("POST /upload HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abc");
}

TEST(ServerStreamedBody, OnlyChosenRoutesAreStreamed) {
  Running srv(streaming(
      [](ResponseWriter& w, Request& r) { writeText(w, r.BodyStreamed() ? "stream" : std::string(r.Body())); }));
  Client c(srv.Addr());
  ASSERT_TRUE(c.Send("POST /form HTTP/1.1\r\nHost: test\r\nContent-Length: 3\r\n\r\nabc"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abc");
}

TEST(ServerStreamedBody, ABodyLargerThanThePipeArrivesWhole) {
  // Far more than the pipe holds, read slowly: the connection must wait for room and go on.
  const std::string big(3 << 20, 'q');
  Running srv(streaming(
      [](ResponseWriter& w, Request& r) {
        std::this_thread::sleep_for(50ms);
        countBody(w, r);
      },
      8 << 20));
  Client c(srv.Addr());
  std::thread sender([&] {
    c.Send("POST /upload HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
  });
  auto r = c.Read(false, 10s);
  sender.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, std::to_string(big.size()));
}

TEST(ServerStreamedBody, AHandlerThatLeavesTheBodyUnreadIsAnsweredAndTheConnectionCloses) {
  Running srv(streaming([](ResponseWriter& w, Request&) { writeText(w, "early"); }, 4 << 20));
  Client c(srv.Addr());
  const std::string body(2 << 20, 'x');
  std::thread sender([&] {
    c.Send("POST /upload HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  auto r = c.Read(false, 10s);
  sender.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "early");
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
}

TEST(ServerStreamedBody, TheHandlerSeesAnEarlyEndOrAnOverlongBodyAsAnError) {
  std::promise<std::string> got;
  auto gotOnce = std::make_shared<std::once_flag>();
  Running srv(streaming(
      [&](ResponseWriter& w, Request& r) {
        auto body = r.OpenBody();
        char buf[64];
        std::string result = "ok";
        for (;;) {
          auto n = body->Read(buf);
          if (!n) {
            result = n.error().Message();
            break;
          }
          if (*n == 0) break;
        }
        std::call_once(*gotOnce, [&] { got.set_value(result); });
        writeText(w, result);
      },
      16));
  {
    Client c(srv.Addr());
    ASSERT_TRUE(c.Send("POST /upload HTTP/1.1\r\nHost: test\r\nContent-Length: 10\r\n\r\nabc"));
    c.ShutdownWrite();
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), "http: request body ended early");
  }
  {
    // A chunked body has no declared length: the server's limit ends it as it arrives.
    Client c(srv.Addr());
    ASSERT_TRUE(
        c.Send("POST /upload HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n"
               "10\r\n0123456789abcdef\r\n1\r\nX\r\n0\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::string(ErrBodyTooLarge.Text()));
    EXPECT_EQ(r->header.Get("Connection"), "close");
  }
}

TEST(ServerStreamedBody, TheHandlersOwnCapHolds) {
  Running srv(streaming([](ResponseWriter& w, Request& r) {
    r.SetBodyLimit(4);
    countBody(w, r);
  }));
  for (const auto& [head, want] : std::vector<std::pair<std::string, std::string>>{
           {"Content-Length: 4\r\n\r\nabcd", "4"},
           {"Content-Length: 5\r\n\r\nabcde", "error " + std::string(ErrBodyTooLarge.Text())},
           {"Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
            "error " + std::string(ErrBodyTooLarge.Text())},
       }) {
    Client c(srv.Addr());
    ASSERT_TRUE(c.Send("POST /upload HTTP/1.1\r\nHost: test\r\n" + head));
    auto r = c.Read();
    ASSERT_TRUE(r) << head;
    EXPECT_EQ(r->body, want) << head;
  }
}

// ---- The budget of bodies read whole ----

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kBudget = 1024 * kKiB;
constexpr std::size_t kSmall = 16 * kKiB;

// A server whose large bodies read whole share a budget of 1 MiB and whose bodies of at most
// 16 KiB share 256 KiB; a body may be up to 2 MiB (but a chunked one on /half only 512 KiB)
// and each answer is the size of the body the handler got. /throw fails, /upload is
// streamed, and a handler on /hold holds its body until the test opens the gate.
struct Budgeted {
  std::atomic<int> handled{0};
  std::atomic<int> holding{0};
  Gate gate;
  Settings settings() {
    Settings s = with([this](ResponseWriter& w, Request& r) {
      ++handled;
      if (r.Path() == "/throw") throw std::runtime_error("handler failed");
      if (r.BodyStreamed()) return countBody(w, r);
      if (r.Path() == "/hold") {
        ++holding;
        gate.Wait();
      }
      writeText(w, std::to_string(r.Body().size()));
    });
    s.Workers = 32;
    s.BufferedBodyBudget = kBudget;
    s.SmallBodyBudget = 256 * kKiB;
    s.SmallBodyBytes = kSmall;
    s.BodyLimit = [](const Request& head) -> std::size_t { return head.Path() == "/half" ? 512 * kKiB : 2048 * kKiB; };
    s.StreamBody = [](const Request& head) { return head.Path() == "/upload"; };
    s.ErrorLog = [](std::string_view) {};
    return s;
  }
  // Sends a whole body to /hold and waits until its handler holds it.
  std::unique_ptr<Client> hold(const std::string& addr, std::size_t length) {
    const int before = holding.load();
    auto c = std::make_unique<Client>(addr);
    EXPECT_TRUE(c->Send(post("/hold", length) + std::string(length, 'h')));
    const auto give = std::chrono::steady_clock::now() + 10s;
    while (holding.load() == before && std::chrono::steady_clock::now() < give) std::this_thread::sleep_for(1ms);
    EXPECT_GT(holding.load(), before) << "no handler holds the body";
    return c;
  }

  static std::string post(std::string_view path, std::size_t length, std::string_view extra = "") {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(length) +
           "\r\n" + std::string(extra) + "\r\n";
  }
};

std::string post(std::string_view path, std::size_t length, std::string_view extra = "") {
  return Budgeted::post(path, length, extra);
}

// One chunk of a chunked body: its size in hexadecimal, then its bytes.
std::string chunk(std::size_t size) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "%zx", size);
  return std::string(hex) + "\r\n" + std::string(size, 'c') + "\r\n";
}

void expectBusy(Client& c, const std::string& what) {
  auto r = c.Read();
  ASSERT_TRUE(r) << what;
  EXPECT_EQ(r->status, 503) << what;
  EXPECT_EQ(r->header.Get("Retry-After"), "1") << what;
  EXPECT_EQ(r->header.Get("Cache-Control"), "no-store") << what;
  EXPECT_EQ(r->header.Get("Content-Type"), "text/plain; charset=utf-8") << what;
  EXPECT_EQ(r->header.Get("Connection"), "close") << what;
  EXPECT_EQ(r->body, "503 Service Unavailable") << what;
  EXPECT_TRUE(c.WaitClosed()) << what;
}

void expectTaken(Client& c, std::size_t length, const std::string& what) {
  auto r = c.Read();
  ASSERT_TRUE(r) << what;
  EXPECT_EQ(r->status, 200) << what;
  EXPECT_EQ(r->body, std::to_string(length)) << what;
}

// Sends a whole body on fresh connections until one is not refused for want of memory:
// what a finished request gives back may come back a moment after its answer went out.
std::optional<Reply> sendWhenThereIsRoom(const std::string& addr, std::size_t length) {
  const auto give = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    Client c(addr);
    if (!c.Send(post("/", length) + std::string(length, 'w'))) return std::nullopt;
    auto r = c.Read();
    if (!r || r->status != 503 || std::chrono::steady_clock::now() > give) return r;
    std::this_thread::sleep_for(10ms);
  }
}

// A head that declares a body and sends none of it holds no memory: however many of them
// wait, the bodies that do arrive are taken, a large one filling the whole budget included.
TEST(ServerBodyBudget, HeadsWithoutTheirBodiesHoldNothing) {
  Budgeted b;
  Running srv(b.settings());
  for (const int idle : {64, 200}) {
    std::vector<std::unique_ptr<Client>> heads;
    for (int i = 0; i < idle; ++i) {
      heads.push_back(std::make_unique<Client>(srv.Addr()));
      const std::string extra = i % 2 == 0 ? "Expect: 100-continue\r\n" : "";
      ASSERT_TRUE(heads.back()->Send(post("/", kBudget, extra)));
    }
    // Told to go on: there was room for their bodies then, and there still is.
    for (int i = 0; i < idle; i += 2) {
      auto interim = heads[static_cast<std::size_t>(i)]->Read();
      ASSERT_TRUE(interim);
      EXPECT_EQ(interim->status, 100);
    }
    for (const std::size_t length : {std::size_t{300}, kSmall, kBudget}) {
      Client c(srv.Addr());
      ASSERT_TRUE(c.Send(post("/", length) + std::string(length, 'x')));
      expectTaken(c, length, std::to_string(idle) + " idle heads, body of " + std::to_string(length));
    }
  }
}

// A body counts for the bytes that have arrived until its handler returns. One whose declared
// length is more than what is left is refused before it is read (whether or not it asked to
// continue); one that outgrows what is left while arriving is refused then.
TEST(ServerBodyBudget, BodiesAreChargedAsTheyArrive) {
  Budgeted b;
  Running srv(b.settings());
  auto first = b.hold(srv.Addr(), 600 * kKiB);  // 424 KiB left
  for (const std::string& request : {post("/", 500 * kKiB), post("/", 500 * kKiB, "Expect: 100-continue\r\n"),
                                     post("/", 500 * kKiB) + std::string(500 * kKiB, 'x')}) {
    Client c(srv.Addr());
    ASSERT_TRUE(c.Send(request));
    expectBusy(c, request.substr(0, request.find("\r\n\r\n")));
  }
  {
    Client c(srv.Addr());
    ASSERT_TRUE(c.Send(post("/", 400 * kKiB, "Expect: 100-continue\r\n")));
    auto interim = c.Read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c.Send(std::string(400 * kKiB, 'y')));
    expectTaken(c, 400 * kKiB, "a body that fits what is left");
  }
  // It fits when it starts; while it arrives another body is taken, and the rest of it no
  // longer fits.
  Client late(srv.Addr());
  ASSERT_TRUE(late.Send(post("/", 400 * kKiB) + std::string(200 * kKiB, 'z')));
  auto second = b.hold(srv.Addr(), 100 * kKiB);
  (void)late.Send(std::string(200 * kKiB, 'z'));
  expectBusy(late, "a body outgrowing the budget");

  b.gate.Open();
  expectTaken(*first, 600 * kKiB, "first held body");
  expectTaken(*second, 100 * kKiB, "second held body");
  EXPECT_EQ(b.handled.load(), 3);
  auto r = sendWhenThereIsRoom(srv.Addr(), kBudget);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Small bodies draw on an allowance of their own, so large ones, however many, never crowd
// them out; a chunked body counts as small until it outgrows the small size.
TEST(ServerBodyBudget, SmallBodiesHaveAnAllowanceOfTheirOwn) {
  Budgeted b;
  Running srv(b.settings());
  auto full = b.hold(srv.Addr(), kBudget);
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  {
    Client c(srv.Addr());
    ASSERT_TRUE(c.Send(post("/", kSmall) + std::string(kSmall, 's')));
    expectTaken(c, kSmall, "a small body with the large budget full");
  }
  {
    Client c(srv.Addr());
    ASSERT_TRUE(c.Send("POST /other HTTP/1.1\r\nHost: test\r\n" + chunked + chunk(kSmall) + "0\r\n\r\n"));
    expectTaken(c, kSmall, "a small chunked body");
  }
  {
    Client c(srv.Addr());
    ASSERT_TRUE(c.Send(post("/", kSmall + 1)));
    expectBusy(c, "a declared body just over the small size");
  }
  {
    Client c(srv.Addr());
    ASSERT_TRUE(c.Send("POST /other HTTP/1.1\r\nHost: test\r\n" + chunked + chunk(kSmall) + chunk(kSmall)));
    expectBusy(c, "a chunked body outgrowing the small size");
  }
  // Nor do small bodies crowd out one another beyond their allowance.
  std::vector<std::unique_ptr<Client>> smalls;
  for (int i = 0; i < 16; ++i) smalls.push_back(b.hold(srv.Addr(), kSmall));  // all 256 KiB
  {
    Client c(srv.Addr());
    ASSERT_TRUE(c.Send(post("/", 100) + std::string(100, 's')));
    expectBusy(c, "a small body with both budgets full");
  }
  b.gate.Open();
  expectTaken(*full, kBudget, "held large body");
  for (auto& c : smalls) expectTaken(*c, kSmall, "held small body");
  {
    // A streamed body is held in a bounded pipe, not whole: the budget does not apply.
    Client c(srv.Addr());
    ASSERT_TRUE(c.Send("POST /upload HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(2 * kBudget) +
                       "\r\n\r\n" + std::string(2 * kBudget, 'u')));
    expectTaken(c, 2 * kBudget, "streamed");
  }
}

// The answer to a refusal is the Refused handler's, given the head alone; the connection
// closes after it, whatever the handler or the client asked.
TEST(ServerBodyBudget, TheRefusedHandlerAnswersTheRefusal) {
  Budgeted b;
  Settings s = b.settings();
  std::vector<std::string> seen;
  std::mutex mu;
  s.Refused = [&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard l(mu);
      seen.push_back(r.Method() + " " + r.Path() + " " + std::to_string(r.Body().size()));
    }
    w.Header().Set("Connection", "keep-alive");
    w.WriteHeader(503);
    (void)w.Write("later");
  };
  Running srv(s);
  auto full = b.hold(srv.Addr(), kBudget);
  Client c(srv.Addr());
  ASSERT_TRUE(c.Send(post("/form", 2 * kSmall) + std::string(kSmall, 'x')));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "later");
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
  b.gate.Open();
  expectTaken(*full, kBudget, "held body");
  std::lock_guard l(mu);
  EXPECT_EQ(seen, std::vector<std::string>{"POST /form 0"});
}

// Each of these takes the whole budget and ends without a normal answer; the budget must
// be whole again afterwards, or no body would ever be taken again.
TEST(ServerBodyBudget, TheMemoryComesBackHoweverTheRequestEnds) {
  Budgeted b;
  Settings s = b.settings();
  s.ReadTimeout = 1s;
  Running srv(s);
  const struct {
    std::string what;
    std::string request;
    bool leave;  // the client goes away before the body's end
    int status;  // the answer, when one comes
  } cases[] = {
      {"client leaves mid-body", post("/", kBudget) + std::string(kBudget / 2, 'l'), true, 0},
      {"body cut by the read time-out", post("/", kBudget) + std::string(kBudget / 2, 's'), false, 0},
      {"handler throws",
       "POST /throw HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(kBudget) + "\r\n\r\n" +
           std::string(kBudget, 't'),
       false, 500},
      {"malformed chunked body",
       "POST /half HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(300 * kKiB) + "zz\r\n", false,
       400},
      {"chunked body over its limit",
       "POST /half HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(512 * kKiB + 1), false, 413},
      {"refused part way", "POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(kBudget + 1),
       false, 503},
  };
  for (const auto& c : cases) {
    {
      Client client(srv.Addr());
      ASSERT_TRUE(client.Send(c.request)) << c.what;
      if (c.leave) {
        client.Close();
      } else if (c.status != 0) {
        auto r = client.Read();
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
      } else {
        EXPECT_TRUE(client.WaitClosed()) << c.what;
      }
    }
    auto r = sendWhenThereIsRoom(srv.Addr(), kBudget);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 200) << c.what;
    EXPECT_EQ(r->body, std::to_string(kBudget)) << c.what;
  }
}

}  // namespace
}  // namespace tavermoss::base::http
