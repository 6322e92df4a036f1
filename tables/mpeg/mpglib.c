/* The MPEG audio decoder library over libmpg123's feed interface. */
#include "tables/mpeg/mpglib.h"

#include <mpg123.h>
#include <stddef.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT int InitMP3(struct mpstr* state) {
  state->decoder = NULL;
  state->channels = 0;
  state->rate = 0;
  int error = 0;
  mpg123_handle* handle = mpg123_new(NULL, &error);
  if (!handle) return 0;
  mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
  /* Every rate the stream has, always as 16-bit samples in the stream's own channel count. */
  const long* rates = NULL;
  size_t rateCount = 0;
  mpg123_rates(&rates, &rateCount);
  /* Clears mpg123's default output formats first, so that the 16-bit entries added by the loop are
     the ones it can choose from. */
  mpg123_format_none(handle);
  for (size_t i = 0; i < rateCount; ++i)
    mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  if (mpg123_open_feed(handle) != MPG123_OK) {
    mpg123_delete(handle);
    return 0;
  }
  state->decoder = handle;
  return 1;
}

EXPORT int decodeMP3(struct mpstr* state, const unsigned char* in, int inSize, unsigned char* out,
                     int outSize, int* done) {
  *done = 0;
  mpg123_handle* handle = state->decoder;
  if (!handle || inSize < 0 || outSize < 0) return MP3_ERR;
  /* A null `in` makes the size 0, which turns the call into a pure drain of what was fed before. */
  size_t inBytes = in ? (size_t)inSize : 0;
  for (;;) {
    size_t got = 0;
    int result = mpg123_decode(handle, in, inBytes, out, (size_t)outSize, &got);
    in = NULL;
    /* The first pass has appended the input; a further pass must offer none, or the same bytes
       would be queued twice. */
    inBytes = 0;
    if (result == MPG123_NEW_FORMAT) {
      long rate = 0;
      int channels = 0, encoding = 0;
      if (mpg123_getformat(handle, &rate, &channels, &encoding) != MPG123_OK) return MP3_ERR;
      state->rate = (int)rate;
      state->channels = channels;
      /* A format change can arrive without samples, so the loop decodes again to fetch them from
         the input already queued. */
      if (got == 0) continue;
    }
    if (got > 0) {
      *done = (int)got;
      return MP3_OK;
    }
    if (result == MPG123_NEED_MORE || result == MPG123_DONE || result == MPG123_OK)
      return MP3_NEED_MORE;
    return MP3_ERR;
  }
}

EXPORT void ExitMP3(struct mpstr* state) {
  if (state->decoder) mpg123_delete((mpg123_handle*)state->decoder);
  /* The null keeps a second exit from deleting twice and makes a later decodeMP3 return MP3_ERR. */
  state->decoder = NULL;
}
