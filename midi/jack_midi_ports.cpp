// JACK MIDI input and output, each device on a client of its own with one port.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "midi/midi_backend_ports.h"
#include "midi/midi_ports.h"

namespace vek {

namespace {

constexpr const char* kClientName = "vek";

// A client with at most one MIDI port. The port is registered while the client is inactive and
// unregistered only after jack_deactivate() has returned, so that the process callback never
// reads a port that is being taken away. After its server has gone the client is dropped and a
// new one is opened on next use.
class JackMidiClient {
 public:
  // Runs on JACK's process thread, for the port while it is open.
  using Process = void (*)(void* owner, jack_port_t* port, jack_nframes_t frames);

  JackMidiClient(const char* portName, JackPortFlags direction, Process process, void* owner)
      : portName_(portName), direction_(direction), process_(process), owner_(owner) {}
  ~JackMidiClient() {
    close();
    // A client whose server has gone is left as it is: closing it only fails.
    if (client_ && !gone_.load()) jack_client_close(client_);
  }
  JackMidiClient(const JackMidiClient&) = delete;
  JackMidiClient& operator=(const JackMidiClient&) = delete;

  // The other clients' ports ours can connect to, by full name; false when there is no server.
  bool peers(std::vector<std::string>& names, std::string& error) {
    names.clear();
    if (!connect(error)) return false;
    const unsigned long theirs = direction_ == JackPortIsInput ? JackPortIsOutput : JackPortIsInput;
    const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, theirs);
    if (!ports) return true;
    for (const char** p = ports; *p; ++p)
      names.emplace_back(*p);
    jack_free(ports);
    return true;
  }

  // Registers our port, starts the client and connects `peer` (none: the port stays free).
  bool open(const std::string* peer, std::string& error) {
    close();
    if (!connect(error)) return false;
    jack_port_t* port =
        jack_port_register(client_, portName_, JACK_DEFAULT_MIDI_TYPE, direction_, 0);
    if (!port) {
      error = "JACK did not register the port";
      return false;
    }
    port_.store(port, std::memory_order_release);
    if (jack_activate(client_) != 0) {
      close();
      error = "JACK did not activate the client";
      return false;
    }
    active_ = true;
    if (!peer) return true;
    const char* ours = jack_port_name(port);
    const bool fromPeer = direction_ == JackPortIsInput;
    int connected =
        jack_connect(client_, fromPeer ? peer->c_str() : ours, fromPeer ? ours : peer->c_str());
    if (connected != 0 && connected != EEXIST) {
      close();
      error = "JACK did not connect " + *peer;
      return false;
    }
    return true;
  }

  void close() {
    jack_port_t* port = port_.load(std::memory_order_relaxed);
    if (!port) return;
    if (!gone_.load()) {
      if (active_) jack_deactivate(client_);
      jack_port_unregister(client_, port);
    }
    active_ = false;
    port_.store(nullptr, std::memory_order_relaxed);
  }

  bool serverGone() const { return gone_.load(); }

 private:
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
        client_, [](void* self) { static_cast<JackMidiClient*>(self)->gone_.store(true); }, this);
    return true;
  }

  static int process(jack_nframes_t frames, void* self) {
    auto& client = *static_cast<JackMidiClient*>(self);
    if (jack_port_t* port = client.port_.load(std::memory_order_acquire))
      client.process_(client.owner_, port, frames);
    return 0;
  }

  const char* portName_;
  JackPortFlags direction_;
  Process process_;
  void* owner_;
  jack_client_t* client_ = nullptr;
  std::atomic<jack_port_t*> port_{nullptr};
  bool active_ = false;
  std::atomic<bool> gone_{false};
};

// System exclusive can arrive in chunks; a longer message than this is dropped.
constexpr std::size_t kLongestSysex = 1 << 16;

class JackMidiInput final : public MidiInputPort {
 public:
  explicit JackMidiInput(MidiInputDevice& device)
      : device_(device), client_("midiIn", JackPortIsInput, process, this) {
    sysex_.reserve(kLongestSysex);
  }

  int count(std::string& error) override {
    return client_.peers(sources_, error) ? int(sources_.size()) : -1;
  }

  std::string name(int n) override {
    std::string error;
    return n >= 0 && n < count(error) ? sources_[std::size_t(n)] : std::string();
  }

  bool open(int n, std::string& error) override {
    close();
    if (!client_.peers(sources_, error)) return false;
    if (n < 0 || n >= int(sources_.size())) {
      error = "that devicenumber does not exist on this system.";
      return false;
    }
    return client_.open(&sources_[std::size_t(n)], error);
  }

  void close() override {
    client_.close();
    sysex_.clear();
  }

 private:
  static void process(void* self, jack_port_t* port, jack_nframes_t frames) {
    auto& input = *static_cast<JackMidiInput*>(self);
    void* buffer = jack_port_get_buffer(port, frames);
    const uint32_t events = jack_midi_get_event_count(buffer);
    for (uint32_t i = 0; i < events; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, buffer, i) == 0 && event.size > 0)
        input.deliver(event.buffer, event.size);
    }
  }

  // JACK delivers whole messages, except long system exclusive, which comes in chunks until
  // one ends with 0xF7. Real-time bytes may fall between the chunks.
  void deliver(const unsigned char* bytes, std::size_t count) {
    const bool endsSysex = bytes[count - 1] == 0xF7;
    if (sysex_.empty()) {
      if (bytes[0] != 0xF0 || endsSysex) {
        device_.arrived(bytes, count);
        return;
      }
    } else if (bytes[0] >= 0xF8) {
      device_.arrived(bytes, count);
      return;
    } else if (bytes[0] >= 0x80 && bytes[0] != 0xF7) {
      sysex_.clear();  // a new message ends the unfinished one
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
  JackMidiClient client_;
  std::vector<std::string> sources_;
  std::vector<unsigned char> sysex_;  // reserved once: the process thread never allocates
};

// Messages go from the sending thread to the process thread through a lock-free ring, each as
// its length followed by its bytes, and leave at the start of the next cycle.
class JackMidiOutput final : public MidiOutputPort {
 public:
  JackMidiOutput()
      : queue_(jack_ringbuffer_create(kQueueBytes)),
        client_("midiOut", JackPortIsOutput, process, this) {}
  ~JackMidiOutput() override {
    client_.close();
    jack_ringbuffer_free(queue_);
  }

  int count(std::string& error) override {
    return client_.peers(destinations_, error) ? int(destinations_.size()) : -1;
  }

  std::string name(int n) override {
    std::string error;
    return n >= 0 && n < count(error) ? destinations_[std::size_t(n)] : std::string();
  }

  bool open(int n, std::string& error) override {
    close();
    if (n < 0) return client_.open(nullptr, error);
    if (!client_.peers(destinations_, error)) return false;
    if (n >= int(destinations_.size())) {
      error = "that devicenumber does not exist on this system.";
      return false;
    }
    return client_.open(&destinations_[std::size_t(n)], error);
  }

  void close() override {
    client_.close();
    jack_ringbuffer_reset(queue_);
    unsentBytes_ = 0;
  }

  bool send(const unsigned char* bytes, std::size_t count, std::string& error) override {
    if (client_.serverGone()) {
      error = "the JACK server has gone";
      return false;
    }
    const uint32_t length = uint32_t(count);
    if (jack_ringbuffer_write_space(queue_) < sizeof length + count) {
      error = "JACK does not take the messages as fast as they are sent";
      return false;
    }
    jack_ringbuffer_write(queue_, reinterpret_cast<const char*>(&length), sizeof length);
    jack_ringbuffer_write(queue_, reinterpret_cast<const char*>(bytes), count);
    return true;
  }

 private:
  static constexpr std::size_t kQueueBytes = 1 << 18;

  // Each cycle takes the waiting messages in order while they fit. A message longer than a
  // whole cycle's buffer (system exclusive) goes in chunks, one cycle's room each, as JACK MIDI
  // readers expect.
  static void process(void* self, jack_port_t* port, jack_nframes_t frames) {
    auto& output = *static_cast<JackMidiOutput*>(self);
    jack_ringbuffer_t* queue = output.queue_;
    void* buffer = jack_port_get_buffer(port, frames);
    jack_midi_clear_buffer(buffer);
    for (bool first = true;; first = false) {
      if (output.unsentBytes_ == 0) {
        uint32_t length;
        if (jack_ringbuffer_peek(queue, reinterpret_cast<char*>(&length), sizeof length) !=
                sizeof length ||
            jack_ringbuffer_read_space(queue) < sizeof length + length)
          return;
        if (jack_midi_data_t* event = jack_midi_event_reserve(buffer, 0, length)) {
          jack_ringbuffer_read_advance(queue, sizeof length);
          jack_ringbuffer_read(queue, reinterpret_cast<char*>(event), length);
          continue;
        }
        if (!first) return;  // the next cycle has the whole buffer for it
        jack_ringbuffer_read_advance(queue, sizeof length);
        output.unsentBytes_ = length;
      }
      const std::size_t chunk =
          std::min<std::size_t>(output.unsentBytes_, jack_midi_max_event_size(buffer));
      jack_midi_data_t* event = chunk ? jack_midi_event_reserve(buffer, 0, chunk) : nullptr;
      if (!event) return;
      jack_ringbuffer_read(queue, reinterpret_cast<char*>(event), chunk);
      output.unsentBytes_ -= uint32_t(chunk);
      if (output.unsentBytes_ > 0) return;
    }
  }

  jack_ringbuffer_t* queue_;
  uint32_t unsentBytes_ = 0;  // of a long message whose first chunks have gone; process thread
  JackMidiClient client_;
  std::vector<std::string> destinations_;
};

}  // namespace

std::unique_ptr<MidiInputPort> makeJackMidiInput(MidiInputDevice& device) {
  return std::make_unique<JackMidiInput>(device);
}

std::unique_ptr<MidiOutputPort> makeJackMidiOutput() {
  return std::make_unique<JackMidiOutput>();
}

}  // namespace vek
