/*
 * Builds an auth::User from nine consecutive columns of the current row, starting at any offset,
 * so a query may put other columns first.
 */
#include "web/authsqlite/users.h"

#include "web/authsqlite/checks.h"

namespace tavermoss::authsqlite {

base::Result<auth::User> scanUser(const base::sqlite::Stmt& stmt, int first) {
  auth::User u;
  u.ID = TM_TRY(stmt.Get<std::string>(first + 0));
  u.Username = TM_TRY(stmt.Get<std::string>(first + 1));
  u.Email = TM_TRY(stmt.Get<std::string>(first + 2));
  u.DisplayName = TM_TRY(stmt.Get<std::string>(first + 3));
  u.Status = TM_TRY(stmt.Get<std::string>(first + 4));
  u.PasswordChangeRequired = TM_TRY(stmt.Get<bool>(first + 5));
  u.RegistrationPending = TM_TRY(stmt.Get<bool>(first + 6));
  const std::int64_t created = TM_TRY(stmt.Get<std::int64_t>(first + 7));
  const std::int64_t updated = TM_TRY(stmt.Get<std::int64_t>(first + 8));
  // Both integers are read before either is converted, so a bad time value fails at timeFromUnix.
  u.CreatedAt = TM_TRY(timeFromUnix(created));
  u.UpdatedAt = TM_TRY(timeFromUnix(updated));
  return u;
}

}  // namespace tavermoss::authsqlite
