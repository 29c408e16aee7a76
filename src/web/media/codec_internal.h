/* What the C codec files share; not for C++ callers. */
#ifndef TAVERMOSS_WEB_MEDIA_CODEC_INTERNAL_H
#define TAVERMOSS_WEB_MEDIA_CODEC_INTERNAL_H

#include "web/media/codec.h"

#include <string.h>

/* Ends an encoding: on success the buffer passes to out (and *buf is emptied, so the
 * writer's clean-up does not free it); on failure the writer's message is copied out. */
static inline void media_hand_over(int status, unsigned char** buf, size_t size, const char* failure,
                                   media_encoded* out, char message[MEDIA_CODEC_MESSAGE_SIZE]) {
  if (status == MEDIA_CODEC_OK) {
    out->data = *buf;
    out->size = size;
    *buf = NULL;
  } else {
    memcpy(message, failure, MEDIA_CODEC_MESSAGE_SIZE);
  }
}

#endif
