// A pool of at most N connections on one database file, shared by all requests of a
// store. Every connection it opens applies the same settings and checks that each took
// effect: the busy time-out, foreign keys on, write-ahead logging and full synchronous
// commits. Connections are opened as needed; the first is opened by Open, so a file that
// is not a database, or a setting that does not hold, fails there.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sqlite/sqlite.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace tavermoss::base::sqlite {

struct PoolOptions {
  // Connections open at most; 0 means 4.
  int size = 0;
  // How long a statement waits for a lock that another connection holds before failing
  // with kBusy; 0 means 5000 ms.
  std::chrono::milliseconds busyTimeout{0};
};

namespace detail {
struct PoolState;
struct Reader;
}  // namespace detail

// Turns on, for the calling thread, reads through connections of its own (Pool::WithReader).
// A thread that serves many clients at once turns it on: it must never wait for a pooled
// connection, which a writer may hold for the whole of a lock wait. Other threads share the
// pool's connections for their reads too.
void UseOwnReaders(bool on);
// Whether the calling thread reads through connections of its own.
bool UsesOwnReaders();

// A connection handed out by a pool; it goes back (rolled back if a transaction was left
// open) when the lease ends.
class Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  Conn& operator*() { return *conn_; }
  Conn* operator->() { return conn_.get(); }

 private:
  friend class Pool;
  Lease(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<Conn> conn);
  void release();

  std::shared_ptr<detail::PoolState> pool_;
  std::unique_ptr<Conn> conn_;
};

// A thread's own read-only connection, for the length of one read.
class ReadLease {
 public:
  ReadLease(ReadLease&& other) noexcept;
  ReadLease& operator=(ReadLease&& other) noexcept;
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;
  ~ReadLease();

  Conn& operator*() { return *conn_; }

 private:
  friend class Pool;
  ReadLease(std::shared_ptr<detail::Reader> reader, Conn* conn);
  void release();

  std::shared_ptr<detail::Reader> reader_;
  Conn* conn_ = nullptr;
};

class Pool {
 public:
  // Opens a pool on an existing database file, never through a symbolic link and never
  // creating it (the file rules are OpenDatabase's). Out-of-range options are an error.
  static Result<Pool> Open(const std::string& path, PoolOptions options);

  Pool(Pool&& other) noexcept;
  Pool& operator=(Pool&& other) noexcept;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Closes the pool.
  ~Pool();

  // A connection, waiting while all are in use. A context that ends while waiting gives
  // its error; a closed pool gives ErrClosed. The connection's statements run under ctx.
  Result<Lease> Acquire(const Context& ctx);

  // Runs fn(Conn&) -> Result<T> on a connection: reads, and single statements.
  template <class F>
  auto WithConn(const Context& ctx, F&& fn) -> std::invoke_result_t<F&, Conn&>;

  // Runs fn(Conn&) -> Result<T> for a read. On a thread that uses its own readers
  // (UseOwnReaders), on a read-only connection of that thread's for this pool, opened at its
  // first read with the settings of the pool's connections and closed with the pool or when
  // the thread ends: the read never waits for another thread. Elsewhere, as WithConn.
  template <class F>
  auto WithReader(const Context& ctx, F&& fn) -> std::invoke_result_t<F&, Conn&>;

  // How many threads hold a read-only connection of their own on this pool.
  int OwnReaders() const;

  // Runs fn(Tx&) -> Result<T> in one transaction begun in the given mode. Commits when
  // fn succeeds; rolls back when fn fails, when a statement fails, when ctx ends or when
  // the commit fails, and returns that error.
  template <class F>
  auto WithTransaction(const Context& ctx, Begin mode, F&& fn) -> std::invoke_result_t<F&, Tx&>;

  // How many acquires wait for a connection now.
  int Waiting() const;

  // Checks that a connection can be had and answers a query under ctx.
  Result<void> Ping(const Context& ctx);

  // Closes the idle connections at once and each leased one when its lease ends; waiting
  // and later acquires fail with ErrClosed. Gives the first failure to close.
  Result<void> Close();

 private:
  explicit Pool(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}
  // The calling thread's own reader, or none when it does not use its own readers.
  Result<std::optional<ReadLease>> ownReader(const Context& ctx);
  std::shared_ptr<detail::PoolState> state_;
};

template <class F>
auto Pool::WithConn(const Context& ctx, F&& fn) -> std::invoke_result_t<F&, Conn&> {
  auto lease = Acquire(ctx);
  if (!lease) return lease.error();
  return fn(**lease);
}

template <class F>
auto Pool::WithReader(const Context& ctx, F&& fn) -> std::invoke_result_t<F&, Conn&> {
  auto reader = ownReader(ctx);
  if (!reader) return reader.error();
  if (!*reader) return WithConn(ctx, fn);
  return fn(***reader);
}

template <class F>
auto Pool::WithTransaction(const Context& ctx, Begin mode, F&& fn) -> std::invoke_result_t<F&, Tx&> {
  auto lease = Acquire(ctx);
  if (!lease) return lease.error();
  Conn& conn = **lease;
  if (auto begun = detail::BeginTx(conn, mode); !begun) return begun.error();
  Tx tx(conn);
  auto result = fn(tx);
  if (!result) {
    detail::RollbackTx(conn);
    return result;
  }
  if (auto committed = detail::CommitTx(conn, ctx); !committed) return committed.error();
  return result;
}

}  // namespace tavermoss::base::sqlite
