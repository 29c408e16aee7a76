/*
 * Implements the two shared steps of a passkey approval and the one log record both use for a
 * refusal. approvalAnswerOf optionally trims the ceremony token and credential, checks them, and
 * is the only place an ApprovalAnswer is built. finishApproval then takes that answer together
 * with the document the caller rebuilt. beginApproval and finishApproval each answer internalError
 * when the platform state or its passkey service is missing. Both send refusals through
 * logApprovalRefusal, so every change logs the same attributes in the same order.
 */
#include "internal/web/approval.h"

#include "base/text/text.h"
#include "web/authhttp/passkey.h"
#include "web/authwebauthn/service.h"

namespace tavermoss::web {

std::optional<ApprovalAnswer> approvalAnswerOf(std::string_view ceremonyToken, std::string_view credential,
                                               ApprovalBlanks blanks) {
  // Trimming only narrows the views; the answer then copies the trimmed text, so "  tok\t" comes
  // back as "tok".
  if (blanks == ApprovalBlanks::Trimmed) {
    ceremonyToken = base::text::TrimSpace(ceremonyToken);
    credential = base::text::TrimSpace(credential);
  }
  // The limits are checked after trimming, so a 31-byte token padded to 33 bytes is still refused.
  if (!authhttp::ValidFinishFields(ceremonyToken, credential)) return std::nullopt;
  return ApprovalAnswer(std::string(ceremonyToken), std::string(credential));
}

void logApprovalRefusal(const base::log::Logger& logger, std::string_view message, std::string_view actorUserID,
                        const ApprovalLog& log, std::string_view error) {
  // The order is fixed: user_id, then the change's attributes, then the refusal-only ones, and
  // error always last, where the tests look for it.
  std::vector<base::log::Attr> attrs{{"user_id", actorUserID}};
  attrs.insert(attrs.end(), log.change.begin(), log.change.end());
  attrs.insert(attrs.end(), log.refusalOnly.begin(), log.refusalOnly.end());
  attrs.emplace_back("error", error);
  logger.Log(base::log::Level::Warn, message, attrs);
}

void beginApproval(const RequestKit& kit, http::ResponseWriter& w, const http::Request& r, std::string_view actorUserID,
                   std::string_view document, const ApprovalBegin& begin, const ApprovalLog& log) {
  const platform::State* state = kit.platform();
  if (state == nullptr || state->Passkeys == nullptr) {
    // begin.failure is the message logged here, as it is for a ceremony that cannot be written.
    kit.internalError(w, base::NewError("web: passkey service unavailable"), begin.failure);
    return;
  }
  auto begun = state->Passkeys->BeginApproval(r.Context(), actorUserID, document);
  if (!begun) {
    // An empty refusal message means the refusal is answered 400 but writes no record.
    if (!begin.refusal.empty()) {
      logApprovalRefusal(kit.logger(), begin.refusal, actorUserID, log, begun.error().Message());
    }
    kit.passkeyBadRequest(w);
    return;
  }
  if (auto written = authhttp::WritePasskeyBegin(w, *begun); !written) {
    kit.internalError(w, written.error(), begin.failure);
  }
}

bool finishApproval(const RequestKit& kit, http::ResponseWriter& w, const http::Request& r,
                    const ApprovalAnswer& answer, std::string_view actorUserID, std::string_view document,
                    const ApprovalLog& log) {
  const platform::State* state = kit.platform();
  if (state == nullptr || state->Passkeys == nullptr) {
    kit.internalError(w, base::NewError("web: passkey service unavailable"), log.finish);
    return false;
  }
  auto approval = state->Passkeys->FinishApproval(r.Context(), answer.ceremonyToken(), document, answer.credential());
  // Another person's passkey approves nothing of the actor's.
  if (!approval || approval->User.ID != actorUserID) {
    // The error passed is empty when the assertion verified but belonged to another user, which is
    // how the log tells the two kinds of refusal apart.
    logApprovalRefusal(kit.logger(), log.finish, actorUserID, log,
                       approval ? std::string() : approval.error().Message());
    kit.passkeyBadRequest(w);
    return false;
  }
  // A counter that went backwards hints at a copied authenticator; the person still
  // approved, so the change goes ahead and the sign is left for the log's readers.
  if (approval->CloneWarning) {
    // The clone record carries user_id and the change's attributes, with no refusal-only
    // attributes and no error member.
    std::vector<base::log::Attr> attrs{{"user_id", actorUserID}};
    attrs.insert(attrs.end(), log.change.begin(), log.change.end());
    kit.logger().Log(base::log::Level::Warn, log.clone, attrs);
  }
  return true;
}

}  // namespace tavermoss::web
