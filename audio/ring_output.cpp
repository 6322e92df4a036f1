/*
 * Plays 16-bit stereo through a PortAudio stream opened without a callback, so blocks leave by
 * blocking writes on the caller's thread. The free space read just after the start becomes the
 * buffer size the pacing relies on, and writeBlock() compares later readings with it. open() must
 * have succeeded before writeBlock(), which does not check the stream.
 */
#include "audio/ring_output.h"

#include <portaudio.h>

#include <algorithm>

#include "audio/foreign_allocations.h"
#include "engine/failure.h"

namespace vek {

void RingOutput::open(int paDevice, int blocks) {
  close();
  const PaDeviceInfo* info = paDevice >= 0 ? Pa_GetDeviceInfo(paDevice) : nullptr;
  const PaHostApiIndex alsa = Pa_HostApiTypeIdToHostApiIndex(paALSA);
  if (!info || info->hostApi != alsa) fail("audioOut:: DirectX: could not open that device.");
  PaStreamParameters out{};
  out.device = paDevice;
  out.channelCount = 2;
  out.sampleFormat = paInt16;
  // Eight blocks ask for 8 * 512 / 44100, about 93 ms; the device's own low latency wins when it
  // is longer.
  out.suggestedLatency =
      std::max(info->defaultLowOutputLatency, double(blocks) * kBlockFrames / kSampleRate);
  PaStream* stream = nullptr;
  ForeignAllocations foreign;
  if (Pa_OpenStream(&stream, nullptr, &out, kSampleRate, kBlockFrames, paDitherOff, nullptr,
                    nullptr) != paNoError)
    fail("audioOut:: DirectX: could not set the samplerate and bitlength for this device.");
  if (Pa_StartStream(stream) != paNoError) {
    Pa_CloseStream(stream);
    fail("audioOut:: DirectX: could not open this device correctly.");
  }
  stream_ = stream;
  // PortAudio returns a negative code on error, so one block is the floor.
  bufferFrames_ = std::max<long>(Pa_GetStreamWriteAvailable(stream), kBlockFrames);
  pacing_.start(uint64_t(kBlockFrames) * 1000000000u / kSampleRate,
                uint64_t(bufferFrames_) * 1000000000u / kSampleRate);
}

void RingOutput::close() {
  if (!stream_) return;
  // Aborting drops the queued audio, where Pa_StopStream would wait for it to play out.
  Pa_AbortStream(stream_);
  Pa_CloseStream(stream_);
  stream_ = nullptr;
}

void RingOutput::writeBlock(const int16_t* frames) {
  pacing_.pace(Pa_GetStreamWriteAvailable(stream_) < kBlockFrames);
  // An underflow is reported by PortAudio but the block is still queued: nothing to do.
  Pa_WriteStream(stream_, frames, kBlockFrames);
  pacing_.noteTransfer(Pa_GetStreamWriteAvailable(stream_) >= bufferFrames_);
}

}  // namespace vek
