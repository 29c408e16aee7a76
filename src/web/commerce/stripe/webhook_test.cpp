// Webhook verification: our verifier and Stripe's own Node package must agree on every
// header, and each must accept what the other signs.
#include "web/commerce/stripe/webhook.h"

#include "base/sqlite/test_support.h"
#include "web/commerce/stripe/client.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace tavermoss::commerce::stripe {
namespace {

// One secret is shared by the local signer, the verifier client and the Node peer, so every side
// signs and checks alike.
const std::string kSecret = "whsec_0123456789abcdefghijklmnop";

// Real wall-clock seconds, for cases that the peer, reading its own clock, must also find fresh.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The body is built by string concatenation, so each argument lands verbatim. object is raw JSON,
// which lets a case send a string or an object without id. kind fills "object", so a case can send
// something other than "event".
std::string event(const std::string& id = "evt_test_1", const std::string& type = "checkout.session.completed",
                  const std::string& object = R"({"id":"cs_test_1","object":"checkout.session"})",
                  const std::string& version = "2026-07-29.dahlia", const std::string& kind = "event") {
  return R"({"id":")" + id + R"(","object":")" + kind + R"(","api_version":")" + version +
         R"(","created":1767225600,"livemode":false,"type":")" + type + R"(","data":{"object":)" + object + "}}";
}

// Our own signer, as Stripe signs.
std::string sign(const std::string& body, std::int64_t t, const std::string& secret = kSecret) {
  // Yields a header with exactly one v1; cases append further items to it.
  return "t=" + std::to_string(t) + ",v1=" + detail::SignV1(secret, t, body);
}

// A null clock leaves VerifyWebhook on the system clock. The mode is Test.
std::unique_ptr<Client> client(const base::Clock* clock = nullptr) {
  return New(Config{.SecretKey = "sk_test_0123456789abcdefghij",
                    .WebhookSecret = kSecret,
                    .Mode = Mode::Test,
                    .PublicOrigin = "https://shop.example",
                    .Clock = clock})
      .value();
}

// The delivery is signed at the real current time and checked against the system clock, so it is
// fresh.
TEST(VerifyWebhook, ReturnsTheEventOfAGoodDelivery) {
  const std::string body = event();
  auto got = client()->VerifyWebhook(body, sign(body, nowSeconds()));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ID, "evt_test_1");
  EXPECT_EQ(got->Type, "checkout.session.completed");
  EXPECT_EQ(got->ObjectID, "cs_test_1");
  EXPECT_EQ(got->Payload, body);
}

TEST(VerifyWebhook, RefusesEachFaultWithItsText) {
  // The fixed clock equals now, which makes the age cases exact: 299 seconds passes, 301 exceeds
  // the 300-second tolerance, and 30 seconds ahead passes because only age is limited.
  base::FakeClock clock(base::Time{std::chrono::seconds(1767225600)});
  const std::int64_t now = 1767225600;
  const std::string body = event();
  // Exactly 1 << 20 spaces; with one byte appended it is one past the body limit.
  const std::string big(std::size_t{1} << 20, ' ');
  // The event padded with trailing spaces to exactly 1 << 20 bytes, the largest body the size
  // check lets through.
  std::string exactlyMiB = body + std::string((std::size_t{1} << 20) - body.size(), ' ');
  // Each case sends a body and header, and expects either acceptance or an error carrying exactly
  // the named code.
  const struct {
    std::string name, body, header;
    const base::ErrorCode* want;  // nullptr: accepted
  } cases[] = {
      {"299 seconds old", body, sign(body, now - 299), nullptr},
      {"a little in the future", body, sign(body, now + 30), nullptr},
      {"two v1 of which one matches", body, sign(body, now) + ",v1=" + std::string(64, '0'), nullptr},
      {"v0 beside v1 ignored", body, sign(body, now) + ",v0=abc", nullptr},
      {"exactly 1 MiB", exactlyMiB, sign(exactlyMiB, now), nullptr},
      {"301 seconds old", body, sign(body, now - 301), &ErrWebhookSignature},
      {"another secret", body, sign(body, now, "whsec_another_secret_000000"), &ErrWebhookSignature},
      {"no t", body, "v1=" + detail::SignV1(kSecret, now, body), &ErrWebhookSignature},
      {"no v1", body, "t=" + std::to_string(now), &ErrWebhookSignature},
      {"no header", body, "", &ErrWebhookSignature},
      {"body changed", body + " ", sign(body, now), &ErrWebhookSignature},
      {"upper-case hex", body,
       "t=" + std::to_string(now) + ",v1=" +
           [&] {
             std::string s = detail::SignV1(kSecret, now, body);
             // The verifier compares hex text, not decoded bytes, so an upper-cased copy of a
             // valid signature does not match.
             for (char& c : s) c = static_cast<char>(std::toupper(c));
             return s;
           }(),
       &ErrWebhookSignature},
      {"thin event", event("evt_1", "t", "{\"id\":\"x\"}", "2026-07-29.dahlia", "v2.core.event"), "",
       &ErrWebhookSignature},
      {"another API release", event("evt_1", "t", "{\"id\":\"x\"}", "2025-03-31.basil"), "", &ErrWebhookSignature},
      {"not JSON", "{nope", "", &ErrWebhookSignature},
      {"no event id", event(""), "", &ErrWebhookObject},
      {"no type", event("evt_1", ""), "", &ErrWebhookObject},
      {"object without id", event("evt_1", "t", "{\"object\":\"refund\"}"), "", &ErrWebhookObject},
      {"object a string", event("evt_1", "t", "\"cs_1\""), "", &ErrWebhookObject},
      {"empty body", "", "", &ErrWebhookInvalid},
      {"1 MiB and one byte", big + " ", "", &ErrWebhookInvalid},
      {"header over 4096 bytes", body, sign(body, now) + ",v0=" + std::string(4096, 'a'), &ErrWebhookInvalid},
  };
  auto verifier = client(&clock);
  for (const auto& c : cases) {
    // An empty header means "sign this body now", so decoding cases get past the signature check.
    // The case named "no header" must really send nothing.
    const std::string header = c.header.empty() && c.name != "no header" ? sign(c.body, now) : c.header;
    auto got = verifier->VerifyWebhook(c.body, header);
    if (c.want == nullptr) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
      continue;
    }
    // ASSERT stops at a wrongly accepted case, since the lines below read got.error().
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(*c.want)) << c.name << ": " << got.error().Message();
    // The message must be exactly the code's text, with no wrapping context added.
    EXPECT_EQ(got.error().Message(), c.want->Text()) << c.name;
  }
}

TEST(ParseSignatureHeader, ReadsTheTimestampAndEveryV1) {
  // The header holds a space-padded v1, a v0, an item without '=' and "x=". Only the two v1 values
  // survive, trimmed.
  auto h = detail::ParseSignatureHeader("t=12,v1=aa, v1=bb,v0=cc,junk,x=");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Timestamp, 12);
  EXPECT_EQ(h->V1, (std::vector<std::string>{"aa", "bb"}));
  // "12a" fails the end check, "-3" is not positive, and the twenty-digit value overflows int64.
  EXPECT_FALSE(detail::ParseSignatureHeader("t=12a,v1=aa"));
  EXPECT_FALSE(detail::ParseSignatureHeader("t=-3,v1=aa"));
  EXPECT_FALSE(detail::ParseSignatureHeader("t=99999999999999999999,v1=aa"));
}

// Runs Stripe's package on one request document; its answer.
boost::json::object stripePeer(const boost::json::object& request) {
  // The request and answer pass through files in a temporary directory.
  base::sqlite::testing::TempDir dir;
  const std::string in = dir / "in.json", out = dir / "out.json";
  std::ofstream(in) << boost::json::serialize(request);
  const std::string script = std::string(TAVERMOSS_SOURCE_DIR) + "/src/web/commerce/stripe/testdata/stripe_peer.cjs";
  // Runs the peer script from the source root with node, reading the request file and writing its
  // answer to the other file.
  const std::string command =
      "cd " + std::string(TAVERMOSS_SOURCE_DIR) + " && node " + script + " < " + in + " > " + out;
  // A nonzero shell status fails the test and yields an empty object.
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "Stripe's Node package did not run; run `npm ci` at the top of the tree";
    return {};
  }
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  // boost::json throws if the answer is not JSON or not an object.
  return boost::json::parse(text.str()).as_object();
}

// Agreement is checked in two directions: headers the peer generates must pass our verifier, then
// both judge the same table.
TEST(StripePeer, AgreesWithStripesOwnPackage) {
  auto verifier = client();
  const std::int64_t now = nowSeconds();
  const std::string body = event();
  // A second event of another type and object, generated 60 seconds in the past, so the peer's
  // explicit timestamp is exercised as well.
  const std::string other = event("evt_test_2", "refund.updated", R"({"id":"re_test_1","object":"refund"})");

  // Stripe's headers pass our verification.
  auto generated =
      stripePeer({{"secret", kSecret},
                  {"generate", boost::json::array{boost::json::object{{"payload", body}, {"timestamp", now}},
                                                  boost::json::object{{"payload", other}, {"timestamp", now - 60}}}}});
  // The peer answers one header per generate entry, in the order sent.
  ASSERT_EQ(generated["generated"].as_array().size(), 2u);
  EXPECT_TRUE(verifier->VerifyWebhook(body, std::string(generated["generated"].as_array()[0].as_string())));
  EXPECT_TRUE(verifier->VerifyWebhook(other, std::string(generated["generated"].as_array()[1].as_string())));

  // On a table of headers, ours among them, both judge alike.
  const struct {
    std::string name, body, header;
    bool want;
  } cases[] = {
      {"ours, fresh", body, sign(body, now), true},
      // The peer reads the clock a moment later; the exact edge is judged above on a fixed clock.
      {"290 seconds old", body, sign(body, now - 290), true},
      {"301 seconds old", body, sign(body, now - 301), false},
      {"two v1, one matching", body,
       "t=" + std::to_string(now) + ",v1=" + std::string(64, 'f') + ",v1=" + detail::SignV1(kSecret, now, body), true},
      {"no t", body, "v1=" + detail::SignV1(kSecret, now, body), false},
      {"body changed", body + "\n", sign(body, now), false},
      {"another secret", body, sign(body, now, "whsec_some_other_secret_0000"), false},
  };
  // Only payload and header go to the peer; the expected verdict stays here.
  boost::json::array verify;
  for (const auto& c : cases) verify.push_back(boost::json::object{{"payload", c.body}, {"header", c.header}});
  auto judged = stripePeer({{"secret", kSecret}, {"verify", verify}});
  const auto& verdicts = judged["verified"].as_array();
  // Verdicts are matched to cases by index, so the peer must return one per case in the same
  // order.
  ASSERT_EQ(verdicts.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(verdicts[i].as_bool(), cases[i].want) << "Stripe's package on: " << cases[i].name;
    // Our verifier has no fixed clock here, which is why the table's fresh edge is 290 seconds
    // rather than 299.
    EXPECT_EQ(static_cast<bool>(verifier->VerifyWebhook(cases[i].body, cases[i].header)), cases[i].want)
        << "ours on: " << cases[i].name;
  }
}

}  // namespace
}  // namespace tavermoss::commerce::stripe
