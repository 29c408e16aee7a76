#include "base/sqlite/pool.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace tavermoss::base::sqlite {

namespace detail {

struct PoolState {
  std::string path;
  int size = 4;
  std::chrono::milliseconds busyTimeout{5000};

  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::unique_ptr<Conn>> idle;
  int open = 0;  // connections in existence: idle, leased and being opened
  int waiting = 0;  // acquires blocked until a connection is free
  bool closed = false;

  Result<std::unique_ptr<Conn>> OpenConn() const;
  void Release(std::unique_ptr<Conn> conn);
};

namespace {

template <class T>
Result<void> expectSetting(std::string_view name, const std::optional<T>& got, const T& want) {
  if (!got) return Error::New(fmt::format("sqlite: {} gave no value", name));
  if (*got != want) return Error::New(fmt::format("sqlite: {} is {}, want {}", name, *got, want));
  return Ok();
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The settings every connection of every store runs with, each read back: a pragma that
// SQLite does not know or cannot apply is silently ignored, so setting alone proves nothing.
Result<void> configure(Conn& conn, std::chrono::milliseconds busyTimeout) {
  const std::int64_t ms = busyTimeout.count();
  TM_TRY(conn.Exec(fmt::format("PRAGMA busy_timeout={}", ms)));
  TM_TRY(expectSetting<std::int64_t>("busy_timeout", TM_TRY(conn.QueryRow<std::int64_t>("PRAGMA busy_timeout")), ms));

  TM_TRY(conn.Exec("PRAGMA foreign_keys=ON"));
  TM_TRY(expectSetting<std::int64_t>("foreign_keys", TM_TRY(conn.QueryRow<std::int64_t>("PRAGMA foreign_keys")), 1));

  auto mode = TM_TRY(conn.QueryRow<std::string>("PRAGMA journal_mode=WAL"));
  if (mode) mode = lower(*mode);
  TM_TRY(expectSetting<std::string>("journal_mode", mode, "wal"));

  // Reads through a memory map of the file instead of one read call per page: a row
  // holding a long text spans a chain of overflow pages, and a query that wants a column
  // stored after that text walks the whole chain. Only a speed setting, so not read back:
  // a SQLite built without memory maps keeps reading the ordinary way.
  TM_TRY(conn.Exec("PRAGMA mmap_size=268435456"));

  TM_TRY(conn.Exec("PRAGMA synchronous=FULL"));
  // FULL reads back as 2.
  TM_TRY(expectSetting<std::int64_t>("synchronous", TM_TRY(conn.QueryRow<std::int64_t>("PRAGMA synchronous")), 2));
  return Ok();
}

}  // namespace

Result<std::unique_ptr<Conn>> PoolState::OpenConn() const {
  // Never through a symbolic link, never creating: the file was checked or made first.
  // SQLite refuses a link anywhere in the path, not only the last element; its own text
  // for that ("unable to open database file") would not say why.
  // A leased connection serves one holder at a time, so SQLite's lock around every call on
  // it would only cost time.
  auto opened = Conn::Open(path, kOpenReadWrite | kOpenNoFollow | kOpenNoMutex);
  if (!opened) {
    if (HasCode(opened.error(), SQLITE_CANTOPEN_SYMLINK)) {
      return Error::WrapText(opened.error(), fmt::format("sqlite: {}: path contains a symbolic link", path));
    }
    return opened.error();
  }
  Conn conn = std::move(*opened);
  TM_TRY(configure(conn, busyTimeout));
  return std::make_unique<Conn>(std::move(conn));
}

void PoolState::Release(std::unique_ptr<Conn> conn) {
  conn->SetContext(std::nullopt);
  // A transaction left open (a thrown exception, a raw BEGIN) must not reach the next user.
  if (conn->InTransaction()) (void)conn->Exec("ROLLBACK");
  const bool broken = conn->InTransaction();
  std::unique_ptr<Conn> discarded;
  {
    std::lock_guard lk(mu);
    if (!closed && !broken) {
      idle.push_back(std::move(conn));
    } else {
      --open;
      discarded = std::move(conn);
    }
  }
  cv.notify_one();
  if (discarded) (void)discarded->Close();
}

}  // namespace detail

// ---- Lease ----

Lease::Lease(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Lease::Lease(Lease&& other) noexcept = default;

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
  if (pool_ && conn_) pool_->Release(std::move(conn_));
  pool_.reset();
}

// ---- Pool ----

Result<Pool> Pool::Open(const std::string& path, PoolOptions options) {
  if (options.size < 0) return Error::New("sqlite: pool size out of range");
  if (options.busyTimeout.count() < 0 || options.busyTimeout.count() > INT32_MAX) {
    return Error::New("sqlite: busy time-out out of range");
  }
  auto state = std::make_shared<detail::PoolState>();
  state->path = path;
  if (options.size > 0) state->size = options.size;
  if (options.busyTimeout.count() > 0) state->busyTimeout = options.busyTimeout;

  auto first = TM_TRY(state->OpenConn());
  state->idle.push_back(std::move(first));
  state->open = 1;
  return Pool(std::move(state));
}

Pool::Pool(Pool&& other) noexcept = default;

Pool& Pool::operator=(Pool&& other) noexcept {
  if (this != &other) {
    (void)Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

Pool::~Pool() { (void)Close(); }

Result<Lease> Pool::Acquire(const Context& ctx) {
  if (!state_) return ErrClosed;
  detail::PoolState& s = *state_;
  std::unique_ptr<Conn> conn;
  std::unique_lock lk(s.mu);
  for (;;) {
    if (s.closed) return ErrClosed;
    if (auto alive = ctx.Err(); !alive) return Wrap(alive.error(), "sqlite: acquire connection");
    if (!s.idle.empty()) {
      conn = std::move(s.idle.back());
      s.idle.pop_back();
      break;
    }
    if (s.open < s.size) {
      ++s.open;
      lk.unlock();
      auto opened = s.OpenConn();
      lk.lock();
      if (!opened || s.closed) {
        --s.open;
        lk.unlock();
        s.cv.notify_one();
        if (!opened) return opened.error();
        (void)(*opened)->Close();
        return ErrClosed;
      }
      conn = std::move(*opened);
      break;
    }
    auto ready = [&s] { return s.closed || !s.idle.empty() || s.open < s.size; };
    ++s.waiting;
    if (auto deadline = ctx.Deadline()) {
      s.cv.wait_until(lk, ctx.StopToken(), *deadline, ready);
    } else {
      s.cv.wait(lk, ctx.StopToken(), ready);
    }
    --s.waiting;
  }
  lk.unlock();
  conn->SetContext(ctx);
  return Lease(state_, std::move(conn));
}

int Pool::Waiting() const {
  if (!state_) return 0;
  std::lock_guard lk(state_->mu);
  return state_->waiting;
}

Result<void> Pool::Ping(const Context& ctx) {
  return WithConn(ctx, [](Conn& conn) -> Result<void> {
    TM_TRY(conn.QueryRow<std::int64_t>("SELECT 1"));
    return Ok();
  });
}

Result<void> Pool::Close() {
  if (!state_) return Ok();
  detail::PoolState& s = *state_;
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lk(s.mu);
    if (s.closed) return Ok();
    s.closed = true;
    idle.swap(s.idle);
    s.open -= static_cast<int>(idle.size());
  }
  s.cv.notify_all();
  std::optional<Error> first;
  for (auto& conn : idle) {
    if (auto closed = conn->Close(); !closed && !first) first = closed.error();
  }
  if (first) return *first;
  return Ok();
}

}  // namespace tavermoss::base::sqlite
