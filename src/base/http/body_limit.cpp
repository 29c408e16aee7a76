/*
 * Builds the two per-route choosers the server calls with a request's head: each scans the route
 * list in order, compares method and path exactly, and the first matching entry wins over the
 * fallback.
 */
#include "base/http/body_limit.h"

namespace tavermoss::base::http {

BodyLimitFunc BodyLimits(std::size_t defaultLimit, std::vector<BodyLimitRoute> routes) {
  return [defaultLimit, routes = std::move(routes)](const Request& head) {
    for (const BodyLimitRoute& r : routes) {
      if (head.Method() == r.Method && head.Path() == r.Path) return r.Limit;
    }
    return defaultLimit;
  };
}

StreamBodyFunc StreamedBodies(std::vector<BodyLimitRoute> routes) {
  return [routes = std::move(routes)](const Request& head) {
    for (const BodyLimitRoute& r : routes) {
      if (head.Method() == r.Method && head.Path() == r.Path) return r.Stream;
    }
    return false;
  };
}

}  // namespace tavermoss::base::http
