// The invitations page at "/admin/invitations/" and its two passkey-approved changes:
// creating an invitation for one address, one direct role and a lifetime, and revoking a
// pending one. Each change is begun and finished with the same body; the finish rebuilds
// the approval's document from its own body, so only the change that was approved can be
// made. Who may touch an Owner invitation is checked at begin and twice at finish, and the
// identity store checks it once more inside the change's transaction.
#include "internal/invitations/invitations.h"
#include "base/json/json.h"
#include "internal/policy/policy.h"
#include "internal/site/account.h"
#include "internal/site/invitations.h"
#include "internal/web/approval.h"
#include "internal/web/backoffice/access_rules.h"
#include "internal/web/backoffice/back_office.h"
#include "web/auth/context.h"
#include "web/authhttp/cookie.h"
#include "web/authhttp/csrf.h"
#include "web/authwebauthn/service.h"
#include "web/organizations/service.h"
#include "web/requestmeta/requestmeta.h"
#include "web/websec/origin.h"

#include <string>
#include <utility>

namespace tavermoss::web::backoffice {
namespace {

// The same purpose names the guard's capability and the CSRF token placed on the page; the tests
// show that a token made for another purpose is refused with 401.
constexpr std::string_view kManagePurpose = "invitation-manage";

// The largest bodies of the two approval steps.
constexpr std::size_t kInvitationBeginBytes = 8192;
// The finish limit is the larger one because its body also carries the ceremony token and the
// browser's assertion.
constexpr std::size_t kInvitationFinishBytes = 196608;
// How many invitations the page and the revoke lookup read. Reaching a bound is an error,
// never a shorter list.
constexpr int kInvitationPageBound = 500;
// Example from the tests: 499 rows render the page and the 500th makes it a 500. With 1000 rows, a
// revoke fails even when the wanted invitation is among them.
constexpr int kInvitationLookupBound = 1000;

// Both sentences are answered by accessConflict; the tests show a 409 with the sentence, a
// trailing newline, text/plain and no-store.
constexpr std::string_view kOwnerInvitationSentence =
    "a current direct owner must create or revoke an Owner invitation";
constexpr std::string_view kStateChangedSentence = "invitation state changed; reload and try again";

// The refusals of the identity store inside a change, each also when wrapped.
constexpr std::string_view kCreateAuthoritySentence = "invitation authority changed; reload and try again";
constexpr std::string_view kRevokeAuthoritySentence = "invitation authority or state changed; reload and try again";
// Errors the identity store returns from inside the change, passed to answerAccessChangeError; the
// tests show each one becomes a 409 with its sentence.
const accessConflictRule kCreateConflicts[] = {
    {&organizations::ErrOwnerAuthorityRequired, kCreateAuthoritySentence},
    {&organizations::ErrMembershipNotFound, kCreateAuthoritySentence},
};
// Revoke adds ErrInvitationNotFound because the invitation can be revoked or can expire between
// the web checks and the store's transaction.
const accessConflictRule kRevokeConflicts[] = {
    {&organizations::ErrOwnerAuthorityRequired, kRevokeAuthoritySentence},
    {&organizations::ErrMembershipNotFound, kRevokeAuthoritySentence},
    {&organizations::ErrInvitationNotFound, kRevokeAuthoritySentence},
};

// The body of both approval steps; the beginning ignores the ceremony token and the
// credential.
struct invitationMutationBody {
  // Raw strings from the body, checked only later by validInvitationMutation.
  invitations::InvitationMutationInput change{};
  std::string ceremonyToken{};
  // The browser's assertion as its JSON text.
  std::string credential{};
};

// Reads a step's body strictly: exact "application/json", at most limit bytes, no other
// members, nothing after the object.
base::Result<invitationMutationBody> readInvitationMutationBody(const http::Request& r, std::size_t limit) {
  // TM_TRY hands back the read error unchanged, and the caller answers any such error with the
  // same 400. The credential is kept as raw JSON text so approvalAnswerOf receives the assertion
  // exactly as sent.
  invitationMutationBody in;
  TM_TRY(readBoundedJSON(r, limit, [&in](base::json::ObjectReader& body) {
    body.String("action", in.change.action)
        .String("email", in.change.email)
        .String("role", in.change.role)
        .String("lifetime", in.change.lifetime)
        .String("invitation_id", in.change.invitation_id)
        .String("ceremony_token", in.ceremonyToken)
        .Raw("credential", in.credential);
  }));
  return in;
}

}  // namespace

// The page flag separates the page from the change endpoints; the tests show an anonymous visitor
// to the page redirected to /login/, while an anonymous change is answered 401.
std::optional<staffCaller> BackOffice::invitationAdminPrincipal(http::ResponseWriter& w, const http::Request& r,
                                                                bool page) {
  return siteAccessManager(w, r, page, kManagePurpose, "authorize invitation request");
}

// The user is passed as both actor and subject of accessOwnerBoundary, and only whether that user
// is an owner is kept; lookup errors propagate to the caller.
base::Result<bool> BackOffice::invitationDirectOwner(const base::Context& ctx, std::string_view userID) {
  const ownerStanding standing = TM_TRY(accessOwnerBoundary(kit_, ctx, userID, userID));
  return standing.actorIsOwner;
}

// Reaching the bound is treated as a possibly cut list and becomes an error. Only a pending
// invitation matches, so an unknown, expired, revoked or accepted ID all give
// ErrInvitationNotFound.
base::Result<organizations::Invitation> BackOffice::homeInvitationByID(const base::Context& ctx,
                                                                       std::string_view invitationID) {
  const platform::State& state = *kit_.platform();
  const auto invitations =
      TM_TRY(state.Organizations->Invitations(ctx, state.HomeOrganizationID, kInvitationLookupBound));
  if (invitations.size() >= static_cast<std::size_t>(kInvitationLookupBound)) {
    return base::NewError("web: home organization invitation lookup reached its safety bound");
  }
  const base::Time now = kit_.clock().Now();
  for (const organizations::Invitation& invitation : invitations) {
    if (invitation.ID == invitationID && invitations::invitationStatus(invitation, now) == "Pending") return invitation;
  }
  return base::Error(organizations::ErrInvitationNotFound);
}

// Runs at begin and twice at finish. It either returns the change, possibly with its role amended,
// or writes the refusal itself and returns nothing, so callers simply stop.
std::optional<invitations::InvitationMutation> BackOffice::invitationMutationBoundary(
    http::ResponseWriter& w, const http::Request& r, std::string_view actorUserID,
    invitations::InvitationMutation change) {
  if (change.action == "revoke") {
    auto invitation = homeInvitationByID(r.Context(), change.invitationID);
    if (!invitation) {
      // Not found is reported as a changed state, a 409 asking for a reload, while other lookup
      // errors give 500.
      if (invitation.error().Is(organizations::ErrInvitationNotFound)) {
        accessConflict(w, kStateChangedSentence);
      } else {
        kit_.internalError(w, invitation.error(), "look up invitation");
      }
      return std::nullopt;
    }
    // The role sent with a revoke is discarded and replaced by the role the stored invitation
    // grants, so both the owner check and the approval document use it. Example: a site
    // administrator revoking an Owner invitation with an empty role is still refused.
    change.role = invitation->DirectRole;
  }
  // Roles other than Owner skip the owner check.
  if (change.role == policy::kOwnerRole) {
    auto owner = invitationDirectOwner(r.Context(), actorUserID);
    if (!owner) {
      kit_.internalError(w, owner.error(), "check invitation owner boundary");
      return std::nullopt;
    }
    if (!*owner) {
      accessConflict(w, kOwnerInvitationSentence);
      return std::nullopt;
    }
  }
  return change;
}

// Begin and finish each rebuild this document from their own body, so a finish whose address,
// role, lifetime or invitation ID differs from the begun change does not match the approval. The
// address is lower case, so a difference only in letter case still matches.
std::string BackOffice::invitationMutationBinding(std::string_view actorUserID,
                                                  const invitations::InvitationMutation& change) const {
  return invitations::invitationMutationBindingDocument(kit_.platform()->HomeOrganizationID, actorUserID, change);
}

// The list is read before the owner check, and either failure gives 500. The owner answer decides
// both whether the Owner role is offered and which Owner invitations can be revoked.
bool BackOffice::adminInvitations(http::ResponseWriter& w, http::Request& r) {
  auto viewer = invitationAdminPrincipal(w, r, true);
  if (!viewer) return true;
  const platform::State& state = *kit_.platform();
  const std::string& viewerID = viewer->principal.User.ID;

  auto invitations = state.Organizations->Invitations(r.Context(), state.HomeOrganizationID, kInvitationPageBound);
  if (!invitations) {
    kit_.internalError(w, invitations.error(), "list invitations");
    return true;
  }
  // The page reads at most 500 rows; having 500 means the list may be cut, so the page fails
  // instead of showing part of it.
  if (invitations->size() >= static_cast<std::size_t>(kInvitationPageBound)) {
    kit_.internalError(w, base::NewError("web: home organization invitation list reached its safety bound"),
                       "list invitations");
    return true;
  }
  auto owner = invitationDirectOwner(r.Context(), viewerID);
  if (!owner) {
    kit_.internalError(w, owner.error(), "check invitation owner boundary");
    return true;
  }

  site::InvitationAdminView view;
  view.Page = kit_.pageViewFor(r.Path(), "");
  view.PasskeyScriptURL = kit_.scripts().invitations.url;
  view.PasskeyScriptIntegrity = kit_.scripts().invitations.sri;
  const access::Policy catalog = policy::Organization();
  // Roles follow the order of policy::kRoleNames. A role without a catalog entry gets an empty
  // description, and customer-support is preselected.
  for (std::string_view role : policy::kRoleNames) {
    if (role == policy::kOwnerRole && !*owner) continue;
    const auto description = catalog.Roles.find(role);
    view.RoleOptions.push_back({.Name = std::string(role),
                                .Description = description == catalog.Roles.end() ? std::string() : description->second,
                                .Selected = role == "customer-support"});
  }
  const base::Time now = kit_.clock().Now();
  for (const organizations::Invitation& invitation : *invitations) {
    std::string status = invitations::invitationStatus(invitation, now);
    // Only pending invitations get a revoke form, and Owner invitations get one only when the
    // viewer is a direct owner.
    const bool canRevoke = status == "Pending" && (*owner || invitation.DirectRole != policy::kOwnerRole);
    view.Invitations.push_back({.ID = invitation.ID,
                                .Email = invitation.Email,
                                .Role = invitation.DirectRole.empty() ? "membership only" : invitation.DirectRole,
                                .Status = std::move(status),
                                .Created = site::humanAccountTime(invitation.CreatedAt),
                                .Expires = site::humanAccountTime(invitation.ExpiresAt),
                                .TeamCount = static_cast<std::int64_t>(invitation.TeamIDs.size()),
                                .CanRevoke = canRevoke});
  }
  // The token is tied to the viewer's session and to the manage purpose; the change endpoints
  // check it against that same purpose.
  auto csrf = authhttp::CSRFToken(viewer->sessionToken, kManagePurpose);
  if (!csrf) {
    kit_.internalError(w, csrf.error(), "make invitation token");
    return true;
  }
  view.CSRFToken = std::move(*csrf);
  auto page =
      rendered(site::InvitationAdminPage(std::move(view)), "text/html; charset=utf-8", "private, no-store", true);
  if (!page) {
    kit_.internalError(w, page.error(), "render invitations page");
    return true;
  }
  kit_.writeStatus(w, r, 200, *page);
  return true;
}

bool BackOffice::adminInvitationMutationBegin(http::ResponseWriter& w, http::Request& r) {
  invitationMutationStep(w, r, false);
  return true;
}

bool BackOffice::adminInvitationMutationFinish(http::ResponseWriter& w, http::Request& r) {
  invitationMutationStep(w, r, true);
  return true;
}

// The order matters: guard, strict body read, validation, then the owner boundary and the approval
// document, all before any ceremony. A refused change therefore never starts one, and the tests
// check this by counting ceremonies.
void BackOffice::invitationMutationStep(http::ResponseWriter& w, http::Request& r, bool finish) {
  auto actor = invitationAdminPrincipal(w, r, false);
  if (!actor) return;
  const std::string& actorID = actor->principal.User.ID;
  // Example: a begin body with an 8192-byte padding member exceeds the begin limit and is refused
  // with 400.
  auto in = readInvitationMutationBody(r, finish ? kInvitationFinishBytes : kInvitationBeginBytes);
  if (!in) {
    // Every malformed body is answered with the same 400, so its cause is not revealed.
    kit_.passkeyBadRequest(w);
    return;
  }
  auto valid = invitations::validInvitationMutation(in->change);
  std::optional<ApprovalAnswer> answer;
  // Only the finish needs an answer from the authenticator; a missing or unreadable token or
  // credential gives the same 400 as an invalid change.
  if (finish) answer = approvalAnswerOf(in->ceremonyToken, in->credential);
  if (!valid || (finish && !answer)) {
    kit_.passkeyBadRequest(w);
    return;
  }
  auto change = invitationMutationBoundary(w, r, actorID, std::move(*valid));
  if (!change) return;
  // Built after the boundary, so a revoke's document contains the stored role and not the one that
  // was sent.
  const std::string document = invitationMutationBinding(actorID, *change);

  // The log records only the action and the role; the address and the secret stay out of it.
  const ApprovalLog log{.finish = "finish invitation approval",
                        .clone = "invitation approval authenticator clone signal",
                        .change = {{"action", change->action}, {"role", change->role}}};
  // beginApproval writes its own answer. The tests show that an actor with no passkey is refused
  // with 400 and a begin invitation approval log naming the user.
  if (!finish) {
    beginApproval(kit_, w, r, actorID, document,
                  {.refusal = "begin invitation approval", .failure = "begin invitation approval"}, log);
    return;
  }
  // A false result means finishApproval has already answered. The tests show that a document
  // mismatch gives 400 and also spends the ceremony, so replaying it with the begun change fails
  // too.
  if (!finishApproval(kit_, w, r, *answer, actorID, document, log)) return;
  // The owner state or the invitation may have changed while the authenticator was in use.
  change = invitationMutationBoundary(w, r, actorID, std::move(*change));
  if (!change) return;

  const platform::State& state = *kit_.platform();
  // An invitation is created with a single direct role and no teams; its lifetime comes from the
  // seconds validInvitationMutation derived from the lifetime choice.
  if (change->action == "create") {
    auto made =
        state.Organizations->InviteWithAccess(r.Context(), {.OrganizationID = state.HomeOrganizationID,
                                                            .Email = change->email,
                                                            .InvitedByUserID = actorID,
                                                            .DirectRole = change->role,
                                                            .TeamIDs = {},
                                                            .Lifetime = std::chrono::seconds(change->lifetimeSeconds)});
    if (!made) {
      answerAccessChangeError(kit_, w, made.error(), kCreateConflicts);
      return;
    }
    // The one-time secret reaches the caller only through this link. Example: with a public origin
    // ending in "/", the link is the origin with that slash dropped, followed by /join/#token=.
    base::json::Writer out;
    out.BeginObject()
        .StringMember("invitation_url", invitations::invitationURL(kit_.publicOrigin(), made->Secret))
        .EndObject();
    auto body = out.Take();
    if (!body) {
      kit_.internalError(w, body.error(), "create invitation");
      return;
    }
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    // The length is taken from the finished body before the headers go out; a failed write can no
    // longer change the status, so its result is ignored.
    w.Header().Set("Content-Length", std::to_string(body->size()));
    w.WriteHeader(200);
    (void)w.Write(*body);
    return;
  }

  // The request ID is passed with the revoke; the store checks the actor's authority and the
  // invitation's state again inside its own transaction.
  auto revoked = state.Organizations->RevokeInvitation(r.Context(), state.HomeOrganizationID, change->invitationID,
                                                       actorID, requestmeta::RequestIDOf(r.Context()));
  if (!revoked) {
    answerAccessChangeError(kit_, w, revoked.error(), kRevokeConflicts);
    return;
  }
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(204);
}

}  // namespace tavermoss::web::backoffice
