#pragma once
// An LV2 plug-in as a patch object, made by `_newobj=lv2:URI`: the plug-in's audio ports in
// its order, its control input ports as control inputs (one each up to 8, else a parameter
// number and a value input, as for VST 2 effects), an atom MIDI input as a note input, its
// control output ports as control outputs (the first 9), and all parameters as text ("D"
// dumps, "set" restores, "get" reads one). The host gives URID map and unmap, options (block
// length, sample rate), bounded and fixed block length and the worker extension; a plug-in
// that requires anything else is refused.
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/options/options.h>
#include <lv2/worker/worker.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/object_base.h"
#include "ext/lv2_worker.h"
#include "ext/plugin_controls.h"

namespace vek {

class Lv2World;

// Where an effect's control outputs go and whether the engine plays live: the engine when the
// effect runs in it, the shared block when it runs in a plug-in host process.
struct EffectHost {
  void* user = nullptr;
  int id = 0;
  // Audio thread, from inside process.
  void (*sendControl)(void* user, int id, int output, float value) = nullptr;
  // Live (the engine's threads or a device pace the blocks) or a render.
  bool (*live)(void* user) = nullptr;
  // An error for "_geterror"; any thread.
  void (*report)(void* user, int id, const char* text) = nullptr;
};

class Lv2Effect;
// The effect of the plug-in with that URI in the LV2 folders; throws Failure with the text of
// a refusal (no such plug-in, a file outside the folders, a feature the host does not give).
std::unique_ptr<Lv2Effect> loadLv2Effect(std::string_view uri, int sampleRate, int blockSize,
                                         EffectHost host);

class Lv2Effect final : public ObjectBase {
 public:
  struct ControlPort {
    uint32_t index;
    std::string name, symbol;
    float low, high, fallback;  // the plug-in's data, unscaled
    bool perSampleRate;         // the range is in units of the sample rate
  };

  Lv2Effect(Lv2World& world, const LilvPlugin* plugin, int sampleRate, int blockSize,
            EffectHost host);
  ~Lv2Effect() override;

  bool kin(float value, int port) override;
  void process(float** in, float** out) override;
  void setbuffersize(int n) override;
  void setsamplerate(int rate) override;
  void reset() override;

  const std::string& name() const { return name_; }
  const ControlLayout& controlLayout() const { return layout_; }
  int noteInput() const { return layout_.noteInput; }
  // The latency the plug-in reports (its latency port after the latest block), in samples.
  int latency() const;
  float parameter(int k) const { return values_[std::size_t(k)].load(std::memory_order_relaxed); }
  int parameterCount() const { return int(controls_.size()); }
  // The parameter number of the control input port with that symbol, or -1.
  int parameterOf(std::string_view symbol) const;

 protected:
  bool command(std::string_view text, TextOut& reply) override;
  void describe(TextOut& out) override;
  void describePort(TextOut& out, int kind, int index) override;

 private:
  static constexpr int kMidiQueue = 256;  // power of two
  static constexpr std::size_t kAtomBytes = 16384;

  void readPorts(Lv2World& world);
  void buildLayout();
  float low(const ControlPort& p) const;
  float high(const ControlPort& p) const;
  void instantiate();
  void release();
  void writeMidi();
  static LV2_Worker_Status scheduleWork(LV2_Worker_Schedule_Handle self, uint32_t size,
                                        const void* data);

  const LilvPlugin* plugin_;
  std::string uri_, name_;
  EffectHost host_;
  int rate_;
  LilvInstance* instance_ = nullptr;
  std::unique_ptr<Lv2Worker> worker_;

  std::vector<uint32_t> audioIns_, audioOuts_, atomIns_, atomOuts_, unused_;
  std::vector<ControlPort> controls_, controlOuts_;
  int midiPort_ = -1;  // the plug-in's port index of the note input
  int latencyOutput_ = -1;  // index into controlOuts_
  ControlLayout layout_;
  int selected_ = 0;
  std::atomic<float> latency_{0};

  // Control values as the inputs and "set" leave them; copied into the ports before each run,
  // so that the plug-in reads them only inside its run.
  std::unique_ptr<std::atomic<float>[]> values_;
  std::vector<float> controlPorts_, outputPorts_, sent_;
  std::vector<std::vector<uint64_t>> atomBuffers_;  // 8-byte aligned, by atom port
  std::vector<float> scratch_, inputCopies_;

  std::array<std::atomic<uint32_t>, kMidiQueue> midi_{};
  std::atomic<uint32_t> midiWrite_{0}, midiRead_{0};

  // Features, kept for the instance's life.
  int32_t minBlock_ = 1, maxBlock_ = 1, nominalBlock_ = 1;
  float rateOption_ = 44100;
  std::array<LV2_Options_Option, 5> options_{};
  LV2_Worker_Schedule schedule_{};
  LV2_Feature mapFeature_{}, unmapFeature_{}, optionsFeature_{}, boundedFeature_{},
      fixedFeature_{}, scheduleFeature_{};
  std::array<const LV2_Feature*, 7> features_{};
  LV2_URID midiEventType_ = 0, sequenceType_ = 0, chunkType_ = 0;
};

}  // namespace vek
