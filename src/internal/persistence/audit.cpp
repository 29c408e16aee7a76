// The application audit log and the rules shared by every record of the store.

#include "internal/persistence/internal.h"

namespace tavermoss::persistence {

namespace {

// Inclusive bounds in bytes: lengthWithin("ab", 1, 2) is true.
bool lengthWithin(std::string_view s, std::size_t lo, std::size_t hi) { return s.size() >= lo && s.size() <= hi; }

}  // namespace

// Accepts 8 to 128 bytes, each an ASCII letter, digit, "_" or "-"; any other byte, including every
// non-ASCII byte, fails.
bool validIdentifier(std::string_view s) {
  if (!lengthWithin(s, 8, 128)) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Requires exactly 64 lower-case hex digits; upper-case "A" to "F" fail.
bool validMediaKey(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The explicit length 3 keeps the NUL among the bytes searched for.
bool singleLine(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos; }

// Every text field must be non-empty, Summary may run to 512 bytes, and CreatedAt must be set.
bool validAudit(const AuditEvent& e) {
  return validIdentifier(e.ID) && validIdentifier(e.OrganizationID) && validIdentifier(e.ActorUserID) &&
         lengthWithin(e.Action, 1, 128) && lengthWithin(e.ResourceType, 1, 64) && lengthWithin(e.ResourceID, 1, 128) &&
         lengthWithin(e.Summary, 1, 512) && !base::timefmt::IsZero(e.CreatedAt);
}

// The bound values follow the column list one for one; created_at is stored as Unix seconds.
base::Result<void> insertAudit(const base::Context& /*ctx*/, base::sqlite::Tx& tx, const AuditEvent& e) {
  return tx.Exec(
      "INSERT INTO ferrolin_audit_events(id, organization_id, actor_user_id, action, resource_type, resource_id, "
      "summary, created_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
      e.ID, e.OrganizationID, e.ActorUserID, e.Action, e.ResourceType, e.ResourceID, e.Summary,
      unixSeconds(e.CreatedAt));
}

template <class Q>
base::Result<std::optional<AuditEvent>> loadAudit(const base::Context& /*ctx*/, Q& q, std::string_view id) {
  auto row = TM_TRY((q.template QueryRow<std::string, std::string, std::string, std::string, std::string, std::string,
                                         std::string, std::int64_t>(
      "SELECT id, organization_id, actor_user_id, action, resource_type, resource_id, summary, created_at "
      "FROM ferrolin_audit_events WHERE id = ?",
      id)));
  // A missing ID gives an empty optional, not an error.
  if (!row) return std::optional<AuditEvent>();
  auto& [eid, org, actor, action, type, resource, summary, created] = *row;
  AuditEvent e{std::move(eid),  std::move(org),      std::move(actor),   std::move(action),
               std::move(type), std::move(resource), std::move(summary), {}};
  // A stored time that columnTime rejects becomes the returned error, and no event comes back.
  e.CreatedAt = TM_TRY(columnTime(created));
  return std::optional<AuditEvent>(std::move(e));
}

// Emitted here for both a connection and a transaction, since the template's body is in this file.
template base::Result<std::optional<AuditEvent>> loadAudit(const base::Context&, base::sqlite::Conn&, std::string_view);
template base::Result<std::optional<AuditEvent>> loadAudit(const base::Context&, base::sqlite::Tx&, std::string_view);

}  // namespace tavermoss::persistence
