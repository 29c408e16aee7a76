// The identity audit log. Every writer checks its event with validAuditEvent (and its own
// conditions: action tag, actor and resource of the change) before its transaction begins,
// and writes it with appendAudit inside that transaction, after the change's statements,
// so the event and the change commit or roll back together.
#pragma once

#include "base/error/error.h"
#include "base/sqlite/sqlite.h"
#include "web/auth/auth.h"

namespace tavermoss::authsqlite {

// True when the event is well formed: opaque ID, empty or opaque actor, safe action and
// resource-type names, a resource ID of 1 to 256 bytes, a request ID of at most 128 and a
// summary of at most 1024 bytes (each single-line text), and a set time.
bool validAuditEvent(const auth::AuditEvent& event);

// Writes one identity audit row through the open transaction. An empty actor is stored as
// NULL (no signed-in actor); an empty request ID as the empty text. Checks nothing itself
// and returns the statement's error unchanged.
base::Result<void> appendAudit(base::sqlite::Tx& tx, const auth::AuditEvent& event);

}  // namespace tavermoss::authsqlite
