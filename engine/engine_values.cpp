/*
 * One class serves four object names. The factory in each registry row fixes a Setting, which
 * picks the port names, the help text and the value that kout writes. The engine's setters fill
 * the reported fields, and what arrives at the input is ignored.
 */
#include "engine/engine_values.h"

#include "engine/object_registry.h"

namespace vek {

namespace {

struct SettingTexts {
  std::string_view output;
  std::string_view help;
};

constexpr std::string_view kAnyValue[] = {"any value: send the value again"};
// Indexed by int(Setting), as is kNames, so the rows of both must keep the enum's order.
constexpr SettingTexts kTexts[] = {
    {"interpolation quality", "getinterqual: sends the engine's interpolation quality."},
    {"block size (samples)", "getbuffersize: sends the engine's block size."},
    {"sample rate (Hz)", "s_rate: sends the engine's sample rate."},
    {"control rate (blocks per second)", "k_rate: sends the engine's blocks per second."},
};
// The spans in kNames point into this array, so it must have static storage.
constexpr std::string_view kOutputs[] = {kTexts[0].output, kTexts[1].output, kTexts[2].output,
                                         kTexts[3].output};
// The four places follow PortKind: no audio ports, then one control input and one control output.
constexpr PortNames kNames[] = {
    {{{}, {}, kAnyValue, {&kOutputs[0], 1}}},
    {{{}, {}, kAnyValue, {&kOutputs[1], 1}}},
    {{{}, {}, kAnyValue, {&kOutputs[2], 1}}},
    {{{}, {}, kAnyValue, {&kOutputs[3], 1}}},
};

}  // namespace

EngineValueObject::EngineValueObject(Setting setting) : setting_(setting) {
  setPorts(0, 0, 1, 1);
  usePortNames(&kNames[int(setting)]);
  useHelp(kTexts[int(setting)].help);
}

bool EngineValueObject::kout(float* value, int) {
  switch (setting_) {
    case Setting::InterQual:
      *value = float(quality_);
      break;
    case Setting::BlockSize:
      *value = float(uint32_t(blockSize));
      break;
    case Setting::SampleRate:
      *value = float(rate_);
      break;
    // Divided as floats to keep the fraction: 44100 Hz with 64-sample blocks gives 689.0625.
    case Setting::ControlRate:
      *value = float(rate_) / float(uint32_t(blockSize));
      break;
  }
  return true;
}

namespace {

// The setting is a template argument because a row's factory receives only the context.
template <EngineValueObject::Setting S>
std::unique_ptr<PatchObject> makeValue(const ObjectContext&) {
  return std::make_unique<EngineValueObject>(S);
}

using S = EngineValueObject::Setting;
constexpr ObjectRow kRows[] = {
    {"getinterqual", makeValue<S::InterQual>, kInterQualNode},
    {"getbuffersize", makeValue<S::BlockSize>, kBlockSizeNode},
    {"s_rate", makeValue<S::SampleRate>, kSampleRateNode},
    {"k_rate", makeValue<S::ControlRate>, kControlRateNode},
};

}  // namespace

// Listed in the process's object library (host/object_library.h).
extern constinit const ObjectFamily kEngineValueObjects{kRows, __FILE__};

}  // namespace vek
