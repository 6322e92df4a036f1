/*
 * Plays sound files from disk at a variable speed, and repeats a file or goes on to the next
 * without opening it on the audio thread. DiskPlayer resamples what its reader delivers;
 * AudioFromDisk adds the list of names, the control inputs and the end mode. When a block comes
 * out empty, process() records a wanted reopen and wakes the Reopener, whose single thread calls
 * serviceReopen() on each player. AudioFromDisk's lock_ guards its player, names and reopen state,
 * and process() only tries it, never waits. Where both locks are held, the Reopener's is taken
 * first.
 */
#include "tables/disk_player.h"

#include <algorithm>
#include <cstdint>
#include <thread>

#include "engine/numeric.h"
#include "engine/object_host.h"
#include "platform/thread.h"

namespace vek {

// --- The resampling player ------------------------------------------------------------------

void DiskPlayer::restart() {
  playing_ = true;
  // 511.0 means that the buffer is used up: the next produce() either reads straight from the file
  // or fills the buffer before using it.
  position_ = 511.0;
  bufferedFrames_ = 0;
  savedLeft_ = savedRight_ = 0;
  std::fill(std::begin(left_), std::end(left_), 0.0f);
  std::fill(std::begin(right_), std::end(right_), 0.0f);
}

int DiskPlayer::produce(float* left, float* right, int frames) {
  if (!playing_) {
    silence(left, 0, frames);
    silence(right, 0, frames);
    return 0;
  }
  // File frames per output frame: a 44100 Hz file at speed 1 in a 48000 Hz engine steps by
  // 0.91875. A speed of 0 gives step 0, which holds one position.
  const double step = engineRate_ > 0 ? reader_.sampleRate() * speed_ / engineRate_ : 0.0;
  // At matching rates frames go straight to the output. position_ stays at 511.0, so this path
  // goes on until the step changes, and the buffered path then starts with a fresh read.
  if (position_ == 511.0 && step == 1.0) return reader_.read(left, right, frames);

  double p = position_;
  int produced = 0;
  for (; produced < frames; ++produced) {
    if (p >= 511.0) {
      // The last frame must be saved before the read overwrites it, as it is one end of the
      // interpolation across the two buffers.
      savedLeft_ = left_[kBufferFrames - 1];
      savedRight_ = right_[kBufferFrames - 1];
      bufferedFrames_ = reader_.read(left_, right_, kBufferFrames);
      // Keeps the fraction: with a buffer of 512 frames, 511.5 becomes -0.5, halfway between the
      // saved frame and the new first one.
      p -= kBufferFrames;
    }
    // p is kept as it is, so later calls stop here too and return 0 until restart() resets the
    // position.
    if (p > bufferedFrames_) break;  // the file has ended
    float l, r;
    if (p >= 0) {
      const int i = int(p);
      const float f = float(p - i);
      if (f == 0) {
        l = left_[i];
        r = right_[i];
      } else {
        // Linear interpolation: at p = 10.25 the result is a quarter of frame 11 and three
        // quarters of frame 10.
        l = left_[i + 1] * f + (1 - f) * left_[i];
        r = right_[i + 1] * f + (1 - f) * right_[i];
      }
    } else {  // between the last frame of the previous buffer and the first of this one
      // p lies below zero here, so its size is the weight of the saved frame: -0.25 takes a
      // quarter of it and three quarters of frame 0.
      const float g = float(-p);
      l = (1 - g) * left_[0] + savedLeft_ * g;
      r = (1 - g) * right_[0] + savedRight_ * g;
    }
    left[produced] = l;
    right[produced] = r;
    p += step;
  }
  position_ = p;
  silence(left, produced, frames);
  silence(right, produced, frames);
  return produced;
}

// --- The reopening thread -------------------------------------------------------------------

namespace {

// One thread for the process serves every player's reopen at the end of a file. The audio thread
// only counts a request and wakes it through a futex (std::atomic::notify_one): no lock, no
// allocation.
class Reopener {
 public:
  // An AudioFromDisk constructor calls this before that object can process, so the audio thread
  // never has to create the thread.
  static Reopener& get() {
    // Never destroyed: the thread may sleep until the process ends.
    static Reopener* reopener = new Reopener;
    return *reopener;
  }

  void add(AudioFromDisk* player) {
    std::lock_guard hold(lock_);
    players_.push_back(player);
  }
  // Waits for a reopen of `player` in progress.
  void remove(AudioFromDisk* player) {
    // run() holds this lock for its whole pass, so once the player is erased the thread no longer
    // touches it. The caller must not hold the player's own lock, which run() takes second.
    std::lock_guard hold(lock_);
    players_.erase(std::remove(players_.begin(), players_.end(), player), players_.end());
  }
  // Audio thread.
  void wake() {
    requests_.fetch_add(1, std::memory_order_release);
    requests_.notify_one();
  }

 private:
  Reopener() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    nameCurrentThread("vek-disk-reopen");
    uint32_t seen = 0;
    for (;;) {
      // Returns at once if the count has moved since seen, so a wake during a pass is not lost.
      // Several wakes may merge into one pass, which is enough because a pass visits every player.
      requests_.wait(seen, std::memory_order_acquire);
      seen = requests_.load(std::memory_order_acquire);
      std::lock_guard hold(lock_);
      for (AudioFromDisk* player : players_)
        player->serviceReopen();
    }
  }

  std::mutex lock_;
  std::vector<AudioFromDisk*> players_;
  std::atomic<uint32_t> requests_{0};
};

constexpr std::string_view kOuts[] = {"left signal", "right signal"};
constexpr std::string_view kIns[] = {
    "file number: n plays the n-th name, 0 stops",
    "end mode: 0 stop, 1 repeat the file, 2 go on with the next file",
    "speed in percent (0 to 200)",
    "position in percent of the file (0 to 100)",
    "time in seconds from the start",
};
constexpr std::string_view kControlOuts[] = {"frames played in the block", "position in seconds"};
constexpr Variant kVariants[] = {
    {{0, 2, 5, 0}, {{{}, kOuts, kIns, {}}}},
    {{0, 2, 5, 2}, {{{}, kOuts, kIns, kControlOuts}}},
};

constexpr const char* kOwner = "audioFromDisk";
// serviceReopen() recognises the end of the list by this text, so openNumber() must fail with
// exactly this one.
constexpr const char* kNoSuchNumber = "audioFromDisk: this filename number does not exist.";

}  // namespace

// --- audioFromDisk --------------------------------------------------------------------------

AudioFromDisk::AudioFromDisk(const ObjectContext& context)
    : KitObject(kVariants), host_(context.host), id_(context.id) {
  useHelp(
      "audioFromDisk: plays sound files from disk (WAV, Ogg Vorbis, MP3 and what libsndfile "
      "reads). Send file names as text (a text beginning with a double quote is a whole list); "
      "the 1st input plays name n (1 for the first), 0 stops. Speed 0 to 200 %, jumps by percent "
      "or seconds; _UP adds outputs for the frames played and the position in seconds. "
      "Commands: reset, quant.");
  names_.reserve(kMaxNames);
  // Comes last, since the reopening thread may call serviceReopen() from here on.
  Reopener::get().add(this);
}

// Leaving the Reopener first ensures that no reopen is running or can start; a request still
// pending is then settled with the clock.
AudioFromDisk::~AudioFromDisk() {
  Reopener::get().remove(this);
  std::lock_guard hold(lock_);
  forgetReopen();
}

// The caller holds lock_. reopenWanted_ stands for one helperWorkBegins() not yet matched, so
// clearing it must go with one helperWorkEnds().
void AudioFromDisk::forgetReopen() {
  if (!reopenWanted_) return;
  reopenWanted_ = false;
  host_.clock().helperWorkEnds();
}

void AudioFromDisk::setsamplerate(int rate) {
  std::lock_guard hold(lock_);
  player_.setEngineRate(rate);
}

void AudioFromDisk::setbuffersize(int n) {
  blockSize = n;
}

// The caller holds lock_. A number out of range fails before anything changes, so the current file
// plays on. After that the player is stopped and current_ is -1 until the open has succeeded, so a
// failed open leaves nothing for process() to reopen.
void AudioFromDisk::openNumber(int64_t n) {
  if (n < 1 || std::size_t(n) > names_.size()) fail(kNoSuchNumber);
  forgetReopen();
  player_.stop();
  current_ = -1.0f;
  player_.reader().open(names_[std::size_t(n - 1)], kOwner);
  player_.restart();
  current_ = float(n);
}

bool AudioFromDisk::kin(float value, int port) {
  switch (port) {
    case 0: {
      const int64_t n = saturatingInt64(value);
      std::lock_guard hold(lock_);
      if (n < 0 || std::size_t(n) > names_.size()) return refuse(kNoSuchNumber);
      if (n == 0) {
        forgetReopen();
        player_.stop();
        player_.reader().close();
        current_ = -1.0f;
      } else {
        openNumber(n);
      }
      return false;
    }
    case 1: {
      std::lock_guard hold(lock_);
      // Any value is stored: process() asks for a reopen on every value but 0, and only 2 moves to
      // the next name, so 3 repeats the file like 1.
      endMode_ = saturatingInt(value);
      return false;
    }
    case 2: {
      // The negated range refuses NaN too. A value of 150 becomes a speed of 1.5.
      if (!(value >= 0 && value <= 200))
        return refuse(
            "audioFromDisk:: the speed must be between 0.0 and 200.0 - use a table to do these "
            "kind of things");
      std::lock_guard hold(lock_);
      player_.setSpeed(double(value) * 0.01);
      return false;
    }
    case 3: {
      if (!(value >= 0 && value <= 100))
        return refuse("audioFromDisk:: 4th input: only a number between 0 and 100 is allowed.");
      std::lock_guard hold(lock_);
      // Moves only the reader: while resampling, frames already in the player's buffer are still
      // heard first.
      player_.reader().seekFraction(double(value) * 0.01, kOwner);
      return false;
    }
    case 4: {
      if (!(value >= 0)) return refuse("audioFromDisk:: 5th input: time can't be negative.");
      std::lock_guard hold(lock_);
      player_.reader().seekTime(double(value), kOwner);
      return false;
    }
    default:
      return false;
  }
}

void AudioFromDisk::process(float** in, float** out) {
  std::unique_lock hold(lock_, std::try_to_lock);
  if (!hold.owns_lock()) {  // an open or seek is running: this block is silent
    silence(out[0], 0, blockSize);
    silence(out[1], 0, blockSize);
    lastFrames_.store(0, std::memory_order_relaxed);
    return;
  }
  const int produced = player_.produce(out[0], out[1], blockSize);
  lastFrames_.store(produced, std::memory_order_relaxed);
  const SoundFileReader& reader = player_.reader();
  const float seconds = reader.isOpen() && reader.sampleRate() > 0
                            ? float(double(reader.framesDelivered()) / reader.sampleRate())
                            : 0.0f;
  bool wake = false;
  // Waits for a wholly empty block, so the last, partly filled one is played out first.
  // reopenWanted_ keeps the following silent blocks from asking again.
  if (current_ != -1.0f && produced == 0 && endMode_ != 0 && !reopenWanted_) {
    reopenWanted_ = true;
    // Counted under the lock and before the wake, so that the reopening thread cannot report the
    // end of work that has not begun.
    host_.clock().helperWorkBegins();
    wake = true;
  }
  const bool sendOutputs = controlOutCount == 2;
  hold.unlock();  // what the outputs reach may come back to this object
  if (sendOutputs) {
    host_.pushControl(float(produced), id_, 0);
    host_.pushControl(seconds, id_, 1);
  }
  if (wake) Reopener::get().wake();
}

void AudioFromDisk::serviceReopen() {
  std::unique_lock hold(lock_);
  // A wake reaches every registered player, and most calls may find nothing to do.
  if (!reopenWanted_) return;
  // Cleared before openNumber(), whose forgetReopen() would otherwise report the work as ended
  // before the file is open.
  reopenWanted_ = false;
  // In mode 2, number 3 is followed by 4. If there are only 3 names, openNumber() fails and
  // playing ends without a message.
  const int64_t next = saturatingInt64(current_) + (endMode_ == 2 ? 1 : 0);
  try {
    openNumber(next);
  } catch (const Failure& failure) {
    // Past the last name the list has simply ended; any other failure is worth telling.
    player_.stop();
    current_ = -1.0f;
    if (failure.text() != kNoSuchNumber) host_.postMessage(failure.text(), id_);
  }
  // Only now, and with the player free: a render's next block must find the file open.
  hold.unlock();
  host_.clock().helperWorkEnds();
}

// Splits at spaces and tabs, except inside double quotes: "my song.wav" b.wav gives two names, the
// first with its space. A quote left open runs to the end of the text.
void AudioFromDisk::setNames(std::string_view list) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t'))
      ++i;
    if (i >= list.size()) break;
    std::size_t start = i, end;
    if (list[i] == '"') {
      std::size_t close = list.find('"', i + 1);
      end = close == std::string_view::npos ? list.size() : close;
      ++start;
      // Steps over the closing quote. With an open quote this lands one past the end, which the
      // loop conditions allow for.
      i = end + 1;
    } else {
      while (i < list.size() && list[i] != ' ' && list[i] != '\t')
        ++i;
      end = i;
    }
    tokens.push_back(list.substr(start, end - start));
  }
  std::lock_guard hold(lock_);
  names_.clear();
  if (tokens.size() > kMaxNames)
    fail("audioFromDisk:: it is not allowed to have more than 128 filenames.");
  // The tokens only point into the caller's text, so each name is copied.
  for (std::string_view token : tokens)
    names_.emplace_back(token);
}

// The order of the tests matters: whatever is no command and no quoted list is added as a file
// name. A file named reset can therefore only be given in quotes. True is returned only when a
// reply was written.
bool AudioFromDisk::command(std::string_view text, TextOut& reply) {
  if (stepVariant(text)) return false;
  if (text == "reset") {
    std::lock_guard hold(lock_);
    // A file already playing goes on, because the names are read only when a file is opened.
    names_.clear();
    return false;
  }
  if (text == "quant") {
    // Read without the lock, so the answer does not wait for a file being opened.
    reply.printf("%i", lastFrames_.load(std::memory_order_relaxed));
    return true;
  }
  if (text.starts_with('"')) {
    setNames(text);
    return false;
  }
  std::lock_guard hold(lock_);
  if (names_.size() >= kMaxNames) fail("audioFromDisk: can't handle more than 128 files.");
  names_.emplace_back(text);
  return false;
}

namespace {
constexpr ObjectRow kRows[] = {
    // Its file number opens a file, under the lock its reopening thread holds while it opens one.
    {"audioFromDisk", make<AudioFromDisk>, kOrdinaryNode, kOffAudioInputsRole},
};
}  // namespace

// Listed in the process's object library (host/object_library.h).
extern constinit const ObjectFamily kDiskPlayerObjects{kRows, __FILE__};

}  // namespace vek
