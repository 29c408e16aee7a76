/*
 * Checks identity audit events field by field and writes one as a row in the caller's open
 * transaction.
 */
#include "web/authsqlite/audit.h"

#include "web/authsqlite/checks.h"

namespace tavermoss::authsqlite {

bool validAuditEvent(const auth::AuditEvent& event) {
  // The third argument to text decides whether empty is accepted: ResourceID must be non-empty,
  // while RequestID and Summary may be empty, as the tests confirm.
  return opaqueID(event.ID) && (event.ActorUserID.empty() || opaqueID(event.ActorUserID)) && safeName(event.Action) &&
         safeName(event.ResourceType) && text(event.ResourceID, 256, false) && text(event.RequestID, 128, true) &&
         text(event.Summary, 1024, true) && !unset(event.CreatedAt);
}

base::Result<void> appendAudit(base::sqlite::Tx& tx, const auth::AuditEvent& event) {
  // NULLIF turns an empty actor into NULL, and the time is stored as whole Unix seconds.
  return tx.Exec(
      "INSERT INTO qmv_audit_events(id,actor_user_id,action,resource_type,resource_id,request_id,summary,created_at) "
      "VALUES(?,NULLIF(?,''),?,?,?,?,?,?)",
      event.ID, event.ActorUserID, event.Action, event.ResourceType, event.ResourceID, event.RequestID, event.Summary,
      unixSeconds(event.CreatedAt));
}

}  // namespace tavermoss::authsqlite
