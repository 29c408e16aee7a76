// The reconciliation page: the counts of the Stripe event inbox and its newest events with
// how the worker settled them. Payloads and credentials never reach it.
#include "base/timefmt/timefmt.h"
#include "internal/site/account.h"
#include "internal/site/commerce_settings.h"
#include "internal/web/backoffice/back_office.h"
#include "internal/web/staff_guards.h"
#include "web/commerce/order.h"

#include <utility>

namespace tavermoss::web::backoffice {
namespace {

// The newest events the page lists.
constexpr int kListedEvents = 100;

// Copies the event's identifiers and failure text. The state follows from ProcessedAt and Failure:
// an unprocessed event is "pending" with no processed time, a processed one with empty Failure is
// "reconciled", and one with any failure text is "rejected".
site::CommerceReconciliationEventView eventRow(const commerce::StripeEventStatus& e) {
  site::CommerceReconciliationEventView row;
  row.ID = e.ID;
  row.Type = e.Type;
  row.ObjectID = e.ObjectID;
  row.Failure = e.Failure;
  row.Received = site::humanAccountTime(e.ReceivedAt);
  if (base::timefmt::IsZero(e.ProcessedAt)) {
    row.State = "pending";
  } else {
    row.State = e.Failure.empty() ? "reconciled" : "rejected";
    row.Processed = site::humanAccountTime(e.ProcessedAt);
  }
  return row;
}

}  // namespace

bool BackOffice::adminCommerceReconciliation(http::ResponseWriter& w, http::Request& r) {
  const platform::State& state = *kit_.platform();
  // Checked before any query, so a missing commerce store gives an internal error, not an empty
  // report.
  if (state.CommerceStore == nullptr) {
    kit_.internalError(w, base::NewError("web: commerce store unavailable"));
    return true;
  }

  // The counts and the list come from two separate queries, and a failure of either ends the
  // request as an internal error.
  auto summary = state.CommerceStore->StripeReconciliationSummary(r.Context());
  if (!summary) {
    kit_.internalError(w, summary.error());
    return true;
  }
  // At most kListedEvents (100) events are requested.
  auto events = state.CommerceStore->StripeEventStatuses(r.Context(), kListedEvents);
  if (!events) {
    kit_.internalError(w, events.error());
    return true;
  }

  site::CommerceReconciliationView view;
  view.Page = kit_.pageViewFor("/admin/commerce/reconciliation/", "");
  view.Received = summary->Received;
  view.Pending = summary->Pending;
  view.Succeeded = summary->Succeeded;
  view.Failed = summary->Failed;
  // A zero OldestPending leaves the view's field empty rather than formatting a zero time.
  if (!base::timefmt::IsZero(summary->OldestPending))
    view.OldestPending = site::humanAccountTime(summary->OldestPending);
  for (const commerce::StripeEventStatus& e : *events) view.Events.push_back(eventRow(e));

  // The page is marked private, no-store; a render failure becomes an internal error instead of a
  // partial page.
  auto page = rendered(site::CommerceReconciliationPage(std::move(view)), "text/html; charset=utf-8",
                       "private, no-store", true);
  if (!page) {
    kit_.internalError(w, page.error());
    return true;
  }
  kit_.writeStatus(w, r, 200, *page);
  return true;
}

}  // namespace tavermoss::web::backoffice
