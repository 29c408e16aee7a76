#include "base/sqlite/sqlite.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <climits>
#include <functional>
#include <unordered_map>

namespace tavermoss::base::sqlite {

// The names the header gives SQLite's codes and flags, checked against SQLite's own.
static_assert(kError == SQLITE_ERROR && kBusy == SQLITE_BUSY && kLocked == SQLITE_LOCKED && kIOErr == SQLITE_IOERR &&
              kFull == SQLITE_FULL && kCantOpen == SQLITE_CANTOPEN);
static_assert(kConstraint == SQLITE_CONSTRAINT && kConstraintCheck == SQLITE_CONSTRAINT_CHECK &&
              kConstraintForeignKey == SQLITE_CONSTRAINT_FOREIGNKEY &&
              kConstraintNotNull == SQLITE_CONSTRAINT_NOTNULL &&
              kConstraintPrimaryKey == SQLITE_CONSTRAINT_PRIMARYKEY &&
              kConstraintTrigger == SQLITE_CONSTRAINT_TRIGGER && kConstraintUnique == SQLITE_CONSTRAINT_UNIQUE);
static_assert(kOpenReadWrite == SQLITE_OPEN_READWRITE && kOpenCreate == SQLITE_OPEN_CREATE &&
              kOpenMemory == SQLITE_OPEN_MEMORY && kOpenNoFollow == SQLITE_OPEN_NOFOLLOW &&
              kOpenNoMutex == SQLITE_OPEN_NOMUTEX);

namespace detail {

struct CachedStmt {
  sqlite3_stmt* stmt = nullptr;
  std::uint64_t lastUse = 0;
  bool inUse = false;
  // The cache let go of it while it was in use: its holder finalizes it and this record.
  bool detached = false;
};

// The prepared statements of one connection by their SQL text. Only the connection's
// thread of the moment touches it, so it needs no lock.
class StmtCache {
 public:
  StmtCache() = default;
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;
  ~StmtCache() { Clear(); }

  // The idle statement kept for sql, now in use; nullptr when there is none.
  CachedStmt* Take(std::string_view sql) {
    auto it = entries_.find(sql);
    if (it == entries_.end() || it->second->inUse) return nullptr;
    CachedStmt* e = it->second.get();
    e->inUse = true;
    e->lastUse = ++clock_;
    return e;
  }

  // Keeps a statement just prepared for sql, in use. nullptr when it cannot be kept: the
  // text already has a statement (in use, or Take would have found it), or every kept
  // statement is in use and the cache is full. The caller then owns it alone.
  CachedStmt* Keep(std::string_view sql, sqlite3_stmt* stmt) {
    if (entries_.find(sql) != entries_.end()) return nullptr;
    if (entries_.size() >= kStatementCacheCapacity && !evictOne()) return nullptr;
    auto e = std::make_unique<CachedStmt>();
    e->stmt = stmt;
    e->inUse = true;
    e->lastUse = ++clock_;
    CachedStmt* raw = e.get();
    entries_.emplace(std::string(sql), std::move(e));
    return raw;
  }

  // Back from use: rewound, bindings cleared, idle. A detached one is finalized.
  static void Give(CachedStmt* e) {
    if (e->detached) {
      sqlite3_finalize(e->stmt);
      delete e;
      return;
    }
    // Rewinding also ends the read the statement may still hold open; its failure code
    // repeats the last step's, already reported.
    sqlite3_reset(e->stmt);
    sqlite3_clear_bindings(e->stmt);
    e->inUse = false;
  }

  // Finalizes every idle statement and lets go of those in use.
  void Clear() {
    for (auto& [sql, e] : entries_) {
      if (e->inUse) {
        e->detached = true;
        (void)e.release();
      } else {
        sqlite3_finalize(e->stmt);
      }
    }
    entries_.clear();
  }

 private:
  // Drops the least recently used idle statement; false when all are in use.
  bool evictOne() {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!it->second->inUse && (oldest == entries_.end() || it->second->lastUse < oldest->second->lastUse)) {
        oldest = it;
      }
    }
    if (oldest == entries_.end()) return false;
    sqlite3_finalize(oldest->second->stmt);
    entries_.erase(oldest);
    return true;
  }

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<CachedStmt>, Hash, std::equal_to<>> entries_;
  std::uint64_t clock_ = 0;
};

struct ConnState {
  sqlite3* db = nullptr;
  // The context the running statements serve; only set when it can end.
  std::optional<Context> ctx;
  StmtCache statements;
};

}  // namespace detail

namespace {

// How many virtual-machine steps run between two looks at the context. A look is a stop
// flag and a clock read, so this keeps the cost of watching far below the work watched
// while a cancelled query still stops within microseconds.
constexpr int kProgressSteps = 1000;

int onProgress(void* arg) {
  const auto* state = static_cast<const detail::ConnState*>(arg);
  return state->ctx && state->ctx->Done() ? 1 : 0;
}

// The error SQLite reported for rc. sqlite3_errmsg describes the connection's last
// failure, which is rc's only when the codes agree; otherwise the generic text is used.
Error fromSqlite(sqlite3* db, int rc) {
  std::string message;
  if (db != nullptr && (sqlite3_errcode(db) & 0xff) == (rc & 0xff)) {
    message = sqlite3_errmsg(db);
  } else {
    message = sqlite3_errstr(rc);
  }
  std::string text = message;
  return Error::WithPayload(std::move(text), SqliteError{rc, std::move(message)});
}

// The context's error when it has ended and SQLite stopped (or is about to refuse) a
// statement because of it.
std::optional<Error> contextEnded(const detail::ConnState* state) {
  if (state == nullptr || !state->ctx) return std::nullopt;
  auto err = state->ctx->Err();
  if (err) return std::nullopt;
  return Wrap(err.error(), "sqlite: interrupted");
}

bool onlySeparators(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v' && c != ';') {
      return false;
    }
  }
  return true;
}

}  // namespace

int ExtendedCode(const Error& err) {
  const SqliteError* e = err.As<SqliteError>();
  return e == nullptr ? 0 : e->code;
}

bool HasCode(const Error& err, int code) {
  const SqliteError* e = err.As<SqliteError>();
  if (e == nullptr) return false;
  if ((code & ~0xff) == 0) return e->Primary() == code;
  return e->code == code;
}

// ---- Stmt ----

Stmt::Stmt(Stmt&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      conn_(std::exchange(other.conn_, nullptr)),
      cached_(std::exchange(other.cached_, nullptr)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    conn_ = std::exchange(other.conn_, nullptr);
    cached_ = std::exchange(other.cached_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() { release(); }

void Stmt::release() {
  if (stmt_ == nullptr) return;
  if (cached_ != nullptr) {
    detail::StmtCache::Give(cached_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cached_ = nullptr;
}

Result<void> Stmt::bindNull(int pos) {
  const int rc = sqlite3_bind_null(stmt_, pos);
  if (rc != SQLITE_OK) return fromSqlite(sqlite3_db_handle(stmt_), rc);
  return Ok();
}

Result<void> Stmt::bindInt64(int pos, std::int64_t v) {
  const int rc = sqlite3_bind_int64(stmt_, pos, v);
  if (rc != SQLITE_OK) return fromSqlite(sqlite3_db_handle(stmt_), rc);
  return Ok();
}

Result<void> Stmt::bindDouble(int pos, double v) {
  const int rc = sqlite3_bind_double(stmt_, pos, v);
  if (rc != SQLITE_OK) return fromSqlite(sqlite3_db_handle(stmt_), rc);
  return Ok();
}

Result<void> Stmt::bindText(int pos, std::string_view v) {
  // A null pointer would bind NULL: an empty string must stay an empty string.
  const char* data = v.empty() ? "" : v.data();
  const int rc = sqlite3_bind_text64(stmt_, pos, data, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fromSqlite(sqlite3_db_handle(stmt_), rc);
  return Ok();
}

Result<void> Stmt::bindBlob(int pos, const void* data, std::size_t size) {
  // Likewise, an empty blob is a zero-length blob, not NULL.
  const int rc =
      size == 0 ? sqlite3_bind_zeroblob(stmt_, pos, 0) : sqlite3_bind_blob64(stmt_, pos, data, size, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return fromSqlite(sqlite3_db_handle(stmt_), rc);
  return Ok();
}

Result<void> Stmt::checkParameterCount(int n) const {
  const int want = sqlite3_bind_parameter_count(stmt_);
  if (want != n) {
    return Error::New(fmt::format("sqlite: statement takes {} parameters, {} given", want, n));
  }
  return Ok();
}

Error Stmt::bindError(int pos, std::string_view what) const {
  return Error::New(fmt::format("sqlite: parameter {}: {}", pos, what));
}

Error Stmt::columnError(int col, std::string_view what) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return Error::New(fmt::format("sqlite: column {} ({}) {}", col, name == nullptr ? "?" : name, what));
}

Error Stmt::columnCountError(int want) const {
  return Error::New(fmt::format("sqlite: row has {} columns, {} read", ColumnCount(), want));
}

Result<StepResult> Stmt::Step() {
  if (auto ended = contextEnded(conn_)) return *ended;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return StepResult::Row;
  if (rc == SQLITE_DONE) return StepResult::Done;
  if ((rc & 0xff) == SQLITE_INTERRUPT) {
    if (auto ended = contextEnded(conn_)) return *ended;
  }
  return fromSqlite(sqlite3_db_handle(stmt_), rc);
}

Result<void> Stmt::Run() {
  while (TM_TRY(Step()) == StepResult::Row) {
  }
  return Ok();
}

void Stmt::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Stmt::ColumnCount() const { return sqlite3_column_count(stmt_); }
ColumnType Stmt::columnType(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

bool Stmt::readOnly() const { return sqlite3_stmt_readonly(stmt_) != 0; }
bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Stmt::Int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Stmt::Text(int col) const {
  // Fetch the pointer before the size, as SQLite asks: the size is that of the converted value.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr || n <= 0) return {};
  return std::string(p, static_cast<std::size_t>(n));
}

std::vector<std::uint8_t> Stmt::Bytes(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr || n <= 0) return {};
  return std::vector<std::uint8_t>(p, p + n);
}

// ---- Conn ----

Conn::Conn(std::unique_ptr<detail::ConnState> state) : state_(std::move(state)) {}
Conn::Conn(Conn&& other) noexcept = default;

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    if (state_ && state_->db != nullptr) {
      state_->statements.Clear();
      sqlite3_close_v2(state_->db);
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

Conn::~Conn() {
  if (state_ && state_->db != nullptr) {
    // Kept statements would hold the connection open for ever.
    state_->statements.Clear();
    sqlite3_close_v2(state_->db);
  }
}

Result<Conn> Conn::Open(const std::string& path, int flags) {
  if (path.find('\0') != std::string::npos) {
    return Error::New("sqlite: database path contains a NUL byte");
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_EXRESCODE, nullptr);
  if (rc != SQLITE_OK) {
    Error err = fromSqlite(db, rc);
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  auto state = std::make_unique<detail::ConnState>();
  state->db = db;
  return Conn(std::move(state));
}

Result<void> Conn::Close() {
  if (!state_ || state_->db == nullptr) return Ok();
  // The kept statements go first; one still in use makes the close fail below.
  state_->statements.Clear();
  sqlite3* db = std::exchange(state_->db, nullptr);
  const int rc = sqlite3_close(db);
  if (rc != SQLITE_OK) {
    Error err = fromSqlite(db, rc);
    // Still release it: SQLite frees the connection once its last statement is gone.
    sqlite3_close_v2(db);
    return err;
  }
  return Ok();
}

sqlite3* Conn::Handle() const { return state_ ? state_->db : nullptr; }

Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (Handle() == nullptr) return ErrClosed;
  if (detail::CachedStmt* kept = state_->statements.Take(sql)) return Stmt(kept->stmt, state_.get(), kept);
  Stmt stmt = TM_TRY(prepareNew(sql));
  stmt.cached_ = state_->statements.Keep(sql, stmt.stmt_);
  return stmt;
}

Result<Stmt> Conn::prepareNew(std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return Error::New("sqlite: statement too long");
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  // Persistent: the statement is meant to be kept and used many times.
  int rc =
      sqlite3_prepare_v3(state_->db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, &tail);
  if (rc != SQLITE_OK) return fromSqlite(state_->db, rc);
  if (raw == nullptr) return Error::New("sqlite: empty statement");
  Stmt stmt(raw, state_.get(), nullptr);

  // What follows the statement must hold nothing that SQLite would run.
  std::string_view rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
  while (!onlySeparators(rest)) {
    sqlite3_stmt* next = nullptr;
    rc = sqlite3_prepare_v3(state_->db, rest.data(), static_cast<int>(rest.size()), 0, &next, &tail);
    if (next != nullptr) sqlite3_finalize(next);
    if (rc != SQLITE_OK || next != nullptr) {
      return Error::New("sqlite: more than one statement in one call");
    }
    const auto used = static_cast<std::size_t>(tail - rest.data());
    if (used == 0) break;
    rest = rest.substr(used);
  }
  return stmt;
}

std::int64_t Conn::Changes() const { return sqlite3_changes64(state_->db); }

bool Conn::InTransaction() const { return Handle() != nullptr && sqlite3_get_autocommit(state_->db) == 0; }

void Conn::SetContext(std::optional<Context> ctx) {
  if (!state_ || state_->db == nullptr) return;
  // A context that can never end needs no watching.
  const bool canEnd = ctx && (ctx->Deadline().has_value() || ctx->StopToken().stop_possible());
  if (canEnd) {
    state_->ctx = std::move(ctx);
    sqlite3_progress_handler(state_->db, kProgressSteps, onProgress, state_.get());
  } else {
    state_->ctx.reset();
    sqlite3_progress_handler(state_->db, 0, nullptr, nullptr);
  }
}

const std::optional<Context>& Conn::CurrentContext() const {
  static const std::optional<Context> none;
  return state_ ? state_->ctx : none;
}

// ---- transactions ----

namespace detail {

namespace {
// Runs the final statement of a transaction with no context: once the outcome is
// decided, an ending context must not leave it half done.
class ContextPause {
 public:
  explicit ContextPause(Conn& conn) : conn_(conn), saved_(conn.CurrentContext()) { conn_.SetContext(std::nullopt); }
  ~ContextPause() { conn_.SetContext(std::move(saved_)); }
  ContextPause(const ContextPause&) = delete;
  ContextPause& operator=(const ContextPause&) = delete;

 private:
  Conn& conn_;
  std::optional<Context> saved_;
};
}  // namespace

Result<void> BeginTx(Conn& conn, Begin mode) {
  return conn.Exec(mode == Begin::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

void RollbackTx(Conn& conn) {
  // An interrupted or failed statement may already have ended the transaction.
  if (!conn.InTransaction()) return;
  ContextPause pause(conn);
  (void)conn.Exec("ROLLBACK");
}

Result<void> CommitTx(Conn& conn, const Context& ctx) {
  if (auto ended = ctx.Err(); !ended) {
    RollbackTx(conn);
    return Wrap(ended.error(), "sqlite: commit");
  }
  Result<void> result = Ok();
  {
    ContextPause pause(conn);
    result = conn.Exec("COMMIT");
  }
  if (!result) RollbackTx(conn);
  return result;
}

}  // namespace detail

}  // namespace tavermoss::base::sqlite
