// The back office under "/admin/": the dashboard, access, invitations, content, media,
// catalog, orders and commerce settings, and the editing-keys page.
//
// One router knows every address exactly (no case folding, no clean-up of doubled slashes):
// a slashless form redirects, whatever the state of its section; any other address first
// passes its section's gate, which tells whether the section exists in this deployment, and
// then reaches its handler. Who may use a page is the handler's decision, through the staff
// guards of the request kit.
#pragma once

#include "internal/editorial/editorial.h"
#include "internal/invitations/invitations.h"
#include "internal/persistence/records.h"
#include "internal/site/access_admin.h"
#include "internal/site/catalog_admin.h"
#include "internal/site/pages_admin.h"
#include "internal/web/backoffice/access.h"
#include "internal/web/kit.h"
#include "internal/web/routes.h"
#include "internal/web/staff_guards.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavermoss::commerceadmin {
struct Settings;
}

namespace tavermoss::web::backoffice {

class BackOffice {
 public:
  // fixedPages tells the content rules which addresses the public site renders at start-up.
  BackOffice(RequestKit& kit, editorial::FixedPages fixedPages);
  BackOffice(const BackOffice&) = delete;
  BackOffice& operator=(const BackOffice&) = delete;

  // Every address of the table; false, having written nothing, for any other path.
  bool adminRoute(http::ResponseWriter& w, http::Request& r);

  const Routes& routes() const { return routes_; }

  // The page of the media area, "/admin/media/", which this router serves behind its gate.
  void setMediaPage(std::function<void(http::ResponseWriter&, http::Request&)> media) { media_ = std::move(media); }

 private:
  static const Route<BackOffice> kRoutes[];

  // ---- gates (router.cpp) ----
  // Which gate guards an address: decided by its section.
  bool gate(http::ResponseWriter& w, const http::Request& r);
  // The platform state exists and has a commerce store.
  bool requireCatalog(http::ResponseWriter& w, const http::Request& r) const;
  // The platform state exists and payments are not disabled.
  bool requireCommerceConfiguration(http::ResponseWriter& w, const http::Request& r) const;
  // The guard of a page only for holders of commerce.configure (contentPrincipal for a page).
  bool commerceConfigurePage(http::ResponseWriter& w, const http::Request& r);

  // ---- the dashboard (dashboard.cpp) ----
  bool adminDashboard(http::ResponseWriter& w, http::Request& r);

  // ---- content (content_editor.cpp) ----
  bool adminContentIndex(http::ResponseWriter& w, http::Request& r);
  bool adminContentNew(http::ResponseWriter& w, http::Request& r);
  bool adminContentDetail(http::ResponseWriter& w, http::Request& r);
  bool adminContentSave(http::ResponseWriter& w, http::Request& r);
  void renderContentEditor(http::ResponseWriter& w, const http::Request& r, int status, const staffCaller& staff,
                           site::ContentEditorView view, bool isNew, std::string_view error);
  void contentAdminPage(http::ResponseWriter& w, const http::Request& r, int status, const site::ContentAdminView& v);
  // Answers a refused or failed save of the editor (isNew for the new-draft editor): the
  // re-rendered editor with the refusal's status and sentence, the not-found page, or an
  // internal error logged under the failed step's words (failure where the error has none).
  void contentSaveError(http::ResponseWriter& w, const http::Request& r, const staffCaller& staff,
                        site::ContentEditorView view, bool isNew, const base::Error& err, std::string_view failure);
  base::Result<void> parseContentForm(http::ResponseWriter& w, http::Request& r) const;
  // What the content use cases work on.
  editorial::Stores contentStores() const;

  // ---- publication (publication.cpp) ----
  bool adminContentTransition(http::ResponseWriter& w, http::Request& r);

  // ---- invitations (invitations.cpp) ----
  // The guard of the invitations page (page set) and its changes: the signed-in principal
  // with site.access.manage in the home organization and the session token; a change also
  // needs the same origin, the "invitation-manage" token and one credential attempt.
  // Nothing once it has answered the refusal itself.
  std::optional<staffCaller> invitationAdminPrincipal(http::ResponseWriter& w, const http::Request& r, bool page);
  // Whether the user holds a direct owner binding in the home organization.
  base::Result<bool> invitationDirectOwner(const base::Context& ctx, std::string_view userID);
  // The pending invitation of the home organization with this ID, or ErrInvitationNotFound.
  base::Result<organizations::Invitation> homeInvitationByID(const base::Context& ctx, std::string_view invitationID);
  // The change with a revoke's stored role filled in, once the invitation is still pending
  // and an Owner invitation is touched only by a direct owner; nothing once it has answered.
  std::optional<invitations::InvitationMutation> invitationMutationBoundary(http::ResponseWriter& w,
                                                                            const http::Request& r,
                                                                            std::string_view actorUserID,
                                                                            invitations::InvitationMutation change);
  std::string invitationMutationBinding(std::string_view actorUserID,
                                        const invitations::InvitationMutation& change) const;
  // Both steps of a create or revoke; finish makes the change once the approval holds.
  void invitationMutationStep(http::ResponseWriter& w, http::Request& r, bool finish);
  // ---- access management (access.cpp) ----
  // The guard of the access page (page set) and its changes: a signed-in principal (else
  // 302 to the sign-in page, or 401 for a change), a session cookie and a home organization
  // (else the not-found page), site.access.manage (500 when undecided, the not-found page
  // when denied), and for a change the same origin, the CSRF header and one credential
  // attempt (401 otherwise). Nothing once it has answered.
  std::optional<staffCaller> accessAdminPrincipal(http::ResponseWriter& w, const http::Request& r, bool page);
  // The guard both the access and the invitations pages stand behind, the change's CSRF
  // token made for csrfPurpose; label names the permission check in an internal error.
  std::optional<staffCaller> siteAccessManager(http::ResponseWriter& w, const http::Request& r, bool page,
                                               std::string_view csrfPurpose, std::string_view label);
  // The change guard, then account.recovery.manage as well.
  std::optional<staffCaller> accessRecoveryPrincipal(http::ResponseWriter& w, const http::Request& r);
  base::Result<site::AccessAdminView> accessAdminView(const http::Request& r, const staffCaller& viewer);
  // Both steps of every change; finish makes the change once the approval holds.
  void accessChange(http::ResponseWriter& w, http::Request& r, accessKind kind, bool finish);
  // The owner boundary of role and membership changes; answers 409 or 500 itself when not.
  bool accessBoundary(http::ResponseWriter& w, const http::Request& r, std::string_view actorUserID, accessKind kind,
                      const accessInput& in);
  void applyAccessChange(http::ResponseWriter& w, const http::Request& r, accessKind kind, std::string_view actor,
                         const accessInput& in);

  // ---- sections of other areas: each answers the not-found page until its page is served ----
  bool adminAccess(http::ResponseWriter& w, http::Request& r);
  bool adminAccessRoleBegin(http::ResponseWriter& w, http::Request& r);
  bool adminAccessRoleFinish(http::ResponseWriter& w, http::Request& r);
  bool adminAccessMembershipBegin(http::ResponseWriter& w, http::Request& r);
  bool adminAccessMembershipFinish(http::ResponseWriter& w, http::Request& r);
  bool adminAccessRecoveryBegin(http::ResponseWriter& w, http::Request& r);
  bool adminAccessRecoveryFinish(http::ResponseWriter& w, http::Request& r);
  bool adminInvitations(http::ResponseWriter& w, http::Request& r);
  bool adminInvitationMutationBegin(http::ResponseWriter& w, http::Request& r);
  bool adminInvitationMutationFinish(http::ResponseWriter& w, http::Request& r);
  bool adminMedia(http::ResponseWriter& w, http::Request& r);
  bool adminOrderIndex(http::ResponseWriter& w, http::Request& r);
  bool adminOrderMutationBegin(http::ResponseWriter& w, http::Request& r);
  bool adminOrderMutationFinish(http::ResponseWriter& w, http::Request& r);
  bool adminOrderDetail(http::ResponseWriter& w, http::Request& r);
  bool adminCatalogIndex(http::ResponseWriter& w, http::Request& r);
  bool adminCatalogMutation(http::ResponseWriter& w, http::Request& r);
  bool adminCatalogDetail(http::ResponseWriter& w, http::Request& r);
  bool adminCommerceSettings(http::ResponseWriter& w, http::Request& r);
  bool adminCommerceReconciliation(http::ResponseWriter& w, http::Request& r);
  bool adminCommerceCredentialsBegin(http::ResponseWriter& w, http::Request& r);
  bool adminCommerceCredentialsFinish(http::ResponseWriter& w, http::Request& r);
  bool notServed(http::ResponseWriter& w, http::Request& r);

  // ---- commerce settings and reconciliation (commerce_settings*.cpp, reconciliation.cpp) ----
 public:
  // The storefront's merchant, tax mode and shipping rates, which the settings page reports.
  void setCommerceSettings(const commerceadmin::Settings* settings) { commerceSettings_ = settings; }

 private:
  // The settings given, or empty ones.
  const commerceadmin::Settings& commerceSettings() const;
  // Both steps of a credential replacement under passkey approval.
  void commerceCredentials(http::ResponseWriter& w, http::Request& r, bool finish);
  const commerceadmin::Settings* commerceSettings_ = nullptr;

  // ---- the catalog (catalog_pages.cpp, catalog_mutation.cpp) ----
  // Completes the view with the page's token, script, mode words and writes the page.
  void catalogPage(http::ResponseWriter& w, const http::Request& r, const std::string& sessionToken,
                   site::CatalogAdminView v);

  RequestKit& kit_;
  const editorial::FixedPages fixedPages_;
  std::function<void(http::ResponseWriter&, http::Request&)> media_;
  const RouteTable<BackOffice> routes_;
};

// The editor's view of a stored item: its current revision with the kind's metadata
// decoded into the typed fields. Stored metadata that no longer decodes is an error.
base::Result<site::ContentEditorView> editorFromRecord(const persistence::ContentRecord& record);
// The editor's view of a submitted form (parsed already); never fails.
site::ContentEditorView contentEditorFromForm(const http::Request& r);
// The kind's canonical metadata JSON from the typed fields.
base::Result<std::string> contentMetadataFromEditor(const site::ContentEditorView& v);
// The identifier of an editor address "/admin/content/<id>/".
std::optional<std::string> adminContentID(std::string_view path);

// The editing-keys page and its calls come first: the request log names all of them by
// their section. Then the exact addresses, then the sections; the section of an address
// decides its gate, which runs before the table checks the method.
inline const Route<BackOffice> BackOffice::kRoutes[] = {
    {.path = "/admin/api-keys/", .match = Match::Below},
    {.path = "/admin/",
     .slashless = true,
     .methods = {Method::Get, Method::Head},
     .serve = &BackOffice::adminDashboard},
    {.path = "/admin/access/",
     .slashless = true,
     .methods = {Method::Get, Method::Head},
     .serve = &BackOffice::adminAccess},
    {.path = "/admin/access/role/begin", .methods = {Method::Post}, .serve = &BackOffice::adminAccessRoleBegin},
    {.path = "/admin/access/role/finish", .methods = {Method::Post}, .serve = &BackOffice::adminAccessRoleFinish},
    {.path = "/admin/access/membership/begin",
     .methods = {Method::Post},
     .serve = &BackOffice::adminAccessMembershipBegin},
    {.path = "/admin/access/membership/finish",
     .methods = {Method::Post},
     .serve = &BackOffice::adminAccessMembershipFinish},
    {.path = "/admin/access/recovery/begin", .methods = {Method::Post}, .serve = &BackOffice::adminAccessRecoveryBegin},
    {.path = "/admin/access/recovery/finish",
     .methods = {Method::Post},
     .serve = &BackOffice::adminAccessRecoveryFinish},
    {.path = "/admin/invitations/",
     .slashless = true,
     .methods = {Method::Get, Method::Head},
     .serve = &BackOffice::adminInvitations},
    {.path = "/admin/invitations/mutation/begin",
     .methods = {Method::Post},
     .serve = &BackOffice::adminInvitationMutationBegin},
    {.path = "/admin/invitations/mutation/finish",
     .methods = {Method::Post},
     .serve = &BackOffice::adminInvitationMutationFinish},
    {.path = "/admin/content/",
     .slashless = true,
     .methods = {Method::Get, Method::Head},
     .serve = &BackOffice::adminContentIndex},
    // The new-item editor signs its visitor in and checks the kind before the method.
    {.path = "/admin/content/new/", .slashless = true, .serve = &BackOffice::adminContentNew},
    {.path = "/admin/content/save", .methods = {Method::Post}, .serve = &BackOffice::adminContentSave},
    {.path = "/admin/content/transition", .methods = {Method::Post}, .serve = &BackOffice::adminContentTransition},
    // The media page signs its visitor in before the method.
    {.path = "/admin/media/", .slashless = true, .serve = &BackOffice::adminMedia},
    {.path = "/admin/orders/",
     .slashless = true,
     .methods = {Method::Get, Method::Head},
     .serve = &BackOffice::adminOrderIndex},
    {.path = "/admin/orders/mutation/begin", .methods = {Method::Post}, .serve = &BackOffice::adminOrderMutationBegin},
    {.path = "/admin/orders/mutation/finish",
     .methods = {Method::Post},
     .serve = &BackOffice::adminOrderMutationFinish},
    {.path = "/admin/catalog/",
     .slashless = true,
     .methods = {Method::Get, Method::Head},
     .serve = &BackOffice::adminCatalogIndex},
    {.path = "/admin/catalog/mutation", .methods = {Method::Post}, .serve = &BackOffice::adminCatalogMutation},
    {.path = "/admin/commerce/",
     .slashless = true,
     .methods = {Method::Get, Method::Head},
     .serve = &BackOffice::adminCommerceSettings},
    {.path = "/admin/commerce/reconciliation/",
     .slashless = true,
     .methods = {Method::Get, Method::Head},
     .guard = &BackOffice::commerceConfigurePage,
     .serve = &BackOffice::adminCommerceReconciliation},
    {.path = "/admin/commerce/credentials/begin",
     .methods = {Method::Post},
     .serve = &BackOffice::adminCommerceCredentialsBegin},
    {.path = "/admin/commerce/credentials/finish",
     .methods = {Method::Post},
     .serve = &BackOffice::adminCommerceCredentialsFinish},
    // The detail pages below three sections, in this order.
    {.path = "/admin/orders/",
     .match = Match::Below,
     .methods = {Method::Get, Method::Head},
     .serve = &BackOffice::adminOrderDetail},
    {.path = "/admin/catalog/",
     .match = Match::Below,
     .methods = {Method::Get, Method::Head},
     .serve = &BackOffice::adminCatalogDetail},
    {.path = "/admin/content/",
     .match = Match::Below,
     .methods = {Method::Get, Method::Head},
     .serve = &BackOffice::adminContentDetail},
    {.path = "/admin/", .match = Match::Below, .policy = Policy::Scripted, .nav = "admin", .log = Log::Unnamed},
};

}  // namespace tavermoss::web::backoffice
