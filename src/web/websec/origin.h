// The same-origin test that every state-changing browser request passes before its CSRF
// token is looked at.
#pragma once

#include "base/http/request.h"

#include <string_view>

namespace tavermoss::websec {

// True when the request comes from the site's own pages:
//  - a Sec-Fetch-Site other than "same-origin" or "none" (any letter case) fails at once;
//  - an Origin header must equal publicOrigin in scheme and host (port included), letter
//    case aside, and carry no path, query, fragment or user information; a publicOrigin
//    that is not a bare origin (a trailing "/" included) makes every such request fail;
//  - without Origin, a Sec-Fetch-Site of "same-origin" or "none" passes;
//  - with neither header only GET, HEAD and OPTIONS pass.
bool SameOrigin(const base::http::Request& r, std::string_view publicOrigin);

}  // namespace tavermoss::websec
