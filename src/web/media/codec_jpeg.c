/* JPEG through libjpeg(-turbo). See codec.h for why this is C. */
#include "web/media/codec.h"
#include "web/media/codec_internal.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>
#include <jerror.h>

typedef struct jpeg_failure {
  struct jpeg_error_mgr pub;
  jmp_buf jump;
  char message[MEDIA_CODEC_MESSAGE_SIZE];
} jpeg_failure;

/* Replaces libjpeg's error_exit, which would end the process. */
static void fail_now(j_common_ptr cinfo) {
  jpeg_failure* f = (jpeg_failure*)cinfo->err;
  (*cinfo->err->format_message)(cinfo, f->message);
  longjmp(f->jump, 1);
}

/* libjpeg reports damage it can work around (a truncated file padded with an invented
 * end marker, stray bytes between markers) as a warning and carries on with made-up
 * pixels. We refuse such files instead: level -1 is a warning, higher levels are traces. */
static void on_message(j_common_ptr cinfo, int level) {
  if (level < 0) fail_now(cinfo);
}

static void init_failure(jpeg_failure* f) {
  jpeg_std_error(&f->pub);
  f->pub.error_exit = fail_now;
  f->pub.emit_message = on_message;
}

struct media_jpeg_reader {
  struct jpeg_decompress_struct cinfo;
  jpeg_failure failure;
  struct jpeg_progress_mgr progress;
  const unsigned char* data;
  size_t size;
  int max_scans;
  int cmyk;
  int inverted;
  unsigned char* cmyk_row;
};

/* A progressive file may carry any number of scans, each of which costs a pass over the
 * whole coefficient buffer: a few kilobytes of scans can keep a core busy for minutes.
 * libjpeg calls this between units of input work, so the count is checked as it grows. */
static void on_progress(j_common_ptr cinfo) {
  media_jpeg_reader* r = (media_jpeg_reader*)cinfo->client_data;
  if (r->cinfo.input_scan_number > r->max_scans) {
    snprintf(r->failure.message, sizeof r->failure.message, "more than %d scans", r->max_scans);
    longjmp(r->failure.jump, 1);
  }
}

/* Only the reader is live across the jump, and it is a parameter never assigned. */
static int create_decompress(media_jpeg_reader* r) {
  if (setjmp(r->failure.jump)) return MEDIA_CODEC_FAILED;
  jpeg_create_decompress(&r->cinfo);
  return MEDIA_CODEC_OK;
}

media_jpeg_reader* media_jpeg_open(const unsigned char* data, size_t size, int max_scans) {
  media_jpeg_reader* r = calloc(1, sizeof *r);
  if (r == NULL) return NULL;
  r->data = data;
  r->size = size;
  r->max_scans = max_scans;
  init_failure(&r->failure);
  r->cinfo.err = &r->failure.pub;
  if (create_decompress(r) != MEDIA_CODEC_OK) {
    jpeg_destroy_decompress(&r->cinfo);
    free(r);
    return NULL;
  }
  r->cinfo.client_data = r;
  r->progress.progress_monitor = on_progress;
  r->cinfo.progress = &r->progress;
  return r;
}

int media_jpeg_header(media_jpeg_reader* r, unsigned* width, unsigned* height, int* channels) {
  if (setjmp(r->failure.jump)) return MEDIA_CODEC_INVALID;
  jpeg_mem_src(&r->cinfo, r->data, (unsigned long)r->size);
  /* Application markers (EXIF, XMP, ICC) and comments are skipped, never kept. */
  if (jpeg_read_header(&r->cinfo, TRUE) != JPEG_HEADER_OK) {
    snprintf(r->failure.message, sizeof r->failure.message, "no image");
    return MEDIA_CODEC_INVALID;
  }
  switch (r->cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      r->cinfo.out_color_space = JCS_GRAYSCALE;
      *channels = 1;
      break;
    case JCS_YCbCr:
    case JCS_RGB:
      r->cinfo.out_color_space = JCS_RGB;
      *channels = 3;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      r->cinfo.out_color_space = JCS_CMYK;
      r->cmyk = 1;
      /* Files with Adobe's marker (nearly all CMYK JPEGs) store the inks inverted. */
      r->inverted = r->cinfo.saw_Adobe_marker;
      *channels = 3;
      break;
    default:
      snprintf(r->failure.message, sizeof r->failure.message, "unsupported colour space");
      return MEDIA_CODEC_INVALID;
  }
  r->cinfo.dct_method = JDCT_ISLOW;
  *width = r->cinfo.image_width;
  *height = r->cinfo.image_height;
  return MEDIA_CODEC_OK;
}

static unsigned char mul255(unsigned a, unsigned b) { return (unsigned char)((a * b + 127) / 255); }

int media_jpeg_decode(media_jpeg_reader* r, unsigned char* pixels) {
  if (setjmp(r->failure.jump)) return MEDIA_CODEC_INVALID;
  jpeg_start_decompress(&r->cinfo);
  const int want = r->cmyk ? 4 : (r->cinfo.out_color_space == JCS_GRAYSCALE ? 1 : 3);
  if (r->cinfo.output_components != want) {
    snprintf(r->failure.message, sizeof r->failure.message, "unexpected component count");
    return MEDIA_CODEC_INVALID;
  }
  const size_t stride = (size_t)r->cinfo.output_width * (size_t)(r->cmyk ? 3 : want);
  if (r->cmyk) {
    r->cmyk_row = malloc((size_t)r->cinfo.output_width * 4);
    if (r->cmyk_row == NULL) {
      snprintf(r->failure.message, sizeof r->failure.message, "out of memory");
      return MEDIA_CODEC_FAILED;
    }
  }
  while (r->cinfo.output_scanline < r->cinfo.output_height) {
    unsigned char* dst = pixels + (size_t)r->cinfo.output_scanline * stride;
    JSAMPROW row = r->cmyk ? r->cmyk_row : dst;
    if (jpeg_read_scanlines(&r->cinfo, &row, 1) != 1) {
      snprintf(r->failure.message, sizeof r->failure.message, "no scanline");
      return MEDIA_CODEC_INVALID;
    }
    if (r->cmyk) {
      for (size_t x = 0; x < r->cinfo.output_width; ++x) {
        unsigned c = r->cmyk_row[4 * x], m = r->cmyk_row[4 * x + 1], y = r->cmyk_row[4 * x + 2],
                 k = r->cmyk_row[4 * x + 3];
        if (!r->inverted) {
          c = 255 - c;
          m = 255 - m;
          y = 255 - y;
          k = 255 - k;
        }
        dst[3 * x] = mul255(c, k);
        dst[3 * x + 1] = mul255(m, k);
        dst[3 * x + 2] = mul255(y, k);
      }
    }
  }
  /* Reads on to the end marker, so a file cut short after its last row is refused too. */
  jpeg_finish_decompress(&r->cinfo);
  return MEDIA_CODEC_OK;
}

const char* media_jpeg_message(const media_jpeg_reader* r) { return r->failure.message; }

void media_jpeg_close(media_jpeg_reader* r) {
  if (r == NULL) return;
  jpeg_destroy_decompress(&r->cinfo);
  free(r->cmyk_row);
  free(r);
}

/* ---- encoding ---- */

typedef struct jpeg_writer {
  struct jpeg_compress_struct cinfo;
  jpeg_failure failure;
  struct jpeg_destination_mgr dest;
  unsigned char* buf;
  size_t cap;
  size_t size;
} jpeg_writer;

/* Our own growing destination, so the buffer always has exactly one owner (the writer),
 * whatever step fails. */
static void dest_init(j_compress_ptr cinfo) {
  jpeg_writer* w = (jpeg_writer*)cinfo->client_data;
  w->cap = 64 * 1024;
  w->buf = malloc(w->cap);
  if (w->buf == NULL) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  w->dest.next_output_byte = w->buf;
  w->dest.free_in_buffer = w->cap;
}

static boolean dest_grow(j_compress_ptr cinfo) {
  jpeg_writer* w = (jpeg_writer*)cinfo->client_data;
  /* Called only when the buffer is full. */
  unsigned char* bigger = realloc(w->buf, w->cap * 2);
  if (bigger == NULL) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 1);
  w->buf = bigger;
  w->dest.next_output_byte = w->buf + w->cap;
  w->dest.free_in_buffer = w->cap;
  w->cap *= 2;
  return TRUE;
}

static void dest_term(j_compress_ptr cinfo) {
  jpeg_writer* w = (jpeg_writer*)cinfo->client_data;
  w->size = w->cap - w->dest.free_in_buffer;
}

static int encode_into(jpeg_writer* w, const unsigned char* pixels, unsigned width, unsigned height, int channels,
                       int quality) {
  if (setjmp(w->failure.jump)) return MEDIA_CODEC_FAILED;
  jpeg_create_compress(&w->cinfo);
  w->cinfo.client_data = w;
  w->dest.init_destination = dest_init;
  w->dest.empty_output_buffer = dest_grow;
  w->dest.term_destination = dest_term;
  w->cinfo.dest = &w->dest;
  w->cinfo.image_width = width;
  w->cinfo.image_height = height;
  w->cinfo.input_components = channels;
  w->cinfo.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&w->cinfo);
  jpeg_set_quality(&w->cinfo, quality, TRUE);
  w->cinfo.optimize_coding = TRUE;
  w->cinfo.dct_method = JDCT_ISLOW;
  if (channels == 3) {
    /* 4:2:0: full-resolution luma, chroma at half width and half height. */
    w->cinfo.comp_info[0].h_samp_factor = 2;
    w->cinfo.comp_info[0].v_samp_factor = 2;
    w->cinfo.comp_info[1].h_samp_factor = 1;
    w->cinfo.comp_info[1].v_samp_factor = 1;
    w->cinfo.comp_info[2].h_samp_factor = 1;
    w->cinfo.comp_info[2].v_samp_factor = 1;
  }
  jpeg_start_compress(&w->cinfo, TRUE);
  const size_t stride = (size_t)width * (size_t)channels;
  while (w->cinfo.next_scanline < w->cinfo.image_height) {
    JSAMPROW row = (JSAMPROW)(pixels + (size_t)w->cinfo.next_scanline * stride);
    jpeg_write_scanlines(&w->cinfo, &row, 1);
  }
  jpeg_finish_compress(&w->cinfo);
  return MEDIA_CODEC_OK;
}

int media_jpeg_encode(const unsigned char* pixels, unsigned width, unsigned height, int channels, int quality,
                      media_encoded* out, char message[MEDIA_CODEC_MESSAGE_SIZE]) {
  out->data = NULL;
  out->size = 0;
  message[0] = '\0';
  jpeg_writer* w = calloc(1, sizeof *w);
  if (w == NULL) {
    snprintf(message, MEDIA_CODEC_MESSAGE_SIZE, "out of memory");
    return MEDIA_CODEC_FAILED;
  }
  init_failure(&w->failure);
  w->cinfo.err = &w->failure.pub;
  const int status = encode_into(w, pixels, width, height, channels, quality);
  media_hand_over(status, &w->buf, w->size, w->failure.message, out, message);
  jpeg_destroy_compress(&w->cinfo);
  free(w->buf);
  free(w);
  return status;
}
