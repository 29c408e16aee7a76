// The editing API's content endpoints through the whole handler over real stores: each
// refusal of a save in the order the checks run, the canonical metadata, the reply that
// reads the item back, the lists, and the audit events that name the key.
#include "internal/web/editingapi/editing_api.h"
#include "internal/web/editingapi/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavermoss::web::editingtest {
namespace {

using ::testing::HasSubstr;

const std::string kNewsMeta = R"({"schema":"ferrolin.news.v1"})";
// Both keys are 64 characters, the same length as the unregistered key used in the refusals; SetUp
// registers the first as an image and the second as a PDF attachment.
const std::string kImageKey(64, 'a');
const std::string kPDFKey(64, 'b');

// A save body: each member as given (already JSON), in the record's order.
struct Body {
  // Each member holds raw JSON text, so a case can put in a wrong type, such as "\"1\"" for
  // revision, or null for metadata.
  std::string id = "\"\"";
  std::string kind = "\"news\"";
  std::string revision = "0";
  std::string slug = "\"harbour-opens\"";
  std::string title = "\"Harbour opens\"";
  std::string summary = "\"The harbour opens.\"";
  std::string markdown = "\"The harbour opens at dawn.\"";
  std::string metadata = R"({"schema":"ferrolin.news.v1"})";
  // extra is pasted after metadata verbatim, so it must begin with a comma; it adds an unknown
  // member or a state.
  std::string extra{};

  std::string json() const {
    return "{\"id\":" + id + ",\"kind\":" + kind + ",\"revision\":" + revision + ",\"slug\":" + slug +
           ",\"title\":" + title + ",\"summary\":" + summary + ",\"markdown\":" + markdown +
           ",\"metadata\":" + metadata + extra + "}";
  }
};

class ContentEndpointsTest : public EditingFixture {
 protected:
  // The key gets read and write scopes but not content:publish, which the publication test relies
  // on for its 403.
  void SetUp() override {
    EditingFixture::SetUp();
    token_ = issue("user_owner", {"content:read", "content:write"});
    // The key's id is kept for the audit summaries, which name it.
    keyID_ = lastKeyID_;
    registerMedia(kImageKey, "image", "image/png", 10, 10);
    registerMedia(kPDFKey, "attachment", "application/pdf", 0, 0);
  }

  void registerMedia(const std::string& key, std::string kind, std::string type, int width, int height) {
    persistence::MediaObject m{.Key = key,
                               .Kind = std::move(kind),
                               .MediaType = std::move(type),
                               .OriginalName = "file",
                               .CreatedByUserID = "user_owner",
                               .Size = 100,
                               .ReferenceCount = 0,
                               .Width = width,
                               .Height = height,
                               .CreatedAt = clock_.Now()};
    // The ASSERT inside this void helper only returns from the helper, so a failed registration
    // does not stop SetUp.
    ASSERT_TRUE(
        state_->AppStore->RegisterMedia(kCtx, m,
                                        {"audit_media_" + key.substr(0, 4), std::string(kHomeOrganization),
                                         "user_owner", "media.upload", "media", key, "Media uploaded", clock_.Now()}));
  }

  Response save(const std::string& body) { return api("POST", "content/save", token_, body); }

  // Saves a new item and returns its identifier.
  std::string create(const Body& b) {
    // A failed create records a failure and returns an empty id, so the calling test goes on and
    // fails at its later checks.
    const Response got = save(b.json());
    EXPECT_EQ(got.status, 200) << got.body;
    auto doc = base::json::Parse(got.body);
    EXPECT_TRUE(doc);
    return doc ? std::string(doc->Root().at("id").as_string()) : std::string();
  }

  std::string token_;
  std::string keyID_;
};

// Each case breaks one check while passing every earlier one, so the list follows the order in
// which the handler checks a save: body parse, address, metadata, Markdown and media, item
// existence, kind, revision, then the store's own refusals.
TEST_F(ContentEndpointsTest, SaveRefusalsInCheckOrder) {
  // The existing item is at revision 1, which the kind, stale and revision-zero cases rely on.
  const std::string existing = create(Body{});
  Body b;
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string reply;
    std::string contentType = "application/json";
  };
  auto with = [](const std::function<void(Body&)>& change) {
    Body b;
    change(b);
    return b.json();
  };
  const std::vector<Case> cases = {
      {"not JSON", "{", 400, errorBody("invalid_input", "Invalid content fields.")},
      {"unknown member", with([](Body& b) { b.extra = ",\"author\":\"x\""; }), 400,
       errorBody("invalid_input", "Invalid content fields.")},
      {"trailing data", Body{}.json() + "{}", 400, errorBody("invalid_input", "Invalid content fields.")},
      {"wrong type", with([](Body& b) { b.revision = "\"1\""; }), 400,
       errorBody("invalid_input", "Invalid content fields.")},
      {"form content type", Body{}.json(), 400, errorBody("invalid_input", "Invalid content fields."),
       "application/json; charset=utf-8"},
      {"too large", with([](Body& b) { b.markdown = "\"" + std::string(196608, 'x') + "\""; }), 400,
       errorBody("invalid_input", "Invalid content fields.")},
      {"unknown kind", with([](Body& b) { b.kind = "\"essay\""; }), 422,
       errorBody("invalid_input", "Invalid content type or reserved path.")},
      {"news over a pre-rendered news page",
       with([](Body& b) { b.slug = "\"brasket-makes-small-go-deployments-boring\""; }), 422,
       errorBody("invalid_input", "Invalid content type or reserved path.")},
      {"metadata of another kind", with([](Body& b) { b.metadata = R"({"schema":"ferrolin.policy.v1"})"; }), 422,
       errorBody("invalid_input", "Invalid typed content metadata.")},
      {"metadata missing", with([](Body& b) { b.metadata = "null"; }), 422,
       errorBody("invalid_input", "Invalid typed content metadata.")},
      {"bad metadata before a non-zero new revision", with([](Body& b) {
         // Revision 3 on a new item alone would be a 400, but metadata is checked first, so this
         // case answers 422.
         b.revision = "3";
         b.metadata = R"({"schema":"ferrolin.news.v1","extra":1})";
       }),
       422, errorBody("invalid_input", "Invalid typed content metadata.")},
      {"raw HTML", with([](Body& b) { b.markdown = "\"<script>x</script>\""; }), 422,
       errorBody("invalid_input", "Unsafe Markdown or media reference.")},
      {"unregistered image", with([](Body& b) { b.markdown = "\"![x](/media/" + std::string(64, 'c') + ")\""; }), 422,
       errorBody("invalid_input", "Unsafe Markdown or media reference.")},
      {"image showing a PDF", with([](Body& b) { b.markdown = "\"![x](/media/" + kPDFKey + ")\""; }), 422,
       errorBody("invalid_input", "Unsafe Markdown or media reference.")},
      {"no such item", with([](Body& b) { b.id = "\"content_missing_0001\""; }), 404,
       errorBody("not_found", "Content not found.")},
      {"kind changed", with([&](Body& b) {
         // The revision matches and the metadata is valid for writing, so the kind change is the
         // only thing left to refuse.
         b.id = "\"" + existing + "\"";
         b.revision = "1";
         b.kind = "\"writing\"";
         b.metadata = R"({"schema":"ferrolin.writing.v1","original_url":"https://essays.example/a","author_name":"A"})";
       }),
       422, errorBody("invalid_input", "Content type is immutable.")},
      {"new item with a revision", with([](Body& b) { b.revision = "3"; }), 400,
       errorBody("invalid_input", "New content must have revision zero.")},
      {"stale revision", with([&](Body& b) {
         // The item is at revision 1, so sending 2 is a conflict.
         b.id = "\"" + existing + "\"";
         b.revision = "2";
       }),
       409, errorBody("revision_conflict", "Content changed. Reload its revision before saving.")},
      {"existing item with revision zero", with([&](Body& b) { b.id = "\"" + existing + "\""; }), 422,
       errorBody("invalid_input", "Invalid typed metadata, content fields, or duplicate slug.")},
      {"slug taken", with([](Body& b) { b.title = "\"Another\""; }), 422,
       errorBody("invalid_input", "Invalid typed metadata, content fields, or duplicate slug.")},
      {"policy under another slug", with([](Body& b) {
         // The policy metadata is valid, yet the save still ends in the catch-all refusal under
         // this slug.
         b.kind = "\"policy\"";
         b.slug = "\"our-terms\"";
         b.metadata = R"({"schema":"ferrolin.policy.v1","kind":"terms"})";
       }),
       422, errorBody("invalid_input", "Invalid typed metadata, content fields, or duplicate slug.")},
  };
  // The request is built by hand instead of through save so the Content-Type header can differ
  // from case to case.
  for (const Case& c : cases) {
    Call call{"POST", "/api/admin/v1/content/save", c.body, {}};
    call.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", c.contentType}};
    const Response got = serve(call);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    EXPECT_EQ(got.body, c.reply) << c.name;
  }
  // Nothing but the first item was written.
  auto items = state_->AppStore->ListContent(kCtx, 10);
  // After all twenty cases only the first item exists, still at revision 1, so no refused save
  // wrote anything.
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].CurrentRevision, 1);
}

// A title or a summary holding a control character is refused as one holding a line break
// is, so no page or feed ever shows it; a tab passes, and a summary may hold line feeds.
TEST_F(ContentEndpointsTest, TitlesAndSummariesRefuseControlCharactersButTab) {
  // Control characters get the catch-all refusal, not a reply of their own.
  const std::string refused = errorBody("invalid_input", "Invalid typed metadata, content fields, or duplicate slug.");
  const struct {
    std::string name, text;  // the text as a JSON string
    bool title, summary;     // accepted as a title, as a summary
  } cases[] = {
      {"NUL", "\"Harbour\\u0000news\"", false, false},    {"CR", "\"Harbour\\rnews\"", false, false},
      {"LF", "\"Harbour\\nnews\"", false, true},          {"U+0001", "\"Harbour\\u0001news\"", false, false},
      {"U+001F", "\"Harbour\\u001fnews\"", false, false}, {"DEL", "\"Harbour\\u007fnews\"", false, false},
      {"tab", "\"Harbour\\tnews\"", true, true},
  };
  // n gives each of the fourteen saves its own slug, so a duplicate slug never causes a refusal.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool asTitle : {true, false}) {
      Body b;
      b.slug = "\"control-" + std::to_string(++n) + "\"";
      (asTitle ? b.title : b.summary) = c.text;
      const bool accepted = asTitle ? c.title : c.summary;
      const Response got = save(b.json());
      EXPECT_EQ(got.status, accepted ? 200 : 422) << (asTitle ? "title" : "summary");
      if (!accepted) {
        EXPECT_EQ(got.body, refused);
      }
    }
  }
}

// A failure, not a refusal, answers 500 and logs the error as a failed request.
TEST_F(ContentEndpointsTest, FailuresAreInternalErrors) {
  const std::string existing = create(Body{});
  Body revision;
  revision.id = "\"" + existing + "\"";
  revision.revision = "1";
  struct failure {
    std::string name, body;
    // A new item reads the source twice, once for its identifier and once for its audit event,
    // while a revision reads it once, so each count fails at a different step.
    std::optional<std::size_t> randomReads;  // the source fails after this many reads
    std::string sql;                         // breaks the store first
    std::string error;                       // of the logged record
  };
  const failure cases[] = {
      {"new item: content identifier", Body{}.json(), 0, "", "random: source failed"},
      {"new item: audit identifier", Body{}.json(), 1, "", "random: source failed"},
      {"revision: audit identifier", revision.json(), 0, "", "random: source failed"},
      {"revision: store", revision.json(), std::nullopt,
       "CREATE TRIGGER no_audit BEFORE INSERT ON ferrolin_audit_events BEGIN SELECT RAISE(ABORT, 'audit refused'); "
       "END",
       "audit refused"},
  };
  for (const failure& c : cases) {
    SCOPED_TRACE(c.name);
    base::FailingRandom failing(c.randomReads.value_or(0));
    // build keeps the store, since the item created before the loop is the only one left at the
    // end; with no failing read, the fixture's usual random source is used.
    build(true, c.randomReads ? &failing : nullptr);
    // The trigger aborts the audit insert, so the store fails after both random reads have
    // succeeded.
    if (!c.sql.empty()) db_->exec(c.sql);
    const Response got = save(c.body);
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, "internal server error\n");
    EXPECT_THAT(logs(), HasSubstr("\"level\":\"ERROR\",\"msg\":\"account request failed\",\"error\":\""));
    EXPECT_THAT(logs(), HasSubstr(c.error));
  }
  // No failed save left a second item or a new revision behind.
  auto items = state_->AppStore->ListContent(kCtx, 10);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].CurrentRevision, 1);
}

TEST_F(ContentEndpointsTest, CreateStoresCanonicalMetadataAndAnswersWithTheStoredItem) {
  Body b;
  b.title = "\"Boats <b> & sails\"";
  // Whitespace and member order differ from the canonical form that is stored.
  b.metadata = R"( { "topics" : ["harbour"], "schema" : "ferrolin.news.v1" } )";
  // Both registered media are named, an image shown as an image and the PDF as a link, so both
  // media references are recorded.
  b.markdown = "\"![Boat](/media/" + kImageKey + ") and [plan](/media/" + kPDFKey + ")\"";
  // A state sent with a save is ignored: every save is a draft.
  b.extra = ",\"state\":\"published\"";
  const Response got = save(b.json());
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json");
  auto doc = base::json::Parse(got.body);
  ASSERT_TRUE(doc);
  const std::string id(doc->Root().at("id").as_string());
  EXPECT_TRUE(id.starts_with("content_")) << id;
  // The identifier is the "content_" prefix plus 24 more characters, 32 in all.
  EXPECT_EQ(id.size(), 32u);
  // The reply is a draft at revision 1 with canonical metadata and a trailing newline.
  EXPECT_EQ(got.body, "{\"id\":\"" + id +
                          "\",\"kind\":\"news\",\"revision\":1,\"state\":\"draft\",\"slug\":\"harbour-opens\","
                          "\"title\":\"Boats \\u003cb\\u003e \\u0026 sails\",\"summary\":\"The harbour opens.\","
                          "\"markdown\":\"![Boat](/media/" +
                          kImageKey + ") and [plan](/media/" + kPDFKey +
                          ")\",\"metadata\":{\"schema\":\"ferrolin.news.v1\",\"topics\":[\"harbour\"]}}\n");

  auto stored = state_->AppStore->ContentByID(kCtx, id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Revision.MetadataJSON, R"({"schema":"ferrolin.news.v1","topics":["harbour"]})");
  EXPECT_EQ(stored->Revision.AuthorUserID, "user_owner");
  // Each media key named in revision 1 has one reference row.
  EXPECT_EQ(
      db_->one<std::int64_t>("SELECT COUNT(*) FROM ferrolin_media_references WHERE content_id=? AND revision=1", id),
      std::int64_t{2});

  // The read answers the same record.
  const Response read = api("GET", "content/" + id, token_);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, got.body);
}

// A pre-rendered page reserves its slug only for news, so writing may use it.
TEST_F(ContentEndpointsTest, SlugOfAPreRenderedNewsPageIsFreeForWriting) {
  Body b;
  b.kind = "\"writing\"";
  b.slug = "\"brasket-makes-small-go-deployments-boring\"";
  b.metadata = R"({"schema":"ferrolin.writing.v1","original_url":"https://essays.example/a","author_name":"A"})";
  EXPECT_EQ(save(b.json()).status, 200);
}

TEST_F(ContentEndpointsTest, RevisionOfAPublishedItemStaysPublishedWithTheDraftsFields) {
  // Publishing revision 1 moves the item to revision 2, so the next save must send 2 and gets back
  // 3.
  const std::string id = create(Body{});
  ASSERT_TRUE(state_->AppStore->TransitionContent(
      kCtx, id, 1, "published", "user_owner", clock_.Now(),
      {"audit_publish_1", std::string(kHomeOrganization), "user_owner", "content.publish", "content", id,
       "Content revision published", clock_.Now()}));
  Body b;
  b.id = "\"" + id + "\"";
  b.revision = "2";
  b.title = "\"Harbour opens again\"";
  const Response got = save(b.json());
  ASSERT_EQ(got.status, 200) << got.body;
  auto doc = base::json::Parse(got.body);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Root().at("state").as_string(), "published");
  EXPECT_EQ(doc->Root().at("revision").as_int64(), 3);
  EXPECT_EQ(doc->Root().at("title").as_string(), "Harbour opens again");
  // The public page keeps the published title until the new draft is itself published.
  auto published = state_->AppStore->PublishedContent(kCtx, "news", "harbour-opens");
  ASSERT_TRUE(published);
  EXPECT_EQ(published->Revision.Title, "Harbour opens");
}

// Both events name the owner as actor and the key's id in the summary, one on creation and one on
// revision.
TEST_F(ContentEndpointsTest, AuditSummariesNameTheKey) {
  const std::string id = create(Body{});
  Body b;
  b.id = "\"" + id + "\"";
  b.revision = "1";
  ASSERT_EQ(save(b.json()).status, 200);
  auto rows = [&](std::string_view action) {
    return db_->one<std::string, std::string, std::string>(
        "SELECT actor_user_id, summary, organization_id FROM ferrolin_audit_events WHERE action=? AND resource_id=?",
        action, id);
  };
  EXPECT_EQ(rows("content.create"),
            std::make_tuple(std::string("user_owner"), "Content draft created via API key " + keyID_,
                            std::string(kHomeOrganization)));
  EXPECT_EQ(rows("content.revise"),
            std::make_tuple(std::string("user_owner"), "Content draft revision appended via API key " + keyID_,
                            std::string(kHomeOrganization)));
}

TEST_F(ContentEndpointsTest, PublicationThroughAKeyNamesTheKeyInItsAudit) {
  const std::string id = create(Body{});
  const std::string publisher = issue("user_publisher", {"content:publish"});
  const std::string publisherKey = lastKeyID_;
  const std::string transition = "{\"content_id\":\"" + id + "\",\"revision\":1,\"state\":\"published\"}";
  // The owner's key lacks the scope; the publisher's has it.
  EXPECT_EQ(api("POST", "content/transition", token_, transition).status, 403);
  const Response got = api("POST", "content/transition", publisher, transition);
  EXPECT_EQ(got.status, 204) << got.body;
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(api("POST", "content/transition", publisher, transition).status, 409);
  auto audit = db_->one<std::string, std::string>(
      "SELECT actor_user_id, summary FROM ferrolin_audit_events WHERE action='content.publish' AND resource_id=?", id);
  EXPECT_EQ(audit,
            std::make_tuple(std::string("user_publisher"), "Content revision published via API key " + publisherKey));
  auto read = api("GET", "content/" + id, token_);
  EXPECT_THAT(read.body, HasSubstr("\"revision\":2,\"state\":\"published\""));
}

TEST_F(ContentEndpointsTest, ReadOfAMissingOrMalformedIdentifierIsNotFound) {
  // An empty id, an unknown id, an encoded space and a short id all get the same 404.
  for (const char* path : {"content/", "content/content_missing_0001", "content/bad%20id", "content/x"}) {
    const Response got = api("GET", path, token_);
    EXPECT_EQ(got.status, 404) << path;
    EXPECT_EQ(got.body, errorBody("not_found", "Content not found.")) << path;
  }
}

TEST_F(ContentEndpointsTest, ListShowsAHundredNewestAndSaysWhenMoreExist) {
  // An empty store lists an empty array with truncated false.
  EXPECT_EQ(api("GET", "content", token_).body, "{\"items\":[],\"truncated\":false}\n");
  for (int i = 0; i < 100; ++i) {
    Body b;
    b.slug = "\"item-" + std::to_string(i) + "\"";
    // Each item is one second newer than the last, so the newest-first list begins with item-99.
    clock_.Advance(std::chrono::seconds(1));
    create(b);
  }
  auto list = [&] {
    const Response got = api("GET", "content", token_);
    EXPECT_EQ(got.status, 200);
    auto doc = base::json::Parse(got.body);
    EXPECT_TRUE(doc);
    return *doc;
  };
  auto full = list();
  EXPECT_EQ(full.Root().at("items").as_array().size(), 100u);
  EXPECT_FALSE(full.Root().at("truncated").as_bool());
  EXPECT_EQ(full.Root().at("items").as_array()[0].at("slug").as_string(), "item-99");

  // A 101st item sets truncated, comes first in the list, and the oldest item drops out of the 100
  // shown.
  Body last;
  last.slug = "\"item-100\"";
  clock_.Advance(std::chrono::seconds(1));
  create(last);
  auto more = list();
  EXPECT_EQ(more.Root().at("items").as_array().size(), 100u);
  EXPECT_TRUE(more.Root().at("truncated").as_bool());
  EXPECT_EQ(more.Root().at("items").as_array()[0].at("slug").as_string(), "item-100");
}

}  // namespace
}  // namespace tavermoss::web::editingtest
