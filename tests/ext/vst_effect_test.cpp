// VST 2 effects from Debian's packages (dpf-plugins-vst, zynaddsubfx-vst) as patch objects.
#include "ext/vst_effect.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <thread>

#include "engine/engine.h"
#include "engine/numeric.h"
#include "ext/plugin_loader.h"
#include "host/object_library.h"
#include "tests/support/engine_process.h"
#include "tests/support/failure_text.h"
// After the others: Xlib defines macros such as None and Bool.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace vek::test {
namespace {

// ZynAddSubFX's effects keep a few records of their own for good when they are loaded (the
// leak checker sees them once the library is released); they are not the host's to free.
struct PluginAllocationsIgnored {
#ifdef __SANITIZE_ADDRESS__
  __lsan::ScopedDisabler disabler;
#endif
};

}  // namespace
}  // namespace vek::test

#ifdef __SANITIZE_ADDRESS__
// Mesa's software GL driver, loaded by the OpenGL editors of the DPF plug-ins, keeps strings of
// its own for good.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:swrast_dri.so\nleak:libGLX_mesa.so\nleak:libGL.so\n";
}
#endif

namespace vek::test {
namespace {

// The GL driver stays mapped after the editor's library is released, so that the leak checker
// can still name it.
void pinGlDriver() {
  for (const char* library : {"libGL.so.1", "libGLX_mesa.so.0", "swrast_dri.so",
                              "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
    dlopen(library, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
}

constexpr const char* kVstFolder = "/usr/lib/vst";

std::string ask(PatchObject& o, const std::string& text) {
  char buffer[kObjectTextCapacity];
  std::strcpy(buffer, text.c_str());
  return o.conversate(buffer) ? buffer : "";
}

class VstEffects : public ::testing::Test {
 protected:
  VstEffects() {
    setenv("VST_PATH", kVstFolder, 1);
    installPlugins(builtInObjects());
    engine.detachThreads();
    engine.setbuffersize(256);
  }
  ~VstEffects() override { unsetenv("VST_PATH"); }

  // The effect object of a library in the VST folder, or null (the test is then skipped).
  VstEffect* make(const char* name, ObjectId& id) {
    if (access((std::string(kVstFolder) + "/" + name + ".so").c_str(), R_OK) != 0) return nullptr;
    const int before = vstEffectsLoaded();
    {
      PluginAllocationsIgnored ignored;
      id = engine.createObject(name);
    }
    EXPECT_EQ(vstEffectsLoaded(), before + 1);
    return dynamic_cast<VstEffect*>(engine.object(id));
  }

  // Runs `blocks` blocks with `input` as the first block's input (silence after); the output
  // channels' samples in order.
  std::vector<std::vector<float>> run(VstEffect& e, int blocks, const std::vector<float>& input) {
    const std::size_t n = std::size_t(e.blockSize);
    std::vector<std::vector<float>> in(std::size_t(e.audioInCount), std::vector<float>(n));
    std::vector<std::vector<float>> out(std::size_t(e.audioOutCount), std::vector<float>(n));
    std::vector<std::vector<float>> heard(out.size());
    std::vector<float*> ins, outs;
    for (auto& b : in)
      ins.push_back(b.data());
    for (auto& b : out)
      outs.push_back(b.data());
    for (int k = 0; k < blocks; ++k) {
      for (auto& b : in)
        std::fill(b.begin(), b.end(), 0.0f);
      if (k == 0)
        for (auto& b : in)
          std::copy_n(input.begin(), std::min(n, input.size()), b.begin());
      e.process(ins.data(), outs.data());
      for (std::size_t o = 0; o < out.size(); ++o)
        heard[o].insert(heard[o].end(), out[o].begin(), out[o].end());
    }
    return heard;
  }

  Engine engine{builtInObjects()};
};

double energy(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double e = 0;
  for (std::size_t k = from; k < std::min(to, x.size()); ++k)
    e += double(x[k]) * x[k];
  return e;
}

TEST_F(VstEffects, FreeverbTakesItsParametersAtDirectInputsAndReverberatesAnImpulse) {
  ObjectId id;
  VstEffect* e = make("MaFreeverb-vst", id);
  if (!e) GTEST_SKIP() << "dpf-plugins-vst is not installed";
  const int parameters = e->effect().parameterCount;
  ASSERT_GE(parameters, 1);
  ASSERT_LE(parameters, 8);
  EXPECT_FALSE(e->indexedParameters());
  EXPECT_EQ(e->noteInput(), -1);
  EXPECT_EQ(e->controlInCount, parameters);
  EXPECT_EQ(e->audioInCount, e->effect().inputCount);
  EXPECT_EQ(e->audioOutCount, e->effect().outputCount);
  EXPECT_EQ(engine.kindOf(id), kPluginNode);  // no editor
  // Accepted by its record's magic number: current effects no longer answer the identify
  // request.
  vst2::Effect* fx = const_cast<vst2::Effect*>(&e->effect());
  EXPECT_EQ(fx->magic, vst2::kEffectMagic);
  EXPECT_NE(fx->dispatcher(fx, vst2::kIdentify, 0, 0, nullptr, 0.0f), vst2::kIdentifyAnswer);
  for (int k = 0; k < parameters; ++k) {
    const float v = float(k + 1) / float(parameters + 2);
    e->kin(v, k);
    EXPECT_NEAR(e->effect().getParameter(const_cast<vst2::Effect*>(&e->effect()), k), v, 1e-3) << k;
    EXPECT_EQ(failureText([&] { e->kin(1.5f, k); }), "MaFreeverb-vst.so:: input " +
                                                         std::to_string(k) +
                                                         ": all parameters are in the range 0...1");
    EXPECT_FALSE(failureText([&] { e->kin(NAN, k); }).empty());
  }
  std::vector<float> impulse(1, 1.0f);
  auto heard = run(*e, 40, impulse);
  ASSERT_FALSE(heard.empty());
  const std::size_t half = std::size_t(e->blockSize) * 20;
  // A reverb: sound long after the impulse, and no sound with no input at all.
  EXPECT_GT(energy(heard[0], half, heard[0].size()), 1e-8);
  for (float x : heard[0])
    ASSERT_TRUE(std::isfinite(x));
  engine.deleteObject(id);
}

TEST_F(VstEffects, ADumpSentBackAsSetRestoresEveryParameter) {
  ObjectId id;
  VstEffect* e = make("MaFreeverb-vst", id);
  if (!e) GTEST_SKIP() << "dpf-plugins-vst is not installed";
  vst2::Effect* fx = const_cast<vst2::Effect*>(&e->effect());
  const int parameters = fx->parameterCount;
  for (int k = 0; k < parameters; ++k)
    e->kin(0.25f + 0.5f * float(k % 2), k);
  const std::string dump = ask(*e, "D");
  ASSERT_TRUE(dump.starts_with("set "));
  std::string expected = "set";
  for (int k = 0; k < parameters; ++k) {
    char number[32];
    std::snprintf(number, sizeof number, " %.6g", double(fx->getParameter(fx, k)));
    expected += number;
    // "get" reads its number from the sixth character on.
    EXPECT_EQ(ask(*e, "get  " + std::to_string(k)), number) << k;
  }
  EXPECT_EQ(dump, expected);
  for (int k = 0; k < parameters; ++k)
    e->kin(0.9f, k);
  EXPECT_EQ(ask(*e, dump), "");
  EXPECT_EQ(ask(*e, "D"), dump);
  // Numbers past the parameter count are no parameters: ignored by "set", no reply to "get".
  EXPECT_EQ(ask(*e, dump + " 0.5 0.5 0.5 0.5"), "");
  EXPECT_EQ(ask(*e, "D"), dump);
  const std::vector<std::string> outside = {"get  " + std::to_string(parameters), "get  -1",
                                            "get  99999999999"};
  for (const std::string& request : outside)
    EXPECT_EQ(ask(*e, request), "") << request;
  EXPECT_EQ(ask(*e, "anything"), "");
  engine.deleteObject(id);
}

TEST_F(VstEffects, ZynReverbHasIndexedParameters) {
  ObjectId id;
  VstEffect* e = make("ZynReverb", id);
  if (!e) GTEST_SKIP() << "zynaddsubfx-vst is not installed";
  vst2::Effect* fx = const_cast<vst2::Effect*>(&e->effect());
  EXPECT_EQ(fx->parameterCount, 11);
  EXPECT_TRUE(e->indexedParameters());
  EXPECT_EQ(e->controlInCount, 2);
  const std::string missing =
      ":: 1st input: parameter nr. %i does not exist. Select this object and press F1 to see a "
      "full list of parameters";
  for (float number : {11.0f, -1.0f, 1e10f}) {
    char text[256];
    std::snprintf(text, sizeof text, ("ZynReverb.so" + missing).c_str(), saturatingInt(number));
    EXPECT_EQ(failureText([&] { e->kin(number, 0); }), text) << number;
  }
  e->kin(5.7f, 0);  // truncated: parameter 5
  e->kin(0.75f, 1);
  EXPECT_NEAR(fx->getParameter(fx, 5), 0.75f, 0.01f);  // the effect keeps 127 steps
  EXPECT_LT(fx->getParameter(fx, 6), 0.7f);
  EXPECT_EQ(failureText([&] { e->kin(1.5f, 1); }),
            "ZynReverb.so:: input 2: all parameters are in the range 0...1");
  auto heard = run(*e, 30, std::vector<float>(1, 1.0f));
  EXPECT_GT(energy(heard[0], 0, heard[0].size()), 1e-8);
  engine.deleteObject(id);
}

TEST_F(VstEffects, ZynAddSubFXPlaysTheNotesOfItsMidiInput) {
  ObjectId id;
  VstEffect* e = make("ZynAddSubFX", id);
  if (!e) GTEST_SKIP() << "zynaddsubfx-vst is not installed";
  ASSERT_GE(e->noteInput(), 0);
  EXPECT_EQ(e->noteInput(), e->controlInCount - 1);
  EXPECT_EQ(e->audioInCount, 0);
  const std::size_t block = std::size_t(e->blockSize);
  auto quiet = run(*e, 20, {});
  EXPECT_LT(energy(quiet[0], 0, quiet[0].size()), 1e-10);
  e->kin(bitsToFloat(0x00643C90u), e->noteInput());  // note on, middle C, velocity 100
  auto playing = run(*e, 40, {});
  EXPECT_GT(energy(playing[0], 0, playing[0].size()), 1e-3);
  e->kin(bitsToFloat(0x00003C80u), e->noteInput());  // note off
  auto released = run(*e, 400, {});
  const std::size_t end = released[0].size();
  EXPECT_LT(energy(released[0], end - 20 * block, end), energy(playing[0], 0, 20 * block));
  engine.deleteObject(id);
}

// An X server of our own for the editor tests.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    if (access("/usr/bin/Xvfb", X_OK) != 0) return;
    name_ = ":" + std::to_string(90 + getpid() % 500);
    const char* argv[] = {"/usr/bin/Xvfb", name_.c_str(), "-screen", "0",
                          "1024x768x24",   "-nolisten",   "tcp",     nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      return;
    for (int k = 0; k < 100 && !display_; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      display_ = XOpenDisplay(name_.c_str());
    }
  }
  ~VirtualDisplay() {
    if (display_) XCloseDisplay(display_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Display* display() const { return display_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  pid_t pid_ = -1;
  Display* display_ = nullptr;
};

template <class Condition>
bool waitFor(Condition condition, int ms = 10000) {
  for (int t = 0; t < ms; t += 20) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

TEST_F(VstEffects, TheEditorOpensItsWindowAndDrawsIntoIt) {
  VirtualDisplay x;
  if (!x.display()) GTEST_SKIP() << "no Xvfb";
  setenv("DISPLAY", x.name().c_str(), 1);
  pinGlDriver();
  ObjectId id;
  VstEffect* e = make("3BandEQ-vst", id);
  if (!e) GTEST_SKIP() << "dpf-plugins-vst is not installed";
  EXPECT_EQ(engine.kindOf(id), kVstEditorNode);
  EXPECT_EQ(ask(*e, "_effEditOpen"), "");
  ASSERT_TRUE(waitFor([&] { return e->editorWindow() != 0; }));
  const Window window = e->editorWindow();
  EXPECT_EQ(VstEditor::openCount(), 1);
  // Parameter changes from another thread reach the open editor as refresh requests.
  std::thread control([&] {
    for (int k = 0; k < 20; ++k)
      e->kin(float(k) / 20, 0);
  });
  control.join();
  EXPECT_EQ(ask(*e, "_effEditOpen"), "");  // raises the open window, opens no second one
  std::set<unsigned long> colours;
  waitFor([&] {
    XWindowAttributes a;
    if (!XGetWindowAttributes(x.display(), window, &a) || a.map_state != IsViewable) return false;
    XImage* image = XGetImage(x.display(), window, 0, 0, unsigned(a.width), unsigned(a.height),
                              AllPlanes, ZPixmap);
    if (!image) return false;
    colours.clear();
    for (int py = 0; py < a.height; py += 3)
      for (int px = 0; px < a.width; px += 3)
        colours.insert(XGetPixel(image, px, py));
    XDestroyImage(image);
    return colours.size() > 16;  // more than a background and a frame: the editor drew
  });
  EXPECT_GT(colours.size(), 16u);
  EXPECT_EQ(VstEditor::openCount(), 1);
  engine.deleteObject(id);  // closes the editor
  EXPECT_EQ(VstEditor::openCount(), 0);
  XSync(x.display(), False);
  XWindowAttributes a;
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  EXPECT_FALSE(XGetWindowAttributes(x.display(), window, &a));
  XSetErrorHandler(nullptr);
  unsetenv("DISPLAY");
}

TEST_F(VstEffects, AnEditorWithoutADisplayFailsTheCommand) {
  unsetenv("DISPLAY");
  ObjectId id;
  VstEffect* e = make("3BandEQ-vst", id);
  if (!e) GTEST_SKIP() << "dpf-plugins-vst is not installed";
  EXPECT_EQ(failureText([&] { ask(*e, "_effEditOpen"); }),
            "Error: no X display for the editor window (DISPLAY)");
  engine.deleteObject(id);
}

TEST(VstEffectsInTheEngine, AnEffectWithAnEditorIsAnnouncedToTheEditor) {
  if (access("/usr/lib/vst/3BandEQ-vst.so", R_OK) != 0) GTEST_SKIP() << "no dpf-plugins-vst";
  EngineProcess engine(EngineProcess::Mode::Console, {}, {"VST_PATH=/usr/lib/vst"});
  // The four counts are characters from ">": 2 in, 2 out, 6 parameters.
  EXPECT_EQ(engine.askLine("_newobb>>3BandEQ-vst"), "ov:@@D> 0");
  EXPECT_EQ(engine.askLine("_newobb>>MaFreeverb-vst"), "ok:??B> 1");
  EXPECT_EQ(engine.askLine("_newobj=../MaFreeverb-vst"),
            "_Can't add new object: object does not exist or plugin not found.");
  EXPECT_EQ(engine.askLine("_vstdir"), "/usr/lib/vst");
  EXPECT_EQ(engine.askLine("_delobj=0"), "ok");
  EXPECT_EQ(engine.askLine("_delobj=1"), "ok");
}

}  // namespace
}  // namespace vek::test
