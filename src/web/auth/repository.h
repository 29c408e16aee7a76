// The storage that the password and session service needs. The identity store implements
// it; tests may offer their own.
#pragma once

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "web/auth/auth.h"

#include <string_view>

namespace tavermoss::auth {

class Repository {
 public:
  virtual ~Repository() = default;

  // Stores a new session. Refuses a zero digest, a malformed user ID, an unset creation
  // time, an expiry not after creation, or a last-seen time outside creation..expiry.
  virtual base::Result<void> CreateSession(const base::Context& ctx, const Session& session) = 0;
  // The user with a password whose normalized user name or e-mail address equals the
  // normalized identifier, with the stored hash; ErrUserNotFound when there is none.
  virtual base::Result<PasswordCredential> CredentialByIdentifier(const base::Context& ctx,
                                                                  std::string_view identifier) = 0;
  // Deletes the session with this digest; deleting nothing is no error.
  virtual base::Result<void> DeleteSession(const base::Context& ctx, const Digest& digest) = 0;
  // The user and session of the session whose expiry is after now (whole seconds), with
  // the legacy site roles; ErrSessionNotFound when there is none.
  virtual base::Result<SessionPrincipal> PrincipalBySession(const base::Context& ctx, const Digest& digest,
                                                            base::Time now) = 0;
  // Sets the session's last-seen time.
  virtual base::Result<void> TouchSession(const base::Context& ctx, const Digest& digest, base::Time now) = 0;
  // Records a sign-in: the user's last sign-in and update times.
  virtual base::Result<void> UpdateLastLogin(const base::Context& ctx, std::string_view userID, base::Time at) = 0;
};

}  // namespace tavermoss::auth
