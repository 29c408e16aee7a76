// The media page and the media objects through the whole handler, over a real platform
// state on a temporary database and media directory: members with and without media.manage,
// uploads as a browser sends them, and objects made public by publishing content.
#include "internal/web/mediapages/media_pages.h"

#include "base/encoding/encoding.h"
#include "base/log/log.h"
#include "internal/platform/test_support.h"
#include "internal/web/handler.h"
#include "internal/web/mediapages/media_admin_page.h"
#include "internal/web/test_support.h"
#include "web/auth/context.h"
#include "web/websec/csrf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tavermoss::web::mediapages {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// One background context for store calls made outside a request.
const base::Context kCtx = base::Context::Background();

// The same boundary separates the parts built by multipart and is announced in upload's
// Content-Type header.
constexpr std::string_view kBoundary = "----formboundary7MA4YWxk";
// The same session string is the cookie value sent by serve and the input to csrf(), so the tokens
// made here match the handler's.
const std::string kSession(43, 's');

// A 1×1 PNG and a 1×1 GIF, as a client would upload them.
std::string pngBytes() {
  return *base::encoding::DecodeBase64Std(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");
}
// In the tests this GIF is stored as image/png with width 1.
std::string gifBytes() {
  return *base::encoding::DecodeBase64Std("R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7");
}

// A small PDF that passes the structural check: header, a cross-reference table with its
// trailer, and startxref pointing at it.
std::string pdfBytes() {
  // A header and one object; the cross-reference section starts right after them, so its offset is
  // the document's length at this point.
  std::string doc = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\n";
  const std::size_t xref = doc.size();
  // startxref gets that offset in decimal, which is what lets the structural check find the table.
  doc += "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return doc;
}

// One form field; an empty filename makes it a plain field rather than a file part.
struct part {
  std::string name;
  std::string filename;  // empty: a plain field
  std::string data;
};

// Builds the body by hand: each part opens with "--" and the boundary, and the body ends with the
// closing delimiter "--boundary--".
std::string multipart(const std::vector<part>& parts) {
  std::string out;
  for (const part& p : parts) {
    out += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    // Every file part declares application/octet-stream, yet the tests find image/png and
    // application/pdf stored, so the stored type does not come from this header.
    if (!p.filename.empty()) out += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    out += "\r\n\r\n" + p.data + "\r\n";
  }
  return out + "--" + std::string(kBoundary) + "--\r\n";
}

// Status, headers as sent and body, taken from the recorder.
struct Response {
  int status = 0;
  http::Header header;
  std::string body;
};

// Open descriptors of this process whose target lies in dir (temporary files show there,
// with " (deleted)" once unlinked).
int openFilesIn(const fs::path& dir) {
  // Reads the Linux /proc/self/fd links and counts those whose target starts with dir; the
  // comparison is a plain string prefix.
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(entry.path(), ec);
    // A link that cannot be read, such as a descriptor closed during the walk, is skipped rather
    // than counted.
    if (!ec && target.string().starts_with(dir.string())) ++n;
  }
  return n;
}

class MediaPagesTest : public ::testing::Test {
 protected:
  // example.com is both the allowed host and the public origin, so the Origin header sent by
  // upload is same-origin.
  void SetUp() override {
    cfg_ = platform::testing::TestConfig(dir_);
    cfg_.AllowedHosts = {"example.com"};
    cfg_.PublicOrigin = "https://example.com";
    platform::testing::MigrateWithHome(cfg_);
    {
      platform::testing::Database db(cfg_.DatabasePath);
      // Two members: the author role holds media.manage and customer-support does not, as the
      // guard cases show with 200 and 403.
      for (const auto& [user, role] : std::vector<std::pair<std::string, std::string>>{
               {"user_author_01", "author"}, {"user_support_01", "customer-support"}}) {
        db.insertUser(user);
        db.insertMember(cfg_.HomeOrganizationID, user, role);
      }
    }
    // The platform opens only after the users exist in the database.
    auto state = platform::Open(kCtx, cfg_);
    ASSERT_TRUE(state) << state.error().Message();
    state_ = std::move(*state);
    // TMPDIR points inside the test directory, so the parser's temporary files land where
    // openFilesIn and fs::is_empty can see them.
    tmp_ = dir_ / "uploads";
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    // Logs go to a string sink so tests can search them, such as for the size-mismatch error.
    logs_ = std::make_shared<base::log::StringSink>();
    files_ = testing::fixtureFiles();
    Options o;
    o.AllowedHosts = {"example.com"};
    o.Logger = base::log::Logger(logs_);
    // The handler and the direct store calls share one platform state.
    o.Platform = state_.get();
    o.PublicOrigin = "https://example.com";
    o.Files = files_;
    auto h = Handler::New(std::move(o));
    ASSERT_TRUE(h) << h.error().Message();
    handler_ = std::move(*h);
  }
  void TearDown() override {
    // The handler holds a raw pointer to the state, so it is released before the state closes.
    handler_.reset();
    if (state_) (void)state_->Close();
    ::unsetenv("TMPDIR");
  }

  // A request as the session middleware hands it on: for a user, with the principal in
  // its context and (unless cookie is false) the session cookie.
  Response serve(std::string_view method, std::string_view target, std::string body = {},
                 const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& user = {},
                 bool cookie = true) {
    // An empty user makes an anonymous request; otherwise the principal goes into the context the
    // way the session middleware would put it.
    auto r = http::Request::New(method, target, std::move(body));
    EXPECT_TRUE(r);
    for (const auto& [k, v] : headers) r->Header().Add(k, v);
    if (!user.empty()) {
      auth::Principal p;
      p.User.ID = user;
      p.User.Status = "active";
      r->SetContext(auth::WithPrincipal(r->Context(), p));
      // The cookie is separate, so a principal without it can be tried; the guard answers 404
      // then.
      if (cookie) r->Header().Add("Cookie", "__Host-ferrolin-session=" + kSession);
    }
    http::ResponseRecorder rec;
    handler_->ServeHTTP(rec, *r);
    return {rec.Code(), rec.SentHeader(), rec.Body()};
  }

  // The token the form would carry for the author's session.
  std::string csrf() { return *websec::CSRFToken(kSession, "media-upload"); }

  // A browser's upload of the given parts by the author.
  Response upload(const std::vector<part>& parts, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    // The headers of a same-origin multipart POST from a browser.
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Origin", "https://example.com"}, {"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}};
    // An extra header replaces a default with the exact same name or is appended, so a case can
    // swap Origin or Content-Type.
    for (auto& h : extra) {
      bool replaced = false;
      for (auto& [k, v] : headers) {
        if (k == h.first) {
          v = h.second;
          replaced = true;
        }
      }
      if (!replaced) headers.push_back(h);
    }
    // Uploads always come from the author.
    return serve("POST", "/admin/media/", multipart(parts), headers, "user_author_01");
  }
  Response uploadFile(std::string name, std::string data) {
    return upload({{"csrf_token", "", csrf()}, {"media", std::move(name), std::move(data)}});
  }

  // Reads the registry directly, up to the same 200 rows the page lists.
  std::vector<persistence::MediaObject> listed() { return *state_->AppStore->ListMedia(kCtx, 200); }
  std::int64_t auditCount(std::string_view key) {
    platform::testing::Database db(cfg_.DatabasePath);
    // Counts the upload audit rows for a key; -1 when the query fails, which no real count can
    // equal.
    auto row = db.one<std::int64_t>(
        "SELECT COUNT(*) FROM ferrolin_audit_events WHERE action='media.upload' AND "
        "resource_id=?",
        key);
    return row ? *row : -1;
  }

  // Publishes a news item whose body refers to key; returns its ID.
  std::string publishReferring(const std::string& key, const std::string& slug) {
    persistence::ContentRevision r;
    r.ContentID = "content_" + slug;
    r.Kind = "news";
    r.Slug = slug;
    r.Title = "With media";
    r.Summary = "Summary";
    r.Markdown = "![x](/media/" + key + ")\n";
    r.MetadataJSON = R"({"schema":"ferrolin.news.v1"})";
    // The revision names the key in MediaKeys as well as in its Markdown.
    r.MediaKeys = {key};
    r.AuthorUserID = "user_author_01";
    r.CreatedAt = std::chrono::sys_seconds(std::chrono::seconds(1767225600));
    const persistence::AuditEvent audit{"audit_" + slug + "_000001",
                                        cfg_.HomeOrganizationID,
                                        "user_author_01",
                                        "content.create",
                                        "content",
                                        r.ContentID,
                                        "created",
                                        r.CreatedAt};
    // Only a draft is created; the tests show it does not make the object public until a
    // transition to "published".
    auto created = state_->AppStore->CreateContentDraft(kCtx, r, audit);
    EXPECT_TRUE(created) << created.error().Message();
    return r.ContentID;
  }
  void transition(const std::string& id, std::int64_t expected, std::string_view state) {
    // Times and audit IDs are built from expected, so the two transitions in one test do not
    // collide.
    const base::Time at = std::chrono::sys_seconds(std::chrono::seconds(1767229200 + expected));
    const persistence::AuditEvent audit{"audit_" + id + "_" + std::to_string(expected) + "_t",
                                        cfg_.HomeOrganizationID,
                                        "user_author_01",
                                        "content.transition",
                                        "content",
                                        id,
                                        "moved",
                                        at};
    auto done = state_->AppStore->TransitionContent(kCtx, id, expected, state, "user_author_01", at, audit);
    ASSERT_TRUE(done) << done.error().Message();
  }

  // Declared first, so it is destroyed last, after the handler and the state that use files inside
  // it.
  platform::testing::TempDir dir_;
  config::Config cfg_;
  std::unique_ptr<platform::State> state_;
  fs::path tmp_;
  std::shared_ptr<base::log::StringSink> logs_;
  std::vector<base::embed::File> files_;
  std::unique_ptr<Handler> handler_;
};

// ---- the page's guard ----

TEST_F(MediaPagesTest, ThePageIsForSignedInHoldersOfMediaManageOnly) {
  // Each row is one request to the page with no body.
  struct Case {
    std::string name, method, user;
    bool cookie;
    int status;
    std::string location, body;
  } cases[] = {
      {"anonymous GET", "GET", "", true, 302, "/login/", ""},
      {"anonymous POST", "POST", "", true, 302, "/login/", ""},
      {"principal without the session cookie", "GET", "user_author_01", false, 404, "", ""},
      {"member without media.manage", "GET", "user_support_01", true, 403, "", "forbidden\n"},
      {"member without media.manage, POST", "POST", "user_support_01", true, 403, "", "forbidden\n"},
      {"holder, other method", "PUT", "user_author_01", true, 405, "", "method not allowed\n"},
  };
  // Location is compared even when expected empty, so an answer that is not a redirect must not
  // carry one.
  for (const Case& c : cases) {
    const Response res = serve(c.method, "/admin/media/", {}, {}, c.user, c.cookie);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.header.Get("Location"), c.location) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body) << c.name;
    }
    if (c.status == 405) {
      EXPECT_EQ(res.header.Get("Allow"), "GET, HEAD, POST") << c.name;
    }
  }
  // Without the trailing slash the path redirects to the slash form, keeping the query string.
  EXPECT_EQ(serve("GET", "/admin/media?x=1").header.Get("Location"), "/admin/media/?x=1");
}

TEST_F(MediaPagesTest, TheEmptyPageCarriesTheFormAndItsToken) {
  const Response res = serve("GET", "/admin/media/", {}, {}, "user_author_01");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header.Get("Cache-Control"), "private, no-store");
  EXPECT_EQ(res.header.Get("X-Robots-Tag"), "noindex, nofollow");
  EXPECT_EQ(res.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(res.body, HasSubstr("name=\"csrf_token\" value=\"" + csrf() + "\""));
  EXPECT_THAT(res.body, HasSubstr("enctype=\"multipart/form-data\""));
  EXPECT_THAT(res.body, HasSubstr("<h2>No media yet</h2>"));
  EXPECT_THAT(res.body, Not(HasSubstr("<script")));
  // HEAD gives the same status with an empty body.
  const Response head = serve("HEAD", "/admin/media/", {}, {}, "user_author_01");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

// ---- uploads ----

TEST_F(MediaPagesTest, RefusedUploadsReRenderThePageAndStoreNothing) {
  // The sentences are written out literally, so any change of wording in the page shows up here.
  const std::string notAccepted = "The upload request was not accepted. Reload and try again.";
  const std::string tooLarge = "The upload exceeded its bounded request size.";
  const std::string refused = "Only bounded JPEG, PNG, GIF, or PDF files are accepted.";
  // Header cases replace defaults through upload. A missing boundary fails in the parser (413). A
  // body above 11 MiB breaks the body cap (413). 10 MiB plus 4096 bytes passes the cap, spills
  // past the 10 MiB kept in memory to a temporary file, and is then refused by Prepare (422), as
  // are the SVG and the name "dir/  ".
  struct Case {
    std::string name;
    std::vector<part> parts;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string sentence;
  } cases[] = {
      {"foreign origin",
       {{"csrf_token", "", csrf()}, {"media", "a.png", pngBytes()}},
       {{"Origin", "https://elsewhere.example"}},
       400,
       notAccepted},
      {"urlencoded body",
       {{"csrf_token", "", csrf()}},
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       400,
       notAccepted},
      {"bad token", {{"csrf_token", "", "forged"}, {"media", "a.png", pngBytes()}}, {}, 400, notAccepted},
      {"token of another purpose",
       {{"csrf_token", "", *websec::CSRFToken(kSession, "content-save")}, {"media", "a.png", pngBytes()}},
       {},
       400,
       notAccepted},
      {"no file", {{"csrf_token", "", csrf()}, {"media", "", "not a file"}}, {}, 400, notAccepted},
      {"two files",
       {{"csrf_token", "", csrf()}, {"media", "a.png", pngBytes()}, {"media", "b.png", pngBytes()}},
       {},
       400,
       notAccepted},
      {"boundary missing",
       {{"csrf_token", "", csrf()}, {"media", "a.png", pngBytes()}},
       {{"Content-Type", "multipart/form-data"}},
       413,
       tooLarge},
      {"over 11 MiB",
       {{"csrf_token", "", csrf()}, {"media", "big.png", std::string(11 << 20, 'x')}},
       {},
       413,
       tooLarge},
      // Kept on disk past the 10 MiB in memory, then refused by its size.
      {"over the upload limit",
       {{"csrf_token", "", csrf()}, {"media", "big.png", std::string((10 << 20) + 4096, 'x')}},
       {},
       422,
       refused},
      {"not an accepted format",
       {{"csrf_token", "", csrf()}, {"media", "a.svg", "<svg xmlns='x'/>"}},
       {},
       422,
       refused},
      {"no usable name", {{"csrf_token", "", csrf()}, {"media", "dir/  ", pngBytes()}}, {}, 422, refused},
  };
  // Besides the status and sentence, every case checks that nothing was registered, no descriptor
  // into the temporary directory stays open and the directory is empty, so temporary files vanish
  // on every refusal path.
  for (const Case& c : cases) {
    const Response res = upload(c.parts, c.headers);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_THAT(res.body, HasSubstr("<p class=\"form-error\" role=\"alert\">" + c.sentence + "</p>")) << c.name;
    EXPECT_THAT(res.body, HasSubstr("<form class=\"account-form\"")) << c.name;
    EXPECT_EQ(res.header.Get("Cache-Control"), "private, no-store") << c.name;
    EXPECT_TRUE(listed().empty()) << c.name;
    EXPECT_EQ(openFilesIn(tmp_), 0) << c.name;
    EXPECT_TRUE(fs::is_empty(tmp_)) << c.name;
  }
  // Nothing reached the media directory either.
  for (const auto& entry : fs::recursive_directory_iterator(cfg_.MediaPath)) {
    // Directories may exist; regular files may not.
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  }
}

TEST_F(MediaPagesTest, TheSameImageTwiceIsOneObjectWithTwoAuditEvents) {
  // A Windows-style path is kept verbatim as the name, as the later check on OriginalName shows.
  const Response first = uploadFile("C:\\photos\\red dot.png", pngBytes());
  ASSERT_EQ(first.status, 303) << first.body;
  EXPECT_EQ(first.header.Get("Location"), "/admin/media/");
  EXPECT_EQ(first.header.Get("Cache-Control"), "no-store");
  // The same bytes again under another name.
  const Response second = uploadFile("again.png", pngBytes());
  ASSERT_EQ(second.status, 303) << second.body;

  const auto objects = listed();
  ASSERT_EQ(objects.size(), 1u);
  const persistence::MediaObject& o = objects[0];
  EXPECT_EQ(o.Kind, "image");
  EXPECT_EQ(o.MediaType, "image/png");
  EXPECT_EQ(o.OriginalName, "C:\\photos\\red dot.png");  // the first upload's name stays
  EXPECT_EQ(o.CreatedByUserID, "user_author_01");
  EXPECT_EQ(o.Width, 1);
  EXPECT_EQ(o.Height, 1);
  EXPECT_TRUE(media::ValidKey(o.Key));
  // Files live under MediaPath in a directory named by the key's first two characters, and their
  // size equals the registered one.
  EXPECT_EQ(fs::file_size(fs::path(cfg_.MediaPath) / o.Key.substr(0, 2) / o.Key), static_cast<std::uintmax_t>(o.Size));
  // One audit event for each upload, though only one object exists.
  EXPECT_EQ(auditCount(o.Key), 2);
  EXPECT_EQ(openFilesIn(tmp_), 0);

  const Response page = serve("GET", "/admin/media/", {}, {}, "user_author_01");
  EXPECT_THAT(page.body, HasSubstr("<img src=\"/media/" + o.Key + "\" alt=\"\" loading=\"lazy\" width=\"320\">"));
  EXPECT_THAT(page.body, HasSubstr("<code>![C:\\photos\\red dot.png](/media/" + o.Key + ")</code>"));
  EXPECT_THAT(page.body, HasSubstr("1 \xC3\x97 1"));
  // The listing shows the reference count, 0 for a fresh upload.
  EXPECT_THAT(page.body, HasSubstr(" \xC2\xB7 0 immutable revision references."));
}

TEST_F(MediaPagesTest, APDFIsStoredAsIsAndAGIFBecomesAPNG) {
  // The PDF keeps its bytes: its registered size equals the fixture's length.
  ASSERT_EQ(uploadFile("report.pdf", pdfBytes()).status, 303);
  ASSERT_EQ(uploadFile("dot.gif", gifBytes()).status, 303);
  const auto objects = listed();
  ASSERT_EQ(objects.size(), 2u);
  // Objects are matched by name, so their listed order does not matter.
  for (const auto& o : objects) {
    if (o.OriginalName == "report.pdf") {
      EXPECT_EQ(o.Kind, "attachment");
      EXPECT_EQ(o.MediaType, "application/pdf");
      EXPECT_EQ(o.Size, static_cast<std::int64_t>(pdfBytes().size()));
    } else {
      EXPECT_EQ(o.MediaType, "image/png");
      EXPECT_EQ(o.Width, 1);
    }
  }
  const Response page = serve("GET", "/admin/media/", {}, {}, "user_author_01");
  // An attachment's Markdown is a plain link, without the leading "!".
  EXPECT_THAT(page.body, HasSubstr("<code>[report.pdf](/media/"));
}

// ---- serving ----

class MediaObjectTest : public MediaPagesTest {
 protected:
  // Every serving test starts with one image and one PDF whose name has a space and a non-ASCII
  // letter.
  void SetUp() override {
    MediaPagesTest::SetUp();
    ASSERT_EQ(uploadFile("dot.png", pngBytes()).status, 303);
    ASSERT_EQ(uploadFile("Bericht März.pdf", pdfBytes()).status, 303);
    // Each listed object is copied into image_ or pdf_ according to its kind.
    for (const auto& o : listed()) (o.Kind == "image" ? image_ : pdf_) = o;
  }
  Response get(std::string_view key, const std::string& user = {},
               const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string_view method = "GET") {
    return serve(method, "/media/" + std::string(key), {}, headers, user);
  }
  persistence::MediaObject image_, pdf_;
};

TEST_F(MediaObjectTest, ANonPublicObjectIsFoundOnlyByHoldersOfMediaManage) {
  // Anonymous and non-holding callers both get 404, the same as for an unknown key.
  EXPECT_EQ(get(image_.Key).status, 404);
  EXPECT_EQ(get(image_.Key, "user_support_01").status, 404);
  const Response staff = get(image_.Key, "user_author_01");
  ASSERT_EQ(staff.status, 200);
  EXPECT_EQ(staff.header.Get("Cache-Control"), "private, no-store");
  // The body equals the stored file byte for byte.
  EXPECT_EQ(
      staff.body, *[&] {
        std::ifstream in(fs::path(cfg_.MediaPath) / image_.Key.substr(0, 2) / image_.Key, std::ios::binary);
        return std::make_optional(std::string(std::istreambuf_iterator<char>(in), {}));
      }());
}

TEST_F(MediaObjectTest, APublishedReferenceMakesAnObjectPublicAndImmutable) {
  // While the content is still a draft, the object stays hidden.
  const std::string id = publishReferring(image_.Key, "with-media");
  EXPECT_EQ(get(image_.Key).status, 404);  // a draft does not publish it
  transition(id, 1, "published");
  const Response res = get(image_.Key);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header.Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(res.header.Get("Content-Type"), "image/png");
  EXPECT_EQ(res.header.Get("Content-Length"), std::to_string(image_.Size));
  EXPECT_EQ(res.header.Get("ETag"), "\"" + image_.Key + "\"");
  // Last-Modified is the object's CreatedAt in HTTP date form.
  EXPECT_EQ(res.header.Get("Last-Modified"),
            http::FormatHTTPTime(std::chrono::time_point_cast<std::chrono::system_clock::duration>(image_.CreatedAt)));
  EXPECT_FALSE(res.header.Has("Content-Disposition"));
  EXPECT_EQ(static_cast<std::int64_t>(res.body.size()), image_.Size);
  // The same answer for a member without the capability: it does not depend on who asks.
  EXPECT_EQ(get(image_.Key, "user_support_01").header.Get("Cache-Control"), "public, max-age=31536000, immutable");

  // After archiving, the object is hidden again.
  transition(id, 2, "archived");
  EXPECT_EQ(get(image_.Key).status, 404);
}

TEST_F(MediaObjectTest, ConditionalAndHeadRequests) {
  const std::string etag = "\"" + image_.Key + "\"";
  struct Case {
    std::string method, ifNoneMatch;
    int status;
    bool body;
  } cases[] = {
      {"GET", etag, 304, false}, {"GET", "W/" + etag, 200, true}, {"GET", etag + ", \"other\"", 200, true},
      {"GET", "*", 200, true},   {"HEAD", "", 200, false},        {"HEAD", etag, 304, false},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.ifNoneMatch.empty()) headers.emplace_back("If-None-Match", c.ifNoneMatch);
    const Response res = get(image_.Key, "user_author_01", headers, c.method);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.ifNoneMatch;
    EXPECT_EQ(res.body.empty(), !c.body) << c.method << " " << c.ifNoneMatch;
    EXPECT_EQ(res.header.Get("ETag"), etag) << c.method << " " << c.ifNoneMatch;
    // The object is not public, so even a 304 says private, no-store.
    EXPECT_EQ(res.header.Get("Cache-Control"), "private, no-store") << c.method << " " << c.ifNoneMatch;
  }
  // HEAD still reports the full object's length.
  EXPECT_EQ(get(image_.Key, "user_author_01", {}, "HEAD").header.Get("Content-Length"), std::to_string(image_.Size));
}

TEST_F(MediaObjectTest, APDFIsADownloadNamingTheUploadedFile) {
  const Response res = get(pdf_.Key, "user_author_01");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header.Get("Content-Type"), "application/pdf");
  // The space and the non-ASCII letter force the filename* form, with the space as %20.
  EXPECT_EQ(res.header.Get("Content-Disposition"), "attachment; filename*=utf-8''Bericht%20M%C3%A4rz.pdf");
  EXPECT_EQ(res.body, pdfBytes());
}

TEST_F(MediaObjectTest, BadKeysAndMissingObjectsAreNotFound) {
  // Each target fails in its own way: an upper-case first character, an extra path segment, a key
  // one character short, and 64 zeros, which is never registered here.
  std::string upper = image_.Key;
  upper[0] = 'A';
  for (const std::string& target :
       std::vector<std::string>{"/media/", "/media/" + upper, "/media/" + image_.Key + "/extra",
                                "/media/" + image_.Key.substr(1), "/media/" + std::string(64, '0')}) {
    const Response res = serve("GET", target, {}, {}, "user_author_01");
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_THAT(res.body, HasSubstr("<h1 id=\"not-found-heading\">")) << target;
  }
  // "/media" itself is no object address.
  EXPECT_THAT(serve("GET", "/media").body, HasSubstr("not-found-heading"));
  // A registered object whose file is gone is not found; one whose file changed size is a
  // fault of the server.
  const fs::path file = fs::path(cfg_.MediaPath) / image_.Key.substr(0, 2) / image_.Key;
  // One appended byte makes the file disagree with the registry, so the answer is 500 and the
  // error is logged.
  std::ofstream(file, std::ios::app) << "x";
  EXPECT_EQ(get(image_.Key, "user_author_01").status, 500);
  EXPECT_THAT(logs_->Contents(), HasSubstr("web: media object size does not match registered metadata"));
  fs::remove(file);
  // With the file removed, the registered object is not found.
  EXPECT_EQ(get(image_.Key, "user_author_01").status, 404);
}

// ---- formatting ----

TEST(HumanMediaSize, UnitsAndTenths) {
  // 1075/1024 is about 1.0498, giving 1.0, and 1076 gives 1.1. 1048575 stays in KiB as 1024.0.
  // 1280 is exactly 1.25 KiB and is expected as 1.2, so an exact half goes to the even tenth.
  struct Case {
    std::int64_t n;
    std::string want;
  } cases[] = {
      {0, "0 B"},           {512, "512 B"},    {1023, "1023 B"},        {1024, "1.0 KiB"},    {1536, "1.5 KiB"},
      {1075, "1.0 KiB"},    {1076, "1.1 KiB"}, {1048575, "1024.0 KiB"}, {1048576, "1.0 MiB"}, {10485760, "10.0 MiB"},
      {1572864, "1.5 MiB"}, {1280, "1.2 KiB"}, {1331, "1.3 KiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(humanMediaSize(c.n), c.want) << c.n;
}

// One case for the token form, two for quoted strings with escapes, and three for filename*: a
// non-ASCII name, a tab and DEL.
TEST(AttachmentDisposition, QuotesOrEncodesAsTheNameNeeds) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"report.pdf", "attachment; filename=report.pdf"},
      {"annual report.pdf", "attachment; filename=\"annual report.pdf\""},
      {"a\"b\\c.pdf", "attachment; filename=\"a\\\"b\\\\c.pdf\""},
      {"caf\xC3\xA9.pdf", "attachment; filename*=utf-8''caf%C3%A9.pdf"},
      {"tab\there.pdf", "attachment; filename*=utf-8''tab%09here.pdf"},
      {"x\x7f.pdf", "attachment; filename*=utf-8''x%7F.pdf"},
  };
  for (const Case& c : cases) EXPECT_EQ(attachmentDisposition(c.name), c.want) << c.name;
}

TEST_F(MediaPagesTest, TheListShowsDimensionsWithTheMultiplicationSignAndEscapesNames) {
  const base::Time at = std::chrono::sys_seconds(std::chrono::seconds(1767268800));  // 2026-01-01 12:00 UTC
  // Fields in declaration order: key, kind, media type, a name holding HTML specials, creator,
  // size 1536, no references, 640 by 480, and the time.
  const persistence::MediaObject o{
      std::string(64, 'a'), "image", "image/jpeg", "<b>&.jpg", "user_author_01", 1536, 0, 640, 480, at};
  const persistence::AuditEvent audit{"audit_listing_000001",
                                      cfg_.HomeOrganizationID,
                                      "user_author_01",
                                      "media.upload",
                                      "media",
                                      o.Key,
                                      "Bounded media object uploaded",
                                      at};
  ASSERT_TRUE(state_->AppStore->RegisterMedia(kCtx, o, audit));
  const Response page = serve("GET", "/admin/media/", {}, {}, "user_author_01");
  EXPECT_THAT(page.body, HasSubstr("1.5 KiB \xC2\xB7 640 \xC3\x97 480 \xC2\xB7 uploaded 2026-01-01 12:00 UTC"));
  // The name is HTML-escaped in the listing, and its raw form appears nowhere in the page.
  EXPECT_THAT(page.body, HasSubstr("<h2>&lt;b&gt;&amp;.jpg</h2>"));
  EXPECT_THAT(page.body, Not(HasSubstr("<b>&")));
}

}  // namespace
}  // namespace tavermoss::web::mediapages
