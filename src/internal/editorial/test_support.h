// What the package's tests share: a migrated store on a temporary file, a clock and a random
// source they control, two registered media objects, the pages "rendered at start-up", and
// ways to read the file behind the store's back.
#pragma once

#include "internal/editorial/editorial.h"

#include "internal/content/metadata.h"
#include "internal/persistence/test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tavermoss::editorial::testing {

using persistence::testing::kCtx;

inline const std::string kImageKey(64, 'a');
inline const std::string kPDFKey(64, 'b');
inline constexpr std::string_view kOrganization = "org_home_0001";
inline constexpr std::string_view kAuthor = "user_author_01";

// The fixed pages of these tests: one news page and one project page.
inline bool fixedPage(std::string_view path) { return path == "/news/fixed-news/" || path == "/projects/fixed-tool/"; }

inline std::string newsMetadata() { return *content::NewNewsMetadata({})->Encode(); }

// A news draft that every rule accepts.
inline Draft newsDraft(std::string slug) {
  return Draft{.Kind = "news",
               .Slug = std::move(slug),
               .Title = "Harbour news",
               .Summary = "The harbour opens.",
               .Markdown = "The harbour opens at dawn.\n",
               .MetadataJSON = newsMetadata(),
               .Revision = 0};
}

class EditorialTest : public persistence::testing::StoreTest {
 protected:
  void SetUp() override {
    store_.emplace(OpenMigrated());
    registerMedia(kImageKey, "image", "image/png");
    registerMedia(kPDFKey, "attachment", "application/pdf");
  }

  Stores stores() { return Stores{.App = *store_, .FixedPage = &fixedPage}; }
  static Actor actor(std::string keyID = "") {
    return Actor{
        .UserID = std::string(kAuthor), .OrganizationID = std::string(kOrganization), .EditingKeyID = std::move(keyID)};
  }

  // Creates a draft that must be accepted and returns its identifier.
  std::string create(Draft draft) {
    auto id = CreateDraft(stores(), kCtx, actor(), std::move(draft), clock_, random_);
    EXPECT_TRUE(id) << id.error().Message();
    return id ? *id : std::string();
  }

  std::int64_t count(const std::string& sql) {
    auto conn = persistence::testing::RawConn(Path());
    auto n = conn.QueryRow<std::int64_t>(sql);
    EXPECT_TRUE(n) << sql;
    return n ? **n : -1;
  }

  // Every row of the file, to prove a refused change wrote nothing.
  std::string dump() {
    auto conn = persistence::testing::RawConn(Path());
    return persistence::testing::Dump(conn);
  }

  void exec(const std::string& sql) {
    auto conn = persistence::testing::RawConn(Path());
    persistence::testing::ExecAll(conn, {sql});
  }

  // The audit rows of an item, oldest first: action, actor, organization, summary, time.
  using AuditRow = std::tuple<std::string, std::string, std::string, std::string, std::int64_t>;
  std::vector<AuditRow> audits(const std::string& id) {
    auto conn = persistence::testing::RawConn(Path());
    auto rows = conn.Query<std::string, std::string, std::string, std::string, std::int64_t>(
        "SELECT action, actor_user_id, organization_id, summary, created_at FROM ferrolin_audit_events "
        "WHERE resource_type = 'content' AND resource_id = ? ORDER BY created_at, rowid",
        id);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<AuditRow>{};
  }

  void registerMedia(const std::string& key, std::string kind, std::string type) {
    const bool isImage = kind == "image";
    persistence::MediaObject m{.Key = key,
                               .Kind = std::move(kind),
                               .MediaType = std::move(type),
                               .OriginalName = "file",
                               .CreatedByUserID = std::string(kAuthor),
                               .Size = 10,
                               .ReferenceCount = 0,
                               // Only images have a size in pixels.
                               .Width = isImage ? 1 : 0,
                               .Height = isImage ? 1 : 0,
                               .CreatedAt = clock_.Now()};
    auto done =
        store_->RegisterMedia(kCtx, m,
                              {"audit_media_" + key.substr(0, 8), std::string(kOrganization), std::string(kAuthor),
                               "media.upload", "media", key, "Media uploaded", clock_.Now()});
    ASSERT_TRUE(done) << done.error().Message();
  }

  std::optional<persistence::Store> store_;
  base::FakeClock clock_;
  base::SeededRandom random_{7};
};

}  // namespace tavermoss::editorial::testing
