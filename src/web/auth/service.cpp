#include "web/auth/service.h"

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/text/text.h"
#include "web/auth/password.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

namespace tavermoss::auth {

namespace {

bool validLifetime(std::chrono::nanoseconds lifetime) {
  return lifetime >= kMinSessionLifetime && lifetime <= kMaxSessionLifetime;
}

// A stored identifier: 8 to 128 ASCII letters, digits, "_" and "-".
bool opaqueID(std::string_view id) {
  if (id.size() < 8 || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool validTokenLength(std::string_view token) {
  return token.size() >= kMinTokenLength && token.size() <= kMaxTokenLength;
}

// Roles sorted, each once, without empty names.
void normalizeRoles(std::vector<std::string>& roles) {
  std::erase_if(roles, [](const std::string& r) { return r.empty(); });
  std::sort(roles.begin(), roles.end());
  roles.erase(std::unique(roles.begin(), roles.end()), roles.end());
}

}  // namespace

base::Result<Digest> TokenDigest(std::string_view token) {
  auto sum = base::crypto::Sha256(token);
  if (!sum) return sum.error();
  Digest d{};
  if (sum->size() != d.size()) return base::NewError("auth: unexpected digest size");
  std::memcpy(d.data(), sum->data(), d.size());
  return d;
}

base::Result<std::unique_ptr<Service>> New(Repository& repository, Config config) {
  if (config.TouchInterval < std::chrono::nanoseconds(0)) return base::NewError("auth: invalid touch interval");
  const base::Clock& clock = config.Now != nullptr ? *config.Now : base::SystemClock::Default();
  base::Random& random = config.Random != nullptr ? *config.Random : base::SystemRandom::Default();
  const auto touch = config.TouchInterval.count() == 0 ? kDefaultTouchInterval : config.TouchInterval;
  PasswordCheck verify = config.Verify ? std::move(config.Verify) : PasswordCheck(&auth::VerifyPassword);
  return std::unique_ptr<Service>(new Service(repository, clock, random, touch, std::move(verify)));
}

void Service::PrepareDummyHash() {
  if (dummyHash_.joinable()) return;
  // The thread takes no signals: the process's stop signals are read by the thread that
  // waits for them, and a thread that left them open could be hit by their default action.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  dummyHash_ = std::thread([] {
    // The start-up goes first: every answer waits for it, while the hash is needed only by
    // the first sign-in of an unknown account, which waits for it anyway.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
    (void)DummyPasswordHash();
  });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Service::~Service() {
  if (dummyHash_.joinable()) dummyHash_.join();
}

base::Result<User> Service::VerifyPassword(const base::Context& ctx, std::string_view identifier,
                                           std::string_view password) const {
  auto found = repository_.CredentialByIdentifier(ctx, base::text::TrimSpace(identifier));
  if (!found) {
    // The same one derivation as for a real account, so the answer's timing does not
    // tell whether the account exists.
    (void)verify_(DummyPasswordHash(), password);
    if (found.error().Is(ErrUserNotFound)) return base::Error(ErrInvalidCredentials);
    return base::Wrap(found.error(), "auth: load credentials");
  }
  if (!verify_(found->PasswordHash, password)) return base::Error(ErrInvalidCredentials);
  if (!found->User.Active()) return base::Error(ErrAccountNotActive);
  return std::move(found->User);
}

base::Result<IssuedSession> Service::Authenticate(const base::Context& ctx, std::string_view identifier,
                                                  std::string_view password, std::chrono::nanoseconds lifetime) const {
  if (!validLifetime(lifetime)) return base::NewError("auth: invalid session lifetime");
  User user = TM_TRY(VerifyPassword(ctx, identifier, password));
  return IssueSession(ctx, user.ID, lifetime);
}

base::Result<IssuedSession> Service::IssueSession(const base::Context& ctx, std::string_view rawUserID,
                                                  std::chrono::nanoseconds lifetime) const {
  if (!validLifetime(lifetime)) return base::NewError("auth: invalid session lifetime");
  const std::string userID(base::text::TrimSpace(rawUserID));
  if (!opaqueID(userID)) return base::NewError("auth: invalid user id");

  auto raw = base::Bytes(random_, kSessionTokenBytes);
  if (!raw) return base::Wrap(raw.error(), "auth: secure randomness unavailable");
  IssuedSession issued;
  issued.Token = base::encoding::EncodeBase64RawURL(*raw);
  const Digest digest = TM_TRY(TokenDigest(issued.Token));

  const base::Time now = clock_.Now();
  TM_TRY(repository_.CreateSession(ctx, auth::Session{digest, userID, now, now + lifetime, now}));
  // The sign-in record is bookkeeping: its failure does not undo the sign-in.
  (void)repository_.UpdateLastLogin(ctx, userID, now);

  auto loaded = repository_.PrincipalBySession(ctx, digest, now);
  if (!loaded) {
    (void)repository_.DeleteSession(ctx, digest);
    return loaded.error();
  }
  if (!loaded->Principal.User.Active()) {
    (void)repository_.DeleteSession(ctx, digest);
    return base::Error(ErrAccountNotActive);
  }
  issued.Principal = std::move(loaded->Principal);
  return issued;
}

base::Result<Principal> Service::Session(const base::Context& ctx, std::string_view token) const {
  if (!validTokenLength(token)) return base::Error(ErrSessionNotFound);
  const Digest digest = TM_TRY(TokenDigest(token));
  const base::Time now = clock_.Now();
  auto loaded = repository_.PrincipalBySession(ctx, digest, now);
  if (!loaded) {
    if (loaded.error().Is(ErrSessionNotFound)) return base::Error(ErrSessionNotFound);
    return base::Wrap(loaded.error(), "auth: load session");
  }
  if (!loaded->Principal.User.Active()) {
    // A suspended or pending account loses every session it presents.
    (void)repository_.DeleteSession(ctx, digest);
    return base::Error(ErrAccountNotActive);
  }
  // At most one write per touch interval per session, and only when it is used.
  if (now - loaded->Session.LastSeenAt >= touchInterval_) (void)repository_.TouchSession(ctx, digest, now);

  Principal p = std::move(loaded->Principal);
  normalizeRoles(p.Roles);
  return p;
}

base::Result<void> Service::RevokeSession(const base::Context& ctx, std::string_view token) const {
  if (!validTokenLength(token)) return base::Error(ErrSessionNotFound);
  const Digest digest = TM_TRY(TokenDigest(token));
  return repository_.DeleteSession(ctx, digest);
}

}  // namespace tavermoss::auth
