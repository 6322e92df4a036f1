#pragma once
// Device objects (audioIn, audioOut) add five operations after those of PatchObject. The engine
// opens and closes them with processing and polls them with conversate(nullptr).
#include "engine/object_base.h"

namespace vek {

class AudioDevice : public ObjectBase {
 public:
  virtual unsigned portCount() = 0;
  virtual void open() = 0;   // does nothing when already open; throws Failure
  virtual void close() = 0;  // never fails
  virtual void portName(unsigned port, char* buffer) = 0;  // room for at least 256 characters
  virtual void setPort(int port) = 0;                      // throws Failure
};

// Objects that exchange samples with a callback-driven stream (audioIn, audioOut, audioOutExtra).
// Called on the stream's thread before each block, with the object claimed. The output buffer
// is silent when it is handed over: an object writes only its own channels.
class StreamClient {
 public:
  virtual ~StreamClient() = default;
  virtual void attachStreamInput(const float* interleaved, int channels) {}
  // `firstChannel` is where audioOutExtra starts: the channel count of audioOut.
  virtual void attachStreamOutput(float* interleaved, int channels, int firstChannel) {}
};

// The objects that exchange samples with a callback stream, found by their registry roles.
struct StreamEnds {
  PatchObject* input = nullptr;   // audioIn
  PatchObject* output = nullptr;  // audioOut
  PatchObject* extra = nullptr;   // audioOutExtra
};

}  // namespace vek
