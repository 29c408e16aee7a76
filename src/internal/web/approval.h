// The two steps of a passkey approval, the same for every privileged change of the staff
// pages (access, invitations, editing keys, order actions, payment credentials).
//
// The begin step (beginApproval) starts an approval ceremony over a binding document that
// names the exact change. The finish step checks the fields it was sent (approvalAnswerOf),
// rebuilds the document from its own request, and hands both to finishApproval, which lets
// the passkey service verify the assertion against the document's digest, requires the
// actor's own passkey, and logs a refusal and a clone signal the same way for every change.
// Each change keeps its own checks around the two calls, in its own order.
#pragma once

#include "base/http/request.h"
#include "base/http/response.h"
#include "base/log/log.h"
#include "internal/web/kit.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavermoss::web {

// Whether blanks around the ceremony token and the credential are trimmed before they are
// checked. The editing-keys page checks them as sent: a padded token reaches the passkey
// service as it is and matches no ceremony.
enum class ApprovalBlanks { Trimmed, AsSent };

class ApprovalAnswer;

// A finishing step's answer to the ceremony with its fields checked: a ceremony token of 32
// to 128 bytes and the browser's assertion as 1 byte to 160 KiB of valid JSON. Nothing
// when they cannot answer any ceremony; the caller then answers 400 "passkey request
// failed" without a log entry, as for any other bad body.
std::optional<ApprovalAnswer> approvalAnswerOf(std::string_view ceremonyToken, std::string_view credential,
                                               ApprovalBlanks blanks = ApprovalBlanks::Trimmed);

// Only approvalAnswerOf makes one, so no approval is finished on fields nobody checked.
class ApprovalAnswer {
 public:
  const std::string& ceremonyToken() const { return ceremonyToken_; }
  const std::string& credential() const { return credential_; }

 private:
  friend std::optional<ApprovalAnswer> approvalAnswerOf(std::string_view, std::string_view, ApprovalBlanks);
  ApprovalAnswer(std::string ceremonyToken, std::string credential)
      : ceremonyToken_(std::move(ceremonyToken)), credential_(std::move(credential)) {}

  std::string ceremonyToken_;
  std::string credential_;
};

// How a change names its approval in the log, every record at Warn. A refusal writes its
// message (`finish`, or a begin step's own) with `user_id` (the actor), the change's
// attributes, the refusal's own and `error` (empty when the approval held but another
// person gave it); a clone signal writes `clone` with `user_id` and the change's attributes.
struct ApprovalLog {
  std::string_view finish;
  std::string_view clone;
  std::vector<base::log::Attr> change{};
  std::vector<base::log::Attr> refusalOnly{};
};

// Writes the refusal record of log under message.
void logApprovalRefusal(const base::log::Logger& logger, std::string_view message, std::string_view actorUserID,
                        const ApprovalLog& log, std::string_view error);

// How a begin step answers a refused ceremony and a ceremony it cannot write.
struct ApprovalBegin {
  // The Warn message of a refusal (BeginApproval's error: too few passkeys, the document's
  // size, the store), with log's attributes; empty where the change logs none.
  std::string_view refusal{};
  // The message internalError logs when the ceremony cannot be written.
  std::string_view failure = "account request failed";
};

// Begins an approval of document by the actor and writes the ceremony for the browser. A
// refusal answers 400 "passkey request failed" (logged as begin says); a ceremony that
// cannot be written answers 500.
void beginApproval(const RequestKit& kit, http::ResponseWriter& w, const http::Request& r, std::string_view actorUserID,
                   std::string_view document, const ApprovalBegin& begin, const ApprovalLog& log);

// Finishes the approval begun over document: FinishApproval of the passkey service with the
// answer, which the actor's own passkey must have given. A refusal is logged and answered
// 400 "passkey request failed", and false comes back; the ceremony is spent either way. A
// clone signal is logged and the approval holds.
bool finishApproval(const RequestKit& kit, http::ResponseWriter& w, const http::Request& r,
                    const ApprovalAnswer& answer, std::string_view actorUserID, std::string_view document,
                    const ApprovalLog& log);

}  // namespace tavermoss::web
