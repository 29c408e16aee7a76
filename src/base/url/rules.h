// The site's address rules, each judged on the URL model of url.h. Callers put their own
// error texts around the results; these functions only decide.
//
// Throughout, "no query" means neither a query nor a bare "?", and "no fragment" means no
// "#" at all: an empty query or fragment marker in an origin would make every link built
// by appending a path to it wrong.
#pragma once

#include "base/error/error.h"

#include <string>
#include <string_view>

namespace tavermoss::base::url {

inline constexpr ErrorCode ErrNotExactHTTPSOrigin{"url: not an exact HTTPS origin"};

// The site's configured public origin: scheme "https" in any letter case, a host, no user
// information, an empty path or "/", no query, no fragment. The port, when one is written,
// must be 1 to 65535 in plain decimal and not 443 (an empty port, a leading zero or the
// default port names an origin no browser sends), and a bracketed host must be an IPv6
// address without a zone. Returns the text with one trailing "/" removed, else
// ErrNotExactHTTPSOrigin.
Result<std::string> ExactHTTPSOrigin(std::string_view text);

// Whether a request's Origin header names the public origin. The public origin must parse
// with a scheme and a host and nothing else (no path, not even "/"; a configured trailing
// "/" therefore fails every request that carries an Origin). The header must parse without
// user information, path, query or fragment, and its scheme and host (with port) must equal
// the public origin's, ignoring ASCII letter case. "null" and unparsable headers fail.
bool SameOriginHeader(std::string_view originHeader, std::string_view publicOrigin);

inline constexpr ErrorCode ErrPolicyURLInvalid{"url: not an absolute HTTPS URL without query or fragment"};
inline constexpr ErrorCode ErrPolicyURLForeignOrigin{"url: URL is not on the public origin"};

// The address of a policy page, tied to the public origin. The URL must parse, be at most
// 2048 bytes, have scheme "https", a host, no user information, no query, no fragment, a
// path that begins with "/" and that is written in its standard encoding (no escaping of
// its own); else ErrPolicyURLInvalid. The origin must parse and share the URL's scheme and
// host (with port), ignoring ASCII letter case; else ErrPolicyURLForeignOrigin. The result
// is the URL written again with the origin's scheme and host.
Result<std::string> NormalizePolicyURL(std::string_view raw, std::string_view publicOrigin);

// The address of a project action: at most 2048 bytes, no NUL, CR, LF or backslash, a
// reference without user information that serialises back to exactly itself; with a scheme
// or a host it must be https with a host, otherwise an absolute path on this site (begins
// with "/", not with "//"). Query and fragment are allowed.
bool ValidProjectURL(std::string_view text);

// The canonical address of a mirrored essay: at most 2048 bytes, no NUL, CR, LF or
// backslash, scheme "https" with a host, no user information, no fragment, and serialising
// back to exactly itself (so a scheme written in capitals fails).
bool ValidWritingCanonical(std::string_view text);

// A link address in rendered Markdown: at most 4096 bytes, no NUL, CR, LF or backslash.
// "#" followed by anything is a fragment link. Otherwise a reference without user
// information: "mailto" only in the opaque form without query or fragment, "http"/"https"
// with a host, or no scheme and an absolute path on this site (begins with "/", not "//").
bool SafeLink(std::string_view text);

// Whether origin is exactly the HTTPS origin of the relying party rpID: no user information,
// no path (not even "/"), no query, no fragment, host name equal to rpID. Without a port the
// host must be rpID itself. A port is accepted only when development ports are allowed and
// rpID is "localhost" or ends in ".test", and only in plain decimal from 1 to 65535 other
// than 443, the host then being rpID, ":" and the port.
bool ExactRelyingPartyOrigin(std::string_view rpID, std::string_view origin, bool allowDevelopmentPort);

}  // namespace tavermoss::base::url
