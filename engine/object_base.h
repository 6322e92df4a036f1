#pragma once
// Conveniences for built-in objects on top of the PatchObject interface: port counts set in
// one call, port names and the help text kept as data, and text commands, help and port
// descriptions written through a bounded TextOut.
//
// Threads: command (text commands), describe and the setters run on the command thread; kin and
// kout on the command thread, the control thread or the audio thread (a value sent from inside
// a block is delivered there); process on the audio thread. An object whose new value needs
// memory keeps it in a GrowableBuffer (engine/audio_memory.h), which never makes a heap call on
// the audio thread; onAudioThread() tells where kin runs. kin refuses a value with refuse()
// (engine/failure.h), which throws only off the audio thread.
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/block_marks.h"
#include "engine/failure.h"
#include "engine/patch_object.h"
#include "engine/text_out.h"

namespace vek {

// The `kind` of PatchObject::info, and the index into PortNames.
enum PortKind : int { kAudioInput = 0, kAudioOutput = 1, kControlInput = 2, kControlOutput = 3 };

struct PortCounts {
  int8_t audioIns = 0, audioOuts = 0, controlIns = 0, controlOuts = 0;
  constexpr int of(int kind) const {
    return kind == kAudioInput     ? audioIns
           : kind == kAudioOutput  ? audioOuts
           : kind == kControlInput ? controlIns
                                   : controlOuts;
  }
  friend constexpr bool operator==(const PortCounts&, const PortCounts&) = default;
};

// One line per port, by kind (audio inputs, audio outputs, control inputs, control outputs).
struct PortNames {
  std::span<const std::string_view> kinds[4];
  constexpr std::string_view of(int kind, int index) const {
    if (kind < 0 || kind > 3 || index < 0 || std::size_t(index) >= kinds[kind].size()) return {};
    return kinds[kind][std::size_t(index)];
  }
};

class ObjectBase : public PatchObject {
 public:
  // The engine hands conversate, help and info buffers of kObjectTextCapacity bytes.
  bool conversate(char* text) override;
  void help(char* out) override;
  void info(char* out, int kind, int index) override;

  // Planning (command thread): whether process, whenever constantInput says that audio input
  // `input` holds one value, takes that value and never reads the input's samples. A signal
  // whose every reader takes its mark may be left unwritten by its producer.
  virtual bool takesMarks(int input) const { return false; }
  // Planning (command thread): whether process touches nothing but this object's own state and
  // its buffers, and tables only through TableGuard and only to read them: no values sent, no
  // messages posted, no other object reached. Such calls may run on several threads at once.
  virtual bool computesAlone() const { return false; }
  // The engine, before each process of a planned call: that call's marks; null outside one.
  void enterCall(BlockMarks* marks) { marks_ = marks; }

 protected:
  // In process(): whether audio input `i` holds one value throughout this block, and which.
  bool constantInput(int i, float& value) const {
    if (!marks_ || i < 0 || i >= kMaxPorts) return false;
    const ConstantOutputs* from = marks_->from[i];
    if (!from || !(from->mask >> marks_->output[i] & 1)) return false;
    value = from->value[marks_->output[i]];
    return true;
  }
  // In process(): audio output `o` holds `value` throughout this block. True when every reader
  // takes the mark, so that the samples may stay unwritten; false: write them all the same.
  bool markConstant(int o, float value) {
    if (!marks_ || o < 0 || o >= kMaxPorts) return false;
    marks_->out.mask |= uint16_t(1u << o);
    marks_->out.value[o] = value;
    return marks_->markOnly >> o & 1;
  }

  void setPorts(int audioIns, int audioOuts, int controlIns, int controlOuts) {
    audioInCount = audioIns;
    audioOutCount = audioOuts;
    controlInCount = controlIns;
    controlOutCount = controlOuts;
  }
  void setPorts(const PortCounts& p) {
    setPorts(p.audioIns, p.audioOuts, p.controlIns, p.controlOuts);
  }
  // The names "_inf" answers with, until the next call; static data.
  void usePortNames(const PortNames* names) { portNames_ = names; }
  void usePorts(const PortCounts& counts, const PortNames& names) {
    setPorts(counts);
    usePortNames(&names);
  }
  void useHelp(std::string_view help) { help_ = help; }

  // A text command. Command thread. Return false for an empty reply; throw Failure to fail.
  virtual bool command(std::string_view text, TextOut& reply) { return false; }
  // Defaults: the help text and port names given above.
  virtual void describe(TextOut& out) { out.append(help_); }
  // kind: 0 audio input, 1 audio output, 2 control input, 3 control output.
  virtual void describePort(TextOut& out, int kind, int index) {
    if (portNames_) out.append(portNames_->of(kind, index));
  }

 private:
  BlockMarks* marks_ = nullptr;
  const PortNames* portNames_ = nullptr;
  std::string_view help_;
};

}  // namespace vek
