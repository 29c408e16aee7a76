/* PNG through libpng. See codec.h for why this is C. */
#include "web/media/codec.h"
#include "web/media/codec_internal.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <png.h>

/* Holds the last error text. Readers and writers pass its address to libpng as the error pointer,
   so the text outlives the jump. */
typedef struct png_failure {
  char message[MEDIA_CODEC_MESSAGE_SIZE];
} png_failure;

/* The text is truncated to the message size, then png_longjmp returns to the setjmp of whichever
   entry point made the failing call; that function returns a status code. */
static void on_error(png_structp png, png_const_charp text) {
  png_failure* f = (png_failure*)png_get_error_ptr(png);
  snprintf(f->message, sizeof f->message, "%s", text);
  png_longjmp(png, 1);
}

/* Warnings are about chunks libpng has already skipped or mended within the rules. */
static void on_warning(png_structp png, png_const_charp text) {
  (void)png;
  (void)text;
}

/* rows is allocated by media_png_decode and freed by media_png_close. height and row_bytes are
   copied from media_png_layout, so the calls must run in the order header, layout, decode. */
struct media_png_reader {
  png_structp png;
  png_infop info;
  png_failure failure;
  const unsigned char* data;
  size_t size;
  size_t pos;
  png_bytep* rows;
  unsigned height;
  size_t row_bytes;
};

static void read_memory(png_structp png, png_bytep out, size_t n) {
  media_png_reader* r = (media_png_reader*)png_get_io_ptr(png);
  /* Unlike the GIF reader, a short input is an error: libpng needs exactly n bytes, so this jumps
     out through on_error with "truncated". */
  if (n > r->size - r->pos) png_error(png, "truncated");
  memcpy(out, r->data + r->pos, n);
  r->pos += n;
}

media_png_reader* media_png_open(const unsigned char* data, size_t size) {
  media_png_reader* r = calloc(1, sizeof *r);
  if (r == NULL) return NULL;
  r->data = data;
  r->size = size;
  r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r->failure, on_error, on_warning);
  if (r->png != NULL) r->info = png_create_info_struct(r->png);
  /* This catches a failure of either create call, so open returns NULL only when libpng could not
     allocate its structs. */
  if (r->info == NULL) {
    png_destroy_read_struct(&r->png, NULL, NULL);
    free(r);
    return NULL;
  }
  png_set_read_fn(r->png, r, read_memory);
  return r;
}

int media_png_header(media_png_reader* r, unsigned* width, unsigned* height) {
  /* Each entry point sets its own jump target, because the jump must land in a frame that is still
     live. */
  if (setjmp(png_jmpbuf(r->png))) return MEDIA_CODEC_INVALID;
  /* libpng's own size limits sit above any we accept, so our check is the one that
   * decides and reports a size refusal as such. */
  png_set_user_limits(r->png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  /* Every ancillary chunk but transparency (text, time, colour profiles, EXIF) is
   * dropped unread: none of it survives re-encoding, so none of it need be parsed. */
  png_set_keep_unknown_chunks(r->png, PNG_HANDLE_CHUNK_NEVER, NULL, -1);
  /* This reads the signature and every chunk before the image data, so width and height come
     straight from IHDR while no pixel buffer exists. */
  png_read_info(r->png, r->info);
  *width = png_get_image_width(r->png, r->info);
  *height = png_get_image_height(r->png, r->info);
  return MEDIA_CODEC_OK;
}

int media_png_layout(media_png_reader* r, media_raster* raster) {
  if (setjmp(png_jmpbuf(r->png))) return MEDIA_CODEC_INVALID;
  memset(raster, 0, sizeof *raster);
  const int source_depth = png_get_bit_depth(r->png, r->info);
  const int source_type = png_get_color_type(r->png, r->info);
  const int has_trns = png_get_valid(r->png, r->info, PNG_INFO_tRNS) != 0;
  /* A tRNS colour key exists only for grey and RGB. For a palette, tRNS holds per-entry alpha and
     is handled below. */
  int key_kept = has_trns && (source_type == PNG_COLOR_TYPE_GRAY || source_type == PNG_COLOR_TYPE_RGB);
  if (source_depth == 16) {
    /* Eight bits a sample halves the memory a large image needs. A 16-bit colour key
     * cannot be reduced with the samples (two distinct colours may become the key), so it
     * becomes an alpha channel first. */
    if (key_kept) {
      png_set_tRNS_to_alpha(r->png);
      key_kept = 0;
    }
    /* Every sample ends up 8 bits. Depths below 8 are not touched here. */
    png_set_scale_16(r->png);
  }
  png_set_interlace_handling(r->png);
  /* This applies the transforms set above, so the values read next describe decode's output, not
     the file. For example, 16-bit RGB with a key becomes 8-bit RGBA with row_bytes equal to 4 *
     width. */
  png_read_update_info(r->png, r->info);

  raster->width = png_get_image_width(r->png, r->info);
  raster->height = png_get_image_height(r->png, r->info);
  raster->bit_depth = png_get_bit_depth(r->png, r->info);
  /* Sub-byte depths stay packed: 1-bit grey 100 pixels wide gives row_bytes 13. */
  raster->row_bytes = png_get_rowbytes(r->png, r->info);
  switch (png_get_color_type(r->png, r->info)) {
    case PNG_COLOR_TYPE_GRAY: raster->color = MEDIA_GRAY; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: raster->color = MEDIA_GRAY_ALPHA; break;
    case PNG_COLOR_TYPE_RGB: raster->color = MEDIA_RGB; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: raster->color = MEDIA_RGBA; break;
    case PNG_COLOR_TYPE_PALETTE: raster->color = MEDIA_PALETTE; break;
    default:
      snprintf(r->failure.message, sizeof r->failure.message, "unsupported colour type");
      return MEDIA_CODEC_INVALID;
  }
  if (raster->color == MEDIA_PALETTE) {
    png_colorp colors = NULL;
    int count = 0;
    if (!png_get_PLTE(r->png, r->info, &colors, &count) || count < 1 || count > 256) {
      snprintf(r->failure.message, sizeof r->failure.message, "missing palette");
      return MEDIA_CODEC_INVALID;
    }
    for (int i = 0; i < count; ++i) {
      raster->palette[3 * i] = colors[i].red;
      raster->palette[3 * i + 1] = colors[i].green;
      raster->palette[3 * i + 2] = colors[i].blue;
    }
    raster->palette_count = count;
    if (has_trns) {
      png_bytep alpha = NULL;
      int n = 0;
      if (png_get_tRNS(r->png, r->info, &alpha, &n, NULL) && alpha != NULL && n > 0) {
        /* tRNS may list more alphas than the palette has entries. Only the first count are kept,
           so trans_count never exceeds palette_count. */
        if (n > count) n = count;
        memcpy(raster->trans, alpha, (size_t)n);
        raster->trans_count = n;
      }
    }
  } else if (key_kept) {
    /* The key is at 8 bits or fewer here, because a 16-bit key was turned into alpha above. */
    png_color_16p key = NULL;
    if (png_get_tRNS(r->png, r->info, NULL, NULL, &key) && key != NULL) {
      raster->has_key = 1;
      raster->key_gray = key->gray;
      raster->key_red = key->red;
      raster->key_green = key->green;
      raster->key_blue = key->blue;
    }
  }
  r->height = raster->height;
  r->row_bytes = raster->row_bytes;
  return MEDIA_CODEC_OK;
}

int media_png_decode(media_png_reader* r, unsigned char* pixels) {
  if (setjmp(png_jmpbuf(r->png))) return MEDIA_CODEC_INVALID;
  /* The array lives in the reader so media_png_close frees it even when png_read_image jumps out.
     Each pointer aims into the caller's buffer, which must hold height * row_bytes bytes. */
  r->rows = malloc((size_t)r->height * sizeof *r->rows);
  if (r->rows == NULL) {
    snprintf(r->failure.message, sizeof r->failure.message, "out of memory");
    return MEDIA_CODEC_FAILED;
  }
  for (unsigned y = 0; y < r->height; ++y) r->rows[y] = pixels + (size_t)y * r->row_bytes;
  /* With interlace handling on, every pass lands in its rows. Whatever follows the image
   * data is never read. */
  png_read_image(r->png, r->rows);
  return MEDIA_CODEC_OK;
}

const char* media_png_message(const media_png_reader* r) { return r->failure.message; }

void media_png_close(media_png_reader* r) {
  if (r == NULL) return;
  png_destroy_read_struct(&r->png, &r->info, NULL);
  free(r->rows);
  free(r);
}

/* ---- encoding ---- */

typedef struct png_writer {
  png_structp png;
  png_infop info;
  png_failure failure;
  /* buf belongs to the writer until media_hand_over moves it to the caller. rows and palette are
     kept here so media_png_encode frees them whatever step fails. */
  unsigned char* buf;
  size_t size;
  size_t cap;
  png_bytep* rows;
  png_color palette[256];
} png_writer;

static void write_memory(png_structp png, png_bytep data, size_t n) {
  png_writer* w = (png_writer*)png_get_io_ptr(png);
  /* Capacity starts at 64 KiB and doubles until n fits. For example, cap 64 KiB, size 60 KiB and n
     10 KiB grows to 128 KiB. */
  if (n > w->cap - w->size) {
    size_t cap = w->cap == 0 ? 64 * 1024 : w->cap;
    while (cap - w->size < n) cap *= 2;
    unsigned char* bigger = realloc(w->buf, cap);
    /* On failure the old block is still in w->buf, so the final free still releases it. */
    if (bigger == NULL) png_error(png, "out of memory");
    w->buf = bigger;
    w->cap = cap;
  }
  memcpy(w->buf + w->size, data, n);
  w->size += n;
}

/* The output already sits in memory, so there is nothing to flush. */
static void flush_memory(png_structp png) { (void)png; }

static int png_type(int color) {
  switch (color) {
    case MEDIA_GRAY: return PNG_COLOR_TYPE_GRAY;
    case MEDIA_GRAY_ALPHA: return PNG_COLOR_TYPE_GRAY_ALPHA;
    case MEDIA_RGB: return PNG_COLOR_TYPE_RGB;
    case MEDIA_RGBA: return PNG_COLOR_TYPE_RGB_ALPHA;
    /* Any other value, MEDIA_PALETTE included, becomes the palette type. */
    default: return PNG_COLOR_TYPE_PALETTE;
  }
}

static int encode_into(png_writer* w, const media_raster* raster, const unsigned char* pixels) {
  /* Every libpng error while writing returns MEDIA_CODEC_FAILED, never MEDIA_CODEC_INVALID. */
  if (setjmp(png_jmpbuf(w->png))) return MEDIA_CODEC_FAILED;
  png_set_write_fn(w->png, w, write_memory, flush_memory);
  png_set_IHDR(w->png, w->info, raster->width, raster->height, raster->bit_depth, png_type(raster->color),
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (raster->color == MEDIA_PALETTE) {
    for (int i = 0; i < raster->palette_count; ++i) {
      w->palette[i].red = raster->palette[3 * i];
      w->palette[i].green = raster->palette[3 * i + 1];
      w->palette[i].blue = raster->palette[3 * i + 2];
    }
    png_set_PLTE(w->png, w->info, w->palette, raster->palette_count);
    if (raster->trans_count > 0) {
      /* libpng gets only the first trans_count alphas. */
      png_set_tRNS(w->png, w->info, (png_bytep)raster->trans, raster->trans_count, NULL);
    }
  } else if (raster->has_key) {
    png_color_16 key;
    memset(&key, 0, sizeof key);
    key.gray = raster->key_gray;
    key.red = raster->key_red;
    key.green = raster->key_green;
    key.blue = raster->key_blue;
    png_set_tRNS(w->png, w->info, NULL, 0, &key);
  }
  w->rows = malloc((size_t)raster->height * sizeof *w->rows);
  /* This goes through png_error so the jump returns MEDIA_CODEC_FAILED, and w->rows is freed by
     the caller either way. */
  if (w->rows == NULL) png_error(w->png, "out of memory");
  for (unsigned y = 0; y < raster->height; ++y) w->rows[y] = (png_bytep)(pixels + (size_t)y * raster->row_bytes);
  /* IHDR, PLTE and tRNS must be set on info before this call writes them. The image and the end
     chunk follow in that order. */
  png_write_info(w->png, w->info);
  png_write_image(w->png, w->rows);
  png_write_end(w->png, NULL);
  return MEDIA_CODEC_OK;
}

int media_png_encode(const media_raster* raster, const unsigned char* pixels, media_encoded* out,
                     char message[MEDIA_CODEC_MESSAGE_SIZE]) {
  /* Cleared first so the caller sees no data and a defined message on every failure path. */
  out->data = NULL;
  out->size = 0;
  message[0] = '\0';
  png_writer* w = calloc(1, sizeof *w);
  if (w != NULL) w->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w->failure, on_error, on_warning);
  if (w != NULL && w->png != NULL) w->info = png_create_info_struct(w->png);
  if (w == NULL || w->info == NULL) {
    if (w != NULL) png_destroy_write_struct(&w->png, NULL);
    free(w);
    snprintf(message, MEDIA_CODEC_MESSAGE_SIZE, "out of memory");
    return MEDIA_CODEC_FAILED;
  }
  const int status = encode_into(w, raster, pixels);
  /* After a hand-over w->buf is NULL, so the free below cannot release the caller's bytes; on
     failure it frees the partial output. */
  media_hand_over(status, &w->buf, w->size, w->failure.message, out, message);
  png_destroy_write_struct(&w->png, &w->info);
  free(w->rows);
  free(w->buf);
  free(w);
  return status;
}
