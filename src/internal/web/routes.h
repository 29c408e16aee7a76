// Route tables. Each area of the site declares its addresses once, as rows of one table,
// and everything that depends on an address is read from that table: the area's dispatch,
// the request-log label, the content security policy and the account navigation's key.
//
// Rows are tried in the order written, except that the rows of a path written out in full
// are found through an index; an earlier row that matches by prefix or by parser still
// comes first. A row whose path is the form without the final "/" of a row marked
// `slashless` ("/login" for "/login/") is that row's slashless form.
//
// A row that lists its methods is answered by the table in this order: a method it does not
// list gets 405 with an Allow header naming them, then its guard may refuse, then its
// handler runs. What an area checks before any of this (whether its section exists, who the
// visitor is) it checks before it hands the request to the table.
#pragma once

#include "base/http/request.h"
#include "base/http/response.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavermoss::web {

namespace http = base::http;

// The content security policy of an address: scripted pages run the site's own scripts,
// form pages submit forms, public pages do neither.
enum class Policy : std::uint8_t { Public, Form, Scripted };

// A request method a row may answer. A request's method is compared byte for byte, so
// "get" is none of them.
enum class Method : std::uint8_t { Get = 1, Head = 2, Post = 4 };

// The methods a row answers: {Method::Get, Method::Head}. None means the row's handler
// decides about every method itself.
class Methods {
 public:
  // noexcept spelled out: g++ 12 fails internally computing it for a row built in a call.
  constexpr Methods() noexcept = default;
  constexpr Methods(std::initializer_list<Method> methods) noexcept {
    for (const Method m : methods) bits_ = static_cast<std::uint8_t>(bits_ | static_cast<std::uint8_t>(m));
  }

  constexpr bool Empty() const { return bits_ == 0; }
  // Whether the request method is one of them.
  bool Accepts(std::string_view method) const;
  // The value of the Allow header naming them, always in the order GET, HEAD, POST
  // ("GET, HEAD", "POST", "GET, HEAD, POST").
  std::string_view Allow() const;

 private:
  std::uint8_t bits_ = 0;
};

// The answer to a method the address does not answer: 405 "method not allowed" as plain
// text, the Allow header, and Cache-Control "no-store". A header set before keeps its place.
void writeMethodNotAllowed(http::ResponseWriter& w, std::string_view allowed);

// How a row's path meets a request path.
enum class Match : std::uint8_t {
  Exact,   // the path itself
  Below,   // the path, which ends in "/", and every path that starts with it
  Tree,    // the path, which has no final "/", and every path under it ("/web", "/web/x")
  Parsed,  // every path the row's parser accepts
};

// How the request log names a row's requests.
enum class Log : std::uint8_t {
  Path,     // by the row's path; a Below or Tree row's path followed by "*"
  Text,     // by the row's label text
  Unnamed,  // not by this row: a later row, or "not_found"
};

// One address of an area, as written in the area's table. Everything but the path is
// optional; strings are copied when the table is built. With names what the area hands to
// every handler besides the writer and the request (the storefront's signed-in staff).
template <class Area, class... With>
struct Route {
  std::string_view path{};
  Match match = Match::Exact;
  // With Match::Parsed: whether the path is one of the row's addresses.
  bool (*parses)(std::string_view path) = nullptr;
  // Only for a query that holds "go-get" exactly once with the value "1".
  bool goGet = false;
  // The form without the final "/" redirects to the path (308 for GET and HEAD, the
  // not-found page for other methods).
  bool slashless = false;
  // The policy and navigation key of the row's addresses; unset ones come from a later
  // row that matches (an area's sections follow its exact addresses).
  std::optional<Policy> policy{};
  std::string_view nav{};
  Log log = Log::Path;
  std::string_view label{};  // with Log::Text
  // The methods the handler answers; any other gets the 405 of writeMethodNotAllowed. Only
  // for a handler that answers every request of the row.
  Methods methods{};
  // Runs after the method check and before the handler, for a check that every method of
  // the row shares and whose outcome the handler does not need: returns true to go on, or
  // answers the refusal itself and returns false.
  bool (Area::*guard)(http::ResponseWriter&, const http::Request&) = nullptr;
  // Answers the request and returns true, or returns false having written nothing so that
  // later rows and routes may answer. Rows without one only describe their addresses.
  bool (Area::*serve)(http::ResponseWriter&, http::Request&, With...) = nullptr;
};

// The rows of one table, without their handlers: what the request log, the security
// headers and the navigation read.
class Routes {
 public:
  // A row that a request met: the row, and whether through its slashless form.
  struct Hit {
    std::size_t row = 0;
    bool slashless = false;
  };

  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  // Whether any row meets the path (slashless forms included).
  bool Covers(std::string_view path) const {
    return each(path, {}, true, [](Hit) { return true; });
  }
  // The first row, in table order, that sets a policy for the path; slashless forms and
  // rows that need a query do not count.
  std::optional<Policy> PolicyFor(std::string_view path) const;
  // The first navigation key, in table order, that a row of the path sets, or empty.
  std::string_view NavigationFor(std::string_view path) const;
  // The label of the first row that names the request: every row that needs no query
  // first, then those that do; slashless forms count when the table names them.
  const std::string* LabelFor(std::string_view path, std::string_view rawQuery) const;

 protected:
  struct row {
    std::string path;
    Match match = Match::Exact;
    bool (*parses)(std::string_view) = nullptr;
    bool goGet = false;
    bool slashless = false;
    std::optional<Policy> policy;
    std::string_view nav;
    std::string label;  // empty: unnamed
  };

  // labelSlashless: the request log names a slashless form by the address it redirects to.
  Routes(std::vector<row> rows, bool labelSlashless);

  // Calls visit(hit) for each row the request meets, in table order, until it returns true;
  // returns whether one did.
  template <class Visit>
  bool each(std::string_view path, std::string_view rawQuery, bool withSlashless, Visit&& visit) const;

 private:
  bool meets(const row& r, std::string_view path, std::string_view rawQuery, bool& queryRead, bool& goGet) const;
  // Whether no row can meet the path, judged by its first segment alone.
  bool outside(std::string_view path) const;

  std::vector<row> rows_;
  bool labelSlashless_ = false;
  // The rows met by a full path, in table order: the Exact rows of that path and the rows
  // whose slashless form it is. The keys view the rows' own strings.
  std::unordered_map<std::string_view, std::vector<Hit>> exact_;
  // The rows that are not matched by their full path, in table order.
  std::vector<std::uint16_t> scanned_;
  // The first path segments of every row; none when a parser may accept any path.
  std::vector<std::string> segments_;
  bool anySegment_ = false;
  // Whether any row sets a policy or a navigation key: most tables set neither.
  bool anyPolicy_ = false;
  bool anyNav_ = false;
};

// An area's table with the handlers of its rows.
template <class Area, class... With>
class RouteTable final : public Routes {
 public:
  using ServeFn = bool (Area::*)(http::ResponseWriter&, http::Request&, With...);
  using GuardFn = bool (Area::*)(http::ResponseWriter&, const http::Request&);

  explicit RouteTable(std::span<const Route<Area, With...>> routes, bool labelSlashless = false)
      : Routes(rowsOf(routes), labelSlashless) {
    handling_.reserve(routes.size());
    for (const Route<Area, With...>& r : routes) {
      handling_.push_back(handling{.methods = r.methods, .guard = r.guard, .serve = r.serve});
    }
  }

  // The first row that claims the request (one with a handler, or a slashless form), if any.
  std::optional<Hit> Claim(std::string_view path, std::string_view rawQuery) const {
    std::optional<Hit> found;
    each(path, rawQuery, true, [&](Hit hit) {
      if (!hit.slashless && handling_[hit.row].serve == nullptr) return false;
      found = hit;
      return true;
    });
    return found;
  }

  // Offers the request to the rows it meets, in order: a slashless form is answered with
  // onSlashless, a row with a handler as Answer does, and that handler may answer or pass.
  // Returns whether the request was answered.
  template <class OnSlashless>
  bool Serve(Area& area, http::ResponseWriter& w, http::Request& r, OnSlashless&& onSlashless, With... with) const {
    return each(r.Path(), r.RawQuery(), true, [&](Hit hit) {
      if (hit.slashless) {
        onSlashless(w, r);
        return true;
      }
      const handling& h = handling_[hit.row];
      return h.serve != nullptr && answer(area, h, w, r, with...);
    });
  }

  // The handler of a claimed row.
  ServeFn HandlerOf(Hit hit) const { return handling_[hit.row].serve; }

  // Answers a claimed row's request: the method check, the guard, then the handler.
  bool Answer(Area& area, Hit hit, http::ResponseWriter& w, http::Request& r, With... with) const {
    return answer(area, handling_[hit.row], w, r, with...);
  }

 private:
  struct handling {
    Methods methods;
    GuardFn guard = nullptr;
    ServeFn serve = nullptr;
  };

  static bool answer(Area& area, const handling& h, http::ResponseWriter& w, http::Request& r, With... with) {
    if (!h.methods.Empty() && !h.methods.Accepts(r.Method())) {
      writeMethodNotAllowed(w, h.methods.Allow());
      return true;
    }
    if (h.guard != nullptr && !(area.*h.guard)(w, r)) return true;
    return (area.*h.serve)(w, r, with...);
  }

  static std::vector<row> rowsOf(std::span<const Route<Area, With...>> routes) {
    std::vector<row> out;
    out.reserve(routes.size());
    for (const Route<Area, With...>& r : routes) {
      row x{.path = std::string(r.path),
            .match = r.match,
            .parses = r.parses,
            .goGet = r.goGet,
            .slashless = r.slashless,
            .policy = r.policy,
            .nav = r.nav,
            .label = {}};
      if (r.log == Log::Text) {
        x.label = std::string(r.label);
      } else if (r.log == Log::Path) {
        x.label = r.match == Match::Below || r.match == Match::Tree ? x.path + "*" : x.path;
      }
      out.push_back(std::move(x));
    }
    return out;
  }

  std::vector<handling> handling_;
};

// The tables of every area, in the order the request log asks them: the first that names a
// path (or sets its policy or navigation key) decides. The areas' addresses do not overlap,
// except that a storefront slug may be a first segment that another area uses below it
// ("/api/"); then the editing API names the request and the storefront sets its policy.
class Addresses {
 public:
  explicit Addresses(std::vector<const Routes*> tables) : tables_(std::move(tables)) {}

  Policy PolicyFor(std::string_view path) const;
  std::string_view NavigationFor(std::string_view path) const;
  // The request-log label: a fixed path, a pattern with "*", or "not_found".
  std::string LabelFor(std::string_view path, std::string_view rawQuery) const;

 private:
  std::vector<const Routes*> tables_;
};

// True when the raw query, decoded as a form, holds "go-get" exactly once with the value "1".
bool exactGoGet(std::string_view rawQuery);

template <class Visit>
bool Routes::each(std::string_view path, std::string_view rawQuery, bool withSlashless, Visit&& visit) const {
  if (outside(path)) return false;
  static const std::vector<Hit> none;
  const std::vector<Hit>* exact = &none;
  if (auto it = exact_.find(path); it != exact_.end()) exact = &it->second;
  bool queryRead = false, goGet = false;
  auto e = exact->begin();
  auto s = scanned_.begin();
  // The two sources merged in table order.
  while (e != exact->end() || s != scanned_.end()) {
    if (e != exact->end() && (s == scanned_.end() || e->row < *s)) {
      const Hit hit = *e++;
      if (hit.slashless && !withSlashless) continue;
      if (!hit.slashless && rows_[hit.row].goGet && !meets(rows_[hit.row], path, rawQuery, queryRead, goGet)) continue;
      if (visit(hit)) return true;
      continue;
    }
    const std::size_t next = *s++;
    if (meets(rows_[next], path, rawQuery, queryRead, goGet) && visit(Hit{next, false})) return true;
  }
  return false;
}

}  // namespace tavermoss::web
