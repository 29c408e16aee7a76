// Package-internal helpers of the commerce store, shared by its operations. Nothing outside
// this package includes this header.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sqlite/pool.h"
#include "base/sqlite/sqlite.h"
#include "base/timefmt/timefmt.h"
#include "web/commerce/document.h"
#include "web/commerce/errors.h"
#include "web/commerce/order.h"
#include "web/commerce/rules.h"
#include "web/commerce/sqlite/audit.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavermoss::commerce::sqlite {

using base::sqlite::Tx;

// Every write of the store: one transaction that takes the write lock when it begins, so a
// guard read inside it still holds when the write lands.
template <class F>
auto writeTx(base::sqlite::Pool& pool, const base::Context& ctx, F&& fn) {
  return pool.WithTransaction(ctx, base::sqlite::Begin::Immediate, std::forward<F>(fn));
}

// ---- columns ----

// Times in columns are whole Unix seconds; the unset time is 0.
inline std::int64_t unixSeconds(base::Time t) { return base::timefmt::UnixSeconds(t); }
// A time read from a column; a value outside the representable range is nullopt.
inline std::optional<base::Time> columnTime(std::int64_t seconds) {
  auto t = base::timefmt::FromUnixSeconds(seconds);
  if (!t) return std::nullopt;
  return *t;
}
// An empty Stripe identifier is stored as NULL, so the columns' uniqueness ignores it.
inline std::optional<std::string_view> nullIfEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// ---- checks ----

// The order, user and organization identifiers the store looks rows up by.
inline bool storeKey(std::string_view s) { return commerce::identifier(s); }
inline bool limitWithin(int limit, int max) { return limit >= 1 && limit <= max; }

// The one row a guarded write must change; any other count means the row moved on.
inline base::Result<void> oneChanged(const Tx& tx) {
  if (tx.Changes() != 1) return base::Error(ErrRevisionConflict);
  return base::Ok();
}

// "commerce/sqlite: invalid stored <what>": a stored row that fails its rules is reported,
// never handed out.
inline base::Error invalidStored(std::string_view what) {
  return base::NewError("commerce/sqlite: invalid stored " + std::string(what));
}

// A stored document decoded and checked by its record's rule.
template <class T>
base::Result<T> decodeStored(const std::string& document, std::string_view what) {
  auto record = commerce::Decode<T>(document);
  if (!record || !record->Validate()) return invalidStored(what);
  return std::move(*record);
}

// The one document a statement finds, decoded and checked: ErrNotFound without a row. Q is
// a pool connection or an open transaction.
template <class T, class Q, class... A>
base::Result<T> storedOne(Q& q, std::string_view what, std::string_view sql, const A&... args) {
  auto row = TM_TRY(q.template QueryRow<std::string>(sql, args...));
  if (!row) return base::Error(ErrNotFound);
  return decodeStored<T>(*row, what);
}

// Every document a statement finds, in its order, each decoded, checked and passing
// belongs; the first that fails fails the whole list.
template <class T, class Q, class Belongs, class... A>
base::Result<std::vector<T>> storedList(Q& q, std::string_view what, Belongs belongs, std::string_view sql,
                                        const A&... args) {
  auto rows = TM_TRY(q.template Query<std::string>(sql, args...));
  std::vector<T> out;
  out.reserve(rows.size());
  for (const std::string& document : rows) {
    T record = TM_TRY(decodeStored<T>(document, what));
    if (!belongs(record)) return invalidStored(what);
    out.push_back(std::move(record));
  }
  return out;
}

// ---- audit ----

// Single-line valid UTF-8 of at most limit bytes that is not blank.
bool boundedAudit(std::string_view s, std::size_t limit);
// The event is well formed and about exactly this record.
bool validAudit(std::string_view resourceType, std::string_view resourceID, const AuditEvent& e);
// Writes the event inside the caller's transaction; a repeated identifier fails on the
// primary key and its error is returned as it is.
base::Result<void> insertAudit(Tx& tx, const AuditEvent& e);
// Runs change and the audit row in one transaction: both commit, or neither. The event was
// checked by the caller.
template <class F>
base::Result<void> audited(base::sqlite::Pool& pool, const base::Context& ctx, F&& change, const AuditEvent& event) {
  return writeTx(pool, ctx, [&](Tx& tx) -> base::Result<void> {
    TM_TRY(change(tx));
    return insertAudit(tx, event);
  });
}

// ---- orders ----

// The stock an order line draws from: its variant's, else its product's.
inline std::string_view stockOf(const commerce::ResolvedLine& line) {
  return line.VariantID.empty() ? std::string_view(line.ProductID) : std::string_view(line.VariantID);
}

// The stored order by identifier inside a transaction: ErrNotFound without a row,
// "commerce/sqlite: invalid stored order" for a document that fails its rules.
base::Result<commerce::Order> loadOrderForMutation(Tx& tx, std::string_view id);
// Writes the changed order over the one read in the same transaction: its status, document
// and update time, where identifier, status and update time are still the ones read.
// Another row count is ErrRevisionConflict.
base::Result<void> updateOrderGuarded(Tx& tx, const commerce::Order& read, const commerce::Order& changed,
                                      const std::string& document);
// The order's changed state as a checked document; either failure is ErrInvalidValue.
base::Result<std::string> checkedOrderDocument(const commerce::Order& o);

// One stock hold of an order line.
struct Reservation {
  std::string id;
  std::string stockID;
  std::int64_t quantity = 0;
  std::optional<std::int64_t> committedAt;
  std::optional<std::int64_t> releasedAt;
};

// Every reservation of the order in identifier order; only the open ones when asked.
base::Result<std::vector<Reservation>> orderReservations(Tx& tx, std::string_view orderID, bool openOnly);
// Gives the held units back to the stock and marks the hold released; each statement must
// change exactly one row, else ErrRevisionConflict.
base::Result<void> releaseReservation(Tx& tx, const Reservation& r, base::Time at);

}  // namespace tavermoss::commerce::sqlite
