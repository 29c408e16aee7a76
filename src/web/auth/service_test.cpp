/*
 * Tests of the password and session service. ServiceTest runs it over the SQLite-backed
 * AuthRepository, with a fake clock, seeded randomness and a password check that logs each hash it
 * is asked about; each SetUp builds a fresh store, repository and service, then inserts the
 * default user (user-0001, signing in as alice.example) with aliceHash. ServiceFakeTest swaps in
 * FakeRepository, whose fields set each answer and whose counters show which store calls were
 * made. ServiceNew checks what New refuses.
 */
#include "web/auth/service.h"

#include "base/encoding/encoding.h"
#include "web/auth/password.h"
#include "web/authsqlite/auth_repository.h"
#include "web/authsqlite/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace tavermoss::auth {
namespace {

using namespace std::chrono_literals;
using authsqlite::testing::At;
using authsqlite::testing::UserRow;

// Records every password check, so a test sees how many Argon2id derivations a sign-in
// cost and against which hash.
struct CheckLog {
  // The lock keeps the log whole if checks ever run on more than one thread; the tests read hashes
  // only after the calls return.
  std::mutex mu;
  std::vector<std::string> hashes;
  PasswordCheck check() {
    // The lambda captures this, so the CheckLog must outlive the service holding it; both fixtures
    // declare log_ before service_, so service_ is destroyed first.
    return [this](std::string_view hash, std::string_view password) {
      {
        std::lock_guard lk(mu);
        hashes.emplace_back(hash);
      }
      // Uses the real verifier from password.h, so results are genuine and the log only adds a
      // record of each derivation.
      return VerifyPassword(hash, password);
    };
  }
};

// One hash computed once for every test: derivations are slow.
const std::string& aliceHash() {
  // The fixed salt source gives the same hash on every run, and the function-local static means
  // the slow derivation happens once per process.
  static const std::string h = [] {
    base::FixedRandom salt("0123456789abcdef");
    return HashPasswordWithRandom("alice's long password", &salt).value();
  }();
  return h;
}

// StoreTest supplies the store, ctx_ and the SQL helpers (count, one, exec, insertUser) used
// below.
class ServiceTest : public authsqlite::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    repo_ = std::make_unique<authsqlite::AuthRepository>(*store_);
    // TouchInterval is left zero, so the service uses the 5-minute default that
    // SessionLookupTouchAndExpiry counts on.
    auto svc = New(*repo_, Config{.Random = &random_, .Now = &clock_, .Verify = log_.check()});
    ASSERT_TRUE(svc) << svc.error().Message();
    service_ = std::move(*svc);
    insertUser({.passwordHash = aliceHash()});
  }

  // On failure this records the error and returns an empty session, so the test goes on and
  // reports its own checks too.
  IssuedSession signIn(std::chrono::nanoseconds lifetime = 1h) {
    auto s = service_->Authenticate(ctx_, "alice.example", "alice's long password", lifetime);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : IssuedSession{};
  }

  std::int64_t sessions() { return count("SELECT count(*) FROM qmv_auth_sessions"); }

  // At() is the base second (stored as 1704067200), and At(n) is n seconds after it.
  base::FakeClock clock_{At()};
  // A fixed seed makes the issued tokens repeat from run to run.
  base::SeededRandom random_{42};
  CheckLog log_;
  std::unique_ptr<authsqlite::AuthRepository> repo_;
  std::unique_ptr<Service> service_;
};

TEST_F(ServiceTest, AuthenticateIssuesASessionStoredByDigest) {
  // The 250 ms are dropped in storage: created_at shows as 1704067205, and a 2h lifetime gives
  // 1704067205 + 7200 = 1704074405.
  clock_.Set(At(5) + 250ms);
  IssuedSession s = signIn(2h);
  // 32 random bytes are 256 bits; at 6 bits per character, unpadded Base64 needs 43 characters.
  EXPECT_EQ(s.Token.size(), 43u);
  EXPECT_TRUE(base::encoding::DecodeBase64RawURL(s.Token));
  EXPECT_EQ(s.Principal.User.ID, "user-0001");
  EXPECT_TRUE(s.Principal.Roles.empty());
  EXPECT_TRUE(s.Principal.Permissions.empty());

  const Digest d = TokenDigest(s.Token).value();
  auto stored = one<std::string>(
      "SELECT lower(hex(token_hash))||'|'||created_at||'|'||expires_at||'|'||"
      "last_seen_at FROM qmv_auth_sessions");
  EXPECT_EQ(stored, base::encoding::EncodeHex(std::string(d.begin(), d.end())) + "|1704067205|1704074405|1704067205");
  EXPECT_EQ(count("SELECT last_login_at FROM qmv_users"), 1704067205);
  // One sign-in, one derivation, against the stored hash.
  EXPECT_EQ(log_.hashes, (std::vector<std::string>{aliceHash()}));
}

// Each case gives the identifier, the password, the expected error, and whether the one check ran
// against the dummy hash instead of alice's.
TEST_F(ServiceTest, EveryAttemptCostsOneDerivation) {
  struct Case {
    const char* identifier;
    const char* password;
    const base::ErrorCode* want;
    bool dummy;
  };
  insertUser({.id = "user-0002",
              .username = "sus",
              .email = "sus@example.test",
              .status = "suspended",
              .passwordHash = aliceHash()});
  insertUser({.id = "user-0003",
              .username = "pending",
              .email = "p@example.test",
              .pending = true,
              .passwordHash = aliceHash()});
  // The suspended and pending accounts give ErrAccountNotActive only with the right password,
  // since the password is checked before the account's status; the empty identifier counts as
  // unknown.
  const std::vector<Case> cases = {
      {"nobody", "alice's long password", &ErrInvalidCredentials, true},
      {"alice.example", "wrong password", &ErrInvalidCredentials, false},
      {"sus", "alice's long password", &ErrAccountNotActive, false},
      {"sus", "wrong password", &ErrInvalidCredentials, false},
      {"pending", "alice's long password", &ErrAccountNotActive, false},
      {"", "alice's long password", &ErrInvalidCredentials, true},
  };
  for (const auto& c : cases) {
    log_.hashes.clear();
    auto r = service_->Authenticate(ctx_, c.identifier, c.password, 1h);
    ASSERT_FALSE(r) << c.identifier;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.identifier << ": " << r.error().Message();
    // Exactly one derivation per attempt, whichever way it fails.
    ASSERT_EQ(log_.hashes.size(), 1u) << c.identifier;
    EXPECT_EQ(log_.hashes[0], c.dummy ? DummyPasswordHash() : aliceHash()) << c.identifier;
  }
  EXPECT_EQ(sessions(), 0);
}

// A server prepares the dummy hash beside its start-up; the check of an unknown account is
// the same either way, and asking twice starts nothing more.
TEST_F(ServiceTest, APreparedDummyHashIsTheOneAnUnknownAccountIsCheckedAgainst) {
  // The second call starts nothing, because the first thread is still joinable; the destructor
  // joins it.
  service_->PrepareDummyHash();
  service_->PrepareDummyHash();
  auto r = service_->Authenticate(ctx_, "nobody", "alice's long password", 1h);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrInvalidCredentials));
  // The hash prepared on the thread is the one an unknown account is checked against.
  EXPECT_EQ(log_.hashes, (std::vector<std::string>{DummyPasswordHash()}));
}

TEST_F(ServiceTest, IdentifierIsTrimmedButPasswordIsNot) {
  // TrimSpace strips the tabs and newlines; that the upper-case e-mail still matches shows the
  // repository normalizes the identifier.
  EXPECT_TRUE(service_->Authenticate(ctx_, " \tALICE@example.test \n", "alice's long password", 1h));
  auto padded = service_->Authenticate(ctx_, "alice.example", " alice's long password ", 1h);
  ASSERT_FALSE(padded);
  EXPECT_TRUE(padded.error().Is(ErrInvalidCredentials));
}

TEST_F(ServiceTest, LifetimeBounds) {
  // Both bounds are inclusive: 5 minutes and 30 days pass.
  EXPECT_TRUE(service_->IssueSession(ctx_, "user-0001", 5min));
  EXPECT_TRUE(service_->IssueSession(ctx_, "user-0001", 24h * 30));
  // Just outside each bound, zero and negative lifetimes must all be refused.
  for (std::chrono::nanoseconds lifetime :
       {5min - 1ns, 24h * 30 + 1ns, std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1h)}) {
    auto issued = service_->IssueSession(ctx_, "user-0001", lifetime);
    ASSERT_FALSE(issued);
    EXPECT_EQ(issued.error().Message(), "auth: invalid session lifetime");
    log_.hashes.clear();
    auto signedIn = service_->Authenticate(ctx_, "alice.example", "alice's long password", lifetime);
    ASSERT_FALSE(signedIn);
    EXPECT_EQ(signedIn.error().Message(), "auth: invalid session lifetime");
    // Authenticate checks the lifetime before VerifyPassword, so a bad lifetime costs no
    // derivation.
    EXPECT_TRUE(log_.hashes.empty()) << "the lifetime is checked before the password";
  }
}

TEST_F(ServiceTest, IssueSessionChecksTheUser) {
  // "." is not among the letters, digits, "_" and "-" that opaqueID accepts.
  auto bad = service_->IssueSession(ctx_, "user.0001", 1h);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "auth: invalid user id");
  // The user ID is trimmed before it is checked, so the padded ID passes.
  EXPECT_TRUE(service_->IssueSession(ctx_, "  user-0001 ", 1h));

  insertUser({.id = "user-0002", .username = "sus", .email = "sus@example.test", .status = "suspended"});
  auto inactive = service_->IssueSession(ctx_, "user-0002", 1h);
  ASSERT_FALSE(inactive);
  EXPECT_TRUE(inactive.error().Is(ErrAccountNotActive));
  EXPECT_EQ(count("SELECT count(*) FROM qmv_auth_sessions WHERE user_id='user-0002'"), 0);

  auto unknown = service_->IssueSession(ctx_, "user-9999", 1h);
  ASSERT_FALSE(unknown);
  // CreateSession fails on SQLite's foreign key, and TM_TRY passes that error up without a
  // wrapper.
  EXPECT_TRUE(base::sqlite::HasCode(unknown.error(), base::sqlite::kConstraintForeignKey)) << unknown.error().Message();
}

TEST_F(ServiceTest, IssueSessionWithoutRandomnessFails) {
  base::FailingRandom failing;
  // The default password check is enough here: randomness fails before any password or store work.
  auto svc = New(*repo_, Config{.Random = &failing, .Now = &clock_}).value();
  auto r = svc->IssueSession(ctx_, "user-0001", 1h);
  ASSERT_FALSE(r);
  // Wrapping keeps the error's identity, so Is still matches ErrRandomFailed beneath the added
  // prefix.
  EXPECT_TRUE(r.error().Is(base::ErrRandomFailed));
  EXPECT_TRUE(r.error().Message().starts_with("auth: secure randomness unavailable: ")) << r.error().Message();
  // Random bytes are drawn before CreateSession, so the failure leaves no row behind.
  EXPECT_EQ(sessions(), 0);
}

TEST_F(ServiceTest, SessionLookupTouchAndExpiry) {
  IssuedSession s = signIn(10min);
  auto lastSeen = [&] { return count("SELECT last_seen_at FROM qmv_auth_sessions") - 1704067200; };

  // 299 s since the last-seen time is under the 5-minute interval, so no touch is written.
  clock_.Set(At(299));  // 4 min 59 s after issue
  auto p = service_->Session(ctx_, s.Token);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->User.ID, "user-0001");
  EXPECT_EQ(lastSeen(), 0);

  // 300 s meets the interval (>=), so last_seen_at moves to At(300).
  clock_.Set(At(300));  // 5 min: touched
  ASSERT_TRUE(service_->Session(ctx_, s.Token));
  EXPECT_EQ(lastSeen(), 300);

  // 599 − 300 = 299 s since the touch: no write.
  clock_.Set(At(599));  // 4 min 59 s after the touch
  ASSERT_TRUE(service_->Session(ctx_, s.Token));
  EXPECT_EQ(lastSeen(), 300);

  // The lookup needs an expiry after now; at 600 the expiry equals now, so the session is not
  // found, and the test expects the store to remove its row too.
  clock_.Set(At(600));  // the expiry second: gone, and the row with it
  auto expired = service_->Session(ctx_, s.Token);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(ErrSessionNotFound));
  EXPECT_EQ(expired.error().Message(), "auth: session not found");
  EXPECT_EQ(sessions(), 0);
}

TEST_F(ServiceTest, ExpiryDoesNotMoveWithUse) {
  IssuedSession s = signIn(10min);
  // Touches at each minute move only last_seen_at; the expiry stays at At(600).
  for (int minute = 5; minute < 10; ++minute) {
    clock_.Set(At(minute * 60));
    ASSERT_TRUE(service_->Session(ctx_, s.Token)) << minute;
  }
  clock_.Set(At(600));
  EXPECT_FALSE(service_->Session(ctx_, s.Token));
}

TEST_F(ServiceTest, IssuingRemovesTheUsersExpiredSessions) {
  // This session expires at At(300), long before the second sign-in at At(3600).
  IssuedSession old = signIn(5min);
  clock_.Set(At(3600));
  IssuedSession fresh = signIn(1h);
  // One row left shows the expired session was removed when the new one was issued.
  EXPECT_EQ(sessions(), 1);
  EXPECT_FALSE(service_->Session(ctx_, old.Token));
  EXPECT_TRUE(service_->Session(ctx_, fresh.Token));
}

TEST_F(ServiceTest, RevokeEndsTheSession) {
  IssuedSession s = signIn();
  // The same user holds two sessions; revoking one must leave the other working.
  IssuedSession other = signIn();
  ASSERT_TRUE(service_->RevokeSession(ctx_, s.Token));
  auto after = service_->Session(ctx_, s.Token);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrSessionNotFound));
  EXPECT_TRUE(service_->Session(ctx_, other.Token));
  EXPECT_TRUE(service_->RevokeSession(ctx_, s.Token));  // already gone: no error
  // 31 characters is under kMinTokenLength, so the token is refused before any digest or store
  // call.
  auto tooShort = service_->RevokeSession(ctx_, std::string(31, 'a'));
  ASSERT_FALSE(tooShort);
  EXPECT_TRUE(tooShort.error().Is(ErrSessionNotFound));
}

TEST_F(ServiceTest, InactiveUsersSessionIsDeletedOnUse) {
  IssuedSession s = signIn();
  // The session is deleted at its first use by a suspended account, so reactivating the account
  // does not bring it back.
  exec("UPDATE qmv_users SET status='suspended'");
  auto first = service_->Session(ctx_, s.Token);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(ErrAccountNotActive));
  EXPECT_EQ(sessions(), 0);
  exec("UPDATE qmv_users SET status='active'");
  auto second = service_->Session(ctx_, s.Token);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrSessionNotFound));
}

TEST_F(ServiceTest, PendingUsersSessionIsDeletedOnUse) {
  IssuedSession s = signIn();
  // A pending registration counts as inactive just as a suspended status does.
  exec("UPDATE qmv_users SET registration_pending=1");
  auto r = service_->Session(ctx_, s.Token);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrAccountNotActive));
  EXPECT_EQ(sessions(), 0);
}

TEST_F(ServiceTest, UnknownTokenOfMaximumLengthIsLookedUp) {
  // 128 characters is the inclusive maximum, so this token is looked up and simply not found.
  auto r = service_->Session(ctx_, std::string(128, 'x'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrSessionNotFound));
}

// A repository that answers from fields and counts its calls: for what the service does
// before and around the store.
class FakeRepository final : public Repository {
 public:
  base::Result<void> CreateSession(const base::Context&, const Session& s) override {
    ++calls;
    created = s;
    return base::Ok();
  }
  // Never returns a credential, so every password check in these tests runs against the dummy
  // hash.
  base::Result<PasswordCredential> CredentialByIdentifier(const base::Context&, std::string_view id) override {
    ++calls;
    identifiers.emplace_back(id);
    if (credentialError) return *credentialError;
    return base::Error(ErrUserNotFound);
  }
  base::Result<void> DeleteSession(const base::Context&, const Digest&) override {
    ++calls;
    ++deletes;
    return base::Ok();
  }
  // Ignores the digest and time: any token of valid length finds the stored answer.
  base::Result<SessionPrincipal> PrincipalBySession(const base::Context&, const Digest&, base::Time) override {
    ++calls;
    if (lookupError) return *lookupError;
    return found;
  }
  // Always fails, to show that a failed touch does not fail the request.
  base::Result<void> TouchSession(const base::Context&, const Digest&, base::Time) override {
    ++calls;
    ++touches;
    return base::NewError("touch failed");
  }
  // Always fails, to show that a failed sign-in record does not undo the sign-in.
  base::Result<void> UpdateLastLogin(const base::Context&, std::string_view, base::Time) override {
    ++calls;
    return base::NewError("last login failed");
  }

  int calls = 0;
  int deletes = 0;
  int touches = 0;
  std::vector<std::string> identifiers;
  Session created;
  std::optional<base::Error> credentialError;
  std::optional<base::Error> lookupError;
  SessionPrincipal found;
};

class ServiceFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The user must be active, or Session would delete the session and refuse it.
    found_.Principal.User = User{.ID = "user-0001", .Status = "active"};
    // Last seen at the start time, so a touch happens once the clock reaches At(300).
    found_.Session.LastSeenAt = At();
    repo_.found = found_;
    service_ = New(repo_, Config{.Random = &random_, .Now = &clock_, .Verify = log_.check()}).value();
  }

  base::Context ctx_ = base::Context::Background();
  base::FakeClock clock_{At()};
  base::SeededRandom random_{1};
  CheckLog log_;
  SessionPrincipal found_;
  FakeRepository repo_;
  std::unique_ptr<Service> service_;
};

TEST_F(ServiceFakeTest, TokensOutsideTheLengthBoundsNeverReachTheStore) {
  for (const std::string& token : {std::string(), std::string(31, 'a'), std::string(129, 'a')}) {
    auto r = service_->Session(ctx_, token);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrSessionNotFound));
  }
  // The empty, 31- and 129-character tokens stop at the length check with no store call.
  EXPECT_EQ(repo_.calls, 0);
  EXPECT_TRUE(service_->Session(ctx_, std::string(32, 'a')));
  // One call: the lookup; with the clock still at At(), 0 s since last seen is under 5 minutes, so
  // no touch.
  EXPECT_EQ(repo_.calls, 1);
}

TEST_F(ServiceFakeTest, StoreFailuresAreWrappedAndNotFoundIsPassedOn) {
  // Is still finds ErrSessionNotFound under the wrapper, and the service returns a plain
  // ErrSessionNotFound, so "deep" leaves the message.
  repo_.lookupError = base::Wrap(base::Error(ErrSessionNotFound), "deep");
  auto notFound = service_->Session(ctx_, std::string(43, 'a'));
  ASSERT_FALSE(notFound);
  EXPECT_EQ(notFound.error().Message(), "auth: session not found");

  repo_.lookupError = base::NewError("disk I/O error");
  auto failed = service_->Session(ctx_, std::string(43, 'a'));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "auth: load session: disk I/O error");

  repo_.credentialError = base::NewError("database is locked");
  auto cred = service_->VerifyPassword(ctx_, "alice", "some password here");
  ASSERT_FALSE(cred);
  EXPECT_EQ(cred.error().Message(), "auth: load credentials: database is locked");
  // A store failure while loading credentials still costs one dummy derivation.
  EXPECT_EQ(log_.hashes, (std::vector<std::string>{DummyPasswordHash()}));
}

TEST_F(ServiceFakeTest, RolesAreSortedWithoutDuplicatesOrEmptyNames) {
  // Duplicates and the empty name come from the store; Session sorts and cleans them.
  repo_.found.Principal.Roles = {"viewer", "", "editor", "viewer", "admin"};
  auto p = service_->Session(ctx_, std::string(43, 'a'));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Roles, (std::vector<std::string>{"admin", "editor", "viewer"}));
}

TEST_F(ServiceFakeTest, FailedTouchAndLastLoginDoNotFailTheRequest) {
  // 600 s since last seen exceeds the interval, so a touch is tried, and it fails.
  clock_.Set(At(600));
  EXPECT_TRUE(service_->Session(ctx_, std::string(43, 'a')));
  EXPECT_EQ(repo_.touches, 1);
  // Here UpdateLastLogin fails, and the issue must still succeed.
  auto issued = service_->IssueSession(ctx_, "user-0001", 1h);
  EXPECT_TRUE(issued) << issued.error().Message();
}

TEST_F(ServiceFakeTest, IssuedSessionHasConsistentTimes) {
  clock_.Set(At(10) + 123ms);
  auto issued = service_->IssueSession(ctx_, "user-0001", 90min);
  ASSERT_TRUE(issued);
  EXPECT_EQ(repo_.created.UserID, "user-0001");
  // The fake keeps the 123 ms: the service passes the clock's exact time, so the whole seconds
  // seen in the SQLite test come from the store.
  EXPECT_EQ(repo_.created.CreatedAt, At(10) + 123ms);
  EXPECT_EQ(repo_.created.LastSeenAt, repo_.created.CreatedAt);
  EXPECT_EQ(repo_.created.ExpiresAt, repo_.created.CreatedAt + 90min);
  EXPECT_EQ(repo_.created.Digest, TokenDigest(issued->Token).value());
}

TEST_F(ServiceFakeTest, FailedPrincipalLoadDeletesTheNewSession) {
  // CreateSession succeeds, then the principal load fails, so the new session must be deleted.
  repo_.lookupError = base::NewError("read failed");
  auto issued = service_->IssueSession(ctx_, "user-0001", 1h);
  ASSERT_FALSE(issued);
  // The load error comes back unwrapped.
  EXPECT_EQ(issued.error().Message(), "read failed");
  EXPECT_EQ(repo_.deletes, 1);
}

TEST(ServiceNew, NegativeTouchIntervalIsRefused) {
  FakeRepository repo;
  // Every other setting is left at its default, so only the negative interval causes the refusal.
  auto svc = New(repo, Config{.TouchInterval = -1s});
  ASSERT_FALSE(svc);
  EXPECT_EQ(svc.error().Message(), "auth: invalid touch interval");
}

}  // namespace
}  // namespace tavermoss::auth
