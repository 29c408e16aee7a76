// Our WebAuthn relying party. It makes the options for the browser's create and get calls
// with the session record that the caller keeps until the finish step, and verifies what
// the browser sends back:
//
//   auto rp = webauthn::RelyingParty::New({.RPID = "example.test", .RPDisplayName = "Ferrolin",
//                                          .Origins = {"https://example.test"}});
//   auto begun = rp->BeginRegistration(user);        // begun->Options to the browser,
//   auto stored = webauthn::EncodeSession(begun->Session);  // *stored kept server-side
//   ...
//   auto response = webauthn::ParseCreationResponse(body);
//   auto credential = rp->FinishRegistration(user, session, *response);
//
// Policy is fixed: ES256 keys only, resident keys and user verification required,
// attestation "none" requested ("none" and "packed" accepted), cross-origin calls refused,
// the client data's origin one of the configured origins exactly. Nothing throws; every
// refusal is an Error with one of the identities of errors.h.
#pragma once

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/random/random.h"
#include "base/webauthn/errors.h"
#include "base/webauthn/records.h"
#include "base/webauthn/response.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::base::webauthn {

inline constexpr size_t kChallengeSize = 32;
// A user handle has 1 to 64 bytes; browsers refuse a longer one.
inline constexpr size_t kMaxUserHandleSize = 64;
// Credential IDs this relying party takes: enough bytes to be unguessable, no more than the
// standard allows.
inline constexpr size_t kMinCredentialIDSize = 16;
inline constexpr size_t kMaxCredentialIDSize = 1023;

inline constexpr std::chrono::milliseconds kDefaultRegistrationTimeout = std::chrono::minutes(5);
inline constexpr std::chrono::milliseconds kDefaultLoginTimeout = std::chrono::minutes(2);

struct Config {
  std::string RPID{};
  std::string RPDisplayName{};
  // The exact origins ("https://host" or "https://host:port") the client data may name;
  // each host must be the RP ID or below it.
  std::vector<std::string> Origins{};
  std::chrono::milliseconds RegistrationTimeout{};  // 0 = 5 minutes
  std::chrono::milliseconds LoginTimeout{};         // 0 = 2 minutes
  // Both must outlive the relying party and be safe to use from several threads at once.
  base::Random* Random = nullptr;      // challenges; nullptr = the system source
  const base::Clock* Clock = nullptr;  // session expiry; nullptr = the wall clock
};

// A user as the relying party sees one.
struct User {
  std::string ID{};  // the user handle: 1 to 64 bytes
  std::string Name{};
  std::string DisplayName{};
  std::vector<Credential> Credentials{};
};

// The result of a begin step: the options object for the browser (JSON text, byte members
// in unpadded Base64URL) and the session record to keep until the finish step.
struct Ceremony {
  std::string Options{};
  SessionData Session{};
};

struct LoginResult {
  webauthn::User User{};  // the user the assertion belongs to
  // The credential as it stands after this use: new counter and backup state.
  webauthn::Credential Credential{};
  // This use showed a signature counter that did not advance (see CheckSignCount).
  bool CloneWarning = false;
};

// The signature-counter rule. A counter that stays at zero is an authenticator without one
// and never warns; otherwise the received value must exceed the stored one, or the
// credential may have been cloned. A warning never refuses the sign-in. The stored counter
// never goes down, so a clone lagging behind keeps raising warnings.
struct SignCountCheck {
  uint32_t SignCount = 0;  // the value to store
  bool CloneWarning = false;
};
SignCountCheck CheckSignCount(uint32_t stored, uint32_t received);

// Finds the user of a discoverable sign-in from the credential ID and the user handle the
// authenticator returned.
using UserLookup = std::function<Result<User>(std::string_view credentialID, std::string_view userHandle)>;

class RelyingParty {
 public:
  // RP ID, display name and at least one origin are required; every origin must be an
  // exact HTTPS origin whose host is the RP ID or a name below it; timeouts may not be
  // negative. Errors carry ErrConfig.
  static Result<RelyingParty> New(Config config);

  const Config& Settings() const { return config_; }

  // Creation options for the user (its existing credentials are excluded) and the session.
  Result<Ceremony> BeginRegistration(const User& user) const;
  // Request options without allowed credentials; the session names no user.
  Result<Ceremony> BeginDiscoverableLogin() const;
  // Request options that allow only the user's credentials (the user must have one).
  Result<Ceremony> BeginLogin(const User& user) const;

  // Verifies a new credential for the user against the session and answers the record to
  // store.
  Result<Credential> FinishRegistration(const User& user, const SessionData& session,
                                        const CreationResponse& response) const;
  // Verifies a discoverable sign-in: the user handle is required, lookup names the user, who
  // must own the credential.
  Result<LoginResult> FinishDiscoverableLogin(const UserLookup& lookup, const SessionData& session,
                                              const AssertionResponse& response) const;
  // Verifies a sign-in of a known user with one of its credentials.
  Result<LoginResult> FinishLogin(const User& user, const SessionData& session,
                                  const AssertionResponse& response) const;

 private:
  explicit RelyingParty(Config config, std::string rpIDHash)
      : config_(std::move(config)), rpIDHash_(std::move(rpIDHash)) {}

  Result<Ceremony> beginRequest(const User* user) const;
  Result<void> checkSession(const SessionData& session, bool registration) const;
  Result<void> checkClientData(const ClientData& client, std::string_view type, const SessionData& session) const;
  Result<void> checkAuthenticatorData(const AuthenticatorData& data) const;
  Result<LoginResult> verifyAssertion(const User& user, const SessionData& session,
                                      const AssertionResponse& response) const;

  Config config_;
  std::string rpIDHash_;
};

}  // namespace tavermoss::base::webauthn
