/*
 * Turns decoded project metadata into the site's view structs, and checks that a published
 * policy's stored metadata decodes and names the expected policy.
 */
#include "internal/web/publicsite/published.h"

#include "internal/content/kinds.h"

#include <string>

namespace tavermoss::web::publicsite {

std::vector<site::ProjectFactView> projectFactViews(const std::vector<content::ProjectFact>& facts) {
  std::vector<site::ProjectFactView> out;
  out.reserve(facts.size());
  for (const content::ProjectFact& f : facts) out.push_back({.Label = f.Label, .Value = f.Value});
  return out;
}

std::vector<site::ProjectActionView> projectActionViews(const std::vector<content::ProjectAction>& actions) {
  std::vector<site::ProjectActionView> out;
  out.reserve(actions.size());
  for (const content::ProjectAction& a : actions) out.push_back({.Label = a.Label, .URL = a.URL, .Primary = a.Primary});
  return out;
}

base::Result<content::PolicyMetadata> publishedPolicy(std::string_view json, std::string_view slug,
                                                      std::string_view failure) {
  auto meta = content::DecodePolicyMetadata(json);
  // A decoding failure keeps its cause, wrapped with the caller's text.
  if (!meta) return base::Wrap(meta.error(), failure);
  // Metadata that decodes but names a policy other than slug gets a fresh error carrying only the
  // caller's text.
  if (content::PolicySlug(meta->Kind) != slug) return base::NewError(std::string(failure));
  return meta;
}

}  // namespace tavermoss::web::publicsite
