// The account, session and principal records that every identity service shares, and the
// error values callers compare by identity.
#pragma once

#include "base/clock/clock.h"
#include "base/error/error.h"

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace tavermoss::auth {

inline constexpr base::ErrorCode ErrUserNotFound{"auth: user not found"};
inline constexpr base::ErrorCode ErrSessionNotFound{"auth: session not found"};
inline constexpr base::ErrorCode ErrAccountNotActive{"auth: account is not active"};
inline constexpr base::ErrorCode ErrInvalidCredentials{"auth: invalid credentials"};

// A SHA-256 value. Secrets (session tokens and the like) reach storage only as this.
using Digest = std::array<std::uint8_t, 32>;

// An account as every identity service sees it.
struct User {
  std::string ID{};
  std::string Username{};
  std::string Email{};  // canonical, lower case
  std::string DisplayName{};
  std::string Status{};  // "active", "suspended" or "disabled"
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
  bool PasswordChangeRequired = false;
  bool RegistrationPending = false;

  // Only an active account whose registration is complete may act.
  bool Active() const { return Status == "active" && !RegistrationPending; }
};

// One stored session. Only the digest of its token is ever kept.
struct Session {
  auth::Digest Digest{};
  std::string UserID{};
  base::Time CreatedAt{};
  base::Time ExpiresAt{};
  base::Time LastSeenAt{};
};

// The signed-in user. Roles and Permissions come from the legacy site-role tables and are
// carried only for display: every permission check asks the access service instead.
struct Principal {
  auth::User User{};
  std::vector<std::string> Roles{};     // sorted, without duplicates or empty names
  std::set<std::string> Permissions{};  // empty when none, never absent
};

// One record of the identity audit log, written by the store in the transaction of the
// change it describes.
struct AuditEvent {
  std::string ID{};
  std::string ActorUserID{};  // empty when no user acts (the local operator)
  std::string Action{};
  std::string ResourceType{};
  std::string ResourceID{};
  std::string RequestID{};  // may be empty
  std::string Summary{};
  base::Time CreatedAt{};
};

// A user who has a password, with the stored hash text.
struct PasswordCredential {
  auth::User User{};
  std::string PasswordHash{};
};

// What a session lookup finds: the principal and the session it came from.
struct SessionPrincipal {
  auth::Principal Principal{};
  auth::Session Session{};
};

}  // namespace tavermoss::auth
