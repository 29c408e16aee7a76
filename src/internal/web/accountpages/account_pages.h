// The account area: registration, sign-in and sign-out, self-service and owner-assisted
// recovery, the account and security pages, the first owner's passkey enrollment,
// invitation acceptance, and the account billing and order pages.
#pragma once

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "internal/site/account.h"
#include "internal/web/accountpages/billing.h"
#include "internal/web/kit.h"
#include "internal/web/routes.h"
#include "web/auth/auth.h"
#include "web/authhttp/passkey.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavermoss::web::accountpages {

// The restricted recovery-grant cookie: it carries the grant of self-service recovery from
// the recovery form to the replacement-passkey page and its two calls.
inline constexpr std::string_view kRecoveryCookie = "__Host-ferrolin-recovery";
inline constexpr int kRecoveryCookieSeconds = 600;
inline constexpr base::ErrorCode ErrInvalidRecoveryGrant{"web: invalid restricted recovery grant"};

// Adds the recovery-grant cookie for grant (unpadded URL-safe Base64 of 32 bytes), expiring
// ten minutes after now; any other grant fails and sets nothing.
base::Result<void> setRecoveryCookie(http::ResponseWriter& w, std::string_view grant, base::Time now);
// Adds the cookie that makes the browser drop the recovery grant.
void clearRecoveryCookie(http::ResponseWriter& w);
// The grant of the request's first recovery-grant cookie, when it decodes to 32 bytes.
std::optional<std::string> recoveryGrant(const http::Request& r);

// The continuation target of sign-in and registration: only empty or "/join/".
std::optional<std::string> safeAccountNext(std::string_view value);
// An assisted-recovery grant exactly as received: 32 to 128 characters, no white space
// around it, decoding as unpadded URL-safe Base64 to 32 bytes.
bool validAssistedGrantToken(std::string_view token);

class AccountPages {
 public:
  explicit AccountPages(RequestKit& kit);
  AccountPages(const AccountPages&) = delete;
  AccountPages& operator=(const AccountPages&) = delete;

  // Answers every address of the table below, its slashless forms and every path under
  // "/account/orders/"; false, having written nothing, for any other path.
  bool accountRoute(http::ResponseWriter& w, http::Request& r);

  const Routes& routes() const { return routes_; }

 private:
  static const Route<AccountPages> kRoutes[];

  // ---- gates ----
  // Same origin, the anonymous CSRF token of purpose in X-CSRF-Token, then one credential
  // attempt. Writes nothing.
  bool anonymousPasskeyRequest(const http::Request& r, std::string_view purpose);
  bool bootstrapPasskeyRequest(const http::Request& r) { return anonymousPasskeyRequest(r, "passkey-bootstrap"); }
  // The guards of the anonymous passkey calls: the gate of the call's purpose, answering the
  // 401 of every passkey call when it refuses.
  bool passkeyLoginCall(http::ResponseWriter& w, const http::Request& r);
  bool bootstrapPasskeyCall(http::ResponseWriter& w, const http::Request& r);
  bool assistedRecoveryCall(http::ResponseWriter& w, const http::Request& r);
  // The recovery gate, then the grant of the recovery cookie. Writes nothing.
  std::optional<std::string> recoveryPasskeyRequest(const http::Request& r);
  // Sends a begun ceremony's options; a refusal of the service is logged at Warn under `what`
  // and answered as the plain bad request of every passkey call.
  template <typename Begun>
  bool answerPasskeyBegin(http::ResponseWriter& w, const base::Result<Begun>& begun, std::string_view what) {
    if (!begun) {
      kit_.logger().Warn(what, {{"error", begun.error()}});
      kit_.passkeyBadRequest(w);
    } else if (auto written = authhttp::WritePasskeyBegin(w, *begun); !written) {
      kit_.internalError(w, written.error());
    }
    return true;
  }
  // The gate of the signed-in enrollment calls: the session token and the principal, or
  // nothing with the 401 written.
  std::optional<std::pair<std::string, auth::Principal>> passkeyRequest(http::ResponseWriter& w,
                                                                        const http::Request& r);
  // A signed-in principal with its session cookie, as the account pages require.
  std::optional<std::pair<std::string, auth::Principal>> signedIn(const http::Request& r) const;

  // Renders and writes one account page with the status.
  void accountPage(http::ResponseWriter& w, const http::Request& r, int status, site::AccountView v) const;
  site::AccountView viewFor(std::string_view path, std::string_view title, std::string_view description) const;
  void withPasskeyScript(site::AccountView& v) const;
  // A passkey page for a visitor who is not signed in: v with the anonymous CSRF token of
  // purpose, its section switched on and the passkey script; 200, or 500 without a token.
  void anonymousPasskeyPage(http::ResponseWriter& w, const http::Request& r, std::string_view purpose,
                            site::AccountView v, bool site::AccountView::*section) const;
  bool setSession(http::ResponseWriter& w, std::string_view token) const;

  // ---- registration, sign-in and sign-out ----
  bool registerAccount(http::ResponseWriter& w, http::Request& r);
  bool login(http::ResponseWriter& w, http::Request& r);
  bool logout(http::ResponseWriter& w, http::Request& r);
  bool passkeyLoginBegin(http::ResponseWriter& w, http::Request& r);
  bool passkeyLoginFinish(http::ResponseWriter& w, http::Request& r);
  void registrationForm(http::ResponseWriter& w, const http::Request& r, int status, std::string error,
                        site::AccountView filled);
  void loginPage(http::ResponseWriter& w, const http::Request& r, int status, std::string error, std::string email,
                 std::string next);

  // ---- recovery ----
  bool recoverAccount(http::ResponseWriter& w, http::Request& r);
  bool recoveryPasskey(http::ResponseWriter& w, http::Request& r);
  bool recoveryPasskeyBegin(http::ResponseWriter& w, http::Request& r);
  bool recoveryPasskeyFinish(http::ResponseWriter& w, http::Request& r);
  bool assistedRecovery(http::ResponseWriter& w, http::Request& r);
  bool assistedRecoveryBegin(http::ResponseWriter& w, http::Request& r);
  bool assistedRecoveryFinish(http::ResponseWriter& w, http::Request& r);
  void recoveryForm(http::ResponseWriter& w, const http::Request& r, int status, std::string error, std::string email);
  void writeRecoveryCodes(http::ResponseWriter& w, const std::vector<std::string>& codes, bool clearCookie);

  // ---- account, security and enrollment ----
  bool account(http::ResponseWriter& w, http::Request& r);
  bool accountSecurity(http::ResponseWriter& w, http::Request& r);
  bool bootstrapPasskeyEnrollment(http::ResponseWriter& w, http::Request& r);
  bool bootstrapPasskeyEnrollmentBegin(http::ResponseWriter& w, http::Request& r);
  bool bootstrapPasskeyEnrollmentFinish(http::ResponseWriter& w, http::Request& r);
  bool passkeyEnrollmentBegin(http::ResponseWriter& w, http::Request& r);
  bool passkeyEnrollmentFinish(http::ResponseWriter& w, http::Request& r);

  // ---- invitations (join.cpp) ----
  bool joinInvitation(http::ResponseWriter& w, http::Request& r);
  bool acceptInvitation(http::ResponseWriter& w, http::Request& r);
  // 400 "invitation unavailable", no-store: every refused acceptance looks the same.
  void invitationAcceptanceFailed(http::ResponseWriter& w) const;

  // ---- addresses whose pages come with other areas ----
  // Every path under "/account/orders/": the order page of a well-formed identifier, its
  // slash redirect, or the not-found page.
  bool accountOrders(http::ResponseWriter& w, http::Request& r);
  // The billing list and the portal hand-over, served by the billing pages.
  bool accountBilling(http::ResponseWriter& w, http::Request& r) { return billing_.accountBilling(w, r); }
  bool accountBillingPortal(http::ResponseWriter& w, http::Request& r) { return billing_.accountBillingPortal(w, r); }

  RequestKit& kit_;
  Billing billing_{kit_};
  const RouteTable<AccountPages> routes_;
};

// The addresses of the area. The exact addresses come first; then the sections, which
// give the addresses below them their policy and navigation key. Each exact address is
// answered after the account ceiling: its method check, its guard, its handler.
inline const Route<AccountPages> AccountPages::kRoutes[] = {
    {.path = "/register/",
     .slashless = true,
     .policy = Policy::Form,
     .nav = "register",
     .methods = {Method::Get, Method::Head, Method::Post},
     .serve = &AccountPages::registerAccount},
    {.path = "/login/",
     .slashless = true,
     .policy = Policy::Scripted,
     .nav = "login",
     .methods = {Method::Get, Method::Head, Method::Post},
     .serve = &AccountPages::login},
    // Sign-out redirects GET and HEAD, yet its 405 names POST alone: the handler decides.
    {.path = "/logout/", .slashless = true, .policy = Policy::Form, .serve = &AccountPages::logout},
    {.path = "/login/passkey/begin",
     .methods = {Method::Post},
     .guard = &AccountPages::passkeyLoginCall,
     .serve = &AccountPages::passkeyLoginBegin},
    {.path = "/login/passkey/finish",
     .methods = {Method::Post},
     .guard = &AccountPages::passkeyLoginCall,
     .serve = &AccountPages::passkeyLoginFinish},
    {.path = "/recover/",
     .slashless = true,
     .policy = Policy::Form,
     .methods = {Method::Get, Method::Head, Method::Post},
     .serve = &AccountPages::recoverAccount},
    {.path = "/recover/passkey/",
     .slashless = true,
     .methods = {Method::Get, Method::Head},
     .serve = &AccountPages::recoveryPasskey},
    {.path = "/recover/passkey/begin", .methods = {Method::Post}, .serve = &AccountPages::recoveryPasskeyBegin},
    {.path = "/recover/passkey/finish", .methods = {Method::Post}, .serve = &AccountPages::recoveryPasskeyFinish},
    {.path = "/recover/assisted/",
     .slashless = true,
     .methods = {Method::Get, Method::Head},
     .serve = &AccountPages::assistedRecovery},
    {.path = "/recover/assisted/begin",
     .methods = {Method::Post},
     .guard = &AccountPages::assistedRecoveryCall,
     .serve = &AccountPages::assistedRecoveryBegin},
    {.path = "/recover/assisted/finish",
     .methods = {Method::Post},
     .guard = &AccountPages::assistedRecoveryCall,
     .serve = &AccountPages::assistedRecoveryFinish},
    {.path = "/account/",
     .slashless = true,
     .nav = "account",
     .methods = {Method::Get, Method::Head},
     .serve = &AccountPages::account},
    {.path = "/account/security/",
     .slashless = true,
     .policy = Policy::Scripted,
     .nav = "security",
     .methods = {Method::Get, Method::Head},
     .serve = &AccountPages::accountSecurity},
    {.path = "/account/passkeys/enroll/",
     .slashless = true,
     .methods = {Method::Get, Method::Head},
     .serve = &AccountPages::bootstrapPasskeyEnrollment},
    {.path = "/account/passkeys/enroll/begin",
     .methods = {Method::Post},
     .guard = &AccountPages::bootstrapPasskeyCall,
     .serve = &AccountPages::bootstrapPasskeyEnrollmentBegin},
    {.path = "/account/passkeys/enroll/finish",
     .methods = {Method::Post},
     .guard = &AccountPages::bootstrapPasskeyCall,
     .serve = &AccountPages::bootstrapPasskeyEnrollmentFinish},
    {.path = "/account/passkeys/enrollment/begin",
     .methods = {Method::Post},
     .serve = &AccountPages::passkeyEnrollmentBegin},
    {.path = "/account/passkeys/enrollment/finish",
     .methods = {Method::Post},
     .serve = &AccountPages::passkeyEnrollmentFinish},
    {.path = "/join/",
     .slashless = true,
     .methods = {Method::Get, Method::Head},
     .serve = &AccountPages::joinInvitation},
    {.path = "/join/accept", .methods = {Method::Post}, .serve = &AccountPages::acceptInvitation},
    {.path = "/account/billing/",
     .slashless = true,
     .nav = "billing",
     .methods = {Method::Get, Method::Head},
     .serve = &AccountPages::accountBilling},
    {.path = "/account/billing/portal", .methods = {Method::Post}, .serve = &AccountPages::accountBillingPortal},
    // Every order page, valid identifier or not, is the area's to answer.
    {.path = "/account/orders/", .match = Match::Below, .nav = "billing", .serve = &AccountPages::accountOrders},
    {.path = "/login/passkey/", .match = Match::Below, .policy = Policy::Scripted, .log = Log::Unnamed},
    {.path = "/recover/passkey/", .match = Match::Below, .policy = Policy::Scripted, .log = Log::Unnamed},
    {.path = "/recover/assisted/", .match = Match::Below, .policy = Policy::Scripted, .log = Log::Unnamed},
    {.path = "/join/", .match = Match::Below, .policy = Policy::Scripted, .log = Log::Unnamed},
    {.path = "/account/passkeys/",
     .match = Match::Below,
     .policy = Policy::Scripted,
     .nav = "security",
     .log = Log::Unnamed},
    {.path = "/account/", .match = Match::Below, .policy = Policy::Form, .log = Log::Unnamed},
};

}  // namespace tavermoss::web::accountpages
