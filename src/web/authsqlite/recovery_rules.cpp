/*
 * Checks a recovery-code digest set, then writes a passkey row and recovery-code rows through the
 * caller's open transaction, so they commit or roll back with the rest of that transaction.
 */
#include "web/authsqlite/recovery_rules.h"

#include "web/authsqlite/checks.h"

#include <algorithm>

namespace tavermoss::authsqlite {

DigestCheck checkCodeDigests(const std::vector<auth::Digest>& digests) {
  for (auto it = digests.begin(); it != digests.end(); ++it) {
    if (zeroDigest(*it)) return DigestCheck::kZeroDigest;
    // Each digest is compared only with the ones before it, so a repeat is reported at its second
    // occurrence: for A,B,A the scan passes A and B, then finds the earlier A. At one position,
    // the zero test runs before the repeat test.
    if (std::find(digests.begin(), it, *it) != it) return DigestCheck::kRepeatedDigest;
  }
  return DigestCheck::kDigestsOK;
}

base::Result<void> insertPasskey(base::sqlite::Tx& tx, const authwebauthn::Credential& c) {
  return tx.Exec(
      "INSERT INTO qmv_passkey_credentials(credential_id,user_id,label,credential_json,created_at,last_used_at) "
      "VALUES(?,?,?,?,?,NULL)",
      base::sqlite::Blob(c.ID), c.UserID, c.Label, base::sqlite::Blob(c.Data), unixSeconds(c.CreatedAt));
}

base::Result<void> insertRecoveryCodes(base::sqlite::Tx& tx, std::string_view userID,
                                       const std::vector<auth::Digest>& digests, base::Time createdAt) {
  const std::int64_t at = unixSeconds(createdAt);
  for (const auth::Digest& digest : digests) {
    // One statement per digest; the first failure returns at once and leaves the rows already
    // written to the enclosing transaction.
    TM_TRY(tx.Exec("INSERT INTO qmv_recovery_codes(user_id,code_hash,created_at,used_at) VALUES(?,?,?,NULL)", userID,
                   digest, at));
  }
  return base::Ok();
}

}  // namespace tavermoss::authsqlite
