/*
 * Tests the store's scoped editing keys against a freshly migrated database. Issuing returns a
 * token of which only a digest is kept, authentication checks the token's form, its expiry and its
 * revocation, only the key's owner can revoke it, and listing returns the newest hundred. Each
 * test gets its own store from the StoreTest fixture, and most also open a raw connection to the
 * same file to count rows or to plant rows the store itself would refuse. Several tests close the
 * store first: a refusal that still answers ErrEditingKeyUnavailable then shows the input was
 * checked before any query, while well-formed input meets base::sqlite::ErrClosed.
 */
#include "internal/persistence/internal.h"
#include "internal/persistence/store.h"

#include "internal/persistence/test_support.h"

#include "base/encoding/encoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavermoss::persistence {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::At;
using testing::kCtx;
using testing::RawConn;

// Every key built by key() and every audit event built below belong to this organization and user,
// so per-user limits and listings in the tests all apply to one owner unless a test changes them.
constexpr std::string_view kOrg = "org-home-01";
constexpr std::string_view kUser = "user-editor-01";

// ExpiresAt is computed from created here, so a test that later changes CreatedAt leaves ExpiresAt
// where it was. The scopes are listed out of byte order, and the round-trip test relies on that to
// see them sorted when read back.
EditingKey key(std::string id, base::Time created = At(), nanoseconds lifetime = std::chrono::hours(1)) {
  return EditingKey{std::move(id),
                    std::string(kOrg),
                    std::string(kUser),
                    "deploy script",
                    {"content:write", "catalog:read"},
                    created,
                    created + lifetime,
                    {}};
}

// An empty id defaults to "audit-" plus the key ID, so keys with different IDs never share an
// audit ID. The event is timed at the key's creation and names the same organization, user and
// key.
AuditEvent issueAudit(const EditingKey& k, std::string id = "") {
  return AuditEvent{id.empty() ? "audit-" + k.ID : std::move(id),
                    k.OrganizationID,
                    k.UserID,
                    "editing-key.issue",
                    "editing-key",
                    k.ID,
                    "Scoped editing key issued",
                    k.CreatedAt};
}

// Defaults to kUser at At(60); tests pass another user, or another key ID, to build events that do
// not match the revoke call they accompany.
AuditEvent revokeAudit(std::string_view keyID, std::string id, base::Time at = At(60), std::string_view user = kUser) {
  return AuditEvent{std::move(id), std::string(kOrg),  std::string(user),     "editing-key.revoke",
                    "editing-key", std::string(keyID), "Editing key revoked", at};
}

// Reads the whole file in binary mode, so the byte search below sees exactly what is on disk, with
// no newline translation.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class EditingKeysTest : public testing::StoreTest {
 protected:
  // The store is held in an optional and opened, already migrated, in SetUp; every test starts
  // from that open store.
  void SetUp() override { store_.emplace(OpenMigrated()); }
  Store& store() { return *store_; }

  // On failure this records a non-fatal expectation naming the key and returns an empty string, so
  // the test keeps running.
  std::string issue(const EditingKey& k) {
    auto token = store().IssueEditingKey(kCtx, k, issueAudit(k));
    EXPECT_TRUE(token) << k.ID << ": " << token.error().Message();
    return token ? *token : "";
  }

  // Each call opens a fresh raw connection. -1 stands for a failed query or one that returned no
  // row, a value no COUNT(*) comparison in these tests expects.
  std::int64_t count(const std::string& sql) {
    auto conn = RawConn(Path());
    auto n = conn.QueryRow<std::int64_t>(sql);
    EXPECT_TRUE(n) << sql;
    return n && *n ? **n : -1;
  }

  std::optional<Store> store_;
};

TEST_F(EditingKeysTest, AnIssuedTokenAuthenticatesItsKeyAndOnlyItsDigestIsStored) {
  EditingKey k = key("key-roundtrip-01");
  k.Label = "  a  ";  // stored as given: the store does not trim
  const std::string token = issue(k);
  // 51 is the 8-character prefix plus 43 unpadded base64url characters, the length 32 bytes encode
  // to (256 bits need 43 × 6 = 258 bits).
  ASSERT_EQ(token.size(), 51u);
  EXPECT_TRUE(token.starts_with("fr_edit_"));
  EXPECT_TRUE(WellFormedEditingKeyToken(token));

  // At(1) is one second into the key's one-hour life.
  auto found = store().AuthenticateEditingKey(kCtx, token, At(1));
  ASSERT_TRUE(found) << found.error().Message();
  EditingKey want = k;
  want.Scopes = {"catalog:read", "content:write"};  // ascending byte order as read back
  EXPECT_EQ(*found, want);
  // A freshly issued key carries no revocation time.
  EXPECT_TRUE(base::timefmt::IsZero(found->RevokedAt));

  auto conn = RawConn(Path());
  auto row = conn.QueryRow<std::string, std::string>("SELECT label, scopes_json FROM ferrolin_editing_keys");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(std::get<0>(**row), "  a  ");
  EXPECT_EQ(std::get<1>(**row), R"(["catalog:read","content:write"])");
  // SQLite's hex() gives upper-case digits, so the match is made case-insensitive instead of
  // relying on the case EncodeHex produces.
  const auto digest = editingKeyDigest(token);
  ASSERT_TRUE(digest);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ferrolin_editing_keys WHERE hex(digest) = '" +
                  base::encoding::EncodeHex(*digest) + "' COLLATE NOCASE"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ferrolin_audit_events WHERE action = 'editing-key.issue' "
                  "AND resource_id = 'key-roundtrip-01'"),
            1);

  // Neither the token nor its random part appears anywhere in the file: not in a dump of
  // every table, not in the raw bytes of the database and its write-ahead log.
  const std::string secret = token.substr(8);
  const std::string dump = testing::Dump(conn);
  EXPECT_EQ(dump.find(secret), std::string::npos);
  // The decoded secret is the 32 random bytes; they must not appear raw either, as they would if
  // they were stored as a blob.
  const auto raw = base::encoding::DecodeBase64RawURL(secret);
  ASSERT_TRUE(raw);
  EXPECT_EQ(dump.find(*raw), std::string::npos);
  // The write-ahead log is searched too, because recent writes can sit there before being
  // checkpointed into the main file.
  for (const std::string& file : {Path(), Path() + "-wal"}) {
    const std::string bytes = fileBytes(file);
    EXPECT_EQ(bytes.find(secret), std::string::npos) << file;
    EXPECT_EQ(bytes.find(*raw), std::string::npos) << file;
  }
}

// Malformed tokens are refused before the store is touched: on a closed store they still
// answer "unavailable", while a well-formed one reaches the database and meets its error.
TEST_F(EditingKeysTest, TokensOfTheWrongFormAreRefusedWithoutALookup) {
  // Thirty-two identical bytes give a token that passes every form check, so each case below
  // differs from it in exactly one way.
  const std::string valid = "fr_edit_" + base::encoding::EncodeBase64RawURL(std::string(32, '\x5a'));
  ASSERT_TRUE(WellFormedEditingKeyToken(valid));
  std::string strayBits = valid;
  strayBits.back() = 'Z';  // 'Z' is 25: its low two bits, unused by 32 bytes, are not zero
  std::string standardAlphabet = valid;
  // '+' belongs to the standard base64 alphabet, not to the URL-safe alphabet the token uses.
  standardAlphabet[20] = '+';
  const struct {
    const char* name;
    std::string token;
  } cases[] = {
      {"empty", ""},
      {"50 characters", valid.substr(0, 50)},
      {"52 characters", valid + "A"},
      {"prefix in upper case", "FR_EDIT_" + valid.substr(8)},
      {"prefix in mixed case", "Fr_edit_" + valid.substr(8)},
      {"other prefix", "fr_edik_" + valid.substr(8)},
      {"non-zero unused bits", strayBits},
      {"standard alphabet", standardAlphabet},
      {"padded", valid.substr(0, 50) + "="},
  };
  // With the store closed, any lookup that reached the database would fail with ErrClosed instead.
  ASSERT_TRUE(store().Close());
  for (const auto& c : cases) {
    EXPECT_FALSE(WellFormedEditingKeyToken(c.token)) << c.name;
    auto r = store().AuthenticateEditingKey(kCtx, c.token, At());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrEditingKeyUnavailable)) << c.name << ": " << r.error().Message();
  }
  // The well-formed token passes the form check and only then fails on the closed store, which
  // shows that every case above stopped earlier.
  auto reached = store().AuthenticateEditingKey(kCtx, valid, At());
  ASSERT_FALSE(reached);
  EXPECT_TRUE(reached.error().Is(base::sqlite::ErrClosed)) << reached.error().Message();
}

TEST_F(EditingKeysTest, AKeyStopsAtItsExpirySecondAndUnknownTokensFindNothing) {
  // Created at At() with a one-hour life, so the key expires at At(3600).
  const std::string token = issue(key("key-expiry-0001", At(), seconds(3600)));
  const struct {
    base::Time now;
    bool accepted;
  } cases[] = {
      {At(3599), true},
      {At(3599) + std::chrono::milliseconds(999), true},  // still the second before
      {At(3600), false},
      {At(7200), false},
  };
  for (const auto& c : cases) {
    auto r = store().AuthenticateEditingKey(kCtx, token, c.now);
    EXPECT_EQ(static_cast<bool>(r), c.accepted) << base::timefmt::FormatRFC3339Nano(c.now);
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrEditingKeyUnavailable));
    }
  }
  // A well-formed token for 32 other bytes, never issued, so its digest matches no stored row.
  const std::string other = "fr_edit_" + base::encoding::EncodeBase64RawURL(std::string(32, '\x01'));
  auto unknown = store().AuthenticateEditingKey(kCtx, other, At());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrEditingKeyUnavailable));
}

// Issuing compares the lifetime ExpiresAt − CreatedAt with inclusive bounds of 60 seconds and 30
// days, to the nanosecond.
TEST_F(EditingKeysTest, LifetimeBoundsHoldToTheNanosecond) {
  const struct {
    const char* name;
    nanoseconds lifetime;
    bool ok;
  } cases[] = {
      {"60 s", seconds(60), true},
      {"30 days", std::chrono::hours(720), true},
      {"59.999999999 s", seconds(60) - nanoseconds(1), false},
      {"30 days and 1 ns", std::chrono::hours(720) + nanoseconds(1), false},
      {"negative", -seconds(3600), false},
  };
  // The counter gives each case its own key ID, so an accepted case never collides with a later
  // one.
  int n = 0;
  for (const auto& c : cases) {
    const EditingKey k = key("key-lifetime-" + std::to_string(++n), At(), c.lifetime);
    auto r = store().IssueEditingKey(kCtx, k, issueAudit(k));
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.name;
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrEditingKeyUnavailable)) << c.name;
    }
  }
  // Only the two exact bounds, 60 seconds and 30 days, were stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ferrolin_editing_keys"), 2);
}

// Every refusal of input comes before the database: on a closed store each still answers
// "unavailable".
TEST_F(EditingKeysTest, InvalidIssuesAreRefusedBeforeTheDatabase) {
  // Each case starts from the same valid key and audit event and changes one thing through the
  // lambda. Where the key's ID, user or organization changes, the audit is changed with it, so
  // only the key's own field is at fault.
  const auto with = [](auto change) {
    EditingKey k = key("key-invalid-0001");
    AuditEvent a = issueAudit(k);
    change(k, a);
    return std::pair{k, a};
  };
  const struct {
    const char* name;
    std::pair<EditingKey, AuditEvent> in;
  } cases[] = {
      {"short identifier", with([](EditingKey& k, AuditEvent& a) { k.ID = a.ResourceID = "key-1"; })},
      {"user with a blank", with([](EditingKey& k, AuditEvent& a) { k.UserID = a.ActorUserID = "user editor"; })},
      {"organization with a dot",
       with([](EditingKey& k, AuditEvent& a) { k.OrganizationID = a.OrganizationID = "org.home.01"; })},
      {"blank label", with([](EditingKey& k, AuditEvent&) { k.Label = "   "; })},
      {"81-byte label that trims to 79",
       with([](EditingKey& k, AuditEvent&) { k.Label = " " + std::string(79, 'a') + " "; })},
      {"label with a line feed", with([](EditingKey& k, AuditEvent&) { k.Label = "deploy\nscript"; })},
      {"label with NUL", with([](EditingKey& k, AuditEvent&) { k.Label = std::string("deploy\0", 7); })},
      {"no scope", with([](EditingKey& k, AuditEvent&) { k.Scopes = {}; })},
      {"repeated scope", with([](EditingKey& k, AuditEvent&) {
         k.Scopes = {"content:read", "content:read"};
       })},
      {"unknown scope", with([](EditingKey& k, AuditEvent&) { k.Scopes = {"content:delete"}; })},
      {"scope in another case", with([](EditingKey& k, AuditEvent&) { k.Scopes = {"Content:read"}; })},
      {"eleven scopes", with([](EditingKey& k, AuditEvent&) {
         // The key takes every known scope and then repeats one of them.
         k.Scopes.assign(EditingScopes.begin(), EditingScopes.end());
         k.Scopes.emplace_back("content:read");
       })},
      {"no creation time", with([](EditingKey& k, AuditEvent&) {
         // ExpiresAt stays one hour after the zero time, so the lifetime is still within bounds
         // and only the missing creation time is wrong.
         k.CreatedAt = {};
         k.ExpiresAt = base::Time{} + std::chrono::hours(1);
       })},
      {"already revoked", with([](EditingKey& k, AuditEvent&) { k.RevokedAt = At(); })},
      {"audit without summary", with([](EditingKey&, AuditEvent& a) { a.Summary = ""; })},
      {"audit of another organization", with([](EditingKey&, AuditEvent& a) { a.OrganizationID = "org-other-01"; })},
      {"audit by another actor", with([](EditingKey&, AuditEvent& a) { a.ActorUserID = "user-owner-01"; })},
      {"audit about another key", with([](EditingKey&, AuditEvent& a) { a.ResourceID = "key-other-0001"; })},
  };
  ASSERT_TRUE(store().Close());
  for (const auto& c : cases) {
    auto r = store().IssueEditingKey(kCtx, c.in.first, c.in.second);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrEditingKeyUnavailable)) << c.name << ": " << r.error().Message();
  }
  // The same key, well formed, reaches the database.
  const EditingKey ok = key("key-invalid-0001");
  // The closed store is still in use: this key passes every check and fails only with ErrClosed.
  auto reached = store().IssueEditingKey(kCtx, ok, issueAudit(ok));
  ASSERT_FALSE(reached);
  EXPECT_TRUE(reached.error().Is(base::sqlite::ErrClosed)) << reached.error().Message();
}

TEST_F(EditingKeysTest, ScopeListsAreValidInAnyOrderWithoutRepeats) {
  // Every known scope in reverse order; the order of a scope list does not affect its validity.
  std::vector<std::string> all(EditingScopes.rbegin(), EditingScopes.rend());
  EXPECT_TRUE(ValidEditingScopes(all));
  EXPECT_TRUE(ValidEditingScopes({"orders:refund"}));
  // A leading blank makes the scope unknown; scopes are not trimmed.
  EXPECT_FALSE(ValidEditingScopes({"orders:refund", " content:read"}));
  EXPECT_FALSE(ValidEditingScopes({"orders:refund", "orders:refund"}));
}

TEST_F(EditingKeysTest, TwentyActiveKeysAreTheMostAndOnlyActiveOnesCount) {
  // Nineteen active keys, all created at At() and valid for an hour.
  for (int i = 0; i < 19; ++i) issue(key(fmt::format("key-active-{:04}", i)));
  // One that expires exactly at the second the later keys are made, and a revoked one:
  // neither counts.
  issue(key("key-expiring-01", At(-60), seconds(60)));
  const std::string revoked = "key-revoked-01";
  issue(key(revoked));
  // Revoked at At(), the same second the remaining keys are issued, so it no longer counts.
  ASSERT_TRUE(store().RevokeEditingKey(kCtx, kOrg, kUser, revoked, revokeAudit(revoked, "audit-revoke-01", At())));

  issue(key("key-active-0019"));  // the twentieth active key
  const EditingKey over = key("key-active-0020");
  // This would be the twenty-first active key. The two counts below show that neither its key row
  // nor its audit event was written.
  auto refused = store().IssueEditingKey(kCtx, over, issueAudit(over));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrEditingKeyUnavailable));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ferrolin_editing_keys WHERE id = 'key-active-0020'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ferrolin_audit_events WHERE resource_id = 'key-active-0020'"), 0);

  // Another user, and the same user in another organization, have limits of their own.
  EditingKey otherUser = over;
  otherUser.UserID = "user-editor-02";
  // otherUser keeps the ID key-active-0020, which was never stored, so that ID is still free.
  EXPECT_TRUE(store().IssueEditingKey(kCtx, otherUser, issueAudit(otherUser)));
  EditingKey otherOrg = key("key-other-org-01");
  otherOrg.OrganizationID = "org-other-01";
  EXPECT_TRUE(store().IssueEditingKey(kCtx, otherOrg, issueAudit(otherOrg)));

  // Once the twenty have expired by the new key's creation second, there is room again.
  const EditingKey later = key("key-later-0001", At(3600));
  // The twenty active keys were created at At() with one-hour lives, so at At(3600) every one has
  // reached its expiry second.
  EXPECT_TRUE(store().IssueEditingKey(kCtx, later, issueAudit(later)));
}

// Two processes (here two separately opened stores) issuing for one user at once never take
// the user past twenty active keys.
TEST_F(EditingKeysTest, ConcurrentIssuesNeverPassTheLimit) {
  // Fourteen keys leave room for six more.
  for (int i = 0; i < 14; ++i) issue(key(fmt::format("key-before-{:04}", i)));
  // A second store on the same file stands in for another process, so the limit must be enforced
  // through the database rather than within one Store object.
  auto other = Open(Path());
  ASSERT_TRUE(other) << other.error().Message();
  std::atomic<int> issued{0};
  std::atomic<int> refused{0};
  {
    // The jthreads join when this block ends, so the counters are read only after every thread has
    // finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        // Even-numbered threads use the fixture's store and odd-numbered ones use the second
        // store.
        Store& s = t % 2 == 0 ? store() : *other;
        for (int i = 0; i < 3; ++i) {
          const EditingKey k = key(fmt::format("key-race-{}-{}", t, i));
          auto r = s.IssueEditingKey(kCtx, k, issueAudit(k));
          if (r) {
            ++issued;
          } else {
            EXPECT_TRUE(r.error().Is(ErrEditingKeyUnavailable)) << r.error().Message();
            ++refused;
          }
        }
      });
    }
  }
  // Six threads × three attempts give 18 attempts. Six of them fill the remaining room up to 20,
  // and the other 12 are refused.
  EXPECT_EQ(issued.load(), 6);
  EXPECT_EQ(refused.load(), 12);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ferrolin_editing_keys"), 20);
  ASSERT_TRUE(other->Close());
}

TEST_F(EditingKeysTest, RevocationStopsOneActiveKeyOfItsOwnerOnce) {
  const std::string token = issue(key("key-revoke-0001"));
  // Created an hour earlier with a 60-second life, this key has expired at every time used below.
  issue(key("key-expired-001", At(-3600), seconds(60)));

  // Another user of the organization cannot revoke it; an event that names another key,
  // user or organization is refused before anything is written.
  auto foreign = store().RevokeEditingKey(kCtx, kOrg, "user-editor-02", "key-revoke-0001",
                                          revokeAudit("key-revoke-0001", "audit-revoke-00", At(60), "user-editor-02"));
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(ErrEditingKeyUnavailable));
  // The event names key-expired-001, while the call revokes key-revoke-0001.
  auto mismatched =
      store().RevokeEditingKey(kCtx, kOrg, kUser, "key-revoke-0001", revokeAudit("key-expired-001", "audit-revoke-00"));
  ASSERT_FALSE(mismatched);
  EXPECT_TRUE(mismatched.error().Is(ErrEditingKeyUnavailable));
  // The key still authenticates, so the two refused revocations changed nothing.
  ASSERT_TRUE(store().AuthenticateEditingKey(kCtx, token, At(30)));

  ASSERT_TRUE(store().RevokeEditingKey(kCtx, kOrg, kUser, "key-revoke-0001",
                                       revokeAudit("key-revoke-0001", "audit-revoke-01", At(60))));
  // Revoked at At(60), the key is refused one second later.
  auto after = store().AuthenticateEditingKey(kCtx, token, At(61));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrEditingKeyUnavailable));
  // A second revocation of the same key is refused.
  auto twice = store().RevokeEditingKey(kCtx, kOrg, kUser, "key-revoke-0001",
                                        revokeAudit("key-revoke-0001", "audit-revoke-02", At(120)));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(ErrEditingKeyUnavailable));

  // An expired key that was never revoked can still be revoked.
  EXPECT_TRUE(store().RevokeEditingKey(kCtx, kOrg, kUser, "key-expired-001",
                                       revokeAudit("key-expired-001", "audit-revoke-03", At(60))));

  // The revoked key comes first because it is newer (created at At(), against At(-3600)). Both
  // keys are listed, although one is revoked and the other expired.
  auto keys = store().EditingKeys(kCtx, kOrg, kUser);
  ASSERT_TRUE(keys) << keys.error().Message();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].ID, "key-revoke-0001");
  EXPECT_EQ((*keys)[0].RevokedAt, At(60));
  // Only the two successful revocations left events; the three refused attempts wrote none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ferrolin_audit_events WHERE action = 'editing-key.revoke'"), 2);
}

TEST_F(EditingKeysTest, ListsShowTheNewestHundredInEveryState) {
  // Key i is created at 1772366400 + i and expires 60 seconds later, and keys with an even i are
  // revoked one second after creation. The checks below show that At(k) matches 1772366400 + k.
  auto conn = RawConn(Path());
  // 150 keys of the user, one a second, plus two in the same second and keys of others.
  testing::ExecAll(
      conn, {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150) "
             "INSERT INTO ferrolin_editing_keys(id, organization_id, user_id, label, scopes_json, digest, created_at, "
             "expires_at, revoked_at) SELECT printf('key-list-%04d', i), 'org-home-01', 'user-editor-01', 'label', "
             "'[\"content:read\"]', randomblob(32), 1772366400 + i, 1772366400 + i + 60, "
             "CASE WHEN i % 2 = 0 THEN 1772366400 + i + 1 END FROM n",
             "INSERT INTO ferrolin_editing_keys VALUES('key-list-same-a', 'org-home-01', 'user-editor-01', 'label', "
             "'[\"content:read\"]', randomblob(32), 1772366600, 1772366700, NULL)",
             "INSERT INTO ferrolin_editing_keys VALUES('key-list-same-b', 'org-home-01', 'user-editor-01', 'label', "
             "'[\"content:read\"]', randomblob(32), 1772366600, 1772366700, NULL)",
             "INSERT INTO ferrolin_editing_keys VALUES('key-list-others', 'org-home-01', 'user-editor-02', 'label', "
             "'[\"content:read\"]', randomblob(32), 1772366600, 1772366700, NULL)"});
  // Keys are listed newest creation first. The two same-second keys were created at offset 200,
  // after all 150 numbered keys, and key-list-same-b comes before key-list-same-a.
  auto keys = store().EditingKeys(kCtx, kOrg, kUser);
  ASSERT_TRUE(keys) << keys.error().Message();
  ASSERT_EQ(keys->size(), 100u);
  EXPECT_EQ((*keys)[0].ID, "key-list-same-b");
  EXPECT_EQ((*keys)[1].ID, "key-list-same-a");
  // Key-list-0150 down to key-list-0053 fill places 2 to 99, which is 98 keys; the older ones fall
  // outside the hundred.
  EXPECT_EQ((*keys)[2].ID, "key-list-0150");
  EXPECT_EQ((*keys)[99].ID, "key-list-0053");
  // 150 is even, so that key was revoked at 150 + 1.
  EXPECT_EQ((*keys)[2].RevokedAt, At(151));
  EXPECT_TRUE(base::timefmt::IsZero((*keys)[3].RevokedAt));
  // Key 149 is odd, so it was never revoked; it expires at 149 + 60 = 209.
  EXPECT_EQ((*keys)[3].ExpiresAt, At(209));

  auto none = store().EditingKeys(kCtx, "org-other-01", kUser);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A stored key whose scopes no longer form a valid list is unusable and fails the list of
// its user; it is never handed out.
TEST_F(EditingKeysTest, ADamagedRowIsReportedNotReturned) {
  const std::string token = issue(key("key-damaged-001"));
  auto conn = RawConn(Path());
  // Each value breaks the stored list in a different way: not JSON, an empty list, a repeated
  // scope, an unknown scope, an object, a non-string element, and trailing text.
  for (const std::string scopes : {"not json", "[]", R"(["content:read","content:read"])", R"(["content:delete"])",
                                   R"({"scope":"content:read"})", "[1]", R"(["content:read"] x)"}) {
    // There is no WHERE clause; the table holds only the one key issued above.
    auto set = conn.Exec("UPDATE ferrolin_editing_keys SET scopes_json = ?", scopes);
    ASSERT_TRUE(set) << set.error().Message();
    auto found = store().AuthenticateEditingKey(kCtx, token, At(1));
    ASSERT_FALSE(found) << scopes;
    EXPECT_TRUE(found.error().Is(ErrEditingKeyUnavailable)) << scopes;
    auto listed = store().EditingKeys(kCtx, kOrg, kUser);
    ASSERT_FALSE(listed) << scopes;
    EXPECT_TRUE(listed.error().Is(ErrEditingKeyUnavailable)) << scopes;
  }
}

TEST_F(EditingKeysTest, AFailingAuditInsertLeavesNoKey) {
  auto conn = RawConn(Path());
  // The trigger aborts every insert into the audit table, so the key's own insert has to be undone
  // along with it.
  testing::ExecAll(conn, {"CREATE TRIGGER refuse_audit BEFORE INSERT ON ferrolin_audit_events BEGIN "
                          "SELECT RAISE(ABORT, 'audit refused'); END"});
  const EditingKey k = key("key-noaudit-001");
  auto r = store().IssueEditingKey(kCtx, k, issueAudit(k));
  ASSERT_FALSE(r);
  // The database error is passed on with its message, not turned into ErrEditingKeyUnavailable.
  EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("audit refused"));
  EXPECT_FALSE(r.error().Is(ErrEditingKeyUnavailable));
  // No key row remains, so the key and its audit event are written in one transaction.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ferrolin_editing_keys"), 0);
}

}  // namespace
}  // namespace tavermoss::persistence
