// Reading user rows, shared by every operation group that returns a User.
#pragma once

#include "base/error/error.h"
#include "base/sqlite/sqlite.h"
#include "web/auth/auth.h"

namespace tavermoss::authsqlite {

// The nine columns scanUser reads, in its order, for a query that names qmv_users "u":
//   "SELECT u.id,u.username,u.email,u.display_name,u.status,u.password_change_required,
//    u.registration_pending,u.created_at,u.updated_at ..."
inline constexpr int kUserColumnCount = 9;

// The User in columns first..first+8 of the current row: flags true exactly when the
// stored value is 1, times in UTC. A row whose values do not fit is an error.
base::Result<auth::User> scanUser(const base::sqlite::Stmt& stmt, int first);

}  // namespace tavermoss::authsqlite
