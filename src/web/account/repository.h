// What the registration service needs from others: the storage (the identity store
// implements it) and the issue of a first session.
#pragma once

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "web/account/account.h"
#include "web/auth/auth.h"
#include "web/auth/service.h"

#include <chrono>
#include <string_view>

namespace tavermoss::account {

class Repository {
 public:
  virtual ~Repository() = default;

  // Consumes the draft unexpired at the completion time of a still pending, active account
  // and commits everything in one transaction; ErrRegistrationNotFound when the draft is
  // gone, expired or its account is no longer pending.
  virtual base::Result<void> CompleteRegistration(const base::Context& ctx, const auth::Digest& digest,
                                                  const RegistrationCompletion& completion) = 0;
  // Stores the pending account, its password and the draft with the event in one
  // transaction, after purging pending accounts whose drafts have expired. A user name or
  // e-mail address already taken fails with the database's uniqueness error.
  virtual base::Result<void> CreateRegistration(const base::Context& ctx, const account::Registration& registration,
                                                std::string_view passwordHash, const auth::AuditEvent& audit) = 0;
  // The draft unexpired at now and its still pending account, without consuming it;
  // ErrRegistrationNotFound otherwise.
  virtual base::Result<account::Registration> Registration(const base::Context& ctx, const auth::Digest& digest,
                                                           base::Time now) = 0;
};

// The issue of a session for an active account.
class Sessions {
 public:
  virtual ~Sessions() = default;
  virtual base::Result<auth::IssuedSession> IssueSession(const base::Context& ctx, std::string_view userID,
                                                         std::chrono::nanoseconds lifetime) const = 0;
};

// The password and session service as the registration's session issuer.
class AuthSessions final : public Sessions {
 public:
  explicit AuthSessions(const auth::Service& service) : service_(service) {}
  base::Result<auth::IssuedSession> IssueSession(const base::Context& ctx, std::string_view userID,
                                                 std::chrono::nanoseconds lifetime) const override {
    return service_.IssueSession(ctx, userID, lifetime);
  }

 private:
  const auth::Service& service_;
};

}  // namespace tavermoss::account
