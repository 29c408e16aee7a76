// The editing API's router and bearer-key principal through the whole handler over real
// stores: every refusal with its status, body and headers, in the order the checks run.
#include "internal/web/editingapi/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tavermoss::web::editingtest {
namespace {

using ::testing::HasSubstr;

// The wording every key refusal in the principal carries, whatever its status; the cases tell the
// refusals apart by status and error code, never by this message.
const std::string kRefused = "The editing key cannot authorize this request.";
// The WWW-Authenticate value the principal's unauthorized path sets on each 401; a case checks it
// only when it lists it.
const std::string kChallenge = "Bearer realm=\"Ferrolin editor\"";

class EditingAPITest : public EditingFixture {};

// Every key and user is prepared first and the clock is moved once, then each case is served in
// turn against the same stores and clock. The cases that pass all checks use the owner's keys and
// so draw on the owner's one editing bucket.
TEST_F(EditingAPITest, RequestTable) {
  const std::string reader = issue("user_owner", {"content:read", "orders:read", "catalog:read", "commerce:read"});
  const std::string writerOnly = issue("user_author", {"content:write"});
  // Issued for a scope whose capability the author does not hold.
  const std::string overreach = issue("user_author", {"content:publish"});
  // This key authenticates, but its organization is not the home one, so it gets the same 401 as
  // an unknown token.
  const std::string foreign = issue("user_stranger", {"content:read"}, "org_other_0001");
  // The lifetime is sixty seconds; after the single advance below, the key is judged exactly at
  // its expiry and must be refused.
  const std::string expiring = issue("user_owner", {"content:read"}, kHomeOrganization, std::chrono::seconds(60));
  const std::string revoked = issue("user_owner", {"content:read"});
  // lastKeyID_ names the key issued just before, so this revocation has to follow the issue of
  // revoked with no other issue in between.
  ASSERT_TRUE(state_->AppStore->RevokeEditingKey(
      base::Context::Background(), kHomeOrganization, "user_owner", lastKeyID_,
      {"audit_revoke_1", std::string(kHomeOrganization), "user_owner", "editing-key.revoke", "editing-key", lastKeyID_,
       "Editing key revoked", clock_.Now()}));
  // These users are made owners so their keys pass the scope and capability checks. Each is
  // spoiled only after its key is issued, which shows that the user is judged at call time and not
  // when the key was issued.
  for (const char* user : {"user_suspended", "user_password", "user_pending"}) {
    db_->insertUser(user);
    db_->insertMember(kHomeOrganization, user, "owner");
  }
  const std::string suspended = issue("user_suspended", {"content:read"});
  const std::string mustChange = issue("user_password", {"content:read"});
  const std::string pending = issue("user_pending", {"content:read"});
  db_->exec("UPDATE qmv_users SET status='suspended' WHERE id='user_suspended'");
  db_->exec("UPDATE qmv_users SET password_change_required=1 WHERE id='user_password'");
  // The test expects a pending registration to fail the user check the same way as suspension.
  db_->exec("UPDATE qmv_users SET registration_pending=1 WHERE id='user_pending'");
  // The expiring key is judged a minute later, at its expiry second.
  clock_.Advance(std::chrono::seconds(60));

  // One well-formed header, "Bearer " and the token, as the cases that test a key rather than the
  // header's form need.
  auto bearer = [](const std::string& token) {
    return std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + token}};
  };
  // One request with its expected status; the body is compared only when given, and each listed
  // header must match exactly.
  struct Case {
    std::string name;
    Call call;
    int status;
    std::string body;  // empty: not compared
    std::vector<std::pair<std::string, std::string>> headers{};
  };
  // The cases are grouped by the check that refuses them. Path lookup and method come before the
  // key, so an action path such as content/save under GET is a 405 even with a valid key. A slash
  // in the identifier makes find skip the identified row. "orders/" with an empty identifier still
  // matches its row and reaches the handler, which answers not found. A second blank after
  // "Bearer" becomes part of the token and fails authentication.
  const std::vector<Case> cases = {
      {"prefix alone",
       {"GET", "/api/admin/v1/", "", bearer(reader)},
       404,
       errorBody("not_found", "Unknown editing endpoint.")},
      {"unknown endpoint",
       {"GET", "/api/admin/v1/widgets", "", bearer(reader)},
       404,
       errorBody("not_found", "Unknown editing endpoint.")},
      {"identifier with a slash",
       {"GET", "/api/admin/v1/catalog/x/y", "", bearer(reader)},
       404,
       errorBody("not_found", "Unknown editing endpoint.")},
      {"HEAD of a GET row",
       {"HEAD", "/api/admin/v1/orders", "", bearer(reader)},
       405,
       "method not allowed\n",
       {{"Allow", "GET"}, {"Cache-Control", "no-store"}, {"X-Robots-Tag", "noindex, nofollow"}}},
      {"GET of an action path",
       {"GET", "/api/admin/v1/content/save", "", bearer(reader)},
       405,
       "method not allowed\n",
       {{"Allow", "POST"}}},
      {"POST of a list", {"POST", "/api/admin/v1/content", "", bearer(reader)}, 405, "", {{"Allow", "GET"}}},
      {"foreign Origin with a valid key",
       {"GET",
        "/api/admin/v1/content",
        "",
        {{"Authorization", "Bearer " + reader}, {"Origin", "https://evil.example"}}},
       403,
       errorBody("forbidden", kRefused)},
      {"no Authorization",
       {"GET", "/api/admin/v1/content", "", {}},
       401,
       errorBody("unauthorized", kRefused),
       {{"WWW-Authenticate", kChallenge}}},
      {"lower-case scheme",
       {"GET", "/api/admin/v1/content", "", {{"Authorization", "bearer " + reader}}},
       401,
       errorBody("unauthorized", kRefused),
       {{"WWW-Authenticate", kChallenge}}},
      {"two blanks",
       {"GET", "/api/admin/v1/content", "", {{"Authorization", "Bearer  " + reader}}},
       401,
       errorBody("unauthorized", kRefused),
       {{"WWW-Authenticate", kChallenge}}},
      {"two Authorization lines",
       {"GET",
        "/api/admin/v1/content",
        "",
        {{"Authorization", "Bearer " + reader}, {"Authorization", "Bearer " + reader}}},
       401,
       errorBody("unauthorized", kRefused),
       {{"WWW-Authenticate", kChallenge}}},
      {"token with a trailing blank",
       {"GET", "/api/admin/v1/content", "", bearer(reader + " ")},
       401,
       errorBody("unauthorized", kRefused)},
      {"unknown token",
       {"GET", "/api/admin/v1/content", "", bearer("fr_edit_" + std::string(43, 'A'))},
       401,
       errorBody("unauthorized", kRefused)},
      {"expired key", {"GET", "/api/admin/v1/content", "", bearer(expiring)}, 401, errorBody("unauthorized", kRefused)},
      {"revoked key", {"GET", "/api/admin/v1/content", "", bearer(revoked)}, 401, errorBody("unauthorized", kRefused)},
      {"key of another organization",
       {"GET", "/api/admin/v1/content", "", bearer(foreign)},
       401,
       errorBody("unauthorized", kRefused)},
      {"suspended user",
       {"GET", "/api/admin/v1/content", "", bearer(suspended)},
       401,
       errorBody("unauthorized", kRefused)},
      {"user who must change the password",
       {"GET", "/api/admin/v1/content", "", bearer(mustChange)},
       401,
       errorBody("unauthorized", kRefused)},
      {"user with a pending registration",
       {"GET", "/api/admin/v1/content", "", bearer(pending)},
       401,
       errorBody("unauthorized", kRefused),
       {{"WWW-Authenticate", kChallenge}}},
      {"scope not in the key",
       {"GET", "/api/admin/v1/content", "", bearer(writerOnly)},
       403,
       errorBody("scope_required", kRefused)},
      {"order row without its scope",
       {"GET", "/api/admin/v1/orders", "", bearer(writerOnly)},
       403,
       errorBody("scope_required", kRefused)},
      {"capability not held",
       {"POST", "/api/admin/v1/content/transition", "{}", bearer(overreach)},
       403,
       errorBody("permission_required", kRefused)},
      {"same-origin Origin with a valid key",
       {"GET", "/api/admin/v1/content", "", {{"Authorization", "Bearer " + reader}, {"Origin", std::string(kOrigin)}}},
       200,
       "{\"items\":[],\"truncated\":false}\n"},
      {"query plays no part",
       {"GET", "/api/admin/v1/content?limit=1", "", bearer(reader)},
       200,
       "{\"items\":[],\"truncated\":false}\n"},
      {"orders list", {"GET", "/api/admin/v1/orders", "", bearer(reader)}, 200, "{\"items\":[],\"truncated\":false}\n"},
      {"order read without an identifier",
       {"GET", "/api/admin/v1/orders/", "", bearer(reader)},
       404,
       errorBody("not_found", "Order not found.")},
      {"product read",
       {"GET", "/api/admin/v1/catalog/product_1", "", bearer(reader)},
       404,
       errorBody("not_found", "Product not found.")},
      {"product list",
       {"GET", "/api/admin/v1/catalog", "", bearer(reader)},
       200,
       "{\"items\":[],\"truncated\":false}\n"},
      {"commerce reconciliation",
       {"GET", "/api/admin/v1/commerce/reconciliation", "", bearer(reader)},
       200,
       "{\"Received\":0,\"Pending\":0,\"Succeeded\":0,\"Failed\":0,\"OldestPending\":\"0001-01-01T00:00:00Z\"}\n"},
  };
  // Every case also checks the headers that all answers share, so a new case is held to them
  // without listing them.
  for (const Case& c : cases) {
    const Response got = serve(c.call);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    if (!c.body.empty()) {
      EXPECT_EQ(got.body, c.body) << c.name;
    }
    for (const auto& [k, v] : c.headers) EXPECT_EQ(got.header.Get(k), v) << c.name << ": " << k;
    // X-Robots-Tag is set before the platform check and before the method check, so every answer
    // under the prefix carries it, 405s included.
    EXPECT_EQ(got.header.Get("X-Robots-Tag"), "noindex, nofollow") << c.name;
    // A 405 comes from the kit's methodNotAllowed. It is text, and its Cache-Control is "no-store"
    // rather than the route's value, as the HEAD case shows, so the JSON and cache checks do not
    // apply.
    if (c.status != 405) {
      EXPECT_EQ(got.header.Get("Content-Type"), "application/json") << c.name;
      EXPECT_EQ(got.header.Get("Cache-Control"), "private, no-store") << c.name;
    }
    // Only the unauthorized path sets the challenge, so a 403, 404 or 200 must never carry it.
    if (c.status != 401) {
      EXPECT_FALSE(got.header.Has("WWW-Authenticate")) << c.name;
    }
  }
}

// Without the final slash the path fails the prefix test, so editingAPIRoute returns false and the
// site's own HTML 404 answers.
TEST_F(EditingAPITest, PathWithoutTheFinalSlashIsNotTheAPIs) {
  const Response got = serve({"GET", "/api/admin/v1", "", {}});
  EXPECT_EQ(got.status, 404);
  EXPECT_THAT(got.header.Get("Content-Type"), HasSubstr("text/html"));
}

// The platform check runs before the endpoint lookup, so even the unknown path "nowhere" gets 503,
// not 404.
TEST_F(EditingAPITest, WithoutAPlatformOrHomeOrganizationEditingIsUnavailable) {
  const std::string token = issue("user_owner", {"content:read"});
  // The first change rebuilds the handler with build(false), which the test's name takes to mean
  // without a platform state. The second change empties the home organization before rebuilding.
  for (const std::function<void()>& change : std::vector<std::function<void()>>{[this] { build(false); },
                                                                                [this] {
                                                                                  state_->HomeOrganizationID.clear();
                                                                                  build();
                                                                                }}) {
    change();
    for (const char* path : {"content", "nowhere"}) {
      const Response got = api("GET", path, token);
      EXPECT_EQ(got.status, 503) << path;
      EXPECT_EQ(got.body, errorBody("unavailable", "Editing is unavailable.")) << path;
      // Cache-Control is set before the platform check, so a 503 carries it as well.
      EXPECT_EQ(got.header.Get("Cache-Control"), "private, no-store");
    }
  }
}

// Thirty calls pass back to back and the thirty-first is refused with Retry-After 1. The refusal
// comes from allowEditing, the last step of the principal.
TEST_F(EditingAPITest, ThirtyCallsAtOnceThenTooManyUntilTheBucketRefills) {
  const std::string token = issue("user_owner", {"content:read"});
  for (int i = 0; i < 30; ++i) ASSERT_EQ(api("GET", "content", token).status, 200) << i;
  const Response refused = api("GET", "content", token);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header.Get("Retry-After"), "1");
  EXPECT_EQ(refused.body, errorBody("rate_limited", "Too many edits. Wait a moment before retrying."));

  // The bucket is the user's, not the key's.
  const std::string second = issue("user_owner", {"content:read"});
  EXPECT_EQ(api("GET", "content", second).status, 429);
  // 200 ms refills enough for one more call, and the refused calls before it did not spend the
  // refill.
  clock_.Advance(std::chrono::milliseconds(200));
  EXPECT_EQ(api("GET", "content", second).status, 200);
}

// The capability is asked of the access service on every call. Rebinding the user to
// customer-support withdraws content:read at once, although the key itself is unchanged.
TEST_F(EditingAPITest, WithdrawnCapabilityDisablesTheScopeAtOnce) {
  const std::string token = issue("user_publisher", {"content:read"});
  EXPECT_EQ(api("GET", "content", token).status, 200);
  db_->exec("UPDATE qmv_access_bindings SET role_name='customer-support' WHERE subject_id='user_publisher'");
  const Response got = api("GET", "content", token);
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(got.body, errorBody("permission_required", kRefused));
}

// 59,999 ms after issue the key still works; at exactly 60,000 ms it is refused, so it is valid
// only strictly before its expiry instant.
TEST_F(EditingAPITest, KeyStopsAtItsExpirySecond) {
  const std::string token = issue("user_owner", {"content:read"}, kHomeOrganization, std::chrono::seconds(60));
  clock_.Advance(std::chrono::milliseconds(59999));
  EXPECT_EQ(api("GET", "content", token).status, 200);
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(api("GET", "content", token).status, 401);
}

}  // namespace
}  // namespace tavermoss::web::editingtest
