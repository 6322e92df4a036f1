#pragma once
// The device layer's callback-driven stream (JACK, or ALSA hardware through PortAudio) as the
// engine sees it. The device layer installs its implementation at start-up.
#include "engine/audio_device.h"

namespace vek {

class ObjectHost;

class CallbackStream {
 public:
  virtual ~CallbackStream() = default;
  // The pairing check of audioIn and audioOut: true when processing must run on the stream.
  // Throws Failure with the pairing messages.
  virtual bool wanted(const StreamEnds& ends) = 0;
  // Opens and starts the stream with its ends opened; its callback then drives
  // host.processStream. Throws Failure.
  virtual void start(ObjectHost& host, const StreamEnds& ends) = 0;
  // Stops and closes the stream: the callback is not called after stop returns. The engine
  // closes the ends afterwards.
  virtual void stop() = 0;
  virtual bool running() const = 0;
  // Xruns the device reported since start, or -1 when the device does not report them.
  virtual long xruns() const { return -1; }
};

void installCallbackStream(CallbackStream* stream);
CallbackStream* callbackStream();  // null when no device layer is installed

}  // namespace vek
