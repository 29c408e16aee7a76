// The editing-keys page, its two creation steps under passkey approval, and revocation.
#include "internal/web/editingapi/editing_keys.h"

#include "base/text/text.h"
#include "base/timefmt/timefmt.h"
#include "internal/editingkeys/editingkeys.h"
#include "internal/persistence/store.h"
#include "internal/policy/policy.h"
#include "internal/site/editing_keys.h"
#include "internal/web/approval.h"
#include "internal/web/editing.h"
#include "internal/web/editingapi/editing_api.h"
#include "web/access/access.h"
#include "web/auth/context.h"
#include "web/authhttp/cookie.h"
#include "web/websec/csrf.h"
#include "web/websec/origin.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

namespace tavermoss::web::editingapi {
namespace {

// The CSRF purpose shared by the token the page embeds and the check on each POST; a token minted
// for another purpose fails VerifyCSRF.
constexpr std::string_view kPurpose = "editing-keys";
// Written first into the issue document, so the version is part of what the passkey approval binds
// to.
constexpr std::string_view kBindingVersion = "ferrolin.editing-key-issue.v1";
// The limit counts bytes of the label after trimming, not characters.
constexpr std::size_t kMaxLabelBytes = 80;
// The only accepted lifetimes in hours: 1, 24, 168 (7 days) and 720 (30 days). Any other value, 0
// included, is a bad request.
constexpr std::int64_t kLifetimes[] = {1, 24, 168, 720};

// The organization-wide scope: the project, environment and service are left empty, so a
// capability is asked of the home organization as a whole.
access::Scope homeScope(const platform::State& state) {
  return access::Scope{
      .OrganizationID = state.HomeOrganizationID, .ProjectID = {}, .EnvironmentID = {}, .ServiceID = {}};
}

}  // namespace

// Both creation steps send this one shape; the begin step's body simply leaves the ceremony
// members unused.
base::Result<editingKeyInput> readEditingKeyInput(const http::Request& r) {
  editingKeyInput in;
  TM_TRY(readBoundedJSON(r, kMaxKeyCreationBytes, [&in](base::json::ObjectReader& body) {
    body.String("label", in.label)
        .StringList("scopes", in.scopes)
        .Int("lifetime_hours", in.lifetime_hours)
        .String("ceremony_token", in.ceremony_token)
        .Raw("credential", in.credential);
  }));
  return in;
}

// The document is built only from the owner, the trimmed label, the sorted scopes and the
// lifetime, in a fixed member order. For the same inputs, begin and finish therefore produce the
// same bytes, and the finish step hands its own rebuilt copy to finishApproval.
std::string editingKeyIssueBindingDocument(std::string_view organizationID, std::string_view userID,
                                           std::string_view label, const std::vector<std::string>& sortedScopes,
                                           std::int64_t lifetimeHours) {
  base::json::Writer out;
  out.BeginObject()
      .StringMember("Version", kBindingVersion)
      .StringMember("OrganizationID", organizationID)
      .StringMember("UserID", userID)
      .StringMember("Label", label)
      .Key("Scopes")
      .StringList(sortedScopes)
      .IntMember("LifetimeHours", lifetimeHours)
      .EndObject();
  return out.Bytes();
}

// The times go through replyTime, so a key that was never revoked shows revoked_at as
// "0001-01-01T00:00:00Z".
void writeEditingKey(base::json::Writer& out, const persistence::EditingKey& key) {
  out.BeginObject()
      .StringMember("id", key.ID)
      .StringMember("organization_id", key.OrganizationID)
      .StringMember("user_id", key.UserID)
      .StringMember("label", key.Label)
      .Key("scopes")
      .StringList(key.Scopes)
      .StringMember("created_at", replyTime(key.CreatedAt))
      .StringMember("expires_at", replyTime(key.ExpiresAt))
      .StringMember("revoked_at", replyTime(key.RevokedAt))
      .EndObject();
}

EditingKeys::EditingKeys(RequestKit& kit) : kit_(kit), routes_(kRoutes) {}

bool EditingKeys::editingKeysRoute(http::ResponseWriter& w, http::Request& r) {
  return routes_.Serve(*this, w, r, [this](http::ResponseWriter& w, http::Request& r) { kit_.slashForm(w, r); });
}

// A page visitor without a session is redirected to "/login/", while a POST gets the passkey 401.
// Only POSTs must also be same-origin and carry a valid X-CSRF-Token header, because the page
// itself is what mints that token.
std::optional<EditingKeys::owner> EditingKeys::editingKeyOwner(http::ResponseWriter& w, const http::Request& r,
                                                               bool page) {
  // The page reads keys, asks the access service and, for a new key, the passkey service;
  // a state without any of them has no such page.
  const platform::State* state = kit_.platform();
  if (state == nullptr || state->HomeOrganizationID.empty() || state->AppStore == nullptr || state->Access == nullptr ||
      state->Passkeys == nullptr) {
    kit_.notFound(w, r);
    return std::nullopt;
  }
  auto principal = auth::PrincipalFromContext(r.Context());
  auto session = authhttp::SessionToken(r, authhttp::SessionCookie());
  if (!principal || !session) {
    if (page) {
      kit_.redirectTemporary(w, "/login/");
    } else {
      kit_.passkeyUnauthorized(w);
    }
    return std::nullopt;
  }
  // The CSRF token is checked against the session token, so it only works with the session that
  // rendered the page.
  if (!page && (!websec::SameOrigin(r, kit_.publicOrigin()) ||
                !websec::VerifyCSRF(*session, kPurpose, r.Header().Get("X-CSRF-Token")))) {
    editingError(w, 403, "csrf", "Reload the page to authorize this request.");
    return std::nullopt;
  }
  return owner{.sessionToken = std::move(*session), .userID = principal->User.ID};
}

bool EditingKeys::editingKeysPage(http::ResponseWriter& w, http::Request& r) {
  auto person = editingKeyOwner(w, r, true);
  if (!person) return true;
  const platform::State& state = *kit_.platform();

  auto keys = state.AppStore->EditingKeys(r.Context(), state.HomeOrganizationID, person->userID);
  if (!keys) {
    kit_.internalError(w, keys.error());
    return true;
  }
  site::EditingKeysView view;
  view.Page = kit_.pageViewFor(r.Path(), "");
  // A revoked key is "revoked" whatever its expiry. Otherwise it is "active" strictly before
  // ExpiresAt; at or after that instant it is "expired", which matches the API refusing a key at
  // its expiry second.
  for (const persistence::EditingKey& key : *keys) {
    std::string status = "revoked";
    if (base::timefmt::IsZero(key.RevokedAt)) {
      status = kit_.clock().Now() < key.ExpiresAt ? "active" : "expired";
    }
    // For example, scopes {"content:read", "orders:read"} become "content:read, orders:read".
    std::string scopes;
    for (const std::string& scope : key.Scopes) {
      if (!scopes.empty()) scopes += ", ";
      scopes += scope;
    }
    view.Keys.push_back({.ID = key.ID,
                         .Label = key.Label,
                         .Scopes = std::move(scopes),
                         .Expires = base::timefmt::FormatRFC3339(key.ExpiresAt),
                         .Status = status,
                         .CanRevoke = status == "active"});
  }
  // Only scopes whose capability the user holds now are offered. One failing access query fails
  // the whole page, not just that scope.
  for (std::string_view scope : persistence::EditingScopes) {
    auto decision = state.Access->Authorize(r.Context(), person->userID, policy::AutomationScopePermission(scope),
                                            homeScope(state));
    if (!decision) {
      kit_.internalError(w, decision.error());
      return true;
    }
    if (decision->Allowed) view.Scopes.emplace_back(scope);
  }
  auto csrf = websec::CSRFToken(person->sessionToken, kPurpose);
  if (!csrf) {
    kit_.internalError(w, csrf.error());
    return true;
  }
  view.CSRFToken = std::move(*csrf);
  view.ScriptURL = kit_.scripts().editingKeys.url;
  view.ScriptIntegrity = kit_.scripts().editingKeys.sri;

  // The page is rendered private and no-store because it carries a CSRF token bound to this
  // session.
  auto page = rendered(site::EditingKeysPage(std::move(view)), "text/html; charset=utf-8", "private, no-store", true);
  if (!page) {
    kit_.internalError(w, page.error());
    return true;
  }
  kit_.writeStatus(w, r, 200, *page);
  return true;
}

// Both steps share editingKeyCreate; the flag alone decides whether the passkey ceremony is begun
// or finished.
bool EditingKeys::editingKeyBegin(http::ResponseWriter& w, http::Request& r) {
  editingKeyCreate(w, r, false);
  return true;
}

bool EditingKeys::editingKeyFinish(http::ResponseWriter& w, http::Request& r) {
  editingKeyCreate(w, r, true);
  return true;
}

void EditingKeys::editingKeyCreate(http::ResponseWriter& w, http::Request& r, bool finish) {
  auto person = editingKeyOwner(w, r, false);
  if (!person) return;
  const platform::State& state = *kit_.platform();

  // Each step spends one attempt, so a creation costs two.
  if (!kit_.allowCredentialAttempt(r)) {
    w.Header().Set("Retry-After", "5");
    editingError(w, 429, "rate_limited", "Wait before requesting another key.");
    return;
  }
  auto in = readEditingKeyInput(r);
  if (!in) {
    kit_.passkeyBadRequest(w);
    return;
  }
  // The label is trimmed before the checks and kept trimmed, so "  Deploy bot  " is stored as
  // "Deploy bot" and a label of blanks alone is refused.
  const std::string label(base::text::TrimSpace(in->label));
  if (label.empty() || label.size() > kMaxLabelBytes || !base::text::IsSingleLine(label) ||
      !persistence::ValidEditingScopes(in->scopes) ||
      std::find(std::begin(kLifetimes), std::end(kLifetimes), in->lifetime_hours) == std::end(kLifetimes)) {
    kit_.passkeyBadRequest(w);
    return;
  }
  // The document names the scopes sorted, so their order in the body does not matter.
  std::vector<std::string> scopes = in->scopes;
  std::sort(scopes.begin(), scopes.end());
  // Delegate refuses with ErrForbidden when the user may not hand on one of the scopes; any other
  // failure is an internal error.
  auto delegation =
      editingkeys::Delegate(r.Context(), *state.Access,
                            {.OrganizationID = state.HomeOrganizationID, .UserID = person->userID}, std::move(scopes));
  if (!delegation) {
    if (delegation.error().Is(editingkeys::ErrForbidden)) {
      editingError(w, 403, "forbidden", "You cannot delegate that editing permission.");
    } else {
      kit_.internalError(w, delegation.error());
    }
    return;
  }
  const std::string document = editingKeyIssueBindingDocument(state.HomeOrganizationID, person->userID, label,
                                                              delegation->scopes(), in->lifetime_hours);

  // A refused beginning is answered without a log entry; a refused finish is logged.
  const ApprovalLog log{.finish = "finish editing key issuance approval",
                        .clone = "editing key issuance authenticator clone signal"};
  // Beginning stops here, and beginApproval writes the ceremony reply; no key exists until the
  // finish step.
  if (!finish) {
    beginApproval(kit_, w, r, person->userID, document, {}, log);
    return;
  }

  // A finish body whose ceremony token or credential cannot be read as an answer is a plain bad
  // request, before any approval is checked.
  auto answer = approvalAnswerOf(in->ceremony_token, in->credential, ApprovalBlanks::AsSent);
  if (!answer) {
    kit_.passkeyBadRequest(w);
    return;
  }
  // finishApproval has already written its refusal when it returns false.
  if (!finishApproval(kit_, w, r, *answer, person->userID, document, log)) return;

  // ErrUnavailable from Issue is answered as the key limit, 409, telling the user to revoke an
  // active key first.
  auto issued = editingkeys::Issue(
      r.Context(), *state.AppStore, *delegation,
      {.Label = label, .Lifetime = std::chrono::hours(in->lifetime_hours), .AuditSummary = "Scoped editing key issued"},
      kit_.clock(), kit_.random());
  if (!issued) {
    if (issued.error().Is(editingkeys::ErrUnavailable)) {
      editingError(w, 409, "key_limit", "Revoke an active key before creating another.");
    } else {
      kit_.internalError(w, issued.error());
    }
    return;
  }
  // The reply holds the key record and, beside it, the token that authenticates bearer calls.
  base::json::Writer out;
  out.BeginObject().Key("key");
  writeEditingKey(out, issued->Key);
  out.StringMember("token", issued->Token).EndObject();
  editingJSON(w, 201, out);
}

// Revocation is rate-limited through the user's editing bucket, while creation uses credential
// attempts instead.
bool EditingKeys::editingKeyRevoke(http::ResponseWriter& w, http::Request& r) {
  auto person = editingKeyOwner(w, r, false);
  if (!person) return true;
  if (!allowEditing(kit_, w, person->userID)) return true;
  const platform::State& state = *kit_.platform();

  std::string keyID;
  auto read = readBoundedJSON(r, kMaxKeyRevocationBytes,
                              [&keyID](base::json::ObjectReader& body) { body.String("id", keyID); });
  if (!read) {
    kit_.passkeyBadRequest(w);
    return true;
  }
  // The owner's organization and user are passed along with the identifier; ErrUnavailable becomes
  // 404 "Active key not found."
  auto revoked = editingkeys::Revoke(r.Context(), *state.AppStore,
                                     {.OrganizationID = state.HomeOrganizationID, .UserID = person->userID}, keyID,
                                     "Editing key revoked", kit_.clock(), kit_.random());
  if (!revoked) {
    if (revoked.error().Is(editingkeys::ErrUnavailable)) {
      editingError(w, 404, "not_found", "Active key not found.");
    } else {
      kit_.internalError(w, revoked.error());
    }
    return true;
  }
  base::json::Writer out;
  out.BeginObject().BoolMember("revoked", true).EndObject();
  editingJSON(w, 200, out);
  return true;
}

}  // namespace tavermoss::web::editingapi
