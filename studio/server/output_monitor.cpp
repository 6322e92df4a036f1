/*
 * Keeps a rolling history of the sound arriving at the studio's JACK inputs and turns it into
 * levels and recent samples on demand. JACK's callbacks only push frames into a ring, set a flag
 * or note a client's name. One monitor thread does the rest: it opens and closes the client,
 * connects the ports and moves frames from the ring into history_. snapshot() may run on other
 * threads, so what it reads is guarded by mutex_. client_ has no lock: the constructor uses it
 * before the thread starts and the destructor after the thread has been joined.
 */
#include "studio/server/output_monitor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace vek::studio {

namespace {
// Without a server the JACK library explains so on every try, once a second; the page says it.
void quiet(const char*) {}
}  // namespace

OutputMonitor::OutputMonitor() : history_(kChannels, std::vector<float>(kHistoryFrames, 0.0f)) {
  jack_set_error_function(quiet);
  jack_set_info_function(quiet);
  // The ring must exist before open(), since process() can run as soon as the client is active.
  ring_ = std::make_unique<FrameRing<kChannels, kHistoryFrames>>();
  // A first try is made here, not left to the thread, so that with a server running, client
  // registrations are already watched when the constructor returns.
  open();
  thread_ = std::thread([this] { run(); });
}

// The thread is joined first because it also opens and closes the client. Closing the client then
// stops the callbacks before the ring they write to is destroyed.
OutputMonitor::~OutputMonitor() {
  stop_ = true;
  thread_.join();
  close();
}

int OutputMonitor::process(jack_nframes_t frames, void* self) {
  // The JACK thread only copies frames into the lock-free ring.
  auto* monitor = static_cast<OutputMonitor*>(self);
  const float* in[kChannels];
  for (int c = 0; c < kChannels; ++c)
    in[c] = static_cast<const float*>(jack_port_get_buffer(monitor->inputs_[c], frames));
  for (jack_nframes_t f = 0; f < frames; ++f) {
    FrameRing<kChannels, kHistoryFrames>::Frame frame;
    for (int c = 0; c < kChannels; ++c) frame[c] = in[c][f];
    if (!monitor->ring_->push(frame)) break;
  }
  return 0;
}

// Only raises a flag: the client must not be closed from inside its own callback, so run() does
// that on its next pass.
void OutputMonitor::serverGone(void* self) {
  static_cast<OutputMonitor*>(self)->gone_ = true;
}

void OutputMonitor::clientRegistered(const char* name, int registered, void* self) {
  auto* monitor = static_cast<OutputMonitor*>(self);
  const std::string client = name;
  // Accepts "vek" and "vek-12". "vek-" is too short, and "vek-studio" fails at its first letter
  // after the dash, so the monitor never takes itself for the engine.
  const bool engineName =
      client == "vek" || (client.size() > 4 && client.starts_with("vek-") &&
                          client.find_first_not_of("0123456789", 4) == std::string::npos);
  if (!engineName) return;
  std::lock_guard lock(monitor->mutex_);
  auto& list = monitor->engineClients_;
  if (registered)
    list.push_back(client);
  else
    list.erase(std::remove(list.begin(), list.end(), client), list.end());
}

// On failure client_ stays null, which is what makes run() try again.
void OutputMonitor::open() {
  jack_status_t status;
  client_ = jack_client_open("vek-studio", JackNoStartServer, &status);
  if (!client_) return;
  for (int c = 0; c < kChannels; ++c) {
    const std::string name = "in_" + std::to_string(c + 1);
    inputs_[c] = jack_port_register(client_, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                    JackPortIsInput, 0);
  }
  // Cleared before activation, so that a shutdown reported by the new client is not wiped out. The
  // callbacks are set before activation too, as JACK requires.
  gone_ = false;
  jack_set_process_callback(client_, &OutputMonitor::process, this);
  jack_on_shutdown(client_, &OutputMonitor::serverGone, this);
  jack_set_client_registration_callback(client_, &OutputMonitor::clientRegistered, this);
  if (jack_activate(client_) != 0) {
    close();
    return;
  }
  std::lock_guard lock(mutex_);
  rate_ = jack_get_sample_rate(client_);
}

// The client is closed before mutex_ is taken, because clientRegistered() takes the same mutex.
// The names are dropped since they belonged to the server that was left; history_ stays.
void OutputMonitor::close() {
  if (client_) jack_client_close(client_);
  client_ = nullptr;
  std::lock_guard lock(mutex_);
  sources_.clear();
  engineClients_.clear();
  rate_ = 0;
}

// The engine's output ports: the audio outputs of its JACK client.
void OutputMonitor::connectToEngine() {
  std::string engine;
  {
    // The name is copied so that the lock is not held during the JACK calls below.
    std::lock_guard lock(mutex_);
    if (!engineClients_.empty()) engine = engineClients_.front();
  }
  std::vector<std::string> found;
  // The pattern is a regular expression: the anchor and the colon make "^vek:" match the ports of
  // "vek" but not those of "vek-2".
  if (const char** ports = engine.empty() ? nullptr : jack_get_ports(client_, ("^" + engine + ":").c_str(),
                                          JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput)) {
    for (const char** p = ports; *p; ++p) found.push_back(*p);
    jack_free(ports);
  }
  // Sorting gives each port a fixed channel from one call to the next, whatever order JACK lists
  // them in.
  std::sort(found.begin(), found.end());
  if (found.size() > kChannels) found.resize(kChannels);
  for (std::size_t c = 0; c < found.size(); ++c)
    if (!jack_port_connected_to(inputs_[c], found[c].c_str()))
      jack_connect(client_, found[c].c_str(), jack_port_name(inputs_[c]));
  std::lock_guard lock(mutex_);
  sources_ = found;
}

// written_ counts frames without wrapping and its remainder is the slot: frame number 16384 goes
// to slot 0, over the oldest one.
void OutputMonitor::drain() {
  FrameRing<kChannels, kHistoryFrames>::Frame frame;
  std::lock_guard lock(mutex_);
  while (ring_->pop(frame)) {
    const std::size_t at = written_ % kHistoryFrames;
    for (int c = 0; c < kChannels; ++c) history_[c][at] = frame[c];
    ++written_;
  }
}

// At 48 kHz the ring holds about 341 ms, far more than one sleep of 10 ms. Connecting is repeated
// every 250 ms, so ports the engine adds later are picked up.
void OutputMonitor::run() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastTry{}, lastConnect{};
  while (!stop_) {
    const auto now = Clock::now();
    if (client_ && gone_) close();
    if (!client_ && now - lastTry > std::chrono::seconds(1)) {
      lastTry = now;
      open();
    }
    if (client_ && now - lastConnect > std::chrono::milliseconds(250)) {
      lastConnect = now;
      connectToEngine();
    }
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

OutputSnapshot OutputMonitor::snapshot() {
  OutputSnapshot s;
  std::lock_guard lock(mutex_);
  s.serverRunning = rate_ != 0;
  s.rate = rate_;
  s.sources = sources_;
  s.connected = !sources_.empty();
  // One channel is reported even without sources, so peak and rms are never empty.
  const std::size_t channels = std::max<std::size_t>(sources_.size(), 1);
  const std::size_t level = std::min(kLevelFrames, written_);
  for (std::size_t c = 0; c < channels; ++c) {
    float peak = 0;
    double sum = 0;
    for (std::size_t i = 0; i < level; ++i) {
      // Walks back from the newest frame. level is at most written_, so the subtraction cannot go
      // below zero.
      const float v = history_[c][(written_ - 1 - i) % kHistoryFrames];
      peak = std::max(peak, std::fabs(v));
      sum += double(v) * v;
    }
    s.peak.push_back(peak);
    s.rms.push_back(level ? static_cast<float>(std::sqrt(sum / level)) : 0.0f);
  }
  const std::size_t recent = std::min(kRecentFrames, written_);
  // Runs from the oldest to the newest: with 10 frames written, i goes from 10 to 1 and the slots
  // from 0 to 9.
  for (std::size_t i = recent; i > 0; --i)
    s.recent.push_back(history_[0][(written_ - i) % kHistoryFrames]);
  return s;
}

}  // namespace vek::studio
