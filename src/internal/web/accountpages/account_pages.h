// The account area: registration, sign-in and sign-out, self-service and owner-assisted
// recovery, the account and security pages, the first owner's passkey enrollment,
// invitation acceptance, and the account billing and order pages.
#pragma once

#include "internal/web/kit.h"
#include "internal/web/routes.h"

namespace tavermoss::web::accountpages {

class AccountPages {
 public:
  explicit AccountPages(RequestKit& kit);
  AccountPages(const AccountPages&) = delete;
  AccountPages& operator=(const AccountPages&) = delete;

  // Answers every address of the table below and its slashless forms; false, having
  // written nothing, for any other path.
  bool accountRoute(http::ResponseWriter& w, http::Request& r);

  const Routes& routes() const { return routes_; }

 private:
  static const Route<AccountPages> kRoutes[];

  // The answer of an address whose page is not served yet: the same plain not-found text.
  bool unavailable(http::ResponseWriter& w, http::Request& r);

  RequestKit& kit_;
  const RouteTable<AccountPages> routes_;
};

// The addresses of the area. The exact addresses come first; then the sections, which
// give the addresses below them their policy and navigation key.
inline const Route<AccountPages> AccountPages::kRoutes[] = {
    {.path = "/register/", .slashless = true, .policy = Policy::Form, .nav = "register", .serve = &AccountPages::unavailable},
    {.path = "/login/", .slashless = true, .policy = Policy::Scripted, .nav = "login", .serve = &AccountPages::unavailable},
    {.path = "/logout/", .slashless = true, .policy = Policy::Form, .serve = &AccountPages::unavailable},
    {.path = "/login/passkey/begin", .serve = &AccountPages::unavailable},
    {.path = "/login/passkey/finish", .serve = &AccountPages::unavailable},
    {.path = "/recover/", .slashless = true, .policy = Policy::Form, .serve = &AccountPages::unavailable},
    {.path = "/recover/passkey/", .slashless = true, .serve = &AccountPages::unavailable},
    {.path = "/recover/passkey/begin", .serve = &AccountPages::unavailable},
    {.path = "/recover/passkey/finish", .serve = &AccountPages::unavailable},
    {.path = "/recover/assisted/", .slashless = true, .serve = &AccountPages::unavailable},
    {.path = "/recover/assisted/begin", .serve = &AccountPages::unavailable},
    {.path = "/recover/assisted/finish", .serve = &AccountPages::unavailable},
    {.path = "/account/", .slashless = true, .nav = "account", .serve = &AccountPages::unavailable},
    {.path = "/account/security/", .slashless = true, .policy = Policy::Scripted, .nav = "security", .serve = &AccountPages::unavailable},
    {.path = "/account/passkeys/enroll/", .slashless = true, .serve = &AccountPages::unavailable},
    {.path = "/account/passkeys/enroll/begin", .serve = &AccountPages::unavailable},
    {.path = "/account/passkeys/enroll/finish", .serve = &AccountPages::unavailable},
    {.path = "/account/passkeys/enrollment/begin", .serve = &AccountPages::unavailable},
    {.path = "/account/passkeys/enrollment/finish", .serve = &AccountPages::unavailable},
    {.path = "/join/", .slashless = true, .serve = &AccountPages::unavailable},
    {.path = "/join/accept", .serve = &AccountPages::unavailable},
    {.path = "/account/billing/", .slashless = true, .nav = "billing", .serve = &AccountPages::unavailable},
    {.path = "/account/billing/portal", .serve = &AccountPages::unavailable},
    // Every order page, valid identifier or not, is the area's to answer.
    {.path = "/account/orders/", .match = Match::Below, .nav = "billing", .serve = &AccountPages::unavailable},
    {.path = "/login/passkey/", .match = Match::Below, .policy = Policy::Scripted, .log = Log::Unnamed},
    {.path = "/recover/passkey/", .match = Match::Below, .policy = Policy::Scripted, .log = Log::Unnamed},
    {.path = "/recover/assisted/", .match = Match::Below, .policy = Policy::Scripted, .log = Log::Unnamed},
    {.path = "/join/", .match = Match::Below, .policy = Policy::Scripted, .log = Log::Unnamed},
    {.path = "/account/passkeys/", .match = Match::Below, .policy = Policy::Scripted, .nav = "security", .log = Log::Unnamed},
    {.path = "/account/", .match = Match::Below, .policy = Policy::Form, .log = Log::Unnamed},
};

}  // namespace tavermoss::web::accountpages
