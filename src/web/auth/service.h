// The password and session service. A person proves a password once and receives an
// opaque session token; every later request presents the token and gets back the
// Principal. Only the SHA-256 of a token's text reaches storage. The service holds no
// mutable state: any number of requests may use it at once.
#pragma once

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/random/random.h"
#include "web/auth/auth.h"
#include "web/auth/repository.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace tavermoss::auth {

inline constexpr std::chrono::nanoseconds kMinSessionLifetime = std::chrono::minutes(5);
inline constexpr std::chrono::nanoseconds kMaxSessionLifetime = std::chrono::hours(24 * 30);
inline constexpr std::chrono::nanoseconds kDefaultTouchInterval = std::chrono::minutes(5);

// A session token is 32 random bytes in unpadded URL-safe Base64 (43 characters); a
// presented token is looked up only when it has 32 to 128 characters.
inline constexpr std::size_t kSessionTokenBytes = 32;
inline constexpr std::size_t kMinTokenLength = 32;
inline constexpr std::size_t kMaxTokenLength = 128;

// Checks a password against a stored hash text. VerifyPassword unless a test counts the
// derivations through its own.
using PasswordCheck = std::function<bool(std::string_view hash, std::string_view password)>;

// Settings; a zero value means the default.
struct Config {
  base::Random* Random = nullptr;    // the system's secure source when unset
  const base::Clock* Now = nullptr;  // the wall clock when unset
  // How long a session's last-seen time stays before a use moves it; 5 minutes when zero.
  std::chrono::nanoseconds TouchInterval{0};
  PasswordCheck Verify{};  // VerifyPassword when empty
};

// A new session: the token to hand to the person, and who they are.
struct IssuedSession {
  std::string Token{};
  auth::Principal Principal{};
};

class Service {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // Waits for the dummy hash when it is still being computed.
  ~Service();

  // The user the identifier (user name or e-mail address) names, when password is theirs.
  // Every call costs one Argon2id derivation, whether or not the account exists, and an
  // inactive account is revealed only to someone who knows its password.
  base::Result<User> VerifyPassword(const base::Context& ctx, std::string_view identifier,
                                    std::string_view password) const;
  // VerifyPassword, then IssueSession for the user found.
  base::Result<IssuedSession> Authenticate(const base::Context& ctx, std::string_view identifier,
                                           std::string_view password, std::chrono::nanoseconds lifetime) const;
  // Stores a new session of the given lifetime (5 minutes to 30 days) for an active user.
  base::Result<IssuedSession> IssueSession(const base::Context& ctx, std::string_view userID,
                                           std::chrono::nanoseconds lifetime) const;
  // The principal of a presented token. A session of an account that is no longer active
  // is deleted on use.
  base::Result<Principal> Session(const base::Context& ctx, std::string_view token) const;
  // Ends the session of a token; an unknown token is no error.
  base::Result<void> RevokeSession(const base::Context& ctx, std::string_view token) const;

  // Starts computing the dummy hash on a thread of its own, so that the first sign-in of an
  // unknown account finds it ready (such a sign-in that comes before it is ready waits for
  // it). Without this call that sign-in computes it: a process that never checks a password
  // (an operator command) never pays for one derivation. A second call starts nothing.
  void PrepareDummyHash();

 private:
  friend base::Result<std::unique_ptr<Service>> New(Repository& repository, Config config);
  Service(Repository& repository, const base::Clock& clock, base::Random& random,
          std::chrono::nanoseconds touchInterval, PasswordCheck verify)
      : repository_(repository),
        random_(random),
        clock_(clock),
        touchInterval_(touchInterval),
        verify_(std::move(verify)) {}

  Repository& repository_;
  base::Random& random_;
  const base::Clock& clock_;
  std::chrono::nanoseconds touchInterval_;
  PasswordCheck verify_;
  // Computes the dummy hash beside the start-up (PrepareDummyHash).
  std::thread dummyHash_;
};

// Builds the service over the identity store.
base::Result<std::unique_ptr<Service>> New(Repository& repository, Config config);

// The digest under which a token's session is stored: SHA-256 over the token's text.
base::Result<Digest> TokenDigest(std::string_view token);

}  // namespace tavermoss::auth
