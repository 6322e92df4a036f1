#include "engine/object_registry.h"

#include <array>

#include "engine/object_families.h"

namespace vek {

namespace {

// Lookup order of the families. No name occurs twice (a test checks), so the order decides
// nothing but the search time; it follows the order in which the families were specified:
// spectral and rate conversion, dynamics, disk player, control logic and widgets, presets,
// table access, table, audio devices, file writers, launcher, MIDI, network, MIDI files,
// joystick and CD, serial port, score export, engine values, envelopes, oscillators, filters,
// comb and allpass filters, delays, noise, pitch, operators, video.
const std::array kFamilies{
    kControlLogicObjects, kTableObjects,      kAudioDeviceObjects, kFileWriterObjects,
    kEngineValueObjects,  kOscillatorObjects, kOperatorObjects,
};

class NoPlugins final : public PluginLookup {
 public:
  std::unique_ptr<PatchObject> make(std::string_view, std::string_view, const ObjectContext&,
                                    uint16_t&) override {
    return nullptr;
  }
};

}  // namespace

std::span<const ObjectFamily> builtInFamilies() {
  return kFamilies;
}

std::unique_ptr<PatchObject> makeBuiltIn(std::string_view name, const ObjectContext& context) {
  for (const ObjectFamily& family : kFamilies)
    for (const ObjectRow& row : family)
      if (row.name == name) return row.make(context);
  return nullptr;
}

PluginLookup& pluginLookup() {
  static NoPlugins none;
  return none;
}

}  // namespace vek
