// Values refused on the audio thread, delivered there by the push walk of a block.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "host/object_library.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/failure_text.h"
#include "tests/support/test_objects.h"

namespace vek::test {
namespace {

// A value that an object refuses on the audio thread is reported as off it: the same text, for
// the object's id, polled as "_geterror" polls, and the blocks make no heap call, neither for
// the refusal nor for its report.
TEST(AudioThreadRefusal, ARefusedValueIsReportedWithItsTextWithoutAHeapCall) {
  struct Case {
    const char* object;
    int input;
    float value;
    const char* text;
  };
  const Case cases[] = {
      {"sqrt", 0, -1.0f, "sqrt:: 1st controlinput: the input can't be negative."},
      {"delay", 0, -1.0f, "delay:: 1st controlinput: can't have a negative delaytime."},
      {"comb", 0, -1.0f, "comb:: 1st input: the time argument must be greater than zero."},
      {"compressor", 3, 0.0f,
       "compressor:: 4th input: the ratio can't be zero (it can be negative)."},
      {"tableread", 0, 2.0f,
       "tableread:: 1st input: this signal is not a table. Please remove this input-wire."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    Engine engine{builtInObjects()};
    engine.detachThreads();
    const ObjectId p = engine.nextId();
    auto pusher = std::make_unique<Pusher>(engine, p);
    pusher->next = c.value;
    Pusher& values = *pusher;
    engine.adopt(p, std::move(pusher));
    const ObjectId target = engine.createObject(c.object);
    engine.newWire(p, 40, target, 20 + c.input);
    EXPECT_EQ(failureText([&] { engine.object(target)->kin(c.value, c.input); }), c.text);
    std::size_t heapCalls = 0;
    {
      AllocationCounter heap;
      engine.computeBlock();
      values.next = c.value;
      engine.computeBlock();
      heapCalls = heap.count();
    }
    EXPECT_EQ(heapCalls, 0u);
    engine.runControlCycle();
    auto m = engine.messages().pop();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, c.text);
    EXPECT_EQ(m->id, target);
    EXPECT_FALSE(engine.messages().pop()) << "one pending message per object";
  }
}

}  // namespace
}  // namespace vek::test
