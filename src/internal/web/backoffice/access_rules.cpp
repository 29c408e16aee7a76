/*
 * Decides Owner questions for the access pages and turns refused changes into 409 answers.
 * accessOwnerBoundary reads the home organization's direct bindings once per call and marks the
 * actor and the target as owners; answerAccessChangeError looks the error up through
 * accessConflictSentence and writes either accessConflict's 409 or a 500.
 */
#include "internal/web/backoffice/access_rules.h"

#include "internal/policy/policy.h"
#include "web/access/access.h"

namespace tavermoss::web::backoffice {

base::Result<ownerStanding> accessOwnerBoundary(const RequestKit& kit, const base::Context& ctx,
                                                std::string_view actorUserID, std::string_view targetUserID) {
  const platform::State* state = kit.platform();
  if (state == nullptr || state->Access == nullptr) return base::NewError("web: access service is unavailable");
  const auto bindings =
      TM_TRY(state->Access->OrganizationUserBindings(ctx, state->HomeOrganizationID, kAccessListBound));
  // A full list may leave owners out; deciding on it could refuse a real owner or, worse,
  // let a non-owner through.
  if (bindings.size() >= static_cast<std::size_t>(kAccessListBound)) return base::Error(ErrRoleListBound);
  ownerStanding standing;
  for (const access::Binding& b : bindings) {
    // Only owner bindings whose subject is a user count; when actor and target are the same user,
    // one binding sets both flags.
    if (b.Role != policy::kOwnerRole || b.SubjectKind != access::kSubjectUser) continue;
    if (b.SubjectID == actorUserID) standing.actorIsOwner = true;
    if (b.SubjectID == targetUserID) standing.targetIsOwner = true;
  }
  return standing;
}

void accessConflict(http::ResponseWriter& w, std::string_view sentence) {
  w.Header().Set("Cache-Control", "no-store");
  http::WriteError(w, sentence, 409);
}

std::optional<std::string_view> accessConflictSentence(const base::Error& err,
                                                       std::span<const accessConflictRule> rules) {
  for (const accessConflictRule& rule : rules) {
    // Rules are tried in array order and a null code is passed over, so the first listed refusal
    // the error carries wins.
    if (rule.code != nullptr && err.Is(*rule.code)) return rule.sentence;
  }
  return std::nullopt;
}

void answerAccessChangeError(const RequestKit& kit, http::ResponseWriter& w, const base::Error& err,
                             std::span<const accessConflictRule> rules) {
  if (auto sentence = accessConflictSentence(err, rules)) {
    accessConflict(w, *sentence);
    return;
  }
  kit.internalError(w, err, "access change failed");
}

}  // namespace tavermoss::web::backoffice
