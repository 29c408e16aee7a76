/*
 * Turns an invitation change sent by a page into a checked create or revoke, and holds the other
 * invitation rules that need no request. validInvitationMutation rejects any field with
 * surrounding white space. It then fills an InvitationMutation, whose fields the binding document
 * writes in a fixed order so that equal changes give equal bytes. invitationURL, invitationStatus
 * and acceptableInvitationToken each work alone and share no state.
 */
#include "internal/invitations/invitations.h"

#include "base/json/json.h"
#include "base/text/text.h"
#include "base/timefmt/timefmt.h"
#include "internal/policy/policy.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tavermoss::invitations {
namespace {

struct LifetimeChoice {
  std::string_view name;
  std::int64_t seconds;
};
// These are the only lifetimes a create accepts. The name must match exactly, so "7D" or "2d"
// fails, and "7d" yields 604800 seconds.
constexpr std::array<LifetimeChoice, 4> kLifetimes{{
    {"1h", 3600},
    {"1d", 86400},
    {"7d", 604800},
    {"30d", 2592000},
}};

constexpr std::size_t kMinEmailBytes = 3;
constexpr std::size_t kMaxEmailBytes = 320;

// True when trimming changes nothing, so "" passes and " a" fails.
bool untrimmed(std::string_view s) { return base::text::TrimSpace(s) == s; }

// Fills lowered with the lower-cased address even when it then returns false. Comparing the
// lower-cased trimmed and untrimmed forms rejects surrounding white space. The explicit length 5
// keeps the NUL among the forbidden bytes.
bool validEmail(std::string_view sent, std::string& lowered) {
  lowered = base::text::ToLowerSimple(sent);
  if (base::text::ToLowerSimple(base::text::TrimSpace(sent)) != lowered) return false;
  if (lowered.size() < kMinEmailBytes || lowered.size() > kMaxEmailBytes) return false;
  if (std::count(lowered.begin(), lowered.end(), '@') != 1) return false;
  return lowered.find_first_of(std::string_view("\0\r\n\t ", 5)) == std::string::npos;
}

}  // namespace

std::optional<InvitationMutation> validInvitationMutation(const InvitationMutationInput& in) {
  if (!untrimmed(in.action) || !untrimmed(in.role) || !untrimmed(in.lifetime) || !untrimmed(in.invitation_id)) {
    return std::nullopt;
  }
  InvitationMutation change;
  change.action = in.action;
  if (in.action == "create") {
    // A create must name no invitation, and its role must be one of policy::kRoleNames, so an
    // empty role fails.
    if (!in.invitation_id.empty() || !validEmail(in.email, change.email)) return std::nullopt;
    if (std::find(policy::kRoleNames.begin(), policy::kRoleNames.end(), in.role) == policy::kRoleNames.end()) {
      return std::nullopt;
    }
    const auto choice = std::find_if(kLifetimes.begin(), kLifetimes.end(),
                                     [&](const LifetimeChoice& c) { return c.name == in.lifetime; });
    if (choice == kLifetimes.end()) return std::nullopt;
    change.role = in.role;
    change.lifetimeChoice = in.lifetime;
    change.lifetimeSeconds = choice->seconds;
    return change;
  }
  if (in.action == "revoke") {
    // A revoke carries only the ID; any e-mail, role or lifetime makes it invalid, and its role
    // stays empty here.
    if (!in.email.empty() || !in.role.empty() || !in.lifetime.empty() ||
        !organizations::ValidIdentifier(in.invitation_id)) {
      return std::nullopt;
    }
    change.invitationID = in.invitation_id;
    return change;
  }
  return std::nullopt;
}

std::string invitationMutationBindingDocument(std::string_view organizationID, std::string_view actorUserID,
                                              const InvitationMutation& change) {
  base::json::Writer out;
  out.BeginObject()
      .StringMember("version", kInvitationBindingVersion)
      .StringMember("organization_id", organizationID)
      .StringMember("actor_user_id", actorUserID)
      .StringMember("action", change.action)
      .StringMember("email", change.email)
      .StringMember("role", change.role)
      .StringMember("invitation_id", change.invitationID)
      .IntMember("lifetime_seconds", change.lifetimeSeconds)
      .EndObject();
  return out.Bytes();
}

std::string invitationURL(std::string_view publicOrigin, std::string_view secret) {
  if (publicOrigin.ends_with('/')) publicOrigin.remove_suffix(1);
  std::string url(publicOrigin);
  url += "/join/#token=";
  url += secret;
  return url;
}

std::string invitationStatus(const organizations::Invitation& invitation, base::Time now) {
  if (!base::timefmt::IsZero(invitation.UsedAt)) return "Accepted";
  if (!base::timefmt::IsZero(invitation.RevokedAt)) return "Revoked";
  // The comparison is strict, so an invitation expiring exactly at now is already Expired.
  if (invitation.ExpiresAt > now) return "Pending";
  return "Expired";
}

bool acceptableInvitationToken(std::string_view token) {
  return untrimmed(token) && organizations::ValidIdentifier(token);
}

}  // namespace tavermoss::invitations
