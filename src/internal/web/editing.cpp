/*
 * Builds the JSON replies of the editing endpoints and the guard of a routine browser change. The
 * guard checks the permission, then same origin and the CSRF token, then the per-user edit
 * limiter, and each step answers its own refusal. It also stores the editing key identifier in the
 * request context and reads it back into the editorial actor used for audit.
 */
#include "internal/web/editing.h"

#include "web/websec/csrf.h"
#include "web/websec/origin.h"

#include <utility>

namespace tavermoss::web {

void editingJSON(http::ResponseWriter& w, int status, const base::json::Writer& value) {
  http::Header& h = w.Header();
  if (!value.Err() || value.Bytes().empty()) {
    h.Set("Cache-Control", "no-store");
    http::WriteError(w, "internal server error", 500);
    return;
  }
  h.Set("Cache-Control", "private, no-store");
  h.Set("Content-Type", "application/json");
  // The body is the writer's bytes plus a line feed, and Content-Length counts that feed: a
  // 20-byte value sends 21 bytes.
  std::string body = value.Bytes();
  body.push_back('\n');
  h.Set("Content-Length", std::to_string(body.size()));
  // All headers are set before WriteHeader, because headers added after it would not be sent.
  w.WriteHeader(status);
  (void)w.Write(body);
}

void editingError(http::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  base::json::Writer out;
  out.BeginObject().StringMember("error", code).StringMember("message", message).EndObject();
  editingJSON(w, status, out);
}

bool answerEditingError(http::ResponseWriter& w, const base::Error& err, std::span<const editingAnswer> answers) {
  for (const editingAnswer& a : answers) {
    // The first matching row wins, so table order decides when an error carries more than one
    // identity.
    if (err.Is(*a.identity)) {
      editingError(w, a.status, a.code, a.message);
      return true;
    }
  }
  return false;
}

bool allowEditing(RequestKit& kit, http::ResponseWriter& w, std::string_view userID) {
  // When allowed, nothing is written and the caller goes on.
  if (kit.allowEditingCall(userID)) return true;
  w.Header().Set("Retry-After", "1");
  editingError(w, 429, "rate_limited", "Too many edits. Wait a moment before retrying.");
  return false;
}

std::optional<staffCaller> routineContentMutationPrincipal(RequestKit& kit, http::ResponseWriter& w,
                                                           const http::Request& r, std::string_view permission,
                                                           std::string_view purpose,
                                                           const staffCallGuard& contentPrincipal) {
  std::optional<staffCaller> caller = contentPrincipal(w, r, permission);
  if (!caller) return std::nullopt;
  // The checks run in order: permission, then origin and a CSRF token bound to the session token
  // and purpose, then the limiter. A refused or forged call therefore never spends a token from
  // the user's edit bucket.
  if (!websec::SameOrigin(r, kit.publicOrigin()) ||
      !websec::VerifyCSRF(caller->sessionToken, purpose, r.Header().Get("X-CSRF-Token"))) {
    editingError(w, 403, "csrf", "Your session could not authorize this request. Reload and try again.");
    return std::nullopt;
  }
  if (!allowEditing(kit, w, caller->principal.User.ID)) return std::nullopt;
  return caller;
}

base::Context withEditingKey(const base::Context& ctx, std::string keyID) {
  return ctx.WithValue<editingKeyContext>(std::move(keyID));
}

std::optional<std::string> editingKeyFromContext(const base::Context& ctx) {
  // A null pointer means no key was stored. Otherwise the identifier is copied out.
  const std::string* id = ctx.Value<editingKeyContext, std::string>();
  if (id == nullptr) return std::nullopt;
  return *id;
}

editorial::Actor editingActor(const RequestKit& kit, const base::Context& ctx, std::string_view userID) {
  // EditingKeyID is empty when the context carries no key, as for browser requests.
  return editorial::Actor{.UserID = std::string(userID),
                          .OrganizationID = kit.platform()->HomeOrganizationID,
                          .EditingKeyID = editingKeyFromContext(ctx).value_or("")};
}

}  // namespace tavermoss::web
