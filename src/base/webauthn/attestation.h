// Attestation statements of the formats this relying party takes: "none" and "packed"
// (self attestation, or one certificate's signature without any trust chain: the system
// asks browsers for no attestation and trusts no vendor, so a certificate only proves that
// the statement is internally consistent).
#pragma once

#include "base/error/error.h"
#include "base/webauthn/authdata.h"

#include <string>
#include <string_view>

namespace tavermoss::base::webauthn {

// Verifies the statement of att for the credential key it carries and the SHA-256 of the
// client data. Answers the attestation type: "none", "self" or "basic". Failures carry
// ErrAttestation.
Result<std::string> VerifyAttestation(const AttestationObject& att, const CoseKey& credentialKey,
                                      std::string_view clientDataHash);

}  // namespace tavermoss::base::webauthn
