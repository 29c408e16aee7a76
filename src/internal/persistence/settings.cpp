// Sealed settings: named secret values kept only as a nonce and a ciphertext made by the
// settings sealer, with an optimistic revision.

#include "internal/persistence/internal.h"
#include "internal/persistence/store.h"

#include "internal/secureconfig/secureconfig.h"

namespace tavermoss::persistence {

namespace {

// The smallest ciphertext accepted is one byte beyond kTagSize.
constexpr std::size_t kMinCiphertext = 1 + secureconfig::kTagSize;

base::Error invalidName() { return base::NewError("persistence: invalid setting name"); }
base::Error invalidStored(base::Error cause) {
  return base::Error::WrapText(std::move(cause), "persistence: invalid stored sealed setting");
}
base::Error invalidStored() { return base::NewError("persistence: invalid stored sealed setting"); }
base::Error invalidUpdate() { return base::NewError("persistence: invalid sealed setting update"); }

}  // namespace

// A name is 1 to 128 characters of lowercase letters and digits, with '.', '_' and '-' allowed
// anywhere but first. For example, "a-b" passes, while "-a" and "Ab" are refused.
bool validSettingName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '.' && c != '_' && c != '-'))) return false;
  }
  return true;
}

// stored selects the revision rule: rows read back must have revision 1 or more, while values
// passed in for writing must carry 0 because the store assigns the revision.
bool validSealedSetting(bool stored, const SealedSetting& s) {
  if (!validSettingName(s.Name) || !validIdentifier(s.UpdatedByUserID)) return false;
  if (s.Nonce.size() != secureconfig::kNonceSize) return false;
  if (s.Ciphertext.size() < kMinCiphertext || s.Ciphertext.size() > secureconfig::kMaxCiphertextSize) return false;
  if (base::timefmt::IsZero(s.UpdatedAt)) return false;
  return stored ? s.Revision >= 1 : s.Revision == 0;
}

base::Result<persistence::SealedSetting> Store::SealedSetting(const base::Context& ctx, std::string_view name) {
  if (!validSettingName(name)) return invalidName();
  return pool_.WithConn(ctx, [&](base::sqlite::Conn& conn) -> base::Result<persistence::SealedSetting> {
    auto stmt = TM_TRY(conn.Prepare(
        "SELECT name, nonce, ciphertext, revision, updated_by_user_id, updated_at FROM ferrolin_sealed_settings "
        "WHERE name = ?"));
    TM_TRY(stmt.BindAll(name));
    persistence::SealedSetting s;
    // When no row exists, the result holds only the name and revision 0, which the caller can pass
    // back as expectedRevision to create the setting.
    if (TM_TRY(stmt.Step()) == base::sqlite::StepResult::Done) {
      s.Name = std::string(name);
      return s;
    }
    // A row the rules refuse, its column types included, is damage, not a missing value.
    auto row = stmt.Scan<std::string, std::string, std::string, std::int64_t, std::string, std::int64_t>();
    if (!row) return invalidStored(row.error());
    auto& [stored, nonce, ciphertext, revision, by, updated] = *row;
    auto at = columnTime(updated);
    if (!at) return invalidStored(at.error());
    s = persistence::SealedSetting{std::move(stored),     std::move(by), std::move(nonce),
                                   std::move(ciphertext), revision,      *at};
    // Rows read back are checked by the same rules as new values, and the name must match the one
    // asked for.
    if (!validSealedSetting(true, s) || s.Name != name) return invalidStored();
    return s;
  });
}

base::Result<void> Store::SetSealedSetting(const base::Context& ctx, std::int64_t expectedRevision,
                                           const persistence::SealedSetting& setting, const AuditEvent& audit) {
  if (!validSealedSetting(false, setting) || expectedRevision < 0 || !validAudit(audit)) return invalidUpdate();
  return writeTx(pool_, ctx, [&](base::sqlite::Tx& tx) -> base::Result<void> {
    const base::sqlite::Blob nonce(setting.Nonce);
    const base::sqlite::Blob ciphertext(setting.Ciphertext);
    // expectedRevision 0 asks for a create. If the name already exists, DO NOTHING changes no row,
    // and this is reported as a conflict below.
    if (expectedRevision == 0) {
      TM_TRY(tx.Exec(
          "INSERT INTO ferrolin_sealed_settings(name, nonce, ciphertext, revision, updated_by_user_id, updated_at) "
          "VALUES(?, ?, ?, 1, ?, ?) ON CONFLICT(name) DO NOTHING",
          setting.Name, nonce, ciphertext, setting.UpdatedByUserID, unixSeconds(setting.UpdatedAt)));
    } else {
      // Updates only when the stored revision still equals expectedRevision and then raises it by
      // one. For example, expected 2 against a stored 3 matches no row.
      TM_TRY(tx.Exec(
          "UPDATE ferrolin_sealed_settings SET nonce = ?, ciphertext = ?, revision = revision + 1, "
          "updated_by_user_id = ?, updated_at = ? WHERE name = ? AND revision = ?",
          nonce, ciphertext, setting.UpdatedByUserID, unixSeconds(setting.UpdatedAt), setting.Name, expectedRevision));
    }
    // Both branches change exactly one row on success. Zero changes means the row was missing or
    // had moved on, and both are reported as a conflict.
    if (tx.Changes() != 1) return base::Error(ErrSettingRevisionConflict);
    // The audit row is written in the same transaction as the setting change.
    return insertAudit(ctx, tx, audit);
  });
}

}  // namespace tavermoss::persistence
