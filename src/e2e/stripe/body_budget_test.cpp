// The memory for request bodies, end to end: strangers whose heads promise large bodies
// and never send them must not turn away the people and services that do send theirs.
#include "e2e/server_fixture.h"
#include "e2e/stripe/standin.h"
#include "internal/persistence/store.h"
#include "internal/platform/test_support.h"
#include "web/commerce/stripe/webhook.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace tavermoss::e2e {
namespace {

using namespace std::chrono_literals;

// The server receives this value as its webhook secret, and Webhook signs with it, so the
// signatures made here verify.
const std::string kBudgetWebhookSecret = "whsec_e2e_budget_0123456789abcdef";

class BodyBudgetE2E : public ServerFixture {
 protected:
  static void SetUpTestSuite() { standin_ = new stripe::StandIn(); }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  // ServerFixture::SetUp must run first because it creates the directory and the migrated
  // database. The settings take effect only at Start, and the public origin matches the Origin
  // header that SignIn sends.
  void SetUp() override {
    ServerFixture::SetUp();
    SetEnv("TAVERMOSS_PUBLIC_ORIGIN", "https://ferrolin.test");
    SetEnv("TAVERMOSS_STRIPE_MODE", "test");
    SetEnv("TAVERMOSS_STRIPE_SECRET_KEY", "sk_test_e2e_budget_0123456789abc");
    SetEnv("TAVERMOSS_STRIPE_WEBHOOK_SECRET", kBudgetWebhookSecret);
    SetEnv("TAVERMOSS_TEST_STRIPE_API_BASE", standin_->APIBase());
    SetEnv("TAVERMOSS_TEST_STRIPE_CA_FILE", standin_->CAFile());
  }

  // A key for a publisher, issued straight through the store.
  std::string IssueKey() {
    // The helper inserts a user and gives it the publisher role in the home organization. The key
    // is then issued together with its audit event in a single store call.
    platform::testing::Database db(DatabasePath());
    db.insertUser("publisher_01");
    db.insertMember(kHomeOrganization, "publisher_01", "publisher");
    auto store = persistence::Open(DatabasePath());
    EXPECT_TRUE(store) << store.error().Message();
    // The key is valid for one hour from now, which is longer than the test runs.
    const base::Time now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    auto token = store->IssueEditingKey(base::Context::Background(),
                                        {.ID = "key_budget_e2e_1",
                                         .OrganizationID = std::string(kHomeOrganization),
                                         .UserID = "publisher_01",
                                         .Label = "sync script",
                                         .Scopes = {"content:read", "content:write"},
                                         .CreatedAt = now,
                                         .ExpiresAt = now + 1h,
                                         .RevokedAt = {}},
                                        {.ID = "audit_issue_budget_e2e_1",
                                         .OrganizationID = std::string(kHomeOrganization),
                                         .ActorUserID = "publisher_01",
                                         .Action = "editing-key.issue",
                                         .ResourceType = "editing-key",
                                         .ResourceID = "key_budget_e2e_1",
                                         .Summary = "Scoped editing key issued",
                                         .CreatedAt = now});
    EXPECT_TRUE(token) << token.error().Message();
    (void)store->Close();
    // An empty string stands for failure, and the test refuses it with ASSERT_FALSE(key.empty()).
    return token ? *token : "";
  }

  // A sign-in form posted as a browser would, with the page's form cookie and token; the
  // account is unknown, so the answer is the form again after a full password check.
  HTTPResponse SignIn() {
    const HTTPResponse page = Get("/login/");
    EXPECT_EQ(page.status, 200);
    std::smatch token;
    EXPECT_TRUE(std::regex_search(page.body, token, std::regex("name=\"csrf_token\" value=\"([^\"]+)\"")));
    // The cookie is the Set-Cookie value up to the first ';', so it is name=value without
    // attributes. When no ';' is present, find returns npos and substr keeps the whole value.
    const std::string cookie = page.Header("set-cookie").substr(0, page.Header("set-cookie").find(';'));
    // "%40" is the form encoding of "@" and "+" encodes a space, so the password sent is "a
    // password".
    return Post("/login/", "csrf_token=" + std::string(token[1]) + "&email=nobody%40example.test&password=a+password",
                {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Cookie", cookie},
                 {"Origin", "https://ferrolin.test"}});
  }

  HTTPResponse Save(const std::string& key, int n) {
    // In fmt, doubled braces produce literal braces. n goes into both the slug and the title, so
    // each call saves a distinct draft: n = 1 gives slug "budget-note-1".
    const std::string draft = fmt::format(
        R"({{"id":"","kind":"news","revision":0,"slug":"budget-note-{}","title":"Budget note {}","summary":"S",)"
        R"("markdown":"Body.","metadata":{{"schema":"ferrolin.news.v1","topics":[]}}}})",
        n, n);
    return Post("/api/admin/v1/content/save", draft,
                {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}});
  }

  HTTPResponse Webhook(int n) {
    // The event and object identifiers carry n, so every call is a new event: n = 0 gives
    // evt_budget_0 and in_0.
    const std::string body = fmt::format(
        R"({{"id":"evt_budget_{}","object":"event","api_version":"2026-07-29.dahlia","type":"invoice.paid",)"
        R"("livemode":false,"created":1767225600,"data":{{"object":{{"id":"in_{}"}}}}}})",
        n, n);
    const std::int64_t t =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The header has the form "t=<now in Unix seconds>,v1=<signature>". The signature covers that
    // same t and the exact body posted, with the server's secret.
    const std::string signature =
        "t=" + std::to_string(t) + ",v1=" + commerce::stripe::detail::SignV1(kBudgetWebhookSecret, t, body);
    return Post("/webhooks/stripe", body, {{"Stripe-Signature", signature}, {"Content-Type", "application/json"}});
  }

  static stripe::StandIn* standin_;
};
stripe::StandIn* BodyBudgetE2E::standin_ = nullptr;

// Heads that declare a 1 MiB body and send none of it, on the sign-in form, the webhook and
// addresses the site does not serve, from a host it does not serve either: 64 of them, then
// 200. A sign-in, an editing-API save and a signed webhook are answered as without them.
TEST_F(BodyBudgetE2E, HeadsThatNeverSendTheirBodiesTurnNobodyAway) {
  const std::string key = IssueKey();
  ASSERT_FALSE(key.empty());
  Start();
  // These three answers form the baseline that every round below is compared against.
  const HTTPResponse signIn = SignIn(), saved = Save(key, 0), hooked = Webhook(0);
  ASSERT_EQ(signIn.status, 401) << signIn.body;
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_EQ(hooked.status, 200) << hooked.body;

  // The requests cycle through these three heads with i % 3. Two use served paths with host
  // localhost, and one sends PUT to an unserved path from an unserved host.
  const struct {
    std::string method, target, host;
  } heads[] = {{"POST", "/login/", "localhost"},
               {"POST", "/webhooks/stripe", "localhost"},
               {"PUT", "/no/such/address", "unknown.example"}};
  int n = 0;
  // There are two rounds, with 64 and then 200 open heads. Each head is kept in waiting, so all of
  // them are still held while that round's checks run.
  for (const int idle : {64, 200}) {
    std::vector<Sent> waiting;
    for (int i = 0; i < idle; ++i) {
      const auto& h = heads[i % 3];
      auto sent = e2e::Send(Address(), {.method = h.method,
                                        .target = h.target,
                                        .host = h.host,
                                        .headers = {{"Content-Length", std::to_string(1 << 20)}},
                                        .body = ""});
      ASSERT_TRUE(sent) << sent.error().Message();
      waiting.push_back(std::move(*sent));
    }
    // n is incremented before the checks, so the rounds save and post with 1 and 2, never reusing
    // the baseline's 0.
    ++n;
    const HTTPResponse againSignIn = SignIn();
    // The sign-in answer is compared with the baseline status rather than a fixed one.
    EXPECT_EQ(againSignIn.status, signIn.status) << idle << " idle heads: " << againSignIn.body;
    EXPECT_EQ(Save(key, n).status, 200) << idle << " idle heads";
    const HTTPResponse againHooked = Webhook(n);
    EXPECT_EQ(againHooked.status, 200) << idle << " idle heads: " << againHooked.body;
    EXPECT_EQ(againHooked.body, hooked.body) << idle << " idle heads";
  }
  // No request may have been refused for lack of body memory during either round.
  EXPECT_EQ(Log().find("request bodies refused"), std::string::npos);
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace tavermoss::e2e
