/*
 * Tests the sealed-setting rules and the Store's sealed-setting read and write. Name and shape
 * validation are checked as pure functions. The rest runs on a freshly migrated store file per
 * test and covers four things: the revision counter, which starts at 1 and must be matched on
 * every write; refusal of bad input before any database access; rejection of damaged stored rows;
 * and rollback of the setting when its audit insert fails. A last test races two stores on one
 * revision. Some tests open a raw connection to the same file to read or tamper with tables
 * directly.
 */
#include "internal/persistence/internal.h"
#include "internal/persistence/store.h"

#include "internal/persistence/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace tavermoss::persistence {
namespace {

using testing::At;
using testing::kCtx;
using testing::RawConn;

// Builds a valid audit event that differs only by id, so each write in a test carries a distinct
// event and the audit table later shows exactly which writes committed.
AuditEvent audit(std::string id) {
  return AuditEvent{std::move(id),
                    "org-home-01",
                    "user-owner-01",
                    "commerce.credentials.replace",
                    "sealed-setting",
                    "stripe.credentials.test",
                    "replaced the credentials",
                    At()};
}

// A valid setting to write: Revision 0 (not yet stored), a 12-byte nonce and a 40-byte ciphertext
// by default; callers pass other lengths to probe the size limits.
SealedSetting setting(std::string nonce = std::string(12, 'n'), std::string ciphertext = std::string(40, 'c')) {
  return SealedSetting{"stripe.credentials.test", "user-owner-01", std::move(nonce), std::move(ciphertext), 0, At()};
}

TEST(SettingRules, NamesAndSizes) {
  struct NameCase {
    std::string name;
    bool ok;
  };
  // Edge cases of the name rule: a single digit and 128 characters pass, 129 fail, and the empty
  // name, a leading dot, hyphen or underscore, upper case, a space and a slash are all refused.
  const NameCase names[] = {
      {"stripe.credentials.test", true},
      {"0", true},
      {"a-b_c.d", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {".hidden", false},
      {"-a", false},
      {"_a", false},
      {"Upper", false},
      {"with space", false},
      {"slash/x", false},
  };
  for (const auto& c : names) EXPECT_EQ(validSettingName(c.name), c.ok) << c.name;

  struct Case {
    const char* name;
    SealedSetting s;
    bool stored;
    bool ok;
  };
  // Copies the default setting and applies one change, so each case differs from a valid setting
  // in exactly one field.
  auto with = [](auto change) {
    SealedSetting s = setting();
    change(s);
    return s;
  };
  // The stored flag selects the Revision rule: a setting to write must carry 0, a stored one a
  // positive number. The nonce must be exactly 12 bytes; the ciphertext must be 17 to 32784 bytes,
  // so 16 and 32785 fail.
  const Case cases[] = {
      {"to write", setting(), false, true},
      {"stored without revision", setting(), true, false},
      {"stored", with([](SealedSetting& s) { s.Revision = 3; }), true, true},
      {"to write with revision", with([](SealedSetting& s) { s.Revision = 1; }), false, false},
      {"nonce of 11", setting(std::string(11, 'n')), false, false},
      {"nonce of 13", setting(std::string(13, 'n')), false, false},
      {"ciphertext of 16", setting(std::string(12, 'n'), std::string(16, 'c')), false, false},
      {"ciphertext of 17", setting(std::string(12, 'n'), std::string(17, 'c')), false, true},
      {"ciphertext of 32784", setting(std::string(12, 'n'), std::string(32784, 'c')), false, true},
      {"ciphertext of 32785", setting(std::string(12, 'n'), std::string(32785, 'c')), false, false},
      {"bad user", with([](SealedSetting& s) { s.UpdatedByUserID = "x"; }), false, false},
      {"zero time", with([](SealedSetting& s) { s.UpdatedAt = base::Time{}; }), false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(validSealedSetting(c.stored, c.s), c.ok) << c.name;
}

class SettingsTest : public testing::StoreTest {
 protected:
  // Each test gets its own store, migrated to the current schema; it sits in an optional because
  // Store has no default constructor and can only be moved in.
  void SetUp() override { store_.emplace(OpenMigrated()); }
  Store& store() { return *store_; }
  std::optional<Store> store_;
};

TEST_F(SettingsTest, RevisionsCountFromOneAndGuardEveryWrite) {
  // A name never stored reads back successfully as a placeholder: the name set, every other field
  // empty, Revision 0.
  auto absent = store().SealedSetting(kCtx, "stripe.credentials.test");
  ASSERT_TRUE(absent) << absent.error().Message();
  EXPECT_EQ(*absent, (SealedSetting{"stripe.credentials.test", "", "", "", 0, {}}));

  // Binary bytes, NUL included, survive the round trip.
  const std::string nonce("\x00\x01\x02\xff\x00\x10\x20\x30\x40\x50\x60\x70", 12);
  // Expected revision 0 means insert; the store itself assigns Revision 1 whatever the caller's
  // setting says.
  ASSERT_TRUE(store().SetSealedSetting(kCtx, 0, setting(nonce), audit("audit-0001")));
  auto first = store().SealedSetting(kCtx, "stripe.credentials.test");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Revision, 1);
  EXPECT_EQ(first->Nonce, nonce);
  EXPECT_EQ(first->UpdatedAt, At());

  // A second insert from 0 finds the row already there and is refused with the revision conflict
  // error.
  auto again = store().SetSealedSetting(kCtx, 0, setting(), audit("audit-0002"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrSettingRevisionConflict));

  SealedSetting replacement = setting(std::string(12, 'm'), std::string(20, 'd'));
  replacement.UpdatedByUserID = "user-owner-02";
  replacement.UpdatedAt = At(3600);
  // Replacing from revision 1 stores every field given and moves the stored revision to 2. The
  // local copy gets Revision 2 below because the store numbers revisions, not the caller.
  ASSERT_TRUE(store().SetSealedSetting(kCtx, 1, replacement, audit("audit-0003")));
  auto second = store().SealedSetting(kCtx, "stripe.credentials.test");
  ASSERT_TRUE(second);
  replacement.Revision = 2;
  EXPECT_EQ(*second, replacement);

  // Both a superseded revision (1) and one ahead of the stored 2 (3) are conflicts.
  for (std::int64_t stale : {1, 3}) {
    auto r = store().SetSealedSetting(kCtx, stale, setting(), audit("audit-0004"));
    ASSERT_FALSE(r) << stale;
    EXPECT_TRUE(r.error().Is(ErrSettingRevisionConflict)) << stale;
  }
  // Replacing from revision 1 a name that has no row is also a conflict, since no row matches the
  // expected revision.
  auto missing = store().SetSealedSetting(
      kCtx, 1,
      [] {
        SealedSetting s = setting();
        s.Name = "stripe.credentials.live";
        return s;
      }(),
      audit("audit-0005"));
  EXPECT_TRUE(missing.error().Is(ErrSettingRevisionConflict));

  // Only the two committed writes left audit events; each refused write's event, including the
  // reused audit-0004, was rolled back with it.
  auto conn = RawConn(Path());
  auto events = conn.Query<std::string>("SELECT id FROM ferrolin_audit_events ORDER BY id");
  EXPECT_EQ(*events, (std::vector<std::string>{"audit-0001", "audit-0003"}));
}

TEST_F(SettingsTest, RefusalsComeBeforeTheDatabase) {
  // Closing first means any call that reached the database would fail with the pool's closed
  // error, so seeing the validation messages proves the checks run before a connection is used.
  ASSERT_TRUE(store().Close());
  auto name = store().SealedSetting(kCtx, "Bad Name");
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().Message(), "persistence: invalid setting name");

  struct Case {
    const char* name;
    std::int64_t expected;
    SealedSetting s;
    AuditEvent a;
  };
  SealedSetting numbered = setting();
  numbered.Revision = 1;
  AuditEvent noSummary = audit("audit-0001");
  noSummary.Summary = "";
  // Each case breaks one rule: a negative expected revision, a setting already carrying a
  // revision, a nonce or ciphertext below its minimum, or an audit event with an empty summary;
  // all share one message.
  const Case cases[] = {
      {"negative revision", -1, setting(), audit("audit-0001")},
      {"revision handed in", 0, numbered, audit("audit-0001")},
      {"short nonce", 0, setting(std::string(11, 'n')), audit("audit-0001")},
      {"short ciphertext", 0, setting(std::string(12, 'n'), std::string(16, 'c')), audit("audit-0001")},
      {"bad audit", 0, setting(), noSummary},
  };
  for (const auto& c : cases) {
    auto r = store().SetSealedSetting(kCtx, c.expected, c.s, c.a);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), "persistence: invalid sealed setting update") << c.name;
  }
}

TEST_F(SettingsTest, ADamagedRowIsReportedNotReturned) {
  auto conn = RawConn(Path());
  struct Case {
    const char* name;
    std::string row;
  };
  // Rows inserted straight into the table, bypassing the store's checks; each breaks one
  // stored-setting rule (an 11-byte nonce, a zero time, a bad user id, a text revision) so the
  // read must refuse rather than return it.
  const Case cases[] = {
      {"short nonce", "zeroblob(11), zeroblob(20), 1, 'user-owner-01', 1772366400"},
      {"no time", "zeroblob(12), zeroblob(20), 1, 'user-owner-01', 0"},
      {"bad user", "zeroblob(12), zeroblob(20), 1, 'x', 1772366400"},
      {"revision as text", "zeroblob(12), zeroblob(20), 'one', 'user-owner-01', 1772366400"},
  };
  for (const auto& c : cases) {
    // The table is emptied first so each case reads only its own damaged row.
    testing::ExecAll(conn, {"DELETE FROM ferrolin_sealed_settings",
                            "INSERT INTO ferrolin_sealed_settings VALUES('damaged', " + c.row + ")"});
    auto r = store().SealedSetting(kCtx, "damaged");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), "persistence: invalid stored sealed setting") << c.name;
  }
}

TEST_F(SettingsTest, AFailingAuditInsertRollsTheWriteBack) {
  auto conn = RawConn(Path());
  // The trigger makes every audit insert abort, so the setting written in the same transaction
  // must be undone too.
  testing::ExecAll(conn, {"CREATE TRIGGER refuse_audit BEFORE INSERT ON ferrolin_audit_events BEGIN "
                          "SELECT RAISE(ABORT, 'audit refused'); END"});
  auto r = store().SetSealedSetting(kCtx, 0, setting(), audit("audit-0001"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("audit refused"));
  // Revision 0 on the read means no row exists: the setting insert was rolled back along with the
  // refused audit event.
  EXPECT_EQ(store().SealedSetting(kCtx, "stripe.credentials.test")->Revision, 0);
}

// Two processes (here two separately opened stores) replacing one setting from the same
// revision: exactly one wins, the other is told, and nothing is merged.
TEST_F(SettingsTest, ConcurrentWritersFromOneRevisionGiveOneConflict) {
  // Stores revision 1 so both writers can start from the same expected revision.
  ASSERT_TRUE(store().SetSealedSetting(kCtx, 0, setting(), audit("audit-0000")));
  // A second store on the same file has its own connection pool, so the two writes compete through
  // the database file, not within one pool.
  auto other = Open(Path());
  ASSERT_TRUE(other);
  std::optional<base::Result<void>> results[2];
  {
    // Both jthreads join when this block ends, so every result is set before it is read below.
    std::jthread a(
        [&] { results[0] = store().SetSealedSetting(kCtx, 1, setting(std::string(12, 'a')), audit("audit-000a")); });
    std::jthread b(
        [&] { results[1] = other->SetSealedSetting(kCtx, 1, setting(std::string(12, 'b')), audit("audit-000b")); });
  }
  // Counts the successful writes; exactly one must have committed.
  const int won = static_cast<int>(static_cast<bool>(*results[0])) + static_cast<int>(static_cast<bool>(*results[1]));
  EXPECT_EQ(won, 1);
  for (const auto& r : results) {
    if (!*r) {
      EXPECT_TRUE(r->error().Is(ErrSettingRevisionConflict)) << r->error().Message();
    }
  }
  auto stored = store().SealedSetting(kCtx, "stripe.credentials.test");
  EXPECT_EQ(stored->Revision, 2);
  // The stored nonce must be the winner's: 'a' when the first store's write succeeded, otherwise
  // 'b', and the revision is one step past the shared starting revision.
  EXPECT_EQ(stored->Nonce, std::string(12, *results[0] ? 'a' : 'b'));
}

}  // namespace
}  // namespace tavermoss::persistence
