// The commerce audit log's rule and row.

#include "web/commerce/sqlite/internal.h"

#include "base/text/text.h"

#include <algorithm>

namespace tavermoss::commerce::sqlite {

namespace {

// "^[A-Za-z0-9_-]{8,128}$": narrower than a record identifier (no "." or ":").
bool auditIdentifier(std::string_view s) {
  // Needs 8 to 128 bytes of ASCII letters, digits, "_" and "-"; "." and ":", which identifier
  // accepts, fail here.
  if (s.size() < 8 || s.size() > 128) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

// Unlike bounded, this requires a single line and never allows blank text.
bool boundedAudit(std::string_view s, std::size_t limit) {
  return s.size() <= limit && base::text::ValidUTF8(s) && base::text::IsSingleLine(s) &&
         !base::text::TrimSpace(s).empty();
}

// The resource type and ID must equal those the operation passes in, so an event cannot be filed
// under another record; CreatedAt must differ from the default time.
bool validAudit(std::string_view resourceType, std::string_view resourceID, const AuditEvent& e) {
  return auditIdentifier(e.ID) && auditIdentifier(e.OrganizationID) && auditIdentifier(e.ActorUserID) &&
         e.ResourceType == resourceType && e.ResourceID == resourceID && boundedAudit(e.Action, 128) &&
         boundedAudit(e.Summary, 512) && e.CreatedAt != base::Time{};
}

// The eight values bind in the statement's column order, with CreatedAt stored through
// unixSeconds.
base::Result<void> insertAudit(Tx& tx, const AuditEvent& e) {
  return tx.Exec(
      "INSERT INTO commerce_audit_events(id,organization_id,actor_user_id,action,resource_type,resource_id,summary,"
      "created_at) VALUES(?,?,?,?,?,?,?,?)",
      e.ID, e.OrganizationID, e.ActorUserID, e.Action, e.ResourceType, e.ResourceID, e.Summary,
      unixSeconds(e.CreatedAt));
}

}  // namespace tavermoss::commerce::sqlite
