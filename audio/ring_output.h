#pragma once
// The ring-buffer output role: a PortAudio blocking output stream of 16-bit stereo at 44100 Hz
// on the ALSA host API, with room for a given number of 512-frame blocks. Writing a block
// waits until the ring has room for it, which paces the engine's clock thread; a device that
// never waits (the null PCM) is paced by the monotonic clock instead (TransferPacing). Never
// used on PortAudio's JACK host API: its 16-bit blocking path corrupts the heap.
#include <cstdint>

#include "audio/transfer_pacing.h"

namespace vek {

class RingOutput {
 public:
  static constexpr int kBlockFrames = 512;
  static constexpr int kSampleRate = 44100;

  RingOutput() = default;
  ~RingOutput() { close(); }
  RingOutput(const RingOutput&) = delete;
  RingOutput& operator=(const RingOutput&) = delete;

  // `paDevice` is a PortAudio device index on the ALSA host API (-1: none). Throws Failure.
  void open(int paDevice, int blocks);
  void close();
  bool isOpen() const { return stream_ != nullptr; }
  // One block of 512 interleaved stereo frames. Waits for room.
  void writeBlock(const int16_t* frames);

 private:
  void* stream_ = nullptr;
  long bufferFrames_ = 0;  // what the stream takes without waiting when it is empty
  TransferPacing pacing_;
};

}  // namespace vek
