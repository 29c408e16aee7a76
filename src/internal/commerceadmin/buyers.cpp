/*
 * Works out which policy snapshots a cart's buyer accepts, and finds a user's personal
 * organization. acceptedPolicies checks the merchant's configured list, then lays published policy
 * pages from the content store over it, keyed by kind. requiredPolicies takes from that map the
 * kinds commerce::RequiredPolicyKinds asks for, in that order, and acceptedPoliciesForLines runs
 * the two in sequence. personalOrganizationID is separate: it walks the user's memberships and
 * shares no state with the policy lookups.
 */
#include "internal/commerceadmin/buyers.h"

#include "base/text/text.h"
#include "base/url/url.h"
#include "internal/content/kinds.h"
#include "internal/content/metadata.h"
#include "web/commerce/cart.h"
#include "web/commerce/errors.h"

#include <fmt/format.h>

#include <map>

namespace tavermoss::commerceadmin {
namespace {

// Every refusal in acceptedPolicies maps to this one code, so callers cannot tell a bad
// configuration from a store failure.
base::Error unavailable() { return base::Error(commerce::ErrProductUnavailable); }

bool revisionName(std::string_view s) {
  // Length must be 3 to 128 bytes and the first character an ASCII letter or digit. For example,
  // "terms-r4" passes, "_v1" fails on its first character and "ab" is too short.
  if (s.size() < 3 || s.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(s.front())) return false;
  for (char c : s) {
    if (!alnum(c) && c != '_' && c != '.' && c != ':' && c != '-') return false;
  }
  return true;
}

// A configured policy address: https on the public origin's host, no user, query or fragment.
bool policyAddress(std::string_view raw, const base::url::URL& origin) {
  // The length cap is checked before the address is parsed at all.
  if (raw.size() > 2048) return false;
  auto u = base::url::Parse(raw);
  if (!u) return false;
  // Userinfo, a fragment in decoded or raw form, and any query are all refused; forceQuery catches
  // a bare trailing "?" whose raw query is empty.
  if (u->scheme != "https" || u->host.empty() || u->user || !u->fragment.empty() || !u->rawFragment.empty() ||
      !u->rawQuery.empty() || u->forceQuery) {
    return false;
  }
  // Scheme and host are compared without regard to case.
  return base::text::ToLowerSimple(u->scheme) == base::text::ToLowerSimple(origin.scheme) &&
         base::text::ToLowerSimple(u->host) == base::text::ToLowerSimple(origin.host);
}

// These are the kinds looked up in the content store, in this order.
constexpr std::string_view kPolicyKinds[] = {"terms", "privacy", "refund", "shipping", "cancellation", "subscription"};

}  // namespace

base::Result<AcceptedPolicyMap> acceptedPolicies(const base::Context& ctx, persistence::Store* contentStore,
                                                 std::string_view publicOrigin,
                                                 const commerce::MerchantSnapshot& merchant) {
  auto origin = base::url::Parse(publicOrigin);
  // A public origin that cannot be parsed fails the whole lookup before any entry is read.
  if (!origin) return unavailable();

  AcceptedPolicyMap byKind;
  for (const commerce::PolicySnapshot& p : merchant.AcceptedPolicies) {
    // The checks run before the insert, so a second entry of the same kind refuses the list
    // instead of overwriting the first.
    if (!policyAddress(p.URL, *origin) || !revisionName(p.Revision) || byKind.contains(p.Kind)) return unavailable();
    byKind[p.Kind] = p;
  }

  // With no content store, the configured entries are the whole answer.
  if (contentStore != nullptr) {
    for (std::string_view kind : kPolicyKinds) {
      const std::string_view slug = content::PolicySlug(kind);
      auto published = contentStore->PublishedContent(ctx, "policy", slug);
      if (!published) {
        // With no published page of this kind, the configured entry, if any, stays in place.
        if (published.error().Is(persistence::ErrContentNotFound)) continue;
        return unavailable();
      }
      // A page reached through its slug history is not the policy of this kind.
      if (!published->RedirectedFrom.empty() || published->Revision.Slug != slug) return unavailable();
      auto meta = content::DecodePolicyMetadata(published->Revision.MetadataJSON);
      // The page's metadata must name the same kind it was looked up for.
      if (!meta || meta->Kind != kind) return unavailable();
      const std::int64_t n = published->Revision.Revision;
      // The entry is replaced, not merged. For kind "refund" at content revision 7, Revision
      // becomes "refund-content-r7" and URL becomes publicOrigin +
      // "/policies/<slug>/revisions/7/".
      byKind[std::string(kind)] = {
          .Kind = std::string(kind),
          .Revision = fmt::format("{}-content-r{}", kind, n),
          .URL = fmt::format("{}/policies/{}/revisions/{}/", publicOrigin, slug, n),
      };
    }
  }
  return byKind;
}

base::Result<std::vector<commerce::PolicySnapshot>> requiredPolicies(const AcceptedPolicyMap& accepted,
                                                                     const std::vector<commerce::ResolvedLine>& lines) {
  std::vector<commerce::PolicySnapshot> out;
  for (const std::string& kind : commerce::RequiredPolicyKinds(lines)) {
    const auto it = accepted.find(kind);
    // One missing kind fails the whole list; no partial result is returned.
    if (it == accepted.end()) return unavailable();
    out.push_back(it->second);
  }
  return out;
}

base::Result<std::vector<commerce::PolicySnapshot>> acceptedPoliciesForLines(
    const base::Context& ctx, persistence::Store* contentStore, std::string_view publicOrigin,
    const commerce::MerchantSnapshot& merchant, const std::vector<commerce::ResolvedLine>& lines) {
  // TM_TRY returns the acceptedPolicies error unchanged.
  const AcceptedPolicyMap accepted = TM_TRY(acceptedPolicies(ctx, contentStore, publicOrigin, merchant));
  return requiredPolicies(accepted, lines);
}

base::Result<std::string> personalOrganizationID(const base::Context& ctx, const organizations::Service& organizations,
                                                 std::string_view userID) {
  const auto memberships = TM_TRY(organizations.Memberships(ctx, userID));
  std::string found;
  for (const auto& m : memberships) {
    // Inactive memberships are skipped.
    if (m.Status != "active") continue;
    // A failed organization lookup aborts the search instead of skipping that membership.
    const auto org = TM_TRY(organizations.OrganizationByID(ctx, m.OrganizationID));
    if (!org.Personal || org.Status != "active") continue;
    // Reaching the same organization through two memberships is no conflict, because found already
    // equals org.ID.
    if (!found.empty() && found != org.ID) return base::Error(ErrMultiplePersonalOrganizations);
    found = org.ID;
  }
  if (found.empty()) return base::Error(commerce::ErrNotFound);
  return found;
}

}  // namespace tavermoss::commerceadmin
