#include "engine/engine_values.h"

#include "engine/object_registry.h"

namespace vek {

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
    case Setting::ControlRate:
      *value = float(rate_) / float(uint32_t(blockSize));
      break;
  }
  return true;
}

namespace {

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
extern const ObjectFamily kEngineValueObjects{kRows};

}  // namespace vek
