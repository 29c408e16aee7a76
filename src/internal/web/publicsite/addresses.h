// The grammars of the public site's store-backed addresses, shared by their routes and the
// request-log labels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavermoss::web::publicsite {

// The kind and slug of a store-backed content address ("/news/<slug>/"), or nothing.
struct contentAddress {
  std::string kind{};
  std::string slug{};
};
std::optional<contentAddress> dynamicContentPath(std::string_view path);

// The slug and number of a policy revision address ("/policies/<slug>/revisions/<n>/").
struct policyRevisionAddress {
  std::string slug{};
  std::int64_t number = 0;
};
std::optional<policyRevisionAddress> dynamicPolicyRevisionPath(std::string_view path);

// The plural first segment of a kind's public address: "project" gives "projects",
// "policy" gives "policies", any other kind itself.
std::string contentPathKind(std::string_view kind);

}  // namespace tavermoss::web::publicsite
