// What the editing API and the back office's JSON calls share: the JSON reply and its error
// object, the per-user editing limiter's answer, the guard of routine browser changes, and
// the audit summary that names the editing key a change came through.
#pragma once

#include "base/context/context.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "internal/editorial/editorial.h"
#include "internal/web/kit.h"
#include "web/auth/auth.h"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavermoss::web {

// The signed-in person behind a browser call: the session token (the secret of their CSRF
// tokens) and the principal.
struct staffCaller {
  std::string sessionToken{};
  auth::Principal principal{};
};

// The back office's guard of signed-in calls needing one permission (contentPrincipal in
// its mode for calls): the caller, or nothing once it has answered the refusal itself.
using staffCallGuard =
    std::function<std::optional<staffCaller>(http::ResponseWriter&, const http::Request&, std::string_view permission)>;

// Writes a JSON reply: "Cache-Control: private, no-store", "Content-Type: application/json"
// (no charset), the status, then the compact value and one line feed. The writer's JSON
// escapes <, > and & inside strings. A writer holding an error or an unfinished value
// answers a plain 500 instead, so a broken reply never goes out as a success. A failure to
// send the body is ignored.
void editingJSON(http::ResponseWriter& w, int status, const base::json::Writer& value);

// Writes the error object {"error":code,"message":message} with status through editingJSON.
void editingError(http::ResponseWriter& w, int status, std::string_view code, std::string_view message);

// One row of a table that answers refusals: an error with the identity is answered with the
// status and the error object {"error":code,"message":message}.
struct editingAnswer {
  const base::ErrorCode* identity;
  int status;
  std::string_view code;
  std::string_view message;
};

// Answers err by the first row whose identity it carries; false, having written nothing,
// when it carries none (then it is a failure for internalError).
bool answerEditingError(http::ResponseWriter& w, const base::Error& err, std::span<const editingAnswer> answers);

// One token of the user's editing bucket; on refusal it has answered 429 "rate_limited"
// with "Retry-After: 1".
bool allowEditing(RequestKit& kit, http::ResponseWriter& w, std::string_view userID);

// The guard of the back office's routine JSON changes (publication transitions, catalog
// changes): the permission through contentPrincipal, then same origin and the X-CSRF-Token
// of purpose under the session token (403 "csrf" otherwise), then the editing limiter.
// Nothing once it has answered a refusal.
std::optional<staffCaller> routineContentMutationPrincipal(RequestKit& kit, http::ResponseWriter& w,
                                                           const http::Request& r, std::string_view permission,
                                                           std::string_view purpose,
                                                           const staffCallGuard& contentPrincipal);

// The key under which a request's context carries the identifier (a std::string) of the
// editing key that authorized it. Handlers read it only to name the key in audit summaries;
// a browser request carries none.
struct editingKeyContext {};

// The request context carrying keyID under editingKeyContext.
base::Context withEditingKey(const base::Context& ctx, std::string keyID);
// The identifier that withEditingKey stored, or nothing.
std::optional<std::string> editingKeyFromContext(const base::Context& ctx);

// The actor of a content change made by userID in the home organization, naming the
// editing key the request came through, if any.
editorial::Actor editingActor(const RequestKit& kit, const base::Context& ctx, std::string_view userID);

}  // namespace tavermoss::web
