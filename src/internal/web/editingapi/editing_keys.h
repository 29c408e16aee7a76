// The editing-keys page at "/admin/api-keys/": a signed-in person issues editing keys for
// themselves in the home organization, sees them and revokes them. Issuing needs one
// passkey approval bound to the exact key (label, scopes, lifetime) and only scopes whose
// capability the person holds; holding and revoking keys needs no capability.
#pragma once

#include "base/error/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "internal/persistence/records.h"
#include "internal/web/kit.h"
#include "internal/web/routes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::web::editingapi {

// The largest body of a creation step, and of a revocation.
inline constexpr std::size_t kMaxKeyCreationBytes = 196608;
inline constexpr std::size_t kMaxKeyRevocationBytes = 1024;

// The body of both creation steps; the ceremony token and the credential are the finishing
// step's and the beginning ignores them.
struct editingKeyInput {
  std::string label{};
  std::vector<std::string> scopes{};
  std::int64_t lifetime_hours = 0;
  std::string ceremony_token{};
  // The browser's assertion as its JSON text.
  std::string credential{};
};

// Reads a creation body strictly (exact "application/json", at most 196,608 bytes, no other
// members, nothing after the object).
base::Result<editingKeyInput> readEditingKeyInput(const http::Request& r);

// The document a key's passkey approval is bound to: the version tag, the organization,
// the user, the trimmed label, the scopes in ascending byte order and the lifetime in
// hours, written compactly with <, > and & escaped inside strings. Both creation steps
// rebuild it from their own body, and only the same bytes approve.
std::string editingKeyIssueBindingDocument(std::string_view organizationID, std::string_view userID,
                                           std::string_view label, const std::vector<std::string>& sortedScopes,
                                           std::int64_t lifetimeHours);

// The JSON form of a key: its members in the record's order, times in RFC 3339 UTC with the
// fraction of the second they carry, and the zero time as 0001-01-01T00:00:00Z.
void writeEditingKey(base::json::Writer& out, const persistence::EditingKey& key);

class EditingKeys {
 public:
  explicit EditingKeys(RequestKit& kit);
  EditingKeys(const EditingKeys&) = delete;
  EditingKeys& operator=(const EditingKeys&) = delete;

  // The page and its three calls; false, having written nothing, for any other path.
  bool editingKeysRoute(http::ResponseWriter& w, http::Request& r);

  const Routes& routes() const { return routes_; }

 private:
  static const Route<EditingKeys> kRoutes[];

  // The signed-in person who may use the page (page) or make a call, and their session
  // token; nothing once the refusal is written.
  struct owner {
    std::string sessionToken;
    std::string userID;
  };
  std::optional<owner> editingKeyOwner(http::ResponseWriter& w, const http::Request& r, bool page);

  bool editingKeysPage(http::ResponseWriter& w, http::Request& r);
  // The two creation steps; the finish issues the key once the approval holds.
  bool editingKeyBegin(http::ResponseWriter& w, http::Request& r);
  bool editingKeyFinish(http::ResponseWriter& w, http::Request& r);
  void editingKeyCreate(http::ResponseWriter& w, http::Request& r, bool finish);
  bool editingKeyRevoke(http::ResponseWriter& w, http::Request& r);

  RequestKit& kit_;
  const RouteTable<EditingKeys> routes_;
};

// The page is scripted; the request log names every address of the section by the section,
// whose row comes first.
inline const Route<EditingKeys> EditingKeys::kRoutes[] = {
    {.path = "/admin/api-keys/", .match = Match::Below, .policy = Policy::Scripted},
    {.path = "/admin/api-keys/",
     .log = Log::Unnamed,
     .methods = {Method::Get, Method::Head},
     .serve = &EditingKeys::editingKeysPage},
    {.path = "/admin/api-keys/revoke",
     .log = Log::Unnamed,
     .methods = {Method::Post},
     .serve = &EditingKeys::editingKeyRevoke},
    {.path = "/admin/api-keys/create/begin",
     .log = Log::Unnamed,
     .methods = {Method::Post},
     .serve = &EditingKeys::editingKeyBegin},
    {.path = "/admin/api-keys/create/finish",
     .log = Log::Unnamed,
     .methods = {Method::Post},
     .serve = &EditingKeys::editingKeyFinish},
};

}  // namespace tavermoss::web::editingapi
