// The invitation half of OrganizationsRepository: an acting member invites an e-mail
// address, optionally with one direct role and teams; the invited person, signed in with
// an account of that address, accepts with the secret that travelled to them; members list
// and revoke invitations. Only the secret's SHA-256 is stored. Rows are never deleted here.
#include "web/authsqlite/organizations_repository.h"

#include "base/json/json.h"
#include "web/authsqlite/checks.h"
#include "web/authsqlite/organizations_rules.h"

#include <optional>
#include <set>
#include <tuple>

namespace tavermoss::authsqlite {

namespace {

using base::sqlite::Conn;
using base::sqlite::Tx;

// Email is checked against this bound before normalization, in bytes, so 317 letters plus "@b.c"
// (321 bytes) is refused.
constexpr std::size_t kMaxEmailBytes = 320;
// Invitations passes limit straight to SQL LIMIT, so this caps how many rows one call decodes; the
// limit 0 and the limit 1001 are both refused.
constexpr int kMaxInvitationListLimit = 1000;

// At most 16 identifiers, none twice; an empty list passes.
bool validInvitationTeamIDs(const std::vector<std::string>& ids) {
  // The count is checked before any element, so a 17-entry list is refused without looking at its
  // contents.
  if (ids.size() > organizations::kMaxInvitationTeams) return false;
  // The set holds views into ids, which outlives it; insert().second is false on a repeat, so
  // {"team-aaaaaa","team-aaaaaa"} fails at its second element.
  std::set<std::string_view> seen;
  for (const auto& id : ids) {
    if (!opaqueID(id) || !seen.insert(id).second) return false;
  }
  return true;
}

// The stored form of a team list: a JSON array of strings in the caller's order, or the
// literal null when there is none.
base::Result<std::string> encodeTeamIDs(const std::vector<std::string>& ids) {
  // An empty list is written as the literal null, never as [], so reading the column back as text
  // shows null.
  if (ids.empty()) return std::string("null");
  base::json::Writer w;
  // The strings are written in vector order and nothing sorts them, so
  // {"team-bbbbbb","team-aaaaaa"} is stored and read back in that order.
  w.StringList(ids);
  return w.Take();
}

// A stored team list: null, an empty array (the column's default) or an array of strings,
// which must then pass validInvitationTeamIDs. nullopt for anything else.
std::optional<std::vector<std::string>> decodeTeamIDs(std::string_view stored) {
  // Text that does not parse as one JSON document yields nullopt here.
  auto doc = base::json::Parse(stored);
  if (!doc) return std::nullopt;
  const boost::json::value& root = doc->Root();
  std::vector<std::string> ids;
  // null decodes to an empty list; an empty array skips the loop below and also ends empty.
  if (root.is_null()) return ids;
  if (!root.is_array()) return std::nullopt;
  for (const auto& item : root.as_array()) {
    // A single non-string element, such as a number, rejects the whole list instead of being
    // skipped.
    if (!item.is_string()) return std::nullopt;
    ids.emplace_back(item.as_string().data(), item.as_string().size());
  }
  // A stored list is held to the same rules as on creation, so a duplicate or malformed ID in the
  // column makes the row unreadable.
  if (!validInvitationTeamIDs(ids)) return std::nullopt;
  return ids;
}

// Each listed team must be an active team of the organization, else ErrTeamNotFound.
base::Result<void> validateInvitationTeams(Tx& tx, std::string_view organizationID,
                                           const std::vector<std::string>& teamIDs) {
  for (const auto& team : teamIDs) {
    // One COUNT query per team. The id and organization_id conditions together make a team of
    // another organization count 0, just like a missing or archived one.
    auto n = TM_TRY(tx.QueryRow<std::int64_t>(
        "SELECT COUNT(*) FROM qmv_teams WHERE id=? AND organization_id=? AND status='active'", team, organizationID));
    // value_or(0) treats a missing row as zero. The loop stops at the first team without exactly
    // one match, whatever earlier teams passed.
    if (n.value_or(0) != 1) return base::Error(organizations::ErrTeamNotFound);
  }
  return base::Ok();
}

// All of CreateInvitation's checks that need no database. An empty DirectRole or ownerRole skips
// safeName. The expiry is compared after truncation to seconds, so an ExpiresAt half a second
// after CreatedAt gives the same second and is refused.
bool validInvitation(const organizations::Invitation& inv, std::string_view ownerRole,
                     const organizations::AuditEvent& event) {
  return opaqueID(inv.ID) && opaqueID(inv.OrganizationID) && opaqueID(inv.InvitedByUserID) && !zeroDigest(inv.Digest) &&
         text(inv.Email, kMaxEmailBytes, false) && (inv.DirectRole.empty() || safeName(inv.DirectRole)) &&
         (ownerRole.empty() || safeName(ownerRole)) && validInvitationTeamIDs(inv.TeamIDs) && !unset(inv.CreatedAt) &&
         // In stored seconds: an expiry in the creation second would never be open.
         unixSeconds(inv.ExpiresAt) > unixSeconds(inv.CreatedAt) && unset(inv.UsedAt) && unset(inv.RevokedAt) &&
         validOrganizationAudit(inv.OrganizationID, event);
}

}  // namespace

base::Result<void> OrganizationsRepository::CreateInvitation(const base::Context& ctx,
                                                             const organizations::Invitation& invitation,
                                                             std::string_view ownerRole,
                                                             const organizations::AuditEvent& event) {
  // Every check above fails with this one generic error before a connection is taken, so no
  // statement runs and no audit row is written.
  if (!validInvitation(invitation, ownerRole, event)) return base::NewError("authsqlite: invalid invitation");
  // The team list is encoded before the transaction opens, so an encoding error also writes
  // nothing.
  const std::string teams = TM_TRY(encodeTeamIDs(invitation.TeamIDs));
  // The address was validated in the form given, but only the normalized form is stored;
  // acceptance compares it for equality with the user's normalized address.
  const std::string email = normalize(invitation.Email);
  const std::string& org = invitation.OrganizationID;
  const std::string& inviter = invitation.InvitedByUserID;
  // True only when an owner role is configured and this invitation grants exactly that role; the
  // owner check in the transaction runs only then.
  const bool grantsOwner = !ownerRole.empty() && invitation.DirectRole == ownerRole;

  // Any error returned from the lambda ends the transaction without its writes; the audit-failure
  // test relies on this for all three writing operations.
  return store_.Pool().WithTransaction(ctx, base::sqlite::Begin::Deferred, [&](Tx& tx) -> base::Result<void> {
    // Runs first, with the creation time and the access-manage permission; an error from it
    // returns before anything is written.
    TM_TRY(lockActiveMembershipActor(tx, org, inviter, store_.AccessManagePermission(), invitation.CreatedAt));
    // Granting the owner role needs an inviter who holds it directly; another role, or none, needs
    // only the permission checked above.
    if (grantsOwner && !TM_TRY(hasDirectOwnerRole(tx, org, inviter, ownerRole))) {
      return base::Error(organizations::ErrOwnerAuthorityRequired);
    }
    // Runs after the actor and owner checks, so an owner-rule refusal is reported before any team
    // error.
    TM_TRY(validateInvitationTeams(tx, org, invitation.TeamIDs));
    // The row exists only while the inviter's membership and the organization are active.
    TM_TRY(tx.Exec(
        "INSERT INTO qmv_organization_invitations(token_hash,organization_id,email_normalized,invited_by_user_id,"
        "created_at,expires_at,id,direct_role,team_ids_json) "
        "SELECT ?,m.organization_id,?,m.user_id,?,?,?,?,? FROM qmv_organization_memberships m "
        "JOIN qmv_organizations o ON o.id=m.organization_id AND o.status='active' "
        "WHERE m.organization_id=? AND m.user_id=? AND m.status='active'",
        invitation.Digest, email, unixSeconds(invitation.CreatedAt), unixSeconds(invitation.ExpiresAt), invitation.ID,
        invitation.DirectRole, base::sqlite::Blob(std::string_view(teams)), org, inviter));
    // The INSERT ... SELECT yields no row when the inviter's membership or the organization is not
    // active, and that zero-row case becomes ErrMembershipNotFound. A duplicate token_hash instead
    // fails the Exec above with the database's constraint error, which is passed on unchanged.
    if (tx.Changes() != 1) return base::Error(organizations::ErrMembershipNotFound);
    // The audit row is written in the same transaction; if it fails, the invitation insert is not
    // kept.
    return appendOrganizationAudit(tx, event);
  });
}

base::Result<organizations::Invitation> OrganizationsRepository::InvitationByDigest(const base::Context& ctx,
                                                                                    const organizations::Digest& digest,
                                                                                    base::Time now) {
  // A zero digest or an unset time returns not-found without a query, the same answer as an
  // unknown digest.
  if (zeroDigest(digest) || unset(now)) return base::Error(organizations::ErrInvitationNotFound);
  return store_.Pool().WithConn(ctx, [&](Conn& conn) -> base::Result<organizations::Invitation> {
    // Only rows neither used nor revoked, whose expiry second is strictly after now's whole
    // second, match. With an expiry of At(3600), At(3599) finds the row, but At(3600) and
    // At(3600)+999 ms (both 3600 after truncation) do not.
    auto row = TM_TRY((conn.QueryRow<std::string, std::string, std::string, std::string, std::string, std::string,
                                     std::int64_t, std::int64_t>(
        "SELECT id,organization_id,email_normalized,invited_by_user_id,direct_role,team_ids_json,created_at,"
        "expires_at FROM qmv_organization_invitations WHERE token_hash=? AND used_at IS NULL AND revoked_at IS NULL "
        "AND expires_at>?",
        digest, unixSeconds(now))));
    if (!row) return base::Error(organizations::ErrInvitationNotFound);
    // The bindings name the eight columns in SELECT order; the strings are moved into the result
    // below.
    auto& [id, org, email, inviter, role, teamsJSON, created, expires] = *row;
    auto teams = decodeTeamIDs(teamsJSON);
    // An unreadable stored team list is reported as not-found, the same as an unknown digest;
    // Invitations reports the same row as an invalid stored invitation.
    if (!teams) return base::Error(organizations::ErrInvitationNotFound);
    // The caller's digest is echoed back. UsedAt and RevokedAt stay unset because the query
    // matches only open rows.
    return organizations::Invitation{
        .ID = std::move(id),
        .Digest = digest,
        .OrganizationID = std::move(org),
        .Email = std::move(email),
        .InvitedByUserID = std::move(inviter),
        .DirectRole = std::move(role),
        .TeamIDs = std::move(*teams),
        .CreatedAt = TM_TRY(timeFromUnix(created)),
        .ExpiresAt = TM_TRY(timeFromUnix(expires)),
        .UsedAt = {},
        .RevokedAt = {},
    };
  });
}

base::Result<void> OrganizationsRepository::AcceptInvitation(const base::Context& ctx,
                                                             const organizations::Digest& digest,
                                                             std::string_view userID, base::Time now,
                                                             const organizations::AuditEvent& event) {
  // Malformed requests get the same not-found as the refusals inside the transaction, so the
  // caller cannot tell which condition failed.
  if (zeroDigest(digest) || !opaqueID(userID) || unset(now) || !validOrganizationAudit(event.OrganizationID, event)) {
    return base::Error(organizations::ErrInvitationNotFound);
  }
  // One whole-second value serves as the use time, the expiry comparison, both join times and the
  // grant time.
  const std::int64_t at = unixSeconds(now);
  return store_.Pool().WithTransaction(ctx, base::sqlite::Begin::Deferred, [&](Tx& tx) -> base::Result<void> {
    // Claim the open invitation for this user's address in an active organization. The
    // claim is the transaction's first statement and a write, so a concurrent acceptance
    // of the same invitation waits here and then matches nothing. Both addresses are
    // stored normalized, so equality is the comparison.
    auto claimed = TM_TRY((tx.QueryRow<std::string, std::string, std::string, std::string, std::string>(
        "UPDATE qmv_organization_invitations AS i SET used_at=?1 "
        "WHERE i.token_hash=?2 AND i.used_at IS NULL AND i.revoked_at IS NULL AND i.expires_at>?1 "
        "AND EXISTS(SELECT 1 FROM qmv_users u WHERE u.id=?3 AND u.email_normalized=i.email_normalized) "
        "AND EXISTS(SELECT 1 FROM qmv_organizations o WHERE o.id=i.organization_id AND o.status='active') "
        "RETURNING id,organization_id,direct_role,team_ids_json,invited_by_user_id",
        at, digest, userID)));
    // No row when the digest is unknown, when the invitation is used, revoked or expired, when the
    // user is missing or has another stored address, or when the organization is not active.
    if (!claimed) return base::Error(organizations::ErrInvitationNotFound);
    const auto& [id, org, role, teamsJSON, inviter] = *claimed;
    // Checked only after the claim. Returning the error ends the transaction without its writes,
    // so the invitation stays open; the refusal test confirms that the used count is unchanged.
    if (org != event.OrganizationID) return base::Error(organizations::ErrInvitationNotFound);

    // A new membership joins now; an existing one, suspended or not, becomes active and
    // keeps its join time.
    TM_TRY(tx.Exec(
        "INSERT INTO qmv_organization_memberships(organization_id,user_id,status,joined_at) VALUES(?,?,'active',?) "
        "ON CONFLICT(organization_id,user_id) DO UPDATE SET status='active'",
        org, userID, at));

    // The team list is decoded only after the claim and the membership upsert. If it is
    // unreadable, those writes are dropped together with the transaction.
    auto teams = decodeTeamIDs(teamsJSON);
    if (!teams) return base::Error(organizations::ErrInvitationNotFound);
    // Teams are checked again against their current state, since one may have been archived or
    // removed after the invitation was created.
    auto teamsFit = validateInvitationTeams(tx, org, *teams);
    if (!teamsFit) {
      // A team archived or gone since the invitation was made: the invitation no longer
      // fits. A database failure stays what it is.
      if (teamsFit.error().Is(organizations::ErrTeamNotFound)) return base::Error(organizations::ErrInvitationNotFound);
      return teamsFit.error();
    }
    // Each listed team adds a membership joined at the acceptance second; an existing team
    // membership keeps its row and join time because of DO NOTHING.
    for (const auto& team : *teams) {
      TM_TRY(
          tx.Exec("INSERT INTO qmv_team_members(team_id,user_id,joined_at) VALUES(?,?,?) "
                  "ON CONFLICT(team_id,user_id) DO NOTHING",
                  team, userID, at));
    }

    // An empty stored role grants nothing and skips the binding.
    if (!role.empty()) {
      // A stored role that fails safeName, such as "Bad Role" written into the row, is refused as
      // not-found and never inserted.
      if (!safeName(role)) return base::Error(organizations::ErrInvitationNotFound);
      // Only a role of the stored policy can be granted; existing bindings stay as they are.
      TM_TRY(
          tx.Exec("INSERT INTO qmv_access_bindings(id,organization_id,subject_kind,subject_id,role_name,project_id,"
                  "environment_id,service_id,granted_by_user_id,granted_at) "
                  "SELECT ?,?,'user',?,name,NULL,NULL,NULL,?,? FROM qmv_access_roles WHERE name=?",
                  std::string(organizations::kInvitationBindingPrefix) + id, org, userID, inviter, at, role));
      // Zero rows when no role of that name exists in qmv_access_roles, as with "publisher" in the
      // tests. The binding ID is the prefix plus the invitation ID; for invite-id-0001 the tests
      // expect invite-invite-id-0001.
      if (tx.Changes() != 1) return base::Error(organizations::ErrInvitationNotFound);
    }
    // The audit row comes last. If it fails, the claim, membership, team rows and binding are all
    // dropped, and the caller gets that error rather than not-found.
    return appendOrganizationAudit(tx, event);
  });
}

base::Result<std::vector<organizations::Invitation>> OrganizationsRepository::Invitations(
    const base::Context& ctx, std::string_view organizationID, int limit) {
  // Bad arguments are a generic error here, unlike the not-found that the other operations return.
  if (!opaqueID(organizationID) || limit < 1 || limit > kMaxInvitationListLimit) {
    return base::NewError("authsqlite: invalid invitation query");
  }
  return store_.Pool().WithConn(ctx, [&](Conn& conn) -> base::Result<std::vector<organizations::Invitation>> {
    // Rows in every state come back, newest created_at first, with rowid breaking ties inside one
    // second, so the later of two inserts in the same second comes first. COALESCE turns a missing
    // use or revocation time into 0.
    auto rows = TM_TRY((conn.Query<std::string, std::string, std::string, std::string, std::string, std::int64_t,
                                   std::int64_t, std::int64_t, std::int64_t>(
        "SELECT id,email_normalized,invited_by_user_id,direct_role,team_ids_json,created_at,expires_at,"
        "COALESCE(used_at,0),COALESCE(revoked_at,0) FROM qmv_organization_invitations WHERE organization_id=? "
        "ORDER BY created_at DESC,rowid DESC LIMIT ?",
        organizationID, limit)));
    std::vector<organizations::Invitation> out;
    out.reserve(rows.size());
    for (auto& [id, email, inviter, role, teamsJSON, created, expires, used, revoked] : rows) {
      auto teams = decodeTeamIDs(teamsJSON);
      // One unreadable row fails the whole list with a distinct message instead of being skipped.
      if (!teams) return base::NewError("authsqlite: stored invitation is invalid");
      // Digest is left zero for every row, so the listing does not return stored token hashes.
      organizations::Invitation inv{
          .ID = std::move(id),
          .Digest = {},
          .OrganizationID = std::string(organizationID),
          .Email = std::move(email),
          .InvitedByUserID = std::move(inviter),
          .DirectRole = std::move(role),
          .TeamIDs = std::move(*teams),
          .CreatedAt = TM_TRY(timeFromUnix(created)),
          .ExpiresAt = TM_TRY(timeFromUnix(expires)),
          .UsedAt = {},
          .RevokedAt = {},
      };
      // 0 from COALESCE leaves the time unset; otherwise the seconds convert back, and the listing
      // test reads 1704067300 back as At(100).
      if (used != 0) inv.UsedAt = TM_TRY(timeFromUnix(used));
      if (revoked != 0) inv.RevokedAt = TM_TRY(timeFromUnix(revoked));
      out.push_back(std::move(inv));
    }
    return out;
  });
}

base::Result<void> OrganizationsRepository::RevokeInvitation(const base::Context& ctx, std::string_view organizationID,
                                                             std::string_view invitationID, std::string_view ownerRole,
                                                             base::Time now, const organizations::AuditEvent& event) {
  // Malformed requests, including an unset time, are reported as not-found before any connection
  // is used.
  if (!opaqueID(organizationID) || !opaqueID(invitationID) || (!ownerRole.empty() && !safeName(ownerRole)) ||
      unset(now) || !validOrganizationAudit(organizationID, event)) {
    return base::Error(organizations::ErrInvitationNotFound);
  }
  // The audit event's actor is the user checked for membership and permission, so the event and
  // the check name the same user.
  const std::string& actor = event.ActorUserID;
  return store_.Pool().WithTransaction(ctx, base::sqlite::Begin::Deferred, [&](Tx& tx) -> base::Result<void> {
    // As in creation, the actor check comes first, so a non-member fails here before the
    // invitation is looked up.
    TM_TRY(lockActiveMembershipActor(tx, organizationID, actor, store_.AccessManagePermission(), now));
    // Expired invitations can be revoked too.
    auto role = TM_TRY(tx.QueryRow<std::string>(
        "SELECT direct_role FROM qmv_organization_invitations WHERE organization_id=? AND id=? "
        "AND used_at IS NULL AND revoked_at IS NULL",
        organizationID, invitationID));
    // No row for a missing, used or already revoked invitation, or for one of another
    // organization.
    if (!role) return base::Error(organizations::ErrInvitationNotFound);
    // Only an invitation that grants the owner role needs an actor who holds that role directly;
    // any other needs just the permission checked above.
    if (!ownerRole.empty() && *role == ownerRole && !TM_TRY(hasDirectOwnerRole(tx, organizationID, actor, ownerRole))) {
      return base::Error(organizations::ErrOwnerAuthorityRequired);
    }
    // The open-row conditions are repeated in the UPDATE, so a row that no longer matches changes
    // nothing and is reported as not-found below.
    TM_TRY(
        tx.Exec("UPDATE qmv_organization_invitations SET revoked_at=? WHERE organization_id=? AND id=? "
                "AND used_at IS NULL AND revoked_at IS NULL",
                unixSeconds(now), organizationID, invitationID));
    if (tx.Changes() != 1) return base::Error(organizations::ErrInvitationNotFound);
    // If the audit insert fails, the revocation is dropped with the transaction.
    return appendOrganizationAudit(tx, event);
  });
}

}  // namespace tavermoss::authsqlite
