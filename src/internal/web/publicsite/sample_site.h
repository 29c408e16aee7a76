// A published site of realistic shape for the page-bytes test and the load benchmark: news,
// writing mirrors and projects with Markdown bodies of 2 to 20 KB (headings, lists, code,
// quotes, links, text that needs escaping), metadata that exercises every fallback, and all
// six policies with several published revisions each. Everything is deterministic, so the
// same count always gives the same bytes.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/timefmt/timefmt.h"
#include "internal/content/kinds.h"
#include "internal/content/metadata.h"
#include "internal/content/sample_bodies.h"
#include "internal/persistence/store.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::web::publicsite::sample {

using content::sample::Markdown;
using content::sample::MarkdownSize;

// Zero-pads to at least two digits and never truncates: 7 gives "07" and 123 gives "123". Seed and
// StoreBackedPaths both build ids and slugs with it, so their addresses agree.
inline std::string TwoDigits(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

// Seeds a migrated, empty store: count news, writing and project items each, all six
// policies with revisions published revisions each (numbers 2, 4, 6, ...). Publication
// times step back from 2026-09-20 by 17 hours per item.
class Seeder {
 public:
  explicit Seeder(persistence::Store& store) : store_(store) {}

  // Each index i publishes one news, one writing and one project item. The policies follow. Any
  // failing store call returns its error at once through TM_TRY.
  base::Result<void> Seed(int count, int revisions) {
    const base::Time start = *base::timefmt::ParseRFC3339("2026-09-20T09:30:00Z");
    // Item i is dated 17·i hours before start; i = 2 gives 34 hours. Writing is shifted back a
    // further 5 hours and project a further 9. Both shifts are under 17, so item i's project is
    // still newer than item i+1's news.
    auto when = [&](int i) { return start - std::chrono::hours(17 * i); };
    for (int i = 0; i < count; ++i) {
      const std::string id = TwoDigits(i);
      content::NewsMetadata news;
      news.Schema = "ferrolin.news.v1";
      // The moduli spread the optional fields over different items so that the fallbacks get
      // exercised. Topics go on 0, 3, 6, …; headline and deck on 1, 5, 9, …; the social
      // description on 2, 7, 12, ….
      if (i % 3 == 0) news.Topics = {"release-engineering", "operations"};
      if (i % 4 == 1) {
        news.Headline = "Headline of field note " + id;
        news.Deck = "The deck of field note " + id + ", with <angle> & \"quoted\" words.";
      }
      if (i % 5 == 2) news.SocialDescription = "Shared description of note " + id;
      TM_TRY(publish("news", "content_news_" + id, "field-note-" + id, "Field note " + id + " — a release diary",
                     TM_TRY(news.Encode()), Markdown(i, MarkdownSize(i)), when(i)));

      content::WritingMetadata writing =
          TM_TRY(content::NewWritingMetadata("https://blog.example.net/essays/essay-" + id + "/", "A. Writer"));
      if (i % 2 == 0) writing.MirrorNote = "Mirrored with the author's permission.";
      if (i % 3 == 1) writing.Deck = "An essay on boring releases, part " + id + ".";
      TM_TRY(publish("writing", "content_writing_" + id, "essay-" + id, "Essay " + id + ": on small tools",
                     TM_TRY(writing.Encode()), Markdown(i + 1, MarkdownSize(i + 3)), when(i) - std::chrono::hours(5)));

      // The accent cycles through indexes 0 to 7 of kProjectAccents; i = 9 takes index 1.
      const std::string_view accent = content::kProjectAccents[static_cast<std::size_t>(i) % 8];
      content::ProjectMetadata project =
          TM_TRY(content::NewProjectMetadata("Maintained · release " + id, "A workshop tool", accent, "Boundaries"));
      if (i % 2 == 1) project.CardName = "Workshop " + id;
      if (i % 3 == 0) project.CardStatus = "Stable";
      // Facts are left out when i % 4 == 3 and actions when i % 4 == 2. So item 2 has facts
      // without actions, item 3 has actions without facts, and items 0 and 1 have both.
      if (i % 4 != 3) project.Facts = {{"Language", "C++23"}, {"Licence", "MIT & Apache-2.0"}};
      if (i % 4 != 2) {
        project.Actions = {{"Source", "https://code.ferrolin.dev/ferrolin/workshop-" + id + "/", true},
                           {"Documentation", "/projects/workshop-" + id + "/", false}};
      }
      TM_TRY(publish("project", "content_project_" + id, "workshop-" + id, "Workshop " + id, TM_TRY(project.Encode()),
                     Markdown(i + 2, MarkdownSize(i + 5)), when(i) - std::chrono::hours(9)));
    }
    // The slug comes from content::PolicySlug rather than from these names. StoreBackedPaths
    // hard-codes "refunds" and "subscriptions" for two of them, so the two lists must stay in
    // step.
    static constexpr std::array<std::string_view, 6> kPolicies = {"terms",    "refund",       "privacy",
                                                                  "shipping", "cancellation", "subscription"};
    for (std::size_t p = 0; p < kPolicies.size(); ++p) {
      const std::string id = "content_policy_" + std::string(kPolicies[p]);
      const std::string slug(content::PolicySlug(kPolicies[p]));
      // The policy metadata is encoded once and reused for every revision of that policy.
      const std::string meta = TM_TRY(TM_TRY(content::NewPolicyMetadata(kPolicies[p])).Encode());
      // Policy p is published at when(p), the same time as news item p.
      const int n = static_cast<int>(p);
      TM_TRY(publish("policy", id, slug, "Policy: " + slug, meta, Markdown(n, MarkdownSize(n)), when(n)));
      // The number passed to the store is the one the content is expected to carry. With revisions
      // = 3, publish leaves 2, r = 1 revises 2 into 3 and publishes 3 as 4, and r = 2 yields 6.
      // Revisions of 0 or 1 still publish one revision, numbered 2.
      for (int r = 1; r < revisions; ++r) {
        const std::int64_t current = 2 * r;
        TM_TRY(store_.ReviseContent(ctx_, id, current,
                                    revision("policy", id, slug, "Policy: " + slug + " (" + std::to_string(r) + ")",
                                             meta, Markdown(n + r, MarkdownSize(n + r))),
                                    audit(id)));
        // Each later revision is published 24·r hours after the first, so a policy's revisions are
        // dated in order.
        TM_TRY(store_.TransitionContent(ctx_, id, current + 1, "published", "user-publisher-01",
                                        when(n) + std::chrono::hours(24 * r), audit(id)));
      }
    }
    return base::Ok();
  }

 private:
  // CreatedAt and the author are the same for every revision. The summary is derived from the
  // title alone.
  persistence::ContentRevision revision(const std::string& kind, const std::string& id, const std::string& slug,
                                        const std::string& title, const std::string& meta, std::string markdown) {
    persistence::ContentRevision r;
    r.ContentID = id;
    r.Kind = kind;
    r.Slug = slug;
    r.Title = title;
    r.Summary = "Summary of " + title + ": what changed, why, and what it costs.";
    r.Markdown = std::move(markdown);
    r.MetadataJSON = meta;
    r.AuthorUserID = "user-author-01";
    r.CreatedAt = *base::timefmt::ParseRFC3339("2026-01-01T00:00:00Z");
    return r;
  }

  // Ids count up from "audit-sample-100001", and each publish uses two. The counter belongs to
  // this Seeder, so a second Seeder on the same store would start again at 100001.
  persistence::AuditEvent audit(const std::string& id) {
    return {"audit-sample-" + std::to_string(100000 + ++audits_),
            "org-home-01",
            "user-editor-01",
            "content.change",
            "content",
            id,
            "changed content",
            *base::timefmt::ParseRFC3339("2026-01-01T00:00:00Z")};
  }

  // Creates the draft, then publishes it at number 1 with the given time.
  base::Result<void> publish(const std::string& kind, const std::string& id, const std::string& slug,
                             const std::string& title, const std::string& meta, std::string markdown, base::Time at) {
    TM_TRY(store_.CreateContentDraft(ctx_, revision(kind, id, slug, title, meta, std::move(markdown)), audit(id)));
    return store_.TransitionContent(ctx_, id, 1, "published", "user-publisher-01", at, audit(id));
  }

  // Held by reference; the store must outlive the Seeder.
  persistence::Store& store_;
  base::Context ctx_ = base::Context::Background();
  int audits_ = 0;
};

// Every store-backed address of a site seeded with count items and revisions policy
// revisions: the landing page, the three indexes, the feed, the sitemap, each item's page
// and each policy revision's page.
inline std::vector<std::string> StoreBackedPaths(int count, int revisions) {
  // The six fixed addresses come first. The total is 6 + 3·count + 6·(1 + revisions); count 10 and
  // revisions 3 give 60.
  std::vector<std::string> out = {"/", "/news/", "/writing/", "/projects/", "/news/feed.xml", "/sitemap.xml"};
  for (int i = 0; i < count; ++i) {
    const std::string id = TwoDigits(i);
    out.push_back("/news/field-note-" + id + "/");
    out.push_back("/writing/essay-" + id + "/");
    out.push_back("/projects/workshop-" + id + "/");
  }
  for (std::string_view slug : {"terms", "refunds", "privacy", "shipping", "cancellation", "subscriptions"}) {
    out.push_back("/policies/" + std::string(slug) + "/");
    // Lists revisions 2, 4, …, 2·revisions, matching Seed. With revisions = 0, Seed still
    // publishes revision 2, but none is listed here.
    for (int r = 1; r <= revisions; ++r) {
      out.push_back("/policies/" + std::string(slug) + "/revisions/" + std::to_string(2 * r) + "/");
    }
  }
  return out;
}

}  // namespace tavermoss::web::publicsite::sample
