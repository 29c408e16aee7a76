/*
 * Exercises the SQLite passkey repository against a real store, a fresh one for each test, and
 * also checks the shared passkey record rules. The fixture opens the repository over the test
 * store and inserts the default user user-0001, and its small builders produce credentials, audit
 * events and ceremonies that pass validation until a test changes one field. Each test then calls
 * the repository and checks either the returned error or the table rows through raw counts. That
 * covers bounds, transaction rollback, concurrent writers on one or two connections, and the
 * one-shot rules for ceremonies and enrollment tokens.
 */
#include "web/authsqlite/passkey_repository.h"

#include "base/webauthn/records.h"
#include "web/authsqlite/passkey_rules.h"
#include "web/authsqlite/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tavermoss::authsqlite {
namespace {

using namespace std::chrono_literals;
using authwebauthn::Ceremony;
using authwebauthn::Credential;
using authwebauthn::EnrollmentToken;
using testing::At;
using testing::DigestOf;
using testing::UserRow;

// Fixture shared by every repository test here; RecoverUserTest derives from it and adds more rows
// in its own SetUp.
class PasskeyRepositoryTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    repo_ = std::make_unique<PasskeyRepository>(*store_);
    // The empty row spec gives the default user, user-0001 (username Alice.Example), which most
    // builders below name as owner or actor.
    insertUser({});
  }

  // Once the store is closed, any call that still reaches the database fails with a store error.
  // So a lookup that answers ErrUserNotFound or a not-found error afterwards must have been
  // answered without a query.
  void closeStore() { ASSERT_TRUE(store_->Close()); }

  // A 32-byte default sits inside the accepted credential ID range; the tests probe the bounds
  // with 15, 1024 and 1025 bytes.
  static std::string credentialID(char fill, std::size_t n = 32) { return std::string(n, fill); }

  // Builds a credential that passes validation, with label Laptop and the minimal JSON document
  // {"id":"x"}. The last-use time is left unset, which SaveCredential ignores in any case.
  static Credential credential(char fill, std::string user = "user-0001", std::int64_t created = 10) {
    return Credential{credentialID(fill), std::move(user), "Laptop", R"({"id":"x"})", At(created), {}};
  }

  // The actor is user-0001 and the time is At(10). The ID must be long enough: audit("short") is
  // the invalid-audit case in SaveCredentialRefusesInvalidRecords.
  static auth::AuditEvent audit(std::string id = "audit-0001", std::string action = "auth.passkey.add") {
    return auth::AuditEvent{std::move(id), "user-0001", std::move(action),         "passkey",
                            "cred",        "",          "A passkey was enrolled.", At(10)};
  }

  // Returns a ceremony shaped as its kind requires. Registration keeps the user and label. Login
  // clears both. Approval clears the label and sets a binding digest. Creation time and expiry are
  // offsets in seconds, so ceremony(1, "login", 0, 120) expires at At(120).
  static Ceremony ceremony(std::uint8_t fill, std::string kind = "registration", std::int64_t created = 0,
                           std::int64_t lifetime = 300) {
    Ceremony c{DigestOf(fill), std::move(kind),       "user-0001", "Laptop", R"({"challenge":"abc"})", {},
               At(created),    At(created + lifetime)};
    if (c.Kind == "login") {
      c.UserID.clear();
      c.Label.clear();
    } else if (c.Kind == "approval") {
      c.Label.clear();
      c.BindingDigest = DigestOf(0xB1);
    }
    return c;
  }

  // The audit ID is a parameter because each saved credential writes an audit row, and repeated
  // saves in one test need distinct audit IDs.
  void save(const Credential& c, std::string auditID = "audit-0001") {
    auto saved = repo_->SaveCredential(ctx_, c, audit(std::move(auditID)));
    ASSERT_TRUE(saved) << saved.error().Message();
  }

  // These row counters read the tables directly, so a test can check what a refused or rolled-back
  // call left behind, which the repository API alone does not show.
  std::int64_t passkeys() { return count("SELECT count(*) FROM qmv_passkey_credentials"); }
  std::int64_t audits() { return count("SELECT count(*) FROM qmv_audit_events"); }
  std::int64_t ceremonies() { return count("SELECT count(*) FROM qmv_passkey_ceremonies"); }
  std::int64_t enrollments() { return count("SELECT count(*) FROM qmv_passkey_enrollment_tokens"); }

  std::unique_ptr<PasskeyRepository> repo_;
};

// ---- users ----

TEST_F(PasskeyRepositoryTest, UserLookupsIgnoreStatus) {
  // This user is suspended and still pending registration, and the lookups below must return it
  // anyway. Checking status is left to the service.
  insertUser(
      {.id = "user-0002", .username = "Bob", .email = "bob@example.test", .status = "suspended", .pending = true});
  auto byID = repo_->UserByID(ctx_, "user-0002");
  ASSERT_TRUE(byID) << byID.error().Message();
  EXPECT_EQ(byID->Status, "suspended");
  EXPECT_TRUE(byID->RegistrationPending);
  EXPECT_EQ(byID->CreatedAt, At());

  // Matching trims whitespace and ignores letter case, and it works against both the username and
  // the email. All three spellings resolve to user-0001, and the username comes back as stored,
  // not as typed.
  for (std::string_view identifier : {"alice.example", "  ALICE.Example\t", "Alice@Example.TEST"}) {
    auto found = repo_->UserByIdentifier(ctx_, identifier);
    ASSERT_TRUE(found) << identifier;
    EXPECT_EQ(found->ID, "user-0001") << identifier;
    EXPECT_EQ(found->Username, "Alice.Example");
  }
  auto suspended = repo_->UserByIdentifier(ctx_, "bob");
  ASSERT_TRUE(suspended);
  EXPECT_EQ(suspended->ID, "user-0002");

  // Lookup needs an exact match. "alice" is a prefix of the username and of the email's local
  // part, yet it still finds nobody.
  for (auto* unknown : {"nobody", "alice"}) {
    auto r = repo_->UserByIdentifier(ctx_, unknown);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(auth::ErrUserNotFound));
  }
  auto missing = repo_->UserByID(ctx_, "user-9999");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(auth::ErrUserNotFound));
}

TEST_F(PasskeyRepositoryTest, MalformedLookupsAnswerWithoutQuery) {
  closeStore();
  // These IDs are 7 bytes, contain a space, or are 129 bytes long. Each is refused by the shape
  // check before the closed store is touched, by all three user-ID methods alike.
  for (const std::string& id : {std::string("user-01"), std::string("user 0001"), std::string(129, 'u')}) {
    auto r = repo_->UserByID(ctx_, id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(auth::ErrUserNotFound)) << id;
    auto list = repo_->CredentialsByUserID(ctx_, id);
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().Is(auth::ErrUserNotFound));
    auto n = repo_->CredentialCount(ctx_, id);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(auth::ErrUserNotFound));
  }
  // These identifiers are blank after trimming, over 320 bytes, or contain a line feed, matching
  // the limits the header states for UserByIdentifier.
  for (const std::string& identifier : {std::string(" \t "), std::string(321, 'a'), std::string("ali\nce")}) {
    auto r = repo_->UserByIdentifier(ctx_, identifier);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(auth::ErrUserNotFound));
  }
  // 15 and 1025 bytes fall just outside the 16 to 1024 byte range that
  // SaveCredentialRefusesInvalidRecords also probes.
  for (std::size_t n : {15u, 1025u}) {
    auto r = repo_->UserByCredentialID(ctx_, credentialID('c', n));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(authwebauthn::ErrCredentialNotFound)) << n;
  }
  for (auto digest : {DigestOf(0)}) {
    auto c = repo_->TakeCeremony(ctx_, digest, At());
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(authwebauthn::ErrCeremonyNotFound));
    auto e = repo_->ConsumeEnrollmentToken(ctx_, digest, At());
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().Is(authwebauthn::ErrEnrollmentTokenNotFound));
  }
  // An unset now is refused up front for both one-shot takes, so neither call can compare an
  // expiry against a zero time.
  auto unsetNow = repo_->TakeCeremony(ctx_, DigestOf(1), base::Time{});
  ASSERT_FALSE(unsetNow);
  EXPECT_TRUE(unsetNow.error().Is(authwebauthn::ErrCeremonyNotFound));
  auto unsetConsume = repo_->ConsumeEnrollmentToken(ctx_, DigestOf(1), base::Time{});
  ASSERT_FALSE(unsetConsume);
  EXPECT_TRUE(unsetConsume.error().Is(authwebauthn::ErrEnrollmentTokenNotFound));
}

// ---- credentials ----

TEST_F(PasskeyRepositoryTest, SavedCredentialsAreListedByCreationThenID) {
  insertUser({.id = "user-0002", .username = "bob", .email = "bob@example.test"});
  // Creation times 20, 10 and 20 with IDs b, c and a. Listing sorts by creation time and then by
  // ID, so the expected order is c (10), a (20), b (20).
  save(credential('b', "user-0001", 20), "audit-0001");
  save(credential('c', "user-0001", 10), "audit-0002");
  save(credential('a', "user-0001", 20), "audit-0003");
  // This credential belongs to the second user, so it checks that listing filters by owner while
  // UserByCredentialID still finds it.
  save(credential('z', "user-0002", 5), "audit-0004");

  auto list = repo_->CredentialsByUserID(ctx_, "user-0001");
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, credentialID('c'));
  EXPECT_EQ((*list)[1].ID, credentialID('a'));
  EXPECT_EQ((*list)[2].ID, credentialID('b'));
  EXPECT_EQ((*list)[0].UserID, "user-0001");
  EXPECT_EQ((*list)[0].Label, "Laptop");
  EXPECT_EQ((*list)[0].Data, R"({"id":"x"})");
  EXPECT_EQ((*list)[0].CreatedAt, At(10));
  EXPECT_EQ((*list)[0].LastUsedAt, base::Time{});
  EXPECT_EQ(repo_->CredentialCount(ctx_, "user-0001").value(), 3);
  // An unknown but well-formed user ID is not an error here: the count is 0 and the list is empty.
  // Only malformed IDs return ErrUserNotFound.
  EXPECT_EQ(repo_->CredentialCount(ctx_, "user-9999").value(), 0);
  EXPECT_TRUE(repo_->CredentialsByUserID(ctx_, "user-9999").value().empty());

  auto owner = repo_->UserByCredentialID(ctx_, credentialID('z'));
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->ID, "user-0002");
  auto unknown = repo_->UserByCredentialID(ctx_, credentialID('q'));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(authwebauthn::ErrCredentialNotFound));

  // Four saves write four audit rows, one per credential, in the same transaction as the insert.
  EXPECT_EQ(audits(), 4);
  EXPECT_EQ(count("SELECT count(*) FROM qmv_passkey_credentials WHERE last_used_at IS NULL"), 4);
}

TEST_F(PasskeyRepositoryTest, SaveCredentialRefusesInvalidRecords) {
  // Copies the valid credential and applies one change, so each case below breaks exactly one
  // rule.
  auto mutate = [](auto fn) {
    Credential c = credential('a');
    fn(c);
    return c;
  };
  struct Case {
    const char* name;
    Credential c;
    auth::AuditEvent a = audit();
  };
  // Each case's document is JSON with a length of 2 plus the fill. The 65537-byte case is one byte
  // over a 65536 limit, and the edge case below at 65536 bytes passes. Labels follow the same
  // pattern: 81 bytes fails and 80 passes.
  const Case cases[] = {
      {"15-byte ID", mutate([](Credential& c) { c.ID = credentialID('a', 15); })},
      {"1025-byte ID", mutate([](Credential& c) { c.ID = credentialID('a', 1025); })},
      {"malformed user", mutate([](Credential& c) { c.UserID = "user 1"; })},
      {"empty label", mutate([](Credential& c) { c.Label = ""; })},
      {"81-byte label", mutate([](Credential& c) { c.Label = std::string(81, 'l'); })},
      {"label with LF", mutate([](Credential& c) { c.Label = "Lap\ntop"; })},
      {"document of 65537 bytes", mutate([](Credential& c) { c.Data = "\"" + std::string(65535, 'd') + "\""; })},
      {"document not JSON", mutate([](Credential& c) { c.Data = "{id:1}"; })},
      {"empty document", mutate([](Credential& c) { c.Data = ""; })},
      {"unset creation", mutate([](Credential& c) { c.CreatedAt = {}; })},
      {"invalid audit", credential('a'), audit("short")},
  };
  // Every refusal carries the same generic message, whichever field failed. The test therefore
  // checks the message text, not a sentinel error.
  for (const Case& c : cases) {
    auto r = repo_->SaveCredential(ctx_, c.c, c.a);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), "authsqlite: invalid passkey credential") << c.name;
  }
  // The bounds themselves pass.
  Credential edge = credential('a');
  edge.ID = credentialID('a', 1024);
  edge.Label = std::string(80, 'l');
  edge.Data = "\"" + std::string(65534, 'd') + "\"";
  // All three bounds are exactly at their limits in one record, and the record saves with its
  // audit row.
  save(edge);
  EXPECT_EQ(passkeys(), 1);
  EXPECT_EQ(audits(), 1);
}

TEST_F(PasskeyRepositoryTest, SaveCredentialStopsAtSixteenAndWritesNoAudit) {
  // Fifteen passkeys with fills a through o. The sixteenth, p, is still accepted, so the limit is
  // sixteen per user.
  for (int i = 0; i < 15; ++i) save(credential(static_cast<char>('a' + i)), "audit-" + std::to_string(1000 + i));
  save(credential('p'), "audit-sixteenth");
  auto seventeenth = repo_->SaveCredential(ctx_, credential('q'), audit("audit-seventeen"));
  ASSERT_FALSE(seventeenth);
  EXPECT_EQ(seventeenth.error().Message(), "authsqlite: passkey credential limit reached");
  EXPECT_EQ(passkeys(), 16);
  // The refused seventeenth save leaves no audit row: 16 passkeys and 16 audit events.
  EXPECT_EQ(audits(), 16);
}

// Three threads each try to add the sixteenth passkey through the same repository. The count check
// and the insert must happen in one transaction, or more than one thread would see 15 and succeed.
TEST_F(PasskeyRepositoryTest, ConcurrentSavesCannotBothPassTheLimit) {
  for (int i = 0; i < 15; ++i) save(credential(static_cast<char>('a' + i)), "audit-" + std::to_string(1000 + i));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (char fill : {'x', 'y', 'z'}) {
    threads.emplace_back([&, fill] {
      // ok is atomic because the threads increment it concurrently. A failed attempt is simply not
      // counted, whatever error it returned.
      if (repo_->SaveCredential(ctx_, credential(fill), audit(std::string("audit-race-") + fill))) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(passkeys(), 16);
}

TEST_F(PasskeyRepositoryTest, SaveCredentialReturnsConstraintErrorsUnchanged) {
  insertUser({.id = "user-0002", .username = "bob", .email = "bob@example.test"});
  save(credential('a'));
  // The same credential ID under another user still collides. The primary key covers the ID alone,
  // and the SQLite constraint code reaches the caller unwrapped.
  auto taken = repo_->SaveCredential(ctx_, credential('a', "user-0002"), audit("audit-0002"));
  ASSERT_FALSE(taken);
  EXPECT_TRUE(base::sqlite::HasCode(taken.error(), base::sqlite::kConstraintPrimaryKey)) << taken.error().Message();
  auto orphan = repo_->SaveCredential(ctx_, credential('b', "user-9999"), audit("audit-0003"));
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(base::sqlite::HasCode(orphan.error(), base::sqlite::kConstraintForeignKey)) << orphan.error().Message();

  // An audit row that cannot be written takes the credential back with it.
  exec("CREATE TRIGGER fail_audit BEFORE INSERT ON qmv_audit_events BEGIN SELECT RAISE(ABORT,'audit down'); END");
  auto noAudit = repo_->SaveCredential(ctx_, credential('c'), audit("audit-0004"));
  ASSERT_FALSE(noAudit);
  EXPECT_EQ(passkeys(), 1);
  EXPECT_EQ(audits(), 1);
}

TEST_F(PasskeyRepositoryTest, UpdateCredentialChangesOnlyDocumentAndLastUse) {
  insertUser({.id = "user-0002", .username = "bob", .email = "bob@example.test"});
  save(credential('a'));
  // The label, the unset creation time and the user are all given, but only the document and last
  // use may change. The label and creation time stored at save time survive.
  Credential update{credentialID('a'), "user-0001", "Ignored label", R"({"id":"y","signCount":3})", {}, At(90)};
  ASSERT_TRUE(repo_->UpdateCredential(ctx_, update));
  auto list = repo_->CredentialsByUserID(ctx_, "user-0001").value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Label, "Laptop");
  EXPECT_EQ(list[0].CreatedAt, At(10));
  EXPECT_EQ(list[0].Data, update.Data);
  EXPECT_EQ(list[0].LastUsedAt, At(90));
  // Still one audit row, the one from the save: recording a use writes no audit event.
  EXPECT_EQ(audits(), 1);

  Credential otherUser = update;
  otherUser.UserID = "user-0002";
  otherUser.Data = "{}";
  auto notHis = repo_->UpdateCredential(ctx_, otherUser);
  ASSERT_FALSE(notHis);
  EXPECT_TRUE(notHis.error().Is(authwebauthn::ErrCredentialNotFound));
  Credential unknown = update;
  unknown.ID = credentialID('q');
  auto missing = repo_->UpdateCredential(ctx_, unknown);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(authwebauthn::ErrCredentialNotFound));
  EXPECT_EQ(repo_->CredentialsByUserID(ctx_, "user-0001").value()[0].Data, update.Data);

  // Each change breaks one rule on a copy of an otherwise valid update. They are an unset last
  // use, a document that is not JSON, a 65537-byte document, and a 15-byte ID. All four return the
  // update-specific invalid message.
  for (auto fn : std::vector<void (*)(Credential&)>{
           [](Credential& c) { c.LastUsedAt = {}; },
           [](Credential& c) { c.Data = "not json"; },
           [](Credential& c) { c.Data = "\"" + std::string(65535, 'd') + "\""; },
           [](Credential& c) { c.ID = credentialID('a', 15); },
       }) {
    Credential bad = update;
    fn(bad);
    auto r = repo_->UpdateCredential(ctx_, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "authsqlite: invalid passkey credential update");
  }
}

// Two sign-ins with one passkey at once: each verified its assertion against the record as
// it was before either wrote, through its own connection, and the later write carries what
// that stale copy led to.
TEST_F(PasskeyRepositoryTest, SignInsAtOnceNeverLowerTheCounterNorClearTheCloneFlag) {
  // A second Store on the same database file gives the test a separate connection. The two
  // concurrent sign-ins can then be interleaved deterministically, one write per connection.
  auto second = Store::OpenWithOptions(path_);
  ASSERT_TRUE(second) << second.error().Message();
  PasskeyRepository other(**second);

  struct Use {
    std::uint32_t counter;
    bool clone;
  };
  struct Case {
    const char* name;
    std::uint32_t stored;
    Use first, later;
    Use want;
  };
  // Each case starts from the stored counter, applies the first write and then the later write,
  // and checks what is kept. For example, stored 5, first 7, later 6: the counter stays 7, while
  // the later write's backup state and last use still land.
  const Case cases[] = {
      {"the later write has the lower counter", 5, {7, false}, {6, false}, {7, false}},
      {"the later write has the higher counter", 5, {6, false}, {7, false}, {7, false}},
      {"the later write would clear the flag the first set", 5, {5, true}, {6, false}, {6, true}},
      {"the later write would lower the counter and clear the flag", 5, {7, true}, {6, false}, {7, true}},
      {"an authenticator without a counter", 0, {0, false}, {0, false}, {0, false}},
  };
  // A verifier record as the passkey service writes it; the backup state tells the two
  // writes apart.
  auto record = [](std::uint32_t counter, bool clone, bool backedUp) {
    base::webauthn::Credential c;
    c.ID = credentialID('a');
    c.PublicKey = "cose-key";
    c.AttestationType = "none";
    c.AttestationFormat = "none";
    c.Flags = {.UserPresent = true, .UserVerified = true, .BackupEligible = true, .BackupState = backedUp};
    c.Authenticator.SignCount = counter;
    c.Authenticator.CloneWarning = clone;
    return base::webauthn::EncodeCredential(c).value();
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is emptied for every case so the same credential ID can be saved again. Each save
    // still needs a fresh audit ID, which n supplies.
    exec("DELETE FROM qmv_passkey_credentials");
    Credential enrolled = credential('a');
    enrolled.Data = record(c.stored, false, false);
    save(enrolled, "audit-case-" + std::to_string(++n));

    // The first write goes through the other connection and the later one through repo_. Both
    // carry records verified from the same stored state, with last use at 50 and 51.
    Credential first{credentialID('a'), "user-0001", {}, record(c.first.counter, c.first.clone, false), {}, At(50)};
    Credential later{credentialID('a'), "user-0001", {}, record(c.later.counter, c.later.clone, true), {}, At(51)};
    ASSERT_TRUE(other.UpdateCredential(ctx_, first));
    ASSERT_TRUE(repo_->UpdateCredential(ctx_, later));

    const Credential stored = repo_->CredentialsByUserID(ctx_, "user-0001").value().at(0);
    auto kept = base::webauthn::DecodeCredential(stored.Data);
    ASSERT_TRUE(kept) << kept.error().Message();
    EXPECT_EQ(kept->Authenticator.SignCount, c.want.counter);
    EXPECT_EQ(kept->Authenticator.CloneWarning, c.want.clone);
    EXPECT_TRUE(kept->Flags.BackupState) << "the rest of the record is the later write's";
    EXPECT_EQ(stored.LastUsedAt, At(51));
    // When the later write already has the kept counter and flag, nothing is merged, and the
    // stored bytes equal the given document exactly.
    if (c.want.counter == c.later.counter && c.want.clone == c.later.clone) {
      EXPECT_EQ(stored.Data, later.Data) << "a record that needs no correction is stored as given";
    }
  }
}

TEST_F(PasskeyRepositoryTest, RetiringThePasswordReplacesItWithThePasskey) {
  // Bob has a password credential, a forced password change, and one live session. Migration must
  // remove all three.
  insertUser({.id = "user-0002", .username = "bob", .email = "bob@example.test", .passwordHash = "hash"});
  exec("UPDATE qmv_users SET password_change_required=1 WHERE id='user-0002'");
  exec(
      "INSERT INTO qmv_auth_sessions(token_hash,user_id,created_at,expires_at,last_seen_at) VALUES(?,?,0,99999999999,0)",
      DigestOf(7), "user-0002");
  auth::AuditEvent a = audit("audit-0009", "auth.passkey.migrate");
  a.ActorUserID = "user-0002";

  // Without a password there is nothing to retire.
  auth::AuditEvent alice = audit("audit-0008", "auth.passkey.migrate");
  // Alice has no password credential, so there is nothing to retire. The call fails with the
  // sentinel error before any passkey is written.
  auto none = repo_->SaveCredentialAndRetirePassword(ctx_, credential('a'), alice);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(authwebauthn::ErrPasswordMigrationUnavailable));
  EXPECT_EQ(passkeys(), 0);

  // The audit actor is Alice while the credential belongs to Bob. This fails as an invalid
  // migration, as does the wrong action below, because the event must name the user as actor and
  // use auth.passkey.migrate.
  auto wrongActor = repo_->SaveCredentialAndRetirePassword(ctx_, credential('b', "user-0002"), alice);
  ASSERT_FALSE(wrongActor);
  EXPECT_EQ(wrongActor.error().Message(), "authsqlite: invalid passkey migration");
  auto wrongAction = repo_->SaveCredentialAndRetirePassword(ctx_, credential('b', "user-0002"), [&] {
    auth::AuditEvent x = a;
    x.Action = "auth.passkey.add";
    return x;
  }());
  ASSERT_FALSE(wrongAction);
  EXPECT_EQ(wrongAction.error().Message(), "authsqlite: invalid passkey migration");

  ASSERT_TRUE(repo_->SaveCredentialAndRetirePassword(ctx_, credential('b', "user-0002", 50), a));
  EXPECT_EQ(passkeys(), 1);
  EXPECT_EQ(count("SELECT count(*) FROM qmv_password_credentials WHERE user_id='user-0002'"), 0);
  // Only Bob had a session, so a total of 0 shows his sessions were revoked.
  EXPECT_EQ(count("SELECT count(*) FROM qmv_auth_sessions"), 0);
  EXPECT_EQ(count("SELECT password_change_required FROM qmv_users WHERE id='user-0002'"), 0);
  // updated_at is the store's base second plus 50, the credential's creation time, not the audit
  // event's time.
  EXPECT_EQ(count("SELECT updated_at FROM qmv_users WHERE id='user-0002'"), 1704067200 + 50);
  EXPECT_EQ(count("SELECT count(*) FROM qmv_audit_events WHERE action='auth.passkey.migrate'"), 1);
}

// ---- ceremonies ----

TEST_F(PasskeyRepositoryTest, CeremonyRoundTripsAndIsTakenOnce) {
  Ceremony login = ceremony(1, "login");
  ASSERT_TRUE(repo_->CreateCeremony(ctx_, login));
  // A login ceremony has no user, and it is stored as NULL rather than an empty string.
  EXPECT_EQ(count("SELECT count(*) FROM qmv_passkey_ceremonies WHERE user_id IS NULL"), 1);
  Ceremony approval = ceremony(2, "approval");
  ASSERT_TRUE(repo_->CreateCeremony(ctx_, approval));

  auto taken = repo_->TakeCeremony(ctx_, DigestOf(1), At(10));
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_EQ(taken->Digest, login.Digest);
  EXPECT_EQ(taken->Kind, "login");
  EXPECT_EQ(taken->UserID, "");
  EXPECT_EQ(taken->SessionData, login.SessionData);
  EXPECT_EQ(taken->BindingDigest, DigestOf(0));
  EXPECT_EQ(taken->CreatedAt, At(0));
  EXPECT_EQ(taken->ExpiresAt, At(300));
  // The first take removed the row, so a second take of the same digest finds nothing, even well
  // before expiry.
  auto again = repo_->TakeCeremony(ctx_, DigestOf(1), At(10));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(authwebauthn::ErrCeremonyNotFound));

  // The approval ceremony keeps its user and the binding digest that the helper set.
  auto second = repo_->TakeCeremony(ctx_, DigestOf(2), At(10));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->UserID, "user-0001");
  EXPECT_EQ(second->BindingDigest, DigestOf(0xB1));
}

TEST_F(PasskeyRepositoryTest, CreateCeremonyEnforcesWhatEachKindCarries) {
  // Builds a valid ceremony of the given kind and applies one change to it. Every case uses the
  // same digest, which is fine because each is refused before any insert.
  auto with = [&](std::string kind, auto fn) {
    Ceremony c = ceremony(9, std::move(kind));
    fn(c);
    return c;
  };
  struct Case {
    const char* name;
    Ceremony c;
  };
  // Each kind has its own shape. Login has no label and no binding, and any user it has must be
  // well-formed. Approval needs a user and a binding but no label. Registration needs a user and a
  // label of at most 80 bytes. The kind must match exactly, including letter case.
  const Case bad[] = {
      {"login with a 7-byte user", with("login", [](Ceremony& c) { c.UserID = "user-01"; })},
      {"login with a label", with("login", [](Ceremony& c) { c.Label = "Laptop"; })},
      {"login bound to a change", with("login", [](Ceremony& c) { c.BindingDigest = DigestOf(3); })},
      {"approval with a zero binding", with("approval", [](Ceremony& c) { c.BindingDigest = {}; })},
      {"approval without a user", with("approval", [](Ceremony& c) { c.UserID = ""; })},
      {"approval with a label", with("approval", [](Ceremony& c) { c.Label = "Laptop"; })},
      {"registration without a label", with("registration", [](Ceremony& c) { c.Label = ""; })},
      {"registration with an 81-byte label", with("registration", [](Ceremony& c) { c.Label = std::string(81, 'l'); })},
      {"registration without a user", with("registration", [](Ceremony& c) { c.UserID = ""; })},
      {"kind in other letter case", with("registration", [](Ceremony& c) { c.Kind = "Registration"; })},
      {"unknown kind", with("registration", [](Ceremony& c) { c.Kind = "recovery"; })},
      {"zero token digest", with("login", [](Ceremony& c) { c.Digest = {}; })},
      {"session not JSON", with("login", [](Ceremony& c) { c.SessionData = "{"; })},
      {"session of 65537 bytes",
       with("login", [](Ceremony& c) { c.SessionData = "\"" + std::string(65535, 's') + "\""; })},
      {"expiry at creation", with("login", [](Ceremony& c) { c.ExpiresAt = c.CreatedAt; })},
      {"unset creation", with("login", [](Ceremony& c) { c.CreatedAt = {}; })},
  };
  for (const Case& c : bad) {
    auto r = repo_->CreateCeremony(ctx_, c.c);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), "authsqlite: invalid passkey ceremony") << c.name;
  }
  // No refused case left a row behind.
  EXPECT_EQ(ceremonies(), 0);

  // These are allowed: a login that names a user, and a registration bound to a digest. Neither
  // shape is forbidden for those kinds.
  const Case good[] = {
      {"login naming a user", with("login", [](Ceremony& c) { c.UserID = "user-0001"; })},
      {"registration bound to a recovery", with("registration", [](Ceremony& c) { c.BindingDigest = DigestOf(4); })},
  };
  // Fresh digests starting at 20 keep the good cases from colliding with each other. The duplicate
  // below reuses 20 on purpose to hit the primary key.
  std::uint8_t fill = 20;
  for (Case c : good) {
    c.c.Digest = DigestOf(fill++);
    auto r = repo_->CreateCeremony(ctx_, c.c);
    EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
  }
  auto dup = repo_->CreateCeremony(ctx_, with("login", [](Ceremony& c) { c.Digest = DigestOf(20); }));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::sqlite::HasCode(dup.error(), base::sqlite::kConstraintPrimaryKey));
}

TEST_F(PasskeyRepositoryTest, ExpiredCeremonyIsGoneOnceTaken) {
  ASSERT_TRUE(repo_->CreateCeremony(ctx_, ceremony(1, "login", 0, 120)));
  // At its expiry second it is no longer valid, and the take removed it.
  auto atExpiry = repo_->TakeCeremony(ctx_, DigestOf(1), At(120) + 500ms);
  ASSERT_FALSE(atExpiry);
  EXPECT_TRUE(atExpiry.error().Is(authwebauthn::ErrCeremonyNotFound));
  auto later = repo_->TakeCeremony(ctx_, DigestOf(1), At(10));
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(authwebauthn::ErrCeremonyNotFound));
  EXPECT_EQ(ceremonies(), 0);

  ASSERT_TRUE(repo_->CreateCeremony(ctx_, ceremony(2, "login", 0, 120)));
  // One millisecond before the expiry second the take succeeds. Validity ends at the expiry
  // instant.
  ASSERT_TRUE(repo_->TakeCeremony(ctx_, DigestOf(2), At(119) + 999ms));

  // A row whose binding digest is not 32 bytes is malformed: not found, and gone.
  exec(
      "INSERT INTO qmv_passkey_ceremonies(token_hash,kind,user_id,label,session_json,binding_hash,created_at,expires_at) "
      "VALUES(?,'login',NULL,'','{}',x'00',0,99999999999)",
      DigestOf(3));
  auto malformed = repo_->TakeCeremony(ctx_, DigestOf(3), At());
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().Is(authwebauthn::ErrCeremonyNotFound));
  EXPECT_EQ(ceremonies(), 0);
}

TEST_F(PasskeyRepositoryTest, CreatingACeremonyRemovesExpiredOnes) {
  // The three ceremonies expire at 60, 120 and 121 seconds.
  ASSERT_TRUE(repo_->CreateCeremony(ctx_, ceremony(1, "login", 0, 60)));
  ASSERT_TRUE(repo_->CreateCeremony(ctx_, ceremony(2, "login", 0, 120)));
  ASSERT_TRUE(repo_->CreateCeremony(ctx_, ceremony(3, "approval", 0, 121)));
  // Created at the second the second one expires: the first two are gone, the third stays.
  ASSERT_TRUE(repo_->CreateCeremony(ctx_, ceremony(4, "login", 120, 60)));
  // The new ceremony is created at 120, which removes rows expiring at or before 120, so the ones
  // ending at 60 and 120 go. That leaves the one ending at 121 plus the new one, 2 rows in all.
  EXPECT_EQ(ceremonies(), 2);
  EXPECT_TRUE(repo_->TakeCeremony(ctx_, DigestOf(3), At(120)));

  // A refused insert keeps the expired rows: the clean-up is part of its transaction.
  ASSERT_TRUE(repo_->CreateCeremony(ctx_, ceremony(5, "login", 200, 10)));
  ASSERT_TRUE(repo_->CreateCeremony(ctx_, ceremony(6, "login", 205, 100)));
  EXPECT_EQ(ceremonies(), 2);
  // Created at 250, this insert would also remove ceremony 5, but its duplicate digest fails the
  // insert. The rollback keeps ceremony 5, and the count stays 2.
  auto dup = repo_->CreateCeremony(ctx_, ceremony(6, "login", 250, 10));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::sqlite::HasCode(dup.error(), base::sqlite::kConstraintPrimaryKey));
  EXPECT_EQ(ceremonies(), 2);
}

// Two threads race to take the same ten ceremonies. Exactly ten takes succeed in total, and the
// losers see only ErrCeremonyNotFound, never a store error.
TEST_F(PasskeyRepositoryTest, ConcurrentTakesHandTheCeremonyToOne) {
  for (std::uint8_t fill = 1; fill <= 10; ++fill) ASSERT_TRUE(repo_->CreateCeremony(ctx_, ceremony(fill, "login")));
  std::atomic<int> won{0};
  std::atomic<int> unexpected{0};
  auto taker = [&] {
    for (std::uint8_t fill = 1; fill <= 10; ++fill) {
      auto r = repo_->TakeCeremony(ctx_, DigestOf(fill), At(1));
      if (r) {
        ++won;
      } else if (!r.error().Is(authwebauthn::ErrCeremonyNotFound)) {
        ++unexpected;
      }
    }
  };
  std::thread a(taker);
  std::thread b(taker);
  a.join();
  b.join();
  EXPECT_EQ(won.load(), 10);
  EXPECT_EQ(unexpected.load(), 0);
}

// ---- enrollment tokens and recovery ----

TEST_F(PasskeyRepositoryTest, EnrollmentTokenIsConsumedOnceBeforeItsExpiry) {
  exec("INSERT INTO qmv_passkey_enrollment_tokens(token_hash,user_id,created_at,expires_at) VALUES(?,?,?,?)",
       DigestOf(1), "user-0001", 1704067200, 1704067200 + 900);
  auto atExpiry = repo_->ConsumeEnrollmentToken(ctx_, DigestOf(1), At(900));
  ASSERT_FALSE(atExpiry);
  EXPECT_TRUE(atExpiry.error().Is(authwebauthn::ErrEnrollmentTokenNotFound));
  // At its expiry second the token is refused, and unlike an expired ceremony it is not deleted.
  EXPECT_EQ(enrollments(), 1);

  auto user = repo_->ConsumeEnrollmentToken(ctx_, DigestOf(1), At(899));
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(user->ID, "user-0001");
  EXPECT_EQ(enrollments(), 0);
  // A consumed token is deleted, so even an earlier time cannot use it again.
  auto again = repo_->ConsumeEnrollmentToken(ctx_, DigestOf(1), At(1));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(authwebauthn::ErrEnrollmentTokenNotFound));
}

// Gives both users a session, an enrollment token and an approval ceremony, and gives Alice one
// passkey. Recovery of one user can then be checked against the other user's untouched rows.
class RecoverUserTest : public PasskeyRepositoryTest {
 protected:
  void SetUp() override {
    PasskeyRepositoryTest::SetUp();
    insertUser({.id = "user-0002", .username = "bob", .email = "bob@example.test"});
    for (const char* user : {"user-0001", "user-0002"}) {
      // Index 8 is the last digit of the ID, so user-0001 uses digests 10, 11 and 12, and
      // user-0002 uses 20, 21 and 22.
      const std::uint8_t base = user[8] == '1' ? 10 : 20;
      exec(
          "INSERT INTO qmv_auth_sessions(token_hash,user_id,created_at,expires_at,last_seen_at) VALUES(?,?,0,9999999999,0)",
          DigestOf(base), user);
      exec(
          "INSERT INTO qmv_passkey_enrollment_tokens(token_hash,user_id,created_at,expires_at) VALUES(?,?,0,9999999999)",
          DigestOf(base + 1), user);
      Ceremony c = ceremony(base + 2, "approval");
      c.UserID = user;
      ASSERT_TRUE(repo_->CreateCeremony(ctx_, c));
    }
    save(credential('a'));
  }

  static EnrollmentToken token(std::string user = "user-0001") {
    return EnrollmentToken{DigestOf(0xE1), std::move(user), At(100), At(1000)};
  }
  // The actor is empty because recovery is an operator action, and it is stored as NULL. The
  // resource must be the recovered user's ID.
  static auth::AuditEvent recovery(std::string resource = "user-0001") {
    return auth::AuditEvent{"audit-recover",
                            "",
                            "auth.passkey.recovery",
                            "user",
                            std::move(resource),
                            "",
                            "A local administrator revoked sessions.",
                            At(100)};
  }

  // Adds up the user's sessions, enrollment tokens and ceremonies. Right after SetUp this is 3 for
  // either user.
  std::int64_t rowsOf(std::string_view user) {
    const std::string u(user);
    return count("SELECT (SELECT count(*) FROM qmv_auth_sessions WHERE user_id='" + u +
                 "')+(SELECT count(*) FROM qmv_passkey_enrollment_tokens WHERE user_id='" + u +
                 "')+(SELECT count(*) FROM qmv_passkey_ceremonies WHERE user_id='" + u + "')");
  }
};

TEST_F(RecoverUserTest, ReplacesTheUsersSecretsWithOneToken) {
  // The email is given with extra spaces and upper case, and recovery resolves it the same way
  // UserByIdentifier does.
  auto user = repo_->RecoverUser(ctx_, "  ALICE@example.test ", token(), recovery());
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(user->ID, "user-0001");
  EXPECT_EQ(count("SELECT count(*) FROM qmv_auth_sessions WHERE user_id='user-0001'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM qmv_passkey_ceremonies WHERE user_id='user-0001'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM qmv_passkey_enrollment_tokens WHERE user_id='user-0001'"), 1);
  EXPECT_EQ(count("SELECT expires_at FROM qmv_passkey_enrollment_tokens WHERE user_id='user-0001'"), 1704067200 + 1000);
  EXPECT_TRUE(repo_->ConsumeEnrollmentToken(ctx_, DigestOf(0xE1), At(200)));
  EXPECT_EQ(rowsOf("user-0002"), 3);
  // Alice's passkey survives recovery, and Bob's three rows are untouched.
  EXPECT_EQ(passkeys(), 1);
  EXPECT_EQ(
      count("SELECT count(*) FROM qmv_audit_events WHERE action='auth.passkey.recovery' AND actor_user_id IS NULL"), 1);
}

TEST_F(RecoverUserTest, RefusalsChangeNothing) {
  auto nobody = repo_->RecoverUser(ctx_, "nobody", token(), recovery());
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().Is(auth::ErrUserNotFound));

  // The token's user and the audit resource must both be the user the identifier resolves to.
  // Naming Bob in either place is a mismatch.
  auto otherToken = repo_->RecoverUser(ctx_, "alice.example", token("user-0002"), recovery());
  ASSERT_FALSE(otherToken);
  EXPECT_EQ(otherToken.error().Message(), "authsqlite: passkey recovery identity mismatch");
  auto otherAudit = repo_->RecoverUser(ctx_, "alice.example", token(), recovery("user-0002"));
  ASSERT_FALSE(otherAudit);
  EXPECT_EQ(otherAudit.error().Message(), "authsqlite: passkey recovery identity mismatch");

  EnrollmentToken backwards = token();
  backwards.ExpiresAt = backwards.CreatedAt;
  // An empty identifier, a 321-byte identifier, and a token whose expiry equals its creation are
  // each refused as invalid before any lookup.
  for (auto [identifier, t] : std::vector<std::pair<std::string, EnrollmentToken>>{
           {"", token()}, {std::string(321, 'a'), token()}, {"alice.example", backwards}}) {
    auto r = repo_->RecoverUser(ctx_, identifier, t, recovery());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "authsqlite: invalid passkey recovery");
  }

  // A failure after the deletions takes them back.
  exec("CREATE TRIGGER fail_audit BEFORE INSERT ON qmv_audit_events BEGIN SELECT RAISE(ABORT,'audit down'); END");
  ASSERT_FALSE(repo_->RecoverUser(ctx_, "alice.example", token(), recovery()));

  // All six rows remain, and the only audit row is the one from the passkey saved in SetUp.
  EXPECT_EQ(rowsOf("user-0001"), 3);
  EXPECT_EQ(rowsOf("user-0002"), 3);
  EXPECT_EQ(audits(), 1);
}

// ---- record rules shared with the other passkey writers ----

TEST(PasskeyRules, PasskeyUserAndEnrollment) {
  // A user that passes every rule. Each case below breaks exactly one field: a short ID, a
  // username over 64 bytes, an empty email, a multi-line display name, a non-active status,
  // pending registration, or an unset update time.
  const auth::User good{"user-0001", "alice", "alice@example.test", "Alice", "active", At(), At(), true, false};
  EXPECT_TRUE(validPasskeyUser(good));
  auto bad = [&](auto fn) {
    auth::User u = good;
    fn(u);
    return validPasskeyUser(u);
  };
  EXPECT_FALSE(bad([](auth::User& u) { u.ID = "short"; }));
  EXPECT_FALSE(bad([](auth::User& u) { u.Username = std::string(65, 'a'); }));
  EXPECT_FALSE(bad([](auth::User& u) { u.Email = ""; }));
  EXPECT_FALSE(bad([](auth::User& u) { u.DisplayName = "A\nB"; }));
  EXPECT_FALSE(bad([](auth::User& u) { u.Status = "suspended"; }));
  EXPECT_FALSE(bad([](auth::User& u) { u.RegistrationPending = true; }));
  EXPECT_FALSE(bad([](auth::User& u) { u.UpdatedAt = {}; }));

  EXPECT_TRUE(validEnrollment(EnrollmentToken{DigestOf(1), "user-0001", At(), At(1)}));
  EXPECT_FALSE(validEnrollment(EnrollmentToken{DigestOf(0), "user-0001", At(), At(1)}));
  EXPECT_FALSE(validEnrollment(EnrollmentToken{DigestOf(1), "user", At(), At(1)}));
  EXPECT_FALSE(validEnrollment(EnrollmentToken{DigestOf(1), "user-0001", {}, At(1)}));
  EXPECT_FALSE(validEnrollment(EnrollmentToken{DigestOf(1), "user-0001", At(1), At(1)}));
}

}  // namespace
}  // namespace tavermoss::authsqlite
