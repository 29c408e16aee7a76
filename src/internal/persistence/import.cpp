// The import of reviewed, published content: an item is brought to exactly the state its
// editorial plan describes, stage by stage, and refused when it has drifted from that plan.

#include "internal/persistence/internal.h"
#include "internal/persistence/store.h"

#include <set>

namespace tavermoss::persistence {

namespace {

// An import may carry at most 64 upgrades after its first revision, so a plan never has more than
// 65 stages.
constexpr std::size_t kMaxUpgrades = 64;

// Ends a transaction that must not commit (a dry run, or nothing to do) with a known
// error, so the pool rolls it back; the outcome travels beside it.
constexpr base::ErrorCode kRollBack{"persistence: import rolled back"};

// Times are stored as whole Unix seconds, so stored and planned times are compared at that
// precision.
bool sameSecond(base::Time a, base::Time b) { return unixSeconds(a) == unixSeconds(b); }

// Holds references into the PublishedContentImport being planned, so it must not outlive that
// input.
struct StageInput {
  const ContentRevision& revision;
  const AuditEvent& reviseAudit;
  const AuditEvent& publishAudit;
};

// A query that returns no row counts as 0; a failing query passes its error on.
base::Result<std::int64_t> countRows(base::sqlite::Tx& tx, std::string_view sql, std::string_view id) {
  auto n = TM_TRY(tx.QueryRow<std::int64_t>(sql, id));
  return n ? *n : 0;
}

}  // namespace

std::vector<std::string> sortedImportHistory(const std::map<std::string, std::int64_t>& history) {
  // std::string orders by unsigned bytes, which is the byte order the plan is written in.
  std::vector<std::string> out;
  out.reserve(history.size());
  // The map is already ordered by slug, so copying its keys in iteration order gives the sorted
  // list.
  for (const auto& [slug, at] : history) out.push_back(slug);
  return out;
}

// Kind and MediaKeys are not compared here. exactImportedContent checks Kind on the content row
// and requires that no media references exist.
bool sameContentRevision(const ContentRevision& stored, const ContentRevision& expected) {
  return stored.ContentID == expected.ContentID && stored.Revision == expected.Revision &&
         stored.Slug == expected.Slug && stored.Title == expected.Title && stored.Summary == expected.Summary &&
         stored.Markdown == expected.Markdown && stored.MetadataJSON == expected.MetadataJSON &&
         stored.State == expected.State && stored.AuthorUserID == expected.AuthorUserID &&
         stored.PublisherUserID == expected.PublisherUserID && sameSecond(stored.CreatedAt, expected.CreatedAt) &&
         sameSecond(stored.PublishedAt, expected.PublishedAt);
}

// Every field is compared, with times taken to the second, so any altered event counts as drift.
bool sameAudit(const AuditEvent& stored, const AuditEvent& expected) {
  return stored.ID == expected.ID && stored.OrganizationID == expected.OrganizationID &&
         stored.ActorUserID == expected.ActorUserID && stored.Action == expected.Action &&
         stored.ResourceType == expected.ResourceType && stored.ResourceID == expected.ResourceID &&
         stored.Summary == expected.Summary && sameSecond(stored.CreatedAt, expected.CreatedAt);
}

// Turns the import into one stage per input revision: the first revision, then each upgrade in
// order. Any failed check rejects the whole import as ErrInvalidContent.
base::Result<PublishedContentImportPlan> buildPublishedContentImportPlan(const PublishedContentImport& in) {
  const base::Error invalid(ErrInvalidContent);
  if (in.Upgrades.size() > kMaxUpgrades) return invalid;
  std::vector<StageInput> inputs;
  inputs.reserve(in.Upgrades.size() + 1);
  inputs.push_back({in.Revision, in.ReviseAudit, in.PublishAudit});
  for (const auto& u : in.Upgrades) inputs.push_back({u.Revision, u.ReviseAudit, u.PublishAudit});

  PublishedContentImportPlan plan;
  plan.first = in.Revision;
  std::set<std::string> auditIDs;
  std::map<std::string, std::int64_t> history;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const ContentRevision& r = inputs[k].revision;
    const AuditEvent& revise = inputs[k].reviseAudit;
    const AuditEvent& publish = inputs[k].publishAudit;
    // Callers leave the revision number, state and media keys empty. The plan assigns the first
    // two and imports no media.
    if (r.Revision != 0 || !r.State.empty() || !r.MediaKeys.empty()) return invalid;
    if (base::timefmt::IsZero(r.CreatedAt) || base::timefmt::IsZero(r.PublishedAt) || r.PublishedAt < r.CreatedAt) {
      return invalid;
    }
    if (!validContentAudit(revise, r.ContentID) || !validContentAudit(publish, r.ContentID)) return invalid;
    // The revise event must fall at the revision's creation and the publish event at its
    // publication.
    if (revise.CreatedAt != r.CreatedAt || publish.CreatedAt != r.PublishedAt) return invalid;
    if (k > 0) {
      const ContentRevision& previous = inputs[k - 1].revision;
      if (r.ContentID != plan.first.ContentID || r.Kind != plan.first.Kind) return invalid;
      // Each stage starts no earlier than the previous one was published, so the revisions stay in
      // time order.
      if (r.CreatedAt < previous.PublishedAt) return invalid;
    }
    // set::insert returns false for an ID already seen, so a repeated audit ID anywhere in the
    // import is refused, including the revise and publish events of a single stage.
    if (!auditIDs.insert(revise.ID).second || !auditIDs.insert(publish.ID).second) return invalid;

    PublishedContentImportStage stage;
    stage.draft = r;
    // Stage k takes revision 2k+1 for the draft and 2k+2 for the published form. With three stages
    // the item ends at revision 6, and dividing a stored revision by 2 gives the number of stages
    // applied.
    stage.draft.Revision = static_cast<std::int64_t>(2 * k + 1);
    stage.draft.State = std::string(StateDraft);
    stage.draft.PublisherUserID.clear();
    stage.draft.PublishedAt = base::Time{};
    stage.published = r;
    stage.published.Revision = static_cast<std::int64_t>(2 * k + 2);
    stage.published.State = std::string(StatePublished);
    // The published revision is created at the publication time.
    stage.published.CreatedAt = r.PublishedAt;
    if (!validContentRevision(stage.draft) || !validContentRevision(stage.published)) return invalid;
    stage.reviseAudit = revise;
    stage.publishAudit = publish;

    // When the slug changes, the new slug is removed from the history because it is canonical
    // again, and the old slug is recorded as replaced at this stage's publication second. Slugs a,
    // b, a published at t0, t1, t2 give {}, then {a: t1}, then {b: t2}.
    if (k > 0) {
      const std::string& previousSlug = inputs[k - 1].revision.Slug;
      if (r.Slug != previousSlug) {
        history.erase(r.Slug);
        history[previousSlug] = unixSeconds(r.PublishedAt);
      }
    }
    // Each stage keeps its own copy: the history expected once that stage is applied.
    stage.history = history;
    stage.canonicalSlug = r.Slug;
    plan.stages.push_back(std::move(stage));
  }
  return plan;
}

// Makes in the database the same change the plan makes to its history map between two stages, so
// an upgrade applied stage by stage leaves the rows that last.history predicts.
base::Result<void> applyImportedHistoryTransition(const base::Context& /*ctx*/, base::sqlite::Tx& tx,
                                                  std::string_view previousSlug, std::string_view newSlug,
                                                  const ContentRevision& first, base::Time publishedAt) {
  if (previousSlug == newSlug) return base::Ok();
  // Removing any history row for the new slug keeps the now-canonical slug out of the history,
  // matching the erase in the plan.
  TM_TRY(tx.Exec("DELETE FROM ferrolin_slug_history WHERE kind=? AND slug=? AND content_id=?", first.Kind, newSlug,
                 first.ContentID));
  return tx.Exec("INSERT INTO ferrolin_slug_history(kind,slug,content_id,replaced_at) VALUES(?,?,?,?)", first.Kind,
                 previousSlug, first.ContentID, unixSeconds(publishedAt));
}

// Reports whether the stored item is exactly the plan's first `applied` stages and nothing more.
// False means drift; a database failure other than a missing revision is returned as an error.
base::Result<bool> exactImportedContent(const base::Context& ctx, base::sqlite::Tx& tx, std::size_t applied,
                                        const ContentRecord& item, const PublishedContentImportPlan& plan) {
  // Zero or too many applied stages cannot match, and this check also keeps the index below in
  // range.
  if (applied == 0 || applied > plan.stages.size()) return false;
  const PublishedContentImportStage& last = plan.stages[applied - 1];
  const ContentRevision& first = plan.first;

  if (item.ID != first.ContentID || item.Kind != first.Kind || item.CanonicalSlug != last.canonicalSlug ||
      item.CurrentRevision != static_cast<std::int64_t>(2 * applied) || item.State != StatePublished ||
      !sameSecond(item.CreatedAt, first.CreatedAt) || !sameSecond(item.UpdatedAt, last.published.PublishedAt)) {
    return false;
  }

  // Every revision from 1 to 2 × applied must match its planned draft or published form.
  for (std::size_t k = 0; k < applied; ++k) {
    for (const ContentRevision* want : {&plan.stages[k].draft, &plan.stages[k].published}) {
      auto stored = loadContentRevision(ctx, tx, first.ContentID, want->Revision);
      if (!stored) {
        if (stored.error().Is(ErrContentNotFound)) return false;
        return stored.error();
      }
      if (!sameContentRevision(*stored, *want)) return false;
    }
  }

  const std::int64_t revisions =
      TM_TRY(countRows(tx, "SELECT COUNT(*) FROM ferrolin_content_revisions WHERE content_id=?", first.ContentID));
  const std::int64_t historyRows =
      TM_TRY(countRows(tx, "SELECT COUNT(*) FROM ferrolin_slug_history WHERE content_id=?", first.ContentID));
  const std::int64_t references =
      TM_TRY(countRows(tx, "SELECT COUNT(*) FROM ferrolin_media_references WHERE content_id=?", first.ContentID));
  // Exact counts rule out extra revisions. Because every planned slug must also be found below, an
  // equal history count rules out extra history rows. Imported content has no media references.
  if (revisions != static_cast<std::int64_t>(2 * applied) ||
      historyRows != static_cast<std::int64_t>(last.history.size()) || references != 0) {
    return false;
  }

  const auto rows = TM_TRY((tx.Query<std::string, std::string, std::int64_t>(
      "SELECT kind,slug,replaced_at FROM ferrolin_slug_history WHERE content_id=?", first.ContentID)));
  std::map<std::string, std::int64_t> stored;
  for (const auto& [kind, slug, replacedAt] : rows) {
    if (kind != first.Kind) return false;
    stored[slug] = replacedAt;
  }
  for (const auto& [slug, replacedAt] : last.history) {
    auto found = stored.find(slug);
    if (found == stored.end() || found->second != replacedAt) return false;
  }

  // Audit events of applied stages must be stored unchanged. Events of later stages must not exist
  // yet, since the upgrade will insert them under those IDs.
  for (std::size_t k = 0; k < plan.stages.size(); ++k) {
    for (const AuditEvent* want : {&plan.stages[k].reviseAudit, &plan.stages[k].publishAudit}) {
      const auto event = TM_TRY(loadAudit(ctx, tx, want->ID));
      if (k < applied) {
        if (!event || !sameAudit(*event, *want)) return false;
      } else if (event) {
        return false;
      }
    }
  }
  return true;
}

// Plans the import, then in one write transaction either creates the item, upgrades it by the
// stages it lacks, or finds it unchanged. A dry run does the same work, rolls it back, and reports
// what would have happened.
base::Result<ImportOutcome> Store::ImportPublishedContent(const base::Context& ctx, bool dryRun,
                                                          const PublishedContentImport& in) {
  auto built = buildPublishedContentImportPlan(in);
  // Any planning failure reaches the caller as ErrInvalidContent.
  if (!built) return base::Error(ErrInvalidContent);
  const PublishedContentImportPlan plan = std::move(*built);
  const ContentRevision& first = plan.first;
  const PublishedContentImportStage& last = plan.stages.back();
  const std::size_t n = plan.stages.size();

  std::string outcome;
  // Commits only a real run that changed something; every other way out rolls back.
  auto finish = [&](std::string_view wouldBe, std::string_view done) -> base::Result<void> {
    outcome = std::string(dryRun ? wouldBe : done);
    if (dryRun) return base::Error(kRollBack);
    return base::Ok();
  };

  auto written = writeTx(pool_, ctx, [&](base::sqlite::Tx& tx) -> base::Result<void> {
    // Takes the write lock on the item's row before reading it; changes nothing.
    TM_TRY(tx.Exec("UPDATE ferrolin_content SET updated_at=updated_at WHERE id=?", first.ContentID));
    auto item = loadContentForUpdate(ctx, tx, first.ContentID);
    // Only a missing item is expected here; any other error ends the transaction.
    if (!item && !item.error().Is(ErrContentNotFound)) return item.error();

    if (!item) {
      // The slug of every stage must be free for this content, not only the final slug.
      for (const auto& stage : plan.stages) {
        if (!TM_TRY(contentSlugAvailable(ctx, tx, first.Kind, stage.canonicalSlug, first.ContentID))) {
          return base::Error(ErrContentSlugConflict);
        }
      }
      // The row is written directly at its final state, revision 2n, followed by the revisions and
      // events of every stage.
      auto inserted = tx.Exec(
          "INSERT INTO ferrolin_content(id,kind,canonical_slug,current_revision,state,created_at,updated_at) "
          "VALUES(?,?,?,?,?,?,?)",
          first.ContentID, first.Kind, last.canonicalSlug, static_cast<std::int64_t>(2 * n), StatePublished,
          unixSeconds(first.CreatedAt), unixSeconds(last.published.PublishedAt));
      if (!inserted) return classifyContentWrite(inserted.error());
      for (const auto& stage : plan.stages) {
        TM_TRY(insertContentRevision(ctx, tx, stage.draft));
        TM_TRY(insertContentRevision(ctx, tx, stage.published));
        TM_TRY(insertAudit(ctx, tx, stage.reviseAudit));
        TM_TRY(insertAudit(ctx, tx, stage.publishAudit));
      }
      // History rows come from the last stage only, because its map already includes the effect of
      // every earlier slug change.
      for (const auto& slug : sortedImportHistory(last.history)) {
        TM_TRY(tx.Exec("INSERT INTO ferrolin_slug_history(kind,slug,content_id,replaced_at) VALUES(?,?,?,?)",
                       first.Kind, slug, first.ContentID, last.history.at(slug)));
      }
      return finish("would-create", "created");
    }

    const std::int64_t current = item->CurrentRevision;
    // An imported item sits at an even revision from 2 to 2n; any other value cannot be a prefix
    // of the plan. For example, revision 4 with n = 3 means two stages are applied.
    if (current < 2 || current % 2 != 0 || current > static_cast<std::int64_t>(2 * n)) {
      return base::Error(ErrImportedContentDrift);
    }
    const auto applied = static_cast<std::size_t>(current / 2);
    if (!TM_TRY(exactImportedContent(ctx, tx, applied, *item, plan))) return base::Error(ErrImportedContentDrift);
    // Everything is already applied, so even a real run rolls back and reports "unchanged".
    if (applied == n) {
      outcome = "unchanged";
      return base::Error(kRollBack);
    }
    // applied is at least 1 here, so stages[k - 1] always exists and gives the slug being
    // replaced.
    for (std::size_t k = applied; k < n; ++k) {
      const auto& stage = plan.stages[k];
      if (!TM_TRY(contentSlugAvailable(ctx, tx, first.Kind, stage.canonicalSlug, first.ContentID))) {
        return base::Error(ErrContentSlugConflict);
      }
      TM_TRY(insertContentRevision(ctx, tx, stage.draft));
      TM_TRY(insertContentRevision(ctx, tx, stage.published));
      TM_TRY(applyImportedHistoryTransition(ctx, tx, plan.stages[k - 1].canonicalSlug, stage.canonicalSlug, first,
                                            stage.published.PublishedAt));
      TM_TRY(insertAudit(ctx, tx, stage.reviseAudit));
      TM_TRY(insertAudit(ctx, tx, stage.publishAudit));
    }
    // The current_revision guard means that if another writer has moved the item, no row changes
    // and the import fails with ErrContentRevisionConflict.
    auto updated = tx.Exec(
        "UPDATE ferrolin_content SET canonical_slug=?,current_revision=?,state=?,updated_at=? "
        "WHERE id=? AND current_revision=?",
        last.canonicalSlug, static_cast<std::int64_t>(2 * n), StatePublished, unixSeconds(last.published.PublishedAt),
        first.ContentID, current);
    if (!updated) return classifyContentWrite(updated.error());
    if (tx.Changes() != 1) return base::Error(ErrContentRevisionConflict);
    return finish("would-upgrade", "upgraded");
  });
  // kRollBack is matched by the address of its code. A rollback this function chose, with an
  // outcome set, counts as success; any other error goes to the caller.
  if (!written && !(written.error().Code() == &kRollBack && !outcome.empty())) return written.error();
  return ImportOutcome{first.ContentID, outcome};
}

}  // namespace tavermoss::persistence
