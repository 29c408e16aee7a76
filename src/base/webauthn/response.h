// The browser's side of a ceremony as the passkey script posts it: a public-key credential
// in its JSON form, with byte members in unpadded Base64URL. Parsing checks form only; the
// relying party then decides whether the content fits the ceremony. Every failure here is
// ErrMalformed.
#pragma once

#include "base/error/error.h"
#include "base/webauthn/authdata.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::base::webauthn {

// The members of the client data this layer reads. Browsers add members of their own, and
// the standard tells relying parties to ignore them, so they are passed over.
struct ClientData {
  std::string Type{};
  std::string Challenge{};  // decoded from its unpadded Base64URL text
  std::string Origin{};
  bool CrossOrigin = false;
  std::string TopOrigin{};
};
// A JSON object with the texts "type", "challenge" (unpadded Base64URL) and "origin", and
// optionally the bool "crossOrigin" and the text "topOrigin".
Result<ClientData> ParseClientData(std::string_view text);

// A new credential: {"id", "rawId", "type", "authenticatorAttachment", "clientExtensionResults",
// "response": {"clientDataJSON", "attestationObject", "transports"}}. "id" must be exactly
// the text of "rawId"; "type" must be "public-key".
struct CreationResponse {
  std::string ID{};  // the credential ID's bytes
  std::string AuthenticatorAttachment{};
  std::string ClientDataJSON{};
  webauthn::ClientData ClientData{};
  std::string RawAttestationObject{};
  AttestationObject Attestation{};
  std::vector<std::string> Transports{};  // the known transport words, in the order sent
};
Result<CreationResponse> ParseCreationResponse(std::string_view text);

// An assertion: {"id", "rawId", "type", "authenticatorAttachment", "clientExtensionResults",
// "response": {"authenticatorData", "clientDataJSON", "signature", "userHandle"}};
// "userHandle" may be null or absent.
struct AssertionResponse {
  std::string ID{};
  std::string AuthenticatorAttachment{};
  std::string ClientDataJSON{};
  webauthn::ClientData ClientData{};
  std::string RawAuthenticatorData{};
  webauthn::AuthenticatorData AuthenticatorData{};
  std::string Signature{};
  std::optional<std::string> UserHandle{};
};
Result<AssertionResponse> ParseAssertionResponse(std::string_view text);

}  // namespace tavermoss::base::webauthn
