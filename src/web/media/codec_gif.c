/* GIF through giflib, read record by record so that nothing after the first image is
 * ever decoded (giflib's whole-file reader would decode every frame). */
#include "web/media/codec.h"

#include <stdlib.h>
#include <string.h>

#include <gif_lib.h>

/* State shared by the three steps: data, size and pos are the in-memory cursor that read_memory
   advances. gif stays NULL when DGifOpen refused the input. width, height, interlaced and colors
   are filled by media_gif_first_frame for media_gif_decode to use. */
struct media_gif_reader {
  GifFileType* gif;
  const unsigned char* data;
  size_t size;
  size_t pos;
  unsigned width;
  unsigned height;
  int interlaced;
  int colors;
};

/* giflib's input callback copies at most what is left and returns the count, so a request past the
   end gives a short read rather than reading beyond size. For example, size 10, pos 8 and n 5
   copies 2 bytes and leaves pos at 10. A negative n copies nothing. */
static int read_memory(GifFileType* gif, GifByteType* out, int n) {
  media_gif_reader* r = (media_gif_reader*)gif->UserData;
  size_t want = n < 0 ? 0 : (size_t)n;
  if (want > r->size - r->pos) want = r->size - r->pos;
  memcpy(out, r->data + r->pos, want);
  r->pos += want;
  return (int)want;
}

media_gif_reader* media_gif_open(const unsigned char* data, size_t size) {
  media_gif_reader* r = calloc(1, sizeof *r);
  if (r == NULL) return NULL;
  r->data = data;
  r->size = size;
  int error = 0;
  /* The error code is dropped: a NULL gif is the only trace of a failed open, and every later step
     returns MEDIA_CODEC_INVALID for it. */
  r->gif = DGifOpen(r, read_memory, &error);
  return r;
}

int media_gif_screen(media_gif_reader* r, unsigned* width, unsigned* height) {
  /* giflib keeps the screen size in ints, so negative values are refused before the cast to
     unsigned. */
  if (r->gif == NULL || r->gif->SWidth < 0 || r->gif->SHeight < 0) return MEDIA_CODEC_INVALID;
  *width = (unsigned)r->gif->SWidth;
  *height = (unsigned)r->gif->SHeight;
  return MEDIA_CODEC_OK;
}

/* Skips an extension's data blocks; a graphic control extension also yields its
 * transparent index (-1 when it has none). */
static int read_extension(GifFileType* gif, int* transparent) {
  int code = 0;
  GifByteType* block = NULL;
  /* DGifGetExtension returns the first data block. For a graphic control extension, block[0] is
     that block's length and block + 1 its bytes, the form DGifExtensionToGCB takes. */
  if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return MEDIA_CODEC_INVALID;
  /* Each graphic control extension overwrites transparent, so the last one before the image
     decides it. */
  if (code == GRAPHICS_EXT_FUNC_CODE && block != NULL) {
    GraphicsControlBlock control;
    if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_ERROR) return MEDIA_CODEC_INVALID;
    *transparent = control.TransparentColor;
  }
  /* DGifGetExtensionNext sets block to NULL after the last sub-block, which ends the skip and
     leaves the stream at the next record. */
  while (block != NULL) {
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return MEDIA_CODEC_INVALID;
  }
  return MEDIA_CODEC_OK;
}

int media_gif_first_frame(media_gif_reader* r, unsigned* left, unsigned* top, media_raster* raster) {
  if (r->gif == NULL) return MEDIA_CODEC_INVALID;
  int transparent = -1;
  /* Records are consumed in file order. Any record other than an extension or an image descriptor
     (the terminator included) reached first makes the file invalid. */
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(r->gif, &type) == GIF_ERROR) return MEDIA_CODEC_INVALID;
    if (type == EXTENSION_RECORD_TYPE) {
      const int status = read_extension(r->gif, &transparent);
      if (status != MEDIA_CODEC_OK) return status;
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) return MEDIA_CODEC_INVALID; /* the end, or garbage */
    if (DGifGetImageDesc(r->gif) == GIF_ERROR) return MEDIA_CODEC_INVALID;
    const GifImageDesc* desc = &r->gif->Image;
    /* A local colour table wins over the global one. Either must have 1 to 256 entries to fit
       raster->palette. */
    const ColorMapObject* map = desc->ColorMap != NULL ? desc->ColorMap : r->gif->SColorMap;
    if (map == NULL || map->ColorCount < 1 || map->ColorCount > 256) return MEDIA_CODEC_INVALID;
    if (desc->Left < 0 || desc->Top < 0 || desc->Width < 0 || desc->Height < 0) return MEDIA_CODEC_INVALID;

    memset(raster, 0, sizeof *raster);
    raster->width = (unsigned)desc->Width;
    raster->height = (unsigned)desc->Height;
    raster->color = MEDIA_PALETTE;
    raster->bit_depth = 8;
    raster->row_bytes = raster->width;
    for (int i = 0; i < map->ColorCount; ++i) {
      raster->palette[3 * i] = map->Colors[i].Red;
      raster->palette[3 * i + 1] = map->Colors[i].Green;
      raster->palette[3 * i + 2] = map->Colors[i].Blue;
    }
    raster->palette_count = map->ColorCount;
    /* Entries before the transparent index get alpha 255 and that index gets 0; entries past
       trans_count are not listed. For example, transparent 3 gives trans {255,255,255,0} and
       trans_count 4. */
    if (transparent >= 0 && transparent < map->ColorCount) {
      memset(raster->trans, 255, (size_t)transparent);
      raster->trans[transparent] = 0;
      raster->trans_count = transparent + 1;
    }
    *left = (unsigned)desc->Left;
    *top = (unsigned)desc->Top;
    /* Saved for media_gif_decode, which must come next, because the stream now sits at this
       frame's pixel data. */
    r->width = raster->width;
    r->height = raster->height;
    r->interlaced = desc->Interlace;
    r->colors = map->ColorCount;
    return MEDIA_CODEC_OK;
  }
}

int media_gif_decode(media_gif_reader* r, unsigned char* pixels) {
  if (r->gif == NULL) return MEDIA_CODEC_INVALID;
  const size_t stride = r->width;
  if (r->interlaced) {
    /* Interlaced rows arrive in four passes: every eighth row from 0, every eighth from 4,
     * every fourth from 2, every second from 1. */
    static const unsigned start[4] = {0, 4, 2, 1};
    static const unsigned step[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (unsigned y = start[pass]; y < r->height; y += step[pass]) {
        /* Each row is written at its display position. With height 10: pass 0 fills rows 0 and 8,
           pass 1 fills row 4, pass 2 fills rows 2 and 6, and pass 3 fills rows 1, 3, 5, 7 and 9. */
        if (DGifGetLine(r->gif, pixels + (size_t)y * stride, (int)r->width) == GIF_ERROR) return MEDIA_CODEC_INVALID;
      }
    }
  } else {
    for (unsigned y = 0; y < r->height; ++y) {
      if (DGifGetLine(r->gif, pixels + (size_t)y * stride, (int)r->width) == GIF_ERROR) return MEDIA_CODEC_INVALID;
    }
  }
  /* Every index is checked against the frame's table size. With 16 colours, any byte of 16 or more
     refuses the frame. */
  const size_t count = stride * r->height;
  for (size_t i = 0; i < count; ++i) {
    if (pixels[i] >= r->colors) return MEDIA_CODEC_INVALID;
  }
  return MEDIA_CODEC_OK;
}

/* Accepts NULL and a reader whose open failed. The caller's data is not freed. */
void media_gif_close(media_gif_reader* r) {
  if (r == NULL) return;
  if (r->gif != NULL) {
    int error = 0;
    DGifCloseFile(r->gif, &error);
  }
  free(r);
}
