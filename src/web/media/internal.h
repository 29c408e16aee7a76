// The steps of Prepare, declared for the package's own tests.
#pragma once

#include "base/error/error.h"
#include "web/media/media.h"

#include <string>
#include <string_view>

namespace tavermoss::media {

// The last slash-separated element of the client's file name, without surrounding white
// space; ErrInvalid when that is empty, ".", not UTF-8, over 240 bytes, or holds NUL, CR
// or LF.
base::Result<std::string> boundedName(std::string_view name);

// The structural check of a PDF: header line, end marker, and a cross-reference section
// where "startxref" says.
bool validPDF(std::string_view body);

// Most scans a progressive JPEG may have.
inline constexpr int kMaxJPEGScans = 100;

struct Sanitized {
  std::string Body;
  std::string MediaType;
  int Width = 0;
  int Height = 0;
};

// Decodes a JPEG, PNG or GIF within limits and encodes it again (JPEG as JPEG, PNG and GIF
// as PNG). Decoding holds one of the decoding slots.
base::Result<Sanitized> sanitizeImage(const base::Context& ctx, std::string_view body, const Limits& limits);

}  // namespace tavermoss::media
