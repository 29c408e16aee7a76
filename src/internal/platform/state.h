// The platform state: the one locator of the stores and services that the server's
// handlers and the operator commands reach. Open builds it from the configuration, at
// start-up, in a fixed order; afterwards it never changes, so any number of request threads
// read it without a lock. Close releases the connection pools.
//
// The three stores share one SQLite file, each with its own pool of four connections and
// its own schema version (identity 9, application 6, commerce 5); the server refuses any
// other version, and Migrate, which only the operator's migrate command runs, brings a file
// to them.
//
// A default-constructed State holds nothing: every handle is empty and a handler that needs
// one behaves as if its feature were absent.
#pragma once

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "internal/config/config.h"
#include "internal/persistence/store.h"
#include "internal/secureconfig/secureconfig.h"
#include "web/access/service.h"
#include "web/account/repository.h"
#include "web/account/service.h"
#include "web/auth/service.h"
#include "web/authrecovery/service.h"
#include "web/authsqlite/access_repository.h"
#include "web/authsqlite/auth_repository.h"
#include "web/authsqlite/bootstrap_repository.h"
#include "web/authsqlite/organizations_repository.h"
#include "web/authsqlite/passkey_repository.h"
#include "web/authsqlite/recovery_repository.h"
#include "web/authsqlite/registration_repository.h"
#include "web/authsqlite/store.h"
#include "web/authwebauthn/service.h"
#include "web/bootstrap/service.h"
#include "web/commerce/mode.h"
#include "web/commerce/sqlite/store.h"
#include "web/commerce/stripe/service.h"
#include "web/medialocal/store.h"
#include "web/organizations/service.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavermoss::platform {

// The gateway operations handlers use; the payment gateway's Client implements them.
using StripeService = commerce::stripe::StripeService;

// Where the gateway's credentials came from.
inline constexpr std::string_view kSourceEnvironment = "environment";
inline constexpr std::string_view kSourceEncryptedDatabase = "encrypted database";
inline constexpr std::string_view kSourceUnconfigured = "unconfigured";

// The audit action and resource type of a credential replacement.
inline constexpr std::string_view kCredentialAuditAction = "commerce.credentials.replace";
inline constexpr std::string_view kCredentialAuditResourceType = "sealed-setting";

// The owner role every identity service is built with.
inline constexpr std::string_view kOwnerRole = "owner";

// How often a session's last-seen time may move.
inline constexpr std::chrono::minutes kSessionTouchInterval{5};

// The payment credentials as the commerce settings pages and the editing API report them.
struct StripeCredentialStatus {
  std::string Mode{};         // "disabled", "test" or "live"
  std::string Source{};       // one of the three sources above; empty when payments are disabled
  bool Configured = false;    // a gateway exists
  std::int64_t Revision = 0;  // of the current mode's sealed credentials; 0 when none is stored
  base::Time UpdatedAt{};     // of that revision; the zero time when none
};

// The clear text of a sealed credential setting.
struct StripeCredentials {
  std::string SecretKey{};      // "secret_key"
  std::string WebhookSecret{};  // "webhook_secret"
};

class State {
 public:
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The home organization's identifier from the configuration; may be empty, and then
  // Open does not check it.
  std::string HomeOrganizationID{};
  std::unique_ptr<authsqlite::Store> AuthStore{};
  std::unique_ptr<persistence::Store> AppStore{};
  std::unique_ptr<commerce::sqlite::Store> CommerceStore{};
  std::unique_ptr<medialocal::Store> MediaStore{};
  // Passwords and sessions.
  std::unique_ptr<auth::Service> Auth{};
  // Passkey ceremonies: enrollment, registration, sign-in and step-up approval.
  std::unique_ptr<authwebauthn::Service> Passkeys{};
  // Public self-registration.
  std::unique_ptr<account::Service> Accounts{};
  // Recovery codes, self-service and owner-assisted recovery.
  std::unique_ptr<authrecovery::Service> Recovery{};
  // Authorization against the home organization's access policy.
  std::unique_ptr<access::Service> Access{};
  // Organizations, memberships and invitations.
  std::unique_ptr<organizations::Service> Organizations{};
  // The first owner's bootstrap.
  std::unique_ptr<bootstrap::Service> Bootstrap{};
  // The payment gateway; empty when payments are disabled or no credentials exist.
  std::unique_ptr<StripeService> Stripe{};
  // The settings sealer; empty when no sealing-key path is configured.
  std::unique_ptr<secureconfig::Sealer> Secrets{};

  // The payment mode, the credentials' source, whether a gateway exists, and the revision
  // of the current mode's sealed credentials. Errors: "platform: application store
  // unavailable" without an application store; a failed read unchanged.
  base::Result<StripeCredentialStatus> StripeStatus(const base::Context& ctx) const;

  // Seals and stores new credentials for the current payment mode, replacing the revision
  // expectedRevision (0: none stored yet), with audit written in the same transaction. The
  // audit event must describe exactly this change. The running gateway is not changed: the
  // new credentials take effect at the next start. Errors:
  //   "platform: encrypted Stripe configuration is unavailable" (no application store, no
  //   sealer, payments disabled, or a negative expected revision);
  //   "platform: invalid Stripe credential audit";
  //   the gateway's refusal of the credentials, the sealer's and the store's errors
  //   (a stale revision is the store's revision conflict), unchanged.
  base::Result<void> SaveStripeCredentials(const base::Context& ctx, std::string_view actorUserID,
                                           std::string_view secretKey, std::string_view webhookSecret,
                                           std::int64_t expectedRevision, const persistence::AuditEvent& audit) const;

  // Closes the commerce, application and identity stores, in that order, skipping any that
  // is not set; returns their failures joined, one per line. No store may be used after.
  base::Result<void> Close();

  commerce::Mode CommerceMode() const { return commerceMode_; }
  const std::string& PublicOrigin() const { return publicOrigin_; }

 private:
  friend base::Result<std::unique_ptr<State>> Open(const base::Context& ctx, const config::Config& cfg);

  // What the services are built over; they live exactly as long as the state.
  std::unique_ptr<authsqlite::AuthRepository> authRepository_{};
  std::unique_ptr<authsqlite::PasskeyRepository> passkeyRepository_{};
  std::unique_ptr<authsqlite::RegistrationRepository> registrationRepository_{};
  std::unique_ptr<account::AuthSessions> accountSessions_{};
  std::unique_ptr<authsqlite::RecoveryRepository> recoveryRepository_{};
  std::unique_ptr<authrecovery::AuthPasswordVerifier> recoveryPasswords_{};
  std::unique_ptr<authrecovery::PasskeyService> recoveryPasskeys_{};
  std::unique_ptr<authsqlite::AccessRepository> accessRepository_{};
  std::unique_ptr<authsqlite::OrganizationsRepository> organizationsRepository_{};
  std::unique_ptr<authsqlite::BootstrapRepository> bootstrapRepository_{};
  commerce::Mode commerceMode_ = commerce::Mode::Disabled;
  std::string publicOrigin_{};
  std::string stripeSource_{};
};

// Builds the state, in this order: the identity store (schema 9 required), the
// application store (schema 6), the sealing key when a path is configured, the commerce
// store (schema 5), the media store; the password and session service, a check of the
// public origin, the passkey service (bound to the public origin's host), the
// registration, recovery, access, organizations and bootstrap services; the home
// organization (it must exist, be active and
// not be personal); and, unless payments are disabled, the payment gateway from the
// current mode's sealed credentials (which win, and need the sealing key) or from the
// environment's. Test mode may run without any credentials, and then without a gateway;
// live mode may not. ctx bounds the schema checks and the reads. Whatever fails, what was
// opened is closed again before the error is returned.
base::Result<std::unique_ptr<State>> Open(const base::Context& ctx, const config::Config& cfg);

// The operator's migrate command: brings the identity schema to version 9 and stores the
// home organization's access policy (roles, capabilities and grants), then brings the
// application schema to 6 and the commerce schema to 5, and creates the media directory
// when it is missing. Each schema's migration is one transaction; a schema migrated before
// a later failure stays migrated. Needs neither the home organization, nor the sealing
// key, nor payment settings.
base::Result<void> Migrate(const base::Context& ctx, const config::Config& cfg);

// The name of a payment mode's sealed credentials: "stripe.credentials.test" or
// "stripe.credentials.live".
std::string stripeSettingName(commerce::Mode mode);

// Reads a credential document strictly: one JSON object with exactly "secret_key" and
// "webhook_secret", both non-empty text without surrounding white space, and nothing but
// white space after it. Any flaw is "platform: sealed Stripe credentials are invalid".
base::Result<StripeCredentials> decodeStripeCredentials(std::string_view clear);

// The document a credential pair is sealed as: compact, both keys in that order.
base::Result<std::string> encodeStripeCredentials(const StripeCredentials& credentials);

}  // namespace tavermoss::platform
