// Plug-ins for the loader's tests, one source in three builds: with delPlug, without it, and
// one whose getPlug makes nothing. Each counts its live objects so that tests can see which
// destructor ran, and "make NAME" asks the host's create callback for an object.
#include <cstdio>
#include <cstring>

#include "ext/plugin_api.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

VekCreateObject hostCreate = nullptr;
VekDestroyObject hostDestroy = nullptr;
int liveObjects = 0;
int deletedByDelPlug = 0;

class Doubler final : public vek::PatchObject {
 public:
  Doubler() {
    audioInCount = 1;
    audioOutCount = 1;
    controlInCount = 1;
    ++liveObjects;
  }
  ~Doubler() override { --liveObjects; }
  void process(float** in, float** out) override {
    for (int k = 0; k < blockSize; ++k)
      out[0][k] = 2.0f * in[0][k] + offset_;
  }
  bool kin(float value, int) override {
    if (value < 0) throw vek::Failure("doubler:: no negative offsets");
    offset_ = value;
    return false;
  }
  bool conversate(char* text) override {
    if (std::strncmp(text, "make ", 5) != 0) return false;
    vek::PatchObject* made = hostCreate(text + 5);
    if (!made) {
      std::strcpy(text, "none");
      return true;
    }
    std::snprintf(text, 64, "%d %d %d %d", made->audioInCount, made->audioOutCount,
                  made->controlInCount, made->controlOutCount);
    hostDestroy(made);
    return true;
  }

 private:
  float offset_ = 0;
};

}  // namespace

EXPORT vek::PatchObject* getPlug(VekCreateObject create, VekDestroyObject destroy) {
  hostCreate = create;
  hostDestroy = destroy;
#ifdef TEST_PLUGIN_MAKES_NOTHING
  return nullptr;
#else
  return new Doubler;
#endif
}

#ifdef TEST_PLUGIN_WITH_DELPLUG
EXPORT void delPlug(vek::PatchObject* object) {
  ++deletedByDelPlug;
  delete object;
}
#endif

EXPORT int testPluginLiveObjects() {
  return liveObjects;
}
EXPORT int testPluginDeletedByDelPlug() {
  return deletedByDelPlug;
}
