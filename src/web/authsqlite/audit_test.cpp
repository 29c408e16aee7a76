/*
 * Tests validAuditEvent one field at a time from a single valid event, and appendAudit inside a
 * real transaction. The appendAudit tests cover NULL storage of an empty actor, second truncation,
 * storage of every field, rollback when the insert fails, and passing through the database's
 * foreign-key error.
 */
#include "web/authsqlite/audit.h"

#include "web/authsqlite/test_support.h"

#include <gtest/gtest.h>

#include <functional>

namespace tavermoss::authsqlite {
namespace {

using testing::At;

// Passes every check, so each case that changes one field tests exactly that field.
auth::AuditEvent validEvent() {
  return auth::AuditEvent{
      .ID = "audit-000000000001",
      .ActorUserID = "user-0001",
      .Action = "auth.passkey.add",
      .ResourceType = "passkey",
      .ResourceID = "credential-id",
      .RequestID = "req-1",
      .Summary = "Passkey added",
      .CreatedAt = At(),
  };
}

TEST(ValidAuditEvent, EachFieldIsChecked) {
  struct Case {
    const char* name;
    std::function<void(auth::AuditEvent&)> change;
    bool want;
  };
  // Boundary pairs sit one byte apart: 256 and 257 for the resource ID, 1024 and 1025 for the
  // summary; 129 is one over the request ID limit.
  const std::vector<Case> cases = {
      {"valid", [](auth::AuditEvent&) {}, true},
      {"short id", [](auth::AuditEvent& e) { e.ID = "audit-1"; }, false},
      {"empty actor", [](auth::AuditEvent& e) { e.ActorUserID = ""; }, true},
      {"malformed actor", [](auth::AuditEvent& e) { e.ActorUserID = "user 0001"; }, false},
      {"upper-case action", [](auth::AuditEvent& e) { e.Action = "Auth.passkey.add"; }, false},
      {"empty resource type", [](auth::AuditEvent& e) { e.ResourceType = ""; }, false},
      {"empty resource id", [](auth::AuditEvent& e) { e.ResourceID = ""; }, false},
      {"resource id of 256 bytes", [](auth::AuditEvent& e) { e.ResourceID = std::string(256, 'r'); }, true},
      {"resource id of 257 bytes", [](auth::AuditEvent& e) { e.ResourceID = std::string(257, 'r'); }, false},
      {"empty request id", [](auth::AuditEvent& e) { e.RequestID = ""; }, true},
      {"request id of 129 bytes", [](auth::AuditEvent& e) { e.RequestID = std::string(129, 'q'); }, false},
      {"empty summary", [](auth::AuditEvent& e) { e.Summary = ""; }, true},
      {"summary of 1024 bytes", [](auth::AuditEvent& e) { e.Summary = std::string(1024, 's'); }, true},
      {"summary of 1025 bytes", [](auth::AuditEvent& e) { e.Summary = std::string(1025, 's'); }, false},
      {"summary with a line feed", [](auth::AuditEvent& e) { e.Summary = "two\nlines"; }, false},
      {"unset time", [](auth::AuditEvent& e) { e.CreatedAt = {}; }, false},
  };
  for (const auto& c : cases) {
    auth::AuditEvent e = validEvent();
    c.change(e);
    EXPECT_EQ(validAuditEvent(e), c.want) << c.name;
  }
}

class AppendAuditTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The default user supplies the display name Alice that the rollback tests expect back, and
    // the actor ID that the foreign key accepts.
    insertUser({});
  }

  // A change and its audit row in one transaction, as every writer of the store does it.
  base::Result<void> renameWithAudit(const auth::AuditEvent& event) {
    // The update runs before the audit insert, so a failed insert must roll back a change that has
    // already been made.
    return store_->Pool().WithTransaction(ctx_, base::sqlite::Begin::Deferred,
                                          [&](base::sqlite::Tx& tx) -> base::Result<void> {
                                            TM_TRY(tx.Exec("UPDATE qmv_users SET display_name='Renamed'"));
                                            return appendAudit(tx, event);
                                          });
  }
};

TEST_F(AppendAuditTest, EmptyActorIsNullAndEmptyRequestIDIsEmptyText) {
  auth::AuditEvent e = validEvent();
  e.ActorUserID = "";
  e.RequestID = "";
  // 5.7 seconds is stored as second 5; the fraction is dropped.
  e.CreatedAt = At(5) + std::chrono::milliseconds(700);
  ASSERT_TRUE(renameWithAudit(e));
  EXPECT_EQ(count("SELECT count(*) FROM qmv_audit_events WHERE actor_user_id IS NULL AND request_id=''"), 1);
  EXPECT_EQ(count("SELECT created_at FROM qmv_audit_events"), 1704067205);
}

TEST_F(AppendAuditTest, StoresEveryField) {
  ASSERT_TRUE(renameWithAudit(validEvent()));
  // In SQLite, || with a NULL operand yields NULL, so a non-NULL row also proves the actor was
  // stored as text.
  auto row = one<std::string>(
      "SELECT id||'|'||actor_user_id||'|'||action||'|'||resource_type||'|'||resource_id||'|'||request_id||'|'||"
      "summary FROM qmv_audit_events");
  EXPECT_EQ(row, "audit-000000000001|user-0001|auth.passkey.add|passkey|credential-id|req-1|Passkey added");
}

TEST_F(AppendAuditTest, FailedAuditInsertUndoesTheChange) {
  // The trigger makes every audit insert fail, so the test exercises the rollback path.
  exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON qmv_audit_events BEGIN SELECT RAISE(ABORT,'audit refused'); END");
  auto r = renameWithAudit(validEvent());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::sqlite::HasCode(r.error(), base::sqlite::kConstraintTrigger)) << r.error().Message();
  // The rename was undone with the failed audit insert.
  EXPECT_EQ(one<std::string>("SELECT display_name FROM qmv_users"), "Alice");
  EXPECT_EQ(count("SELECT count(*) FROM qmv_audit_events"), 0);
}

TEST_F(AppendAuditTest, UnknownActorIsTheDatabasesForeignKeyError) {
  auth::AuditEvent e = validEvent();
  // No such user exists; appendAudit does not check, so the foreign-key failure comes straight
  // from the database.
  e.ActorUserID = "user-9999";
  auto r = renameWithAudit(e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::sqlite::HasCode(r.error(), base::sqlite::kConstraintForeignKey)) << r.error().Message();
  EXPECT_EQ(one<std::string>("SELECT display_name FROM qmv_users"), "Alice");
}

}  // namespace
}  // namespace tavermoss::authsqlite
