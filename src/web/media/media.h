// Media preparation: turns one uploaded file into a bounded, sanitized object before
// anything is stored. A PDF passes a structural check and is kept byte for byte (it is only
// ever served as a download); a JPEG, PNG or GIF image is decoded within size and pixel
// limits and encoded again, so no metadata, later frame or trailing byte survives. The
// result is named by the SHA-256 of the bytes to be stored: its key everywhere else (file
// name on disk, registry row, /media/<key>, Markdown references).
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/io/io.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tavermoss::media {

inline constexpr base::ErrorCode ErrInvalid{"media: invalid media"};
inline constexpr base::ErrorCode ErrTooLarge{"media: upload exceeds its size limit"};
// Returned by the media store for a key it does not hold.
inline constexpr base::ErrorCode ErrObjectNotFound{"media: object not found"};

// Zero means the default; after defaults each must lie in its range.
struct Limits {
  std::int64_t MaxBytes = 0;   // upload and re-encoded image; default 10 MiB, 1 KiB .. 100 MiB
  std::int64_t MaxWidth = 0;   // pixels; default 8192, 1 .. 32768
  std::int64_t MaxHeight = 0;  // pixels; default 8192, 1 .. 32768
  std::int64_t MaxPixels = 0;  // width × height; default 40,000,000, 1 .. 250,000,000
};

inline constexpr Limits kDefaultLimits{10 * 1024 * 1024, 8192, 8192, 40'000'000};

struct Prepared {
  std::string Digest;     // SHA-256 of Body, 32 bytes
  std::string Body;       // what is stored
  std::string MediaType;  // "application/pdf", "image/jpeg" or "image/png"
  std::string Kind;       // "attachment" (PDF) or "image"
  std::string OriginalName;
  int Width = 0;  // 0 for a PDF
  int Height = 0;

  // The lower-case hexadecimal digest: the object's key.
  std::string Key() const;
};

// True exactly for 64 lower-case hexadecimal digits.
bool ValidKey(std::string_view key);

// Reads the whole upload (at most MaxBytes + 1 bytes) from reader; name is the file name
// the client gave. Image decoding waits for one of two process-wide decoding slots, so a
// burst of uploads cannot take more than two images' worth of memory and cores at once;
// when ctx ends first, its error is returned. Errors: ErrInvalid (no reader, bad name,
// empty, not an accepted format, undecodable), ErrTooLarge (bytes, dimensions, pixels,
// re-encoded size), "media: invalid limits", "media: read upload: <cause>",
// "media: sanitize image: <cause>".
base::Result<Prepared> Prepare(const base::Context& ctx, base::io::Reader* reader, std::string_view name,
                               Limits limits);

}  // namespace tavermoss::media
