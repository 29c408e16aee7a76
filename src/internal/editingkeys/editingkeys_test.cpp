// Issuing and revoking editing keys over the real stores of a migrated database: who may
// delegate which scopes, what a key and its audit event hold, and that every refusal leaves
// the store as it was.
#include "internal/editingkeys/editingkeys.h"

#include "base/clock/clock.h"
#include "base/random/random.h"
#include "base/timefmt/timefmt.h"
#include "internal/persistence/store.h"
#include "internal/platform/state.h"
#include "internal/platform/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace tavermoss::editingkeys {
namespace {

using namespace std::chrono_literals;
using platform::testing::kHomeOrganization;

const base::Context kCtx = base::Context::Background();
// A std::string copy, used both for comparisons and for the Actor that delegate builds.
const std::string kHome(kHomeOrganization);

// Each test gets a fresh migrated database in its own temporary directory. It holds three members
// of the home organization and one owner of another organization.
class EditingKeyUseCase : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = platform::testing::TestConfig(dir_);
    platform::testing::MigrateWithHome(cfg_);
    db_ = std::make_unique<platform::testing::Database>(cfg_.DatabasePath);
    // These roles decide what each user may delegate, and the delegation cases depend on them.
    for (const auto& [user, role] : std::vector<std::pair<std::string, std::string>>{
             {"user_owner", "owner"}, {"user_author", "author"}, {"user_support", "customer-support"}}) {
      db_->insertUser(user);
      db_->insertMember(kHome, user, role);
    }
    // This user is an owner elsewhere but no member of the home organization, so the test can show
    // that a role does not cross organizations.
    db_->insertOrganization("org_other_0001");
    db_->insertUser("user_stranger");
    db_->insertMember("org_other_0001", "user_stranger", "owner");
    // The state is opened only after the rows are inserted directly, so its services see them from
    // the start.
    auto state = platform::Open(kCtx, cfg_);
    ASSERT_TRUE(state) << state.error().Message();
    state_ = std::move(*state);
  }

  void TearDown() override {
    // state_ is null if SetUp failed before opening it. The result of Close is ignored.
    if (state_) (void)state_->Close();
  }

  // Delegations are always made in the home organization; only the user and the scopes vary.
  base::Result<Delegation> delegate(std::string user, std::vector<std::string> scopes) {
    return Delegate(kCtx, *state_->Access, {.OrganizationID = kHome, .UserID = std::move(user)}, std::move(scopes));
  }

  // Every key is issued for 24 hours with the same audit summary. A null random falls back to the
  // fixture's seeded source, so successive issues draw from one sequence.
  base::Result<Issued> issue(const Delegation& d, std::string label = "deploy", base::Random* random = nullptr) {
    return Issue(kCtx, *state_->AppStore, d,
                 {.Label = std::move(label), .Lifetime = 24h, .AuditSummary = "Scoped editing key issued"}, clock_,
                 random != nullptr ? *random : random_);
  }

  // -1 marks a failed query, so a broken count never equals a real one.
  std::int64_t count(std::string_view sql) { return db_->one<std::int64_t>(sql).value_or(-1); }

  platform::testing::TempDir dir_;
  config::Config cfg_;
  std::unique_ptr<platform::testing::Database> db_;
  std::unique_ptr<platform::State> state_;
  // The fake clock moves only when a test sets or advances it, which lets times be compared
  // exactly.
  base::FakeClock clock_;
  base::SeededRandom random_{7};
};

TEST_F(EditingKeyUseCase, DelegatesOnlyScopesWhoseCapabilityTheUserHolds) {
  const struct {
    const char* what;
    std::string user;
    std::vector<std::string> scopes;
    bool allowed;
  } cases[] = {
      {"author's drafts", "user_author", {"content:read", "content:write"}, true},
      {"author asking to publish", "user_author", {"content:read", "content:publish"}, false},
      {"author asking for orders first", "user_author", {"orders:read", "content:read"}, false},
      {"support reading orders", "user_support", {"orders:read"}, true},
      {"support refunding", "user_support", {"orders:read", "orders:refund"}, false},
      {"owner, every scope",
       "user_owner",
       {"content:read", "content:write", "content:publish", "catalog:read", "catalog:write", "commerce:read",
        "commerce:configure", "orders:read", "orders:fulfill", "orders:refund"},
       true},
      {"owner of another organization", "user_stranger", {"content:read"}, false},
      {"nobody", "user_nobody", {"content:read"}, false},
  };
  // All cases share one fixture, which is sound only because delegating writes nothing.
  for (const auto& c : cases) {
    auto d = delegate(c.user, c.scopes);
    ASSERT_EQ(d.has_value(), c.allowed) << c.what;
    if (!d) {
      // Every denial is ErrForbidden, even for a user with no membership at all, and never an
      // authorization failure.
      EXPECT_TRUE(d.error().Is(ErrForbidden)) << c.what << ": " << d.error().Message();
      continue;
    }
    // The delegation keeps the scopes unsorted, exactly as they were asked for.
    EXPECT_EQ(d->scopes(), c.scopes) << c.what << ": kept in the order asked";
    EXPECT_EQ(d->actor().UserID, c.user) << c.what;
    EXPECT_EQ(d->actor().OrganizationID, kHome) << c.what;
  }
}

TEST_F(EditingKeyUseCase, IssuesTheDelegatedKeyWithItsAuditEvent) {
  // The scopes are asked for out of sorted order, to show that the key keeps request order.
  auto d = delegate("user_author", {"content:write", "content:read"});
  ASSERT_TRUE(d) << d.error().Message();
  // A fixed time with a sub-second part. The key's times are compared against this same clock
  // reading.
  clock_.Set(base::Time(std::chrono::seconds(1767225600) + 250ms));
  // The spaces around the label are kept as given.
  auto issued = issue(*d, "  deploy bot ");
  ASSERT_TRUE(issued) << issued.error().Message();

  const persistence::EditingKey& key = issued->Key;
  EXPECT_TRUE(key.ID.starts_with("key_")) << key.ID;
  // The "key_" prefix plus 24 more characters.
  EXPECT_EQ(key.ID.size(), 28u);
  EXPECT_EQ(key.OrganizationID, kHome);
  EXPECT_EQ(key.UserID, "user_author");
  EXPECT_EQ(key.Label, "  deploy bot ");
  EXPECT_EQ(key.Scopes, (std::vector<std::string>{"content:write", "content:read"}));
  EXPECT_EQ(key.CreatedAt, clock_.Now());
  EXPECT_EQ(key.ExpiresAt, clock_.Now() + 24h);
  // An unrevoked key holds the default time as RevokedAt.
  EXPECT_EQ(key.RevokedAt, base::Time{});

  // The token is the key's, and only the key's.
  auto found = state_->AppStore->AuthenticateEditingKey(kCtx, issued->Token, clock_.Now());
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->ID, key.ID);
  // Authentication returns the scopes sorted, unlike the issued key, which kept request order.
  EXPECT_EQ(found->Scopes, (std::vector<std::string>{"content:read", "content:write"}));

  // The audit row is read straight from the database, by the key's identifier.
  auto audit = db_->one<std::string, std::string, std::string, std::string, std::string, std::string>(
      "SELECT id,organization_id,actor_user_id,action,resource_type,summary FROM ferrolin_audit_events "
      "WHERE resource_id=?",
      key.ID);
  ASSERT_TRUE(audit);
  EXPECT_TRUE(std::get<0>(*audit).starts_with("audit_")) << std::get<0>(*audit);
  EXPECT_EQ(std::get<1>(*audit), kHome);
  EXPECT_EQ(std::get<2>(*audit), "user_author");
  EXPECT_EQ(std::get<3>(*audit), "editing-key.issue");
  EXPECT_EQ(std::get<4>(*audit), "editing-key");
  EXPECT_EQ(std::get<5>(*audit), "Scoped editing key issued");
}

TEST_F(EditingKeyUseCase, ARefusedIssueStoresNothingAndSaysWhy) {
  auto d = delegate("user_owner", {"content:read"});
  ASSERT_TRUE(d) << d.error().Message();
  // Twenty keys fill the user's allowance of active keys, so the next issue is refused by the
  // store.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(issue(*d, "key " + std::to_string(i)));
  // The counts are taken after the twenty keys; every refused case below must leave them
  // unchanged.
  const std::int64_t keys = count("SELECT COUNT(*) FROM ferrolin_editing_keys");
  const std::int64_t audits = count("SELECT COUNT(*) FROM ferrolin_audit_events");

  // FailingRandom(0) fails the first draw, the key identifier. FailingRandom(1) allows one draw
  // and fails the second, the audit identifier.
  base::FailingRandom noKeyID(0), noAuditID(1);
  const struct {
    const char* what;
    std::string label;
    base::Random* random;
    const base::ErrorCode* code;
  } cases[] = {
      {"a twenty-first active key", "one more", nullptr, &ErrUnavailable},
      {"a label of 81 bytes", std::string(81, 'l'), nullptr, &ErrUnavailable},
      {"no key identifier", "one more", &noKeyID, &base::ErrRandomFailed},
      {"no audit identifier", "one more", &noAuditID, &base::ErrRandomFailed},
  };
  // The 81-byte label is a store refusal too. The two random failures come back as
  // base::ErrRandomFailed, not ErrUnavailable.
  for (const auto& c : cases) {
    auto issued = issue(*d, c.label, c.random);
    ASSERT_FALSE(issued) << c.what;
    EXPECT_TRUE(issued.error().Is(*c.code)) << c.what << ": " << issued.error().Message();
    // No case leaves a key or an audit row behind, whether the store refused or was never reached.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ferrolin_editing_keys"), keys) << c.what;
    EXPECT_EQ(count("SELECT COUNT(*) FROM ferrolin_audit_events"), audits) << c.what;
  }
  // The operator's command prints the store's own words.
  EXPECT_EQ(issue(*d, "one more").error().Message(), "persistence: invalid or unavailable editing key");
}

TEST_F(EditingKeyUseCase, RevokesOnlyTheActorsActiveKey) {
  auto d = delegate("user_author", {"content:read"});
  ASSERT_TRUE(d) << d.error().Message();
  auto issued = issue(*d);
  ASSERT_TRUE(issued) << issued.error().Message();
  const std::string id = issued->Key.ID;
  const Actor author{.OrganizationID = kHome, .UserID = "user_author"};
  const Actor owner{.OrganizationID = kHome, .UserID = "user_owner"};

  auto revoke = [&](const Actor& who, std::string_view keyID) {
    return Revoke(kCtx, *state_->AppStore, who, keyID, "Editing key revoked", clock_, random_);
  };
  // Even the owner of the same organization cannot revoke the author's key.
  auto byOwner = revoke(owner, id);
  ASSERT_FALSE(byOwner);
  EXPECT_TRUE(byOwner.error().Is(ErrUnavailable)) << byOwner.error().Message();

  // Advancing the clock makes the revocation time differ from the issue time, so the check below
  // proves revoked_at comes from the revocation.
  clock_.Advance(1min);
  ASSERT_TRUE(revoke(author, id));
  // A second revocation finds no active key and is refused.
  auto again = revoke(author, id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrUnavailable)) << again.error().Message();

  // revoked_at is stored as Unix seconds.
  EXPECT_EQ(db_->one<std::int64_t>("SELECT revoked_at FROM ferrolin_editing_keys WHERE id=?", id).value_or(0),
            base::timefmt::UnixSeconds(clock_.Now()));
  // Only the one successful revocation wrote an audit event; the two refused ones wrote none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ferrolin_audit_events WHERE action='editing-key.revoke' AND "
                  "resource_type='editing-key' AND summary='Editing key revoked'"),
            1);
}

}  // namespace
}  // namespace tavermoss::editingkeys
