/*
 * Turns Credential and SessionData into JSON records for storage and reads them back. Encoding
 * writes members through json::Writer, leaving out empty, zero or false values, and finish caps
 * the text at kMaxRecordSize. Decoding first bounds and parses the text in parseRecord, then reads
 * member by member through json::ObjectReader; the Base64 helpers report bad text with Fail and
 * carry on, and the reader's failures surface only from Finish. Required members and ranges are
 * checked after Finish, and every refusal carries ErrInvalidRecord with a message that names the
 * record.
 */
#include "base/webauthn/records.h"

#include <fmt/format.h>

#include <limits>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/timefmt/timefmt.h"
#include "base/webauthn/errors.h"

namespace tavermoss::base::webauthn {
namespace {

// Every refusal in this file passes through here or through invalidCause, so each one carries
// ErrInvalidRecord.
Error invalid(std::string_view what) {
  return Error::WithCode(ErrInvalidRecord, fmt::format("webauthn: invalid stored record: {}", what));
}

// Only the cause's message is kept, inside the text; the code is always ErrInvalidRecord.
Error invalidCause(std::string_view what, const Error& cause) {
  return Error::WithCode(ErrInvalidRecord,
                         fmt::format("webauthn: invalid stored record: {}: {}", what, cause.Message()));
}

// The size cap applies when writing as well as in parseRecord, so storage is never handed a record
// that could not be read back.
Result<std::string> finish(json::Writer& w, std::string_view what) {
  auto out = w.Take();
  if (!out) return invalidCause(what, out.error());
  if (out->size() > kMaxRecordSize) return invalid(fmt::format("{} is longer than {} bytes", what, kMaxRecordSize));
  return out;
}

// Reads a padded standard Base64 member into bytes; a bad text fails the reader.
void readBase64(json::ObjectReader& r, std::string_view name, std::string& out) {
  std::string text;
  r.String(name, text);
  // An absent member or empty text leaves out unchanged, which matches the encoders leaving empty
  // bytes out.
  if (!r.Has(name) || text.empty()) return;
  auto bytes = encoding::DecodeBase64Std(text);
  if (!bytes) {
    r.Fail(invalid(fmt::format("{} is not Base64", name)));
    return;
  }
  out = std::move(*bytes);
}

void readBase64List(json::ObjectReader& r, std::string_view name, std::vector<std::string>& out) {
  std::vector<std::string> texts;
  r.StringList(name, texts);
  for (const auto& t : texts) {
    auto bytes = encoding::DecodeBase64Std(t);
    // Unlike a single member, a list entry must decode to at least one byte.
    if (!bytes || bytes->empty()) {
      r.Fail(invalid(fmt::format("{} holds an entry that is not Base64", name)));
      return;
    }
    out.push_back(std::move(*bytes));
  }
}

// Bounds the text to 1 to kMaxRecordSize bytes before parsing, so empty input fails as a record
// error and not as a parser error.
Result<json::Document> parseRecord(std::string_view text, std::string_view what) {
  if (text.empty() || text.size() > kMaxRecordSize)
    return invalid(fmt::format("{} must have 1 to {} bytes", what, kMaxRecordSize));
  auto doc = json::Parse(text);
  if (!doc) return invalidCause(what, doc.error());
  return doc;
}

}  // namespace

Result<std::string> EncodeCredential(const Credential& c) {
  // Decoding refuses a record without these, so encoding refuses too and every written credential
  // reads back.
  if (c.ID.empty() || c.PublicKey.empty()) return invalid("credential without ID or public key");
  json::Writer w;
  w.BeginObject();
  w.StringMember("id", encoding::EncodeBase64Std(c.ID));
  w.StringMember("publicKey", encoding::EncodeBase64Std(c.PublicKey));
  w.StringMember("attestationType", c.AttestationType);
  w.StringMember("attestationFormat", c.AttestationFormat);
  w.Key("transport").StringList(c.Transports);
  w.Key("flags").BeginObject();
  w.BoolMember("userPresent", c.Flags.UserPresent);
  w.BoolMember("userVerified", c.Flags.UserVerified);
  w.BoolMember("backupEligible", c.Flags.BackupEligible);
  w.BoolMember("backupState", c.Flags.BackupState);
  w.EndObject();
  w.Key("authenticator").BeginObject();
  if (!c.Authenticator.AAGUID.empty()) w.StringMember("AAGUID", encoding::EncodeBase64Std(c.Authenticator.AAGUID));
  // A zero counter is left out; decoding keeps signCount at 0 when the member is absent, so the
  // value survives the round trip.
  if (c.Authenticator.SignCount != 0) w.Key("signCount").Uint(c.Authenticator.SignCount);
  w.OmitFalse("cloneWarning", c.Authenticator.CloneWarning);
  w.OmitEmptyString("attachment", c.Authenticator.Attachment);
  w.EndObject();
  w.Key("attestation").BeginObject();
  const AttestationRecord& a = c.Attestation;
  if (!a.ClientDataJSON.empty()) w.StringMember("clientDataJSON", encoding::EncodeBase64Std(a.ClientDataJSON));
  if (!a.ClientDataHash.empty()) w.StringMember("clientDataHash", encoding::EncodeBase64Std(a.ClientDataHash));
  if (!a.AuthenticatorData.empty()) w.StringMember("authenticatorData", encoding::EncodeBase64Std(a.AuthenticatorData));
  if (a.PublicKeyAlgorithm != 0) w.IntMember("publicKeyAlgorithm", a.PublicKeyAlgorithm);
  if (!a.Object.empty()) w.StringMember("object", encoding::EncodeBase64Std(a.Object));
  w.EndObject();
  w.EndObject();
  return finish(w, "credential record");
}

Result<Credential> DecodeCredential(std::string_view text) {
  json::Document doc = TM_TRY(parseRecord(text, "credential record"));
  Credential c;
  // Read as int64 and range-checked below, because the stored field is uint32_t.
  int64_t signCount = 0;
  json::ObjectReader r = doc.Object();
  readBase64(r, "id", c.ID);
  readBase64(r, "publicKey", c.PublicKey);
  r.String("attestationType", c.AttestationType);
  r.String("attestationFormat", c.AttestationFormat);
  r.StringList("transport", c.Transports);
  r.Object("flags", [&c](json::ObjectReader& f) {
    f.Bool("userPresent", c.Flags.UserPresent)
        .Bool("userVerified", c.Flags.UserVerified)
        .Bool("backupEligible", c.Flags.BackupEligible)
        .Bool("backupState", c.Flags.BackupState);
  });
  r.Object("authenticator", [&c, &signCount](json::ObjectReader& a) {
    readBase64(a, "AAGUID", c.Authenticator.AAGUID);
    a.Int("signCount", signCount)
        .Bool("cloneWarning", c.Authenticator.CloneWarning)
        .String("attachment", c.Authenticator.Attachment);
  });
  r.Object("attestation", [&c](json::ObjectReader& a) {
    readBase64(a, "clientDataJSON", c.Attestation.ClientDataJSON);
    readBase64(a, "clientDataHash", c.Attestation.ClientDataHash);
    readBase64(a, "authenticatorData", c.Attestation.AuthenticatorData);
    a.Int("publicKeyAlgorithm", c.Attestation.PublicKeyAlgorithm);
    readBase64(a, "object", c.Attestation.Object);
  });
  // Finish runs before the required-member checks, so a reader failure is reported first.
  if (auto ok = r.Finish(); !ok) return invalidCause("credential record", ok.error());
  if (c.ID.empty() || c.PublicKey.empty()) return invalid("credential record without ID or public key");
  // 0 to 4294967295 fit; -1 or 4294967296 are refused instead of being wrapped by the cast.
  if (signCount < 0 || signCount > std::numeric_limits<uint32_t>::max())
    return invalid("signature counter out of range");
  c.Authenticator.SignCount = static_cast<uint32_t>(signCount);
  return c;
}

Result<std::string> EncodeSession(const SessionData& s) {
  if (s.Challenge.empty()) return invalid("session without a challenge");
  json::Writer w;
  w.BeginObject();
  w.StringMember("challenge", encoding::EncodeBase64RawURL(s.Challenge));
  w.OmitEmptyString("rpId", s.RPID);
  if (!s.UserID.empty()) w.StringMember("user_id", encoding::EncodeBase64Std(s.UserID));
  if (!s.AllowedCredentialIDs.empty()) {
    w.Key("allowed_credentials").BeginArray();
    for (const auto& id : s.AllowedCredentialIDs) w.String(encoding::EncodeBase64Std(id));
    w.EndArray();
  }
  // expires is always written because DecodeSession requires it.
  w.StringMember("expires", timefmt::FormatRFC3339Nano(s.Expires));
  w.OmitEmptyString("userVerification", s.UserVerification);
  if (!s.CredParams.empty()) {
    w.Key("credParams").BeginArray();
    for (const auto& p : s.CredParams)
      w.BeginObject().StringMember("type", p.Type).IntMember("alg", p.Algorithm).EndObject();
    w.EndArray();
  }
  w.OmitEmptyString("mediation", s.Mediation);
  w.EndObject();
  return finish(w, "session record");
}

Result<SessionData> DecodeSession(std::string_view text) {
  json::Document doc = TM_TRY(parseRecord(text, "session record"));
  SessionData s;
  std::string challenge, expires;
  json::ObjectReader r = doc.Object();
  // The challenge stays text until after Finish, and only then is it decoded.
  r.String("challenge", challenge).String("rpId", s.RPID);
  readBase64(r, "user_id", s.UserID);
  readBase64List(r, "allowed_credentials", s.AllowedCredentialIDs);
  r.String("expires", expires).String("userVerification", s.UserVerification);
  // No ceremony asks for extensions, so only the empty object can stand here.
  r.Object("extensions", [](json::ObjectReader&) {});
  r.ObjectList("credParams", [&s](json::ObjectReader& p) {
    CredentialParameter param;
    p.String("type", param.Type).Int("alg", param.Algorithm);
    s.CredParams.push_back(std::move(param));
  });
  r.String("mediation", s.Mediation);
  if (auto ok = r.Finish(); !ok) return invalidCause("session record", ok.error());
  // An empty challenge is refused, as EncodeSession refuses one.
  auto decoded = encoding::DecodeBase64RawURL(challenge);
  if (!decoded || decoded->empty()) return invalid("session challenge is missing or not Base64URL");
  s.Challenge = std::move(*decoded);
  // An absent expires leaves the text empty, which does not parse, so the record is refused.
  auto at = timefmt::ParseRFC3339(expires);
  if (!at) return invalid("session expiry is missing or not RFC 3339");
  s.Expires = *at;
  return s;
}

}  // namespace tavermoss::base::webauthn
