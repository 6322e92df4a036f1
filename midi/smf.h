/* Standard MIDI File reading and writing behind a plain C interface: the engine's MIDI file
 * player reads through it, and programs outside the engine load the same nine functions by their
 * plain names from libveksmf.so. Every failure is a return value; nothing is printed.
 *
 * Events move in and out as 8-byte SmfEvent records:
 *   channel and system messages  {delta, status, data 1, data 2, 0}
 *   tempo (meta event 0x51)      {delta, 0, three tempo bytes, most significant first}
 *   system exclusive, a record per byte: {delta, 0xF0, 0xF0} opens, {0, 0xF0, byte} per data
 *   byte, {0, 0xF0, 0xF7} closes.
 * Other meta events are not returned by ReadSMF (their deltas go to the next event); they are
 * found one type at a time with ReadMetaEvent. */
#ifndef VEK_MIDI_SMF_H
#define VEK_MIDI_SMF_H

#include <stdint.h>

#if defined(__GNUC__)
#define VEK_SMF_API __attribute__((visibility("default")))
#else
#define VEK_SMF_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SmfEvent {
  uint32_t delta; /* ticks since the previous event of the track */
  uint8_t status;
  uint8_t data1;
  uint8_t data2;
  uint8_t data3;
} SmfEvent;

typedef struct SmfHandle SmfHandle;

/* mode 'r': *format receives the file's format (2 reads as 1), *tracks its track count.
 * mode 'w': the low 16 bits of *format give the format, *tracks is set to 0. 0 on failure. */
VEK_SMF_API SmfHandle* OpenSMF(const char* name, int32_t* format, int32_t mode, int32_t* tracks);
/* Writing: ends the open track, patches its length and the header. 0 is allowed. */
VEK_SMF_API void CloseSMF(SmfHandle* handle);
/* Every track back to its start, every meta search anew. 1; 0 in write mode. */
VEK_SMF_API int32_t RewindSMF(SmfHandle* handle);
/* Up to count records of the track; 0 once the track has ended, and in write mode. */
VEK_SMF_API int32_t ReadSMF(SmfHandle* handle, int32_t track, SmfEvent* events, int32_t count);
/* The division as a signed 16-bit value (negative: SMPTE frames); 0 in write mode. */
VEK_SMF_API int32_t GetSMFResolution(SmfHandle* handle);
/* Write mode: the division for the header (480 by default); returns it. 0 in read mode. */
VEK_SMF_API int32_t SetSMFResolution(SmfHandle* handle, int32_t division);
/* The next meta event of the type (0..127) in the track: *data and *length receive its bytes
 * (*data is 0 for length 0, valid until the next call on the handle); returns the ticks from
 * the track start to it, or -1 when there is none (again -1 until RewindSMF). */
VEK_SMF_API int32_t ReadMetaEvent(SmfHandle* handle, int32_t track, int32_t type, uint8_t** data,
                                  uint32_t* length);
/* Appends the records to the track; a different track than the last one begins a new track
 * chunk. Returns count; 0 in read mode or for count 0. */
VEK_SMF_API int32_t WriteSMF(SmfHandle* handle, int32_t track, const SmfEvent* events,
                             int32_t count);
/* Appends a meta event whose length the type fixes (texts: up to data's first zero byte).
 * 0; -1 when the data could not be written completely. */
VEK_SMF_API int32_t WriteMetaEvent(SmfHandle* handle, int32_t track, int32_t type, const char* data,
                                   uint32_t delta);

#ifdef __cplusplus
}
#endif

#endif /* VEK_MIDI_SMF_H */
