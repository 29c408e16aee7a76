/*
 * These tests pin down the stored text form of two records, a registered credential and a pending
 * ceremony session, as an exact encoding that must also decode back. Encoding writes members in a
 * fixed order and writes empty optional members in a fixed way, so
 * `EncodeCredential(DecodeCredential(text))` gives back the same text. Decoding accepts only what
 * encoding could have produced. Every refusal, whether from decoding or encoding, carries
 * `ErrInvalidRecord`. Credential records hold their bytes as padded standard Base64, while session
 * records use unpadded Base64URL, and the refusal cases check each choice against the other
 * alphabet.
 */
#include "base/webauthn/records.h"

#include <gtest/gtest.h>

#include "base/timefmt/timefmt.h"
#include "base/webauthn/errors.h"

namespace tavermoss::base::webauthn {
namespace {

// Sets every member of a credential to a non-empty value so that each member shows up in the
// expected text.
Credential fullCredential() {
  Credential c;
  c.ID = "credential-id-16";
  c.PublicKey = "\xa5\x01\x02";
  c.AttestationType = "self";
  c.AttestationFormat = "packed";
  c.Transports = {"internal", "hybrid"};
  // The expected text below shows the order: userPresent, userVerified, backupEligible,
  // backupState.
  c.Flags = {true, true, true, false};
  // These map in order to AAGUID (16 zero bytes), signCount 42, cloneWarning and attachment.
  c.Authenticator = {std::string(16, '\0'), 42, true, "platform"};
  // These map in order to clientDataJSON, clientDataHash (32 bytes), authenticatorData,
  // publicKeyAlgorithm -7 and object; each byte member is written in Base64.
  c.Attestation = {"{}", std::string(32, 'h'), "ad", -7, "obj"};
  return c;
}

// Compares the whole output as one string, so any change in member order, spacing or Base64 form
// fails here.
TEST(CredentialRecord, WritesOneCanonicalForm) {
  auto full = EncodeCredential(fullCredential());
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(
      *full,
      "{\"id\":\"Y3JlZGVudGlhbC1pZC0xNg==\",\"publicKey\":\"pQEC\",\"attestationType\":\"self\",\"attestationFormat\":\"packed\","
      "\"transport\":[\"internal\",\"hybrid\"],"
      "\"flags\":{\"userPresent\":true,\"userVerified\":true,\"backupEligible\":true,\"backupState\":false},"
      "\"authenticator\":{\"AAGUID\":\"AAAAAAAAAAAAAAAAAAAAAA==\",\"signCount\":42,\"cloneWarning\":true,\"attachment\":\"platform\"},"
      "\"attestation\":{\"clientDataJSON\":\"e30=\",\"clientDataHash\":\"aGhoaGhoaGhoaGhoaGhoaGhoaGhoaGhoaGhoaGhoaGg=\","
      "\"authenticatorData\":\"YWQ=\",\"publicKeyAlgorithm\":-7,\"object\":\"b2Jq\"}}");

  // Empty members of "authenticator" and "attestation" are left out.
  Credential bare{.ID = "id", .PublicKey = "k", .AttestationType = "none", .AttestationFormat = "none"};
  // The "flags" object and the "transport" list are always written, even when false or empty. A
  // zero signCount and a false cloneWarning count as empty and are left out.
  EXPECT_EQ(
      EncodeCredential(bare).value(),
      "{\"id\":\"aWQ=\",\"publicKey\":\"aw==\",\"attestationType\":\"none\",\"attestationFormat\":\"none\",\"transport\":[],"
      "\"flags\":{\"userPresent\":false,\"userVerified\":false,\"backupEligible\":false,\"backupState\":false},"
      "\"authenticator\":{},\"attestation\":{}}");
}

// Checks a round trip for a full record and for one with no attestation type or format. This shows
// that decoding does not require those two members.
TEST(CredentialRecord, ReadsBackWhatItWrote) {
  for (const Credential& c : {fullCredential(), Credential{.ID = "id", .PublicKey = "k"}}) {
    const std::string text = EncodeCredential(c).value();
    auto back = DecodeCredential(text);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->ID, c.ID);
    EXPECT_EQ(back->PublicKey, c.PublicKey);
    EXPECT_EQ(back->Transports, c.Transports);
    EXPECT_EQ(back->Authenticator.SignCount, c.Authenticator.SignCount);
    EXPECT_EQ(back->Authenticator.CloneWarning, c.Authenticator.CloneWarning);
    EXPECT_EQ(back->Attestation.PublicKeyAlgorithm, c.Attestation.PublicKeyAlgorithm);
    // Re-encoding what was decoded must give the same bytes, which is the canonical-form rule that
    // storage relies on.
    EXPECT_EQ(EncodeCredential(*back).value(), text);
  }
  // 0xFFFFFFFF (4294967295) is the largest counter that fits in 32 bits, and it must survive a
  // round trip. The refusal cases below reject the next value, 4294967296.
  Credential top = fullCredential();
  top.Authenticator.SignCount = 0xFFFFFFFF;
  EXPECT_EQ(DecodeCredential(EncodeCredential(top).value())->Authenticator.SignCount, 0xFFFFFFFFu);
}

TEST(CredentialRecord, RefusesWhatItWouldNotWrite) {
  // Valid flags are added to the negative-counter case, so that only the counter is wrong in it.
  const std::string flags =
      "\"flags\":{\"userPresent\":true,\"userVerified\":true,\"backupEligible\":false,\"backupState\":false}";
  struct Case {
    const char* name;
    std::string in;
  };
  // Each input breaks one rule, and every one must fail with ErrInvalidRecord rather than some
  // other error.
  const Case cases[] = {
      {"empty", ""},
      {"not JSON", "{"},
      {"array", "[]"},
      {"no id", "{\"publicKey\":\"aw==\"}"},
      {"empty id", "{\"id\":\"\",\"publicKey\":\"aw==\"}"},
      {"no key", "{\"id\":\"aWQ=\"}"},
      {"unpadded Base64", "{\"id\":\"aWQ\",\"publicKey\":\"aw==\"}"},
      {"URL-safe Base64", "{\"id\":\"aWQ=\",\"publicKey\":\"-_8=\"}"},
      {"unknown member", "{\"id\":\"aWQ=\",\"publicKey\":\"aw==\",\"label\":\"x\"}"},
      {"unknown flag", "{\"id\":\"aWQ=\",\"publicKey\":\"aw==\",\"flags\":{\"userPresent\":true,\"admin\":true}}"},
      {"flag as text", "{\"id\":\"aWQ=\",\"publicKey\":\"aw==\",\"flags\":{\"userPresent\":\"yes\"}}"},
      {"negative counter",
       "{\"id\":\"aWQ=\",\"publicKey\":\"aw==\"," + flags + ",\"authenticator\":{\"signCount\":-1}}"},
      {"counter beyond 32 bits",
       "{\"id\":\"aWQ=\",\"publicKey\":\"aw==\",\"authenticator\":{\"signCount\":4294967296}}"},
      {"fractional counter", "{\"id\":\"aWQ=\",\"publicKey\":\"aw==\",\"authenticator\":{\"signCount\":1.5}}"},
      {"transport not a list", "{\"id\":\"aWQ=\",\"publicKey\":\"aw==\",\"transport\":\"usb\"}"},
      {"trailing data", "{\"id\":\"aWQ=\",\"publicKey\":\"aw==\"} {}"},
      {"over 64 KiB",
       "{\"id\":\"aWQ=\",\"publicKey\":\"aw==\",\"attestationType\":\"" + std::string(65536, 'a') + "\"}"},
  };
  // ASSERT_FALSE stops at the first accepted case, so a later case cannot be reached through a
  // success value.
  for (const auto& c : cases) {
    auto got = DecodeCredential(c.in);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(ErrInvalidRecord)) << c.name << ": " << got.error().Message();
  }
  // Encoding checks its input too: a credential with an empty ID is refused rather than written.
  EXPECT_TRUE(EncodeCredential(Credential{.ID = "", .PublicKey = "k"}).error().Is(ErrInvalidRecord));
  // Base64 turns 50000 bytes into 66668 characters, which puts the record past the 65536-byte size
  // that decoding refuses. Encoding refuses it as well.
  Credential huge = fullCredential();
  huge.Attestation.Object = std::string(50000, 'o');
  EXPECT_TRUE(EncodeCredential(huge).error().Is(ErrInvalidRecord));
}

// The expiry carries nanoseconds, which must be written with all nine fraction digits and read
// back unchanged.
TEST(SessionRecord, WritesOneCanonicalFormAndReadsItBack) {
  const auto expires = timefmt::ParseRFC3339("2024-01-01T00:05:00.123456789Z").value();
  SessionData s{.Challenge = std::string(32, '\xfb'),
                .RPID = "example.test",
                .UserID = "user-alice-0001",
                .AllowedCredentialIDs = {"cred-1"},
                .Expires = expires,
                .UserVerification = "required",
                .CredParams = {{"public-key", -7}}};
  // The member names mix styles ("rpId" beside "user_id"), and the exact text fixes them as they
  // are.
  auto text = EncodeSession(s);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(
      *text,
      "{\"challenge\":\"-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s\",\"rpId\":\"example.test\",\"user_id\":\"dXNlci1hbGljZS0wMDAx\","
      "\"allowed_credentials\":[\"Y3JlZC0x\"],\"expires\":\"2024-01-01T00:05:00.123456789Z\",\"userVerification\":\"required\","
      "\"credParams\":[{\"type\":\"public-key\",\"alg\":-7}]}");
  // A round trip restores the raw bytes of challenge and user ID from their Base64URL text.
  auto back = DecodeSession(*text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Challenge, s.Challenge);
  EXPECT_EQ(back->UserID, s.UserID);
  EXPECT_EQ(back->AllowedCredentialIDs, s.AllowedCredentialIDs);
  EXPECT_EQ(back->Expires, expires);
  ASSERT_EQ(back->CredParams.size(), 1u);
  EXPECT_EQ(back->CredParams[0].Algorithm, -7);

  // A discoverable sign-in leaves every empty member out.
  SessionData bare{.Challenge = "c", .Expires = expires};
  // A one-byte challenge is written unpadded. This is why the "padded challenge" refusal case
  // exists.
  EXPECT_EQ(EncodeSession(bare).value(), "{\"challenge\":\"Yw\",\"expires\":\"2024-01-01T00:05:00.123456789Z\"}");
  // An empty "extensions" object is accepted on input and dropped, while the refusal cases show
  // that a non-empty one is rejected.
  EXPECT_TRUE(DecodeSession("{\"challenge\":\"Yw\",\"expires\":\"2024-01-01T00:05:00Z\",\"extensions\":{}}"));
}

TEST(SessionRecord, RefusesWhatItWouldNotWrite) {
  const std::string expires = "\"expires\":\"2024-01-01T00:05:00Z\"";
  struct Case {
    const char* name;
    std::string in;
  };
  // Session inputs are valid except for the one member each case names, with the shared expires
  // text spliced in.
  const Case cases[] = {
      {"empty", ""},
      {"no challenge", "{" + expires + "}"},
      {"padded challenge", "{\"challenge\":\"Yw==\"," + expires + "}"},
      {"standard-alphabet challenge", "{\"challenge\":\"+/8\"," + expires + "}"},
      {"no expiry", "{\"challenge\":\"Yw\"}"},
      {"expiry not RFC 3339", "{\"challenge\":\"Yw\",\"expires\":\"tomorrow\"}"},
      {"user ID not Base64", "{\"challenge\":\"Yw\"," + expires + ",\"user_id\":\"***\"}"},
      {"extensions asked for", "{\"challenge\":\"Yw\"," + expires + ",\"extensions\":{\"credProps\":true}}"},
      {"unknown member", "{\"challenge\":\"Yw\"," + expires + ",\"attestation\":\"direct\"}"},
      {"parameter without alg",
       "{\"challenge\":\"Yw\"," + expires + ",\"credParams\":[{\"type\":\"public-key\",\"x\":1}]}"},
      {"over 64 KiB", "{\"challenge\":\"Yw\"," + expires + ",\"mediation\":\"" + std::string(65536, 'm') + "\"}"},
  };
  // As with credentials, every malformed session must fail with ErrInvalidRecord.
  for (const auto& c : cases) {
    auto got = DecodeSession(c.in);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(ErrInvalidRecord)) << c.name << ": " << got.error().Message();
  }
  // A default SessionData has no challenge, and encoding refuses it rather than writing a record
  // that decoding would reject.
  EXPECT_TRUE(EncodeSession(SessionData{}).error().Is(ErrInvalidRecord));
}

}  // namespace
}  // namespace tavermoss::base::webauthn
