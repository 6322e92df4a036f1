#pragma once
// Objects that bring the engine's own settings into a patch: each sends its value when any
// control value arrives, and again whenever the engine changes the setting it reports.
#include "engine/object_base.h"

namespace vek {

class EngineValueObject : public ObjectBase {
 public:
  EngineValueObject() { setPorts(0, 0, 1, 1); }
  bool kin(float, int) override { return true; }
};

class GetInterQual final : public EngineValueObject {
 public:
  void setinterqual(int quality) override { quality_ = uint32_t(quality); }
  bool kout(float* value, int) override {
    *value = float(quality_);
    return true;
  }

 private:
  uint32_t quality_ = 0;
};

class GetBufferSize final : public EngineValueObject {
 public:
  bool kout(float* value, int) override {
    *value = float(uint32_t(blockSize));
    return true;
  }
};

class SampleRateValue final : public EngineValueObject {
 public:
  void setsamplerate(int rate) override { rate_ = uint32_t(rate); }
  bool kout(float* value, int) override {
    *value = float(rate_);
    return true;
  }

 private:
  uint32_t rate_ = 44100;
};

class ControlRateValue final : public EngineValueObject {
 public:
  void setsamplerate(int rate) override { rate_ = uint32_t(rate); }
  bool kout(float* value, int) override {
    *value = float(rate_) / float(uint32_t(blockSize));
    return true;
  }

 private:
  uint32_t rate_ = 44100;
};

}  // namespace vek
