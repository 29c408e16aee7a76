// Per-route body limits for the server: most requests are small forms and JSON, so the
// server refuses large bodies before reading them, except on the few routes (uploads) that
// need more.
#pragma once

#include "base/http/server.h"

#include <cstddef>
#include <string>
#include <vector>

namespace tavermoss::base::http {

// Requests with exactly this method and decoded path may carry up to Limit body bytes.
struct BodyLimitRoute {
  std::string Method;
  std::string Path;
  std::size_t Limit = 0;
  // The handler reads the body while it arrives (Settings::StreamBody).
  bool Stream = false;
};

// A chooser for Settings::BodyLimit: the limit of the first route the request's head
// matches, else defaultLimit.
BodyLimitFunc BodyLimits(std::size_t defaultLimit, std::vector<BodyLimitRoute> routes);

// A chooser for Settings::StreamBody: true for the routes marked Stream.
StreamBodyFunc StreamedBodies(std::vector<BodyLimitRoute> routes);

}  // namespace tavermoss::base::http
