#pragma once
// Objects that bring the engine's own settings into a patch: each sends its value when any
// control value arrives, and again whenever the engine changes the setting it reports.
#include "engine/object_base.h"

namespace vek {

class EngineValueObject final : public ObjectBase {
 public:
  enum class Setting { InterQual, BlockSize, SampleRate, ControlRate };

  explicit EngineValueObject(Setting setting);
  bool kin(float, int) override { return true; }
  bool kout(float* value, int) override;
  void setinterqual(int quality) override { quality_ = uint32_t(quality); }
  void setsamplerate(int rate) override { rate_ = uint32_t(rate); }

 private:
  Setting setting_;
  uint32_t quality_ = 0;
  uint32_t rate_ = 44100;
};

}  // namespace vek
