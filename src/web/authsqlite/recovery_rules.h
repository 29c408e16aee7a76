// Writes shared by the operations that hand an account a passkey and a recovery-code set
// in the same transaction as their other changes: registration, self-service recovery and
// assisted recovery.
#pragma once

#include "base/error/error.h"
#include "base/sqlite/sqlite.h"
#include "web/auth/auth.h"
#include "web/authwebauthn/authwebauthn.h"

#include <string_view>
#include <vector>

namespace tavermoss::authsqlite {

// The first failing digest of a code set: kZeroDigest for an all-zero one, kRepeatedDigest
// for one equal to an earlier one, kDigestsOK when none fails. Each operation reports the
// two with its own text.
enum class DigestCheck { kDigestsOK, kZeroDigest, kRepeatedDigest };
DigestCheck checkCodeDigests(const std::vector<auth::Digest>& digests);

// Inserts a new passkey with no last use, as the ordinary save does; the per-user limit is
// the caller's business.
base::Result<void> insertPasskey(base::sqlite::Tx& tx, const authwebauthn::Credential& credential);

// Inserts one unused code per digest, in list order, created at the given time.
base::Result<void> insertRecoveryCodes(base::sqlite::Tx& tx, std::string_view userID,
                                       const std::vector<auth::Digest>& digests, base::Time createdAt);

}  // namespace tavermoss::authsqlite
