/*
 * Tests the passkey wire format. The exact begin body and headers are checked, including the
 * template overload and a failing writer. A table covers finish requests that are accepted or
 * rejected by method, media type, size, shape, trailing data and token length. A final list covers
 * Content-Type forms.
 */
#include "web/authhttp/passkey.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace tavermoss::authhttp {
namespace {

namespace http = base::http;
using namespace std::chrono;
using namespace std::chrono_literals;

const std::string kCeremony = "cEreMonY-tokEn_0123456789abcdefghijklmnopq";  // 42 bytes

// 250 ms past the minute; it prints as ".25", without trailing zeros.
base::Time expiry() { return base::Time{sys_days{2026y / 3 / 4}} + 10h + 5min + 250ms; }

TEST(WritePasskeyBegin, ExactAnswer) {
  http::ResponseRecorder w;
  // Set first, to show the answer replaces it rather than adding a second value.
  w.Header().Set("Content-Type", "text/html");
  PasskeyBegin b{kCeremony, "{ \"challenge\" : \"abc\",\n \"rp\": {\"name\": \"A<B>&C\"}, \"timeout\": 60000 }",
                 expiry()};
  ASSERT_TRUE(WritePasskeyBegin(w, b));
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.SentHeader().Values("Content-Type"), std::vector<std::string>{"application/json; charset=utf-8"});
  EXPECT_EQ(w.SentHeader().Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.Body(), "{\"ceremony_token\":\"" + kCeremony +
                          "\",\"public_key\":{\"challenge\":\"abc\",\"rp\":{\"name\":\"A\\u003cB\\u003e\\u0026C\"},"
                          "\"timeout\":60000},\"expires_at\":\"2026-03-04T10:05:00.25Z\"}\n");
}

// Used only to exercise the template WritePasskeyBegin overload.
struct ServiceBegin {  // the passkey service's own record, with the same members
  std::string CeremonyToken;
  std::string PublicKey;
  base::Time ExpiresAt;
};

TEST(WritePasskeyBegin, AcceptsAnyRecordWithTheSameMembers) {
  http::ResponseRecorder w;
  // A whole-second expiry prints with no fractional part.
  ASSERT_TRUE(WritePasskeyBegin(w, ServiceBegin{kCeremony, "{}", base::Time{sys_days{2026y / 3 / 4}}}));
  EXPECT_EQ(w.Body(),
            "{\"ceremony_token\":\"" + kCeremony + "\",\"public_key\":{},\"expires_at\":\"2026-03-04T00:00:00Z\"}\n");
}

TEST(WritePasskeyBegin, InvalidCeremonyLeavesTheResponseUntouched) {
  struct Case {
    const char* name;
    PasskeyBegin b;
  };
  const Case cases[] = {
      {"31-byte token", {std::string(31, 't'), "{}", expiry()}},
      {"empty options", {kCeremony, "", expiry()}},
      {"options not JSON", {kCeremony, "{challenge:1}", expiry()}},
      {"two JSON values", {kCeremony, "{} {}", expiry()}},
      {"zero expiry", {kCeremony, "{}", base::Time{}}},
  };
  for (const Case& c : cases) {
    http::ResponseRecorder w;
    auto res = WritePasskeyBegin(w, c.b);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().Message(), "authhttp: invalid passkey ceremony") << c.name;
    // Validation happens before any header is touched, so the response stays untouched.
    EXPECT_FALSE(w.WroteHeader()) << c.name;
    EXPECT_TRUE(w.Header().Empty()) << c.name;
  }
  http::ResponseRecorder w;
  // The 32-byte minimum is inclusive.
  EXPECT_TRUE(WritePasskeyBegin(w, PasskeyBegin{std::string(32, 't'), "{}", expiry()}));
}

class BrokenWriter final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return h_; }
  void WriteHeader(int) override {}
  // Every body write fails, while the headers and status still go through.
  base::Result<void> Write(std::string_view) override { return http::ErrConnectionClosed; }

 private:
  http::Header h_;
};

TEST(WritePasskeyBegin, ReturnsAWriteFailure) {
  BrokenWriter w;
  auto res = WritePasskeyBegin(w, PasskeyBegin{kCeremony, "{}", expiry()});
  ASSERT_FALSE(res);
  // The writer's own error code still matches.
  EXPECT_TRUE(res.error().Is(http::ErrConnectionClosed));
}

std::string finishBody(std::string_view token, std::string_view credential) {
  // The credential is inserted as raw JSON; only the token is quoted.
  return "{\"ceremony_token\":\"" + std::string(token) + "\",\"credential\":" + std::string(credential) + "}";
}

// A finish body of exactly n bytes, its credential padded to fit.
const std::string kFinishHead = "{\"ceremony_token\":\"" + kCeremony + "\",\"credential\":";
std::string paddedCredential(std::size_t n) {
  const std::string head = "{\"id\":\"";
  const std::string tail = "\"}";
  // The body is kFinishHead (76 bytes), then the credential, then "}". For n = 163840 the
  // credential is 7 + 163754 + 2 bytes, so the padding is 163754 'a's.
  return head + std::string(n - kFinishHead.size() - head.size() - tail.size() - 1, 'a') + tail;
}
std::string paddedBody(std::size_t n) { return kFinishHead + paddedCredential(n) + "}"; }

TEST(ReadPasskeyFinish, Table) {
  struct Case {
    const char* name;
    std::string method;
    std::optional<std::string> contentType;
    std::string body;
    const base::ErrorCode* err;  // nullptr: accepted
    // Only accepted cases set this.
    std::string wantCredential = "";
  };
  const std::string cred = "{\"id\":\"AAA\",\"response\":{\"clientDataJSON\":\"e30\"},\"type\":\"public-key\"}";
  const std::string json = "application/json";
  const Case cases[] = {
      {"plain", "POST", json, finishBody(kCeremony, cred), nullptr, cred},
      {"charset parameter", "POST", "application/json; charset=utf-8", finishBody(kCeremony, cred), nullptr, cred},
      {"type in upper case", "POST", "Application/JSON", finishBody(kCeremony, cred), nullptr, cred},
      {"quoted parameter", "POST", "application/json; charset=\"utf-8\"", finishBody(kCeremony, cred), nullptr, cred},
      {"trailing semicolon", "POST", "application/json;", finishBody(kCeremony, cred), nullptr, cred},
      {"trailing white space", "POST", json, finishBody(kCeremony, cred) + " \n\t ", nullptr, cred},
      {"spaces around the token are trimmed", "POST", json, finishBody("  " + kCeremony + " ", cred), nullptr, cred},
      {"credential kept as sent", "POST", json, finishBody(kCeremony, "[1, 2,\n3]"), nullptr, "[1, 2,\n3]"},
      {"exactly 160 KiB", "POST", json, paddedBody(163840), nullptr, paddedCredential(163840)},

      {"GET", "GET", json, finishBody(kCeremony, cred), &ErrPasskeyMethod},
      {"lower-case post", "post", json, finishBody(kCeremony, cred), &ErrPasskeyMethod},
      {"no content type", "POST", std::nullopt, finishBody(kCeremony, cred), &ErrPasskeyMediaType},
      {"text/plain", "POST", "text/plain", finishBody(kCeremony, cred), &ErrPasskeyMediaType},
      {"json suffix type", "POST", "application/webauthn+json", finishBody(kCeremony, cred), &ErrPasskeyMediaType},
      {"malformed parameter", "POST", "application/json; charset", finishBody(kCeremony, cred), &ErrPasskeyMediaType},
      {"repeated parameter", "POST", "application/json; a=1; A=2", finishBody(kCeremony, cred), &ErrPasskeyMediaType},
      {"no subtype", "POST", "application", finishBody(kCeremony, cred), &ErrPasskeyMediaType},
      {"one byte over 160 KiB", "POST", json, paddedBody(163841), &ErrInvalidPasskeyResponse},
      {"empty body", "POST", json, "", &ErrInvalidPasskeyResponse},
      {"extra key", "POST", json, "{\"ceremony_token\":\"" + kCeremony + "\",\"credential\":{},\"extra\":1}",
       &ErrInvalidPasskeyResponse},
      {"repeated key", "POST", json,
       "{\"ceremony_token\":\"" + kCeremony + "\",\"ceremony_token\":\"" + kCeremony + "\",\"credential\":{}}",
       &ErrInvalidPasskeyResponse},
      {"malformed JSON", "POST", json, "{\"ceremony_token\":", &ErrInvalidPasskeyResponse},
      {"array", "POST", json, "[]", &ErrInvalidPasskeyResponse},
      {"token not a string", "POST", json, "{\"ceremony_token\":5,\"credential\":{}}", &ErrInvalidPasskeyResponse},
      {"second object", "POST", json, finishBody(kCeremony, cred) + "{}", &ErrPasskeyTrailingData},
      {"trailing text", "POST", json, finishBody(kCeremony, cred) + " x", &ErrPasskeyTrailingData},
      {"bad first value wins over trailing data", "POST", json, "{\"x\":1} {}", &ErrInvalidPasskeyResponse},
      {"31-byte token after trimming", "POST", json, finishBody("  " + std::string(31, 't') + "  ", cred),
       &ErrInvalidPasskeyResponse},
      {"129-byte token", "POST", json, finishBody(std::string(129, 't'), cred), &ErrInvalidPasskeyResponse},
      {"no token", "POST", json, "{\"credential\":{}}", &ErrInvalidPasskeyResponse},
      {"no credential", "POST", json, "{\"ceremony_token\":\"" + kCeremony + "\"}", &ErrInvalidPasskeyResponse},
  };
  for (const Case& c : cases) {
    auto r = http::Request::New(c.method, "/account/passkeys/finish", c.body);
    ASSERT_TRUE(r) << c.name;
    if (c.contentType) r->Header().Set("Content-Type", *c.contentType);
    auto got = ReadPasskeyFinish(*r);
    if (c.err != nullptr) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Is(*c.err)) << c.name << ": " << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    // Every accepted case sends kCeremony, with spaces around it where present, so the trimmed
    // token always equals it.
    EXPECT_EQ(got->CeremonyToken, kCeremony) << c.name;
    EXPECT_EQ(got->Credential, c.wantCredential) << c.name;
  }
}

TEST(ReadPasskeyFinish, HonoursTheRequestBodyLimit) {
  auto r = http::Request::New("POST", "/f", finishBody(kCeremony, "{}"));
  ASSERT_TRUE(r);
  r->Header().Set("Content-Type", "application/json");
  // A 10-byte limit makes ReadBody fail even though the body is far under 160 KiB.
  r->SetBodyLimit(10);
  auto got = ReadPasskeyFinish(*r);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrInvalidPasskeyResponse));
}

TEST(IsJSONMediaType, Forms) {
  for (const char* ok : {"application/json", " application/json ", "APPLICATION/JSON;charset=utf-8",
                         "application/json ; charset = utf-8", "application/json; q=\"a\\\"b\""}) {
    EXPECT_TRUE(IsJSONMediaType(ok)) << ok;
  }
  for (const char* bad :
       {"", "application/", "/json", "application/json/x", "application/json x", "application/json;;",
        "application/json; =x", "application/json; a=\"open", "application/json; a=b c", "text/json"}) {
    EXPECT_FALSE(IsJSONMediaType(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavermoss::authhttp
