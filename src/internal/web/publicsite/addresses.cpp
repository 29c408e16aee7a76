/*
 * Recognises the two store-backed address shapes of the public site: a plural kind segment
 * followed by a slug, and a policy slug followed by "revisions" and a positive number. Both
 * parsers split the path with segments() and reject any other segment count, so a stray or doubled
 * slash yields nothing rather than a partial match. Revision numbers go through parseInt64, which
 * accepts a sign and leading zeros. contentPathKind maps a kind back to the segment these parsers
 * read.
 */
#include "internal/web/publicsite/addresses.h"

#include "internal/content/kinds.h"

#include <charconv>
#include <vector>

namespace tavermoss::web::publicsite {
namespace {

// Splits a path with one trailing and one leading "/" removed at every "/".
std::vector<std::string_view> segments(std::string_view path) {
  // Only one slash is trimmed at each end: "//news/x//" becomes "/news/x/", which splits into "",
  // "news", "x" and "" and fails the count checks of both parsers.
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      // An empty path, such as "/" after trimming, still yields one empty segment, so the result
      // is never empty.
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// A base-10 signed 64-bit integer: an optional sign and at least one digit, nothing else.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude as unsigned so the most negative value fits.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // Digits alone can still overflow 64 bits unsigned, which from_chars reports as out of range.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // kMax + 1 cannot be negated as a signed value, so it maps to INT64_MIN directly;
    // "-9223372036854775808" is accepted and "-9223372036854775809" is not.
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::optional<contentAddress> dynamicContentPath(std::string_view path) {
  const auto parts = segments(path);
  // "/news/" gives one segment and "/news//" gives an empty slug; both are rejected. Slug
  // characters are not checked here.
  if (parts.size() != 2 || parts[1].empty()) return std::nullopt;
  std::string kind;
  if (parts[0] == "news") {
    kind = "news";
  } else if (parts[0] == "writing") {
    kind = "writing";
  } else if (parts[0] == "policies") {
    kind = "policy";
  } else if (parts[0] == "projects") {
    kind = "project";
  } else {
    return std::nullopt;
  }
  return contentAddress{.kind = std::move(kind), .slug = std::string(parts[1])};
}

std::optional<policyRevisionAddress> dynamicPolicyRevisionPath(std::string_view path) {
  const auto parts = segments(path);
  if (parts.size() != 4 || parts[0] != "policies" || parts[1].empty() || parts[2] != "revisions") return std::nullopt;
  const auto number = parseInt64(parts[3]);
  // Zero and negative numbers are refused after parsing, so "/policies/x/revisions/0/" is no
  // address.
  if (!number || *number <= 0) return std::nullopt;
  return policyRevisionAddress{.slug = std::string(parts[1]), .number = *number};
}

std::string contentPathKind(std::string_view kind) { return std::string(content::PathSegment(kind)); }

}  // namespace tavermoss::web::publicsite
