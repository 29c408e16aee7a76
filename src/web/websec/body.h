// A per-handler cap on the request body.
#pragma once

#include "base/http/request.h"
#include "base/http/response.h"

#include <cstddef>

namespace tavermoss::websec {

// Caps what the handler may read of r's body at limit bytes (a tighter earlier cap stays):
// ReadBody then fails with ErrBodyTooLarge for a longer body. A body over the cap also asks
// the server to close the connection after this response, as a client that sent too much
// is not worth keeping.
void LimitBody(base::http::ResponseWriter& w, base::http::Request& r, std::size_t limit);

}  // namespace tavermoss::websec
