// The building blocks of every organization-scoped write of the identity store: the early
// write lock that also proves the acting member, the owner rules, the check of an
// organization record, and the organization audit rows.
//
// Terms, for an owner role R that the calling service passes (the store assumes no name):
//  - a direct binding of user U with role R in organization O is an unrevoked binding of
//    kind "user" for U with role R in O and no project, environment or service; team
//    bindings and narrower scopes never count;
//  - a direct owner of O holds a direct binding of R in O, whatever the state of their
//    membership or account;
//  - an active direct owner's membership in O and account are active too.
#pragma once

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/sqlite/sqlite.h"
#include "web/organizations/organizations.h"

#include <string_view>

namespace tavermoss::authsqlite {

// How the statement that opens an access change judged its actor.
enum class ActorLock {
  Held,             // the actor qualifies; the write lock is held
  NotActiveMember,  // no active membership of an active organization, or no active account
  LacksAuthority,   // an active member who does not hold the permission now
};

// The first statement of every role, membership and invitation change: a no-op update of
// the actor's membership row that touches it only while the membership is active, the
// organization is active, the actor's account is active and fully registered, and the
// actor holds permission (the store's Options::AccessManagePermission) at `now` exactly as
// the access service grants it:
// through an unrevoked organization-level binding of the actor, or of an active team of
// the organization the actor belongs to, whose role the stored policy grants it, or
// through an unexpired break-glass grant. The staff pages check the same permission before
// they ask for the change; proving it again in the locking statement means an actor who is
// demoted or removed in between cannot commit the change.
//
// Being a write, the statement takes the database's single write lock at once although the
// transaction began deferred, whether or not it touches the row, so every later read of
// the transaction, the answer to which proof failed included, sees state that no other
// writer can change before the commit.
base::Result<ActorLock> lockAuthorizedActor(base::sqlite::Tx& tx, std::string_view organizationID,
                                            std::string_view actorUserID, std::string_view permission, base::Time now);

// lockAuthorizedActor for the organization operations: an actor who is not an active
// member is organizations::ErrMembershipNotFound, one without the permission
// organizations::ErrOwnerAuthorityRequired (the authority the staff pages checked changed).
base::Result<void> lockActiveMembershipActor(base::sqlite::Tx& tx, std::string_view organizationID,
                                             std::string_view actorUserID, std::string_view permission, base::Time now);

// Whether the user is an active member of the active organization with an active, fully
// registered account.
base::Result<bool> activeMember(base::sqlite::Tx& tx, std::string_view organizationID, std::string_view userID);

// The stored status of the membership: ErrMembershipNotFound without a row, and
// "authsqlite: stored membership status is invalid" for a value that is neither "active"
// nor "suspended".
base::Result<std::string> membershipStatus(base::sqlite::Tx& tx, std::string_view organizationID,
                                           std::string_view userID);

// Whether the user is a direct owner of the organization.
base::Result<bool> hasDirectOwnerRole(base::sqlite::Tx& tx, std::string_view organizationID, std::string_view userID,
                                      std::string_view ownerRole);

// Passes when the target is not a direct owner; otherwise the actor must be one too, else
// organizations::ErrOwnerAuthorityRequired. The actor's membership and account are the
// early lock's business.
base::Result<void> requireOwnerAuthorityForOwnerTarget(base::sqlite::Tx& tx, std::string_view organizationID,
                                                       std::string_view actorUserID, std::string_view targetUserID,
                                                       std::string_view ownerRole);

// Passes when the target is not a direct owner; otherwise at least one other active direct
// owner must remain, else organizations::ErrLastOwner. A user with several owner bindings
// counts once; the target's own state does not matter.
base::Result<void> protectLastOwner(base::sqlite::Tx& tx, std::string_view organizationID,
                                    std::string_view targetUserID, std::string_view ownerRole);

// An organization record fit to be created: identifier, slug, single-line name of at most
// 128 bytes, "active" or "archived", a positive revision and both times set.
bool validOrganization(const organizations::Organization& org);

// An event fit for organization O: identifiers for the event, O (equal to the event's) and
// the actor; action, resource type and resource ID of 1 to 128 bytes, a request ID of at
// most 128 and a summary of 1 to 512 bytes, each single-line text; and a set time.
bool validOrganizationAudit(std::string_view organizationID, const organizations::AuditEvent& event);

// Writes one row of the organization-scoped audit log through the open transaction (an
// empty request ID as NULL). Checks nothing itself and returns the statement's error.
base::Result<void> appendOrganizationAudit(base::sqlite::Tx& tx, const organizations::AuditEvent& event);

}  // namespace tavermoss::authsqlite
