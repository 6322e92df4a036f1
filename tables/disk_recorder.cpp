// The ring between the audio thread and a recording's writer thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tables/disk_writers.h"
#include "platform/thread.h"

namespace vek {

// --- DiskRecorder ---------------------------------------------------------------------------

struct DiskRecorder::Session {
  std::unique_ptr<RecordingSink> sink;
  std::unique_ptr<float[]> ring;
  std::size_t ringFrames = 0;
  int channels = 1;
  Report report;
  // Both counts only grow: pushed minus drained is the fill, and a count modulo ringFrames is the
  // slot.
  std::atomic<uint64_t> pushed{0};   // frames, advanced by the audio thread
  std::atomic<uint64_t> drained{0};  // frames, advanced by the writer thread
  std::atomic<uint64_t> lost{0};
  std::atomic<bool> accepting{true};
  std::mutex wakeLock;
  std::condition_variable wake;
  bool stopRequested = false;
  bool sinkTakes = true;
  std::thread writer;

  void requestStop() {
    accepting.store(false, std::memory_order_relaxed);
    {
      // Setting the flag under the lock keeps it from slipping between the writer's test and its
      // sleep, where the notify would be missed and the stop would wait out the 50 ms.
      std::lock_guard<std::mutex> hold(wakeLock);
      stopRequested = true;
    }
    wake.notify_one();
  }

  void join() {
    if (writer.joinable()) writer.join();
  }

  // Writer thread: everything pushed so far goes to the sink.
  void drain() {
    uint64_t end = pushed.load(std::memory_order_acquire);
    uint64_t at = drained.load(std::memory_order_relaxed);
    bool wrote = false;
    while (at < end) {
      std::size_t offset = std::size_t(at % ringFrames);
      // A run ends at the ring's edge, so wrapped data takes two writes: with 176400 ring frames,
      // at 176390 and end 176902, first 10 frames, then 502 from slot 0.
      std::size_t n = std::size_t(std::min<uint64_t>(end - at, ringFrames - offset));
      if (sinkTakes) {
        std::size_t taken = sink->write(ring.get() + offset * std::size_t(channels), n);
        wrote = true;
        if (taken < n) refuse();
      }
      // Advances even when the sink has refused, so leftover frames are discarded and the loop
      // ends. The release hands the slots back to push().
      at += n;
      drained.store(at, std::memory_order_release);
    }
    if (wrote && sinkTakes) sink->sync();
  }

  // Writer thread: the file takes no more samples; say why once.
  void refuse() {
    sinkTakes = false;
    accepting.store(false, std::memory_order_relaxed);
    sink->sync();
    if (sink->limitReached())
      report("audioToDisk:: the file has reached the 4 GiB size limit; the recording has stopped.");
    else
      report("audioToDisk:: writing the file failed (" + sink->failure() +
             "); the recording has stopped.");
  }

  void writerBody() {
    uint64_t lostReported = 0;
    for (;;) {
      bool stopping;
      {
        std::unique_lock<std::mutex> hold(wakeLock);
        // push() never notifies, which keeps the audio thread out of this lock; the writer looks
        // at the ring about every 50 ms unless a stop wakes it.
        wake.wait_for(hold, std::chrono::milliseconds(50), [this] { return stopRequested; });
        // Read before the drain, so the round that sees the stop still empties the ring before the
        // loop ends.
        stopping = stopRequested;
      }
      drain();
      uint64_t lostNow = lost.load(std::memory_order_relaxed);
      if (lostNow != 0 && lostReported == 0) {
        lostReported = lostNow;
        report("audioToDisk:: the disk could not keep up; samples are missing from the recording.");
      }
      if (stopping) break;
    }
    sink->finish();
  }
};

DiskRecorder::DiskRecorder() = default;

DiskRecorder::~DiskRecorder() {
  stop();
  finishAll();
}

void DiskRecorder::start(std::unique_ptr<RecordingSink> sink, int channels, int sampleRate,
                         Report report, double seconds) {
  stop();
  finishAll();
  auto session = std::make_unique<Session>();
  session->sink = std::move(sink);
  session->channels = channels;
  // 4 s at 44100 Hz gives 176400 frames. The floors keep a rate of 0 from making an empty ring,
  // which would break the modulo.
  session->ringFrames = std::size_t(std::max(1.0, seconds * std::max(sampleRate, 8000)));
  session->ring = std::make_unique<float[]>(session->ringFrames * std::size_t(channels));
  session->report = std::move(report);
  Session* s = session.get();
  s->writer = std::thread([s] {
    nameCurrentThread("vek-disk-write");
    s->writerBody();
  });
  active_ = std::move(session);
}

void DiskRecorder::stop() {
  if (!active_) return;
  active_->requestStop();
  // finishing_ must be empty before the move, since destroying a Session whose thread is still
  // joinable ends the process. A stop can therefore wait for the recording before this one, but
  // not for its own.
  finishAll();
  finishing_ = std::move(active_);
}

void DiskRecorder::finishAll() {
  if (finishing_) {
    finishing_->join();
    finishing_.reset();
  }
}

bool DiskRecorder::recording() const {
  return active_ && active_->accepting.load(std::memory_order_relaxed);
}

void DiskRecorder::push(float* const* channels, int frames) {
  Session* s = active_.get();
  if (!s || !s->accepting.load(std::memory_order_relaxed)) return;
  uint64_t at = s->pushed.load(std::memory_order_relaxed);
  uint64_t free = s->ringFrames - (at - s->drained.load(std::memory_order_acquire));
  // A block goes in whole or not at all. A dropped one leaves pushed as it was, so the recording
  // closes up over the gap.
  if (uint64_t(frames) > free) {
    s->lost.fetch_add(uint64_t(frames), std::memory_order_relaxed);
    return;
  }
  const int c = s->channels;
  float* ring = s->ring.get();
  std::size_t slot = std::size_t(at % s->ringFrames);
  for (int f = 0; f < frames; ++f) {
    float* frame = ring + slot * std::size_t(c);
    for (int ch = 0; ch < c; ++ch)
      frame[ch] = channels[ch][f];
    if (++slot == s->ringFrames) slot = 0;
  }
  s->pushed.store(at + uint64_t(frames), std::memory_order_release);
}

}  // namespace vek
