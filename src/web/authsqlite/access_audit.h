// The organization-scoped access audit log. Every writer checks its event with
// validAccessAudit (plus its own conditions: action tag, organization, actor and resource
// of the change) before its transaction begins, and writes it with appendAccessAudit inside
// that transaction, after the change's statements, so the event and the change commit or
// roll back together.
#pragma once

#include "base/error/error.h"
#include "base/sqlite/sqlite.h"
#include "web/access/access.h"

namespace tavermoss::authsqlite {

// True when the event is well formed: opaque ID, organization and actor (none empty), safe
// action and resource-type names, a resource ID of 1 to 256 bytes, a request ID of at most
// 128 and a summary of at most 1024 bytes (each single-line text), and a set time.
bool validAccessAudit(const access::AuditEvent& event);

// Writes one access audit row through the open transaction. An empty request ID is stored
// as NULL. Checks nothing itself and returns the statement's error unchanged.
base::Result<void> appendAccessAudit(base::sqlite::Tx& tx, const access::AuditEvent& event);

}  // namespace tavermoss::authsqlite
