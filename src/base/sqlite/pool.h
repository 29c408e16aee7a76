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
}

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
  std::shared_ptr<detail::PoolState> state_;
};

template <class F>
auto Pool::WithConn(const Context& ctx, F&& fn) -> std::invoke_result_t<F&, Conn&> {
  auto lease = Acquire(ctx);
  if (!lease) return lease.error();
  return fn(**lease);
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
