// The operations of the identity store behind the password and session service: finding
// a user with a password by user name or e-mail address, recording a sign-in, and
// creating, resolving, touching and deleting sessions. The store sees session digests
// only, never a token or a password. None of these writes an audit row: sessions and
// sign-ins are not audited.
#pragma once

#include "web/auth/repository.h"
#include "web/authsqlite/store.h"

namespace tavermoss::authsqlite {

class AuthRepository final : public auth::Repository {
 public:
  explicit AuthRepository(Store& store) : store_(store) {}

  // Also deletes the user's sessions that have expired by the new session's creation
  // time, so a user's expired rows do not pile up; the insert and that clean-up are one
  // transaction.
  base::Result<void> CreateSession(const base::Context& ctx, const auth::Session& session) override;
  // An identifier blank after trimming, over 320 bytes or not single-line UTF-8 is
  // ErrUserNotFound without a query. A user without a password is not found.
  base::Result<auth::PasswordCredential> CredentialByIdentifier(const base::Context& ctx,
                                                                std::string_view identifier) override;
  base::Result<void> DeleteSession(const base::Context& ctx, const auth::Digest& digest) override;
  // A session is found while its expiry is after now in whole seconds: at the stored
  // second it is gone. An expired session that the lookup meets is deleted. The user's
  // status is not checked here; the service decides what it means.
  base::Result<auth::SessionPrincipal> PrincipalBySession(const base::Context& ctx, const auth::Digest& digest,
                                                          base::Time now) override;
  // Neither the expiry nor the number of changed rows is checked.
  base::Result<void> TouchSession(const base::Context& ctx, const auth::Digest& digest, base::Time now) override;
  // A user ID that matches no user changes nothing and succeeds.
  base::Result<void> UpdateLastLogin(const base::Context& ctx, std::string_view userID, base::Time at) override;

 private:
  Store& store_;
};

}  // namespace tavermoss::authsqlite
