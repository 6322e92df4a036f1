#include "audio/device_catalog.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <pa_jack.h>
#include <portaudio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/device_list.h"
#include "audio/foreign_allocations.h"
#include "platform/thread.h"

namespace vek {

namespace {

constexpr std::size_t kMaxRingDevices = 15;
constexpr std::size_t kMaxNameLength = 255;
constexpr double kProbedRates[] = {8000,  11025, 16000, 22050,  32000, 44100,
                                   48000, 88200, 96000, 176400, 192000};

std::atomic<bool> discoveryEnabled{true};
std::atomic<bool> portAudioAbandoned{false};

std::string clipped(std::string text) {
  if (text.size() > kMaxNameLength) text.resize(kMaxNameLength);
  return text;
}

std::vector<double> probeRates(PaDeviceIndex device, const PaDeviceInfo& info) {
  PaStreamParameters params{};
  params.device = device;
  params.sampleFormat = paFloat32;
  bool output = info.maxOutputChannels > 0;
  params.channelCount = std::min(2, output ? info.maxOutputChannels : info.maxInputChannels);
  params.suggestedLatency = output ? info.defaultLowOutputLatency : info.defaultLowInputLatency;
  std::vector<double> rates;
  for (double rate : kProbedRates)
    if (Pa_IsFormatSupported(output ? nullptr : &params, output ? &params : nullptr, rate) ==
        paFormatIsSupported)
      rates.push_back(rate);
  return rates;
}

// PortAudio's JACK host API keeps the one client it opened at initialisation and says nothing
// when the server goes away; that client is dead from then on, even under a new server. A
// client of our own on the same server hears the shutdown (also of a killed server).
class JackServerWatch {
 public:
  void open() {
    jack_status_t status;
    client_ = jack_client_open("vek-watch", JackNoStartServer, &status);
    if (!client_) {
      // The server went between PortAudio's client and this one.
      gone_.store(true);
      return;
    }
    jack_on_shutdown(
        client_, [](void*) { gone_.store(true); }, nullptr);
  }
  ~JackServerWatch() {
    // A client whose server has gone is left as it is: closing it only fails.
    ShutdownAbortGuard guard;
    if (client_ && !gone_.load()) jack_client_close(client_);
  }
  static bool gone() { return gone_.load(); }

 private:
  static inline std::atomic<bool> gone_{false};
  jack_client_t* client_ = nullptr;
};

// PortAudio's devices, sorted into the callback and ring roles once. PortAudio stays
// initialised for the life of the process.
class PortAudioDevices {
 public:
  static PortAudioDevices& get() {
    static PortAudioDevices devices;
    return devices;
  }

  std::vector<CallbackDevice> callback;
  std::vector<RingDevice> ring;

 private:
  PortAudioDevices() {
    if (!discoveryEnabled.load()) {
      ring.push_back({"default", -1});
      return;
    }
    // The name under which the engine's streams appear in JACK.
    PaJack_SetClientName("vek");
    ForeignAllocations foreign;
    initialised_ = Pa_Initialize() == paNoError;
    if (!initialised_) {
      ring.push_back({"default", -1});
      return;
    }
    const PaHostApiIndex jack = Pa_HostApiTypeIdToHostApiIndex(paJACK);
    // PortAudio lists the JACK host API only when it reached a server.
    if (jack >= 0) jackWatch_.open();
    const PaHostApiIndex alsa = Pa_HostApiTypeIdToHostApiIndex(paALSA);
    const PaHostApiInfo* alsaInfo = alsa >= 0 ? Pa_GetHostApiInfo(alsa) : nullptr;
    const PaDeviceIndex alsaDefault = alsaInfo ? alsaInfo->defaultOutputDevice : paNoDevice;
    ring.push_back({alsaDefault != paNoDevice ? clipped(Pa_GetDeviceInfo(alsaDefault)->name)
                                              : std::string("default"),
                    alsaDefault});

    const PaDeviceIndex count = Pa_GetDeviceCount();
    for (PaDeviceIndex d = 0; d < count; ++d) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(d);
      if (!info) continue;
      const bool onJack = jack >= 0 && info->hostApi == jack;
      const bool onAlsa = alsa >= 0 && info->hostApi == alsa;
      const bool alsaHardware = onAlsa && std::strstr(info->name, "(hw:") != nullptr;
      if (onJack || alsaHardware) {
        CallbackDevice device;
        device.name = clipped(onJack ? std::string("JACK: ") + info->name : info->name);
        device.paIndex = d;
        device.maxInputs = info->maxInputChannels;
        device.maxOutputs = info->maxOutputChannels;
        device.rates = probeRates(d, *info);
        device.rateCount = int(device.rates.size());
        device.inputLatency = info->defaultLowInputLatency;
        device.outputLatency = info->defaultLowOutputLatency;
        callback.push_back(std::move(device));
      }
      // 16-bit blocking output only ever goes through ALSA.
      if (onAlsa && d != alsaDefault && info->maxOutputChannels >= 2 &&
          ring.size() < kMaxRingDevices)
        ring.push_back({clipped(info->name), d});
    }
  }

  ~PortAudioDevices() {
    // Terminating waits on a stream of a lost server and fails on a lost client's calls; a
    // server that dies unheard of as the process ends makes it fail too: the guard ends the
    // process with exit code 0 then.
    ShutdownAbortGuard guard;
    if (initialised_ && !portAudioAbandoned.load() && !JackServerWatch::gone()) Pa_Terminate();
  }

  bool initialised_ = false;
  JackServerWatch jackWatch_;
};

}  // namespace

namespace {
std::atomic<bool> processEnding{false};
std::atomic<int> guards{0};
// Where an abort on this thread lands instead of ending the process (endJackCallSafely).
thread_local sigjmp_buf* abortLanding = nullptr;

void onAbort(int) {
  if (sigjmp_buf* landing = abortLanding) siglongjmp(*landing, 1);
  if (guards.load() > 0) _exit(0);
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}

void catchAborts() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGABRT, onAbort); });
}

// What the thread of one endJackCallSafely shares with its caller, who may stop waiting first.
struct EndingCall {
  void (*call)(void*);
  void* context;
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  bool aborted = false;
};

void runLanding(EndingCall& c) {
  sigjmp_buf landing;
  if (sigsetjmp(landing, 1) == 0) {
    abortLanding = &landing;
    c.call(c.context);
  } else {
    c.aborted = true;  // PortAudio's message is on standard error
  }
  abortLanding = nullptr;
}
}  // namespace

void endingProcess() {
  if (processEnding.exchange(true)) return;
  catchAborts();
}

bool endJackCallSafely(void (*call)(void*), void* context, int timeoutMs) {
  catchAborts();
  auto shared = std::make_shared<EndingCall>();
  shared->call = call;
  shared->context = context;
  std::thread([shared] {
    nameCurrentThread("vek-jack-close");
    runLanding(*shared);
    std::lock_guard hold(shared->lock);
    shared->done = true;
    shared->ended.notify_all();
  }).detach();
  std::unique_lock hold(shared->lock);
  const bool done = shared->ended.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                           [&] { return shared->done; });
  return done && !shared->aborted;
}

ShutdownAbortGuard::ShutdownAbortGuard() : active_(processEnding.load()) {
  if (active_) guards.fetch_add(1);
}

ShutdownAbortGuard::~ShutdownAbortGuard() {
  if (active_) guards.fetch_sub(1);
}

void abandonPortAudio() {
  portAudioAbandoned.store(true);
}

bool jackServerGone() {
  return JackServerWatch::gone();
}

std::span<const CallbackDevice> callbackDevices() {
  return PortAudioDevices::get().callback;
}

std::span<const RingDevice> ringDevices() {
  return PortAudioDevices::get().ring;
}

std::vector<BlockingDevice> blockingDevices(bool capture) {
  std::vector<BlockingDevice> list;
  if (!discoveryEnabled.load()) return list;
  ForeignAllocations foreign;
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return list;
  for (void** h = hints; *h; ++h) {
    char* name = snd_device_name_get_hint(*h, "NAME");
    char* desc = snd_device_name_get_hint(*h, "DESC");
    char* ioid = snd_device_name_get_hint(*h, "IOID");
    const bool fits = !ioid || std::strcmp(ioid, capture ? "Input" : "Output") == 0;
    if (name && fits && std::strcmp(name, "default") != 0) {
      std::string description = desc ? desc : "";
      description = description.substr(0, description.find('\n'));
      list.push_back({name, clipped(description.empty() ? std::string(name)
                                                        : description + " (" + name + ")")});
    }
    std::free(name);
    std::free(desc);
    std::free(ioid);
  }
  snd_device_name_free_hint(hints);
  return list;
}

namespace {
void ignoreAlsaMessage(const char*, int, const char*, int, const char*, ...) {}
void ignoreJackMessage(const char*) {}
}  // namespace

void silenceDeviceLibraryMessages() {
  snd_lib_error_set_handler(ignoreAlsaMessage);
  jack_set_error_function(ignoreJackMessage);
  jack_set_info_function(ignoreJackMessage);
}

void disableDeviceDiscovery() {
  discoveryEnabled.store(false);
}

std::string callbackPortName(const std::string& deviceName) {
  return deviceName.starts_with("ASIO") ? deviceName : "ASIO: " + deviceName;
}

// Output ports: 0 default; 1..M blocking PCMs; M+1..M+D-1 ring entries 1..D-1 (the primary
// entry 0 has no port of its own); M+D..M+D+A-1 callback devices.
unsigned outputPortCount() {
  return unsigned(blockingDevices(false).size() + ringDevices().size() + callbackDevices().size());
}

DeviceChoice outputPort(unsigned port) {
  const auto pcms = blockingDevices(false);
  const unsigned m = unsigned(pcms.size());
  const unsigned d = unsigned(ringDevices().size());
  if (port == 0)
    return callbackDevices().empty() ? DeviceChoice{DriverKind::Blocking, kDefaultDevice}
                                     : DeviceChoice{DriverKind::Callback, 0};
  if (port <= m) return {DriverKind::Blocking, int(port - 1), pcms[port - 1].pcm};
  if (port < m + d) return {DriverKind::Ring, int(port - m)};
  return {DriverKind::Callback, int(port - m - d)};
}

std::string outputPortName(unsigned port) {
  const auto pcms = blockingDevices(false);
  const unsigned m = unsigned(pcms.size());
  const auto ring = ringDevices();
  const auto callback = callbackDevices();
  const unsigned d = unsigned(ring.size());
  if (port == 0) return "Default device";
  if (port <= m) return pcms[port - 1].name;
  if (port < m + d) return "DS: " + ring[port - m].description;
  if (port - m - d < callback.size()) return callbackPortName(callback[port - m - d].name);
  return {};
}

// Input ports: 0 default; 1..M capture PCMs; M+1..M+A callback devices.
unsigned inputPortCount() {
  return unsigned(1 + blockingDevices(true).size() + callbackDevices().size());
}

DeviceChoice inputPort(unsigned port) {
  const auto pcms = blockingDevices(true);
  const unsigned m = unsigned(pcms.size());
  if (port == 0)
    return callbackDevices().empty() ? DeviceChoice{DriverKind::Blocking, kDefaultDevice}
                                     : DeviceChoice{DriverKind::Callback, 0};
  if (port <= m) return {DriverKind::Blocking, int(port - 1), pcms[port - 1].pcm};
  return {DriverKind::Callback, int(port - 1 - m)};
}

std::string inputPortName(unsigned port) {
  const auto pcms = blockingDevices(true);
  const unsigned m = unsigned(pcms.size());
  const auto callback = callbackDevices();
  if (port == 0) return "Default device";
  if (port <= m) return pcms[port - 1].name;
  if (port - 1 - m < callback.size()) return callbackPortName(callback[port - 1 - m].name);
  return {};
}

}  // namespace vek
