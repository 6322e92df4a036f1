#pragma once
// A VST 2 effect as a patch object: the effect's audio inputs and outputs, its parameters as
// control inputs (one each up to 8, else a number and a value input), a MIDI input for
// instruments, an editor window, and all parameters as text ("D" dumps, "set" restores).
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/object_base.h"
#include "ext/plugin_controls.h"
#include "ext/vst2_abi.h"
#include "ext/vst_editor.h"

namespace vek {

// Loads the library at `path` as a VST 2 effect; null when it is none. `kind` receives 65 when
// the effect has an editor, else 64. Command thread.
std::unique_ptr<PatchObject> loadVstEffect(const std::string& path, uint16_t& kind);

// VST effects loaded in this process so far.
int vstEffectsLoaded();

class VstEffect final : public ObjectBase {
 public:
  VstEffect(void* library, vst2::Effect* effect, std::string libraryName);
  ~VstEffect() override;

  bool kin(float value, int port) override;
  void process(float** in, float** out) override;
  void setbuffersize(int n) override;
  void setsamplerate(int rate) override;
  void reset() override;

  const vst2::Effect& effect() const { return *effect_; }
  const std::string& displayName() const { return displayName_; }
  bool indexedParameters() const { return indexed_; }
  int noteInput() const { return noteInput_; }
  // How the control inputs take values, with the texts of the refusals kin gives.
  ControlLayout controlLayout() const;
  // The open editor's X window, 0 when there is none.
  unsigned long editorWindow();
  // The host callback's idle request: the editor refreshes on its own thread.
  void requestEditorRefresh();

 protected:
  bool command(std::string_view text, TextOut& reply) override;
  void describe(TextOut& out) override;
  void describePort(TextOut& out, int kind, int index) override;

 private:
  static constexpr int kOwnBuffers = 9;
  static constexpr int kMidiQueue = 64;  // power of two

  intptr_t dispatch(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr,
                    float opt = 0.0f);
  void setParameterChecked(int parameter, float value, int reportedInput);
  void setAll(std::string_view text);
  void openEditor();
  void sendQueuedMidi();

  void* library_;
  vst2::Effect* effect_;
  std::string libraryName_;  // at most 31 characters, for messages
  std::string displayName_;  // at most 63 characters
  bool resumed_ = false;
  int parameter_ = 0;  // the indexed mode's current parameter number
  bool indexed_ = false;
  int noteInput_ = -1;

  // Channels the engine has no port for (beyond 9) and copies of inputs that share a buffer
  // with an output; sized on the command thread, never on the audio thread.
  std::vector<float> scratch_;
  std::vector<float*> inputs_, outputs_;
  std::vector<float> inputCopies_, outputBuffers_;

  // MIDI messages from the control thread, handed to the effect on the audio thread before
  // each block, where effects expect their events.
  std::array<std::atomic<uint32_t>, kMidiQueue> midi_{};
  std::atomic<uint32_t> midiWrite_{0}, midiRead_{0};
  std::array<vst2::MidiEvent, kMidiQueue> events_{};
  struct {
    int32_t count;
    intptr_t reserved;
    void* events[kMidiQueue];
  } eventList_{};

  std::mutex editorGuard_;  // the control thread's refresh against the command thread
  std::unique_ptr<VstEditor> editor_;
};

}  // namespace vek
