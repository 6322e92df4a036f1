// The engine value objects report settings and send again on their own when a setting changes.
#include <gtest/gtest.h>

#include "tests/support/test_objects.h"

namespace vek::test {
namespace {

// Checks that objects reporting engine settings send the current value on input and, when a
// setting changes, without any. The tests wire them to relays through watch(), run control cycles
// by hand and compare what the relays recorded. Arrivals are not cleared between cycles, so later
// expectations include earlier sends.
class EngineValues : public ::testing::Test {
 protected:
  EngineValues() { engine.detachThreads(); }

  // A value object wired to a relay; returns the relay.
  ControlRelay& watch(const char* name, ObjectId& id) {
    id = engine.createObject(name);
    ObjectId relay;
    auto& r = addObject<ControlRelay>(engine, relay, 1, 0, false);
    // Port 40 is the value object's first control output, port 20 the relay's first control input.
    engine.newWire(id, 40, relay, 20);
    return r;
  }
  std::vector<float> values(const ControlRelay& r) {
    std::vector<float> v;
    for (auto& a : r.arrivals)
      v.push_back(a.value);
    return v;
  }
  Engine engine{test::engineObjects()};
};

TEST_F(EngineValues, EachSendsItsSettingOnAnyInput) {
  struct Case {
    const char* name;
    float value;
  } cases[] = {{"k_rate", 86.1328125f},
               {"s_rate", 44100.0f},
               {"getbuffersize", 512.0f},
               {"getinterqual", 0.0f}};
  for (const Case& c : cases) {
    ObjectId id;
    auto& r = watch(c.name, id);
    // The 123 must not come through; the relay has to receive the setting instead.
    engine.object(id)->kin(123.0f, 0);
    engine.enqueueControl(id);
    engine.runControlCycle();
    EXPECT_EQ(values(r), std::vector<float>{c.value}) << c.name;
  }
}

TEST_F(EngineValues, SettingChangesResendWithoutInput) {
  ObjectId bs, kr, sr, iq;
  auto& blockSize = watch("getbuffersize", bs);
  auto& controlRate = watch("k_rate", kr);
  auto& sampleRate = watch("s_rate", sr);
  auto& quality = watch("getinterqual", iq);
  engine.setbuffersize(1024);
  engine.runControlCycle();
  EXPECT_EQ(values(blockSize), std::vector<float>{1024.0f});
  // The control rate is sample rate over block size, 44100 / 1024, so a new buffer size makes both
  // objects send.
  EXPECT_EQ(values(controlRate), std::vector<float>{43.06640625f});
  EXPECT_TRUE(sampleRate.arrivals.empty());
  engine.setsamplerate(48000);
  engine.runControlCycle();
  EXPECT_EQ(values(sampleRate), std::vector<float>{48000.0f});
  // 48000 / 1024 = 46.875 follows the value from the first cycle.
  EXPECT_EQ(values(controlRate), (std::vector<float>{43.06640625f, 46.875f}));
  engine.setinterqual(2);
  engine.runControlCycle();
  EXPECT_EQ(values(quality), std::vector<float>{2.0f});
  EXPECT_EQ(blockSize.arrivals.size(), 1u);
}

TEST_F(EngineValues, ObjectsCreatedLaterTakeTheCurrentSettings) {
  // Both settings change before the object exists, so no resend can bring them to it.
  engine.setsamplerate(22050);
  engine.setbuffersize(256);
  ObjectId id;
  auto& r = watch("k_rate", id);
  engine.enqueueControl(id);
  engine.runControlCycle();
  EXPECT_EQ(values(r), std::vector<float>{22050.0f / 256.0f});
}

}  // namespace
}  // namespace vek::test
