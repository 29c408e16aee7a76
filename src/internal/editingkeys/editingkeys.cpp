/*
 * Turns a checked delegation into a stored editing key, and revokes a key, building each audit
 * event here and handing it to the store together with the change. Delegate asks the access
 * service about every requested scope and only then builds the Delegation that Issue requires.
 * Issue and Revoke draw their identifiers from the random source before calling the store, so a
 * failed draw stops them before anything is written. A store refusal is renamed to ErrUnavailable
 * and keeps the store's message; every other error passes through unchanged.
 */
#include "internal/editingkeys/editingkeys.h"

#include "internal/persistence/store.h"
#include "internal/policy/policy.h"
#include "web/access/service.h"

#include <utility>

namespace tavermoss::editingkeys {
namespace {

// The store's refusal under this package's identity, saying what the store said.
base::Error unavailable(const base::Error& refused) {
  // Only the store's editing-key refusal is renamed. A database failure is returned as it is, so a
  // caller can tell a refusal apart from an internal failure.
  if (!refused.Is(persistence::ErrEditingKeyUnavailable)) return refused;
  return base::Error::WithCode(ErrUnavailable, refused.Message());
}

// Every editing-key event is filed under resource type "editing-key", with the key identifier as
// the resource. The summary is stored exactly as given.
persistence::AuditEvent keyAudit(std::string id, const Actor& actor, std::string_view action, std::string keyID,
                                 std::string_view summary, base::Time at) {
  return persistence::AuditEvent{.ID = std::move(id),
                                 .OrganizationID = actor.OrganizationID,
                                 .ActorUserID = actor.UserID,
                                 .Action = std::string(action),
                                 .ResourceType = "editing-key",
                                 .ResourceID = std::move(keyID),
                                 .Summary = std::string(summary),
                                 .CreatedAt = at};
}

}  // namespace

base::Result<Delegation> Delegate(const base::Context& ctx, const access::Service& access, Actor actor,
                                  std::vector<std::string> scopes) {
  // Each scope is checked against the whole organization, with no project, environment or service.
  const access::Scope where{
      .OrganizationID = actor.OrganizationID, .ProjectID = {}, .EnvironmentID = {}, .ServiceID = {}};
  // The loop stops at the first denied scope. An empty list asks nothing and yields a delegation
  // with no scopes.
  for (const std::string& scope : scopes) {
    const access::Decision decision =
        TM_TRY(access.Authorize(ctx, actor.UserID, policy::AutomationScopePermission(scope), where));
    if (!decision.Allowed) return base::Error(ErrForbidden);
  }
  return Delegation(std::move(actor), std::move(scopes));
}

base::Result<Issued> Issue(const base::Context& ctx, persistence::Store& store, const Delegation& delegation,
                           const IssueRequest& request, const base::Clock& clock, base::Random& random) {
  const Actor& actor = delegation.actor();
  // Both identifiers are drawn before the store is touched, so a failure of either draw writes
  // nothing.
  std::string keyID = TM_TRY(base::OpaqueID(random, "key_"));
  std::string auditID = TM_TRY(base::OpaqueID(random, "audit_"));
  // One clock reading serves the creation time, the expiry and the audit event, so ExpiresAt is
  // exactly CreatedAt plus Lifetime (24h in the tests).
  const base::Time now = clock.Now();
  Issued issued{.Key = {.ID = keyID,
                        .OrganizationID = actor.OrganizationID,
                        .UserID = actor.UserID,
                        .Label = request.Label,
                        .Scopes = delegation.scopes(),
                        .CreatedAt = now,
                        .ExpiresAt = now + request.Lifetime,
                        .RevokedAt = {}},
                .Token = {}};
  auto token = store.IssueEditingKey(
      ctx, issued.Key, keyAudit(std::move(auditID), actor, "editing-key.issue", keyID, request.AuditSummary, now));
  if (!token) return unavailable(token.error());
  issued.Token = std::move(*token);
  return issued;
}

base::Result<void> Revoke(const base::Context& ctx, persistence::Store& store, const Actor& actor,
                          std::string_view keyID, std::string_view summary, const base::Clock& clock,
                          base::Random& random) {
  std::string auditID = TM_TRY(base::OpaqueID(random, "audit_"));
  // The store gets the actor's organization and user along with keyID. The tests show that another
  // member's key, or a key already revoked, comes back as ErrUnavailable.
  auto revoked = store.RevokeEditingKey(
      ctx, actor.OrganizationID, actor.UserID, keyID,
      keyAudit(std::move(auditID), actor, "editing-key.revoke", std::string(keyID), summary, clock.Now()));
  if (!revoked) return unavailable(revoked.error());
  return base::Ok();
}

}  // namespace tavermoss::editingkeys
