#pragma once
// What the engine and a plug-in host process (vek-plugin-host) share for one effect object:
// a block of shared memory with the audio of the current block, the control values on their
// way to the effect and the control outputs on their way back, two eventfds for the wake-ups
// (engine to host: a block is ready; host to engine: it is done), and a socket for the
// commands that are not audio (text commands, port descriptions, block size, sample rate).
// Messages on the socket are the small binary records below.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/node_record.h"
#include "ext/plugin_controls.h"

namespace vek::isolation {

inline constexpr int kMaxFrames = 16384;
inline constexpr int kControlRing = 4096;  // power of two
// The descriptors the host finds its ends under.
inline constexpr int kSharedFd = 3, kBlockReadyFd = 4, kBlockDoneFd = 5, kCommandFd = 6;
inline constexpr std::size_t kMaxMessage = 65536;

struct ControlValue {
  int32_t port;
  float value;
};

struct SharedBlock {
  std::atomic<uint32_t> requested;  // blocks the engine has asked for
  std::atomic<uint32_t> finished;   // blocks the host has computed
  int32_t frames;
  int32_t live;
  std::atomic<uint32_t> controlWrite, controlRead;
  ControlValue controls[kControlRing];
  std::atomic<uint32_t> changedOutputs;  // a bit per control output sent in the block
  float outputs[kMaxPorts];
  float audio[2 * kMaxPorts][kMaxFrames];  // the inputs, then the outputs
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// Commands, engine to host; each answered by one message.
enum Command : uint8_t {
  kConversate = 'c',  // text → answered flag, reply (or a failure)
  kHelp = 'h',        // → text
  kInfo = 'i',        // kind, index → text
  kBlockSize = 's',   // frames
  kSampleRate = 'r',  // rate
  kReset = 'z',
};
// kUnloadable and kHasGetPlug answer only the first message, for a library.
enum Answer : uint8_t { kOk = 'o', kFailed = 'f', kUnloadable = 'u', kHasGetPlug = 'g' };

class Writer {
 public:
  Writer& u8(uint8_t v) { return bytes(&v, 1); }
  Writer& i32(int32_t v) { return bytes(&v, 4); }
  Writer& f32(float v) { return bytes(&v, 4); }
  Writer& text(std::string_view s) {
    i32(int32_t(s.size()));
    return bytes(s.data(), s.size());
  }
  const std::string& data() const { return data_; }

 private:
  Writer& bytes(const void* p, std::size_t n) {
    data_.append(static_cast<const char*>(p), n);
    return *this;
  }
  std::string data_;
};

// Reads what a Writer wrote; a short or malformed message reads as zeros and empty texts and
// sets `bad`.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  uint8_t u8() {
    uint8_t v = 0;
    bytes(&v, 1);
    return v;
  }
  int32_t i32() {
    int32_t v = 0;
    bytes(&v, 4);
    return v;
  }
  float f32() {
    float v = 0;
    bytes(&v, 4);
    return v;
  }
  std::string text() {
    const int32_t n = i32();
    if (n < 0 || std::size_t(n) > data_.size() - at_) {
      bad = true;
      return {};
    }
    std::string s(data_.substr(at_, std::size_t(n)));
    at_ += std::size_t(n);
    return s;
  }
  bool bad = false;

 private:
  void bytes(void* p, std::size_t n) {
    if (data_.size() - at_ < n) {
      bad = true;
      return;
    }
    std::memcpy(p, data_.data() + at_, n);
    at_ += n;
  }
  std::string_view data_;
  std::size_t at_ = 0;
};

inline void writeLayout(Writer& w, const ControlLayout& layout) {
  w.u8(layout.indexed).i32(layout.noteInput).text(layout.missingPrefix).text(layout.missingSuffix);
  w.i32(int32_t(layout.parameters.size()));
  for (const ParameterRule& p : layout.parameters)
    w.f32(p.low).f32(p.high).text(p.refusal);
}

inline ControlLayout readLayout(Reader& r) {
  ControlLayout layout;
  layout.indexed = r.u8() != 0;
  layout.noteInput = r.i32();
  layout.missingPrefix = r.text();
  layout.missingSuffix = r.text();
  const int32_t n = r.i32();
  for (int32_t k = 0; k < n && !r.bad; ++k) {
    ParameterRule p;
    p.low = r.f32();
    p.high = r.f32();
    p.refusal = r.text();
    layout.parameters.push_back(std::move(p));
  }
  return layout;
}

}  // namespace vek::isolation
