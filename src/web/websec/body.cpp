#include "web/websec/body.h"

#include <algorithm>

namespace tavermoss::websec {

void LimitBody(base::http::ResponseWriter& w, base::http::Request& r, std::size_t limit) {
  const std::size_t cap = r.BodyLimit() ? std::min(*r.BodyLimit(), limit) : limit;
  r.SetBodyLimit(cap);
  // A streamed body whose length is not declared is measured as it is read; the server
  // closes the connection itself when the handler leaves part of it unread.
  if (const auto length = r.BodyLength(); length && *length > cap) w.Header().Set("Connection", "close");
}

}  // namespace tavermoss::websec
