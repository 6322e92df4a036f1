/*
 * Connects the input and output devices to the system's MIDI ports, through RtMidi for the ALSA
 * sequencer or through a JACK client. Incoming bytes run from the port's callback to arrived(),
 * which packs them or fills the table and queues an event in the ring; the control thread takes it
 * out with next(). Outgoing messages pass through send() to the port. A device makes its port
 * inside portCount(), so counting has to come before naming or opening. Backend errors come back
 * as text, which the devices throw as failures.
 */
#include "midi/midi_ports.h"

#include <RtMidi.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/failure.h"
#include "midi/midi_backend_ports.h"
#include "platform/clock.h"

namespace vek {

namespace {

constexpr const char* kClientName = "vek";
constexpr const char* kNoSuchDevice = "midiIn: that devicenumber does not exist on this system.";
constexpr const char* kNotStarted =
    "MidiOut:: you have to start this device before you can play MIDI.";

// The last error RtMidi reported through its error callback, with its kind.
struct MidiPortError {
  std::string text;
  bool fatal = false;  // an error rather than a warning
};

// RtMidi reports through this instead of printing or throwing, so that a failure reaches the
// patch as the object's own text.
void keepError(RtMidiError::Type type, const std::string& text, void* user) {
  auto* error = static_cast<MidiPortError*>(user);
  error->text = text;
  error->fatal = type != RtMidiError::WARNING && type != RtMidiError::DEBUG_WARNING;
}

// RtMidi constructs its backend before an error callback can be set, so a failing client (no
// sequencer, no JACK server) throws here; a port that never came up counts no devices.
template <class Port>
std::unique_ptr<Port> makePort(MidiPortError& error) {
  try {
    auto port = std::make_unique<Port>(RtMidi::LINUX_ALSA, kClientName);
    port->setErrorCallback(keepError, &error);
    return port;
  } catch (const RtMidiError& e) {
    error.text = e.getMessage();
    error.fatal = true;
    return nullptr;
  }
}

void onInput(double, std::vector<unsigned char>* message, void* user) {
  if (message && !message->empty())
    static_cast<MidiInputDevice*>(user)->arrived(message->data(), message->size());
}

// What the RtMidi input and output share: the port, made on first use, its devices and their
// names, and the last error its callback kept.
template <class Port>
class RtMidiPortHolder {
 protected:
  // The devices the port counts, or -1 with `error`; `made` sets up a port just made.
  template <class Made>
  int countDevices(std::string& error, Made made) {
    // The port is made once and kept. When making it fails, port_ stays null and the next count
    // tries again, so a sequencer that appears later is found.
    if (!port_) {
      error_ = {};
      port_ = makePort<Port>(error_);
      if (!port_) {
        error = error_.text;
        return -1;
      }
      made(*port_);
    }
    // A client that cannot reach its sequencer warns on every attempt to connect.
    error_ = {};
    unsigned count = port_->getPortCount();
    // Even a warning makes the count invalid here. This keeps "no devices" (0) apart from "system
    // out of reach" (-1 with its text).
    if (error_.text.empty()) return int(count);
    error = error_.text;
    return -1;
  }

  std::string deviceName(int n) { return port_ ? port_->getPortName(unsigned(n)) : ""; }
  void closePort() {
    if (port_) port_->closePort();
  }

  std::unique_ptr<Port> port_;
  MidiPortError error_;
};

// The ALSA sequencer's ports through RtMidi.
class RtMidiInput final : public MidiInputPort, private RtMidiPortHolder<RtMidiIn> {
 public:
  explicit RtMidiInput(MidiInputDevice& device) : device_(device) {}
  ~RtMidiInput() override {
    // The callback holds a plain pointer to the device, so it is taken away before the port is
    // closed.
    if (port_) port_->cancelCallback();
    close();
  }

  int count(std::string& error) override {
    return countDevices(error, [this](RtMidiIn& port) {
      // RtMidi drops system exclusive, clock and sensing unless told otherwise. The callback is
      // set before a port is opened, so messages do not pile up in RtMidi's own queue.
      port.ignoreTypes(false, false, false);  // clock and sensing are dropped in arrived()
      port.setCallback(onInput, &device_);
    });
  }

  std::string name(int n) override { return deviceName(n); }

  bool open(int n, std::string& error) override {
    // Needs a port_, so count() must have succeeded before. The error is reset first, or an old
    // one would be taken for this attempt's result.
    error_ = {};
    port_->openPort(unsigned(n), "midiIn");
    // An attempt that ends in a mere warning, or without a report, still fails here when no port
    // is open.
    if (error_.fatal || !port_->isPortOpen()) {
      error = error_.text.empty() ? "the port did not open" : error_.text;
      error_ = {};
      port_->closePort();
      return false;
    }
    error_ = {};
    return true;
  }

  void close() override { closePort(); }

 private:
  MidiInputDevice& device_;
};

class RtMidiOutput final : public MidiOutputPort, private RtMidiPortHolder<RtMidiOut> {
 public:
  ~RtMidiOutput() override { close(); }

  int count(std::string& error) override {
    return countDevices(error, [](RtMidiOut&) {});
  }

  std::string name(int n) override { return deviceName(n); }

  bool open(int n, std::string& error) override {
    error_ = {};
    if (n < 0)
      port_->openVirtualPort("midiOut");
    else
      port_->openPort(unsigned(n), "midiOut");
    // Judged by the reported error alone, since RtMidi's isPortOpen() does not cover virtual
    // ports.
    if (succeeded(error)) return true;
    port_->closePort();
    return false;
  }

  void close() override { closePort(); }

  bool send(const unsigned char* bytes, std::size_t count, std::string& error) override {
    error_ = {};
    port_->sendMessage(bytes, count);
    return succeeded(error);
  }

 private:
  bool succeeded(std::string& error) {
    bool ok = !error_.fatal;
    if (!ok) error = error_.text;
    error_ = {};
    return ok;
  }
};

}  // namespace

int midiMessageLength(uint8_t status) {
  if (status < 0x80) return 0;
  // The order of the tests matters: pitch bend (0xE0 to 0xEF) is taken out here with 3 bytes, so
  // the next line leaves just 0xC0 to 0xDF with 2.
  if (status < 0xC0 || (status >= 0xE0 && status < 0xF0)) return 3;
  if (status < 0xE0) return 2;
  switch (status) {
    case 0xF1:
    case 0xF3:
      return 2;
    case 0xF2:
      return 3;
    case 0xF6:
    case 0xF8:
    case 0xFA:
    case 0xFB:
    case 0xFC:
    case 0xFE:
    case 0xFF:
      return 1;
    default:
      return 0;
  }
}

MidiBackend midiBackend() {
  // Compared exactly; a setting other than these two words is ignored and the device file decides.
  if (const char* setting = std::getenv("VEK_MIDI_API")) {
    if (std::strcmp(setting, "alsa") == 0) return MidiBackend::alsa;
    if (std::strcmp(setting, "jack") == 0) return MidiBackend::jack;
  }
  return access("/dev/snd/seq", F_OK) == 0 ? MidiBackend::alsa : MidiBackend::jack;
}

// --- ring ------------------------------------------------------------------------------------

bool MidiEventRing::push(const MidiEvent& event) {
  std::lock_guard hold(lock_);
  // The counters run on and the modulo picks the slot. With write_ 300 and read_ 44 the difference
  // is 256: full, and slot 300 % 256 = 44 still holds the oldest unread event. The unsigned
  // difference stays right when the counters wrap.
  if (write_ - read_ >= kCapacity) return false;
  entries_[write_ % kCapacity] = event;
  ++write_;
  return true;
}

bool MidiEventRing::pop(MidiEvent& event) {
  std::lock_guard hold(lock_);
  if (write_ == read_) return false;
  event = entries_[read_ % kCapacity];
  ++read_;
  return true;
}

void MidiEventRing::clear() {
  std::lock_guard hold(lock_);
  read_ = write_;
}

// --- input -----------------------------------------------------------------------------------

MidiInputDevice::MidiInputDevice() : sysexTable_(std::make_shared<Table>()) {
  sysexHandle_ = tableRegistry().add(sysexTable_);
}

MidiInputDevice::~MidiInputDevice() {
  // The port goes first: its thread may call back into the ring and the table until then.
  port_.reset();
  tableRegistry().remove(sysexHandle_);
}

// The backend is asked once, when the port is made; a later change of the setting does not affect
// this device.
int MidiInputDevice::portCount(std::string& error) {
  if (!port_) {
    if (midiBackend() == MidiBackend::alsa)
      port_ = std::make_unique<RtMidiInput>(*this);
    else
      port_ = makeJackMidiInput(*this);
  }
  return port_->count(error);
}

int MidiInputDevice::deviceCount() {
  std::string error;
  return std::max(portCount(error), 0);
}

std::string MidiInputDevice::deviceName(int n) {
  // deviceCount() also makes the port: past this test a source was counted, so port_ is not null.
  if (n < 0 || n >= deviceCount()) return {};
  return port_->name(n);
}

void MidiInputDevice::setDevice(int n) {
  if (n < 0 || n >= deviceCount()) fail(kNoSuchDevice);
  device_ = n;
  // A failed reopening leaves the device closed with the new number selected.
  if (open_) {
    close();
    open();
  }
}

void MidiInputDevice::open() {
  if (open_) close();
  std::string error;
  int count = portCount(error);
  if (count < 0) failf("midiIn:: %s", error.c_str());
  if (device_ >= count) failf("midiIn:: %s", kNoSuchDevice);
  // Both steps come before the port opens, because its thread may deliver at once: cleared later,
  // the ring would lose first messages, and their times would count from the old start.
  ring_.clear();
  startMs_.store(monotonicMs(), std::memory_order_relaxed);
  if (!port_->open(device_, error)) failf("midiIn:: %s", error.c_str());
  open_ = true;
}

void MidiInputDevice::close() {
  if (!open_) return;
  port_->close();
  open_ = false;
}

void MidiInputDevice::arrived(const unsigned char* bytes, std::size_t count) {
  if (count == 0) return;
  if (count == 1 && (bytes[0] == 0xFE || bytes[0] == 0xF8)) return;
  if (bytes[0] < 0x80) {
    wrongMidi_.store(true);
    return;
  }
  if (bytes[0] == 0xF0) {
    if (int64_t(count) > kMaxTableSize) return;
    TableSamples samples = allocateSamples(int64_t(count));
    if (!samples) return;
    for (std::size_t i = 0; i < count; ++i)
      samples[i] = float(bytes[i]);
    // install() swaps under the table's lock, so a reader holding a guard never sees a half
    // written message.
    sysexTable_->install({std::move(samples), int32_t(count), 0});
    // Queued after the table is filled, so the handle leads to the message. The table holds the
    // latest one: two messages arriving before a read queue the handle twice, and both show the
    // second.
    ring_.push({sysexHandle_, 0});
    return;
  }
  uint8_t data1 = count > 1 ? bytes[1] : 0, data2 = count > 2 ? bytes[2] : 0;
  // The unsigned difference survives a wrap of the clock: started at 0xFFFFFF00 and now at 0x100,
  // it gives 0x200, or 512 ms.
  uint32_t now = monotonicMs() - startMs_.load(std::memory_order_relaxed);
  ring_.push({packMidi(bytes[0], data1, data2), now});
}

// --- output ----------------------------------------------------------------------------------

MidiOutputDevice::MidiOutputDevice() = default;

MidiOutputDevice::~MidiOutputDevice() {
  close();
}

int MidiOutputDevice::portCount(std::string& error) {
  if (!port_) {
    if (midiBackend() == MidiBackend::alsa)
      port_ = std::make_unique<RtMidiOutput>();
    else
      port_ = makeJackMidiOutput();
  }
  return port_->count(error);
}

int MidiOutputDevice::deviceCount() {
  std::string error;
  return std::max(portCount(error), 0);
}

std::string MidiOutputDevice::deviceName(int n) {
  if (n < 0 || n >= deviceCount()) return {};
  return port_->name(n);
}

void MidiOutputDevice::setDevice(int n) {
  if (n < -1 || n >= deviceCount()) fail(kNoSuchDevice);
  device_ = n;
  if (open_) {
    close();
    open();
  }
}

void MidiOutputDevice::open() {
  if (open_) return;
  std::string error;
  int count = portCount(error);
  if (count < 0) failf("midiOut:: %s", error.c_str());
  // Checked again because the number of ports may have changed since setDevice(). The virtual
  // port, -1, passes with any count.
  if (device_ >= count) failf("midiOut:: %s", kNoSuchDevice);
  if (!port_->open(device_, error)) failf("midiOut:: %s", error.c_str());
  open_ = true;
}

void MidiOutputDevice::close() {
  if (!open_) return;
  port_->close();
  open_ = false;
}

void MidiOutputDevice::send(const unsigned char* bytes, std::size_t count) {
  if (!open_) fail(kNotStarted);
  std::string error;
  if (!port_->send(bytes, count, error)) {
    // Closed before throwing, so that midiOut's next message finds the port closed and tries to
    // open it anew.
    close();
    failf("midiOut:: %s", error.c_str());
  }
}

void MidiOutputDevice::sendShort(uint32_t message) {
  const unsigned char bytes[3] = {uint8_t(message), uint8_t(message >> 8), uint8_t(message >> 16)};
  // The status decides how many bytes leave: 0x0005C0 unpacks to C0 05 00 and goes out as C0 05.
  // With length 0 nothing is sent and no failure is raised.
  int length = midiMessageLength(bytes[0]);
  if (!open_) fail(kNotStarted);
  if (length > 0) send(bytes, std::size_t(length));
}

void MidiOutputDevice::sendSysex(const std::vector<unsigned char>& bytes) {
  if (!open_) fail(kNotStarted);
  if (!bytes.empty()) send(bytes.data(), bytes.size());
}

}  // namespace vek
