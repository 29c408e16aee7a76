/*
 * Builds the running server's State from configuration. It opens the identity, application and
 * commerce stores on one database file, requiring each to be at its current schema. It then loads
 * the sealing key when configured, opens the media store and wires the authentication, passkey,
 * account, recovery, access, organization and bootstrap services over repositories on the identity
 * store. The State owns those repositories and adapters, so the services pointing at them keep
 * valid targets. Once the State exists, each failure first closes the stores opened so far.
 * Commerce credentials come last, and sealed ones in the database take precedence over the
 * configured ones.
 */
#include "internal/platform/state.h"

#include "base/url/url.h"
#include "internal/policy/policy.h"
#include "web/commerce/stripe/client.h"

#include <utility>
#include <vector>

namespace tavermoss::platform {
namespace {

// The public origin must parse and name a host: passkeys are bound to that host.
bool originHasHost(std::string_view origin) {
  auto u = base::url::Parse(origin);
  return u && !u->Hostname().empty();
}

// Passkeys are bound to the public origin's host. An explicit port is a development set-up
// only on "localhost" or a ".test" name; every lifetime keeps its default, and one passkey
// is enough for approvals.
authwebauthn::Config passkeyConfig(const auth::Service& auth, std::string_view publicOrigin) {
  // An origin that does not parse gives an empty host and no development port.
  auto u = base::url::Parse(publicOrigin);
  const std::string host = u ? u->Hostname() : std::string();
  // A port is allowed only when the origin names one explicitly and the host is localhost or ends
  // in .test; the same explicit port on any other host leaves AllowDevelopmentPort false.
  const bool developmentHost = host == "localhost" || host.ends_with(".test");
  return authwebauthn::Config{
      .Auth = &auth,
      .RPID = host,
      .RPDisplayName = "Ferrolin",
      .Origin = std::string(publicOrigin),
      .AllowDevelopmentPort = u && !u->Port().empty() && developmentHost,
      .RequiredCredentialCount = 1,
  };
}

}  // namespace

// Joins the fixed prefix with the mode's string form, so each commerce mode has its own sealed
// setting name.
std::string stripeSettingName(commerce::Mode mode) {
  return "stripe.credentials." + std::string(commerce::String(mode));
}

// Closes commerce, application then identity, skipping stores not yet opened and trying each even
// after an earlier failure; one failure is returned as is, several are joined into one error.
base::Result<void> State::Close() {
  std::vector<base::Error> failures;
  if (CommerceStore) {
    if (auto r = CommerceStore->Close(); !r) failures.push_back(r.error());
  }
  if (AppStore) {
    if (auto r = AppStore->Close(); !r) failures.push_back(r.error());
  }
  if (AuthStore) {
    if (auto r = AuthStore->Close(); !r) failures.push_back(r.error());
  }
  if (failures.empty()) return base::Ok();
  if (failures.size() == 1) return failures.front();
  return base::Error::Join(std::move(failures));
}

base::Result<std::unique_ptr<State>> Open(const base::Context& ctx, const config::Config& cfg) {
  // Migration is off on open: the running server only checks schema versions, leaving upgrades to
  // Migrate.
  auto identity = authsqlite::Store::OpenWithOptions(
      cfg.DatabasePath,
      authsqlite::Options{.MigrateOnOpen = false, .AccessManagePermission = std::string(policy::kSiteAccessManage)});
  if (!identity) return base::Wrap(identity.error(), "platform: identity store");

  // The State is created before the other stores open so the fail helper can close whatever has
  // been attached to it so far.
  auto state = std::make_unique<State>();
  state->HomeOrganizationID = cfg.HomeOrganizationID;
  state->AuthStore = std::move(*identity);
  state->commerceMode_ = cfg.StripeMode;
  state->publicOrigin_ = cfg.PublicOrigin;

  // From here on every failure first releases the pools opened so far.
  const auto fail = [&state](base::Error err) -> base::Error {
    (void)state->Close();
    // The close result is dropped so the caller sees the step that failed, not a close problem.
    return err;
  };

  if (auto r = state->AuthStore->RequireCurrentSchema(ctx); !r) return fail(r.error());

  auto app = persistence::Open(cfg.DatabasePath);
  if (!app) return fail(base::Wrap(app.error(), "platform: application store"));
  state->AppStore = std::make_unique<persistence::Store>(std::move(*app));
  if (auto r = state->AppStore->RequireCurrentSchema(ctx); !r) return fail(r.error());

  // Without a key path no sealer is loaded; that matters only if a sealed credential turns out to
  // be stored for the configured mode.
  if (!cfg.SecretsKeyPath.empty()) {
    auto sealer = secureconfig::Load(cfg.SecretsKeyPath);
    if (!sealer) return fail(base::Wrap(sealer.error(), "platform: load settings sealing key"));
    state->Secrets = std::make_unique<secureconfig::Sealer>(std::move(*sealer));
  }

  auto commerceStore = commerce::sqlite::Open(cfg.DatabasePath);
  if (!commerceStore) return fail(base::Wrap(commerceStore.error(), "platform: commerce store"));
  state->CommerceStore = std::make_unique<commerce::sqlite::Store>(std::move(*commerceStore));
  if (auto r = state->CommerceStore->RequireCurrentSchema(ctx); !r) return fail(r.error());

  // What opening the media store sweeps away goes to standard error, where the server's
  // own log goes.
  auto media = medialocal::OpenWithOptions(cfg.MediaPath, &base::SystemClock::Default(),
                                           {.BeforeStep = {}, .Log = base::log::Logger()});
  if (!media) return fail(base::Wrap(media.error(), "platform: media store"));
  state->MediaStore = std::move(*media);

  // Each repository is owned by the State and built before the service that takes it by reference,
  // so it outlives that service.
  state->authRepository_ = std::make_unique<authsqlite::AuthRepository>(*state->AuthStore);
  auto authService = auth::New(*state->authRepository_, auth::Config{.TouchInterval = kSessionTouchInterval});
  if (!authService) return fail(authService.error());
  state->Auth = std::move(*authService);

  // The origin is checked here, before the passkey service, which takes its relying-party host
  // from it.
  if (!originHasHost(cfg.PublicOrigin)) return fail(base::NewError("platform: invalid public origin"));

  state->passkeyRepository_ = std::make_unique<authsqlite::PasskeyRepository>(*state->AuthStore);
  auto passkeys = authwebauthn::New(*state->passkeyRepository_, passkeyConfig(*state->Auth, cfg.PublicOrigin));
  if (!passkeys) return fail(passkeys.error());
  state->Passkeys = std::move(*passkeys);

  state->registrationRepository_ = std::make_unique<authsqlite::RegistrationRepository>(*state->AuthStore);
  state->accountSessions_ = std::make_unique<account::AuthSessions>(*state->Auth);
  auto accounts = account::New(*state->registrationRepository_, account::Config{
                                                                    .Sessions = state->accountSessions_.get(),
                                                                    .OwnerRole = std::string(kOwnerRole),
                                                                });
  if (!accounts) return fail(accounts.error());
  state->Accounts = std::move(*accounts);

  state->recoveryRepository_ = std::make_unique<authsqlite::RecoveryRepository>(*state->AuthStore);
  state->recoveryPasswords_ = std::make_unique<authrecovery::AuthPasswordVerifier>(*state->Auth);
  state->recoveryPasskeys_ = std::make_unique<authrecovery::PasskeyService>(*state->Passkeys);
  auto recovery = authrecovery::New(*state->recoveryRepository_, authrecovery::Config{
                                                                     .Passwords = state->recoveryPasswords_.get(),
                                                                     .Passkeys = state->recoveryPasskeys_.get(),
                                                                     .OwnerRole = std::string(kOwnerRole),
                                                                 });
  if (!recovery) return fail(recovery.error());
  state->Recovery = std::move(*recovery);

  state->accessRepository_ = std::make_unique<authsqlite::AccessRepository>(*state->AuthStore);
  auto accessService =
      access::New(*state->accessRepository_, {.Policy = policy::Organization(), .OwnerRole = std::string(kOwnerRole)});
  if (!accessService) return fail(accessService.error());
  state->Access = std::move(*accessService);

  state->organizationsRepository_ = std::make_unique<authsqlite::OrganizationsRepository>(*state->AuthStore);
  auto organizationsService =
      organizations::New(*state->organizationsRepository_, {.OwnerRole = std::string(kOwnerRole)});
  if (!organizationsService) return fail(organizationsService.error());
  state->Organizations = std::move(*organizationsService);

  state->bootstrapRepository_ = std::make_unique<authsqlite::BootstrapRepository>(*state->AuthStore);
  auto bootstrapService =
      bootstrap::New(*state->bootstrapRepository_, bootstrap::Config{.OwnerRole = std::string(kOwnerRole)});
  if (!bootstrapService) return fail(bootstrapService.error());
  state->Bootstrap = std::move(*bootstrapService);

  if (!cfg.HomeOrganizationID.empty()) {
    // A failed read counts as unavailable too: the server must not start on a home it
    // cannot see.
    auto home = state->organizationsRepository_->OrganizationByID(ctx, cfg.HomeOrganizationID);
    // Refused when the read fails, when the organization is personal, or when its status is
    // anything but active.
    if (!home || home->Personal || home->Status != organizations::kStatusActive) {
      return fail(base::NewError("platform: configured home organization is unavailable or personal"));
    }
  }

  // With commerce disabled no credentials are read and no payment client is built.
  if (cfg.StripeMode == commerce::Mode::Disabled) return state;

  StripeCredentials credentials{cfg.StripeSecretKey, cfg.StripeWebhookSecret};
  state->stripeSource_ = kSourceEnvironment;

  const std::string name = stripeSettingName(cfg.StripeMode);
  // A revision above 0 means a sealed setting exists for this mode; its decoded credentials then
  // replace both configured secrets, even an empty one.
  auto sealed = state->AppStore->SealedSetting(ctx, name);
  if (!sealed) return fail(base::Wrap(sealed.error(), "platform: load sealed Stripe credentials"));
  if (sealed->Revision > 0) {
    // A stored sealed setting without a loaded key is an error rather than a fall-back to the
    // configured credentials.
    if (!state->Secrets) {
      return fail(base::NewError("platform: sealed Stripe credentials require the configured settings key"));
    }
    auto clear = state->Secrets->Open(name, sealed->Nonce, sealed->Ciphertext);
    if (!clear) return fail(base::Wrap(clear.error(), "platform: open sealed Stripe credentials"));
    auto decoded = decodeStripeCredentials(*clear);
    if (!decoded) return fail(decoded.error());
    credentials = std::move(*decoded);
    state->stripeSource_ = kSourceEncryptedDatabase;
  }

  // A client is built when either secret is present, from whichever source won; only when both are
  // empty is commerce left unconfigured.
  if (!credentials.SecretKey.empty() || !credentials.WebhookSecret.empty()) {
    auto client = commerce::stripe::New(commerce::stripe::Config{
        .SecretKey = credentials.SecretKey,
        .WebhookSecret = credentials.WebhookSecret,
        .Mode = cfg.StripeMode,
        .PublicOrigin = cfg.PublicOrigin,
#ifdef TAVERMOSS_TEST_STRIPE_API
        .TestAPIBase = cfg.StripeTestAPIBase,
        .TestCAFile = cfg.StripeTestCAFile,
#endif
    });
    if (!client) return fail(client.error());
    state->Stripe = std::move(*client);
    return state;
  }

  state->stripeSource_ = kSourceUnconfigured;
  // Missing credentials are tolerated in every enabled mode except live, where the server refuses
  // to start.
  if (cfg.StripeMode == commerce::Mode::Live) {
    return fail(base::NewError("platform: live commerce requires configured Stripe credentials"));
  }
  return state;
}

}  // namespace tavermoss::platform
