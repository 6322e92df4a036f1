#pragma once
// The sound devices of the machine in the three roles the device objects know, and how
// audioOut's and audioIn's port numbers map onto them.
//
// Roles: Ring is PortAudio blocking 16-bit output on the ALSA host API (the ring-buffer output
// role); Blocking is an ALSA PCM written and read with blocking calls that pace the clock
// thread; Callback is a PortAudio callback stream (float32, interleaved) on the JACK host API or
// an ALSA hardware device, whose callback drives the engine.
//
// PortAudio is initialised on first use and its devices are kept as found then (like every
// PortAudio program, a server started later is not seen); ALSA PCM names are read afresh each
// time they are asked for.
#include <span>
#include <string>
#include <vector>

namespace vek {

enum class DriverKind { Ring, Blocking, Callback };

inline constexpr int kDefaultDevice = -1;  // the role's default device

struct DeviceChoice {
  DriverKind kind = DriverKind::Blocking;
  int index = kDefaultDevice;
  std::string pcm = "default";  // Blocking: the ALSA PCM, kept by name since the list may change
};

struct CallbackDevice {
  std::string name;  // "JACK: system", or the PortAudio name of an ALSA hardware device
  int paIndex = -1;
  int maxInputs = 0;
  int maxOutputs = 0;
  // PortAudio v19 has no rate list: the common rates the device accepted when probed. The
  // count -1 (any rate) is not produced by probing but kept for the pairing rules.
  int rateCount = 0;
  std::vector<double> rates;
  double inputLatency = 0;  // PortAudio's default low latencies, in seconds
  double outputLatency = 0;
};

struct RingDevice {
  std::string description;  // at most 255 characters
  int paIndex = -1;         // -1 when PortAudio's ALSA host API has no such device
};

struct BlockingDevice {
  std::string pcm;   // the name snd_pcm_open takes
  std::string name;  // "description (pcm)", at most 255 characters
};

// The callback devices as found when PortAudio was initialised.
std::span<const CallbackDevice> callbackDevices();
// Entry 0 is the default ALSA output device of PortAudio (the primary device); at most 15.
std::span<const RingDevice> ringDevices();
// ALSA PCMs from the configuration's hints, read afresh, without "default" (port 0).
std::vector<BlockingDevice> blockingDevices(bool capture);

// The offline renderer needs no devices: after this no device is looked for (PortAudio is not
// initialised), every list is empty and port 0 means the default ALSA PCM.
void disableDeviceDiscovery();

// The ALSA and JACK libraries print their errors and notices on stderr while devices are
// looked for (a missing card, no JACK server): for a device list or a patch that plays, that is
// noise. After this they print nothing. The engine calls it at start unless --verbose is given.
void silenceDeviceLibraryMessages();
// While the process ends (after endingProcess) and a guard lives: an abort raised inside
// PortAudio's or JACK's shutdown ends the process with exit code 0. A JACK server that dies just
// before its clients hear of it makes PortAudio's JACK host API fail its assertions while it
// closes; the process is ending anyway, and end of input must end it with exit code 0. Aborts
// elsewhere (outside a guard) stay aborts.
class ShutdownAbortGuard {
 public:
  ShutdownAbortGuard();
  ~ShutdownAbortGuard();
  ShutdownAbortGuard(const ShutdownAbortGuard&) = delete;
  ShutdownAbortGuard& operator=(const ShutdownAbortGuard&) = delete;

 private:
  bool active_;
};

// Runs `call` (PortAudio's calls that end a JACK stream) on a thread of its own and waits for it
// at most `timeoutMs`. A server that died a moment before, unheard of, makes PortAudio's JACK
// host API fail an assertion there, or wait for a callback that never comes: the abort ends
// only that call (its thread lands back where it began), the wait is left to its thread. False
// in either case: PortAudio's JACK client must not be touched again (abandonPortAudio).
bool endJackCallSafely(void (*call)(void*), void* context, int timeoutMs);

// From now on PortAudio stays initialised at exit: once a JACK server has gone, terminating it
// waits on the lost stream and then fails PortAudio's own assertions.
void abandonPortAudio();
// True once the JACK server PortAudio found at initialisation has gone away: no JACK stream
// can be opened again in this process.
bool jackServerGone();

// "ASIO: " before a callback device name unless it begins with "ASIO".
std::string callbackPortName(const std::string& deviceName);

// Port maps of audioOut and audioIn. Command thread.
unsigned outputPortCount();
unsigned inputPortCount();
// Valid ports only (below the count).
DeviceChoice outputPort(unsigned port);
DeviceChoice inputPort(unsigned port);
// Empty for a port that does not exist.
std::string outputPortName(unsigned port);
std::string inputPortName(unsigned port);

}  // namespace vek
