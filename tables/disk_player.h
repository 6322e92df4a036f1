#pragma once
// audioFromDisk: plays one of a list of sound files in real time, at 0 to 200 % speed with
// linear interpolation, with seeks and end modes (stop, repeat, next file).
//
// The audio thread reads and decodes, but never opens, seeks or downloads: it takes the
// player's lock with a try-lock and plays silence for a block it cannot get. Opening and seeking
// run on the control or command thread under the lock; reopening at the end of a file (end
// modes 1 and 2) runs on the process's reopening thread, which the audio thread wakes without
// taking a lock. Each reopen asked for is helper work of the engine's clock, which a render
// waits for before its next block.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "engine/object_registry.h"
#include "kit/object_kit.h"
#include "tables/sound_file_reader.h"

namespace vek {

// The reader wrapped in the resampling step.
class DiskPlayer {
 public:
  static constexpr int kBufferFrames = 512;

  SoundFileReader& reader() { return reader_; }
  // After an open: nothing played yet (the direct path is possible again).
  void restart();
  void stop() { playing_ = false; }
  void setSpeed(double factor) { speed_ = factor; }
  void setEngineRate(int rate) { engineRate_ = rate; }

  // Audio thread: `frames` frames into left and right; returns how many came from the file.
  int produce(float* left, float* right, int frames);

 private:
  SoundFileReader reader_;
  bool playing_ = false;
  double speed_ = 1.0;
  int engineRate_ = 44100;
  double position_ = 511.0;
  int bufferedFrames_ = 0;
  // One more than a buffer, always 0: the interpolation's right neighbour of the last frame.
  float left_[kBufferFrames + 1] = {};
  float right_[kBufferFrames + 1] = {};
  float savedLeft_ = 0, savedRight_ = 0;
};

class AudioFromDisk final : public KitObject {
 public:
  static constexpr std::size_t kMaxNames = 128;

  explicit AudioFromDisk(const ObjectContext& context);
  ~AudioFromDisk() override;

  bool kin(float value, int port) override;        // control or command thread
  void process(float** in, float** out) override;  // audio thread
  void setsamplerate(int rate) override;
  void setbuffersize(int n) override;

  // The reopening thread: opens the next file when the audio thread asked for it.
  void serviceReopen();

  // Under the lock: a failed reopen shows -1 only once its message is posted.
  float currentFile() {
    std::lock_guard hold(lock_);
    return current_;
  }
  std::size_t nameCount() const { return names_.size(); }

 protected:
  bool command(std::string_view text, TextOut& reply) override;

 private:
  // Caller holds lock_. Throws the open's texts.
  void openNumber(int64_t n);
  // Caller holds lock_: a reopen asked for and not yet begun is forgotten.
  void forgetReopen();
  void setNames(std::string_view list);

  ObjectHost& host_;
  ObjectId id_;
  std::mutex lock_;  // the player, the names and the current file
  DiskPlayer player_;
  std::vector<std::string> names_;
  int endMode_ = 0;
  float current_ = -1.0f;
  bool reopenWanted_ = false;
  std::atomic<int> lastFrames_{0};
};

}  // namespace vek
