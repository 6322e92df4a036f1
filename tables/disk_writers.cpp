#include "tables/disk_writers.h"

#include <dlfcn.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/engine.h"
#include "engine/numeric.h"
#include "engine/object_registry.h"

namespace vek {

namespace {

// --- libsndfile, loaded once on first use ---------------------------------------------------

struct SndfileLibrary {
  decltype(&::sf_open) open = nullptr;
  decltype(&::sf_writef_float) writefFloat = nullptr;
  decltype(&::sf_close) close = nullptr;
  decltype(&::sf_command) command = nullptr;
  decltype(&::sf_strerror) strerror = nullptr;

  bool present() const { return open && close && writefFloat; }

  static const SndfileLibrary& get() {
    static const SndfileLibrary library = load();
    return library;
  }

 private:
  static SndfileLibrary load() {
    SndfileLibrary lib;
    const char* name = std::getenv("VEK_LIBSNDFILE");
    if (!name) name = "libsndfile.so.1";
    if (!*name) return lib;
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return lib;
    lib.open = reinterpret_cast<decltype(open)>(dlsym(handle, "sf_open"));
    lib.writefFloat = reinterpret_cast<decltype(writefFloat)>(dlsym(handle, "sf_writef_float"));
    lib.close = reinterpret_cast<decltype(close)>(dlsym(handle, "sf_close"));
    lib.command = reinterpret_cast<decltype(command)>(dlsym(handle, "sf_command"));
    lib.strerror = reinterpret_cast<decltype(strerror)>(dlsym(handle, "sf_strerror"));
    return lib;  // the library stays loaded for the life of the process
  }
};

// --- Sinks ----------------------------------------------------------------------------------

class WavSink final : public RecordingSink {
 public:
  bool open(const std::string& path, int channels, int rate) {
    return writer_.open(path, channels, rate, SampleFormat::Pcm16);
  }
  std::size_t write(const float* interleaved, std::size_t frames) override {
    return writer_.write(interleaved, frames);
  }
  void sync() override { writer_.sync(); }
  bool finish() override { return writer_.finish(); }
  bool limitReached() const override { return writer_.limitReached(); }
  std::string failure() const override {
    return writer_.failed() ? std::strerror(writer_.error()) : std::string();
  }

 private:
  WavWriter writer_;
};

class SndfileSink final : public RecordingSink {
 public:
  // Room kept below the 4 GiB mark for the header and the chunks libsndfile adds.
  static constexpr uint64_t kHeaderReserve = 4096;

  ~SndfileSink() override { finish(); }

  bool open(const std::string& path, int channels, int rate, int saveFormat, int bits) {
    const SndfileLibrary& lib = SndfileLibrary::get();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    int sub = bits == 24 ? SF_FORMAT_PCM_24 : bits == 32 ? SF_FORMAT_PCM_32 : SF_FORMAT_PCM_16;
    info.format = (saveFormat == 3 ? SF_FORMAT_AIFF : SF_FORMAT_WAV) | sub;
    file_ = lib.open(path.c_str(), SFM_WRITE, &info);
    if (!file_) return false;
    // Values beyond full scale clip instead of wrapping around.
    if (lib.command) lib.command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    maxFrames_ = (WavWriter::kRiffDataLimit - kHeaderReserve) / (uint64_t(channels) * bits / 8);
    return true;
  }

  std::size_t write(const float* interleaved, std::size_t frames) override {
    if (!file_ || !failure_.empty()) return 0;
    if (frames >= maxFrames_ - framesTaken_) {
      frames = std::size_t(maxFrames_ - framesTaken_);
      limit_ = true;
    }
    const SndfileLibrary& lib = SndfileLibrary::get();
    sf_count_t n = lib.writefFloat(file_, interleaved, sf_count_t(frames));
    if (n < sf_count_t(frames)) {
      failure_ = lib.strerror ? lib.strerror(file_) : "write error";
      if (n < 0) n = 0;
    }
    framesTaken_ += uint64_t(n);
    return std::size_t(n);
  }

  void sync() override {
    const SndfileLibrary& lib = SndfileLibrary::get();
    if (file_ && lib.command) lib.command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  }

  bool finish() override {
    if (file_) {
      SndfileLibrary::get().close(file_);
      file_ = nullptr;
    }
    return failure_.empty();
  }

  bool limitReached() const override { return limit_; }
  std::string failure() const override { return failure_; }

 private:
  SNDFILE* file_ = nullptr;
  uint64_t maxFrames_ = 0;
  uint64_t framesTaken_ = 0;
  bool limit_ = false;
  std::string failure_;
};

}  // namespace

bool sndfileAvailable() {
  return SndfileLibrary::get().present();
}

std::unique_ptr<RecordingSink> openRecordingSink(const std::string& path, int channels,
                                                 int sampleRate, bool useSndfile, int saveFormat,
                                                 int bits, const char* cannotCreate) {
  if (useSndfile) {
    auto sink = std::make_unique<SndfileSink>();
    if (!sink->open(path, channels, sampleRate, saveFormat, bits)) fail(cannotCreate);
    return sink;
  }
  auto sink = std::make_unique<WavSink>();
  if (!sink->open(path, channels, sampleRate)) fail(cannotCreate);
  return sink;
}

// --- DiskRecorder ---------------------------------------------------------------------------

struct DiskRecorder::Session {
  std::unique_ptr<RecordingSink> sink;
  std::unique_ptr<float[]> ring;
  std::size_t ringFrames = 0;
  int channels = 1;
  Report report;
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
      std::size_t n = std::size_t(std::min<uint64_t>(end - at, ringFrames - offset));
      if (sinkTakes) {
        std::size_t taken = sink->write(ring.get() + offset * std::size_t(channels), n);
        wrote = true;
        if (taken < n) refuse();
      }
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
        wake.wait_for(hold, std::chrono::milliseconds(50), [this] { return stopRequested; });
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
  session->ringFrames = std::size_t(std::max(1.0, seconds * std::max(sampleRate, 8000)));
  session->ring = std::make_unique<float[]>(session->ringFrames * std::size_t(channels));
  session->report = std::move(report);
  Session* s = session.get();
  s->writer = std::thread([s] { s->writerBody(); });
  active_ = std::move(session);
}

void DiskRecorder::stop() {
  if (!active_) return;
  active_->requestStop();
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

// --- audioToDisk ----------------------------------------------------------------------------

AudioToDisk::AudioToDisk(const ObjectContext& context)
    : engine_(context.engine), id_(context.id), names_{"../noname.wav"} {
  setPorts(1, 0, 3, 0);
}

AudioToDisk::~AudioToDisk() = default;

bool AudioToDisk::kin(float value, int port) {
  switch (port) {
    case 0: {
      int n = saturatingInt(value);
      if (n == 0) {
        recorder_.stop();
        return false;
      }
      startRecording(n);
      return false;
    }
    case 1:
      if (!(value >= 1 && value <= 3)) fail("audioToDisk: this save-format does not exist.");
      saveFormat_ = saturatingInt(value);
      return false;
    case 2: {
      int bits = saturatingInt(value);
      if (bits != 16 && bits != 24 && bits != 32) fail("This bitdepth is not supported.");
      bits_ = bits;
      return false;
    }
    default:
      return false;
  }
}

void AudioToDisk::startRecording(int fileNumber) {
  if (fileNumber < 1 || std::size_t(fileNumber) > names_.size())
    fail("audioToDisk:: that file number does not have a name.");
  recorder_.stop();
  const bool viaSndfile = sndfileAvailable();
  const char* cannotCreate =
      viaSndfile ? "audioToDisk: 1st controlinput:: can't make your output file."
                 : "audioToDisk: 1st controlinput:: can't make your .wav output file.";
  auto sink = openRecordingSink(names_[std::size_t(fileNumber - 1)], audioInCount, sampleRate_,
                                viaSndfile, saveFormat_, bits_, cannotCreate);
  Engine& engine = engine_;
  ObjectId id = id_;
  recorder_.start(std::move(sink), audioInCount, sampleRate_,
                  [&engine, id](const std::string& text) { engine.postMessage(text, id); });
}

void AudioToDisk::process(float** in, float** out) {
  recorder_.push(in, blockSize);
}

bool AudioToDisk::command(std::string_view text, TextOut& reply) {
  if (text.starts_with('_')) {
    if (recorder_.recording())
      fail(
          "audioToDisk:: it is not possible to change the number of in- and outputs because "
          "the audio is running.");
    if (text == "_UP") {
      setPorts(2, 0, 3, 0);
      return false;
    }
    if (text == "_DWN") {
      setPorts(1, 0, 3, 0);
      return false;
    }
  }
  if (text == "reset") {
    names_.clear();
    onlyDefaultName_ = false;
    return false;
  }
  if (onlyDefaultName_) {
    names_.assign(1, std::string(text));
    onlyDefaultName_ = false;
    return false;
  }
  if (names_.size() >= kMaxNames) fail("audioToDisk: can't handle more than 128 files.");
  names_.emplace_back(text);
  return false;
}

void AudioToDisk::describe(TextOut& out) {
  out.append(
      "audioToDisk: records its audio inputs (mono, or stereo after _UP) into a sound file. "
      "Send file names as text; the 1st input starts recording into name n (1 for the first) "
      "and 0 stops. WAV with 16 bits, or through libsndfile WAV or AIFF with 16, 24 or 32 "
      "bits.");
}

void AudioToDisk::describePort(TextOut& out, int kind, int index) {
  if (kind == 0) {
    out.append(index == 0 ? "left (or mono) signal" : "right signal");
  } else if (kind == 2) {
    static constexpr const char* kInputs[] = {
        "file number: n records into the n-th name, 0 stops",
        "save format: 1 or 2 WAV, 3 AIFF (with libsndfile)",
        "bit depth: 16, 24 or 32 (with libsndfile)",
    };
    if (index >= 0 && index < 3) out.append(kInputs[index]);
  }
}

// --- tableToDisk ----------------------------------------------------------------------------

namespace {

// Samples copied per hold of the table's lock, so that an oscillator reading the table on the
// audio thread never waits for more than a short copy (and never for the disk).
constexpr int32_t kCopyPiece = 16384;
constexpr int kCopyAttempts = 4;

// A consistent copy of a table's samples and rate, taken in short locked pieces; starts over
// when the table changes meanwhile.
bool snapshot(const Table& table, std::vector<float>& samples, int32_t& sampleRate) {
  for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
    uint32_t stamp;
    int32_t size;
    {
      TableGuard guard(table);
      stamp = guard->changeStamp;
      size = guard.size();
      sampleRate = guard->sampleRate;
    }
    samples.resize(std::size_t(size));
    bool changed = false;
    for (int32_t at = 0; at < size && !changed; at += kCopyPiece) {
      TableGuard guard(table);
      changed = guard->changeStamp != stamp || guard.size() != size;
      if (!changed)
        std::copy_n(guard.data() + at, std::min(kCopyPiece, size - at), samples.data() + at);
    }
    if (!changed) return true;
  }
  return false;
}

}  // namespace

bool TableToDisk::kin(float value, int port) {
  if (port == 0) {
    table_.accept(
        value,
        "tableToDisk:: 1st input: this signal is not a table. Please remove this input-wire.",
        "koscil:: 1st input: WARNING: you have connected 2 or more tables to here. The "
        "last table is used; after a disconnect, none is used.");
  } else if (port == 1) {
    if (!table_) fail("tableToDisk:: 2nd input: no table given.");
    if (value != 1.0f)
      fail("tableToDisk:: 2nd input: only '1' (save as .wav) is supported currently.");
    save();
  }
  return false;
}

void TableToDisk::save() {
  std::vector<float> samples;
  int32_t rate = 0;
  if (!snapshot(*table_.get(), samples, rate))
    fail("tableToDisk:: the table kept changing while it was being saved; try again.");
  WavWriter writer;
  if (!writer.open(fileName_, 1, rate, SampleFormat::Pcm16))
    fail("tableToDisk: 2st controlinput:: could not create a new file.");
  writer.write(samples.data(), samples.size());
  if (!writer.finish())
    failf("tableToDisk:: writing %.200s failed: %s", fileName_.c_str(),
          std::strerror(writer.error()));
}

bool TableToDisk::command(std::string_view text, TextOut&) {
  if (text == "_UP" || text == "_DWN") return false;
  fileName_.assign(text.substr(0, kMaxName));
  return false;
}

void TableToDisk::describe(TextOut& out) {
  out.append(
      "tableToDisk: saves the table at its 1st input as a 16-bit mono WAV file when its 2nd "
      "input receives 1. Send the file name as text.");
}

void TableToDisk::describePort(TextOut& out, int kind, int index) {
  if (kind == 2) out.append(index == 0 ? "table" : "1 saves the table as a .wav file");
}

namespace {
constexpr ObjectRow kRows[] = {
    {"audioToDisk", make<AudioToDisk>},
    {"tableToDisk", make<TableToDisk>},
};
}  // namespace

// Listed in the process's object library (host/object_library.h).
extern const ObjectFamily kFileWriterObjects{kRows};

}  // namespace vek
