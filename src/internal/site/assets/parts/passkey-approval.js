// The browser's side of a passkey approval, shared by the scripts of the pages whose
// changes need one and written into each of them when the site is built: the begin
// reply's request options turned into what the WebAuthn call takes, and the assertion
// turned into the JSON the finish call sends. Byte values travel as unpadded URL-safe
// Base64.
function fromBase64URL(text) {
  const base64 = String(text).replace(/-/g, "+").replace(/_/g, "/");
  const padded = base64 + "=".repeat((4 - (base64.length % 4)) % 4);
  const binary = atob(padded);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes.buffer;
}

function toBase64URL(buffer) {
  const bytes = new Uint8Array(buffer);
  let binary = "";
  for (let i = 0; i < bytes.length; i += 1) binary += String.fromCharCode(bytes[i]);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

function requestOptions(publicKey) {
  const options = Object.assign({}, publicKey);
  options.challenge = fromBase64URL(publicKey.challenge);
  if (Array.isArray(publicKey.allowCredentials)) {
    options.allowCredentials = publicKey.allowCredentials.map((c) =>
      Object.assign({}, c, { id: fromBase64URL(c.id) }),
    );
  }
  return options;
}

function credentialJSON(credential) {
  const response = credential.response;
  return {
    id: credential.id,
    rawId: toBase64URL(credential.rawId),
    type: credential.type,
    authenticatorAttachment: credential.authenticatorAttachment || null,
    clientExtensionResults: credential.getClientExtensionResults ? credential.getClientExtensionResults() : {},
    response: {
      authenticatorData: toBase64URL(response.authenticatorData),
      clientDataJSON: toBase64URL(response.clientDataJSON),
      signature: toBase64URL(response.signature),
      userHandle: response.userHandle ? toBase64URL(response.userHandle) : null,
    },
  };
}
