/*
 * Matches request paths against route tables. Routes builds, at construction, a map of exact paths
 * (with slashless aliases), a list of rows to scan, and the set of first segments its rows can
 * match. The lookups receive hits from each and return true at the first row they accept.
 * Addresses asks its tables in order and falls back to Public, empty navigation or "not_found".
 */
#include "internal/web/routes.h"

#include "base/http/url.h"

#include <algorithm>

namespace tavermoss::web {
namespace {

// The first segment of a path: what stands between its leading "/" and the next one.
std::string_view firstSegment(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return path.substr(0, path.find('/'));
}

bool treeMatch(std::string_view path, std::string_view root) {
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

}  // namespace

// Only the exact upper-case names count; "PUT" and "get" are both refused.
bool Methods::Accepts(std::string_view method) const {
  Method m{};
  if (method == "GET") {
    m = Method::Get;
  } else if (method == "HEAD") {
    m = Method::Head;
  } else if (method == "POST") {
    m = Method::Post;
  } else {
    return false;
  }
  return (bits_ & static_cast<std::uint8_t>(m)) != 0;
}

// bits_ indexes the table directly; GET|POST is 5, which gives "GET, POST".
std::string_view Methods::Allow() const {
  // Indexed by the set's bits: GET 1, HEAD 2, POST 4.
  static constexpr std::string_view kAllow[] = {"",     "GET",       "HEAD",       "GET, HEAD",
                                                "POST", "GET, POST", "HEAD, POST", "GET, HEAD, POST"};
  return kAllow[bits_];
}

void writeMethodNotAllowed(http::ResponseWriter& w, std::string_view allowed) {
  w.Header().Set("Allow", allowed);
  w.Header().Set("Cache-Control", "no-store");
  http::WriteError(w, "method not allowed", 405);
}

// Only a single go-get value equal to "1" counts. "go-get=1&go-get=1" and "go-get=true" are both
// false.
bool exactGoGet(std::string_view rawQuery) {
  http::Values values;
  (void)http::ParseQuery(rawQuery, values);  // malformed pairs are skipped
  const auto& all = values.All("go-get");
  return all.size() == 1 && all.front() == "1";
}

Routes::Routes(std::vector<row> rows, bool labelSlashless) : rows_(std::move(rows)), labelSlashless_(labelSlashless) {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const row& r = rows_[i];
    const auto index = static_cast<std::uint16_t>(i);
    anyPolicy_ = anyPolicy_ || r.policy.has_value();
    anyNav_ = anyNav_ || !r.nav.empty();
    if (r.match == Match::Exact) {
      exact_[r.path].push_back(Hit{index, false});
      // "/docs/" is also filed under "/docs", with the hit flagged as slashless. "/" gets no alias
      // because its size is 1.
      if (r.slashless && r.path.size() > 1 && r.path.ends_with('/')) {
        exact_[std::string_view(r.path).substr(0, r.path.size() - 1)].push_back(Hit{index, true});
      }
    } else {
      scanned_.push_back(index);
    }
    // Parsed rows, and Below rows rooted at "/", can match any first segment, so outside then
    // never rules a path out.
    if (r.match == Match::Parsed || (r.match == Match::Below && r.path == "/")) {
      anySegment_ = true;
    } else {
      const std::string segment(firstSegment(r.path));
      if (std::find(segments_.begin(), segments_.end(), segment) == segments_.end()) segments_.push_back(segment);
    }
  }
}

// The path's first segment is checked against those of all rows. With segments {"news",
// "projects"}, "/shop/x" is outside. An exact "/" row adds the segment "", which "/" itself
// matches.
bool Routes::outside(std::string_view path) const {
  if (anySegment_) return false;
  const std::string_view segment = firstSegment(path);
  return std::find(segments_.begin(), segments_.end(), segment) == segments_.end();
}

bool Routes::meets(const row& r, std::string_view path, std::string_view rawQuery, bool& queryRead, bool& goGet) const {
  bool matched = false;
  switch (r.match) {
    case Match::Exact: matched = path == r.path; break;
    // Below is a plain prefix test, so "/news" matches "/newsletter". Tree only matches at a
    // segment boundary: "/news" and "/news/x", but not "/newsletter".
    case Match::Below: matched = path.starts_with(r.path); break;
    case Match::Tree: matched = treeMatch(path, r.path); break;
    case Match::Parsed: matched = r.parses != nullptr && r.parses(path); break;
  }
  // Rows without goGet are settled by the path alone and never touch the query.
  if (!matched || !r.goGet) return matched;
  // The query is read once per request, and only when a row needs it.
  if (!queryRead) {
    goGet = exactGoGet(rawQuery);
    queryRead = true;
  }
  return goGet;
}

std::optional<Policy> Routes::PolicyFor(std::string_view path) const {
  std::optional<Policy> found;
  if (!anyPolicy_) return found;
  // Called with no query, so rows that depend on go-get are skipped rather than guessed.
  each(path, {}, false, [&](Hit hit) {
    const row& r = rows_[hit.row];
    if (r.goGet || !r.policy) return false;
    found = r.policy;
    return true;
  });
  return found;
}

std::string_view Routes::NavigationFor(std::string_view path) const {
  std::string_view found;
  if (!anyNav_) return found;
  each(path, {}, false, [&](Hit hit) {
    const row& r = rows_[hit.row];
    if (r.goGet || r.nav.empty()) return false;
    found = r.nav;
    return true;
  });
  return found;
}

// A go-get row is only remembered; a later row without goGet still wins. If rows A (goGet) and B
// both match, B's label is returned.
const std::string* Routes::LabelFor(std::string_view path, std::string_view rawQuery) const {
  // The first row that needs no query decides; only without one does the first that does.
  const std::string* found = nullptr;
  const std::string* byQuery = nullptr;
  each(path, rawQuery, labelSlashless_, [&](Hit hit) {
    const row& r = rows_[hit.row];
    if (r.label.empty()) return false;
    if (r.goGet) {
      if (byQuery == nullptr) byQuery = &r.label;
      return false;
    }
    found = &r.label;
    return true;
  });
  return found != nullptr ? found : byQuery;
}

// The first table with a policy for the path decides, so the order of tables_ matters.
Policy Addresses::PolicyFor(std::string_view path) const {
  for (const Routes* t : tables_) {
    if (auto p = t->PolicyFor(path)) return *p;
  }
  return Policy::Public;
}

std::string_view Addresses::NavigationFor(std::string_view path) const {
  for (const Routes* t : tables_) {
    if (auto key = t->NavigationFor(path); !key.empty()) return key;
  }
  return {};
}

std::string Addresses::LabelFor(std::string_view path, std::string_view rawQuery) const {
  for (const Routes* t : tables_) {
    if (const std::string* label = t->LabelFor(path, rawQuery)) return *label;
  }
  // "not_found" is returned when no table has a label for the path.
  return "not_found";
}

}  // namespace tavermoss::web
