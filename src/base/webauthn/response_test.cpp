/*
 * These tests check the response parsers against the JSON that the software authenticator produces
 * for a real relying party. The fixture makes one registration and then one discoverable sign-in,
 * and keeps both as JSON values. Each test serializes a copy, often after `with` has changed one
 * member, and then checks either the parsed fields or that the error is ErrMalformed. The Create
 * call has to come before Get, because Get signs with the credential that Create made.
 */
#include "base/webauthn/response.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>

#include "base/encoding/encoding.h"
#include "base/webauthn/errors.h"
#include "base/webauthn/testing/authenticator.h"
#include "base/webauthn/webauthn.h"

namespace tavermoss::base::webauthn {
namespace {

namespace bj = boost::json;

// A well-formed registration and assertion from the software authenticator, as JSON values
// a test can change one member of.
class ResponseParseTest : public ::testing::Test {
 protected:
  // Sets up a relying party and a software authenticator drawing on the fixture's seeded random
  // source.
  void SetUp() override {
    auto rp = RelyingParty::New(
        {.RPID = "example.test", .RPDisplayName = "F", .Origins = {"https://example.test"}, .Random = &random_});
    ASSERT_TRUE(rp);
    auto a = testing::Authenticator::New(random_);
    ASSERT_TRUE(a);
    // Registers user-1 and keeps the JSON that the authenticator returns, which is what the
    // browser would post.
    auto created = a->Create(rp->BeginRegistration(User{.ID = "user-1", .Name = "u"})->Options);
    ASSERT_TRUE(created) << created.error().Message();
    creation_ = bj::parse(*created);
    // Signs in using the credential just made. The resulting userHandle should be user-1.
    auto got = a->Get(rp->BeginDiscoverableLogin()->Options);
    ASSERT_TRUE(got) << got.error().Message();
    assertion_ = bj::parse(*got);
  }

  // Takes the value by copy, so a change never reaches the fixture's stored responses and the next
  // case starts from the unchanged form.
  static std::string with(bj::value v, const std::function<void(bj::object&)>& change) {
    change(v.as_object());
    return bj::serialize(v);
  }

  // Wraps a client-data JSON text in unpadded Base64URL, as the clientDataJSON member carries it.
  static std::string clientData(std::string_view json) { return encoding::EncodeBase64RawURL(json); }

  base::SeededRandom random_{3};
  bj::value creation_;
  bj::value assertion_;
};

TEST_F(ResponseParseTest, ReadsWhatTheBrowserSends) {
  auto c = ParseCreationResponse(bj::serialize(creation_));
  ASSERT_TRUE(c) << c.error().Message();
  // The parsed ID holds bytes, so it is encoded again before being compared with the "id" text.
  EXPECT_EQ(encoding::EncodeBase64RawURL(c->ID), creation_.at("id").as_string());
  EXPECT_EQ(c->AuthenticatorAttachment, "platform");
  EXPECT_EQ(c->ClientData.Type, "webauthn.create");
  EXPECT_EQ(c->ClientData.Origin, "https://example.test");
  EXPECT_EQ(c->Attestation.Format, "none");
  EXPECT_EQ(c->Transports, (std::vector<std::string>{"internal", "hybrid"}));

  auto a = ParseAssertionResponse(bj::serialize(assertion_));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->UserHandle, "user-1");
  EXPECT_EQ(a->ClientData.Type, "webauthn.get");
  EXPECT_FALSE(a->Signature.empty());

  // Optional members may be absent or null; unknown attachments and transports are ignored.
  auto lean = ParseAssertionResponse(with(assertion_, [](bj::object& o) {
    // With the attachment and extension results removed and the userHandle set to null, the
    // response must still parse.
    o.erase("authenticatorAttachment");
    o.erase("clientExtensionResults");
    o["response"].as_object()["userHandle"] = nullptr;
  }));
  ASSERT_TRUE(lean) << lean.error().Message();
  // A null userHandle gives no value rather than an empty string.
  EXPECT_FALSE(lean->UserHandle);
  auto odd = ParseCreationResponse(with(creation_, [](bj::object& o) {
    // An unknown attachment and an unknown transport are both dropped, not refused.
    o["authenticatorAttachment"] = "wristwatch";
    o["response"].as_object()["transports"] = bj::array{"usb", "carrier-pigeon"};
  }));
  ASSERT_TRUE(odd) << odd.error().Message();
  EXPECT_EQ(odd->AuthenticatorAttachment, "");
  EXPECT_EQ(odd->Transports, std::vector<std::string>{"usb"});
}

// The client data carries extra members, including a nested object, and these must not stop
// parsing.
TEST_F(ResponseParseTest, ClientDataMembersOfTheBrowsersOwnArePassedOver) {
  auto c = ParseClientData(
      "{\"type\":\"webauthn.get\",\"challenge\":\"AAEC\",\"origin\":\"https://example.test\",\"crossOrigin\":false,"
      "\"other_keys_can_be_added_here\":\"do not compare clientDataJSON against a template\",\"tokenBinding\":{\"status\":\"supported\"}}");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Challenge, std::string("\x00\x01\x02", 3));
  EXPECT_FALSE(c->CrossOrigin);
  // Whitespace between tokens is accepted, so the parser compares parsed members and never matches
  // the text against a fixed layout.
  auto spaced = ParseClientData(
      "{ \"type\" : \"webauthn.create\", \"challenge\" : \"AAEC\", \"origin\" : \"https://example.test\" }");
  EXPECT_TRUE(spaced) << spaced.error().Message();
}

// Each case changes one member of a valid registration or assertion, and the parse must then fail
// with ErrMalformed.
TEST_F(ResponseParseTest, RefusesMalformedCredentials) {
  struct Case {
    const char* name;
    bool creation;
    std::function<void(bj::object&)> change;
  };
  // Returns the nested response object so that a case can change a member inside it.
  auto response = [](bj::object& o) -> bj::object& { return o["response"].as_object(); };
  const Case cases[] = {
      {"unknown top-level member", true, [](bj::object& o) { o["label"] = "x"; }},
      {"unknown response member", true, [&](bj::object& o) { response(o)["publicKey"] = "AAAA"; }},
      {"no response", true, [](bj::object& o) { o.erase("response"); }},
      {"response not an object", true, [](bj::object& o) { o["response"] = "x"; }},
      {"no rawId", true, [](bj::object& o) { o.erase("rawId"); }},
      {"id differs from rawId", true, [](bj::object& o) { o["id"] = "AAAAAAAAAAAAAAAAAAAAAA"; }},
      {"type other than public-key", true, [](bj::object& o) { o["type"] = "password"; }},
      {"rawId padded", true,
       [](bj::object& o) {
         // Adds padding to both members together, so that id still equals rawId and only the
         // encoding check can fail.
         o["rawId"] = std::string(o["rawId"].as_string()) + "=";
         o["id"] = o["rawId"];
       }},
      {"rawId in the standard alphabet", true,
       [](bj::object& o) {
         // Both members again stay equal, so the failure comes from the "+" and "/" characters.
         o["rawId"] = "ab+/";
         o["id"] = "ab+/";
       }},
      {"attachment a number", true, [](bj::object& o) { o["authenticatorAttachment"] = 1; }},
      {"extension results a list", true, [](bj::object& o) { o["clientExtensionResults"] = bj::array{}; }},
      {"attestation object not Base64URL", true, [&](bj::object& o) { response(o)["attestationObject"] = "@@@"; }},
      {"attestation object empty", true, [&](bj::object& o) { response(o)["attestationObject"] = ""; }},
      {"client data not JSON", true, [&](bj::object& o) { response(o)["clientDataJSON"] = clientData("{"); }},
      {"client data without origin", true,
       [&](bj::object& o) {
         // The client data lacks origin, so the required-member check fails inside
         // ParseClientData.
         response(o)["clientDataJSON"] = clientData(R"({"type":"webauthn.create","challenge":"AAEC"})");
       }},
      {"client data challenge padded", true,
       [&](bj::object& o) {
         response(o)["clientDataJSON"] =
             clientData(R"({"type":"webauthn.create","challenge":"AA==","origin":"https://example.test"})");
       }},
      {"client data crossOrigin as text", true,
       [&](bj::object& o) {
         response(o)["clientDataJSON"] = clientData(
             R"({"type":"webauthn.create","challenge":"AAEC","origin":"https://example.test","crossOrigin":"false"})");
       }},
      {"client data with a repeated member", true,
       [&](bj::object& o) {
         // A repeated origin must be refused, so a second value cannot silently replace the first.
         response(o)["clientDataJSON"] = clientData(
             R"({"type":"webauthn.create","challenge":"AAEC","origin":"https://example.test","origin":"https://evil.test"})");
       }},
      {"transports not a list", true, [&](bj::object& o) { response(o)["transports"] = "usb"; }},
      {"userHandle a number", false, [&](bj::object& o) { response(o)["userHandle"] = 5; }},
      {"no signature", false, [&](bj::object& o) { response(o).erase("signature"); }},
      {"authenticator data short", false, [&](bj::object& o) { response(o)["authenticatorData"] = "AAAA"; }},
      {"attestation object in an assertion", false, [&](bj::object& o) { response(o)["attestationObject"] = "AAAA"; }},
  };
  for (const auto& c : cases) {
    // The change is applied to a copy of whichever stored response the case names.
    const std::string body = with(c.creation ? creation_ : assertion_, c.change);
    const Error err = c.creation ? ParseCreationResponse(body).error() : ParseAssertionResponse(body).error();
    EXPECT_TRUE(err.Is(ErrMalformed)) << c.name << ": " << err.Message();
  }
  // Data after the closing brace makes the whole text malformed.
  EXPECT_TRUE(ParseCreationResponse(bj::serialize(creation_) + " {}").error().Is(ErrMalformed));
  // A JSON null is valid JSON, but it is not an object.
  EXPECT_TRUE(ParseAssertionResponse("null").error().Is(ErrMalformed));
}

}  // namespace
}  // namespace tavermoss::base::webauthn
