/*
 * The access audit checks and insert declared in the header: validAccessAudit only inspects
 * fields, and appendAccessAudit issues one INSERT through the caller's transaction.
 */
#include "web/authsqlite/access_audit.h"

#include "web/authsqlite/checks.h"

namespace tavermoss::authsqlite {

bool validAccessAudit(const access::AuditEvent& event) {
  // Stops at the first failing field; the last argument of text says whether that field may be
  // empty.
  return opaqueID(event.ID) && opaqueID(event.OrganizationID) && opaqueID(event.ActorUserID) &&
         safeName(event.Action) && safeName(event.ResourceType) && text(event.ResourceID, 256, false) &&
         text(event.RequestID, 128, true) && text(event.Summary, 1024, true) && !unset(event.CreatedAt);
}

base::Result<void> appendAccessAudit(base::sqlite::Tx& tx, const access::AuditEvent& event) {
  return tx.Exec(
      "INSERT INTO qmv_access_audit_events(id,organization_id,actor_user_id,action,resource_type,resource_id,"
      "request_id,summary,created_at) VALUES(?,?,?,?,?,?,NULLIF(?,''),?,?)",
      event.ID, event.OrganizationID, event.ActorUserID, event.Action, event.ResourceType, event.ResourceID,
      event.RequestID, event.Summary, unixSeconds(event.CreatedAt));
}

}  // namespace tavermoss::authsqlite
