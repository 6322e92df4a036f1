// "softClip": a saturator, out = tanh(drive * in) / tanh(drive), with the drive at its control
// input (1 to 100) and "drive" as a text command that answers the current drive.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ext/plugin_api.h"

namespace {

class SoftClip final : public vek::PatchObject {
 public:
  SoftClip() {
    audioInCount = 1;
    audioOutCount = 1;
    controlInCount = 1;
  }

  bool kin(float value, int port) override {
    if (!(value >= 1.0f && value <= 100.0f)) throw vek::Failure("softClip:: drive is 1...100");
    drive_ = value;
    makeup_ = 1.0f / std::tanh(value);
    return false;
  }

  // Sample k is read before it is written: the engine may give one buffer for both.
  void process(float** in, float** out) override {
    for (int k = 0; k < blockSize; ++k) out[0][k] = std::tanh(drive_ * in[0][k]) * makeup_;
  }

  bool conversate(char* text) override {
    if (std::strcmp(text, "drive") != 0) return false;
    std::snprintf(text, 64, "%g", double(drive_));
    return true;
  }

  void help(char* out) override {
    std::snprintf(out, vek::kObjectTextCapacity,
                  "softClip: tanh saturation of the audio input; control input: drive 1...100");
  }

  void info(char* out, int kind, int index) override {
    const char* text = kind == 0 ? "audio in" : kind == 1 ? "saturated audio" : "drive 1...100";
    std::snprintf(out, vek::kObjectTextCapacity, "%s", text);
  }

 private:
  float drive_ = 1.0f;
  float makeup_ = 1.0f / std::tanh(1.0f);
};

}  // namespace

extern "C" __attribute__((visibility("default"))) vek::PatchObject* getPlug(VekCreateObject,
                                                                           VekDestroyObject) {
  return new SoftClip;
}

extern "C" __attribute__((visibility("default"))) void delPlug(vek::PatchObject* object) {
  delete object;
}
