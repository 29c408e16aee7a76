// The error identities of the relying-party layer. Every refusal carries one of them and a
// text that says what exactly was wrong; callers that only need to know "refused" wrap the
// error as a whole.
#pragma once

#include "base/error/error.h"

namespace tavermoss::base::webauthn {

// The settings cannot make a working relying party.
inline constexpr ErrorCode ErrConfig{"webauthn: invalid configuration"};
// A user that cannot take part in a ceremony (user handle size, no passkeys to sign in with).
inline constexpr ErrorCode ErrInvalidUser{"webauthn: invalid user"};
// A browser response that does not parse: JSON, Base64URL, client data, CBOR, authenticator
// data or the COSE key's structure.
inline constexpr ErrorCode ErrMalformed{"webauthn: malformed response"};
// The client data names another ceremony type, challenge or origin, or a cross-origin call.
inline constexpr ErrorCode ErrClientData{"webauthn: client data does not match the ceremony"};
// The authenticator data names another relying party or lacks a required flag.
inline constexpr ErrorCode ErrAuthenticatorData{"webauthn: authenticator data does not match the ceremony"};
// A credential public key of another type, curve or algorithm than ES256 on P-256.
inline constexpr ErrorCode ErrUnsupportedKey{"webauthn: unsupported credential public key"};
// An ES256 key whose point is not on the curve.
inline constexpr ErrorCode ErrInvalidKey{"webauthn: invalid credential public key"};
// An attestation statement of an unsupported format or one that does not verify.
inline constexpr ErrorCode ErrAttestation{"webauthn: invalid attestation statement"};
// An assertion signature that does not verify with the stored key.
inline constexpr ErrorCode ErrSignature{"webauthn: invalid assertion signature"};
// The ceremony's session record has expired.
inline constexpr ErrorCode ErrSessionExpired{"webauthn: ceremony has expired"};
// The session record belongs to another relying party, user or kind of ceremony.
inline constexpr ErrorCode ErrSessionMismatch{"webauthn: ceremony does not match the request"};
// A credential the ceremony does not allow: unknown to the user, outside the allowed list,
// or (at registration) already registered.
inline constexpr ErrorCode ErrCredentialNotAllowed{"webauthn: credential is not allowed"};
// The user handle of an assertion is missing where it is required or names another user.
inline constexpr ErrorCode ErrUserHandle{"webauthn: user handle does not match"};
// A stored credential or session record that does not decode.
inline constexpr ErrorCode ErrInvalidRecord{"webauthn: invalid stored record"};

}  // namespace tavermoss::base::webauthn
