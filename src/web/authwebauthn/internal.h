// Helpers the service's source files share; not part of the package's interface.
#pragma once

#include "base/error/error.h"
#include "base/webauthn/records.h"

#include <string>
#include <string_view>

namespace tavermoss::authwebauthn::detail {

// A presented ceremony or enrollment token: 32 to 128 characters of unpadded URL-safe
// Base64.
bool ValidToken(std::string_view token);

// The passkey label as stored: white space trimmed, then 1 to 80 bytes of valid UTF-8
// without NUL, CR or LF.
base::Result<std::string> CredentialLabel(std::string_view label);

// A ceremony's stored session record: 1 to 65536 bytes that the verifier reads back.
base::Result<base::webauthn::SessionData> DecodeSession(std::string_view data);

}  // namespace tavermoss::authwebauthn::detail
