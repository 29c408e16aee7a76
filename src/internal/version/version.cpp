/*
 * Joins the release, commit revision and build time into the version text, then prefixes the
 * program name.
 */
#include "internal/version/version.h"

namespace tavermoss::version {

std::string String() {
  std::string s(Release);
  s.append(" (commit ").append(Revision).append(", built ").append(BuildTime).append(")");
  return s;
}

std::string Line() { return "tavermoss " + String(); }

}  // namespace tavermoss::version
