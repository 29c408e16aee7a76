// The content editor, publication transitions and the content administration page,
// through the real handler over a real application store.
#include "internal/web/backoffice/test_support.h"

#include "base/timefmt/timefmt.h"
#include "internal/content/metadata.h"
#include "internal/persistence/store.h"
#include "internal/web/content_transitions.h"
#include "internal/web/editing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavermoss::web::backofficetest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Drives the back office's content routes end to end through serve(), then reads the application
// store and its audit table to check what was written and what was not. The ContentTest helpers
// work together. create posts a new draft and takes its identifier from the redirect. stored and
// audits read back the record and its audit rows. editor and transition call the editor page and
// the JSON transition endpoint. Many steps depend on call order: each accepted save or transition
// raises the item's current revision, and every later call must quote the new number. Timestamps
// come from the fixture's clock, which moves only on an explicit Advance.
constexpr std::string_view kCompiledNewsSlug = "brasket-makes-small-go-deployments-boring";
// These are the refusal sentences the editor re-renders. Tests match them inside the form-error
// paragraph, so the handler's wording and these strings must change together.
constexpr std::string_view kNotAccepted = "The draft request was not accepted. Reload and try again.";
constexpr std::string_view kUnsafe = "The Markdown contains unsafe or unsupported content.";
constexpr std::string_view kShadow = "That path belongs to an existing compiled page and cannot be shadowed.";
constexpr std::string_view kStale = "This content changed. Reload the current revision before saving again.";

// Valid news form fields in a fixed order that tests index into: 0 kind, 2 title, 3 summary, 4
// headline, 6 markdown. The padded summary and empty headline exercise trimming and an optional
// field.
Fields newsFields(std::string slug) {
  return {{"kind", "news"},
          {"slug", slug},
          {"title", "Harbour news"},
          {"summary", "  Short  "},
          {"headline", ""},
          {"topics", "Releases, go"},
          {"markdown", "Hello **world**\n"}};
}

// Adds readers and request builders over BackOfficeFixture. Readers open their own database handle
// or go through state_->AppStore, so they see what the handler committed.
class ContentTest : public BackOfficeFixture {
 protected:
  // Counts a table's rows, or returns -1 when the query yields no row. The table name is spliced
  // into the SQL text, so only fixed names are passed.
  std::int64_t count(std::string_view table) {
    platform::testing::Database db(cfg_.DatabasePath);
    auto row = db.one<std::int64_t>("SELECT COUNT(*) FROM " + std::string(table));
    return row ? static_cast<std::int64_t>(*row) : -1;
  }

  // The audit rows of a content item: action, actor and time, oldest first.
  std::vector<std::tuple<std::string, std::string, std::string, std::int64_t>> audits(const std::string& id) {
    platform::testing::Database db(cfg_.DatabasePath);
    std::vector<std::tuple<std::string, std::string, std::string, std::int64_t>> out;
    // Fetches one row per query by OFFSET until none is left. Ordering by created_at and then
    // rowid keeps rows written in the same clock second in insertion order.
    for (int n = 0;; ++n) {
      auto row = db.one<std::string, std::string, std::string, std::int64_t>(
          "SELECT action, actor_user_id, summary, created_at FROM ferrolin_audit_events WHERE resource_type = "
          "'content' AND resource_id = ? ORDER BY created_at, rowid LIMIT 1 OFFSET ?",
          id, n);
      if (!row) break;
      out.emplace_back(std::get<0>(*row), std::get<1>(*row), std::get<2>(*row), std::get<3>(*row));
    }
    return out;
  }

  // Creates a draft through the editor and returns its identifier.
  std::string create(Fields fields, std::string_view user = kOwner) {
    const Response got = serve(formPost("/admin/content/new/", user, std::move(fields)));
    EXPECT_EQ(got.status, 303) << got.body;
    const std::string location = got.header.Get("Location");
    EXPECT_TRUE(location.starts_with("/admin/content/content_")) << location;
    // Cuts the 15-character "/admin/content/" prefix and the trailing slash. For example, a
    // Location of "/admin/content/content_x/" yields "content_x".
    return location.substr(15, location.size() - 16);
  }

  persistence::ContentRecord stored(const std::string& id) {
    auto record = state_->AppStore->ContentByID(kCtx, id);
    EXPECT_TRUE(record) << record.error().Message();
    // A failed lookup records a test failure and returns an empty record, so the caller's
    // comparisons fail instead of dereferencing an error.
    return record ? *record : persistence::ContentRecord{};
  }

  std::string editor(const std::string& id, std::string_view user = kOwner) {
    const Response got = serve(request("GET", "/admin/content/" + id + "/", {}, user));
    EXPECT_EQ(got.status, 200);
    return got.body;
  }

  Response transition(const std::string& id, std::int64_t revision, std::string_view state,
                      std::string_view user = kOwner) {
    // Builds the JSON by plain concatenation without escaping. Callers therefore pass only plain
    // identifiers and states, or values that are meant to be malformed.
    return serve(transitionCall(user, "{\"content_id\":\"" + id + "\",\"revision\":" + std::to_string(revision) +
                                          ",\"state\":\"" + std::string(state) + "\"}"));
  }

  // Registers a PDF attachment directly in the store, with its own audit row, so Markdown can
  // refer to it as /media/<key>. The key is 64 characters, the same length as the unregistered key
  // used in the refusal cases.
  std::string registerPDF() {
    std::string key(64, 'a');
    persistence::MediaObject pdf;
    pdf.Key = key;
    pdf.Kind = "attachment";
    pdf.MediaType = "application/pdf";
    pdf.OriginalName = "terms.pdf";
    pdf.CreatedByUserID = std::string(kOwner);
    pdf.Size = 10;
    pdf.CreatedAt = clock_.Now();
    persistence::AuditEvent audit{.ID = "audit_media_0001",
                                  .OrganizationID = state_->HomeOrganizationID,
                                  .ActorUserID = std::string(kOwner),
                                  .Action = "media.upload",
                                  .ResourceType = "media",
                                  .ResourceID = key,
                                  .Summary = "Media uploaded",
                                  .CreatedAt = clock_.Now()};
    auto done = state_->AppStore->RegisterMedia(kCtx, pdf, audit);
    EXPECT_TRUE(done) << done.error().Message();
    return key;
  }
};

TEST_F(ContentTest, EachKindIsCreatedAndRevisedWithItsAuditRows) {
  // One row per content kind: the create form, a revise form, and the exact metadata JSON expected
  // after the revise.
  struct kindCase {
    std::string kind;
    Fields create;
    Fields revise;
    std::string metadata;  // the stored metadata after the revision
  };
  // Expected metadata is built with the content package's own constructors and encoded. The
  // comparison is therefore on the stored JSON text, not on individual fields.
  auto project = *content::NewProjectMetadata("Preview", "A kicker", "vkq", "Boundary");
  project.Facts = {{"Hull", "Oak"}, {"Mast", "Pine"}};
  // Only Harbour carries true. This matches the single action_primary_2 checkbox in the project
  // revise form.
  project.Actions = {{"Sail", "/sail/", false}, {"Harbour", "https://harbour.example/", true}};
  auto writing = *content::NewWritingMetadata("https://essays.example/harbour", "A. Writer");
  writing.MirrorNote = "Mirrored";
  // Topics are parsed from the lowercase spelling while the form submits "Releases, go", so both
  // spellings must encode the same. The headline is set trimmed while the form sends it with
  // surrounding spaces.
  auto news = *content::ParseNewsTopics("releases, go");
  news.Headline = "Revised headline";
  // In the project revise form, action_primary_2 counts the blank action row. Sail is 0, the blank
  // row is 1 and Harbour is 2, so Harbour becomes primary even though the blank row is dropped.
  const kindCase cases[] = {
      {"news",
       newsFields("harbour-news"),
       {{"kind", "news"},
        {"slug", "harbour-news"},
        {"title", "Harbour news"},
        {"headline", " Revised headline "},
        {"topics", "Releases, go"},
        {"markdown", "Revised\n"}},
       *news.Encode()},
      {"writing",
       {{"kind", "writing"},
        {"slug", "harbour-essay"},
        {"title", "Essay"},
        {"original_url", "https://essays.example/harbour"},
        {"author_name", "A. Writer"},
        {"markdown", "Essay\n"}},
       {{"kind", "writing"},
        {"slug", "harbour-essay"},
        {"title", "Essay"},
        {"original_url", "https://essays.example/harbour"},
        {"author_name", "A. Writer"},
        {"mirror_note", "Mirrored"},
        {"markdown", "Essay again\n"}},
       *writing.Encode()},
      // Blank rows are skipped; a checkbox keeps its row's position among all submitted rows.
      {"project",
       {{"kind", "project"},
        {"slug", "harbour-tool"},
        {"title", "Tool"},
        {"project_status", "Preview"},
        {"kicker", "A kicker"},
        {"accent", "vkq"},
        {"boundary_label", "Boundary"},
        {"markdown", "Tool\n"}},
       {{"kind", "project"},
        {"slug", "harbour-tool"},
        {"title", "Tool"},
        {"project_status", "Preview"},
        {"kicker", "A kicker"},
        {"accent", "vkq"},
        {"boundary_label", "Boundary"},
        {"markdown", "Tool\n"},
        {"fact_label", "Hull"},
        {"fact_value", "Oak"},
        {"fact_label", ""},
        {"fact_value", ""},
        {"fact_label", "Mast"},
        {"fact_value", "Pine"},
        {"action_label", "Sail"},
        {"action_url", "/sail/"},
        {"action_label", " "},
        {"action_url", ""},
        {"action_label", "Harbour"},
        {"action_url", "https://harbour.example/"},
        {"action_primary_2", "on"}},
       *project.Encode()},
      {"policy",
       {{"kind", "policy"},
        {"policy_kind", "subscription"},
        {"slug", "subscriptions"},
        {"title", "Subscriptions"},
        {"markdown", "Terms\n"}},
       {{"kind", "policy"},
        {"policy_kind", "subscription"},
        {"slug", "subscriptions"},
        {"title", "Subscriptions"},
        {"markdown", "Terms, revised\n"}},
       *content::NewPolicyMetadata("subscription")->Encode()},
  };
  for (const kindCase& c : cases) {
    SCOPED_TRACE(c.kind);
    // Read before create so it equals the creation audit's created_at. The clock does not move
    // until Advance.
    const std::int64_t created = base::timefmt::UnixSeconds(clock_.Now());
    const std::string id = create(c.create);
    persistence::ContentRecord item = stored(id);
    EXPECT_EQ(item.Kind, c.kind);
    EXPECT_EQ(item.State, "draft");
    EXPECT_EQ(item.CurrentRevision, 1);
    EXPECT_EQ(item.Revision.AuthorUserID, kOwner);

    // Ninety seconds separate the two audit rows, and they let the revision's CreatedAt be told
    // apart from the creation time.
    clock_.Advance(std::chrono::seconds(90));
    const std::int64_t revised = base::timefmt::UnixSeconds(clock_.Now());
    Fields revise = c.revise;
    // The save names the item and quotes revision 1, its current revision right after creation.
    revise.push_back({"content_id", id});
    revise.push_back({"revision", "1"});
    const Response saved = serve(formPost("/admin/content/save", kOwner, revise));
    ASSERT_EQ(saved.status, 303) << saved.body;
    EXPECT_EQ(saved.header.Get("Location"), "/admin/content/" + id + "/");
    item = stored(id);
    EXPECT_EQ(item.CurrentRevision, 2);
    EXPECT_EQ(item.Revision.State, "draft");
    EXPECT_EQ(item.Revision.MetadataJSON, c.metadata);
    // The new revision carries the advanced clock, not the creation time.
    EXPECT_EQ(item.Revision.CreatedAt, clock_.Now());

    const auto rows = audits(id);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], std::make_tuple(std::string("content.create"), std::string(kOwner),
                                       std::string("Content draft created"), created));
    EXPECT_EQ(rows[1], std::make_tuple(std::string("content.revise"), std::string(kOwner),
                                       std::string("Content draft revision appended"), revised));
  }
}

TEST_F(ContentTest, NewDraftEditorStartsFromTheQuery) {
  // A known policy kind fixes the slug. The slug arrives as a hidden input, and the editable slug
  // field is absent.
  const Response policy = serve(request("GET", "/admin/content/new/?kind=policy&policy=subscription", {}, kAuthor));
  ASSERT_EQ(policy.status, 200);
  EXPECT_THAT(policy.body, HasSubstr("<input type=\"hidden\" name=\"slug\" value=\"subscriptions\">"));
  EXPECT_THAT(policy.body, HasSubstr("<code>/policies/subscriptions/</code>"));
  EXPECT_THAT(policy.body, Not(HasSubstr("name=\"slug\" maxlength")));

  // An unrecognised policy name falls back to the terms policy instead of being refused.
  const Response fallback = serve(request("GET", "/admin/content/new/?kind=policy&policy=returns", {}, kAuthor));
  EXPECT_THAT(fallback.body, HasSubstr("<input type=\"hidden\" name=\"policy_kind\" value=\"terms\">"));

  // With no query the editor opens as news and shows the topics field.
  const Response plain = serve(request("GET", "/admin/content/new/", {}, kAuthor));
  EXPECT_THAT(plain.body, HasSubstr("<input type=\"hidden\" name=\"kind\" value=\"news\">"));
  EXPECT_THAT(plain.body, HasSubstr("name=\"topics\""));

  // A new project editor is prefilled with the default accent and the boundary label.
  const Response project = serve(request("GET", "/admin/content/new/?kind=project", {}, kAuthor));
  EXPECT_THAT(project.body,
              HasSubstr("name=\"accent\" maxlength=\"20\" list=\"project-accents\" required value=\"default\""));
  EXPECT_THAT(project.body, HasSubstr("value=\"Current boundary\""));

  // An unknown kind is not found for both the form page and its submission.
  for (const char* method : {"GET", "POST"}) {
    const Response unknown = serve(request(method, "/admin/content/new/?kind=video", {}, kAuthor));
    EXPECT_EQ(unknown.status, 404) << method;
    EXPECT_THAT(unknown.body, HasSubstr("Not found"));
  }
  // An unsupported method is answered with the allowed methods listed.
  EXPECT_EQ(serve(request("DELETE", "/admin/content/new/", {}, kAuthor)).header.Get("Allow"), "GET, HEAD, POST");
}

TEST_F(ContentTest, RefusalsAnswerWithTheirSentenceAndStoreNothing) {
  // The fixture item is created and then saved once, so it sits at revision 2 and holds
  // taken-slug. This is why saveOf quotes "2" by default.
  const std::string pdf = registerPDF();
  const std::string existing = create(newsFields("taken-slug"));
  ASSERT_EQ(serve(formPost("/admin/content/save", kOwner,
                           [&] {
                             Fields f = newsFields("taken-slug");
                             f.push_back({"content_id", existing});
                             f.push_back({"revision", "1"});
                             return f;
                           }()))
                .status,
            303);

  // Replaces the first field of that name, or appends one when absent, so one field can vary while
  // the rest stay valid.
  auto withField = [](Fields f, std::string name, std::string value) {
    for (auto& [k, v] : f) {
      if (k == name) {
        v = value;
        return f;
      }
    }
    f.push_back({std::move(name), std::move(value)});
    return f;
  };
  auto saveOf = [&](Fields f, const std::string& revision = "2") {
    f.push_back({"content_id", existing});
    f.push_back({"revision", revision});
    return formPost("/admin/content/save", kOwner, std::move(f));
  };
  auto newOf = [&](Fields f) { return formPost("/admin/content/new/", kOwner, std::move(f)); };

  struct refusal {
    std::string name;
    http::Request request;
    int status;
    std::string sentence;  // shown on the re-rendered editor; empty for a plain answer
  };
  // On a new draft, request-guard failures answer 400 and still re-render the editor with a
  // generic sentence. On save, the same failures answer 401 with a plain body.
  std::vector<refusal> cases;
  {
    http::Request multipart = newOf(newsFields("fresh-news"));
    multipart.Header().Set("Content-Type", "multipart/form-data; boundary=x");
    cases.push_back({"new: multipart body", std::move(multipart), 400, std::string(kNotAccepted)});
    http::Request foreign = newOf(newsFields("fresh-news"));
    foreign.Header().Set("Origin", "https://evil.example");
    cases.push_back({"new: foreign origin", std::move(foreign), 400, std::string(kNotAccepted)});
    // A token minted for the content-publish purpose must not satisfy the new-draft form.
    http::Request token = newOf(withField(newsFields("fresh-news"), "csrf_token", csrfOf(kOwner, "content-publish")));
    cases.push_back({"new: CSRF token of another purpose", std::move(token), 400, std::string(kNotAccepted)});
  }
  cases.push_back({"new: form kind without editor", newOf(withField(newsFields("fresh-news"), "kind", "video")), 422,
                   "New content must use an available typed editor."});
  cases.push_back({"new: bad topic", newOf(withField(newsFields("fresh-news"), "topics", "not a topic!")), 422,
                   "The typed content fields were invalid."});
  cases.push_back(
      {"new: policy slug not its kind's",
       newOf({{"kind", "policy"}, {"policy_kind", "refund"}, {"slug", "terms"}, {"title", "T"}, {"markdown", "x"}}),
       422, "The typed content fields were invalid."});
  cases.push_back({"new: raw HTML", newOf(withField(newsFields("fresh-news"), "markdown", "<script>x</script>")), 422,
                   std::string(kUnsafe)});
  // An image reference to a PDF is refused. A plain link to the same PDF is accepted at the end of
  // this test.
  cases.push_back({"new: image of a PDF",
                   newOf(withField(newsFields("fresh-news"), "markdown", "![terms](/media/" + pdf + ")")), 422,
                   std::string(kUnsafe)});
  // A media key that was never registered is refused with the same sentence.
  cases.push_back({"new: image of unknown media",
                   newOf(withField(newsFields("fresh-news"), "markdown", "![x](/media/" + std::string(64, 'b') + ")")),
                   422, std::string(kUnsafe)});
  // The slug of a compiled page, which no stored item holds, is refused with its own sentence.
  cases.push_back(
      {"new: compiled page's slug", newOf(newsFields(std::string(kCompiledNewsSlug))), 422, std::string(kShadow)});
  // taken-slug belongs to the existing item, so a new draft cannot reuse it.
  cases.push_back({"new: taken slug", newOf(newsFields("taken-slug")), 422,
                   "The draft fields were invalid or its slug is already reserved."});
  {
    http::Request multipart = saveOf(newsFields("taken-slug"));
    multipart.Header().Set("Content-Type", "multipart/form-data; boundary=x");
    cases.push_back({"save: multipart body", std::move(multipart), 401, ""});
    http::Request foreign = saveOf(newsFields("taken-slug"));
    foreign.Header().Set("Origin", "https://evil.example");
    cases.push_back({"save: foreign origin", std::move(foreign), 401, ""});
    cases.push_back(
        {"save: bad CSRF token", saveOf(withField(newsFields("taken-slug"), "csrf_token", "forged")), 401, ""});
  }
  // The item is at revision 2, so quoting 1 is stale. An unparsable revision is also answered as
  // stale, not as invalid input.
  cases.push_back({"save: stale revision", saveOf(newsFields("taken-slug"), "1"), 409, std::string(kStale)});
  cases.push_back({"save: unparsable revision", saveOf(newsFields("taken-slug"), "abc"), 409, std::string(kStale)});
  cases.push_back({"save: bad typed fields", saveOf(withField(newsFields("taken-slug"), "topics", "A,,B")), 422,
                   "The typed metadata fields were invalid."});
  cases.push_back({"save: raw HTML", saveOf(withField(newsFields("taken-slug"), "markdown", "<b>x</b>")), 422,
                   std::string(kUnsafe)});
  cases.push_back(
      {"save: compiled page's slug", saveOf(newsFields(std::string(kCompiledNewsSlug))), 422, std::string(kShadow)});
  // content_id and revision are set through withField because saveOf would name the existing item.
  cases.push_back(
      {"save: unknown item",
       formPost("/admin/content/save", kOwner,
                withField(withField(newsFields("x"), "content_id", "content_missing_000"), "revision", "1")),
       404, ""});

  // Counted after setup, so the refusals in the loop, whatever their status, must leave both
  // tables unchanged.
  const std::int64_t revisions = count("ferrolin_content_revisions");
  const std::int64_t events = count("ferrolin_audit_events");
  for (refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // Each request is moved out exactly once, and cases is not read again after this loop.
    const Response got = serve(std::move(c.request));
    EXPECT_EQ(got.status, c.status);
    // Refusals with a sentence re-render the editor without caching. 401 answers have a fixed
    // plain body, and the other empty-sentence cases are checked by status only.
    if (!c.sentence.empty()) {
      EXPECT_THAT(got.body, HasSubstr("<p class=\"form-error\" role=\"alert\">" + c.sentence + "</p>"));
      EXPECT_THAT(got.body, HasSubstr("<form class=\"account-form content-form\""));
      EXPECT_EQ(got.header.Get("Cache-Control"), "private, no-store");
    } else if (c.status == 401) {
      EXPECT_EQ(got.body, "authentication required\n");
    }
  }
  EXPECT_EQ(count("ferrolin_content_revisions"), revisions);
  EXPECT_EQ(count("ferrolin_audit_events"), events);

  // A re-rendered new-draft editor stays one, showing what was submitted.
  const Response again = serve(newOf(withField(newsFields("fresh-news"), "markdown", "<i>x</i>")));
  EXPECT_THAT(again.body, HasSubstr("<h1 id=\"content-admin-heading\">New draft.</h1>"));
  // The refused Markdown is echoed back escaped inside the textarea, so the submitted text is
  // kept.
  EXPECT_THAT(again.body, HasSubstr("&lt;i&gt;x&lt;/i&gt;</textarea>"));
  EXPECT_THAT(again.body, HasSubstr("action=\"/admin/content/new/\""));

  // A link to the PDF is accepted and counted as a reference of the item.
  create(withField(newsFields("terms-news"), "markdown", "[the terms](/media/" + pdf + ")"));
  // A count of 1 shows the link was recorded, and that none of the refused attempts above added a
  // reference.
  EXPECT_EQ(state_->AppStore->MediaByKey(kCtx, pdf)->ReferenceCount, 1);
}

// A title or a summary holding a control character is refused as one holding a line break
// is, so no page or feed ever shows it; a tab passes, and a summary may hold line feeds.
TEST_F(ContentTest, TitlesAndSummariesRefuseControlCharactersButTab) {
  // Control characters get the generic invalid-fields sentence, not a sentence of their own.
  const std::string refused = "The draft fields were invalid or its slug is already reserved.";
  const std::string id = create(newsFields("control-news"));
  // Tracks the item's current revision. It rises only when a summary save is accepted: 1 plus the
  // two accepted cases (LF and tab) gives 3, which the final check compares with the store.
  std::int64_t revision = 1;
  const struct {
    std::string name, text;
    bool title, summary;  // accepted as a new draft's title, as a saved revision's summary
  } cases[] = {
      {"NUL", std::string("Harbour\0news", 12), false, false},
      {"CR", "Harbour\rnews", false, false},
      {"LF", "Harbour\nnews", false, true},
      {"U+0001", "Harbour\x01news", false, false},
      {"U+001F", "Harbour\x1fnews", false, false},
      {"DEL", "Harbour\x7fnews", false, false},
      {"tab", "Harbour\tnews", true, true},
  };
  // Each new draft gets its own slug, control-news-1 onward. A refusal can then come only from the
  // title, and an accepted draft never takes a later case's slug.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fields fresh = newsFields("control-news-" + std::to_string(++n));
    fresh[2].second = c.text;  // title
    const Response created = serve(formPost("/admin/content/new/", kOwner, fresh));
    EXPECT_EQ(created.status, c.title ? 303 : 422);
    if (!c.title) {
      EXPECT_THAT(created.body, HasSubstr("role=\"alert\">" + refused + "</p>"));
    }

    // The save keeps the item's own slug, so only the summary varies.
    Fields saved = newsFields("control-news");
    saved[3].second = c.text;  // summary
    saved.push_back({"content_id", id});
    saved.push_back({"revision", std::to_string(revision)});
    const Response got = serve(formPost("/admin/content/save", kOwner, saved));
    EXPECT_EQ(got.status, c.summary ? 303 : 422);
    if (c.summary) {
      ++revision;
      EXPECT_EQ(stored(id).Revision.Summary, c.text);
    } else {
      EXPECT_THAT(got.body, HasSubstr("role=\"alert\">" + refused + "</p>"));
    }
  }
  EXPECT_EQ(stored(id).CurrentRevision, revision);
}

// A failure, not a refusal, answers 500 and logs the error under the words of the step that
// failed: the random source making an identifier, or the store.
TEST_F(ContentTest, FailuresAreInternalErrorsLoggedUnderTheirStep) {
  // The item stays at revision 1 throughout, because every case fails. That is why save and
  // publish always quote 1.
  const std::string id = create(newsFields("failing-news"));
  // A trigger that aborts every audit insert makes the store's write fail after the request has
  // passed validation. The trigger's text becomes the logged error.
  const std::string noAudit =
      "CREATE TRIGGER no_audit BEFORE INSERT ON ferrolin_audit_events BEGIN SELECT RAISE(ABORT, 'audit refused'); END";
  auto newDraft = [] { return formPost("/admin/content/new/", kOwner, newsFields("fresh-news")); };
  auto save = [&] {
    Fields f = newsFields("failing-news");
    f.push_back({"content_id", id});
    f.push_back({"revision", "1"});
    return formPost("/admin/content/save", kOwner, f);
  };
  auto publish = [&] {
    return transitionCall(kOwner, "{\"content_id\":\"" + id + "\",\"revision\":1,\"state\":\"published\"}");
  };
  struct failure {
    std::string name;
    std::function<http::Request()> request;
    // Counts the reads that succeed before the source fails. 0 fails the first identifier; 1 lets
    // a new draft's content identifier through and fails its audit identifier.
    std::optional<std::size_t> randomReads;  // the source fails after this many reads
    std::string sql;                         // breaks the store first
    std::string message, error;              // of the logged record
  };
  const failure cases[] = {
      {"new draft: content identifier", newDraft, 0, "", "new content identifier", "random: source failed"},
      {"new draft: audit identifier", newDraft, 1, "", "new audit identifier", "random: source failed"},
      {"new draft: store", newDraft, std::nullopt, noAudit, "create content draft", "audit refused"},
      {"save: audit identifier", save, 0, "", "new audit identifier", "random: source failed"},
      {"save: store", save, std::nullopt, noAudit, "save content revision", "audit refused"},
      {"transition: audit identifier", publish, 0, "", "new audit identifier", "random: source failed"},
      {"transition: store", publish, std::nullopt, noAudit, "save content transition", "audit refused"},
      {"save: reading the item", save, std::nullopt, "ALTER TABLE ferrolin_content RENAME TO ferrolin_content_gone",
       "read content", "no such table"},
  };
  for (const failure& c : cases) {
    SCOPED_TRACE(c.name);
    base::FailingRandom failing(c.randomReads.value_or(0));
    // The handler is rebuilt for each case. A failing source is passed only when the case sets
    // randomReads; otherwise nullptr is passed.
    build(commerce::Mode::Disabled, true, c.randomReads ? &failing : nullptr);
    // The breaking SQL runs after the rebuild, against the database file that handler uses.
    if (!c.sql.empty()) platform::testing::Database(cfg_.DatabasePath).exec(c.sql);
    const Response got = serve(c.request());
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, "internal server error\n");
    const std::string logs = logs_->Contents();
    // Checks the structured record's level, its message and the opening of its error field. The
    // error text itself is matched separately.
    EXPECT_THAT(logs, HasSubstr("\"level\":\"ERROR\",\"msg\":\"" + c.message + "\",\"error\":\""));
    EXPECT_THAT(logs, HasSubstr(c.error));
    // The audit trigger is dropped so the next case reaches its own failing step. The renamed
    // table is never restored, which is why that case comes last.
    if (c.sql == noAudit) platform::testing::Database(cfg_.DatabasePath).exec("DROP TRIGGER no_audit");
  }
  // Only the creation audit remains; none of the failed saves or transitions left a row.
  EXPECT_EQ(audits(id).size(), 1u);
}

TEST_F(ContentTest, SaveKeepsTheStoredKind) {
  const std::string id = create(newsFields("kind-news"));
  Fields f = newsFields("kind-news");
  // The submitted kind is switched to writing. The save must still keep the kind recorded at
  // creation and store news metadata.
  f[0].second = "writing";
  f.push_back({"content_id", id});
  f.push_back({"revision", "1"});
  ASSERT_EQ(serve(formPost("/admin/content/save", kOwner, f)).status, 303);
  const persistence::ContentRecord item = stored(id);
  EXPECT_EQ(item.Kind, "news");
  EXPECT_TRUE(content::DecodeNewsMetadata(item.Revision.MetadataJSON));
}

TEST_F(ContentTest, ProjectEditorPadsItsRows) {
  // Creates a project with the given number of facts and counts the fact and action label inputs
  // its editor renders.
  auto rowsOf = [&](int facts) {
    Fields f = {{"kind", "project"},     {"slug", "rows-" + std::to_string(facts)},
                {"title", "Rows"},       {"project_status", "Preview"},
                {"kicker", "K"},         {"accent", "vkq"},
                {"boundary_label", "B"}, {"markdown", "x"}};
    for (int i = 0; i < facts; ++i) {
      f.push_back({"fact_label", "L" + std::to_string(i)});
      f.push_back({"fact_value", "V"});
    }
    const std::string page = editor(create(f));
    auto occurrences = [&](std::string_view needle) {
      std::size_t n = 0;
      // Counts matches by restarting the search one character after each hit.
      for (std::size_t at = page.find(needle); at != std::string::npos; at = page.find(needle, at + 1)) ++n;
      return n;
    };
    return std::make_pair(occurrences("name=\"fact_label\""), occurrences("name=\"action_label\""));
  };
  // Three facts render six fact rows, and no actions render four action rows. Nine facts render
  // exactly nine, so a short list is padded and a list of nine gets no blank rows.
  EXPECT_EQ(rowsOf(3), std::make_pair(std::size_t{6}, std::size_t{4}));
  EXPECT_EQ(rowsOf(9), std::make_pair(std::size_t{9}, std::size_t{4}));
}

TEST(ContentTransitionTables, OfferedTransitionsAndAuditPerStateAndTarget) {
  // Joins the offered transitions as state:label pairs, so each state's whole offer is compared in
  // order.
  auto offered = [](std::string_view state, std::string_view revision) {
    std::string out;
    for (const auto& t : contentTransitions(state, revision)) out += t.State + ":" + t.Label + ";";
    return out;
  };
  EXPECT_EQ(offered("draft", "draft"), "published:Publish;archived:Archive;");
  // A published item whose current revision is a draft also offers publishing that draft,
  // alongside unpublish and archive.
  EXPECT_EQ(offered("published", "draft"), "published:Publish draft;draft:Unpublish;archived:Archive;");
  EXPECT_EQ(offered("published", "published"), "draft:Unpublish;archived:Archive;");
  EXPECT_EQ(offered("archived", "archived"), "draft:Restore draft;");
  // A deleted item is offered no transition.
  EXPECT_EQ(offered("deleted", "draft"), "");

  struct auditCase {
    std::string_view state, target, action, summary;
  };
  // Publishing an already published item maps to the same action and summary as publishing a
  // draft.
  const auditCase cases[] = {
      {"archived", "draft", "content.restore", "Archived content restored as a draft"},
      {"draft", "published", "content.publish", "Content revision published"},
      {"published", "published", "content.publish", "Content revision published"},
      {"draft", "archived", "content.archive", "Content archived"},
      {"published", "archived", "content.archive", "Content archived"},
      {"published", "draft", "content.unpublish", "Content returned to draft"},
  };
  for (const auditCase& c : cases) {
    const editorial::TransitionAudit got = editorial::AuditOfTransition(c.state, c.target);
    EXPECT_EQ(got.Action, c.action) << c.state << "->" << c.target;
    EXPECT_EQ(got.Summary, c.summary) << c.state << "->" << c.target;
  }
}

TEST_F(ContentTest, TransitionRepliesAndTheLifeOfAnItem) {
  const std::string id = create(newsFields("life-news"));
  auto body = [&](std::string json) { return serve(transitionCall(kOwner, std::move(json))); };
  struct reply {
    std::string name;
    Response got;
    int status;
    std::string error;
  };
  // The body is valid for a real publish but is labelled text/plain, so only the content type can
  // cause the refusal.
  http::Request textPlain =
      transitionCall(kOwner, "{\"content_id\":\"" + id + "\",\"revision\":1,\"state\":\"published\"}");
  textPlain.Header().Set("Content-Type", "text/plain");
  // The array initialiser serves every request in order before the loop checks them. None of these
  // calls changes the item, so it is still a draft at revision 1 afterwards.
  const reply cases[] = {
      {"not JSON content", serve(std::move(textPlain)), 400, "invalid_input"},
      {"unknown member", body("{\"content_id\":\"" + id + "\",\"revision\":1,\"state\":\"published\",\"x\":1}"), 400,
       "invalid_input"},
      {"second value", body("{\"content_id\":\"" + id + "\",\"revision\":1,\"state\":\"published\"} {}"), 400,
       "invalid_input"},
      {"too large", body("{\"content_id\":\"" + id + "\",\"state\":\"" + std::string(8200, ' ') + "\"}"), 400,
       "invalid_input"},
      {"unknown item", transition("content_missing_000", 1, "published"), 404, "not_found"},
      {"malformed identifier", transition("x/y", 1, "published"), 404, "not_found"},
      {"revision zero", transition(id, 0, "draft"), 409, "revision_conflict"},
      {"draft to draft", transition(id, 1, "draft"), 422, "invalid_transition"},
      {"capitalised state", transition(id, 1, "Published"), 422, "invalid_transition"},
  };
  for (const reply& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.status, c.status);
    EXPECT_EQ(c.got.header.Get("Content-Type"), "application/json");
    EXPECT_THAT(c.got.body, HasSubstr("{\"error\":\"" + c.error + "\",\"message\":\""));
  }
  // cases[6] is the revision-zero reply. Its message asks for a reload before publishing.
  EXPECT_THAT(cases[6].got.body, HasSubstr("Content changed. Reload its current revision before publishing."));

  // Publish (trimmed state), then the published revision cannot be published again until a
  // draft is saved over it; unpublish, archive, restore.
  const Response published = transition(id, 1, " published ");
  // A successful transition answers 204 with an empty body and forbids caching.
  EXPECT_EQ(published.status, 204);
  EXPECT_EQ(published.body, "");
  EXPECT_EQ(published.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(stored(id).State, "published");
  // Publishing moved the item to revision 2, and that revision is already published, so publishing
  // it again is refused.
  EXPECT_EQ(transition(id, 2, "published").status, 422);
  Fields draft = newsFields("life-news");
  draft.push_back({"content_id", id});
  draft.push_back({"revision", "2"});
  // Saving a draft over the published item makes revision 3, which can then be published. Each
  // later step quotes the revision the previous step produced.
  ASSERT_EQ(serve(formPost("/admin/content/save", kOwner, draft)).status, 303);
  EXPECT_EQ(transition(id, 3, "published").status, 204);
  EXPECT_EQ(transition(id, 4, "draft").status, 204);
  EXPECT_EQ(transition(id, 5, "archived").status, 204);
  // An archived item can only be restored to draft, so publishing at revision 6 is refused and the
  // restore still quotes 6.
  EXPECT_EQ(transition(id, 6, "published").status, 422);
  EXPECT_EQ(transition(id, 6, "draft").status, 204);
  EXPECT_EQ(stored(id).State, "draft");

  // The audit trail lists each accepted change in order. The refused transitions and the
  // revision-zero conflict add no rows.
  std::vector<std::string> actions;
  for (const auto& row : audits(id)) actions.push_back(std::get<0>(row));
  EXPECT_EQ(actions, (std::vector<std::string>{"content.create", "content.publish", "content.revise", "content.publish",
                                               "content.unpublish", "content.archive", "content.restore"}));
}

TEST_F(ContentTest, StoreConflictAfterThePreCheckIsAConflict) {
  const std::string id = create(newsFields("raced-news"));
  // Another writer moves the item between the check and the write: the store's guarded
  // update then changes no row.
  platform::testing::Database(cfg_.DatabasePath)
      .exec(
          "CREATE TRIGGER raced BEFORE UPDATE ON ferrolin_content WHEN NEW.state = 'published' "
          "BEGIN SELECT RAISE(IGNORE); END");
  // RAISE(IGNORE) skips the row silently, so the guarded update changes nothing without an error.
  // The handler then answers a conflict with a shorter message than the pre-check's.
  const Response got = transition(id, 1, "published");
  EXPECT_EQ(got.status, 409);
  EXPECT_EQ(got.body, "{\"error\":\"revision_conflict\",\"message\":\"Content changed. Reload before retrying.\"}\n");
  // Neither the revision nor the audit trail moves.
  EXPECT_EQ(stored(id).CurrentRevision, 1);
  EXPECT_EQ(audits(id).size(), 1u);
}

TEST_F(ContentTest, PublishingOverAPrerenderedPageIsRefused) {
  // The store itself would take the slug: no published item holds it.
  persistence::ContentRevision revision;
  // The draft is written directly through the store because the editor refuses this slug. The
  // publish step has to refuse it on its own.
  revision.ContentID = "content_compiled_01";
  revision.Kind = "news";
  revision.Slug = std::string(kCompiledNewsSlug);
  revision.Title = "Shadow";
  revision.Markdown = "x";
  revision.MetadataJSON = *content::NewNewsMetadata({})->Encode();
  revision.AuthorUserID = std::string(kOwner);
  revision.CreatedAt = clock_.Now();
  persistence::AuditEvent audit{.ID = "audit_compiled_01",
                                .OrganizationID = state_->HomeOrganizationID,
                                .ActorUserID = std::string(kOwner),
                                .Action = "content.create",
                                .ResourceType = "content",
                                .ResourceID = revision.ContentID,
                                .Summary = "Content draft created",
                                .CreatedAt = clock_.Now()};
  ASSERT_TRUE(state_->AppStore->CreateContentDraft(kCtx, revision, audit));
  // Publishing is refused as an invalid transition, and the item stays a draft.
  const Response got = transition("content_compiled_01", 1, "published");
  EXPECT_EQ(got.status, 422);
  EXPECT_THAT(got.body, HasSubstr("\"invalid_transition\""));
  EXPECT_EQ(stored("content_compiled_01").State, "draft");
  // Archiving it is still possible.
  EXPECT_EQ(transition("content_compiled_01", 1, "archived").status, 204);
}

TEST_F(ContentTest, TransitionGuardKeySummaryAndLimiter) {
  const std::string id = create(newsFields("guard-news"));
  http::Request noToken = transitionCall(kOwner, "{}");
  // Removing the header that transitionCall sets leaves the JSON call without a CSRF token.
  noToken.Header().Del("X-CSRF-Token");
  const Response csrf = serve(std::move(noToken));
  EXPECT_EQ(csrf.status, 403);
  EXPECT_THAT(csrf.body, HasSubstr("\"error\":\"csrf\""));
  EXPECT_EQ(serve(transitionCall(kAuthor, "{}")).status, 403);  // authors may not publish

  // A change made under an editing key names the key; the back office's does not.
  http::Request viaKey =
      transitionCall(kOwner, "{\"content_id\":\"" + id + "\",\"revision\":1,\"state\":\"published\"}");
  // The editing key is attached to the request context, and its identifier then appears in the
  // audit summary of the change.
  viaKey.SetContext(withEditingKey(viaKey.Context(), "key_abcdefgh"));
  ASSERT_EQ(serve(std::move(viaKey)).status, 204);
  ASSERT_EQ(transition(id, 2, "draft").status, 204);
  const auto rows = audits(id);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(std::get<2>(rows[1]), "Content revision published via API key key_abcdefgh");
  EXPECT_EQ(std::get<2>(rows[2]), "Content returned to draft");

  // Thirty calls in one instant pass the editing limiter (two were spent above), the next is refused.
  for (int i = 2; i < 30; ++i) EXPECT_EQ(transition(id, 99, "draft").status, 409) << i;
  // Revision 99 never matches, so the loop's calls answer 409 without changing the item but still
  // count toward the limit. The clock is not advanced, so all of them fall in the same instant.
  const Response limited = transition(id, 99, "draft");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header.Get("Retry-After"), "1");
  EXPECT_THAT(limited.body, HasSubstr("\"rate_limited\""));
}

TEST_F(ContentTest, PageEscapesEveryFieldAndShowsControlsOnlyToPublishers) {
  // With no items the page shows its empty state and no list. It still offers a shortcut to a new
  // subscription policy, with the ampersand escaped in the link.
  const Response empty = serve(request("GET", "/admin/content/", {}, kOwner));
  ASSERT_EQ(empty.status, 200);
  EXPECT_THAT(empty.body, HasSubstr("<h2>No database content yet</h2>"));
  EXPECT_THAT(empty.body, Not(HasSubstr("content-list")));
  EXPECT_THAT(empty.body, HasSubstr("href=\"/admin/content/new/?kind=policy&amp;policy=subscription\""));

  // Holds a tag, an entity and both quote kinds, so every HTML escape is exercised.
  const std::string hostile = "A <b>&amp; \"q\" 'x'";
  Fields f = newsFields("escaped-news");
  f[2].second = hostile;  // title
  f[3].second = hostile;  // summary
  f[4].second = hostile;  // headline
  // Index 6 is markdown. Its bold is the only tag expected from rendering.
  f[6].second = "**bold** and plain text\n";
  const std::string id = create(f);
  // Each character is escaped once. The entity's own ampersand becomes &amp;amp;, and both quotes
  // become numeric references.
  const std::string escaped = "A &lt;b&gt;&amp;amp; &#34;q&#34; &#39;x&#39;";
  const std::string page = editor(id);
  EXPECT_THAT(page, Not(HasSubstr("<b>")));
  EXPECT_THAT(page, HasSubstr("name=\"title\" maxlength=\"160\" required value=\"" + escaped + "\""));
  EXPECT_THAT(page, HasSubstr(">" + escaped + "</textarea>"));
  EXPECT_THAT(page, HasSubstr("Safe preview: " + escaped + "</h2>"));
  EXPECT_THAT(page, HasSubstr("<strong>bold</strong>"));  // the preview is the one trusted markup
  // The index list escapes the title the same way inside its link.
  const std::string index = serve(request("GET", "/admin/content/", {}, kOwner)).body;
  EXPECT_THAT(index, HasSubstr("\">" + escaped + "</a></h2>"));
  EXPECT_THAT(index, Not(HasSubstr("<b>")));
  EXPECT_THAT(index, HasSubstr("<code>escaped-news</code> \xC2\xB7 revision updated 2024-01-01 00:00 UTC</p>"));

  // The publisher's editor: controls, the token and the script with its integrity.
  const std::string script = std::string("<script src=\"/assets/content-admin.");
  // The publisher's page carries the token minted for the content-publish purpose, the same token
  // the new-draft form refuses.
  EXPECT_THAT(page, HasSubstr("data-content-publishing data-csrf-token=\"" + csrfOf(kOwner, "content-publish") + "\""));
  EXPECT_THAT(page, HasSubstr("<form data-content-transition>"));
  EXPECT_THAT(page, HasSubstr(script));
  EXPECT_THAT(page, HasSubstr("\" integrity=\"sha384-"));
  EXPECT_THAT(page, HasSubstr("crossorigin=\"anonymous\" defer></script>"));
  EXPECT_THAT(page, HasSubstr("<p class=\"form-error\" role=\"alert\" data-content-error hidden></p>"));
  // The controls depend on the deferred script, not on inline handlers or style attributes.
  EXPECT_THAT(page, Not(HasSubstr(" onclick=")));
  EXPECT_THAT(page, Not(HasSubstr("style=")));

  // An author sees the preview but no controls, no script and no token.
  const std::string authorPage = editor(id, kAuthor);
  EXPECT_THAT(authorPage, HasSubstr("content-preview"));
  EXPECT_THAT(authorPage, Not(HasSubstr("data-content-transition")));
  EXPECT_THAT(authorPage, Not(HasSubstr("<script")));
  // The author's page still has the publishing attribute, but its token is empty.
  EXPECT_THAT(authorPage, HasSubstr("data-content-publishing data-csrf-token=\"\""));

  // The new-draft editor has neither preview, nor controls, nor script.
  const std::string fresh = serve(request("GET", "/admin/content/new/", {}, kOwner)).body;
  EXPECT_THAT(fresh, Not(HasSubstr("content-preview")));
  EXPECT_THAT(fresh, Not(HasSubstr("data-content-transition")));
  EXPECT_THAT(fresh, Not(HasSubstr("<script")));
  // A new draft carries an empty identifier and revision 0.
  EXPECT_THAT(fresh, HasSubstr("<input type=\"hidden\" name=\"content_id\" value=\"\">"));
  EXPECT_THAT(fresh, HasSubstr("<input type=\"hidden\" name=\"revision\" value=\"0\">"));

  // Editor addresses with two segments or an empty identifier are not found.
  for (const char* path : {"/admin/content/a/b/", "/admin/content//", "/admin/content/nope"}) {
    // Two segments, an empty identifier and a path without its trailing slash all answer 404.
    EXPECT_EQ(serve(request("GET", path, {}, kOwner)).status, 404) << path;
  }
}

}  // namespace
}  // namespace tavermoss::web::backofficetest
