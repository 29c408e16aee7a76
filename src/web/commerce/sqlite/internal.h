// Package-internal helpers of the commerce store, shared by its operations. Nothing outside
// this package includes this header.
#pragma once

#include "base/context/context.h"
#include "base/sqlite/pool.h"
#include "base/sqlite/sqlite.h"

#include <utility>

namespace tavermoss::commerce::sqlite {

// Every write of the store: one transaction that takes the write lock when it begins, so a
// guard read inside it still holds when the write lands.
template <class F>
auto writeTx(base::sqlite::Pool& pool, const base::Context& ctx, F&& fn) {
  return pool.WithTransaction(ctx, base::sqlite::Begin::Immediate, std::forward<F>(fn));
}

}  // namespace tavermoss::commerce::sqlite
