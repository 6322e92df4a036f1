/* The MPEG audio decoder library's interface: a decoder state owned by the caller, fed with
 * bytes of the stream and drained into 16-bit samples. The engine loads the library at run time
 * (it is optional) and looks up the three functions by these names. */
#ifndef VEK_MPGLIB_H
#define VEK_MPGLIB_H

#ifdef __cplusplus
extern "C" {
#endif

enum { MP3_ERR = -1, MP3_OK = 0, MP3_NEED_MORE = 1 };

/* Filled by the decoder; `channels` and `rate` are known after the first decoded frame. */
struct mpstr {
  void* decoder;
  int channels;
  int rate;
};

/* Makes a fresh decoder in `state`; 0 when none could be made. */
typedef int (*InitMP3Function)(struct mpstr* state);
/* Appends `inSize` bytes of input (none when `in` is null) and writes at most `outSize` bytes of
 * interleaved native-endian 16-bit samples to `out`, their count to `*done`. MP3_OK when samples
 * were written, MP3_NEED_MORE when the input so far holds no further complete frame, MP3_ERR
 * when the stream cannot be decoded. */
typedef int (*DecodeMP3Function)(struct mpstr* state, const unsigned char* in, int inSize,
                                 unsigned char* out, int outSize, int* done);
/* Releases the decoder of `state`. */
typedef void (*ExitMP3Function)(struct mpstr* state);

int InitMP3(struct mpstr* state);
int decodeMP3(struct mpstr* state, const unsigned char* in, int inSize, unsigned char* out,
              int outSize, int* done);
void ExitMP3(struct mpstr* state);

#ifdef __cplusplus
}
#endif

#endif
