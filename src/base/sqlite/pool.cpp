#include "base/sqlite/pool.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace tavermoss::base::sqlite {

namespace detail {

// A thread's own read-only connection on one pool. Its thread holds mu for each read; the
// pool takes it to close the connection, which leaves conn null.
struct Reader {
  std::mutex mu;
  std::unique_ptr<Conn> conn;

  void Close() {
    std::lock_guard lk(mu);
    if (conn) (void)conn->Close();
    conn.reset();
  }
};

struct PoolState {
  std::string path;
  int size = 4;
  std::chrono::milliseconds busyTimeout{5000};

  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::unique_ptr<Conn>> idle;
  int open = 0;     // connections in existence: idle, leased and being opened
  int waiting = 0;  // acquires blocked until a connection is free
  bool closed = false;
  // The own readers of the threads that read from this pool.
  std::vector<std::shared_ptr<Reader>> readers;

  Result<std::unique_ptr<Conn>> OpenConn() const;
  Result<std::unique_ptr<Conn>> OpenReader() const;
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
Result<void> configure(Conn& conn, std::chrono::milliseconds busyTimeout, bool readOnly) {
  const std::int64_t ms = busyTimeout.count();
  TM_TRY(conn.Exec(fmt::format("PRAGMA busy_timeout={}", ms)));
  TM_TRY(expectSetting<std::int64_t>("busy_timeout", TM_TRY(conn.QueryRow<std::int64_t>("PRAGMA busy_timeout")), ms));

  TM_TRY(conn.Exec("PRAGMA foreign_keys=ON"));
  TM_TRY(expectSetting<std::int64_t>("foreign_keys", TM_TRY(conn.QueryRow<std::int64_t>("PRAGMA foreign_keys")), 1));

  // A read-only connection cannot set the journal mode, only find it as the writers left it.
  auto mode = TM_TRY(conn.QueryRow<std::string>(readOnly ? "PRAGMA journal_mode" : "PRAGMA journal_mode=WAL"));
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
  TM_TRY(configure(conn, busyTimeout, false));
  return std::make_unique<Conn>(std::move(conn));
}

Result<std::unique_ptr<Conn>> PoolState::OpenReader() const {
  // Read-only: a read that tried to write would fail rather than write outside the pool's
  // transactions. Only its own thread uses it, one read at a time.
  Conn conn = TM_TRY(Conn::Open(path, kOpenReadOnly | kOpenNoFollow | kOpenNoMutex));
  TM_TRY(configure(conn, busyTimeout, true));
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

// ---- own readers ----

namespace {

thread_local bool tOwnReaders = false;

// The readers the calling thread opened, one per pool; given back when the thread ends.
struct ThreadReaders {
  struct Entry {
    // Watches the pool without keeping it: while the entry lives, no other pool can be
    // told apart from it by this pointer's control block.
    std::weak_ptr<detail::PoolState> pool;
    std::shared_ptr<detail::Reader> reader;
  };
  std::vector<Entry> entries;

  ThreadReaders() = default;
  ThreadReaders(const ThreadReaders&) = delete;
  ThreadReaders& operator=(const ThreadReaders&) = delete;
  ~ThreadReaders() {
    for (Entry& e : entries) {
      if (auto pool = e.pool.lock()) {
        std::lock_guard lk(pool->mu);
        std::erase(pool->readers, e.reader);
      }
      e.reader->Close();
    }
  }

  std::shared_ptr<detail::Reader> find(const std::shared_ptr<detail::PoolState>& pool) const {
    for (const Entry& e : entries) {
      if (!e.pool.owner_before(pool) && !pool.owner_before(e.pool)) return e.reader;
    }
    return nullptr;
  }
  void add(const std::shared_ptr<detail::PoolState>& pool, std::shared_ptr<detail::Reader> reader) {
    // Pools that are gone closed their readers already.
    std::erase_if(entries, [](const Entry& e) { return e.pool.expired(); });
    entries.push_back(Entry{pool, std::move(reader)});
  }
};

thread_local ThreadReaders tReaders;

}  // namespace

void UseOwnReaders(bool on) { tOwnReaders = on; }
bool UsesOwnReaders() { return tOwnReaders; }

ReadLease::ReadLease(std::shared_ptr<detail::Reader> reader, Conn* conn) : reader_(std::move(reader)), conn_(conn) {}

ReadLease::ReadLease(ReadLease&& other) noexcept
    : reader_(std::move(other.reader_)), conn_(std::exchange(other.conn_, nullptr)) {}

ReadLease& ReadLease::operator=(ReadLease&& other) noexcept {
  if (this != &other) {
    release();
    reader_ = std::move(other.reader_);
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

ReadLease::~ReadLease() { release(); }

void ReadLease::release() {
  if (!reader_) return;
  conn_->SetContext(std::nullopt);
  // A read transaction left open would pin its snapshot for every later read.
  if (conn_->InTransaction()) (void)conn_->Exec("ROLLBACK");
  reader_->mu.unlock();
  reader_.reset();
  conn_ = nullptr;
}

Result<std::optional<ReadLease>> Pool::ownReader(const Context& ctx) {
  if (!tOwnReaders) return std::optional<ReadLease>();
  if (!state_) return ErrClosed;
  detail::PoolState& s = *state_;
  std::shared_ptr<detail::Reader> reader = tReaders.find(state_);
  if (!reader) {
    {
      std::lock_guard lk(s.mu);
      if (s.closed) return ErrClosed;
    }
    reader = std::make_shared<detail::Reader>();
    reader->conn = TM_TRY(s.OpenReader());
    bool closed = false;
    {
      std::lock_guard lk(s.mu);
      closed = s.closed;
      if (!closed) s.readers.push_back(reader);
    }
    if (closed) {
      reader->Close();
      return ErrClosed;
    }
    tReaders.add(state_, reader);
  }
  reader->mu.lock();
  if (!reader->conn) {
    reader->mu.unlock();
    return ErrClosed;
  }
  if (auto alive = ctx.Err(); !alive) {
    reader->mu.unlock();
    return Wrap(alive.error(), "sqlite: acquire connection");
  }
  reader->conn->SetContext(ctx);
  return std::optional<ReadLease>(ReadLease(reader, reader->conn.get()));
}

int Pool::OwnReaders() const {
  if (!state_) return 0;
  std::lock_guard lk(state_->mu);
  return static_cast<int>(state_->readers.size());
}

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
  std::vector<std::shared_ptr<detail::Reader>> readers;
  {
    std::lock_guard lk(s.mu);
    if (s.closed) return Ok();
    s.closed = true;
    idle.swap(s.idle);
    readers.swap(s.readers);
    s.open -= static_cast<int>(idle.size());
  }
  s.cv.notify_all();
  // A reader in use is closed once its thread's read ends.
  for (auto& reader : readers) reader->Close();
  std::optional<Error> first;
  for (auto& conn : idle) {
    if (auto closed = conn->Close(); !closed && !first) first = closed.error();
  }
  if (first) return *first;
  return Ok();
}

}  // namespace tavermoss::base::sqlite
