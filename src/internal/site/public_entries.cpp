// The lists compiled into the program: news and writing entries from the reviewed
// editorial texts, and the case study's entry and rows.
#include "base/timefmt/timefmt.h"
#include "internal/content/editorial_texts.h"
#include "internal/site/public_pages.h"

namespace tavermoss::site {

// Turns each editorial note into a listing entry, in the order EditorialNewsNotes returns them.
// One publication date is formatted twice: FormatDate gives the machine-readable form and
// FormatLongDate the form readers see.
std::vector<NewsEntry> NewsEntries() {
  std::vector<NewsEntry> out;
  for (const content::EditorialNewsNote& note : content::EditorialNewsNotes()) {
    // Designated initialisers must follow NewsEntry's field declaration order, or the build fails.
    out.push_back({
        .Slug = note.Slug,
        .PublishedMachine = base::timefmt::FormatDate(note.Published),
        .PublishedDisplay = base::timefmt::FormatLongDate(note.Published),
        .Title = note.Title,
        .Summary = note.Summary,
    });
  }
  return out;
}

// Builds a one-element list from the mirrored essay. The path is derived from the slug, so a slug
// "example" gives "/writing/example/".
std::vector<WritingEntry> WritingEntries() {
  // The essay is held in a local because the slug, dates, title, summary and meta all come from
  // this one call.
  const content::EditorialEssay essay = content::EditorialMirroredEssay();
  return {{
      .Slug = essay.Slug,
      .Path = "/writing/" + essay.Slug + "/",
      .PublishedMachine = base::timefmt::FormatDate(essay.Published),
      .PublishedDisplay = base::timefmt::FormatLongDate(essay.Published),
      .Title = essay.Title,
      .Summary = essay.Summary,
      .OriginalURL = essay.Meta.OriginalURL,
  }};
}

// A function-local static is initialised on the first call only, and C++ makes that initialisation
// thread-safe. Every later call returns a reference to the same string.
const std::string& SiteAuthorName() {
  // Read once: the landing page names the author on every request.
  static const std::string name = content::EditorialMirroredEssay().Meta.AuthorName;
  return name;
}

std::string_view EssayBlogName() { return content::kEssayBlogName; }

// These are compiled literals, not editorial texts, so changing the case study's listing means
// changing this code.
std::vector<CaseStudyEntry> CaseStudyEntries() {
  return {{
      .Slug = "harrowden-future-platform",
      .Period = "2023 \xE2\x80\x93 2026",
      .Title = "Carrying the Harrowden future platform from inheritance to release",
      .Summary = "How a studio of three took over a stalled ferry-booking platform, proved it against live traffic "
                 "and shipped it in ten planned steps.",
  }};
}

// Positional rows fill ScopeAllocation's fields in declaration order. The shares are strings, so
// nothing checks that 35 + 25 + 20 + 12 + 8 makes 100.
std::vector<ScopeAllocation> HarrowdenOriginalScope() {
  return {
      {"35%", "Booking and fares engine",
       "Timetables, fares and seat inventory for every crossing, rebuilt behind the old interfaces."},
      {"25%", "Crew and ticket-office tools", "The back office that crews and the ticket office use every day."},
      {"20%", "Payments and refunds", "Card payments, refunds and the nightly settlement with the bank."},
      {"12%", "Public booking pages", "The booking pages, their accessibility and their performance budget."},
      {"8%", "Releases and operations", "Deployments, monitoring and the on-call rota."},
  };
}

// The eleven rows match the count the header states. The values are display strings, and the
// payment row's arrow uses the same UTF-8 bytes as kArrow.
std::vector<EvidenceItem> HarrowdenEvidence() {
  return {
      {"99.97%", "Booking availability", "Measured over the first twelve months after the cut-over."},
      {"0", "Bookings lost at cut-over", "Every booking of the old system was reconciled against the new one."},
      {"1.4 s", "Median booking time", "From choosing a crossing to a confirmed ticket, down from 6.8 s."},
      {"312,000", "Bookings in the first season", "Taken by the new engine alone."},
      {"41", "Releases in the first year", "Each one reviewed, each with a recorded way back."},
      {"3", "Rollbacks", "All three completed in under two minutes."},
      {"AA", "Accessibility level", "WCAG 2.1 AA on every booking page, confirmed by an outside audit."},
      {"62%", "Fewer support calls", "About bookings, first season against the last season of the old system."},
      {"11 min", "Mean time to recovery", "Across every incident of the first year."},
      {"4 \xE2\x86\x92 1", "Payment providers", "Consolidated without a single failed settlement."},
      {"100%", "Refunds settled automatically", "No refund of the first season needed a manual transfer."},
  };
}

// Ten rows, in the order written, from the earliest period to the handover. The periods are free
// text, so nothing here sorts them.
std::vector<TimelineItem> HarrowdenTimeline() {
  return {
      {"Spring 2023", "Inheritance", "We took over a half-finished platform, its documents and its open questions."},
      {"Summer 2023", "Audit and plan", "Every screen and rule of the old system listed, owned and scheduled."},
      {"Autumn 2023", "Shadow fares", "The new engine priced every live booking beside the old one, unseen."},
      {"Winter 2023", "Back office first", "Crews and the ticket office moved to the new tools on quiet routes."},
      {"Spring 2024", "Payments", "One payment provider instead of four, with nightly settlement checks."},
      {"Summer 2024", "First public route", "One crossing booked through the new pages, with a switch back ready."},
      {"Autumn 2024", "Full cut-over", "Every route moved, one weekend at a time."},
      {"Winter 2024", "Old system retired", "The last reconciliation matched; the old servers were switched off."},
      {"2025", "Accessibility audit", "An outside audit confirmed WCAG 2.1 AA on every booking page."},
      {"2026", "Handover", "Runbooks, alerts and the release process handed to Harrowden's own team."},
  };
}

}  // namespace tavermoss::site
