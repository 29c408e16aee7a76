// Package-internal functions of the application store, shared by its operations and
// reached by its tests. Nothing outside this package includes this header.
#pragma once

#include "internal/persistence/records.h"

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sqlite/pool.h"
#include "base/sqlite/sqlite.h"
#include "base/timefmt/timefmt.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace tavermoss::persistence {

// ---- schema ----

// The rebuild of the four content tables of stored versions 1 to 3, whose kind checks
// lack the policy kind; runs inside the migration's transaction.
base::Result<void> migrateContentPolicyV4(const base::Context& ctx, base::sqlite::Tx& tx);

// Every write of the store: one transaction that takes the write lock when it begins.
template <class F>
auto writeTx(base::sqlite::Pool& pool, const base::Context& ctx, F&& fn) {
  return pool.WithTransaction(ctx, base::sqlite::Begin::Immediate, std::forward<F>(fn));
}

// ---- shared rules ----

// "^[A-Za-z0-9_-]{8,128}$": item, user, organization and audit identifiers.
bool validIdentifier(std::string_view s);
// "^[0-9a-f]{64}$": a media key, the SHA-256 of the object's bytes.
bool validMediaKey(std::string_view s);
// Every byte outside NUL, CR and LF.
bool singleLine(std::string_view s);

// Times in columns: whole Unix seconds; the zero time is never stored where a time is
// required (the rules refuse it), and NULL stands for it where a column may be empty.
inline std::int64_t unixSeconds(base::Time t) { return base::timefmt::UnixSeconds(t); }
inline std::optional<std::int64_t> unixSecondsOrNull(base::Time t) {
  if (base::timefmt::IsZero(t)) return std::nullopt;
  return base::timefmt::UnixSeconds(t);
}
inline base::Result<base::Time> columnTime(std::int64_t seconds) { return base::timefmt::FromUnixSeconds(seconds); }
inline base::Result<base::Time> columnTime(const std::optional<std::int64_t>& seconds) {
  if (!seconds) return base::Time{};
  return base::timefmt::FromUnixSeconds(*seconds);
}

// ---- audit events ----

bool validAudit(const AuditEvent& e);
// Writes the event inside the caller's transaction; checks nothing (an identifier already
// in the log fails on the primary key).
base::Result<void> insertAudit(const base::Context& ctx, base::sqlite::Tx& tx, const AuditEvent& e);
// One event by identifier through the pool's connection or an open transaction; nullopt
// when there is none.
template <class Q>
base::Result<std::optional<AuditEvent>> loadAudit(const base::Context& ctx, Q& q, std::string_view id);

// ---- media registry and sealed settings ----

bool validMediaObject(const MediaObject& m);
// "^[a-z0-9][a-z0-9._-]{0,127}$".
bool validSettingName(std::string_view name);
// A stored setting carries its revision (at least 1); one handed in to be written carries 0.
bool validSealedSetting(bool stored, const SealedSetting& s);

}  // namespace tavermoss::persistence
