// The finishing step of the passkey approvals: which fields can answer a ceremony, and
// that every privileged change of the staff pages refuses a failed or foreign approval with
// the same answer and the same kind of log record. Through the whole handler over real
// stores, with software authenticators.
#include "internal/web/approval.h"

#include "base/json/json.h"
#include "base/webauthn/testing/authenticator.h"
#include "internal/commerceadmin/orders_test_support.h"
#include "internal/invitations/invitations.h"
#include "internal/web/backoffice/access.h"
#include "internal/web/backoffice/commerce_settings.h"
#include "internal/web/backoffice/order_binding.h"
#include "internal/web/backoffice/test_support.h"
#include "internal/web/editingapi/editing_keys.h"
#include "web/commerce/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavermoss::web {
namespace {

using backofficetest::kAuthor;
using backofficetest::kCtx;
using backofficetest::kOwner;
using platform::testing::kHomeOrganization;
namespace soft = base::webauthn::testing;

// At 43 bytes, the token is inside the 32 to 128 range, so it passes approvalAnswerOf yet names no
// ceremony; this gives the "no such ceremony" refusal.
const std::string kToken(43, 'T');

// Walks the edges of approvalAnswerOf: tokens of 32 and 128 bytes are taken and 31 and 129
// refused, trimming happens before the length check, and a credential may be up to 160 KiB of
// valid JSON.
TEST(ApprovalAnswerOf, TakesOnlyFieldsThatCanAnswerACeremony) {
  const std::string token32(32, 'a');
  const std::string token128(128, 'a');
  // 163838 'c' characters between two quotes make a JSON string of exactly 163840 bytes, which is
  // 160 × 1024 and the largest credential taken.
  const std::string largest = "\"" + std::string(163838, 'c') + "\"";
  // wantToken and wantCredential are compared only when taken is true; the refused cases leave
  // them empty.
  struct Case {
    const char* what;
    std::string token;
    std::string credential;
    ApprovalBlanks blanks;
    bool taken;
    std::string wantToken{};
    std::string wantCredential{};
  };
  // "token of 127 padded past 128, as sent" shows that AsSent counts the blanks: 2 + 127 = 129
  // bytes is refused, where trimming would have left 127 and passed.
  const Case cases[] = {
      {"shortest token", token32, "{}", ApprovalBlanks::Trimmed, true, token32, "{}"},
      {"longest token", token128, "{}", ApprovalBlanks::Trimmed, true, token128, "{}"},
      {"token of 31", std::string(31, 'a'), "{}", ApprovalBlanks::Trimmed, false},
      {"token of 129", token128 + "a", "{}", ApprovalBlanks::Trimmed, false},
      {"token of 31 padded to 33", " " + std::string(31, 'a') + " ", "{}", ApprovalBlanks::Trimmed, false},
      {"padded token, trimmed", "  " + token32 + "\t", "{}", ApprovalBlanks::Trimmed, true, token32, "{}"},
      {"padded token, as sent", " " + token32, "{}", ApprovalBlanks::AsSent, true, " " + token32, "{}"},
      {"token of 127 padded past 128, as sent", "  " + std::string(127, 'a'), "{}", ApprovalBlanks::AsSent, false},
      {"padded credential, trimmed", token32, " {\"id\":1}\n", ApprovalBlanks::Trimmed, true, token32, "{\"id\":1}"},
      {"credential of 160 KiB", token32, largest, ApprovalBlanks::Trimmed, true, token32, largest},
      {"credential of 160 KiB and one byte", token32, largest + " 1", ApprovalBlanks::AsSent, false},
      {"no credential", token32, "", ApprovalBlanks::Trimmed, false},
      {"blank credential", token32, "   ", ApprovalBlanks::Trimmed, false},
      {"credential that is not JSON", token32, "{id:1}", ApprovalBlanks::Trimmed, false},
  };
  for (const Case& c : cases) {
    auto answer = approvalAnswerOf(c.token, c.credential, c.blanks);
    // ASSERT stops the test at the first wrongly taken or refused case, before the answer is
    // dereferenced.
    ASSERT_EQ(answer.has_value(), c.taken) << c.what;
    if (!answer) continue;
    EXPECT_EQ(answer->ceremonyToken(), c.wantToken) << c.what;
    EXPECT_EQ(answer->credential(), c.wantCredential) << c.what;
  }
}

// A second direct owner, whose passkey approves nothing the first one asks for, and a third
// without any passkey.
constexpr std::string_view kOtherOwner = "user_owner_02";
constexpr std::string_view kOwnerWithoutPasskey = "user_owner_03";
// Both secrets appear in the payment-credentials body and in commerceCredentialBinding, so the
// owner's finish rebuilds exactly the document the ceremony was begun over.
const std::string kSecretKey = "sk_test_" + std::string(24, 'k');
const std::string kWebhookSecret = "whsec_" + std::string(24, 'h');

// One member name and text value of a log record, in record order.
using Member = std::pair<std::string, std::string>;

// The members of the only log record in logs, the time left out.
std::vector<Member> onlyRecord(const std::string& logs) {
  // Counting newlines checks that the step wrote exactly one record, one record per line.
  EXPECT_EQ(std::count(logs.begin(), logs.end(), '\n'), 1) << logs;
  auto doc = base::json::Parse(logs.substr(0, logs.find('\n')));
  EXPECT_TRUE(doc) << logs;
  std::vector<Member> out;
  if (!doc) return out;
  for (const auto& m : doc->Root().as_object()) {
    // Non-string values read as "?", so a record whose level or user_id was not text could never
    // match the wanted members.
    if (m.key() != "time") out.emplace_back(m.key(), m.value().is_string() ? m.value().as_string().c_str() : "?");
  }
  return out;
}

// One privileged change of the staff pages, as its page's script sends it.
struct Endpoint {
  const char* name;
  // begin and finish are the two paths of the change; purpose is the CSRF purpose passed to csrfOf
  // for both calls.
  std::string begin;
  std::string finish;
  std::string purpose;
  // The change's JSON body, sent as it is to begin and extended by finish with the ceremony's
  // answer.
  std::string change;
  // The Warn messages of a refused begin (empty where none is logged) and finish.
  std::string beginMessage;
  std::string finishMessage;
  // The change's attributes between user_id and error.
  std::vector<Member> attrs;
  // The document the owner's finish rebuilds.
  std::function<std::string()> document;
};

// Adds two more owners to the database, with a sealing key for test-mode payment credentials, and
// reopens the state. Passkeys are enrolled for kOwner and kOtherOwner only, and one pending order
// is seeded for the order endpoint.
class ApprovalStepsTest : public backofficetest::BackOfficeFixture {
 protected:
  void SetUp() override {
    BackOfficeFixture::SetUp();
    // The handler is dropped and the state closed before the database is written directly;
    // openState and build below reopen both over the new rows.
    handler_.reset();
    (void)state_->Close();
    // Payment credentials are sealed, so their page needs a sealing key.
    cfg_.StripeMode = commerce::Mode::Test;
    cfg_.SecretsKeyPath = dir_ / "sealing.key";
    platform::testing::WriteSealingKey(cfg_.SecretsKeyPath);
    {
      platform::testing::Database db(cfg_.DatabasePath);
      // Both extra owners join the home organization with the owner role; only kOtherOwner gets a
      // passkey below.
      for (std::string_view owner : {kOtherOwner, kOwnerWithoutPasskey}) {
        db.insertUser(owner);
        db.insertMember(std::string(kHomeOrganization), owner, "owner");
      }
    }
    openState();
    build(commerce::Mode::Test);
    enroll(kOwner);
    enroll(kOtherOwner);
    // The order ID "order_pend_01" matches the order endpoint's body, and the copy kept here feeds
    // its rebuilt binding.
    pending_ =
        commerceadmin::testing::seedOrder(*state_->CommerceStore, cfg_.DatabasePath, clock_.Now(), "order_pend_01",
                                          std::string(commerce::kOrderPending), {commerce::testing::TeeLine()}, "");
  }

  // Registers a software authenticator for user through the passkey service and keeps the device
  // in devices_, so the same key can later sign that user's assertions.
  void enroll(std::string_view user) {
    auto device = soft::Authenticator::New(deviceRandom_);
    ASSERT_TRUE(device);
    auto begun = state_->Passkeys->BeginRegistration(kCtx, std::string(user), "Laptop");
    ASSERT_TRUE(begun) << begun.error().Message();
    auto created = device->Create(begun->PublicKey);
    ASSERT_TRUE(created) << created.error().Message();
    auto saved = state_->Passkeys->FinishRegistrationForUser(kCtx, begun->CeremonyToken, std::string(user), *created);
    ASSERT_TRUE(saved) << saved.error().Message();
    devices_.insert_or_assign(std::string(user), std::move(*device));
  }

  // The five changes, each acted on by actor.
  std::vector<Endpoint> endpoints(const std::string& actor) const {
    // Each document lambda captures home, actor and a copy of the pending order by value, so it
    // can still run after this function returns.
    const std::string home(kHomeOrganization);
    const commerce::Order order = pending_;
    return {
        {"editing key",
         "/admin/api-keys/create/begin",
         "/admin/api-keys/create/finish",
         "editing-keys",
         R"({"label":"deploy","scopes":["content:read"],"lifetime_hours":24})",
         "",
         "finish editing key issuance approval",
         {},
         [=] { return editingapi::editingKeyIssueBindingDocument(home, actor, "deploy", {"content:read"}, 24); }},
        {"membership",
         "/admin/access/membership/begin",
         "/admin/access/membership/finish",
         "access-manage",
         R"({"target_user_id":"user_author_01","expected_status":"active","action":"suspend"})",
         "begin access membership approval",
         "finish access membership approval",
         {{"target_user_id", std::string(kAuthor)}, {"action", "suspend"}, {"expected_status", "active"}},
         [=] {
           return backoffice::accessMembershipBinding(
               home, actor, {.target = std::string(kAuthor), .expectedStatus = "active", .action = "suspend"});
         }},
        {"invitation",
         "/admin/invitations/mutation/begin",
         "/admin/invitations/mutation/finish",
         "invitation-manage",
         R"({"action":"create","email":"new@example.test","role":"author","lifetime":"1d"})",
         "begin invitation approval",
         "finish invitation approval",
         {{"action", "create"}, {"role", "author"}},
         [=] {
           auto change = invitations::validInvitationMutation(
               {.action = "create", .email = "new@example.test", .role = "author", .lifetime = "1d"});
           return invitations::invitationMutationBindingDocument(home, actor, change.value());
         }},
        {"order",
         "/admin/orders/mutation/begin",
         "/admin/orders/mutation/finish",
         "order-mutate",
         R"({"action":"cancel","order_id":"order_pend_01"})",
         "begin order approval",
         "finish order approval",
         {{"action", "cancel"}, {"order_id", "order_pend_01"}},
         [=] {
           return backoffice::orderBinding(home, actor,
                                           {.Action = "cancel",
                                            .OrderID = order.ID,
                                            .Status = order.Status,
                                            .PaymentIntent = order.StripePaymentIntentID,
                                            .Currency = order.Currency,
                                            .Total = order.Total,
                                            .UpdatedAt = order.UpdatedAt})
               .value();
         }},
        {"payment credentials",
         "/admin/commerce/credentials/begin",
         "/admin/commerce/credentials/finish",
         "commerce-configure",
         R"({"secret_key":")" + kSecretKey + R"(","webhook_secret":")" + kWebhookSecret + R"(","revision":0})",
         "begin commerce credential approval",
         "finish commerce credential approval",
         {},
         [=] {
           return backoffice::commerceCredentialBinding(home, actor, commerce::Mode::Test, kSecretKey, kWebhookSecret,
                                                        0)
               .value();
         }},
    };
  }

  // A call of the page's script: signed in, same origin, the page's token, and a client
  // address of its own so the credential limiter stays out of the way.
  backofficetest::Response post(std::string_view path, std::string_view purpose, std::string body,
                                std::string_view user) {
    // The last octet counts up from 1 with each call, so no two calls in one test share a client
    // address.
    http::Request r = request("POST", path, std::move(body), user);
    r.SetHost("example.com");
    r.SetRemoteAddr("192.0.2." + std::to_string(++clients_) + ":4000");
    r.Header().Set("Content-Type", "application/json");
    r.Header().Set("Origin", std::string(backofficetest::kOrigin));
    r.Header().Set("X-CSRF-Token", backofficetest::csrfOf(user, purpose));
    return serve(std::move(r));
  }

  // The owner's finishing call: the change's members and the ceremony's answer.
  backofficetest::Response finish(const Endpoint& e, std::string_view token, std::string_view credential) {
    // Cuts the body at its last '}' and appends the answer. For example,
    // {"action":"cancel","order_id":"order_pend_01"} gains ,"ceremony_token":"…","credential":…
    // before a new closing brace. The credential is inserted unquoted because it is already JSON.
    std::string body = e.change.substr(0, e.change.rfind('}'));
    body += ",\"ceremony_token\":\"" + std::string(token) + "\",\"credential\":" + std::string(credential) + "}";
    return post(e.finish, e.purpose, std::move(body), kOwner);
  }

  // The other owner's ceremony over the owner's document, signed by the other owner.
  std::pair<std::string, std::string> foreignApproval(const std::string& document) {
    // The other owner begins a ceremony over the same document the owner's finish will rebuild, so
    // the signer is the only difference.
    auto begun = state_->Passkeys->BeginApproval(kCtx, std::string(kOtherOwner), document);
    EXPECT_TRUE(begun) << begun.error().Message();
    if (!begun) return {};
    auto assertion = devices_.at(std::string(kOtherOwner)).Get(begun->PublicKey);
    EXPECT_TRUE(assertion) << assertion.error().Message();
    // On any failure the pair comes back with empty members, after the EXPECT above has already
    // failed the test.
    return {begun->CeremonyToken, assertion ? *assertion : std::string()};
  }

  base::SeededRandom deviceRandom_{99};
  std::map<std::string, soft::Authenticator> devices_;
  commerce::Order pending_;
  int clients_ = 0;
};

// For each of the five changes, a finish with an unknown ceremony and a finish with another
// owner's valid approval must both answer 400 "passkey request failed". Each must write exactly
// one Warn record: level, msg and user_id, then the change's attributes, then error last, empty
// only for the foreign approval.
TEST_F(ApprovalStepsTest, EveryChangeRefusesAndLogsAFailedOrForeignApprovalAlike) {
  const std::string actor(kOwner);
  for (const Endpoint& e : endpoints(actor)) {
    // A fresh foreign ceremony is begun for each change, over that change's own document.
    const auto [foreignToken, foreignAssertion] = foreignApproval(e.document());
    const struct {
      const char* what;
      std::string token;
      std::string credential;
      // Empty when the approval held but another person gave it.
      bool error;
    } refusals[] = {
        {"no such ceremony", kToken, R"({"id":"x"})", true},
        {"another owner's approval", foreignToken, foreignAssertion, false},
    };
    for (const auto& refusal : refusals) {
      SCOPED_TRACE(std::string(e.name) + ", " + refusal.what);
      // The log length is taken before the call, so only the records of this call are read.
      const std::size_t logged = logs_->Contents().size();
      const backofficetest::Response got = finish(e, refusal.token, refusal.credential);
      EXPECT_EQ(got.status, 400);
      EXPECT_EQ(got.body, "passkey request failed\n");

      std::vector<Member> record = onlyRecord(logs_->Contents().substr(logged));
      ASSERT_FALSE(record.empty());
      const Member error = record.back();
      EXPECT_EQ(error.first, "error");
      // The error is non-empty for the unknown ceremony and empty for the foreign approval,
      // matching how logApprovalRefusal is called.
      EXPECT_EQ(!error.second.empty(), refusal.error) << error.second;
      record.pop_back();
      std::vector<Member> want = {{"level", "WARN"}, {"msg", e.finishMessage}, {"user_id", actor}};
      want.insert(want.end(), e.attrs.begin(), e.attrs.end());
      EXPECT_EQ(record, want);
    }
  }
}

// A begin refused for want of passkeys answers alike; its log entry is each page's own.
TEST_F(ApprovalStepsTest, ABeginRefusedForWantOfPasskeysAnswersAlike) {
  // This owner has no enrolled passkey, so BeginApproval refuses every begin.
  const std::string actor(kOwnerWithoutPasskey);
  for (const Endpoint& e : endpoints(actor)) {
    SCOPED_TRACE(e.name);
    const std::size_t logged = logs_->Contents().size();
    const backofficetest::Response got = post(e.begin, e.purpose, e.change, actor);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, "passkey request failed\n");
    const std::string added = logs_->Contents().substr(logged);
    // The editing-key change has no begin message, so its refused begin must add nothing to the
    // log.
    if (e.beginMessage.empty()) {
      EXPECT_EQ(added, "");
      continue;
    }
    std::vector<Member> record = onlyRecord(added);
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record.back().first, "error");
    // Unlike a foreign approval at finish, a refused begin always carries a non-empty error.
    EXPECT_NE(record.back().second, "");
    record.pop_back();
    std::vector<Member> want = {{"level", "WARN"}, {"msg", e.beginMessage}, {"user_id", actor}};
    want.insert(want.end(), e.attrs.begin(), e.attrs.end());
    EXPECT_EQ(record, want);
  }
}

}  // namespace
}  // namespace tavermoss::web
