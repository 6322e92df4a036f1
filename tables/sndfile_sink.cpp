// The sinks a recording writes into: the engine's own WAV writer, or libsndfile loaded at run
// time.
#include <cstring>

#include "engine/failure.h"
#include "tables/disk_writers.h"
#include "tables/sndfile_library.h"

namespace vek {

namespace {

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

// Passes float frames to libsndfile, which converts them to the file's sample format. It counts
// the frames taken to stop at the size limit, and keeps the first error text, after which write()
// takes nothing more.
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
    // Depths other than 24 and 32 are stored as 16-bit.
    int sub = bits == 24 ? SF_FORMAT_PCM_24 : bits == 32 ? SF_FORMAT_PCM_32 : SF_FORMAT_PCM_16;
    info.format = (saveFormat == 3 ? SF_FORMAT_AIFF : SF_FORMAT_WAV) | sub;
    file_ = lib.open(path.c_str(), SFM_WRITE, &info);
    if (!file_) return false;
    // Values beyond full scale clip instead of wrapping around.
    if (lib.command) lib.command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // The byte limit in whole frames: 16-bit stereo takes 2 * 16 / 8 = 4 bytes a frame, so a
    // quarter of the bytes left after the reserve.
    maxFrames_ = (WavWriter::kRiffDataLimit - kHeaderReserve) / (uint64_t(channels) * bits / 8);
    return true;
  }

  std::size_t write(const float* interleaved, std::size_t frames) override {
    if (!file_ || !failure_.empty()) return 0;
    // Reaching the limit exactly counts too: with 100 frames left, a write of 100 is taken whole
    // and sets limit_, one of 150 is cut to 100. framesTaken_ stays at or below maxFrames_, so the
    // unsigned difference does not wrap.
    if (frames >= maxFrames_ - framesTaken_) {
      frames = std::size_t(maxFrames_ - framesTaken_);
      limit_ = true;
    }
    const SndfileLibrary& lib = SndfileLibrary::get();
    sf_count_t n = lib.writefFloat(file_, interleaved, sf_count_t(frames));
    // A short count is an error, but the frames that were written still count; a negative count is
    // taken as none.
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

  // May be called again, as the destructor does after an explicit call: the handle is closed once,
  // and the result still tells whether a write failed.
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
  return SndfileLibrary::get().canWrite();
}

// With useSndfile the library must be present, as sndfileAvailable() tells, because
// SndfileSink::open() calls through its pointers. A file that cannot be opened ends in fail() with
// the caller's text.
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

}  // namespace vek
