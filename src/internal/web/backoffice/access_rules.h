// What the access and invitation pages share: the owner boundary that keeps Owner
// decisions with current direct owners, and the 409 answer that turns a refused change into
// a sentence the page script can act on. The roles a member may be given are the policy's
// (policy::kRoleNames).
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/http/response.h"
#include "internal/web/kit.h"

#include <optional>
#include <span>
#include <string_view>

namespace tavermoss::web::backoffice {

// The most direct bindings a page or a boundary reads at once; a list that reaches it may
// be cut, so it is an error rather than a partial answer.
inline constexpr int kAccessListBound = 2000;
inline constexpr base::ErrorCode ErrRoleListBound{"web: home organization role list reached its safety bound"};

// Whether the actor and the target each hold a direct owner binding in the home
// organization.
struct ownerStanding {
  bool actorIsOwner = false;
  bool targetIsOwner = false;
};

// Reads the home organization's direct bindings (at most 2000) and tells who of the two
// holds the role "owner". A listing error comes back unchanged; a full list is
// ErrRoleListBound. Callers answer any error with 500.
base::Result<ownerStanding> accessOwnerBoundary(const RequestKit& kit, const base::Context& ctx,
                                                std::string_view actorUserID, std::string_view targetUserID);

// 409 with the sentence and a line feed as plain text, not stored by any cache.
void accessConflict(http::ResponseWriter& w, std::string_view sentence);

// One known refusal of a change and the sentence it is answered with.
struct accessConflictRule {
  const base::ErrorCode* code;
  std::string_view sentence;
};

// The sentence of the first rule whose error the change's error carries anywhere in its
// tree (so a wrapped refusal is still known); nothing for any other error.
std::optional<std::string_view> accessConflictSentence(const base::Error& err,
                                                       std::span<const accessConflictRule> rules);

// Answers a failed change: 409 with its sentence when the rules know the error, 500
// through internalError (which logs it) otherwise.
void answerAccessChangeError(const RequestKit& kit, http::ResponseWriter& w, const base::Error& err,
                             std::span<const accessConflictRule> rules);

}  // namespace tavermoss::web::backoffice
