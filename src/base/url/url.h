// URL references as the server reads and writes them. The address rules of the site (exact
// origins, canonical links, policy addresses) are stated in terms of this model, so its
// parse/serialise behaviour is part of those rules and is kept exactly:
//  - Parse splits [scheme:][//[userinfo@]host][/]path[?query][#fragment], or
//    scheme:opaque[?query][#fragment] when nothing but the scheme precedes a rootless part.
//    The scheme is lower-cased; the path, fragment, host and user information are
//    percent-decoded; the query is kept as written. Control bytes are refused anywhere.
//  - `rawPath` / `rawFragment` hold the text as written only when it differs from the
//    standard encoding of the decoded value, so an empty `rawPath` means "the path as
//    written is its own standard encoding".
//  - String() writes the reference back from the decoded fields: the standard encoding (or
//    the raw form when it is a valid encoding of the same value), the query as stored, and
//    no "#" for an empty fragment. "Serialises back to the input" is the canonical-form test.
// Percent-encoding and decoding go through Boost.URL, with one character set per URL part.
#pragma once

#include "base/error/error.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavermoss::base::url {

// User name and optional password of an authority, both decoded.
struct Userinfo {
  std::string username;
  std::string password;
  bool passwordSet = false;

  // "user" or "user:password", escaped.
  std::string String() const;
  bool operator==(const Userinfo&) const = default;
};

struct URL {
  std::string scheme;  // lower case, without ":"
  std::string opaque;  // encoded opaque data of scheme:opaque
  std::optional<Userinfo> user;
  std::string host;  // host or host:port, decoded
  std::string path;  // decoded; a relative path may lack the leading "/"
  std::string rawPath;
  bool omitHost = false;    // "scheme:/path": no "//" was written, so none is written back
  bool forceQuery = false;  // a "?" with nothing after it
  std::string rawQuery;     // the query as written, without "?"
  std::string fragment;     // decoded, without "#"
  std::string rawFragment;

  bool IsAbs() const { return !scheme.empty(); }
  // The path in escaped form: rawPath when it is a valid encoding of path, else the
  // standard encoding of path.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port after the last ":" when it is all digits (possibly empty), else "".
  std::string Port() const;
  // The request-target form: escaped path ("/" when empty) or opaque, then "?" and the
  // query when there is one.
  std::string RequestURI() const;
  // The reference written back (see the file comment).
  std::string String() const;

  bool operator==(const URL&) const = default;
};

// Parses a URL reference, absolute or relative. A relative reference whose first path
// segment holds ":" is refused (it would read as a scheme). Errors read
// `parse "<input>": <reason>`.
Result<URL> Parse(std::string_view raw);
// Parses a request target: an absolute URL or an absolute path ("*" too), no fragment.
Result<URL> ParseRequestURI(std::string_view raw);

// Escapes s for use as one path segment ("/" included).
std::string PathEscape(std::string_view s);
// Escapes s for use as a query key or value (space as "+").
std::string QueryEscape(std::string_view s);
// Escapes a whole path: "/" and the characters a path may hold stay; "?", "#", spaces,
// controls and non-ASCII bytes are escaped.
std::string EscapePath(std::string_view path);
// Reverses PathEscape; a "%" not followed by two hex digits is an error.
Result<std::string> PathUnescape(std::string_view s);
// Reverses QueryEscape ("+" becomes a space); a bad escape is an error.
Result<std::string> QueryUnescape(std::string_view s);

// Query or form values: each key with its values in the order they came.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of key, or "" when there is none.
  std::string Get(std::string_view key) const;
  // Every value of key; nullptr when the key is absent.
  const std::vector<std::string>* Find(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  void Add(std::string key, std::string value);
  void Set(std::string key, std::string value);
  void Del(std::string_view key);
  // "k=v&k2=v2", keys sorted, both query-escaped.
  std::string Encode() const;

  bool empty() const { return map_.empty(); }
  std::size_t size() const { return map_.size(); }
  const Map& map() const { return map_; }

 private:
  Map map_;
};

// Every well-formed pair of a query (or URL-encoded form body): pairs separated by "&",
// key and value split at the first "=", both query-unescaped. A pair holding ";" or a bad
// escape is skipped; the first such failure is kept in `err`, the good pairs are kept all.
struct ParsedQuery {
  Values values;
  std::optional<Error> err;
};
ParsedQuery ParseQuery(std::string_view query);

// The query of u with malformed pairs skipped.
inline Values Query(const URL& u) { return ParseQuery(u.rawQuery).values; }

}  // namespace tavermoss::base::url
