/*
 * Builds audit summaries that name the editing key when a change came through one.
 */
#include "internal/commerceadmin/commerceadmin.h"

namespace tavermoss::commerceadmin {

std::string auditSummary(const Actor& actor, std::string_view summary) {
  std::string out(summary);
  if (!actor.EditingKeyID.empty()) out += " via API key " + actor.EditingKeyID;
  return out;
}

}  // namespace tavermoss::commerceadmin
