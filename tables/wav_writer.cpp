#include "tables/wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace vek {

static_assert(std::endian::native == std::endian::little, "WAV samples are stored as they are");

namespace {

void put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v & 0xFFFF);
  put16(p + 2, v >> 16);
}

constexpr std::size_t kPendingBytes = 64 * 1024;

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
constexpr uint32_t kMaxHeaderBytes = 12 + 8 + 40 + 12 + 8;

// The fmt chunk's size: 16 for PCM in one or two channels, 40 (WAVE_FORMAT_EXTENSIBLE) for PCM
// in more, 18 (an empty extension) for float. Float stays a plain format tag in any number of
// channels: that is what sox writes and the form it reads without a warning.
uint32_t fmtBytes(int channels, SampleFormat format) {
  if (format == SampleFormat::Float32) return 18;
  return channels > 2 ? 40 : 16;
}
bool hasFact(SampleFormat format) {
  return format == SampleFormat::Float32;
}

}  // namespace

bool WavWriter::open(const std::string& path, int channels, int sampleRate, SampleFormat format) {
  finish();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    error_ = errno;
    return false;
  }
  return open(fd, channels, sampleRate, format);
}

bool WavWriter::open(int fd, int channels, int sampleRate, SampleFormat format) {
  finish();
  error_ = 0;
  limitReached_ = false;
  channels_ = channels;
  sampleRate_ = sampleRate;
  format_ = format;
  frameBytes_ = uint32_t(channels) * uint32_t(bitsOf(format) / 8);
  headerBytes_ = 12 + 8 + fmtBytes(channels, format) + (hasFact(format) ? 12 : 0) + 8;
  framesTaken_ = framesOnDisk_ = framesInHeader_ = 0;
  pendingFrames_ = 0;
  // Pieces of at most a quarter second, so that a crash loses little.
  pendingCapacity_ = std::clamp<std::size_t>(std::size_t(std::max(sampleRate, 0)) / 4, 64,
                                             kPendingBytes / frameBytes_);
  if (!pending_) pending_ = std::make_unique<uint8_t[]>(kPendingBytes);

  fd_ = fd;
  // Linux writes an O_APPEND descriptor at its end whatever offset pwrite is given.
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  streaming_ = at < 0 || (fcntl(fd, F_GETFL) & O_APPEND) != 0;
  base_ = streaming_ ? 0 : uint64_t(at);
  // A stream's header never says a size, so no size field limits it.
  const uint64_t room = std::min<uint64_t>(dataLimit_, 0xFFFFFFFFull - (headerBytes_ - 8));
  maxFrames_ = streaming_ ? UINT64_MAX : room / frameBytes_;
  writeHeader(0);
  if (failed()) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

std::size_t WavWriter::write(const float* interleaved, std::size_t frames) {
  if (fd_ < 0 || failed()) return 0;
  std::size_t room = std::size_t(maxFrames_ - framesTaken_);
  if (frames >= room) {
    frames = room;
    limitReached_ = true;
  }
  const std::size_t samplesPerFrame = std::size_t(channels_);
  std::size_t done = 0;
  while (done < frames) {
    std::size_t n = std::min(frames - done, pendingCapacity_ - pendingFrames_);
    const float* src = interleaved + done * samplesPerFrame;
    uint8_t* dst = pending_.get() + pendingFrames_ * frameBytes_;
    std::size_t samples = n * samplesPerFrame;
    switch (format_) {
      case SampleFormat::Pcm16:
        for (std::size_t i = 0; i < samples; ++i)
          put16(dst + 2 * i, uint16_t(pcm16(src[i])));
        break;
      case SampleFormat::Pcm24:
        for (std::size_t i = 0; i < samples; ++i) {
          uint32_t v = uint32_t(pcmSample(src[i], 8388607));
          dst[3 * i] = uint8_t(v);
          dst[3 * i + 1] = uint8_t(v >> 8);
          dst[3 * i + 2] = uint8_t(v >> 16);
        }
        break;
      case SampleFormat::Float32:
        std::memcpy(dst, src, samples * sizeof(float));
        break;
    }
    pendingFrames_ += n;
    done += n;
    if (pendingFrames_ == pendingCapacity_) {
      flushPending();
      if (failed()) break;
      // The header trails the data by at most half a second plus one piece.
      if (!streaming_ && framesOnDisk_ - framesInHeader_ >= uint64_t(std::max(sampleRate_, 0)) / 2)
        writeHeader(framesOnDisk_);
    }
  }
  framesTaken_ += done;
  return done;
}

void WavWriter::sync() {
  if (fd_ < 0) return;
  flushPending();
  // A stream has one header, written first.
  if (!streaming_ && framesInHeader_ != framesOnDisk_) writeHeader(framesOnDisk_);
}

bool WavWriter::finish() {
  if (fd_ < 0) return !failed();
  sync();
  ::close(fd_);
  fd_ = -1;
  return !failed();
}

void WavWriter::flushPending() {
  if (pendingFrames_ == 0 || failed()) {
    pendingFrames_ = 0;
    return;
  }
  std::size_t bytes = pendingFrames_ * frameBytes_;
  if (writeAt(pending_.get(), bytes, headerBytes_ + framesOnDisk_ * frameBytes_))
    framesOnDisk_ += pendingFrames_;
  pendingFrames_ = 0;
}

void WavWriter::writeHeader(uint64_t frames) {
  const uint32_t bits = uint32_t(bitsOf(format_));
  const uint32_t dataBytes = streaming_ ? kStreamDataBytes : uint32_t(frames * frameBytes_);
  const uint32_t fmt = fmtBytes(channels_, format_);
  uint8_t h[kMaxHeaderBytes] = {};
  uint8_t* p = h;
  std::memcpy(p, "RIFF", 4);
  put32(p + 4, headerBytes_ - 8 + dataBytes);
  std::memcpy(p + 8, "WAVEfmt ", 8);
  put32(p + 16, fmt);
  p += 20;
  const uint16_t tag = format_ == SampleFormat::Float32 ? kFormatFloat : kFormatPcm;
  put16(p, fmt == 40 ? kFormatExtensible : tag);
  put16(p + 2, uint32_t(channels_));
  put32(p + 4, uint32_t(sampleRate_));
  put32(p + 8, uint32_t(uint64_t(uint32_t(channels_)) * bits * uint32_t(sampleRate_) / 8));
  put16(p + 12, bits / 8 * uint32_t(channels_));
  put16(p + 14, bits);
  if (fmt >= 18) put16(p + 16, fmt - 18);  // the extension's size
  if (fmt == 40) {
    put16(p + 18, bits);  // valid bits per sample
    put32(p + 20, 0);     // channel mask: no speaker positions are known
    // The sub-format GUID: the format tag followed by the fixed tail of the WAVE GUIDs.
    static constexpr uint8_t kTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                          0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    put16(p + 24, tag);
    std::memcpy(p + 26, kTail, sizeof kTail);
  }
  p += fmt;
  if (hasFact(format_)) {
    std::memcpy(p, "fact", 4);
    put32(p + 4, 4);
    put32(p + 8, streaming_ ? kStreamDataBytes / frameBytes_ : uint32_t(frames));
    p += 12;
  }
  std::memcpy(p, "data", 4);
  put32(p + 4, dataBytes);
  if (writeAt(h, headerBytes_, 0)) framesInHeader_ = frames;
}

bool WavWriter::writeAt(const void* bytes, std::size_t size, uint64_t offset) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  while (size > 0) {
    ssize_t n = streaming_ ? ::write(fd_, p, size) : ::pwrite(fd_, p, size, off_t(base_ + offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A file size limit (EFBIG) ends the file as a full disk does.
      error_ = n < 0 ? errno : ENOSPC;
      // What did reach the file stays described by the header: whole frames only.
      if (!streaming_ && offset >= headerBytes_) {
        uint64_t written = offset - headerBytes_;
        uint64_t frames = written / frameBytes_;
        if (frames != framesInHeader_) {
          int saved = error_;
          error_ = 0;
          framesOnDisk_ = frames;
          writeHeader(frames);
          error_ = saved;
        }
      }
      return false;
    }
    p += n;
    size -= std::size_t(n);
    offset += uint64_t(n);
  }
  return true;
}

}  // namespace vek
