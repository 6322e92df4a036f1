#pragma once
// A WAV file written so that it survives a crash of the engine: the samples go to the file in
// short pieces and the header is rewritten as the file grows, so that at any moment the file
// on disk is a valid WAV whose header counts everything handed to it but at most the last
// second. A file never grows past what the 32-bit RIFF size fields can describe.
//
// The header is the plain 44-byte one for PCM in one or two channels; PCM in more channels is
// WAVE_FORMAT_EXTENSIBLE, as readers expect, and float files carry the fact chunk that formats
// other than PCM need. An output that cannot seek (a pipe) gets one header whose data size
// says "unknown" and the samples as a stream.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vek {

enum class SampleFormat { Pcm16, Pcm24, Float32 };

inline int bitsOf(SampleFormat format) {
  return format == SampleFormat::Pcm16 ? 16 : format == SampleFormat::Pcm24 ? 24 : 32;
}

// The integer sample conversion of the file writers: above 1.0 gives full scale, below -1.0
// gives minus full scale (one step short of the most negative code), otherwise the product is
// truncated toward zero. NaN gives 0.
inline int32_t pcmSample(float v, int32_t fullScale) {
  if (v > 1.0f) return fullScale;
  if (v < -1.0f) return -fullScale;
  if (!(v == v)) return 0;
  return int32_t(double(v) * fullScale);
}
inline int16_t pcm16(float v) {
  return int16_t(pcmSample(v, 32767));
}

class WavWriter {
 public:
  // A RIFF size field holds 36 + data bytes in 32 bits (the plain header; larger headers leave
  // a little less room).
  static constexpr uint64_t kRiffDataLimit = 0xFFFFFFFFull - 36;
  // The data size of a streamed header: sox writes this and reads it as "until the end"
  // without a warning, where it warns of a premature end for 0xFFFFFFFF; libsndfile reads both.
  static constexpr uint32_t kStreamDataBytes = 0x7FFFF000;

  WavWriter() = default;
  ~WavWriter() { finish(); }
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Creates or truncates `path` and writes the header for 0 frames. False when the file cannot
  // be made; error() then holds the errno.
  bool open(const std::string& path, int channels, int sampleRate, SampleFormat format);
  // The same on a descriptor the writer then owns (closed by finish(), also when open fails).
  // A descriptor that cannot seek, or appends whatever the offset, is written as a stream; a
  // seekable one from its current offset on.
  bool open(int fd, int channels, int sampleRate, SampleFormat format);
  bool isOpen() const { return fd_ >= 0; }

  // Appends interleaved frames, converted to the file's format. Returns how many were taken:
  // fewer when the data size limit is reached (limitReached()) or a write failed (failed()).
  std::size_t write(const float* interleaved, std::size_t frames);
  // Puts every frame taken so far on disk and into the header.
  void sync();
  // sync() and close. Returns false when any write of this file failed. Safe to call twice.
  bool finish();

  uint64_t framesTaken() const { return framesTaken_; }
  uint64_t framesCounted() const { return framesInHeader_; }
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }
  bool limitReached() const { return limitReached_; }
  int channels() const { return channels_; }
  int sampleRate() const { return sampleRate_; }

  // A smaller data size limit, for tests of what happens at the limit.
  void setDataLimit(uint64_t bytes) { dataLimit_ = bytes; }

 private:
  void flushPending();
  void writeHeader(uint64_t frames);
  bool writeAt(const void* bytes, std::size_t size, uint64_t offset);

  int fd_ = -1;
  bool streaming_ = false;
  uint64_t base_ = 0;  // offset of the header in the file
  uint32_t headerBytes_ = 44;
  int channels_ = 2;
  int sampleRate_ = 44100;
  SampleFormat format_ = SampleFormat::Pcm16;
  uint32_t frameBytes_ = 4;
  uint64_t dataLimit_ = kRiffDataLimit;
  uint64_t maxFrames_ = 0;
  uint64_t framesTaken_ = 0;     // handed to write() and accepted
  uint64_t framesOnDisk_ = 0;    // written to the file
  uint64_t framesInHeader_ = 0;  // what the header on disk says
  std::size_t pendingFrames_ = 0;
  std::size_t pendingCapacity_ = 0;  // frames: a quarter second at most
  std::unique_ptr<uint8_t[]> pending_;
  int error_ = 0;
  bool limitReached_ = false;
};

}  // namespace vek
