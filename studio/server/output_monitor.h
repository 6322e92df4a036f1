#pragma once
// Listens to what the engine plays: a JACK client of the studio whose inputs are connected to
// the output ports of the engine's own JACK client, so that meters, scope and spectrum show the
// real signal. The engine's client is the first client named "vek" or "vek-NN" (the names its
// JACK layer takes) that registers after the monitor's own client: the monitor joins the
// server before the studio starts its engine. Without a JACK server it keeps trying to join
// one, once a second.
#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vek::studio {

struct OutputSnapshot {
  bool serverRunning = false;
  bool connected = false;
  unsigned rate = 0;
  std::vector<std::string> sources;       // the engine ports listened to, in channel order
  std::vector<float> peak, rms;            // per channel, over the last `kLevelFrames`
  std::vector<float> recent;               // the last `kRecentFrames` samples of channel 1
};

class OutputMonitor {
 public:
  static constexpr int kChannels = 8;
  static constexpr std::size_t kHistoryFrames = 16384;
  static constexpr std::size_t kLevelFrames = 4096;
  static constexpr std::size_t kRecentFrames = 8192;

  OutputMonitor();
  ~OutputMonitor();
  OutputMonitor(const OutputMonitor&) = delete;
  OutputMonitor& operator=(const OutputMonitor&) = delete;

  OutputSnapshot snapshot();

 private:
  static int process(jack_nframes_t frames, void* self);
  static void serverGone(void* self);
  static void clientRegistered(const char* name, int registered, void* self);
  void run();
  void open();
  void close();
  void connectToEngine();
  void drain();

  std::atomic<bool> stop_{false};
  std::atomic<bool> gone_{false};
  jack_client_t* client_ = nullptr;
  jack_port_t* inputs_[kChannels] = {};
  jack_ringbuffer_t* ring_ = nullptr;  // interleaved frames, JACK thread to monitor thread

  std::mutex mutex_;  // guards what follows, between the monitor thread and snapshot()
  std::vector<std::vector<float>> history_;  // per channel, a ring of kHistoryFrames
  std::size_t written_ = 0;                  // frames written into history_ in all
  std::vector<std::string> sources_;
  std::vector<std::string> engineClients_;  // candidates, in the order they registered
  unsigned rate_ = 0;
  std::thread thread_;
};

}  // namespace vek::studio
