// Our RAII layer over the SQLite C API: a connection (Conn), a prepared statement (Stmt)
// with typed binding and strict typed reads, and the transaction view (Tx) that the pool
// hands to a store write. Every failure is a base::Error; one that SQLite reported carries
// an SqliteError payload with the extended result code, so a caller can tell a unique
// violation or a busy database from other failures (HasCode).
//
// Each connection keeps the statements it has prepared, keyed by their SQL text, and hands
// a kept one out again for the same text instead of parsing it anew: Prepare, Exec,
// QueryRow and Query (and so Tx) all go through it. A statement goes back when its Stmt
// ends, rewound and with its bindings cleared, so nothing of one use reaches the next; at
// most kStatementCacheCapacity are kept, the least recently used idle one making way. A
// text whose statement is in use when it is asked for again gets a fresh statement of its
// own.
//
// A connection is used by one thread at a time. While a Context is set on it, the end of
// that context (cancellation or deadline) interrupts the running statement, and the
// statement's error says the context ended (Is(ErrCanceled) / Is(ErrDeadlineExceeded)).
// The context is watched while SQLite works, not while it waits for a lock that another
// connection holds: that wait ends at the busy time-out.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

// SQLite's own handle types, kept opaque so that its C header stays inside this package.
struct sqlite3;
struct sqlite3_stmt;

namespace tavermoss::base::sqlite {

// The SQLite result codes that callers decide on, by their meaning (HasCode).
inline constexpr int kError = 1;
// Another connection holds the lock this one needs, past the busy time-out.
inline constexpr int kBusy = 5;
// A lock held inside this process (a shared-cache or same-connection conflict).
inline constexpr int kLocked = 6;
// The operating system failed a read, write or sync of the file (disk I/O error).
inline constexpr int kIOErr = 10;
// The file could not grow: its disk is full ("database or disk is full").
inline constexpr int kFull = 13;
inline constexpr int kCantOpen = 14;
inline constexpr int kConstraint = 19;
inline constexpr int kConstraintCheck = kConstraint | (1 << 8);
inline constexpr int kConstraintForeignKey = kConstraint | (3 << 8);
inline constexpr int kConstraintNotNull = kConstraint | (5 << 8);
inline constexpr int kConstraintPrimaryKey = kConstraint | (6 << 8);
inline constexpr int kConstraintTrigger = kConstraint | (7 << 8);
inline constexpr int kConstraintUnique = kConstraint | (8 << 8);

// Flags of Conn::Open.
inline constexpr int kOpenReadOnly = 0x00000001;
inline constexpr int kOpenReadWrite = 0x00000002;
inline constexpr int kOpenCreate = 0x00000004;
inline constexpr int kOpenMemory = 0x00000080;
inline constexpr int kOpenNoFollow = 0x01000000;
// Without the connection's own mutex: only for a connection that one thread at a time uses
// (a pool lends each of its connections to one holder at a time).
inline constexpr int kOpenNoMutex = 0x00008000;

// The payload of every error that SQLite itself reported.
struct SqliteError {
  int code = 0;         // extended result code, e.g. kConstraintUnique
  std::string message;  // SQLite's own text for the failure
  int Primary() const { return code & 0xff; }
};

// Operations on a pool after Close.
inline constexpr ErrorCode ErrClosed{"sqlite: database is closed"};

// Statements a connection keeps prepared at most.
inline constexpr std::size_t kStatementCacheCapacity = 64;

// The extended code of the first SQLite failure in err's tree; 0 when there is none.
int ExtendedCode(const Error& err);
// True when err holds a SQLite failure with this code. A primary code (kBusy,
// kConstraint) matches every extended code under it; an extended code
// (kConstraintUnique) matches only itself.
bool HasCode(const Error& err, int code);

// Bytes bound as a BLOB. Strings bind as TEXT unless wrapped: Bind(1, Blob(document)).
// A byte vector, array or span binds as a BLOB by itself.
struct Blob {
  const void* data = nullptr;
  std::size_t size = 0;
  explicit Blob(std::string_view s) : data(s.data()), size(s.size()) {}
  explicit Blob(std::span<const std::uint8_t> b) : data(b.data()), size(b.size()) {}
};

// Binds SQL NULL: Bind(1, sqlite::Null).
struct NullT {};
inline constexpr NullT Null{};

enum class StepResult { Row, Done };

// The storage class of a column value.
enum class ColumnType { Integer, Float, Text, Blob, Null };

namespace detail {
struct ConnState;
struct CachedStmt;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsByteArray : std::false_type {};
template <std::size_t N>
struct IsByteArray<std::array<std::uint8_t, N>> : std::true_type {};

template <class... Ts>
struct RowOf {
  using type = std::tuple<Ts...>;
};
template <class T>
struct RowOf<T> {
  using type = T;
};

template <class>
inline constexpr bool kUnsupported = false;
}  // namespace detail

// What a row read gives: the value itself for one column, a tuple for several.
template <class... Ts>
using Row = typename detail::RowOf<Ts...>::type;

// A prepared statement. It borrows its connection and must not outlive it.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binds one value at a 1-based position: integers and bool (as 0 or 1) as INTEGER,
  // floating point as REAL, strings as TEXT, Blob and byte containers as BLOB, Null,
  // nullptr and an empty optional as NULL. An empty string or blob is bound as an empty
  // value, never as NULL.
  template <class T>
  Result<void> Bind(int pos, const T& value);
  // Binds args to positions 1..n; n must be the statement's parameter count.
  template <class... A>
  Result<void> BindAll(const A&... args);

  // Runs the statement to its next row. The context set on the connection is checked
  // first: a statement never starts for a context that has ended.
  Result<StepResult> Step();
  // Steps until Done, discarding rows.
  Result<void> Run();
  // Rewinds the statement and clears its bindings, ready to be bound and run again.
  void Reset();

  // Raw column reads of the current row (0-based), with SQLite's own conversions.
  int ColumnCount() const;
  bool IsNull(int col) const;
  std::int64_t Int64(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;
  std::vector<std::uint8_t> Bytes(int col) const;

  // Strict typed read: NULL only into an optional, INTEGER into integers and bool (true
  // exactly when 1), INTEGER or REAL into floating point, TEXT or BLOB into std::string
  // and byte vectors, a BLOB of exactly N bytes into std::array<uint8_t, N>. Anything
  // else, or an integer out of the target's range, is an error.
  template <class T>
  Result<T> Get(int col) const;
  // The whole current row; the statement must have exactly sizeof...(Ts) columns.
  template <class... Ts>
  Result<Row<Ts...>> Scan() const;

  sqlite3_stmt* Handle() const { return stmt_; }

 private:
  friend class Conn;
  Stmt(sqlite3_stmt* stmt, detail::ConnState* conn, detail::CachedStmt* cached)
      : stmt_(stmt), conn_(conn), cached_(cached) {}
  // Gives the statement back to its connection's cache, or finalizes one that is not kept.
  void release();

  Result<void> bindNull(int pos);
  Result<void> bindInt64(int pos, std::int64_t v);
  Result<void> bindDouble(int pos, double v);
  Result<void> bindText(int pos, std::string_view v);
  Result<void> bindBlob(int pos, const void* data, std::size_t size);
  Result<void> checkParameterCount(int n) const;
  Error columnError(int col, std::string_view what) const;
  Error columnCountError(int want) const;
  Error bindError(int pos, std::string_view what) const;
  ColumnType columnType(int col) const;
  bool readOnly() const;

  template <class... Ts, std::size_t... I>
  Result<std::tuple<Ts...>> scanTuple(std::index_sequence<I...>) const;

  sqlite3_stmt* stmt_ = nullptr;
  detail::ConnState* conn_ = nullptr;
  detail::CachedStmt* cached_ = nullptr;  // set when the connection's cache keeps it
};

// One database connection.
class Conn {
 public:
  // Opens path with the kOpen* flags; extended result codes are on.
  static Result<Conn> Open(const std::string& path, int flags);

  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Closes now and reports a failure (a statement still open, for one); the connection
  // is released either way.
  Result<void> Close();

  // Prepares exactly one statement: text after it other than white space, ";" and
  // comments is an error, so a second statement is never silently dropped. A statement
  // kept from an earlier use of the same text is handed out instead, rewound and unbound.
  Result<Stmt> Prepare(std::string_view sql);

  // Runs one statement with its arguments bound in order, discarding any rows.
  template <class... A>
  Result<void> Exec(std::string_view sql, const A&... args);
  // The first row read as Ts, or nullopt when there is none. A statement that writes
  // (INSERT ... RETURNING) is run to its end, so a failure after the first row is seen.
  template <class... Ts, class... A>
  Result<std::optional<Row<Ts...>>> QueryRow(std::string_view sql, const A&... args);
  // Every row read as Ts.
  template <class... Ts, class... A>
  Result<std::vector<Row<Ts...>>> Query(std::string_view sql, const A&... args);

  // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
  std::int64_t Changes() const;
  // True while a transaction is open.
  bool InTransaction() const;

  // From now on statements run under ctx: its end interrupts them. nullopt clears it.
  void SetContext(std::optional<Context> ctx);
  const std::optional<Context>& CurrentContext() const;

  sqlite3* Handle() const;

 private:
  explicit Conn(std::unique_ptr<detail::ConnState> state);
  Result<Stmt> prepareNew(std::string_view sql);
  std::unique_ptr<detail::ConnState> state_;
};

enum class Begin { Deferred, Immediate };

// The connection of a running transaction, as a store write sees it: statements only;
// the pool begins, commits and rolls back.
class Tx {
 public:
  explicit Tx(Conn& conn) : conn_(conn) {}

  Result<Stmt> Prepare(std::string_view sql) { return conn_.Prepare(sql); }
  template <class... A>
  Result<void> Exec(std::string_view sql, const A&... args) {
    return conn_.Exec(sql, args...);
  }
  template <class... Ts, class... A>
  Result<std::optional<Row<Ts...>>> QueryRow(std::string_view sql, const A&... args) {
    return conn_.template QueryRow<Ts...>(sql, args...);
  }
  template <class... Ts, class... A>
  Result<std::vector<Row<Ts...>>> Query(std::string_view sql, const A&... args) {
    return conn_.template Query<Ts...>(sql, args...);
  }
  std::int64_t Changes() const { return conn_.Changes(); }

 private:
  Conn& conn_;
};

namespace detail {
// BEGIN in the given mode.
Result<void> BeginTx(Conn& conn, Begin mode);
// Commits, unless ctx has ended: then the transaction is rolled back and ctx's error
// returned. A failed commit is rolled back too.
Result<void> CommitTx(Conn& conn, const Context& ctx);
// Rolls back when a transaction is open (SQLite may have ended it already), without
// the connection's context, so an ended context never stops a rollback.
void RollbackTx(Conn& conn);
}  // namespace detail

// ---- templates ----

template <class T>
Result<void> Stmt::Bind(int pos, const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::IsOptional<U>::value) {
    if (!value) return bindNull(pos);
    return Bind(pos, *value);
  } else if constexpr (std::is_same_v<U, NullT> || std::is_same_v<U, std::nullptr_t> ||
                       std::is_same_v<U, std::nullopt_t>) {
    return bindNull(pos);
  } else if constexpr (std::is_same_v<U, bool>) {
    return bindInt64(pos, value ? 1 : 0);
  } else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, char8_t> || std::is_same_v<U, wchar_t> ||
                       std::is_same_v<U, char16_t> || std::is_same_v<U, char32_t>) {
    static_assert(detail::kUnsupported<U>, "bind a character as a string");
  } else if constexpr (std::is_integral_v<U>) {
    if (!std::in_range<std::int64_t>(value)) return bindError(pos, "integer out of range");
    return bindInt64(pos, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<U>) {
    return bindDouble(pos, static_cast<double>(value));
  } else if constexpr (std::is_same_v<U, Blob>) {
    return bindBlob(pos, value.data, value.size);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return bindText(pos, std::string_view(value));
  } else if constexpr (std::is_convertible_v<const U&, std::span<const std::uint8_t>>) {
    std::span<const std::uint8_t> bytes(value);
    return bindBlob(pos, bytes.data(), bytes.size());
  } else {
    static_assert(detail::kUnsupported<U>, "no SQLite binding for this type");
  }
}

template <class... A>
Result<void> Stmt::BindAll(const A&... args) {
  if (auto r = checkParameterCount(static_cast<int>(sizeof...(A))); !r) return r;
  Result<void> result = Ok();
  [[maybe_unused]] int pos = 0;
  (void)(static_cast<bool>(result = Bind(++pos, args)) && ...);
  return result;
}

template <class T>
Result<T> Stmt::Get(int col) const {
  if constexpr (detail::IsOptional<T>::value) {
    if (IsNull(col)) return T{};
    auto inner = Get<typename T::value_type>(col);
    if (!inner) return inner.error();
    return T(std::move(*inner));
  } else {
    const ColumnType type = columnType(col);
    if (type == ColumnType::Null) return columnError(col, "is NULL");
    if constexpr (std::is_same_v<T, bool>) {
      if (type != ColumnType::Integer) return columnError(col, "is not an integer");
      return Int64(col) == 1;
    } else if constexpr (std::is_integral_v<T>) {
      if (type != ColumnType::Integer) return columnError(col, "is not an integer");
      const std::int64_t v = Int64(col);
      if (!std::in_range<T>(v)) return columnError(col, "is out of range");
      return static_cast<T>(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (type != ColumnType::Integer && type != ColumnType::Float) return columnError(col, "is not a number");
      return static_cast<T>(Double(col));
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (type != ColumnType::Text && type != ColumnType::Blob) return columnError(col, "is not text");
      return Text(col);
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      if (type != ColumnType::Text && type != ColumnType::Blob) return columnError(col, "is not a blob");
      return Bytes(col);
    } else if constexpr (detail::IsByteArray<T>::value) {
      if (type != ColumnType::Blob) return columnError(col, "is not a blob");
      std::vector<std::uint8_t> bytes = Bytes(col);
      T out{};
      if (bytes.size() != out.size()) return columnError(col, "has the wrong length");
      std::copy(bytes.begin(), bytes.end(), out.begin());
      return out;
    } else {
      static_assert(detail::kUnsupported<T>, "no SQLite column read for this type");
    }
  }
}

template <class... Ts, std::size_t... I>
Result<std::tuple<Ts...>> Stmt::scanTuple(std::index_sequence<I...>) const {
  std::optional<Error> err;
  auto one = [&]<class T>(int col) -> T {
    if (err) return T{};
    auto r = Get<T>(col);
    if (!r) {
      err = r.error();
      return T{};
    }
    return std::move(*r);
  };
  // Braced initialisation evaluates left to right, so the first bad column is reported.
  std::tuple<Ts...> row{one.template operator()<Ts>(static_cast<int>(I))...};
  if (err) return *err;
  return row;
}

template <class... Ts>
Result<Row<Ts...>> Stmt::Scan() const {
  static_assert(sizeof...(Ts) > 0, "name the column types");
  if (ColumnCount() != static_cast<int>(sizeof...(Ts))) {
    return columnCountError(static_cast<int>(sizeof...(Ts)));
  }
  if constexpr (sizeof...(Ts) == 1) {
    return Get<Ts...>(0);
  } else {
    return scanTuple<Ts...>(std::index_sequence_for<Ts...>{});
  }
}

template <class... A>
Result<void> Conn::Exec(std::string_view sql, const A&... args) {
  Stmt stmt = TM_TRY(Prepare(sql));
  TM_TRY(stmt.BindAll(args...));
  return stmt.Run();
}

template <class... Ts, class... A>
Result<std::optional<Row<Ts...>>> Conn::QueryRow(std::string_view sql, const A&... args) {
  Stmt stmt = TM_TRY(Prepare(sql));
  TM_TRY(stmt.BindAll(args...));
  if (TM_TRY(stmt.Step()) == StepResult::Done) return std::optional<Row<Ts...>>();
  auto row = TM_TRY(stmt.template Scan<Ts...>());
  if (!stmt.readOnly()) TM_TRY(stmt.Run());
  return std::optional<Row<Ts...>>(std::move(row));
}

template <class... Ts, class... A>
Result<std::vector<Row<Ts...>>> Conn::Query(std::string_view sql, const A&... args) {
  Stmt stmt = TM_TRY(Prepare(sql));
  TM_TRY(stmt.BindAll(args...));
  std::vector<Row<Ts...>> rows;
  while (TM_TRY(stmt.Step()) == StepResult::Row) {
    rows.push_back(TM_TRY(stmt.template Scan<Ts...>()));
  }
  return rows;
}

}  // namespace tavermoss::base::sqlite
