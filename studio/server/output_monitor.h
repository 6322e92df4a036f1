#pragma once
// Listens to what the engine plays: a JACK client of the studio whose inputs are connected to
// the output ports of the engine's own JACK client, so that meters, scope and spectrum show the
// real signal. The engine's client is the first client named "vek" or "vek-NN" (the names its
// JACK layer takes) that registers after the monitor's own client: the monitor joins the
// server before the studio starts its engine. Without a JACK server it keeps trying to join
// one, once a second.
#include <jack/jack.h>

#include <array>
#include <atomic>
#include <memory>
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

// Frames from the JACK thread to the monitor thread: one writer, one reader, no lock; the
// writer drops frames when the reader has fallen a whole ring behind.
template <int Channels, std::size_t Capacity>
class FrameRing {
 public:
  using Frame = std::array<float, Channels>;
  bool push(const Frame& frame) {
    const std::size_t w = written_.load(std::memory_order_relaxed);
    if (w - read_.load(std::memory_order_acquire) == Capacity) return false;
    frames_[w % Capacity] = frame;
    written_.store(w + 1, std::memory_order_release);
    return true;
  }
  bool pop(Frame& frame) {
    const std::size_t r = read_.load(std::memory_order_relaxed);
    if (r == written_.load(std::memory_order_acquire)) return false;
    frame = frames_[r % Capacity];
    read_.store(r + 1, std::memory_order_release);
    return true;
  }

 private:
  std::array<Frame, Capacity> frames_{};
  std::atomic<std::size_t> written_{0}, read_{0};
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
  std::unique_ptr<FrameRing<kChannels, kHistoryFrames>> ring_;

  std::mutex mutex_;  // guards what follows, between the monitor thread and snapshot()
  std::vector<std::vector<float>> history_;  // per channel, a ring of kHistoryFrames
  std::size_t written_ = 0;                  // frames written into history_ in all
  std::vector<std::string> sources_;
  std::vector<std::string> engineClients_;  // candidates, in the order they registered
  unsigned rate_ = 0;
  std::thread thread_;
};

}  // namespace vek::studio
