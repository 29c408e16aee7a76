// The staff order pages and the passkey-approved order actions, through the whole handler
// over real stores, with a software authenticator approving: which inputs an action takes,
// the approval's binding document byte for byte, that the approval must come from the
// acting person and from the order's state at finish, and which forms a viewer is offered.
#include "internal/web/backoffice/order_binding.h"

#include "base/json/json.h"
#include "base/timefmt/timefmt.h"
#include "base/webauthn/testing/authenticator.h"
#include "internal/commerceadmin/orders_test_support.h"
#include "internal/web/backoffice/test_support.h"
#include "internal/web/commerce_test_support.h"
#include "web/commerce/document.h"
#include "web/commerce/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tavermoss::web::backofficetest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace soft = base::webauthn::testing;
using namespace std::chrono_literals;

// Member of the fulfillment role, so it may pack and fulfil but may neither cancel nor refund.
inline constexpr std::string_view kFulfiller = "user_fulfil_01";  // order.view and order.fulfill
// Can open the order pages but is never enrolled, since every action it tries stops at 403 before
// any ceremony.
inline constexpr std::string_view kSupport = "user_support_01";   // order.view alone

// Runs each test through the whole back-office handler over real stores, with one software
// authenticator per enrolled user.
class OrderAdminTest : public BackOfficeFixture {
 protected:
  void SetUp() override {
    BackOfficeFixture::SetUp();
    {
      // The braces close this database connection before the gateway is set and the stores are
      // built below.
      platform::testing::Database db(cfg_.DatabasePath);
      const std::string home(platform::testing::kHomeOrganization);
      db.insertUser(kFulfiller);
      db.insertUser(kSupport);
      db.insertMember(home, kFulfiller, "fulfillment");
      db.insertMember(home, kSupport, "customer-support");
    }
    // A gateway object is set before build so refunds are available; tests that reset it rebuild
    // afterwards.
    state_->Stripe = std::make_unique<commercetest::StripeStandIn>();
    build(commerce::Mode::Test);
    // Only the owner and the fulfiller get passkeys; kSupport and kNobody are refused before any
    // approval.
    enroll(kOwner);
    enroll(kFulfiller);
  }

  // Gives the user a passkey on an authenticator of their own.
  void enroll(std::string_view user) {
    // Each authenticator draws from the shared seeded source, so the devices' keys repeat from run
    // to run.
    auto device = std::make_unique<soft::Authenticator>(soft::Authenticator::New(deviceRandom_).value());
    soft::Authenticator& d = *device;
    // Stored before registration so sign() and the tests can fetch the same device by user id; the
    // unique_ptr keeps d valid after the move.
    devices_[std::string(user)] = std::move(device);
    auto begun = state_->Passkeys->BeginRegistration(kCtx, std::string(user), "Laptop");
    ASSERT_TRUE(begun) << begun.error().Message();
    auto created = d.Create(begun->PublicKey);
    ASSERT_TRUE(created) << created.error().Message();
    // The ceremony token from BeginRegistration must come back with the device's answer for the
    // credential to be saved for this user.
    auto saved = state_->Passkeys->FinishRegistrationForUser(kCtx, begun->CeremonyToken, std::string(user), *created);
    ASSERT_TRUE(saved) << saved.error().Message();
  }

  commerce::sqlite::Store& store() { return *state_->CommerceStore; }

  commerce::Order seed(std::string id, std::string status, std::vector<commerce::ResolvedLine> lines,
                       std::string intent = "pi_1", std::string session = "") {
    // Intent defaults to pi_1 and session to empty; an empty intent makes a paid order
    // unrefundable, and a non-empty session makes a pending order uncancellable.
    return commerceadmin::testing::seedOrder(store(), cfg_.DatabasePath, clock_.Now(), std::move(id), std::move(status),
                                             std::move(lines), std::move(intent), std::move(session));
  }
  // Writes the order row directly, so a test can change an order between begin and finish.
  void rewrite(const commerce::Order& o) { commerceadmin::testing::rewriteOrder(cfg_.DatabasePath, o); }

  commerce::Order stored(std::string_view id) {
    // A failed lookup records a failure and yields a default order, so the expectations that
    // follow fail instead of the test crashing.
    auto o = store().OrderByID(kCtx, id);
    EXPECT_TRUE(o) << o.error().Message();
    return o ? *o : commerce::Order{};
  }

  std::int64_t count(std::string_view sql) {
    platform::testing::Database db(cfg_.DatabasePath);
    // -1 marks a query that returned nothing, distinct from any real count.
    return db.one<std::int64_t>(sql).value_or(-1);
  }

  // A call of the order page's script: signed in, same origin, the page's token, a client
  // address of its own so the credential limiter stays out of the way.
  Response call(std::string_view path, std::string_view user, std::string body) {
    http::Request r = request("POST", path, std::move(body), user);
    r.SetHost("example.com");
    // ++clients_ % 250 walks through 1 to 249 and then 0, so consecutive calls come from different
    // addresses.
    r.SetRemoteAddr("192.0.2." + std::to_string(++clients_ % 250) + ":4000");
    r.Header().Set("Content-Type", "application/json");
    r.Header().Set("Origin", std::string(kOrigin));
    // The token is minted for the order-mutate purpose; a token minted for another purpose gets
    // 401.
    r.Header().Set("X-CSRF-Token", csrfOf(user, "order-mutate"));
    return serve(std::move(r));
  }
  Response begin(std::string_view user, const std::string& fields) {
    // fields are JSON members without braces; this wraps them into the request body.
    return call("/admin/orders/mutation/begin", user, "{" + fields + "}");
  }

  // The ceremony token and the user's authenticator's assertion over a begin answer.
  std::pair<std::string, std::string> sign(std::string_view user, const std::string& beginBody) {
    auto doc = base::json::Parse(beginBody);
    EXPECT_TRUE(doc) << beginBody;
    // A bad answer yields empty strings, so the finish that follows fails rather than the test
    // crashing.
    if (!doc) return {};
    std::string token, options, expires;
    auto reader = doc->Object();
    // public_key is read as raw JSON and handed to the device unchanged; expires_at is read but
    // never checked.
    reader.String("ceremony_token", token).Raw("public_key", options).String("expires_at", expires);
    EXPECT_TRUE(reader.Finish());
    // The device of the named user signs, which lets a test make one person's device answer
    // another person's ceremony.
    auto assertion = devices_.at(std::string(user))->Get(options);
    EXPECT_TRUE(assertion) << assertion.error().Message();
    return {token, assertion ? *assertion : std::string()};
  }

  Response finish(std::string_view user, const std::string& fields,
                  const std::pair<std::string, std::string>& signed_) {
    // The credential is spliced in unquoted because it is already JSON text.
    return call("/admin/orders/mutation/finish", user,
                "{" + fields + ",\"ceremony_token\":\"" + signed_.first + "\",\"credential\":" + signed_.second + "}");
  }

  // Both steps, approved by the authenticator; between runs after begin.
  Response approve(std::string_view user, const std::string& fields, const std::function<void()>& between = {}) {
    Response begun = begin(user, fields);
    // A refused begin is returned as it is, so callers see its status and body.
    if (begun.status != 200) return begun;
    auto signed_ = sign(user, begun.body);
    // between runs once the assertion exists but before finish, which is how tests change the
    // order in the middle of an approval.
    if (between) between();
    return finish(user, fields, signed_);
  }

  // Sends no CSRF token and no JSON headers; used for page reads and for the wrong-method checks.
  Response page(std::string_view path, std::optional<std::string_view> user, std::string_view method = "GET") {
    http::Request r = request(method, path, {}, user);
    r.SetHost("example.com");
    return serve(std::move(r));
  }

  base::SeededRandom deviceRandom_{99};
  std::map<std::string, std::unique_ptr<soft::Authenticator>> devices_;
  int clients_ = 0;
};

std::string action(std::string_view act, std::string_view order, std::string_view more = "") {
  // more is appended verbatim and must begin with a comma, e.g. ,"reason":"duplicate".
  return "\"action\":\"" + std::string(act) + "\",\"order_id\":\"" + std::string(order) + "\"" + std::string(more);
}

commerce::ResolvedLine serviceLine() {
  commerce::ResolvedLine l = commerce::testing::SupportLine();
  // A service product kind leaves the order with no physical fulfilment, so pack is refused with
  // 409 while refund still applies.
  l.ProductKind = "service";
  return l;
}

TEST_F(OrderAdminTest, TheCommandDecidesEachInputAgainstTheStoredOrder) {
  seed("order_paid_01", "paid", {commerce::testing::TeeLine()});
  seed("order_packing_01", "packing", {commerce::testing::TeeLine()});
  // An empty intent and no session: a pending order that may be cancelled.
  seed("order_pending_01", "pending", {commerce::testing::TeeLine()}, "");
  seed("order_attached_01", "pending", {commerce::testing::TeeLine()}, "", "cs_attached");
  seed("order_service_01", "paid", {serviceLine()});
  // A paid order without a payment intent, which a refund refuses as a conflict.
  seed("order_nointent_01", "paid", {commerce::testing::TeeLine()}, "");
  const std::string threeByteChars = [] {
    std::string s;
    // Forty three-byte characters make 120 bytes, exactly the carrier limit; one more ASCII byte
    // makes it 121.
    for (int i = 0; i < 40; ++i) s += "\xE2\x82\xAC";  // 40 euro signs: 120 bytes
    return s;
  }();
  struct Case {
    std::string name;
    std::string_view user;
    std::string fields;
    int status;
  };
  // Only begin is called and it writes nothing, so every case sees the seeded states and several
  // cases may act on the same order.
  const std::vector<Case> cases = {
      {"pack of a paid physical order", kOwner, action("pack", "order_paid_01"), 200},
      {"action in another case", kOwner, action("Pack", "order_paid_01"), 400},
      {"action with blanks", kOwner, action(" pack", "order_paid_01"), 400},
      {"unknown action", kOwner, action("ship", "order_paid_01"), 400},
      {"identifier of two characters", kOwner, action("pack", "ab"), 400},
      {"identifier of 129 characters", kOwner, action("pack", std::string(129, 'a')), 400},
      {"identifier starting with _", kOwner, action("pack", "_order_paid_01"), 400},
      {"identifier of 128 characters, no such order", kOwner, action("pack", std::string(128, 'a')), 404},
      {"pack with a carrier", kOwner, action("pack", "order_paid_01", ",\"carrier\":\"DHL\""), 400},
      {"fulfil with 120 and 240 bytes", kOwner,
       action("fulfill", "order_packing_01",
              ",\"carrier\":\"" + threeByteChars + "\",\"tracking\":\"" + std::string(240, 't') + "\""),
       200},
      {"fulfil with a carrier of 121 bytes", kOwner,
       action("fulfill", "order_packing_01", ",\"carrier\":\"" + threeByteChars + "a\",\"tracking\":\"T1\""), 400},
      {"fulfil with a tracking number of 241 bytes", kOwner,
       action("fulfill", "order_packing_01", ",\"carrier\":\"DHL\",\"tracking\":\"" + std::string(241, 't') + "\""),
       400},
      {"fulfil with a line break in the tracking number", kOwner,
       action("fulfill", "order_packing_01", ",\"carrier\":\"DHL\",\"tracking\":\"T1\\nT2\""), 400},
      {"fulfil with a NUL in the carrier", kOwner,
       action("fulfill", "order_packing_01", ",\"carrier\":\"D\\u0000L\",\"tracking\":\"T1\""), 400},
      {"fulfil without a tracking number", kOwner, action("fulfill", "order_packing_01", ",\"carrier\":\"DHL\""), 400},
      {"fulfil with a blank-padded carrier", kOwner,
       action("fulfill", "order_packing_01", ",\"carrier\":\"DHL \",\"tracking\":\"T1\""), 400},
      {"cancel with a reason", kOwner, action("cancel", "order_pending_01", ",\"reason\":\"duplicate\""), 400},
      {"refund with reason other", kOwner, action("refund", "order_paid_01", ",\"reason\":\"other\""), 400},
      {"refund with reason in capitals", kOwner, action("refund", "order_paid_01", ",\"reason\":\"DUPLICATE\""), 400},
      {"refund of a paid order", kOwner, action("refund", "order_paid_01", ",\"reason\":\"duplicate\""), 200},
      {"cancel of an unattached pending order", kOwner, action("cancel", "order_pending_01"), 200},
      {"fulfiller packs", kFulfiller, action("pack", "order_paid_01"), 200},
      {"fulfiller may not cancel", kFulfiller, action("cancel", "order_pending_01"), 403},
      {"fulfiller may not refund", kFulfiller, action("refund", "order_paid_01", ",\"reason\":\"duplicate\""), 403},
      {"viewer may not pack", kSupport, action("pack", "order_paid_01"), 403},
      {"pack of a service-only order", kOwner, action("pack", "order_service_01"), 409},
      {"pack of a packing order", kOwner, action("pack", "order_packing_01"), 409},
      {"fulfil of a paid order", kOwner, action("fulfill", "order_paid_01", ",\"carrier\":\"A\",\"tracking\":\"B\""),
       409},
      {"cancel of a pending order with Checkout", kOwner, action("cancel", "order_attached_01"), 409},
      {"refund without a payment intent", kOwner, action("refund", "order_nointent_01", ",\"reason\":\"duplicate\""),
       409},
      {"refund of a pending order", kOwner, action("refund", "order_pending_01", ",\"reason\":\"duplicate\""), 409},
  };
  // A 200 must carry a ceremony token; refusals are checked by status alone, with the body printed
  // on failure.
  for (const Case& c : cases) {
    const Response got = begin(c.user, c.fields);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    if (c.status == 200) {
      EXPECT_THAT(got.body, HasSubstr("\"ceremony_token\"")) << c.name;
    }
  }
  // Beginning writes nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM commerce_audit_events WHERE action LIKE 'order.%'"), 0);
  // The order packed successfully in the first case is still paid.
  EXPECT_EQ(stored("order_paid_01").Status, "paid");
}

TEST_F(OrderAdminTest, ARefundIsRefusedToEveryoneWhileNoGatewayRuns) {
  seed("order_paid_01", "paid", {commerce::testing::TeeLine()});
  // With the gateway reset and the handler rebuilt, a refund is refused with 403 before any
  // permission check, even for the owner.
  state_->Stripe.reset();
  build(commerce::Mode::Test);
  const Response got = begin(kOwner, action("refund", "order_paid_01", ",\"reason\":\"duplicate\""));
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(got.body, "forbidden\n");
  // A pending order may still be cancelled.
  seed("order_pending_01", "pending", {commerce::testing::TeeLine()}, "");
  // Cancel needs no gateway, so after the same rebuild it still begins.
  EXPECT_EQ(begin(kOwner, action("cancel", "order_pending_01")).status, 200);
}

TEST_F(OrderAdminTest, TheBindingDocumentIsExact) {
  // Chosen to exercise each rule: a carrier holding <, & and >, an empty reason to omit, and an
  // offset time with trailing zeros in its fraction.
  commerceadmin::OrderMutationCommand c{
      .Action = "fulfill",
      .OrderID = "order_1",
      .Carrier = "A<B&C>",
      .Tracking = "T-1",
      .Reason = "",
      .Status = "packing",
      .PaymentIntent = "pi_1",
      .Currency = "eur",
      .Total = 2500,
      .UpdatedAt = *base::timefmt::ParseRFC3339("2026-03-01T11:00:00.120000000+01:00")};
  EXPECT_EQ(backoffice::orderBinding("org_home", "user_1", c).value(),
            R"({"version":"ferrolin.order-mutation.v1","organization_id":"org_home","user_id":"user_1",)"
            R"("action":"fulfill","order_id":"order_1","status":"packing","updated_at":"2026-03-01T10:00:00.12Z",)"
            R"("carrier":"A\u003cB\u0026C\u003e","tracking":"T-1","payment_intent":"pi_1","currency":"eur",)"
            R"("amount":2500})");

  // A cancel of a pending order: no fields, no payment intent, whole seconds.
  commerceadmin::OrderMutationCommand cancel{.Action = "cancel",
                                             .OrderID = "order_2",
                                             .Status = "pending",
                                             .Currency = "eur",
                                             .Total = 1000,
                                             .UpdatedAt = *base::timefmt::ParseRFC3339("2026-03-01T10:00:00Z")};
  // With no carrier, tracking, reason or intent, currency follows updated_at directly, and whole
  // seconds print with no fraction.
  EXPECT_EQ(backoffice::orderBinding("org_home", "user_1", cancel).value(),
            R"({"version":"ferrolin.order-mutation.v1","organization_id":"org_home","user_id":"user_1",)"
            R"("action":"cancel","order_id":"order_2","status":"pending","updated_at":"2026-03-01T10:00:00Z",)"
            R"("currency":"eur","amount":1000})");
  // A zero total drops amount, and one nanosecond prints all nine fraction digits because no zero
  // trails.
  cancel.Total = 0;
  cancel.UpdatedAt += 1ns;
  EXPECT_THAT(backoffice::orderBinding("org_home", "user_1", cancel).value(),
              HasSubstr(R"("updated_at":"2026-03-01T10:00:00.000000001Z","currency":"eur"})"));
}

TEST_F(OrderAdminTest, ApprovedActionsMoveTheOrderWithTheirAuditRow) {
  seed("order_paid_01", "paid", {commerce::testing::TeeLine()});
  // Each action runs a minute later, so the audit rows get distinct times and the newest one is
  // the refund's.
  clock_.Advance(1min);
  Response got = approve(kOwner, action("pack", "order_paid_01"));
  ASSERT_EQ(got.status, 200) << got.body;
  // A successful finish answers with JSON naming the order page to go to.
  EXPECT_EQ(got.body, "{\"location\":\"/admin/orders/order_paid_01/\"}\n");
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(got.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(stored("order_paid_01").Status, "packing");

  clock_.Advance(1min);
  // The fulfiller, holding order.fulfill, fulfils the order the owner packed.
  got = approve(kFulfiller, action("fulfill", "order_paid_01", ",\"carrier\":\"DHL\",\"tracking\":\"JD0001\""));
  ASSERT_EQ(got.status, 200) << got.body;
  const commerce::Order fulfilled = stored("order_paid_01");
  EXPECT_EQ(fulfilled.Status, "fulfilled");
  EXPECT_EQ(fulfilled.TrackingNumber, "JD0001");

  clock_.Advance(1min);
  // Refunding the fulfilled order moves it to refund_pending, and the refund row keeps fulfilled
  // as its previous status.
  got = approve(kOwner, action("refund", "order_paid_01", ",\"reason\":\"requested_by_customer\""));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(stored("order_paid_01").Status, "refund_pending");
  auto refund = store().RefundForOrder(kCtx, "order_paid_01");
  ASSERT_TRUE(refund);
  EXPECT_EQ(refund->Status, "requested");
  // A full refund: the amount equals the total read before the refund.
  EXPECT_EQ(refund->Amount, fulfilled.Total);
  EXPECT_EQ(refund->PreviousOrderStatus, "fulfilled");
  EXPECT_EQ(refund->RequestedByUserID, kOwner);
  EXPECT_EQ(refund->PaymentIntentID, "pi_1");

  platform::testing::Database db(cfg_.DatabasePath);
  // rowid breaks ties between rows created at the same instant.
  auto last = db.one<std::string, std::string, std::string, std::string>(
      "SELECT action,resource_type,resource_id,summary FROM commerce_audit_events WHERE action LIKE 'order.%' "
      "ORDER BY created_at DESC, rowid DESC LIMIT 1");
  ASSERT_TRUE(last);
  EXPECT_EQ(std::get<0>(*last), "order.refund.request");
  EXPECT_EQ(std::get<1>(*last), "refund");
  EXPECT_EQ(std::get<2>(*last), refund->ID);
  EXPECT_EQ(std::get<3>(*last), "Full order refund requested");
  // One audit row per approved action, three in all.
  EXPECT_EQ(count("SELECT COUNT(*) FROM commerce_audit_events WHERE action IN "
                  "('order.pack','order.fulfill','order.refund.request')"),
            3);
}

TEST_F(OrderAdminTest, AnotherStaffMembersAssertionApprovesNothing) {
  const commerce::Order paid = seed("order_paid_01", "paid", {commerce::testing::TeeLine()});
  // The owner's own ceremony over exactly the document the fulfiller's action binds.
  const commerceadmin::OrderMutationCommand command{.Action = "pack",
                                                    .OrderID = paid.ID,
                                                    .Status = "paid",
                                                    .PaymentIntent = "pi_1",
                                                    .Currency = paid.Currency,
                                                    .Total = paid.Total,
                                                    .UpdatedAt = paid.UpdatedAt};
  // The binding names kFulfiller, the document the fulfiller's finish will rebuild, but the
  // ceremony is begun for the owner.
  const std::string binding =
      backoffice::orderBinding(platform::testing::kHomeOrganization, kFulfiller, command).value();
  auto begun = state_->Passkeys->BeginApproval(kCtx, std::string(kOwner), binding);
  ASSERT_TRUE(begun) << begun.error().Message();
  // The owner's own device signs, so only the identity differs from a valid approval.
  auto assertion = devices_.at(std::string(kOwner))->Get(begun->PublicKey);
  ASSERT_TRUE(assertion);
  const Response got = finish(kFulfiller, action("pack", paid.ID), {begun->CeremonyToken, *assertion});
  // Signer and actor differ, so the answer is 400 with the generic text, the order stays paid and
  // no audit row is written.
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, "passkey request failed\n");
  EXPECT_EQ(stored(paid.ID).Status, "paid");
  EXPECT_EQ(count("SELECT COUNT(*) FROM commerce_audit_events WHERE action='order.pack'"), 0);
  // The refusal is logged under the finishing step.
  EXPECT_THAT(logs_->Contents(), HasSubstr("finish order approval"));
}

TEST_F(OrderAdminTest, AnOrderChangedBetweenTheStepsIsLeftAsTheChangeLeftIt) {
  // Still eligible, but changed: the rebuilt binding no longer matches.
  commerce::Order paid = seed("order_paid_01", "paid", {commerce::testing::TeeLine()});
  // Only the update time moves: the order stays eligible, but the binding rebuilt at finish
  // differs from the signed one.
  Response got = approve(kOwner, action("pack", paid.ID), [&] {
    paid.UpdatedAt += 1s;
    rewrite(paid);
  });
  EXPECT_EQ(got.status, 400) << got.body;
  EXPECT_EQ(stored(paid.ID).Status, "paid");

  // No longer eligible: the command refuses before the ceremony is looked at.
  got = approve(kOwner, action("pack", paid.ID), [&] {
    // The status changes too, so the command at finish returns a conflict before the assertion is
    // examined.
    paid.Status = "packing";
    paid.UpdatedAt += 1s;
    rewrite(paid);
  });
  // The conflict carries the reload hint.
  EXPECT_EQ(got.status, 409) << got.body;
  EXPECT_EQ(got.body, "order changed; reload and try again\n");
  // Neither attempt wrote an audit row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM commerce_audit_events WHERE action LIKE 'order.%'"), 0);

  // A refund whose amount changed in between.
  commerce::Order other = seed("order_paid_02", "paid", {commerce::testing::TeeLine()});
  got = approve(kOwner, action("refund", other.ID, ",\"reason\":\"duplicate\""), [&] {
    // Shipping and total both rise by 100, so the amount in the rebuilt binding differs and no
    // refund row is created.
    other.Shipping = 100;
    other.Total += 100;
    rewrite(other);
  });
  EXPECT_EQ(got.status, 400) << got.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM commerce_refunds"), 0);
}

TEST_F(OrderAdminTest, TheCallsNeedTheSessionTokenAndPermission) {
  seed("order_paid_01", "paid", {commerce::testing::TeeLine()});
  // A token of another purpose.
  http::Request r =
      request("POST", "/admin/orders/mutation/begin", "{" + action("pack", "order_paid_01") + "}", kOwner);
  r.SetHost("example.com");
  r.Header().Set("Content-Type", "application/json");
  r.Header().Set("Origin", std::string(kOrigin));
  r.Header().Set("X-CSRF-Token", csrfOf(kOwner, "content-publish"));
  // A token minted for content-publish is rejected with 401 even though it belongs to the same
  // user.
  EXPECT_EQ(serve(std::move(r)).status, 401);
  // A member without order.view.
  EXPECT_EQ(begin(kNobody, action("pack", "order_paid_01")).status, 403);
  // Wrong method, wrong content type, unknown member.
  EXPECT_EQ(page("/admin/orders/mutation/begin", kOwner).status, 405);
  // An unknown member is refused, not ignored.
  EXPECT_EQ(begin(kOwner, action("pack", "order_paid_01", ",\"note\":\"x\"")).status, 400);
  // The finishing step without a ceremony refuses before anything is written.
  EXPECT_EQ(call("/admin/orders/mutation/finish", kOwner, "{" + action("pack", "order_paid_01") + "}").status, 400);
  // The finish without a ceremony token left the order unchanged.
  EXPECT_EQ(stored("order_paid_01").Status, "paid");
}

TEST_F(OrderAdminTest, TheDetailOffersExactlyTheActionsThatWouldPass) {
  seed("order_paid_01", "paid", {commerce::testing::TeeLine()});
  seed("order_packing_01", "packing", {commerce::testing::TeeLine()});
  seed("order_pending_01", "pending", {commerce::testing::TeeLine()}, "");
  seed("order_service_01", "paid", {serviceLine()});
  struct Case {
    std::string order;
    std::string_view user;
    std::vector<std::string> actions;
  };
  // The offered actions depend on the order's state and on the viewer's permissions; kSupport is
  // offered nothing, and the fulfiller never sees cancel or refund.
  const std::vector<Case> cases = {
      {"order_paid_01", kOwner, {"pack", "refund"}},
      {"order_paid_01", kFulfiller, {"pack"}},
      {"order_paid_01", kSupport, {}},
      {"order_packing_01", kOwner, {"fulfill", "refund"}},
      {"order_packing_01", kFulfiller, {"fulfill"}},
      {"order_pending_01", kOwner, {"cancel"}},
      {"order_pending_01", kFulfiller, {}},
      {"order_service_01", kOwner, {"refund"}},
  };
  for (const Case& c : cases) {
    const Response got = page("/admin/orders/" + c.order + "/", c.user);
    ASSERT_EQ(got.status, 200) << c.order << " " << c.user;
    std::vector<std::string> shown;
    // Scanning in this fixed order makes shown directly comparable with each case's list.
    for (std::string_view a : {"pack", "fulfill", "cancel", "refund"}) {
      if (got.body.find("data-action=\"" + std::string(a) + "\"") != std::string::npos) shown.emplace_back(a);
    }
    EXPECT_EQ(shown, c.actions) << c.order << " " << c.user;
    // With nothing offered the page carries no script, an empty token and no action section.
    if (c.actions.empty()) {
      EXPECT_THAT(got.body, Not(HasSubstr("<script"))) << c.order << " " << c.user;
      EXPECT_THAT(got.body, HasSubstr("data-order-admin data-csrf-token=\"\"")) << c.order << " " << c.user;
      EXPECT_THAT(got.body, Not(HasSubstr("Audited actions"))) << c.order << " " << c.user;
    } else {
      EXPECT_THAT(got.body, HasSubstr("<script src=\"/assets/order-admin.")) << c.order;
      // The embedded token is the same order-mutate token that call() sends.
      EXPECT_THAT(got.body, HasSubstr("data-csrf-token=\"" + csrfOf(c.user, "order-mutate") + "\"")) << c.order;
    }
  }
  // Without a gateway the paid order offers packing alone; the pending one still cancels.
  state_->Stripe.reset();
  build(commerce::Mode::Test);
  EXPECT_THAT(page("/admin/orders/order_paid_01/", kOwner).body, Not(HasSubstr("data-action=\"refund\"")));
  EXPECT_THAT(page("/admin/orders/order_pending_01/", kOwner).body, HasSubstr("data-action=\"cancel\""));
}

TEST_F(OrderAdminTest, TheDetailShowsTheRecordAndTheQueuedRefund) {
  commerce::Order o = seed("order_paid_01", "paid", {commerce::testing::TeeLine()});
  // A product name holding markup checks that the detail page escapes it.
  o.Lines[0].ProductName = "Tee <b>shirt</b>";
  rewrite(o);
  clock_.Advance(1min);
  // After the refund request the order is refund_pending, which offers no action.
  ASSERT_EQ(approve(kOwner, action("refund", o.ID, ",\"reason\":\"fraudulent\"")).status, 200);
  const Response got = page("/admin/orders/order_paid_01/", kOwner);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.header.Get("Cache-Control"), "private, no-store");
  EXPECT_THAT(got.body, HasSubstr("<title>Order order_paid_01 — Ferrolin administration</title>"));
  EXPECT_THAT(got.body, HasSubstr("<h1 id=\"orders-heading\">Order order_paid_01</h1>"));
  EXPECT_THAT(got.body, HasSubstr("Refund pending · EUR 25.00 · created "));
  EXPECT_THAT(got.body, HasSubstr("<h3>Tee &lt;b&gt;shirt&lt;/b&gt; — Small tee</h3>"));
  EXPECT_THAT(got.body, Not(HasSubstr("<b>shirt")));
  EXPECT_THAT(got.body, HasSubstr("<h2 id=\"order-refund-heading\">Latest refund</h2>"));
  // A refund in the requested state shows as Queued, and no gateway refund line is shown.
  EXPECT_THAT(got.body, HasSubstr("<dt>Status</dt><dd>Queued</dd>"));
  EXPECT_THAT(got.body, Not(HasSubstr("Stripe refund</dt>")));
  // Refund pending: nothing may be done, so no script either.
  EXPECT_THAT(got.body, Not(HasSubstr("Audited actions")));
  EXPECT_THAT(got.body, Not(HasSubstr("<script")));
}

TEST_F(OrderAdminTest, TheListAndItsAddresses) {
  // The list needs only order.view; with no orders it shows the empty heading.
  Response got = page("/admin/orders/", kSupport);
  ASSERT_EQ(got.status, 200);
  EXPECT_THAT(got.body, HasSubstr("<h2>No orders yet</h2>"));
  EXPECT_THAT(got.body, HasSubstr("<title>Orders — Ferrolin administration</title>"));

  seed("order_service_01", "paid", {serviceLine()});
  // The later seed is the newer order, and the list must put it first.
  clock_.Advance(1min);
  seed("order_paid_01", "paid", {commerce::testing::TeeLine(2)});
  got = page("/admin/orders/", kSupport);
  ASSERT_EQ(got.status, 200);
  const std::size_t newest = got.body.find("<h2>Order order_paid_01</h2>");
  const std::size_t older = got.body.find("<h2>Order order_service_01</h2>");
  ASSERT_NE(newest, std::string::npos);
  ASSERT_NE(older, std::string::npos);
  EXPECT_LT(newest, older);
  EXPECT_THAT(got.body, HasSubstr("<p class=\"label\">Paid · physical fulfillment</p>"));
  EXPECT_THAT(got.body, HasSubstr("<strong>EUR 50.00</strong> · 1 line items · buyer@example.com"));
  EXPECT_THAT(got.body, HasSubstr("href=\"/admin/orders/order_paid_01/\">Review order</a>"));
  EXPECT_THAT(got.body, Not(HasSubstr("<script")));

  // HEAD gives the same status and ETag as GET, with an empty body.
  const Response head = page("/admin/orders/", kSupport, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header.Get("ETag"), got.header.Get("ETag"));

  struct Case {
    std::string path;
    std::optional<std::string_view> user;
    int status;
    std::string location;
  };
  // Paths without a trailing slash redirect with 308 and keep their query; extra segments,
  // malformed ids and unknown ids give 404; anonymous visitors are sent to login.
  const std::vector<Case> cases = {
      {"/admin/orders", std::nullopt, 308, "/admin/orders/"},
      {"/admin/orders/", std::nullopt, 302, "/login/"},
      {"/admin/orders/", kNobody, 403, ""},
      {"/admin/orders/order_paid_01", kSupport, 308, "/admin/orders/order_paid_01/"},
      {"/admin/orders/order_paid_01?x=1", kSupport, 308, "/admin/orders/order_paid_01/?x=1"},
      {"/admin/orders/order_paid_01/x/", kSupport, 404, ""},
      {"/admin/orders/ab/", kSupport, 404, ""},
      {"/admin/orders/order_missing_1/", kSupport, 404, ""},
  };
  for (const Case& c : cases) {
    const Response r = page(c.path, c.user);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (!c.location.empty()) {
      EXPECT_EQ(r.header.Get("Location"), c.location) << c.path;
    }
  }
  // The list accepts only GET and HEAD, named in Allow.
  http::Request post = request("POST", "/admin/orders/", {}, kSupport);
  post.SetHost("example.com");
  const Response refused = serve(std::move(post));
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.header.Get("Allow"), "GET, HEAD");
}

}  // namespace
}  // namespace tavermoss::web::backofficetest
