// The helpers of JSON calls: the reply's exact bytes and headers, the error object, the
// per-user editing limiter, the guard of routine browser changes and the audit summary.
#include "internal/web/editing.h"

#include "base/http/request.h"
#include "base/http/response.h"
#include "base/log/log.h"
#include "internal/web/test_support.h"
#include "web/websec/csrf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tavermoss::web {
namespace {

// The tests mint CSRF tokens from this value, and allowAll reports it as the caller's session
// token, so the guard's token check compares tokens made for the same session.
const std::string kSession = "session-token-session-token-session-token-123";

// Each test gets a fresh RequestKit over a fake clock and a seeded random source, so the editing
// limiter refills only when a test advances clock_.
class EditingHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Origin check in the guard tests compares against this host and public origin; a request
    // from any other origin is refused.
    auto k = RequestKit::New({
        .AllowedHosts = {"example.com"},
        .PublicOrigin = "https://example.com",
        .Files = files_,
        .Clock = &clock_,
        .Random = &random_,
    });
    // An ASSERT in SetUp ends the test before any test body can dereference a null kit_.
    ASSERT_TRUE(k) << k.error().Message();
    kit_ = std::move(*k);
  }

  // Builds a POST with a "{}" body. An empty origin or token leaves that header unset, which is
  // how the "no token" case sends no X-CSRF-Token at all.
  http::Request post(std::string_view origin, std::string_view csrf) {
    auto r = http::Request::New("POST", "/admin/content/transition", "{}");
    EXPECT_TRUE(r);
    if (!origin.empty()) r->Header().Set("Origin", origin);
    if (!csrf.empty()) r->Header().Set("X-CSRF-Token", csrf);
    return std::move(*r);
  }

  // A guard that lets everyone through as user-1, counting its calls.
  staffCallGuard allowAll() {
    // Each call appends the permission it was asked for to asked_, so a test can check that the
    // guard ran on every request, refused ones included.
    return [this](http::ResponseWriter&, const http::Request&, std::string_view permission) {
      asked_.emplace_back(permission);
      // The principal starts default-initialized and only the user ID is filled in, which is all
      // the guard tests read back.
      staffCaller c{.sessionToken = kSession, .principal = {}};
      c.principal.User.ID = "user-0001";
      return std::optional<staffCaller>(c);
    };
  }

  base::FakeClock clock_;
  base::SeededRandom random_{3};
  const std::vector<base::embed::File> files_ = testing::fixtureFiles();
  std::unique_ptr<RequestKit> kit_;
  // Permissions passed to allowAll's guard, in call order.
  std::vector<std::string> asked_;
};

// Members come out in call order ("z" before "a"), markup characters are escaped, and a
// Cache-Control preset by the handler is replaced rather than kept.
TEST_F(EditingHelpersTest, JSONReplyIsCompactWithOneLineFeedAndEscapesMarkup) {
  http::ResponseRecorder rec;
  base::json::Writer v;
  v.BeginObject().StringMember("z", "<b>&</b>").IntMember("a", 1).EndObject();
  rec.Header().Set("Cache-Control", "public, max-age=60");
  editingJSON(rec, 201, v);
  EXPECT_EQ(rec.Code(), 201);
  EXPECT_EQ(rec.Body(), "{\"z\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\",\"a\":1}\n");
  EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(rec.SentHeader().Get("Cache-Control"), "private, no-store");
}

// The object is never closed, so editingJSON sends a plain-text 500 instead of the requested 200
// and never sends the half-written JSON.
TEST_F(EditingHelpersTest, UnfinishedJSONValueIsNeverSentAsSuccess) {
  http::ResponseRecorder rec;
  base::json::Writer v;
  v.BeginObject().StringMember("a", "b");
  editingJSON(rec, 200, v);
  EXPECT_EQ(rec.Code(), 500);
  EXPECT_EQ(rec.Body(), "internal server error\n");
  // The error reply carries "no-store" alone, not the "private, no-store" of a successful JSON
  // reply.
  EXPECT_EQ(rec.SentHeader().Get("Cache-Control"), "no-store");
}

TEST_F(EditingHelpersTest, ErrorObjectHasCodeThenMessage) {
  http::ResponseRecorder rec;
  editingError(rec, 404, "not_found", "Unknown editing endpoint.");
  EXPECT_EQ(rec.Code(), 404);
  EXPECT_EQ(rec.Body(), "{\"error\":\"not_found\",\"message\":\"Unknown editing endpoint.\"}\n");
}

// Each user's bucket holds 30 calls and refills at 5 per second: 30 back-to-back calls pass, the
// 31st is refused, and one second later exactly 5 more pass.
TEST_F(EditingHelpersTest, EditingLimiterAllowsThirtyAtOnceThenFivePerSecondPerUser) {
  for (int i = 0; i < 30; ++i) {
    http::ResponseRecorder rec;
    ASSERT_TRUE(allowEditing(*kit_, rec, "user-a")) << i;
    // An allowed call writes nothing, so the handler that called it can still send its own status
    // and headers.
    EXPECT_FALSE(rec.WroteHeader());
  }
  http::ResponseRecorder refused;
  EXPECT_FALSE(allowEditing(*kit_, refused, "user-a"));
  EXPECT_EQ(refused.Code(), 429);
  EXPECT_EQ(refused.SentHeader().Get("Retry-After"), "1");
  EXPECT_EQ(refused.Body(),
            "{\"error\":\"rate_limited\",\"message\":\"Too many edits. Wait a moment before retrying.\"}\n");

  // Another user has a bucket of their own.
  http::ResponseRecorder other;
  // user-b gets through even though user-a's bucket is empty, because buckets are kept per user
  // ID.
  EXPECT_TRUE(allowEditing(*kit_, other, "user-b"));

  clock_.Advance(std::chrono::seconds(1));
  int allowed = 0;
  for (int i = 0; i < 10; ++i) {
    http::ResponseRecorder rec;
    if (allowEditing(*kit_, rec, "user-a")) ++allowed;
  }
  // Of the ten calls, only five pass: the one-second wait does not bring the bucket back up to 30.
  EXPECT_EQ(allowed, 5);
}

// AuditSummary appends " via API key <id>" only when the context carries an editing key. For a
// plain context, value_or supplies no key and the text comes back unchanged.
TEST_F(EditingHelpersTest, AuditSummaryNamesTheKeyOnlyForKeyRequests) {
  const base::Context plain = base::Context::Background();
  auto summary = [](const base::Context& ctx, std::string_view text) {
    return editorial::AuditSummary(text, editingKeyFromContext(ctx).value_or(""));
  };
  EXPECT_EQ(summary(plain, "Content draft created"), "Content draft created");
  const base::Context keyed = withEditingKey(plain, "key_abc");
  EXPECT_EQ(summary(keyed, "Content draft created"), "Content draft created via API key key_abc");
  EXPECT_EQ(editingKeyFromContext(keyed), "key_abc");
  EXPECT_EQ(editingKeyFromContext(plain), std::nullopt);
}

// Every refused case gets the same 403 csrf error, whether the origin or the token is wrong. A
// token minted for another purpose counts as no token.
TEST_F(EditingHelpersTest, RoutineMutationGuardChecksOriginThenTokenThenLimiter) {
  const std::string good = *websec::CSRFToken(kSession, "content-publish");
  const std::string otherPurpose = *websec::CSRFToken(kSession, "content-draft");
  struct Case {
    std::string name, origin, csrf;
    int status;
  };
  // A status of 0 marks the one case that must pass.
  const Case cases[] = {
      {"same origin, right token", "https://example.com", good, 0},
      {"foreign origin", "https://evil.example", good, 403},
      {"token of another purpose", "https://example.com", otherPurpose, 403},
      {"no token", "https://example.com", "", 403},
  };
  for (const Case& c : cases) {
    http::ResponseRecorder rec;
    auto caller = routineContentMutationPrincipal(*kit_, rec, post(c.origin, c.csrf), "content.publish",
                                                  "content-publish", allowAll());
    if (c.status == 0) {
      ASSERT_TRUE(caller) << c.name;
      EXPECT_EQ(caller->principal.User.ID, "user-0001");
      EXPECT_FALSE(rec.WroteHeader()) << c.name;
    } else {
      EXPECT_FALSE(caller) << c.name;
      EXPECT_EQ(rec.Code(), c.status) << c.name;
      EXPECT_EQ(rec.Body(),
                "{\"error\":\"csrf\",\"message\":\"Your session could not authorize this request. Reload and try "
                "again.\"}\n")
          << c.name;
    }
  }
  // The permission guard was asked for "content.publish" in all four cases, the refused ones
  // included.
  EXPECT_EQ(asked_, std::vector<std::string>(4, "content.publish"));
}

// When the content guard refuses, its own plain-text reply reaches the client unchanged. The token
// "x" would also fail the CSRF check, so getting "forbidden" here instead of the csrf JSON shows
// the guard's refusal wins.
TEST_F(EditingHelpersTest, RoutineMutationGuardKeepsTheContentGuardsAnswer) {
  staffCallGuard refuse = [](http::ResponseWriter& w, const http::Request&, std::string_view) {
    http::WriteError(w, "forbidden", 403);
    return std::optional<staffCaller>();
  };
  http::ResponseRecorder rec;
  EXPECT_FALSE(routineContentMutationPrincipal(*kit_, rec, post("https://example.com", "x"), "content.publish",
                                               "content-publish", refuse));
  EXPECT_EQ(rec.Code(), 403);
  EXPECT_EQ(rec.Body(), "forbidden\n");
}

// Every routine mutation that passes spends one call from the user's editing bucket, so the 31st
// is refused with the limiter's 429.
TEST_F(EditingHelpersTest, RoutineMutationGuardSpendsTheUsersEditingBucket) {
  const std::string good = *websec::CSRFToken(kSession, "content-publish");
  for (int i = 0; i < 30; ++i) {
    http::ResponseRecorder rec;
    ASSERT_TRUE(routineContentMutationPrincipal(*kit_, rec, post("https://example.com", good), "content.publish",
                                                "content-publish", allowAll()));
  }
  http::ResponseRecorder rec;
  EXPECT_FALSE(routineContentMutationPrincipal(*kit_, rec, post("https://example.com", good), "content.publish",
                                               "content-publish", allowAll()));
  EXPECT_EQ(rec.Code(), 429);
  EXPECT_EQ(rec.SentHeader().Get("Retry-After"), "1");
}

}  // namespace
}  // namespace tavermoss::web
