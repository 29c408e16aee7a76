/*
 * The image codecs, called from C only. libjpeg and libpng report errors by longjmp; every
 * such jump starts and ends inside the functions below, which hold nothing but plain C
 * state, so a jump can never skip a C++ destructor. Callers see status codes.
 *
 * Each decoder works in three steps: open (nothing decoded), header (the dimensions the
 * file declares, read before any pixel buffer exists, so the caller can refuse an image
 * before paying for it), decode (into a buffer the caller allocated after its checks).
 */
#ifndef TAVERMOSS_WEB_MEDIA_CODEC_H
#define TAVERMOSS_WEB_MEDIA_CODEC_H

#include <stddef.h>  // NOLINT(modernize-deprecated-headers): C code includes this header too

#ifdef __cplusplus
extern "C" {
#endif

enum {
  MEDIA_CODEC_OK = 0,
  /* The input is not an acceptable image (malformed, truncated, unsupported). */
  MEDIA_CODEC_INVALID = 1,
  /* The machine failed us (memory); the input may be fine. */
  MEDIA_CODEC_FAILED = 2
};

enum { MEDIA_CODEC_MESSAGE_SIZE = 200 };

/* Pixel layouts the encoders take. */
enum media_color { MEDIA_GRAY = 1, MEDIA_GRAY_ALPHA = 2, MEDIA_RGB = 3, MEDIA_RGBA = 4, MEDIA_PALETTE = 5 };

/* A decoded raster as the PNG encoder writes it: rows of row_bytes bytes, top first. */
typedef struct media_raster {
  unsigned width;
  unsigned height;
  int color;     /* enum media_color */
  int bit_depth; /* 1, 2, 4 or 8 */
  size_t row_bytes;
  /* MEDIA_PALETTE: the colours (RGB triples) and, when trans_count > 0, the alpha of the
   * first trans_count entries. */
  unsigned char palette[256 * 3];
  int palette_count;
  unsigned char trans[256];
  int trans_count;
  /* MEDIA_GRAY and MEDIA_RGB: a colour key, the one sample value (or triple) that is
   * fully transparent. */
  int has_key;
  unsigned short key_gray, key_red, key_green, key_blue;
} media_raster;

/* Encoded bytes, allocated with malloc: the caller copies them and calls free(). */
typedef struct media_encoded {
  unsigned char* data;
  size_t size;
} media_encoded;

/* ---- JPEG ---- */

typedef struct media_jpeg_reader media_jpeg_reader;

/* Keeps data (which must outlive the reader). NULL when memory runs out. A progressive
 * file with more than max_scans scans is refused while it is decoded. */
media_jpeg_reader* media_jpeg_open(const unsigned char* data, size_t size, int max_scans);
/* The declared size and the channels decode will produce: 1 (grey) or 3 (RGB; CMYK and
 * YCCK are converted). Any libjpeg warning is an error here: a damaged file is refused,
 * never patched up. */
int media_jpeg_header(media_jpeg_reader* r, unsigned* width, unsigned* height, int* channels);
/* Decodes into pixels: height rows of width * channels bytes. */
int media_jpeg_decode(media_jpeg_reader* r, unsigned char* pixels);
const char* media_jpeg_message(const media_jpeg_reader* r);
void media_jpeg_close(media_jpeg_reader* r);

/* Baseline JPEG at the quality given, Huffman tables optimised, 4:2:0 chroma for colour,
 * a JFIF header and nothing else: the same pixels always give the same bytes. channels is
 * 1 or 3. message receives the encoder's complaint. */
int media_jpeg_encode(const unsigned char* pixels, unsigned width, unsigned height, int channels, int quality,
                      media_encoded* out, char message[MEDIA_CODEC_MESSAGE_SIZE]);

/* ---- PNG ---- */

typedef struct media_png_reader media_png_reader;

media_png_reader* media_png_open(const unsigned char* data, size_t size);
int media_png_header(media_png_reader* r, unsigned* width, unsigned* height);
/* After header: describes the raster decode will produce (16-bit samples reduced to 8,
 * a 16-bit colour key turned into an alpha channel, palettes and keys kept as they are). */
int media_png_layout(media_png_reader* r, media_raster* raster);
/* Decodes the whole image, interlaced or not, into pixels of raster.height rows of
 * raster.row_bytes. */
int media_png_decode(media_png_reader* r, unsigned char* pixels);
const char* media_png_message(const media_png_reader* r);
void media_png_close(media_png_reader* r);

/* Non-interlaced PNG at zlib's default level with the raster's palette and transparency
 * and no other chunk (no time, text or colour-space chunk). */
int media_png_encode(const media_raster* raster, const unsigned char* pixels, media_encoded* out,
                     char message[MEDIA_CODEC_MESSAGE_SIZE]);

/* ---- GIF ---- */

typedef struct media_gif_reader media_gif_reader;

/* NULL when memory runs out; a file giflib cannot open gives a reader whose steps fail. */
media_gif_reader* media_gif_open(const unsigned char* data, size_t size);
/* The logical screen's size. */
int media_gif_screen(media_gif_reader* r, unsigned* width, unsigned* height);
/* Reads records up to the first image and describes it: its place on the screen, its
 * size, its colour table and the transparent index of a graphic control extension before
 * it. No pixel is read. A file without an image or without a colour table is invalid. */
int media_gif_first_frame(media_gif_reader* r, unsigned* left, unsigned* top, media_raster* raster);
/* The first frame's pixels, width * height palette indexes, interlaced rows put in
 * order. An index outside the colour table is invalid. */
int media_gif_decode(media_gif_reader* r, unsigned char* pixels);
void media_gif_close(media_gif_reader* r);

#ifdef __cplusplus
}
#endif

#endif
