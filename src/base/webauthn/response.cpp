/*
 * Parses the JSON that the browser posts for a registration or an assertion into typed responses,
 * checking only the form. The shared envelope members (id, rawId, type, attachment, extension
 * results) are read by readEnvelope into an Envelope. Each parser then reads its "response" object
 * inside a callback on the same ObjectReader. Errors that the reader or readEnvelope record
 * through Fail come out at Finish, which each parser checks before anything else. After that,
 * checkEnvelope and decodeMember turn the Base64URL texts into bytes, and the nested client data,
 * attestation object or authenticator data are parsed last. Any failure becomes an ErrMalformed
 * error whose message begins "webauthn: malformed response:".
 */
#include "base/webauthn/response.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/webauthn/errors.h"

namespace tavermoss::base::webauthn {
namespace {

// Builds the ErrMalformed error used for every refusal in this file, with the given reason
// appended to the fixed prefix.
Error malformed(std::string_view what) {
  return Error::WithCode(ErrMalformed, fmt::format("webauthn: malformed response: {}", what));
}

// Like malformed, but appends the message of the lower-level error, for example from the JSON
// parser, after the reason.
Error malformedCause(std::string_view what, const Error& cause) {
  return Error::WithCode(ErrMalformed, fmt::format("webauthn: malformed response: {}: {}", what, cause.Message()));
}

// The transport words that are kept. ParseCreationResponse silently drops any other word the
// browser reports.
constexpr std::array<std::string_view, 6> kTransports = {"usb", "nfc", "ble", "smart-card", "hybrid", "internal"};

// Accepts only unpadded Base64URL. Padding or the standard alphabet's "+" and "/" make the member
// malformed, and the member name is put into the message.
Result<std::string> decodeMember(std::string_view name, const std::string& text) {
  auto bytes = encoding::DecodeBase64RawURL(text);
  if (!bytes) return malformed(fmt::format("{} is not unpadded Base64URL", name));
  return bytes;
}

// The members every public-key credential carries, read from the top-level object. The
// response object is left to the caller's reader.
struct Envelope {
  // These hold the raw texts as sent; decoding and checking wait for checkEnvelope, after the
  // reader has finished.
  std::string id, rawId, type, attachment;
};

// Reads through the caller's reader so that the envelope members count as known, and a type
// mismatch is recorded with Fail instead of returning early.
void readEnvelope(json::ObjectReader& r, Envelope& e) {
  r.String("id", e.id).String("rawId", e.rawId).String("type", e.type);
  // When absent or null, the attachment stays empty; only a non-string, non-null value is an
  // error.
  if (const auto* v = r.Value("authenticatorAttachment"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) {
      r.Fail(malformed("authenticatorAttachment is neither text nor null"));
    } else {
      // Values this layer does not know are ignored, as the standard asks.
      std::string_view s(v->get_string().data(), v->get_string().size());
      // Any other text, for example "wristwatch", leaves the attachment empty without failing.
      if (s == "platform" || s == "cross-platform") e.attachment = std::string(s);
    }
  }
  // Nothing asks for extensions; whatever the browser reports is not looked at.
  if (const auto* v = r.Value("clientExtensionResults"); v != nullptr && !v->is_object()) {
    r.Fail(malformed("clientExtensionResults is not an object"));
  }
}

// Returns the decoded rawId bytes, which become the credential ID.
Result<std::string> checkEnvelope(const Envelope& e) {
  if (e.rawId.empty()) return malformed("rawId is missing");
  // This compares the texts, not decoded bytes, so the two must be spelled identically.
  if (e.id != e.rawId) return malformed("id differs from rawId");
  if (e.type != "public-key") return malformed("type is not \"public-key\"");
  // rawId is decoded only after the id, rawId and type checks, so a bad type is reported before a
  // bad encoding.
  return decodeMember("rawId", e.rawId);
}

}  // namespace

// Reads the parsed object directly rather than through an ObjectReader, so members this layer does
// not name are passed over instead of refused.
Result<ClientData> ParseClientData(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return malformedCause("client data", doc.error());
  const auto* obj = doc->Root().if_object();
  if (obj == nullptr) return malformed("client data is not a JSON object");
  // Returns null both when a member is absent and when it is not a string, so both cases fall into
  // the same error below.
  auto str = [obj](std::string_view name) -> const boost::json::string* {
    const auto* v = obj->if_contains(boost::json::string_view(name.data(), name.size()));
    return v == nullptr ? nullptr : v->if_string();
  };
  ClientData c;
  const auto* type = str("type");
  const auto* challenge = str("challenge");
  const auto* origin = str("origin");
  if (type == nullptr || challenge == nullptr || origin == nullptr)
    return malformed("client data lacks type, challenge or origin text");
  c.Type = std::string(type->data(), type->size());
  c.Origin = std::string(origin->data(), origin->size());
  // The challenge is stored as decoded bytes, and a padded or standard-alphabet challenge fails
  // here.
  c.Challenge = TM_TRY(decodeMember("client data challenge", std::string(challenge->data(), challenge->size())));
  // crossOrigin and topOrigin are optional; when absent they keep their defaults, false and empty.
  if (const auto* v = obj->if_contains("crossOrigin"); v != nullptr) {
    if (!v->is_bool()) return malformed("client data crossOrigin is not a bool");
    c.CrossOrigin = v->get_bool();
  }
  if (const auto* v = obj->if_contains("topOrigin"); v != nullptr) {
    if (!v->is_string()) return malformed("client data topOrigin is not text");
    c.TopOrigin = std::string(v->get_string().data(), v->get_string().size());
  }
  return c;
}

Result<CreationResponse> ParseCreationResponse(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return malformedCause("credential", doc.error());
  Envelope e;
  std::string clientData, attestation;
  std::vector<std::string> transports;
  json::ObjectReader r = doc->Object();
  readEnvelope(r, e);
  // The flag is set only inside the callback, so it tells whether "response" was present and read
  // as an object.
  bool haveResponse = false;
  r.Object("response", [&](json::ObjectReader& resp) {
    haveResponse = true;
    resp.String("clientDataJSON", clientData)
        .String("attestationObject", attestation)
        .StringList("transports", transports);
  });
  // Reader errors are checked first, so unknown members or wrongly typed ones are reported before
  // a missing response.
  if (auto ok = r.Finish(); !ok) return malformedCause("credential", ok.error());
  if (!haveResponse) return malformed("credential has no response");

  CreationResponse out;
  out.ID = TM_TRY(checkEnvelope(e));
  out.AuthenticatorAttachment = e.attachment;
  out.ClientDataJSON = TM_TRY(decodeMember("clientDataJSON", clientData));
  out.RawAttestationObject = TM_TRY(decodeMember("attestationObject", attestation));
  // Emptiness is checked after decoding, because an empty text can decode without error.
  if (out.ClientDataJSON.empty() || out.RawAttestationObject.empty())
    return malformed("clientDataJSON or attestationObject is empty");
  // Keeps known words once each, in the order sent: ["usb","carrier-pigeon","usb"] becomes
  // ["usb"].
  for (const auto& t : transports) {
    const bool known = std::find(kTransports.begin(), kTransports.end(), t) != kTransports.end();
    const bool repeated = std::find(out.Transports.begin(), out.Transports.end(), t) != out.Transports.end();
    if (known && !repeated) out.Transports.push_back(t);
  }
  // The client data is parsed from its decoded bytes and the attestation object after it. Either
  // can fail the whole parse.
  out.ClientData = TM_TRY(ParseClientData(out.ClientDataJSON));
  out.Attestation = TM_TRY(ParseAttestationObject(out.RawAttestationObject));
  return out;
}

Result<AssertionResponse> ParseAssertionResponse(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return malformedCause("credential", doc.error());
  Envelope e;
  std::string authData, clientData, signature;
  // This stays nullopt when userHandle is absent or null; a string is held as text and decoded
  // only after Finish succeeds.
  std::optional<std::string> userHandle;
  json::ObjectReader r = doc->Object();
  readEnvelope(r, e);
  bool haveResponse = false;
  r.Object("response", [&](json::ObjectReader& resp) {
    haveResponse = true;
    resp.String("authenticatorData", authData).String("clientDataJSON", clientData).String("signature", signature);
    if (const auto* v = resp.Value("userHandle"); v != nullptr && !v->is_null()) {
      if (!v->is_string()) {
        resp.Fail(malformed("userHandle is neither text nor null"));
      } else {
        userHandle = std::string(v->get_string().data(), v->get_string().size());
      }
    }
  });
  // As in ParseCreationResponse, errors recorded in either reader come out here before any
  // decoding.
  if (auto ok = r.Finish(); !ok) return malformedCause("credential", ok.error());
  if (!haveResponse) return malformed("credential has no response");

  AssertionResponse out;
  out.ID = TM_TRY(checkEnvelope(e));
  out.AuthenticatorAttachment = e.attachment;
  out.ClientDataJSON = TM_TRY(decodeMember("clientDataJSON", clientData));
  out.RawAuthenticatorData = TM_TRY(decodeMember("authenticatorData", authData));
  out.Signature = TM_TRY(decodeMember("signature", signature));
  // authenticatorData is not checked for emptiness here; its length is left to
  // ParseAuthenticatorData below.
  if (out.ClientDataJSON.empty() || out.Signature.empty()) return malformed("clientDataJSON or signature is empty");
  // A userHandle that is present but not valid Base64URL fails the parse rather than being
  // dropped.
  if (userHandle) out.UserHandle = TM_TRY(decodeMember("userHandle", *userHandle));
  out.ClientData = TM_TRY(ParseClientData(out.ClientDataJSON));
  out.AuthenticatorData = TM_TRY(ParseAuthenticatorData(out.RawAuthenticatorData));
  return out;
}

}  // namespace tavermoss::base::webauthn
