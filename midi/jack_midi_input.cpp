// JACK MIDI input on a client of our own. The port is registered while the client is inactive
// and unregistered only after jack_deactivate() has returned, so that the process callback never
// reads a port that is being taken away.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "midi/midi_input_port.h"
#include "midi/midi_ports.h"

namespace vek {

namespace {

constexpr const char* kClientName = "vek";
constexpr const char* kPortName = "midiIn";
// System exclusive can arrive in chunks; a longer message than this is dropped.
constexpr std::size_t kLongestSysex = 1 << 16;

class JackMidiInput final : public MidiInputPort {
 public:
  explicit JackMidiInput(MidiInputDevice& device) : device_(device) {
    sysex_.reserve(kLongestSysex);
  }

  ~JackMidiInput() override {
    close();
    // A client whose server has gone is left as it is: closing it only fails.
    if (client_ && !gone_.load()) jack_client_close(client_);
  }

  int count(std::string& error) override {
    if (!connect(error)) return -1;
    return int(sources().size());
  }

  std::string name(int n) override {
    std::string error;
    if (!connect(error)) return {};
    std::vector<std::string> all = sources();
    return n >= 0 && n < int(all.size()) ? all[std::size_t(n)] : std::string();
  }

  bool open(int n, std::string& error) override {
    close();
    if (!connect(error)) return false;
    std::vector<std::string> all = sources();
    if (n < 0 || n >= int(all.size())) {
      error = "that devicenumber does not exist on this system.";
      return false;
    }
    jack_port_t* port =
        jack_port_register(client_, kPortName, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (!port) {
      error = "JACK did not register the input port";
      return false;
    }
    port_.store(port, std::memory_order_release);
    if (jack_activate(client_) != 0) {
      close();
      error = "JACK did not activate the client";
      return false;
    }
    active_ = true;
    int connected = jack_connect(client_, all[std::size_t(n)].c_str(), jack_port_name(port));
    if (connected != 0 && connected != EEXIST) {
      close();
      error = "JACK did not connect " + all[std::size_t(n)];
      return false;
    }
    return true;
  }

  void close() override {
    jack_port_t* port = port_.load(std::memory_order_relaxed);
    if (!port) return;
    if (!gone_.load()) {
      if (active_) jack_deactivate(client_);
      jack_port_unregister(client_, port);
    }
    active_ = false;
    port_.store(nullptr, std::memory_order_relaxed);
    sysex_.clear();
  }

 private:
  // Opens the client on first use, and again after its server went away.
  bool connect(std::string& error) {
    if (client_ && gone_.load()) {
      client_ = nullptr;
      port_.store(nullptr, std::memory_order_relaxed);
      active_ = false;
      gone_.store(false);
    }
    if (client_) return true;
    jack_status_t status;
    client_ = jack_client_open(kClientName, JackNoStartServer, &status);
    if (!client_) {
      error = "the JACK server is not running";
      return false;
    }
    jack_set_process_callback(client_, process, this);
    jack_on_shutdown(
        client_, [](void* self) { static_cast<JackMidiInput*>(self)->gone_.store(true); }, this);
    return true;
  }

  // The ports that send MIDI, by their full names.
  std::vector<std::string> sources() {
    std::vector<std::string> names;
    const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
    if (!ports) return names;
    for (const char** p = ports; *p; ++p)
      names.emplace_back(*p);
    jack_free(ports);
    return names;
  }

  // JACK's process thread.
  static int process(jack_nframes_t frames, void* self) {
    auto& input = *static_cast<JackMidiInput*>(self);
    jack_port_t* port = input.port_.load(std::memory_order_acquire);
    if (!port) return 0;
    void* buffer = jack_port_get_buffer(port, frames);
    const uint32_t events = jack_midi_get_event_count(buffer);
    for (uint32_t i = 0; i < events; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, buffer, i) == 0 && event.size > 0)
        input.deliver(event.buffer, event.size);
    }
    return 0;
  }

  // JACK delivers whole messages, except long system exclusive, which comes in chunks until
  // one ends with 0xF7. Real-time bytes may fall between the chunks.
  void deliver(const unsigned char* bytes, std::size_t count) {
    const bool endsSysex = bytes[count - 1] == 0xF7;
    if (sysex_.empty() && !(bytes[0] == 0xF0 && !endsSysex)) {
      device_.arrived(bytes, count);
      return;
    }
    if (!sysex_.empty() && bytes[0] >= 0xF8) {
      device_.arrived(bytes, count);
      return;
    }
    if (!sysex_.empty() && bytes[0] >= 0x80 && bytes[0] != 0xF7) {
      sysex_.clear();  // a new message ended the unfinished one
      deliver(bytes, count);
      return;
    }
    if (sysex_.size() + count > sysex_.capacity()) {
      sysex_.clear();
      return;
    }
    sysex_.insert(sysex_.end(), bytes, bytes + count);
    if (endsSysex) {
      device_.arrived(sysex_.data(), sysex_.size());
      sysex_.clear();
    }
  }

  MidiInputDevice& device_;
  jack_client_t* client_ = nullptr;
  std::atomic<jack_port_t*> port_{nullptr};
  bool active_ = false;
  std::atomic<bool> gone_{false};
  std::vector<unsigned char> sysex_;  // reserved once: the process thread never allocates
};

}  // namespace

std::unique_ptr<MidiInputPort> makeJackMidiInput(MidiInputDevice& device) {
  return std::make_unique<JackMidiInput>(device);
}

}  // namespace vek
