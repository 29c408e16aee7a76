// The records of the access policy: who holds which role where (Binding, Scope), what each
// role may do (Policy), emergency grants (BreakGlass), the organization-scoped audit event,
// and the answer of an authorization check (Decision). Plain values; their checks say
// whether a value may be used, never what was wrong with it in detail.
#pragma once

#include "base/clock/clock.h"
#include "base/error/error.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::access {

// Conditions of a role replacement that the identity store decides inside its transaction;
// the access page answers each with its own conflict message.
inline constexpr base::ErrorCode ErrOwnerApprovalRequired{
    "access: a current direct owner must approve owner role changes"};
inline constexpr base::ErrorCode ErrRoleBindingChanged{"access: role binding changed"};
inline constexpr base::ErrorCode ErrRoleUnchanged{"access: role is unchanged"};
inline constexpr base::ErrorCode ErrLastDirectOwner{"access: the last active direct owner must be preserved"};

// Who a binding names.
inline constexpr std::string_view kSubjectUser = "user";
inline constexpr std::string_view kSubjectTeam = "team";

// Where an allowing decision came from.
inline constexpr std::string_view kSourceRole = "role";
inline constexpr std::string_view kSourceBreakGlass = "break_glass";

// The audit action and resource type of a direct-role replacement.
inline constexpr std::string_view kActionRoleReplace = "access.role.replace";
inline constexpr std::string_view kResourceUser = "user";

// An identifier: 8 to 128 ASCII letters, digits, "_" or "-".
bool ValidIdentifier(std::string_view value);
// A role or permission name: a lower-case ASCII letter, then 1 to 127 lower-case ASCII
// letters, digits, ".", "_" or "-".
bool ValidName(std::string_view value);
// Free text of at most maxBytes bytes: valid UTF-8 without NUL, CR or LF; empty only when
// optional.
bool ValidBoundedText(std::string_view value, std::size_t maxBytes, bool optional);

// Where a permission is asked for, or where a binding applies. Empty project, environment
// and service make an organization-level scope.
struct Scope {
  std::string OrganizationID;
  std::string ProjectID;
  std::string EnvironmentID;
  std::string ServiceID;

  // Well-formed identifiers, and an environment only under a project, a service only under
  // an environment.
  base::Result<void> Validate() const;
  // True when a binding with this scope applies at the requested scope: the same
  // organization, and at each level this scope is either open (empty) or the same value.
  // Each level is judged by itself.
  bool Contains(const Scope& requested) const;
  // True when only the organization is named.
  bool OrganizationLevel() const { return ProjectID.empty() && EnvironmentID.empty() && ServiceID.empty(); }

  friend bool operator==(const Scope&, const Scope&) = default;
};

// A role granted to a user or a team at a scope. A direct organization role of a member is
// a binding of kind "user" whose scope names only the organization.
struct Binding {
  std::string ID;
  std::string SubjectKind;  // kSubjectUser or kSubjectTeam
  std::string SubjectID;
  std::string Role;
  access::Scope Scope;
  std::string GrantedBy;
  base::Time GrantedAt{};

  friend bool operator==(const Binding&, const Binding&) = default;
};

// The roles of an organization, its permissions, and the permissions each role grants.
struct Policy {
  std::map<std::string, std::string, std::less<>> Roles;                // name -> description
  std::map<std::string, std::string, std::less<>> Permissions;          // name -> description
  std::map<std::string, std::vector<std::string>, std::less<>> Grants;  // role -> permissions

  // Sizes, names, descriptions, and every grant naming a listed role and listed
  // permissions. With several flaws in one map, which one is reported is unspecified.
  base::Result<void> Validate() const;

  friend bool operator==(const Policy&, const Policy&) = default;
};

// An emergency grant of one permission to one user in one organization until it expires.
// This system only reads them.
struct BreakGlass {
  std::string ID;
  std::string OrganizationID;
  std::string UserID;
  std::string Permission;
  std::string Reason;
  base::Time CreatedAt{};
  base::Time ExpiresAt{};

  friend bool operator==(const BreakGlass&, const BreakGlass&) = default;
};

// One record of the organization-scoped access audit log, written by the store in the
// transaction of the change it describes.
struct AuditEvent {
  std::string ID;
  std::string OrganizationID;
  std::string ActorUserID;
  std::string Action;
  std::string ResourceType;
  std::string ResourceID;
  std::string RequestID;  // may be empty
  std::string Summary;
  base::Time CreatedAt{};

  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

// The answer of Authorize. Callers act on Allowed alone.
struct Decision {
  bool Allowed = false;
  std::string Source;  // kSourceRole, kSourceBreakGlass, or empty when denied
  std::string Role;    // the granting binding's role when Source is kSourceRole

  friend bool operator==(const Decision&, const Decision&) = default;
};

// A request to replace a member's direct organization role.
struct RoleReplacement {
  std::string OrganizationID;
  std::string UserID;  // the member whose direct role changes
  std::string Role;    // the new role
  std::string ActorUserID;
  std::string RequestID;  // may be empty
  // The member's current direct bindings as the actor saw them, in any order; empty when
  // the member holds no direct role yet.
  std::vector<std::string> ExpectedBindingIDs;
};

}  // namespace tavermoss::access
