// An example plug-in: "exampleGain" multiplies its audio input by the value at its control
// input. Build it like this file's CMakeLists.txt does (a MODULE library named NAME.so, built
// with the engine's include folder) and put it into a plug-in folder; the object name is NAME.
#include <cstdio>
#include <cstring>

#include "ext/plugin_api.h"

namespace {

class ExampleGain final : public vek::PatchObject {
 public:
  ExampleGain() {
    audioInCount = 1;
    audioOutCount = 1;
    controlInCount = 1;
  }
  bool kin(float value, int port) override {
    if (!(value >= 0.0f && value <= 16.0f)) throw vek::Failure("exampleGain:: gain is 0...16");
    gain_ = value;
    return false;
  }
  // Reads sample k before writing it, so that the engine may hand one buffer for both.
  void process(float** in, float** out) override {
    for (int k = 0; k < blockSize; ++k)
      out[0][k] = in[0][k] * gain_;
  }
  bool conversate(char* text) override {
    if (std::strcmp(text, "gain") != 0) return false;
    std::snprintf(text, 64, "%g", double(gain_));
    return true;
  }
  void help(char* out) override { std::strcpy(out, "exampleGain: audio input times gain"); }
  void info(char* out, int kind, int index) override {
    std::strcpy(out, kind == 2 ? "gain (0...16)" : kind == 0 ? "audio in" : "audio out");
  }

 private:
  float gain_ = 1.0f;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) vek::PatchObject* getPlug(VekCreateObject,
                                                                            VekDestroyObject) {
  return new ExampleGain;
}

extern "C" __attribute__((visibility("default"))) void delPlug(vek::PatchObject* object) {
  delete object;
}
