// PauseHandshake and ThreadHold: the command thread keeps engine threads between their cycles
// while it changes what they read. Loops shaped as the engine's control and clock threads run
// on threads of the test; what the command thread writes while it holds them is plain data, so
// the thread sanitizer (vek-thread-tests) reports any pause that returns too early.
#include "engine/thread_hold.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vek {
namespace {

using namespace std::chrono_literals;

// Waits up to five seconds for `done`; a busy machine may be slow, never that slow.
template <class Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// An engine thread's loop: sleep, checkpoint, one cycle that reads and writes `shared`.
class LoopThread {
 public:
  explicit LoopThread(PauseHandshake& handshake) : handshake_(handshake) {}
  ~LoopThread() { stop(); }

  void start() {
    handshake_.threadStarting();
    thread_ = std::thread([this] {
      while (!handshake_.stopRequested()) {
        handshake_.sleepFor(1);
        handshake_.checkpoint();
        if (handshake_.stopRequested()) break;
        inCycle = true;
        shared = shared + 1;
        inCycle = false;
        cycles.fetch_add(1, std::memory_order_release);
      }
    });
  }
  void stop() {
    if (!thread_.joinable()) return;
    handshake_.requestStop();
    thread_.join();
    handshake_.threadEnded();
  }
  int count() const { return cycles.load(std::memory_order_acquire); }

  std::atomic<bool> inCycle{false};
  std::atomic<int> cycles{0};
  int shared = 0;  // the "structure": the loop's cycles and the holder take turns

 private:
  PauseHandshake& handshake_;
  std::thread thread_;
};

TEST(PauseHandshake, WithoutAThreadPauseAndResumeReturnAtOnce) {
  PauseHandshake handshake;
  handshake.pause();
  EXPECT_FALSE(handshake.paused());
  handshake.resume();
  EXPECT_FALSE(handshake.paused());
}

TEST(PauseHandshake, APauseReturnsWithTheThreadAtItsCheckpointUntilResume) {
  PauseHandshake handshake;
  LoopThread loop(handshake);
  loop.start();
  ASSERT_TRUE(eventually([&] { return loop.count() > 2; }));
  for (int round = 0; round < 200; ++round) {
    handshake.pause();
    ASSERT_TRUE(handshake.paused());
    EXPECT_FALSE(loop.inCycle);
    const int before = loop.count();
    loop.shared += 1000;  // the holder's own turn at the data
    if (round % 50 == 0) {
      std::this_thread::sleep_for(5ms);
      EXPECT_EQ(loop.count(), before);  // no cycle while paused
    }
    handshake.pause();  // already paused: nothing more
    handshake.resume();
    // A fresh pause waits for a fresh acknowledgement, after at least one more cycle.
    if (round % 20 == 0) {
      ASSERT_TRUE(eventually([&] { return loop.count() > before; }));
    }
  }
  handshake.pause();
  EXPECT_EQ(loop.shared, 200 * 1000 + loop.count());
  handshake.resume();
}

TEST(PauseHandshake, AStopEndsAPausedThreadAndASleepingOne) {
  for (bool paused : {true, false}) {
    PauseHandshake handshake;
    LoopThread loop(handshake);
    loop.start();
    ASSERT_TRUE(eventually([&] { return loop.count() > 0; }));
    if (paused) handshake.pause();
    loop.stop();
    EXPECT_FALSE(handshake.paused());
    EXPECT_TRUE(handshake.stopRequested());
  }
}

class ThreadHoldTest : public ::testing::Test {
 protected:
  ~ThreadHoldTest() override {
    control.stop();
    clock.stop();
  }
  ThreadHold hold;
  LoopThread control{hold.control()};
  LoopThread clock{hold.clock()};
};

TEST_F(ThreadHoldTest, HoldsNestAndOnlyTheOutermostReleaseLetsGo) {
  control.start();
  clock.start();
  hold.hold(false);
  hold.hold(false);
  EXPECT_TRUE(hold.held());
  EXPECT_FALSE(hold.release());
  EXPECT_TRUE(hold.held());
  EXPECT_TRUE(hold.control().paused());
  EXPECT_TRUE(hold.clock().paused());
  control.shared += 1;
  clock.shared += 1;
  EXPECT_TRUE(hold.release());
  EXPECT_FALSE(hold.held());
  EXPECT_FALSE(hold.release());  // no hold left: nothing to end
  const int before = clock.count();
  EXPECT_TRUE(eventually([&] { return clock.count() > before; }));
}

TEST_F(ThreadHoldTest, AHoldKeepsBothThreadsOutWhileTheStructureChanges) {
  control.start();
  clock.start();
  for (int round = 0; round < 100; ++round) {
    hold.hold(false);
    EXPECT_FALSE(control.inCycle);
    EXPECT_FALSE(clock.inCycle);
    control.shared += 1000;
    clock.shared += 1000;
    hold.release();
  }
  hold.hold(false);
  EXPECT_EQ(control.shared, 100 * 1000 + control.count());
  EXPECT_EQ(clock.shared, 100 * 1000 + clock.count());
  hold.release();
}

TEST_F(ThreadHoldTest, TheAudioHoldAloneLetsTheControlThreadGoOn) {
  control.start();
  clock.start();
  hold.holdAudio(false);
  EXPECT_TRUE(hold.clock().paused());
  EXPECT_FALSE(hold.control().paused());
  const int before = control.count();
  EXPECT_TRUE(eventually([&] { return control.count() > before + 2; }));
  clock.shared += 1;
  hold.releaseAudio();
  EXPECT_FALSE(hold.clock().paused());
}

// A load: the control thread stays held from its start to its end, across the holds of the
// changes it makes, while the clock thread runs between those holds.
TEST_F(ThreadHoldTest, AControlHoldOutlastsTheHoldsWithinIt) {
  control.start();
  clock.start();
  hold.holdControl();
  for (int round = 0; round < 50; ++round) {
    hold.hold(false);
    control.shared += 1000;
    clock.shared += 1000;
    EXPECT_TRUE(hold.release());
    EXPECT_TRUE(hold.control().paused());
  }
  const int ticks = clock.count();
  EXPECT_TRUE(eventually([&] { return clock.count() > ticks + 2; })) << "the clock plays on";
  control.shared += 1;
  hold.releaseControl();
  EXPECT_FALSE(hold.control().paused());
  const int cycles = control.count();
  EXPECT_TRUE(eventually([&] { return control.count() > cycles; }));
  // Ended inside a hold, the control hold lasts until that hold's end.
  hold.holdControl();
  hold.hold(false);
  hold.releaseControl();
  EXPECT_TRUE(hold.control().paused());
  EXPECT_TRUE(hold.release());
  EXPECT_FALSE(hold.control().paused());
  hold.hold(false);
  EXPECT_EQ(control.shared, 50 * 1000 + 1 + control.count());
  EXPECT_EQ(clock.shared, 50 * 1000 + clock.count());
  hold.release();
}

TEST_F(ThreadHoldTest, AClockThreadStartedDuringAHoldWaitsForItsEnd) {
  control.start();
  hold.hold(false);
  clock.start();
  hold.holdNewClockThread();
  EXPECT_TRUE(hold.clock().paused());
  EXPECT_EQ(clock.count(), 0);
  clock.shared = 42;
  hold.release();
  EXPECT_TRUE(eventually([&] { return clock.count() > 0; }));
  hold.hold(false);
  EXPECT_EQ(clock.shared, 42 + clock.count());
  hold.release();
}

// A callback stream is kept out by the gate: a block that cannot enter within its deadline is
// skipped (the engine plays silence), and blocks enter again after the hold.
TEST_F(ThreadHoldTest, AHeldStreamSkipsItsBlocksUntilTheRelease) {
  std::atomic<bool> stop{false};
  std::atomic<int> entered{0}, skipped{0};
  int shared = 0;
  std::thread callback([&] {
    while (!stop) {
      if (hold.gate().enterBlock(200000)) {
        shared = shared + 1;
        entered++;
        hold.gate().leaveBlock();
      } else {
        skipped++;
      }
      std::this_thread::sleep_for(200us);
    }
  });
  ASSERT_TRUE(eventually([&] { return entered > 0; }));
  hold.hold(true);
  EXPECT_TRUE(hold.gate().held());
  const int before = entered;
  shared += 1000;
  EXPECT_TRUE(eventually([&] { return skipped > 2; }));
  EXPECT_EQ(entered, before);
  hold.holdNewStream();  // held already: nothing more
  hold.release();
  EXPECT_FALSE(hold.gate().held());
  EXPECT_TRUE(eventually([&] { return entered > before; }));
  stop = true;
  callback.join();
  EXPECT_EQ(shared, 1000 + entered);
}

TEST_F(ThreadHoldTest, AStreamStartedDuringAHoldIsHeldWithTheRest) {
  hold.hold(false);
  EXPECT_FALSE(hold.gate().held());
  hold.holdNewStream();
  EXPECT_TRUE(hold.gate().held());
  EXPECT_FALSE(hold.gate().enterBlock(1000));
  hold.release();
  EXPECT_TRUE(hold.gate().enterBlock(1000));
  hold.gate().leaveBlock();
}

}  // namespace
}  // namespace vek
