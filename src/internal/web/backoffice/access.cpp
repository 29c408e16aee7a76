// The access management page and its passkey-approved changes: a member's direct role,
// the membership lifecycle, and owner-assisted account recovery.
//
// Every change is a begin and a finish call. Begin validates the change, checks the owner
// boundary and starts an approval over a binding document that names the change exactly;
// finish rebuilds that document from its own body, so only the change the person approved
// can go through, checks the boundary before and after the authenticator step, and makes
// the change in one transaction of the identity store, which guards it once more against
// the state the page showed.
#include "internal/web/backoffice/access.h"

#include "base/text/text.h"
#include "internal/policy/policy.h"
#include "internal/site/access_admin.h"
#include "internal/web/approval.h"
#include "internal/web/backoffice/access_rules.h"
#include "internal/web/backoffice/back_office.h"
#include "web/access/access.h"
#include "web/auth/context.h"
#include "web/authhttp/cookie.h"
#include "web/authhttp/csrf.h"
#include "web/authrecovery/authrecovery.h"
#include "web/authwebauthn/service.h"
#include "web/organizations/organizations.h"
#include "web/requestmeta/requestmeta.h"
#include "web/websec/origin.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

namespace tavermoss::web::backoffice {
namespace {

// The CSRF purpose of the page's token (see accessAdminView) and of the default change guard, so a
// token minted for another purpose fails the change calls.
constexpr std::string_view kPurpose = "access-manage";
// At most 16 expected binding IDs per role change; accessAdminView refuses to render a member
// holding more, so any ID list the page sends stays within it.
constexpr std::size_t kMaxRoleSet = 16;
// The reason's bounds count bytes, not characters: a 7-byte reason is refused and an 8-byte one
// accepted, and each multi-byte character counts every byte.
constexpr std::size_t kMinReasonBytes = 8;
constexpr std::size_t kMaxReasonBytes = 240;

// Written as the 409 body by accessBoundary when a non-owner touches an Owner role or an Owner
// membership.
constexpr std::string_view kRoleBoundarySentence =
    "a current direct owner must approve changes to or from the Owner role";
constexpr std::string_view kMembershipBoundarySentence = "a current direct owner must manage an Owner membership";

}  // namespace

// Tried in this order by accessConflictSentence; an error carrying none of these codes is answered
// with 500 instead of 409.
const accessConflictRule kRoleChangeConflicts[4] = {
    {&access::ErrRoleBindingChanged, "role state changed; reload and try again"},
    {&access::ErrLastDirectOwner, "the final active owner cannot be changed"},
    {&access::ErrOwnerApprovalRequired, "owner authority or target role changed; reload and try again"},
    {&access::ErrRoleUnchanged, "the direct role is unchanged"},
};
// A revision conflict and a missing membership share one sentence, since both mean the page showed
// a state the store no longer holds.
const accessConflictRule kMembershipChangeConflicts[4] = {
    {&organizations::ErrRevisionConflict, "membership state changed; reload and try again"},
    {&organizations::ErrMembershipNotFound, "membership state changed; reload and try again"},
    {&organizations::ErrLastOwner, "the final active owner cannot be suspended or removed"},
    {&organizations::ErrOwnerAuthorityRequired, "owner authority or target membership changed; reload and try again"},
};
const accessConflictRule kRecoveryConflicts[1] = {
    {&authrecovery::ErrAssistedRecoveryNotAuthorized, "recovery authority or membership changed; reload and try again"},
};

namespace {

inline constexpr base::ErrorCode ErrInconsistentRecovery{"web: assisted recovery returned an inconsistent result"};
inline constexpr base::ErrorCode ErrMemberListBound{"web: home organization member list reached its safety bound"};
inline constexpr base::ErrorCode ErrMemberRoleSetBound{"web: member direct-role set reached its safety bound"};

// True when TrimSpace removes nothing; an empty string also passes, so every caller pairs it with
// a check that rejects empty values.
bool exactlyTrimmed(std::string_view s) { return base::text::TrimSpace(s).size() == s.size(); }

}  // namespace

// Picks the size bound by step, reads only the kind's own members plus the ceremony members, and
// returns readBoundedJSON's error unchanged on any failure.
base::Result<accessInput> readAccessInput(const http::Request& r, accessKind kind, bool finish) {
  accessInput in;
  TM_TRY(readBoundedJSON(r, finish ? kMaxAccessFinishBytes : kMaxAccessBeginBytes, [&](base::json::ObjectReader& body) {
    body.String("target_user_id", in.target);
    switch (kind) {
      case accessKind::Role:
        body.String("role", in.role).StringList("expected_binding_ids", in.expectedBindingIDs);
        break;
      case accessKind::Membership: body.String("expected_status", in.expectedStatus).String("action", in.action); break;
      case accessKind::Recovery: body.String("reason", in.reason); break;
    }
    // Read at both steps, but accessChange turns them into an answer only at finish.
    body.String("ceremony_token", in.ceremonyToken).Raw("credential", in.credential);
  }));
  return in;
}

// The identity services take the same identifiers.
bool validAccessOpaqueID(std::string_view id) { return access::ValidIdentifier(id); }

// Mutates its input: on success the IDs are sorted, which the binding document and the store both
// rely on; an empty ID list is valid.
bool validAccessRoleChange(accessInput& in) {
  if (!exactlyTrimmed(in.target) || !exactlyTrimmed(in.role) || !validAccessOpaqueID(in.target)) return false;
  // The count is checked before the per-ID loop, so at most 16 IDs are ever inspected.
  if (in.expectedBindingIDs.size() > kMaxRoleSet) return false;
  if (std::find(policy::kRoleNames.begin(), policy::kRoleNames.end(), in.role) == policy::kRoleNames.end())
    return false;
  for (const std::string& id : in.expectedBindingIDs) {
    if (!exactlyTrimmed(id) || !validAccessOpaqueID(id)) return false;
  }
  // The page sends the IDs in its order; the document and the store compare a sorted set.
  std::sort(in.expectedBindingIDs.begin(), in.expectedBindingIDs.end());
  // After sorting, duplicates sit side by side, e.g. ["b", "a", "b"] becomes ["a", "b", "b"] and
  // is refused.
  return std::adjacent_find(in.expectedBindingIDs.begin(), in.expectedBindingIDs.end()) == in.expectedBindingIDs.end();
}

// Only three pairs pass: suspend from active, reactivate from suspended, remove from either; e.g.
// "suspend" with expected status "suspended" is refused.
bool validAccessMembershipChange(const accessInput& in) {
  if (!exactlyTrimmed(in.target) || !exactlyTrimmed(in.expectedStatus) || !exactlyTrimmed(in.action) ||
      !validAccessOpaqueID(in.target)) {
    return false;
  }
  return (in.action == "suspend" && in.expectedStatus == "active") ||
         (in.action == "reactivate" && in.expectedStatus == "suspended") ||
         (in.action == "remove" && (in.expectedStatus == "active" || in.expectedStatus == "suspended"));
}

// The forbidden set is built with an explicit length of 3 so it holds the NUL byte; a plain
// literal would end at the NUL and test only nothing.
bool validAccessRecoveryChange(const accessInput& in) {
  if (!exactlyTrimmed(in.target) || !exactlyTrimmed(in.reason) || !validAccessOpaqueID(in.target)) return false;
  return in.reason.size() >= kMinReasonBytes && in.reason.size() <= kMaxReasonBytes &&
         in.reason.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos;
}

// Begin and finish both call this on the same validated, sorted input, so identical bodies yield
// identical bytes; the version member differs from the other two documents, so documents of
// different kinds never match.
std::string accessRoleBinding(std::string_view organizationID, std::string_view actorUserID, const accessInput& in) {
  base::json::Writer out;
  out.BeginObject()
      .StringMember("version", "ferrolin.access-role-change.v1")
      .StringMember("organization_id", organizationID)
      .StringMember("actor_user_id", actorUserID)
      .StringMember("target_user_id", in.target)
      .StringMember("role", in.role)
      .Key("expected_binding_ids");
  if (in.expectedBindingIDs.empty()) {
    out.Null();
  } else {
    out.StringList(in.expectedBindingIDs);
  }
  out.EndObject();
  return out.Bytes();
}

// Binds the expected status as well as the action, so an approval cannot be replayed against a
// membership whose status has since moved.
std::string accessMembershipBinding(std::string_view organizationID, std::string_view actorUserID,
                                    const accessInput& in) {
  base::json::Writer out;
  out.BeginObject()
      .StringMember("version", "ferrolin.membership-change.v1")
      .StringMember("organization_id", organizationID)
      .StringMember("actor_user_id", actorUserID)
      .StringMember("target_user_id", in.target)
      .StringMember("expected_status", in.expectedStatus)
      .StringMember("action", in.action)
      .EndObject();
  return out.Bytes();
}

// The reason is part of the bound bytes, so the recorded reason is the one the approver saw.
std::string accessRecoveryBinding(std::string_view organizationID, std::string_view actorUserID,
                                  const accessInput& in) {
  base::json::Writer out;
  out.BeginObject()
      .StringMember("version", "ferrolin.assisted-recovery.v1")
      .StringMember("organization_id", organizationID)
      .StringMember("actor_user_id", actorUserID)
      .StringMember("target_user_id", in.target)
      .StringMember("reason", in.reason)
      .EndObject();
  return out.Bytes();
}

// Strips every trailing "/" before appending, e.g. origin "O//" and token "T" give
// "O/recover/assisted/#token=T"; a fragment is not sent by browsers in the request line.
std::string assistedRecoveryURL(std::string_view publicOrigin, std::string_view grantToken) {
  std::string_view origin = publicOrigin;
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return std::string(origin) + "/recover/assisted/#token=" + std::string(grantToken);
}

// ---- guards ----

std::optional<staffCaller> BackOffice::accessAdminPrincipal(http::ResponseWriter& w, const http::Request& r,
                                                            bool page) {
  // Used by both the page and the change calls, with the page's CSRF purpose.
  return siteAccessManager(w, r, page, kPurpose, "authorize access request");
}

// Checks run in a fixed order: signed-in principal, session cookie and home organization, the
// site-access permission, then, for non-page calls only, origin, CSRF token and the attempt limit;
// each refusal writes its own answer and returns nothing.
std::optional<staffCaller> BackOffice::siteAccessManager(http::ResponseWriter& w, const http::Request& r, bool page,
                                                         std::string_view csrfPurpose, std::string_view label) {
  auto principal = auth::PrincipalFromContext(r.Context());
  if (!principal) {
    // A page load without a principal is sent to the login page; a script call gets the passkey
    // unauthorized answer instead.
    if (page) {
      kit_.redirectTemporary(w, "/login/");
    } else {
      kit_.passkeyUnauthorized(w);
    }
    return std::nullopt;
  }
  auto token = authhttp::SessionToken(r, authhttp::SessionCookie());
  const platform::State* state = kit_.platform();
  // A missing cookie, platform state or home organization answers 404, the same as a missing
  // permission.
  if (!token || state == nullptr || state->HomeOrganizationID.empty()) {
    kit_.notFound(w, r);
    return std::nullopt;
  }
  auto allowed = contentPermission(kit_, r.Context(), principal->User.ID, policy::kSiteAccessManage);
  if (!allowed) {
    // A failed permission lookup is a 500, distinct from a denial.
    kit_.internalError(w, allowed.error(), label);
    return std::nullopt;
  }
  // The area does not show that it exists to someone who may not use it.
  if (!*allowed) {
    kit_.notFound(w, r);
    return std::nullopt;
  }
  // In this order, so that only a request of this site carrying its token spends a
  // credential attempt.
  if (!page &&
      (!websec::SameOrigin(r, kit_.publicOrigin()) ||
       !authhttp::VerifyCSRF(*token, csrfPurpose, r.Header().Get("X-CSRF-Token")) || !kit_.allowCredentialAttempt(r))) {
    kit_.passkeyUnauthorized(w);
    return std::nullopt;
  }
  // The token and principal are moved out, so the optionals are not read again after this.
  return staffCaller{.sessionToken = std::move(*token), .principal = std::move(*principal)};
}

// Recovery needs both the site-access permission and "account.recovery.manage"; it always runs the
// non-page guard, so origin, CSRF and the attempt limit apply first.
std::optional<staffCaller> BackOffice::accessRecoveryPrincipal(http::ResponseWriter& w, const http::Request& r) {
  auto caller = accessAdminPrincipal(w, r, false);
  if (!caller) return std::nullopt;
  auto allowed = contentPermission(kit_, r.Context(), caller->principal.User.ID, "account.recovery.manage");
  if (!allowed) {
    kit_.internalError(w, allowed.error(), "authorize access request");
    return std::nullopt;
  }
  if (!*allowed) {
    kit_.notFound(w, r);
    return std::nullopt;
  }
  return caller;
}

// ---- the page ----

bool BackOffice::adminAccess(http::ResponseWriter& w, http::Request& r) {
  // Always reports the request handled; every failure has already been answered with a redirect,
  // 404 or 500.
  auto viewer = accessAdminPrincipal(w, r, true);
  if (!viewer) return true;
  auto page = accessAdminView(r, *viewer);
  if (!page) {
    kit_.internalError(w, page.error(), "access page failed");
    return true;
  }
  auto resp = rendered(site::AccessAdminPage(std::move(*page)), "text/html; charset=utf-8", "private, no-store", true);
  if (!resp) {
    kit_.internalError(w, resp.error(), "access page failed");
    return true;
  }
  kit_.writeStatus(w, r, 200, *resp);
  return true;
}

// Relies on the guard having answered 404 when the platform state is absent, since it dereferences
// it without a check.
base::Result<site::AccessAdminView> BackOffice::accessAdminView(const http::Request& r, const staffCaller& viewer) {
  const platform::State& state = *kit_.platform();
  const base::Context& ctx = r.Context();
  if (state.Organizations == nullptr || state.Access == nullptr || state.Passkeys == nullptr) {
    return base::NewError("web: identity services are unavailable");
  }
  // A list that reaches its limit may have been cut: show none rather than part of it.
  const auto members = TM_TRY(state.Organizations->Members(ctx, state.HomeOrganizationID, kAccessListBound));
  // The test is >=, because a list exactly at the bound may have been cut by the store.
  if (members.size() >= static_cast<std::size_t>(kAccessListBound)) return base::Error(ErrMemberListBound);
  const auto bindings = TM_TRY(state.Access->OrganizationUserBindings(ctx, state.HomeOrganizationID, kAccessListBound));
  if (bindings.size() >= static_cast<std::size_t>(kAccessListBound)) return base::Error(ErrRoleListBound);
  const std::string& viewerID = viewer.principal.User.ID;
  // Evaluated once for the viewer and applied to every row.
  const bool viewerCanRecover = TM_TRY(contentPermission(kit_, ctx, viewerID, "account.recovery.manage"));

  // Bindings grouped by subject, so each member's direct roles are found with one lookup.
  std::map<std::string, std::vector<access::Binding>, std::less<>> groups;
  for (const access::Binding& b : bindings) groups[b.SubjectID].push_back(b);
  const auto holdsOwner = [](const std::vector<access::Binding>& group) {
    return std::any_of(group.begin(), group.end(),
                       [](const access::Binding& b) { return b.Role == policy::kOwnerRole; });
  };
  const auto viewerGroup = groups.find(viewerID);
  // Ownership here only shapes what the page offers; accessChange checks it again through
  // accessBoundary.
  const bool viewerIsOwner = viewerGroup != groups.end() && holdsOwner(viewerGroup->second);
  const access::Policy catalog = policy::Organization();

  site::AccessAdminView view;
  view.Page = kit_.pageViewFor("/admin/access/", "");
  for (const organizations::Membership& membership : members) {
    // One lookup per member; any failure fails the whole page rather than showing a partial list.
    const auth::User user = TM_TRY(state.Passkeys->UserByID(ctx, membership.UserID));
    std::vector<access::Binding> group;
    if (auto found = groups.find(membership.UserID); found != groups.end()) group = found->second;
    // A member with more than 16 bindings fails the page, since the role form could not send all
    // their IDs as the expected set.
    if (group.size() > kMaxRoleSet) return base::Error(ErrMemberRoleSetBound);
    // Sorting by ID gives ExpectedBindingIDs in the ascending order validAccessRoleChange
    // produces, and CurrentRoles lists roles in that same order.
    std::sort(group.begin(), group.end(),
              [](const access::Binding& a, const access::Binding& b) { return a.ID < b.ID; });

    site::AccessMemberView m;
    m.UserID = user.ID;
    m.Username = user.Username;
    m.Email = user.Email;
    m.DisplayName = user.DisplayName;
    m.MembershipStatus = membership.Status;
    m.AccountStatus = user.Status;
    for (const access::Binding& b : group) {
      if (!m.CurrentRoles.empty()) m.CurrentRoles += ", ";
      m.CurrentRoles += b.Role;
      m.ExpectedBindingIDs.push_back(b.ID);
    }
    // With no bindings the roles read "none"; CurrentRole is set only for exactly one binding, so
    // it stays empty with zero or several.
    if (group.empty()) m.CurrentRoles = "none";
    m.HasSingleRole = group.size() == 1;
    if (m.HasSingleRole) m.CurrentRole = group.front().Role;
    const bool memberIsOwner = holdsOwner(group);
    for (std::string_view role : policy::kRoleNames) {
      // Only a current owner may hand out the Owner role.
      if (role == policy::kOwnerRole && !viewerIsOwner) continue;
      // A role missing from the catalog gets an empty description rather than an error.
      const auto described = catalog.Roles.find(role);
      m.RoleOptions.push_back({.Name = std::string(role),
                               .Description = described == catalog.Roles.end() ? std::string() : described->second,
                               .Selected = role == m.CurrentRole});
    }
    // Active needs both the membership and the account active; CanRecover depends on it.
    m.Active = membership.Status == organizations::kStatusActive && user.Active();
    // A non-owner viewing an owner gets no role or membership actions; CanRecover does not consult
    // this flag.
    m.OwnerProtected = !viewerIsOwner && memberIsOwner;
    m.CanManageRole = !m.OwnerProtected;
    // These flags mirror the action and status pairs validAccessMembershipChange accepts.
    m.CanSuspend = !m.OwnerProtected && membership.Status == organizations::kStatusActive;
    m.CanReactivate = !m.OwnerProtected && membership.Status == organizations::kStatusSuspended;
    m.CanRemove = !m.OwnerProtected && (membership.Status == organizations::kStatusActive ||
                                        membership.Status == organizations::kStatusSuspended);
    m.CanRecover = viewerCanRecover && m.Active;
    view.Members.push_back(std::move(m));
  }
  // Stable, so members equal in lowered display name and username keep the member list's order;
  // "alice" and "Alice" compare equal and fall back to username.
  std::stable_sort(view.Members.begin(), view.Members.end(),
                   [](const site::AccessMemberView& a, const site::AccessMemberView& b) {
                     const std::string la = base::text::ToLowerSimple(a.DisplayName);
                     const std::string lb = base::text::ToLowerSimple(b.DisplayName);
                     if (la != lb) return la < lb;
                     return a.Username < b.Username;
                   });

  // Bound to the session token and kPurpose, which siteAccessManager verifies on each change call.
  view.CSRFToken = TM_TRY(authhttp::CSRFToken(viewer.sessionToken, kPurpose));
  view.PasskeyScriptURL = kit_.scripts().access.url;
  view.PasskeyScriptIntegrity = kit_.scripts().access.sri;
  return view;
}

// ---- the changes ----

bool BackOffice::adminAccessRoleBegin(http::ResponseWriter& w, http::Request& r) {
  // Each handler reports the request handled; accessChange writes every answer.
  accessChange(w, r, accessKind::Role, false);
  return true;
}
bool BackOffice::adminAccessRoleFinish(http::ResponseWriter& w, http::Request& r) {
  accessChange(w, r, accessKind::Role, true);
  return true;
}
bool BackOffice::adminAccessMembershipBegin(http::ResponseWriter& w, http::Request& r) {
  accessChange(w, r, accessKind::Membership, false);
  return true;
}
bool BackOffice::adminAccessMembershipFinish(http::ResponseWriter& w, http::Request& r) {
  accessChange(w, r, accessKind::Membership, true);
  return true;
}
bool BackOffice::adminAccessRecoveryBegin(http::ResponseWriter& w, http::Request& r) {
  accessChange(w, r, accessKind::Recovery, false);
  return true;
}
bool BackOffice::adminAccessRecoveryFinish(http::ResponseWriter& w, http::Request& r) {
  accessChange(w, r, accessKind::Recovery, true);
  return true;
}

// Returns false only after writing an answer (500 on a listing error, 409 on a refusal). A
// non-owner may change a role only when neither the new role nor the target is Owner, e.g. Editor
// to Owner or an Owner to Editor is refused.
bool BackOffice::accessBoundary(http::ResponseWriter& w, const http::Request& r, std::string_view actorUserID,
                                accessKind kind, const accessInput& in) {
  if (kind == accessKind::Recovery) return true;  // the identity store requires an owner itself
  auto standing = accessOwnerBoundary(kit_, r.Context(), actorUserID, in.target);
  if (!standing) {
    kit_.internalError(w, standing.error(), "access owner boundary failed");
    return false;
  }
  if (standing->actorIsOwner) return true;
  if (kind == accessKind::Role) {
    if (in.role != policy::kOwnerRole && !standing->targetIsOwner) return true;
    accessConflict(w, kRoleBoundarySentence);
    return false;
  }
  if (!standing->targetIsOwner) return true;
  accessConflict(w, kMembershipBoundarySentence);
  return false;
}

namespace {

// How each change names its approval in the log, its begin step's refusal among them.
struct accessApprovalNames {
  ApprovalBegin begin;
  ApprovalLog log;
};

// Membership adds the expected status only to the refusal log; Recovery breaks out to the final
// return, as any other value would.
accessApprovalNames accessApprovalLog(accessKind kind, const accessInput& in) {
  switch (kind) {
    case accessKind::Role:
      return {{.refusal = "begin access role approval", .failure = "access change failed"},
              {.finish = "finish access role approval",
               .clone = "access role approval authenticator clone signal",
               .change = {{"target_user_id", in.target}, {"role", in.role}}}};
    case accessKind::Membership:
      return {{.refusal = "begin access membership approval", .failure = "access change failed"},
              {.finish = "finish access membership approval",
               .clone = "access membership approval authenticator clone signal",
               .change = {{"target_user_id", in.target}, {"action", in.action}},
               .refusalOnly = {{"expected_status", in.expectedStatus}}}};
    case accessKind::Recovery: break;
  }
  return {{.refusal = "begin assisted recovery approval", .failure = "access change failed"},
          {.finish = "finish assisted recovery approval",
           .clone = "assisted recovery approval authenticator clone signal",
           .change = {{"target_user_id", in.target}}}};
}

}  // namespace

// Runs guard, read, validate, boundary, document, then begins or finishes the approval; validation
// must precede the document because the role check sorts the IDs it writes.
void BackOffice::accessChange(http::ResponseWriter& w, http::Request& r, accessKind kind, bool finish) {
  auto caller = kind == accessKind::Recovery ? accessRecoveryPrincipal(w, r) : accessAdminPrincipal(w, r, false);
  if (!caller) return;
  const platform::State& state = *kit_.platform();
  const std::string& actor = caller->principal.User.ID;

  auto read = readAccessInput(r, kind, finish);
  // An unreadable body and an invalid change get the same bad-request answer, before any approval
  // work.
  if (!read) {
    kit_.passkeyBadRequest(w);
    return;
  }
  accessInput& in = *read;
  const bool valid = kind == accessKind::Role         ? validAccessRoleChange(in)
                     : kind == accessKind::Membership ? validAccessMembershipChange(in)
                                                      : validAccessRecoveryChange(in);
  std::optional<ApprovalAnswer> answer;
  // The assertion is parsed only at finish; an unparseable one is refused here without touching
  // the approval.
  if (finish) answer = approvalAnswerOf(in.ceremonyToken, in.credential);
  if (!valid || (finish && !answer)) {
    kit_.passkeyBadRequest(w);
    return;
  }
  // Checked before beginning, so a non-owner is never offered a ceremony for an Owner change.
  if (!accessBoundary(w, r, actor, kind, in)) return;
  const std::string document = kind == accessKind::Role ? accessRoleBinding(state.HomeOrganizationID, actor, in)
                               : kind == accessKind::Membership
                                   ? accessMembershipBinding(state.HomeOrganizationID, actor, in)
                                   : accessRecoveryBinding(state.HomeOrganizationID, actor, in);
  if (state.Passkeys == nullptr || state.Access == nullptr || state.Organizations == nullptr ||
      state.Recovery == nullptr) {
    kit_.internalError(w, base::NewError("web: identity services are unavailable"), "access change failed");
    return;
  }

  const accessApprovalNames names = accessApprovalLog(kind, in);
  if (!finish) {
    // The begin step ends here; nothing is changed until a finish call rebuilds the same document.
    beginApproval(kit_, w, r, actor, document, names.begin, names.log);
    return;
  }

  // On false nothing more is written by this call.
  if (!finishApproval(kit_, w, r, *answer, actor, document, names.log)) return;
  // The owners may have changed while the authenticator was in use.
  if (!accessBoundary(w, r, actor, kind, in)) return;
  // Runs only after the approval and the second boundary check both passed.
  applyAccessChange(w, r, kind, actor, in);
}

// Each change carries the expected state the page showed, so the store can refuse a stale change;
// role and membership answer 204, recovery 200 with JSON.
void BackOffice::applyAccessChange(http::ResponseWriter& w, const http::Request& r, accessKind kind,
                                   std::string_view actor, const accessInput& in) {
  const platform::State& state = *kit_.platform();
  const base::Context& ctx = r.Context();
  const auto noContent = [&w] {
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(204);
  };
  switch (kind) {
    case accessKind::Role: {
      // The expected IDs arrive sorted and without duplicates from validation.
      auto replaced = state.Access->ReplaceOrganizationUserRole(
          ctx, access::RoleReplacement{.OrganizationID = state.HomeOrganizationID,
                                       .UserID = in.target,
                                       .Role = in.role,
                                       .ActorUserID = std::string(actor),
                                       .RequestID = requestmeta::RequestIDOf(r.Context()),
                                       .ExpectedBindingIDs = in.expectedBindingIDs});
      if (!replaced) return answerAccessChangeError(kit_, w, replaced.error(), kRoleChangeConflicts);
      return noContent();
    }
    case accessKind::Membership: {
      // Replaced by whichever call the action selects.
      base::Result<void> changed = base::Ok();
      if (in.action == "remove") {
        changed = state.Organizations->RemoveMembershipIfCurrent(
            ctx, organizations::MembershipRemoval{.OrganizationID = state.HomeOrganizationID,
                                                  .UserID = in.target,
                                                  .ExpectedStatus = in.expectedStatus,
                                                  .ActorUserID = std::string(actor),
                                                  .RequestID = requestmeta::RequestIDOf(r.Context())});
      } else {
        // Validation leaves only "suspend" or "reactivate" here: suspend sets suspended,
        // reactivate sets active.
        changed = state.Organizations->ChangeMembershipStatus(
            ctx, organizations::MembershipStatusChange{
                     .OrganizationID = state.HomeOrganizationID,
                     .UserID = in.target,
                     .ExpectedStatus = in.expectedStatus,
                     .Status = std::string(in.action == "suspend" ? organizations::kStatusSuspended
                                                                  : organizations::kStatusActive),
                     .ActorUserID = std::string(actor),
                     .RequestID = requestmeta::RequestIDOf(r.Context())});
      }
      if (!changed) return answerAccessChangeError(kit_, w, changed.error(), kMembershipChangeConflicts);
      return noContent();
    }
    case accessKind::Recovery: {
      auto issued = state.Recovery->IssueAssistedRecovery(
          ctx, authrecovery::AssistedRecoveryRequest{.OrganizationID = state.HomeOrganizationID,
                                                     .ActorUserID = std::string(actor),
                                                     .TargetUserID = in.target,
                                                     .RequestID = requestmeta::RequestIDOf(r.Context()),
                                                     .Reason = in.reason});
      // A known refusal becomes 409; anything else 500.
      if (!issued) return answerAccessChangeError(kit_, w, issued.error(), kRecoveryConflicts);
      // A grant for another user or with an empty token is not sent; it answers 500 instead.
      if (issued->User.ID != in.target || issued->GrantToken.empty()) {
        kit_.internalError(w, base::Error(ErrInconsistentRecovery), "access change failed");
        return;
      }
      base::json::Writer out;
      out.BeginObject().StringMember("recovery_url", assistedRecoveryURL(kit_.publicOrigin(), issued->GrantToken));
      out.EndObject();
      // The token travels in the fragment only, and the reply is exactly the object.
      w.Header().Set("Cache-Control", "no-store");
      w.Header().Set("Content-Type", "application/json; charset=utf-8");
      // The length is taken from the exact bytes written, so the body is the object and nothing
      // more.
      w.Header().Set("Content-Length", std::to_string(out.Bytes().size()));
      w.WriteHeader(200);
      (void)w.Write(out.Bytes());
      return;
    }
  }
}

}  // namespace tavermoss::web::backoffice
