#include "web/auth/context.h"

namespace tavermoss::auth {

namespace {
// The key is private to this file, so no other package can plant or read a principal
// other than through these two functions.
struct PrincipalKey {};
}  // namespace

base::Context WithPrincipal(const base::Context& ctx, Principal p) { return ctx.WithValue<PrincipalKey>(std::move(p)); }

std::optional<Principal> PrincipalFromContext(const base::Context& ctx) {
  const Principal* p = ctx.Value<PrincipalKey, Principal>();
  if (p == nullptr) return std::nullopt;
  return *p;
}

}  // namespace tavermoss::auth
