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

}  // namespace

bool WavWriter::open(const std::string& path, int channels, int sampleRate, SampleFormat format) {
  finish();
  error_ = 0;
  limitReached_ = false;
  channels_ = channels;
  sampleRate_ = sampleRate;
  format_ = format;
  frameBytes_ = uint32_t(channels) * uint32_t(bitsOf(format) / 8);
  maxFrames_ = dataLimit_ / frameBytes_;
  framesTaken_ = framesOnDisk_ = framesInHeader_ = 0;
  pendingFrames_ = 0;
  // Pieces of at most a quarter second, so that a crash loses little.
  pendingCapacity_ = std::clamp<std::size_t>(std::size_t(std::max(sampleRate, 0)) / 4, 64,
                                             kPendingBytes / frameBytes_);
  if (!pending_) pending_ = std::make_unique<uint8_t[]>(kPendingBytes);

  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    error_ = errno;
    return false;
  }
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
      if (framesOnDisk_ - framesInHeader_ >= uint64_t(std::max(sampleRate_, 0)) / 2)
        writeHeader(framesOnDisk_);
    }
  }
  framesTaken_ += done;
  return done;
}

void WavWriter::sync() {
  if (fd_ < 0) return;
  flushPending();
  if (framesInHeader_ != framesOnDisk_) writeHeader(framesOnDisk_);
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
  if (writeAt(pending_.get(), bytes, kHeaderBytes + framesOnDisk_ * frameBytes_))
    framesOnDisk_ += pendingFrames_;
  pendingFrames_ = 0;
}

void WavWriter::writeHeader(uint64_t frames) {
  const uint32_t bits = uint32_t(bitsOf(format_));
  const uint32_t dataBytes = uint32_t(frames * frameBytes_);
  uint8_t h[kHeaderBytes];
  std::memcpy(h, "RIFF", 4);
  put32(h + 4, 36 + dataBytes);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, format_ == SampleFormat::Float32 ? 3 : 1);
  put16(h + 22, uint32_t(channels_));
  put32(h + 24, uint32_t(sampleRate_));
  put32(h + 28, uint32_t(uint64_t(uint32_t(channels_)) * bits * uint32_t(sampleRate_) / 8));
  put16(h + 32, bits / 8 * uint32_t(channels_));
  put16(h + 34, bits);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, dataBytes);
  if (writeAt(h, sizeof h, 0)) framesInHeader_ = frames;
}

bool WavWriter::writeAt(const void* bytes, std::size_t size, uint64_t offset) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  while (size > 0) {
    ssize_t n = ::pwrite(fd_, p, size, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? errno : ENOSPC;
      // What did reach the file stays described by the header: whole frames only.
      if (offset >= kHeaderBytes) {
        uint64_t written = offset - kHeaderBytes;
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
