// Editing keys: the rows behind the editing API's bearer credentials. A token is shown once,
// at issue; the table keeps only its domain-separated SHA-256, so neither the file nor a
// copy of it can be turned back into a working key.

#include "internal/persistence/internal.h"
#include "internal/persistence/store.h"

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/random/random.h"
#include "base/text/text.h"

#include <algorithm>
#include <chrono>

namespace tavermoss::persistence {

namespace {

constexpr std::string_view kTokenPrefix = "fr_edit_";
constexpr std::size_t kTokenBytes = 32;
// The prefix and the unpadded URL-safe Base64 of the 32 random bytes.
constexpr std::size_t kTokenSize = 51;
// Keeps the digest of a token apart from every other SHA-256 the system computes.
constexpr std::string_view kDigestTag = "ferrolin.editing-key.v1";
static_assert(kDigestTag.size() == 23);

constexpr std::size_t kMaxLabelBytes = 80;
constexpr std::chrono::seconds kMinLifetime{60};
constexpr std::chrono::seconds kMaxLifetime{30 * 24 * 3600};
// The most active keys one user holds in one organization.
constexpr std::int64_t kMaxActiveKeys = 20;
// The most keys a list returns.
constexpr int kMaxListedKeys = 100;

constexpr std::string_view kKeyColumns =
    "SELECT id, organization_id, user_id, label, scopes_json, created_at, expires_at, revoked_at "
    "FROM ferrolin_editing_keys ";

base::Error unavailable() { return base::Error(ErrEditingKeyUnavailable); }

bool validLabel(std::string_view label) {
  return !base::text::TrimSpace(label).empty() && label.size() <= kMaxLabelBytes && singleLine(label);
}

// Expiry minus creation within the bounds, to the nanosecond, without overflowing for
// instants far apart.
bool validLifetime(base::Time created, base::Time expires) {
  const std::int64_t c = created.time_since_epoch().count();
  const std::int64_t e = expires.time_since_epoch().count();
  if (e < c) return false;
  const std::uint64_t lifetime = static_cast<std::uint64_t>(e) - static_cast<std::uint64_t>(c);
  return lifetime >= static_cast<std::uint64_t>(std::chrono::nanoseconds(kMinLifetime).count()) &&
         lifetime <= static_cast<std::uint64_t>(std::chrono::nanoseconds(kMaxLifetime).count());
}

bool validKey(const EditingKey& k, const AuditEvent& audit) {
  if (!validIdentifier(k.ID) || !validIdentifier(k.UserID) || !validIdentifier(k.OrganizationID)) return false;
  if (!validLabel(k.Label) || !ValidEditingScopes(k.Scopes)) return false;
  if (base::timefmt::IsZero(k.CreatedAt) || !validLifetime(k.CreatedAt, k.ExpiresAt)) return false;
  if (!base::timefmt::IsZero(k.RevokedAt)) return false;
  return validAudit(audit) && audit.OrganizationID == k.OrganizationID && audit.ActorUserID == k.UserID &&
         audit.ResourceID == k.ID;
}

// The scopes as stored: sorted by bytes, a compact JSON array.
base::Result<std::string> scopesJSON(std::vector<std::string> scopes) {
  std::sort(scopes.begin(), scopes.end());
  base::json::Writer w;
  w.StringList(scopes);
  return w.Take();
}

// A JSON array of texts that forms a valid scope list, or nullopt.
std::optional<std::vector<std::string>> decodeScopes(std::string_view text) {
  auto doc = base::json::Parse(text);
  if (!doc || !doc->Root().is_array()) return std::nullopt;
  std::vector<std::string> scopes;
  for (const auto& v : doc->Root().get_array()) {
    if (!v.is_string()) return std::nullopt;
    scopes.emplace_back(v.get_string());
  }
  if (!ValidEditingScopes(scopes)) return std::nullopt;
  return scopes;
}

}  // namespace

bool ValidEditingScopes(const std::vector<std::string>& scopes) {
  if (scopes.empty() || scopes.size() > EditingScopes.size()) return false;
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    if (std::find(EditingScopes.begin(), EditingScopes.end(), scopes[i]) == EditingScopes.end()) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (scopes[j] == scopes[i]) return false;
    }
  }
  return true;
}

bool WellFormedEditingKeyToken(std::string_view token) {
  if (token.size() != kTokenSize || !token.starts_with(kTokenPrefix)) return false;
  // The decoder accepts one text per byte string: the unused low bits of the last
  // character must be zero.
  auto raw = base::encoding::DecodeBase64RawURL(token.substr(kTokenPrefix.size()));
  return raw && raw->size() == kTokenBytes;
}

base::Result<std::string> editingKeyDigest(std::string_view token) {
  std::string input(kDigestTag);
  input.push_back('\0');
  input.append(token);
  return base::crypto::Sha256(input);
}

base::Result<EditingKey> scanEditingKey(const base::sqlite::Stmt& stmt) {
  auto row = TM_TRY((stmt.Scan<std::string, std::string, std::string, std::string, std::string, std::int64_t,
                               std::int64_t, std::optional<std::int64_t>>()));
  auto& [id, organization, user, label, scopes, created, expires, revoked] = row;
  auto decoded = decodeScopes(scopes);
  if (!decoded) return unavailable();
  auto createdAt = columnTime(created);
  auto expiresAt = columnTime(expires);
  auto revokedAt = columnTime(revoked);
  if (!createdAt || !expiresAt || !revokedAt) return unavailable();
  return EditingKey{std::move(id),       std::move(organization),
                    std::move(user),     std::move(label),
                    std::move(*decoded), *createdAt,
                    *expiresAt,          *revokedAt};
}

base::Result<std::string> Store::IssueEditingKey(const base::Context& ctx, const EditingKey& key,
                                                 const AuditEvent& audit) {
  if (!validKey(key, audit)) return unavailable();
  const std::string token = TM_TRY(base::OpaqueID(base::SystemRandom::Default(), kTokenPrefix, kTokenBytes));
  const std::string digest = TM_TRY(editingKeyDigest(token));
  const std::string scopes = TM_TRY(scopesJSON(key.Scopes));

  TM_TRY(writeTx(pool_, ctx, [&](base::sqlite::Tx& tx) -> base::Result<void> {
    // Counted inside the immediate transaction, so two issues at once cannot both pass.
    const auto active = TM_TRY(tx.QueryRow<std::int64_t>(
        "SELECT COUNT(*) FROM ferrolin_editing_keys WHERE organization_id = ? AND user_id = ? "
        "AND revoked_at IS NULL AND expires_at > ?",
        key.OrganizationID, key.UserID, unixSeconds(key.CreatedAt)));
    if (active.value_or(0) >= kMaxActiveKeys) return unavailable();
    TM_TRY(tx.Exec(
        "INSERT INTO ferrolin_editing_keys(id, organization_id, user_id, label, scopes_json, digest, created_at, "
        "expires_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
        key.ID, key.OrganizationID, key.UserID, key.Label, scopes, base::sqlite::Blob(digest),
        unixSeconds(key.CreatedAt), unixSeconds(key.ExpiresAt)));
    return insertAudit(ctx, tx, audit);
  }));
  return token;
}

base::Result<EditingKey> Store::AuthenticateEditingKey(const base::Context& ctx, std::string_view token,
                                                       base::Time now) {
  // Checked before any store access: malformed tokens cost no database read.
  if (!WellFormedEditingKeyToken(token)) return unavailable();
  const std::string digest = TM_TRY(editingKeyDigest(token));
  return pool_.WithConn(ctx, [&](base::sqlite::Conn& conn) -> base::Result<EditingKey> {
    auto stmt =
        TM_TRY(conn.Prepare(std::string(kKeyColumns) + "WHERE digest = ? AND revoked_at IS NULL AND expires_at > ?"));
    TM_TRY(stmt.BindAll(base::sqlite::Blob(digest), unixSeconds(now)));
    if (TM_TRY(stmt.Step()) == base::sqlite::StepResult::Done) return unavailable();
    return scanEditingKey(stmt);
  });
}

base::Result<std::vector<EditingKey>> Store::EditingKeys(const base::Context& ctx, std::string_view organizationID,
                                                         std::string_view userID) {
  return pool_.WithConn(ctx, [&](base::sqlite::Conn& conn) -> base::Result<std::vector<EditingKey>> {
    auto stmt = TM_TRY(conn.Prepare(std::string(kKeyColumns) + "WHERE organization_id = ? AND user_id = ? "
                                                               "ORDER BY created_at DESC, id DESC LIMIT ?"));
    TM_TRY(stmt.BindAll(organizationID, userID, kMaxListedKeys));
    std::vector<EditingKey> keys;
    while (TM_TRY(stmt.Step()) == base::sqlite::StepResult::Row) keys.push_back(TM_TRY(scanEditingKey(stmt)));
    return keys;
  });
}

base::Result<void> Store::RevokeEditingKey(const base::Context& ctx, std::string_view organizationID,
                                           std::string_view userID, std::string_view keyID, const AuditEvent& audit) {
  if (!validAudit(audit) || audit.ActorUserID != userID || audit.OrganizationID != organizationID ||
      audit.ResourceID != keyID) {
    return unavailable();
  }
  return writeTx(pool_, ctx, [&](base::sqlite::Tx& tx) -> base::Result<void> {
    // An expired key that was never revoked can still be revoked.
    TM_TRY(
        tx.Exec("UPDATE ferrolin_editing_keys SET revoked_at = ? WHERE id = ? AND organization_id = ? AND user_id = ? "
                "AND revoked_at IS NULL",
                unixSeconds(audit.CreatedAt), keyID, organizationID, userID));
    if (tx.Changes() != 1) return unavailable();
    return insertAudit(ctx, tx, audit);
  });
}

}  // namespace tavermoss::persistence
