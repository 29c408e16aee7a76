#include "web/websec/body.h"

#include <algorithm>

namespace tavermoss::websec {

void LimitBody(base::http::ResponseWriter& w, base::http::Request& r, std::size_t limit) {
  const std::size_t cap = r.BodyLimit() ? std::min(*r.BodyLimit(), limit) : limit;
  r.SetBodyLimit(cap);
  if (r.Body().size() > cap) w.Header().Set("Connection", "close");
}

}  // namespace tavermoss::websec
