// Registration with a password and a personal organization, sign-in with a password or a
// discoverable passkey, and sign-out.
#include "internal/web/accountpages/account_pages.h"

#include "web/account/service.h"
#include "web/auth/service.h"
#include "web/authhttp/cookie.h"
#include "web/authhttp/passkey.h"
#include "web/authwebauthn/service.h"
#include "web/websec/origin.h"

#include <chrono>

namespace tavermoss::web::accountpages {
namespace {

// The session lifetime passed to Authenticate on password sign-in; the passkey path sets no
// lifetime here and takes its token from FinishLogin.
constexpr std::chrono::hours kSessionLifetime{12};

constexpr std::string_view kRegisterTitle = "Create your account";
constexpr std::string_view kRegisterDescription =
    "Create a local Ferrolin account; a personal organization is created with it.";
// Shown when the form cannot be parsed or its anonymous "register" token does not verify; the form
// is then redrawn with no echoed fields.
constexpr std::string_view kRegisterExpired = "The form expired or was invalid. Please reload and try again.";
// The same text covers every refusal, whatever Start or FinishPassword reported; the cause goes
// only to the log.
constexpr std::string_view kRegisterRefused =
    "The account could not be created. Check the fields or try a different email and username.";
// Used for wrong credentials, an inactive account and store failures alike, so the page never
// tells these apart.
constexpr std::string_view kLoginRefused = "The email or password was not accepted.";

// HEAD is handled as GET: both only draw a page and change nothing.
bool isGetOrHead(const http::Request& r) { return r.Method() == "GET" || r.Method() == "HEAD"; }

}  // namespace

// Draws the registration page with a fresh anonymous token for the "register" purpose and refills
// email, username, display name and next from filled; no password is copied back. If no token can
// be made, the visitor gets internalError instead of a form.
void AccountPages::registrationForm(http::ResponseWriter& w, const http::Request& r, int status, std::string error,
                                    site::AccountView filled) {
  auto token = kit_.anonymousCSRF(w, r, "register");
  if (!token) {
    kit_.internalError(w, token.error());
    return;
  }
  site::AccountView v = viewFor("/register/", kRegisterTitle, kRegisterDescription);
  v.CSRFToken = std::move(*token);
  v.Error = std::move(error);
  v.Email = std::move(filled.Email);
  v.Username = std::move(filled.Username);
  v.DisplayName = std::move(filled.DisplayName);
  v.NextURL = std::move(filled.NextURL);
  accountPage(w, r, status, std::move(v));
}

// GET and HEAD draw an empty form; any other method is handled as a POST. The POST runs in this
// order: rate limit, form and CSRF, next URL, then hashing under an Argon slot. Every path writes
// a response and returns true.
bool AccountPages::registerAccount(http::ResponseWriter& w, http::Request& r) {
  if (isGetOrHead(r)) {
    site::AccountView filled;
    // On GET, a next that safeAccountNext rejects is dropped to empty, because the page only shows
    // a form; the POST below refuses it with 400.
    filled.NextURL = safeAccountNext(r.Query().Get("next")).value_or("");
    registrationForm(w, r, 200, "", std::move(filled));
    return true;
  }
  // A POST: the row admits no other method.
  if (!kit_.allowCredentialAttempt(r)) {
    http::WriteError(w, "too many attempts", 429);
    return true;
  }
  if (!kit_.parseForm(w, r) || !kit_.verifyAnonymousCSRF(r, "register", r.PostFormValue("csrf_token"))) {
    // {} drops whatever was typed, so fields from an unverified form are never echoed back.
    registrationForm(w, r, 400, std::string(kRegisterExpired), {});
    return true;
  }
  // A rejected next ends the POST with a bare 400; an accepted but empty next later means
  // /account/.
  const auto next = safeAccountNext(r.PostFormValue("next"));
  if (!next) {
    http::WriteError(w, "invalid request", 400);
    return true;
  }
  const account::RegistrationRequest request{
      .Email = r.PostFormValue("email"),
      .Username = r.PostFormValue("username"),
      .DisplayName = r.PostFormValue("display_name"),
      .Password = r.PostFormValue("password"),
  };

  // The slot is scoped to the block below, so it is held only while Start and FinishPassword run
  // and not while a page is written.
  std::optional<account::CompletedRegistration> completed;
  std::optional<base::Error> failure;
  {
    auto slot = kit_.acquireArgon(r.Context());
    if (!slot) {
      // No slot comes back when acquireArgon gives up under the request's context; the answer is
      // 408 and nothing is registered.
      http::WriteError(w, "request cancelled", 408);
      return true;
    }
    auto pending = kit_.platform()->Accounts->Start(r.Context(), request);
    if (!pending) {
      failure = pending.error();
    } else {
      // Both members are kept, since a registration can complete and still carry an error.
      auto finished = kit_.platform()->Accounts->FinishPassword(r.Context(), pending->Token);
      completed = std::move(finished.Completed);
      failure = std::move(finished.Error);
    }
  }

  // A registration that completed but could not sign its person in still shows its codes:
  // the person signs in with the new password afterwards.
  if (completed && !completed->RecoveryCodes.empty()) {
    // An empty session token skips the cookie but still shows the codes. If setSession fails, this
    // returns true and writes nothing more here.
    if (!completed->SessionToken.empty() && !setSession(w, completed->SessionToken)) return true;
    site::AccountView v =
        viewFor("/register/", "Account created", "Your account and its personal organization are ready.");
    v.RecoveryCodes = std::move(completed->RecoveryCodes);
    // An empty next continues to /account/; a next of "/docs/" continues to /docs/.
    v.ContinueURL = next->empty() ? "/account/" : *next;
    accountPage(w, r, 201, std::move(v));
    return true;
  }
  // A refusal with neither codes nor an error is still logged, just without attributes.
  if (failure) {
    kit_.logger().Warn("account registration failed", {{"error", *failure}});
  } else {
    kit_.logger().Warn("account registration failed");
  }
  // The form is redrawn with what was typed and the next that was already accepted.
  site::AccountView filled;
  filled.Email = request.Email;
  filled.Username = request.Username;
  filled.DisplayName = request.DisplayName;
  filled.NextURL = *next;
  registrationForm(w, r, 400, std::string(kRegisterRefused), std::move(filled));
  return true;
}

// Draws the sign-in page with two tokens from loginCSRF, one for the password form and one for the
// passkey calls, and attaches the passkey script.
void AccountPages::loginPage(http::ResponseWriter& w, const http::Request& r, int status, std::string error,
                             std::string email, std::string next) {
  auto tokens = kit_.loginCSRF(w, r);
  if (!tokens) {
    kit_.internalError(w, tokens.error());
    return;
  }
  site::AccountView v = viewFor("/login/", "Sign in",
                                "Sign in with your canonical email address and password, or with a discoverable "
                                "passkey for your local Ferrolin account.");
  v.CSRFToken = std::move(tokens->first);
  v.PasskeyCSRFToken = std::move(tokens->second);
  v.PasskeyLogin = true;
  v.Error = std::move(error);
  v.Email = std::move(email);
  v.NextURL = std::move(next);
  withPasskeyScript(v);
  accountPage(w, r, status, std::move(v));
}

bool AccountPages::login(http::ResponseWriter& w, http::Request& r) {
  if (isGetOrHead(r)) {
    loginPage(w, r, 200, "", "", safeAccountNext(r.Query().Get("next")).value_or(""));
    return true;
  }
  // A POST: the row admits no other method.
  if (!kit_.allowCredentialAttempt(r)) {
    http::WriteError(w, "too many attempts", 429);
    return true;
  }
  // Unlike registration, a bad form or token here gets a bare 400 and no redrawn page.
  if (!kit_.parseForm(w, r) || !kit_.verifyAnonymousCSRF(r, "login", r.PostFormValue("csrf_token"))) {
    http::WriteError(w, "invalid request", 400);
    return true;
  }
  const auto next = safeAccountNext(r.PostFormValue("next"));
  if (!next) {
    http::WriteError(w, "invalid request", 400);
    return true;
  }
  const std::string email = r.PostFormValue("email");
  // The placeholder error is never read: the 408 path returns early, and otherwise Authenticate
  // replaces the value.
  base::Result<auth::IssuedSession> issued = base::NewError("web: no hashing slot");
  {
    auto slot = kit_.acquireArgon(r.Context());
    if (!slot) {
      http::WriteError(w, "request cancelled", 408);
      return true;
    }
    issued = kit_.platform()->Auth->Authenticate(r.Context(), email, r.PostFormValue("password"), kSessionLifetime);
  }
  if (!issued) {
    // The visitor learns only that the credentials were not accepted; a failure that is not
    // a refusal of the credentials (the store, the random source) is kept for the operator.
    if (!issued.error().Is(auth::ErrInvalidCredentials) && !issued.error().Is(auth::ErrAccountNotActive)) {
      kit_.logger().Error("password sign-in failed", {{"error", issued.error()}});
    }
    // A refusal answers 401 with the email and next kept and the password dropped.
    loginPage(w, r, 401, std::string(kLoginRefused), email, *next);
    return true;
  }
  // The cookie is set before the redirect; if setting it fails, no redirect is written here.
  if (!setSession(w, issued->Token)) return true;
  kit_.redirectAfterPost(w, next->empty() ? "/account/" : *next);
  return true;
}

bool AccountPages::logout(http::ResponseWriter& w, http::Request& r) {
  // GET and HEAD only redirect to /account/ and end nothing, so following a link never signs
  // anyone out.
  if (isGetOrHead(r)) {
    kit_.redirectTemporary(w, "/account/");
    return true;
  }
  // Its own check, not its row's: GET and HEAD are answered above, yet Allow names POST.
  if (r.Method() != "POST") {
    kit_.methodNotAllowed(w, "POST");
    return true;
  }
  // Sign-out reads no CSRF token: the origin check alone keeps other sites from signing
  // people out, and the worst a forged sign-out could do is end a session.
  const auto token = authhttp::SessionToken(r, authhttp::SessionCookie());
  // Checks run in order: session cookie, then form, then same origin. Any failure redirects to
  // /account/?logout=failed without touching the session.
  if (!token || !kit_.parseForm(w, r) || !websec::SameOrigin(r, kit_.publicOrigin())) {
    kit_.redirectAfterPost(w, "/account/?logout=failed");
    return true;
  }
  // A failed revocation is only logged; the cookie is still cleared and the visitor is sent home.
  if (auto revoked = kit_.platform()->Auth->RevokeSession(r.Context(), *token); !revoked) {
    kit_.logger().Warn("revoke session", {{"error", revoked.error()}});
  }
  // A cookie that cannot be cleared answers 500, even though the session may already be revoked.
  if (auto cleared = authhttp::ClearSession(w, authhttp::SessionCookie()); !cleared) {
    kit_.internalError(w, cleared.error());
    return true;
  }
  kit_.redirectAfterPost(w, "/");
  return true;
}

// Starts a discoverable-passkey ceremony that names no user; the body is read with a 1024-byte
// bound.
bool AccountPages::passkeyLoginBegin(http::ResponseWriter& w, http::Request& r) {
  // The body is the empty object: any member is refused.
  if (!readBoundedJSON(r, 1024, nullptr)) {
    kit_.passkeyBadRequest(w);
    return true;
  }
  auto begun = kit_.platform()->Passkeys->BeginLogin(r.Context());
  return answerPasskeyBegin(w, begun, "begin passkey login");
}

// Reads the ceremony token and credential and has FinishLogin verify them. On success it sets the
// session cookie and answers 204 with no body. Every refusal answers the same passkeyBadRequest,
// and only the log records the cause.
bool AccountPages::passkeyLoginFinish(http::ResponseWriter& w, http::Request& r) {
  auto finish = authhttp::ReadPasskeyFinish(r);
  if (!finish) {
    kit_.passkeyBadRequest(w);
    return true;
  }
  auto result = kit_.platform()->Passkeys->FinishLogin(r.Context(), finish->CeremonyToken, finish->Credential);
  if (!result) {
    kit_.logger().Warn("finish passkey login", {{"error", result.error()}});
    kit_.passkeyBadRequest(w);
    return true;
  }
  if (!setSession(w, result->SessionToken)) return true;
  // no-store keeps the response that sets the session cookie out of caches.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(204);
  return true;
}

}  // namespace tavermoss::web::accountpages
