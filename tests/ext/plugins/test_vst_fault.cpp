// A VST 2 effect for the isolation tests: a gain of one half on one channel that crashes
// (TEST_VST_CRASH) or hangs (TEST_VST_HANG) on its tenth block.
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "ext/vst2_abi.h"

namespace {

using namespace vek::vst2;

int blocks = 0;
float gain = 0.5f;

intptr_t dispatch(Effect*, int32_t opcode, int32_t, intptr_t, void* ptr, float) {
  if (opcode == kGetVendorString) std::strcpy(static_cast<char*>(ptr), "Vek tests");
  if (opcode == kGetProductString) std::strcpy(static_cast<char*>(ptr), "Faulty Gain");
  return 0;
}

void processReplacing(Effect*, float** in, float** out, int32_t frames) {
  if (++blocks == 10) {
#ifdef TEST_VST_CRASH
    raise(SIGSEGV);
#else
    for (;;) pause();
#endif
  }
  for (int32_t k = 0; k < frames; ++k)
    out[0][k] = in[0][k] * gain;
}

void setParameter(Effect*, int32_t, float value) {
  gain = value;
}
float getParameter(Effect*, int32_t) {
  return gain;
}

Effect effect{};

}  // namespace

extern "C" __attribute__((visibility("default"))) Effect* VSTPluginMain(HostCallback) {
  effect.magic = kEffectMagic;
  effect.dispatcher = &dispatch;
  effect.setParameter = &setParameter;
  effect.getParameter = &getParameter;
  effect.parameterCount = 1;
  effect.inputCount = 1;
  effect.outputCount = 1;
  effect.flags = kCanReplacing;
  effect.processReplacing = &processReplacing;
  return &effect;
}
