// The operations of the identity store behind public self-registration: the pending
// account with its password and registration draft, reading the draft back, and the
// completion that gives the account its recovery codes, personal organization, membership
// and direct owner binding and clears the pending mark. The store sees only the digest of
// a registration token.
#pragma once

#include "web/account/repository.h"
#include "web/authsqlite/store.h"

#include <string_view>

namespace tavermoss::authsqlite {

// A pending account fit to be stored: opaque ID; user name (64), e-mail (320) and display
// name (128) as required single-line text; status "active"; the pending mark set and no
// password change required; both times set. The patterns of names and addresses are the
// registration service's to check.
bool validPendingUser(const auth::User& user);

// A binding that user U grants itself in organization O: opaque ID, kind "user" for U, a
// safe role name, O alone as its scope, granted by U at a set time. The role is not compared
// with any owner-role name: the insert requires only that it has been seeded.
bool validOwnerBinding(std::string_view organizationID, std::string_view userID, const access::Binding& binding);

class RegistrationRepository final : public account::Repository {
 public:
  explicit RegistrationRepository(Store& store) : store_(store) {}

  // Begins by deleting every pending account whose draft expired at or before the new
  // draft's creation time, which frees its user name and e-mail address; the rows that
  // belong to it go with it. A draft may live at most one hour.
  base::Result<void> CreateRegistration(const base::Context& ctx, const account::Registration& registration,
                                        std::string_view passwordHash, const auth::AuditEvent& audit) override;
  // The stored user is not checked again.
  base::Result<account::Registration> Registration(const base::Context& ctx, const auth::Digest& digest,
                                                   base::Time now) override;
  // The draft is deleted by the statement that finds it, so of two completions of one
  // draft exactly one gets it; any later failure rolls that back too.
  base::Result<void> CompleteRegistration(const base::Context& ctx, const auth::Digest& digest,
                                          const account::RegistrationCompletion& completion) override;

 private:
  Store& store_;
};

}  // namespace tavermoss::authsqlite
