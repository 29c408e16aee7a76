// Image sanitizing: the C codecs driven in a fixed order (declared size, checks, a decoding
// slot, the pixel buffer, decode, encode), each reader closed on every way out.
#include "web/media/codec.h"
#include "web/media/internal.h"
#include "web/media/slots.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace tavermoss::media {
namespace {

enum class Format { Unknown, JPEG, PNG, GIF };

// Chooses by the leading signature bytes alone, so a body shorter than every signature, or
// matching none, is Unknown. A body whose signature matches but whose rest is not that format is
// left for the decoder to reject.
Format detect(std::string_view body) {
  if (body.starts_with("\xff\xd8")) return Format::JPEG;
  if (body.starts_with("\x89PNG\r\n\x1a\n")) return Format::PNG;
  if (body.starts_with("GIF87a") || body.starts_with("GIF89a")) return Format::GIF;
  return Format::Unknown;
}

// JPEG keeps its format; quality 90 with 4:2:0 chroma keeps photographs looking as
// uploaded at a fraction of a lossless size.
constexpr int kJPEGQuality = 90;

// The size the file declares, before a pixel is decoded. The division keeps the pixel
// count check free of overflow.
base::Result<void> checkDimensions(std::uint64_t w, std::uint64_t h, const Limits& l) {
  // Zero sizes are refused before the division, so h is never 0 there, and dividing keeps the test
  // within 64 bits: MaxPixels 1000 with h 40 admits a w of up to 25 and refuses 26.
  if (w < 1 || h < 1 || w > static_cast<std::uint64_t>(l.MaxWidth) || h > static_cast<std::uint64_t>(l.MaxHeight) ||
      w > static_cast<std::uint64_t>(l.MaxPixels) / h) {
    return base::Error(ErrTooLarge);
  }
  return base::Ok();
}

// An empty cause, such as a codec message left blank, becomes "encoder failed", and every cause is
// wrapped under "media: sanitize image".
base::Error sanitizeError(std::string_view cause) {
  return base::Wrap(base::NewError(std::string(cause.empty() ? "encoder failed" : cause)), "media: sanitize image");
}

// What a decoding step's status means for the upload.
base::Error decodeError(int status, const char* message) {
  // Only MEDIA_CODEC_FAILED counts as the codec's own failure and is reported with its message.
  // Every other status that is not OK is answered as a malformed upload.
  if (status == MEDIA_CODEC_FAILED) return sanitizeError(message);
  return ErrInvalid;
}

struct Pixels {
  std::unique_ptr<unsigned char[]> data;
};

base::Result<Pixels> allocate(std::size_t size) {
  // Nothrow new turns a failed allocation into an error result instead of an exception.
  Pixels p{std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[size])};
  if (!p.data) return sanitizeError("out of memory for the pixels");
  return p;
}

struct FreeEncoded {
  void operator()(unsigned char* p) const { std::free(p); }
};

base::Result<std::string> take(int status, media_encoded out, const char* message) {
  // Ownership is taken before the status is checked, so the codec's buffer is freed with std::free
  // on the failure path too. On success the bytes are copied into the string.
  std::unique_ptr<unsigned char, FreeEncoded> owned(out.data);
  if (status != MEDIA_CODEC_OK) return sanitizeError(message);
  return std::string(reinterpret_cast<const char*>(owned.get()), out.size);
}

// Adapts a codec's close function to a unique_ptr deleter, so each reader is closed on every
// return, early errors included.
template <class T, void (*Close)(T*)>
struct Closer {
  void operator()(T* r) const { Close(r); }
};
using JPEGReader = std::unique_ptr<media_jpeg_reader, Closer<media_jpeg_reader, media_jpeg_close>>;
using PNGReader = std::unique_ptr<media_png_reader, Closer<media_png_reader, media_png_close>>;
using GIFReader = std::unique_ptr<media_gif_reader, Closer<media_gif_reader, media_gif_close>>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Shared by the PNG and GIF paths, so the stored size is that of the decoded raster, which for a
// GIF is the first frame and not the screen.
base::Result<Sanitized> encodePNG(const media_raster& raster, const unsigned char* pixels) {
  media_encoded out{};
  char message[MEDIA_CODEC_MESSAGE_SIZE];
  const int status = media_png_encode(&raster, pixels, &out, message);
  Sanitized s;
  s.Body = TM_TRY(take(status, out, message));
  s.MediaType = "image/png";
  s.Width = static_cast<int>(raster.width);
  s.Height = static_cast<int>(raster.height);
  return s;
}

base::Result<Sanitized> sanitizeJPEG(const base::Context& ctx, std::string_view body, const Limits& limits) {
  JPEGReader r(media_jpeg_open(bytes(body), body.size(), kMaxJPEGScans));
  if (!r) return sanitizeError("out of memory for the decoder");
  unsigned w = 0, h = 0;
  int channels = 0;
  if (int st = media_jpeg_header(r.get(), &w, &h, &channels); st != MEDIA_CODEC_OK) {
    return decodeError(st, media_jpeg_message(r.get()));
  }
  // The declared size is checked before a slot is waited for or memory is taken, so an oversized
  // file costs neither.
  TM_TRY(checkDimensions(w, h, limits));
  // The slot stays held until the function returns, covering both decode and encode, and the
  // Held's destructor gives it back.
  auto slot = TM_TRY(DecodeSlots().Acquire(ctx));
  // Widening w before multiplying keeps the product in size_t: 100 by 50 with 3 channels allocates
  // 15000 bytes.
  auto pixels = TM_TRY(allocate(std::size_t{w} * h * static_cast<std::size_t>(channels)));
  if (int st = media_jpeg_decode(r.get(), pixels.data.get()); st != MEDIA_CODEC_OK) {
    return decodeError(st, media_jpeg_message(r.get()));
  }
  // Closes the decoder before encoding, so its memory is not held alongside the encoder's.
  r.reset();
  media_encoded out{};
  char message[MEDIA_CODEC_MESSAGE_SIZE];
  const int status = media_jpeg_encode(pixels.data.get(), w, h, channels, kJPEGQuality, &out, message);
  Sanitized s;
  s.Body = TM_TRY(take(status, out, message));
  s.MediaType = "image/jpeg";
  s.Width = static_cast<int>(w);
  s.Height = static_cast<int>(h);
  return s;
}

base::Result<Sanitized> sanitizePNG(const base::Context& ctx, std::string_view body, const Limits& limits) {
  PNGReader r(media_png_open(bytes(body), body.size()));
  if (!r) return sanitizeError("out of memory for the decoder");
  unsigned w = 0, h = 0;
  if (int st = media_png_header(r.get(), &w, &h); st != MEDIA_CODEC_OK)
    return decodeError(st, media_png_message(r.get()));
  TM_TRY(checkDimensions(w, h, limits));
  media_raster raster{};
  if (int st = media_png_layout(r.get(), &raster); st != MEDIA_CODEC_OK) {
    return decodeError(st, media_png_message(r.get()));
  }
  auto slot = TM_TRY(DecodeSlots().Acquire(ctx));
  auto pixels = TM_TRY(allocate(raster.row_bytes * raster.height));
  if (int st = media_png_decode(r.get(), pixels.data.get()); st != MEDIA_CODEC_OK) {
    return decodeError(st, media_png_message(r.get()));
  }
  r.reset();
  return encodePNG(raster, pixels.data.get());
}

// The stored picture is the first frame alone, which need not cover the logical screen:
// its own size is checked against the limits as well, and it must lie on the screen.
base::Result<Sanitized> sanitizeGIF(const base::Context& ctx, std::string_view body, const Limits& limits) {
  GIFReader r(media_gif_open(bytes(body), body.size()));
  if (!r) return sanitizeError("out of memory for the decoder");
  unsigned sw = 0, sh = 0;
  // Every failure of the GIF reader is treated as a malformed upload, and no codec message is
  // reported.
  if (media_gif_screen(r.get(), &sw, &sh) != MEDIA_CODEC_OK) return base::Error(ErrInvalid);
  TM_TRY(checkDimensions(sw, sh, limits));
  unsigned left = 0, top = 0;
  media_raster raster{};
  if (media_gif_first_frame(r.get(), &left, &top, &raster) != MEDIA_CODEC_OK) return base::Error(ErrInvalid);
  // A frame with no pixels is malformed and gets ErrInvalid here, before checkDimensions could
  // call it too large.
  if (raster.width == 0 || raster.height == 0) return base::Error(ErrInvalid);
  TM_TRY(checkDimensions(raster.width, raster.height, limits));
  // The sums are taken in 64 bits so they cannot wrap: a screen 100 wide with left 90 and width 20
  // reaches 110 and is refused.
  if (std::uint64_t{left} + raster.width > sw || std::uint64_t{top} + raster.height > sh) {
    return base::Error(ErrInvalid);
  }
  auto slot = TM_TRY(DecodeSlots().Acquire(ctx));
  auto pixels = TM_TRY(allocate(raster.row_bytes * raster.height));
  if (media_gif_decode(r.get(), pixels.data.get()) != MEDIA_CODEC_OK) return base::Error(ErrInvalid);
  r.reset();
  return encodePNG(raster, pixels.data.get());
}

}  // namespace

base::Result<Sanitized> sanitizeImage(const base::Context& ctx, std::string_view body, const Limits& limits) {
  // Starts as an error because each case below either assigns it or returns.
  base::Result<Sanitized> out = base::Error(ErrInvalid);
  switch (detect(body)) {
    case Format::JPEG: out = sanitizeJPEG(ctx, body, limits); break;
    case Format::PNG: out = sanitizePNG(ctx, body, limits); break;
    case Format::GIF: out = sanitizeGIF(ctx, body, limits); break;
    case Format::Unknown: return base::Error(ErrInvalid);
  }
  // The byte limit applies to the re-encoded output and only to a success, so an error passes
  // through unchanged.
  if (out && out->Body.size() > static_cast<std::size_t>(limits.MaxBytes)) return base::Error(ErrTooLarge);
  return out;
}

}  // namespace tavermoss::media
