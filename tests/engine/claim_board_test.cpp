// ClaimBoard: the three engine threads' claims on objects. One thread's claims, the exclusion
// of two threads from one object, and waiters that hold other objects not blocking each other.
// The threaded cases also run under the thread sanitizer (vek-thread-tests).
#include "engine/claim_board.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <barrier>
#include <random>
#include <thread>
#include <vector>

namespace vek {
namespace {

constexpr EngineThread kThreads[] = {EngineThread::Audio, EngineThread::Control,
                                     EngineThread::Command};

TEST(ClaimBoard, EachThreadHoldsItsOwnClaimUntilItClaimsAnotherOrReleases) {
  ClaimBoard board;
  for (EngineThread t : kThreads) EXPECT_EQ(board.held(t), ClaimBoard::kNeutral[int(t)]);
  board.claim(EngineThread::Audio, 5);
  board.claim(EngineThread::Control, 6);
  board.claim(EngineThread::Command, 7);
  EXPECT_EQ(board.held(EngineThread::Audio), 5);
  EXPECT_EQ(board.held(EngineThread::Control), 6);
  EXPECT_EQ(board.held(EngineThread::Command), 7);
  board.claim(EngineThread::Audio, 5);  // already ours: nothing changes
  board.claim(EngineThread::Control, 8);
  EXPECT_EQ(board.held(EngineThread::Audio), 5);
  EXPECT_EQ(board.held(EngineThread::Control), 8);
  board.release(EngineThread::Audio);
  EXPECT_EQ(board.held(EngineThread::Audio), ClaimBoard::kNeutral[0]);
  EXPECT_EQ(board.held(EngineThread::Command), 7);
  // The neutral values are the ids no object has.
  for (uint16_t neutral : ClaimBoard::kNeutral) EXPECT_GE(neutral, kMaxObjects);
}

TEST(ClaimBoard, AClaimWaitsUntilTheHolderMovesOn) {
  ClaimBoard board;
  board.claim(EngineThread::Control, 3);
  std::atomic<bool> claimed{false};
  std::thread audio([&] {
    board.claim(EngineThread::Audio, 3);
    claimed = true;
    board.release(EngineThread::Audio);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(claimed);
  board.claim(EngineThread::Control, 4);
  audio.join();
  EXPECT_TRUE(claimed);
}

// Three threads claim objects of a small set at random; inside a claim each one does a
// read-modify-write of the object's plain counter. No two are ever inside one object, and no
// increment is lost (the thread sanitizer sees every counter guarded by the claims).
TEST(ClaimBoard, TwoThreadsAreNeverInsideOneObject) {
  constexpr int kObjects = 4;
  constexpr int kRounds = 20000;
  ClaimBoard board;
  std::array<std::atomic<int>, kObjects> inside{};
  std::array<int, kObjects> counters{};
  std::atomic<int> overlaps{0};
  auto work = [&](EngineThread t, unsigned seed) {
    std::mt19937 random(seed);
    for (int round = 0; round < kRounds; ++round) {
      const auto id = ObjectId(random() % kObjects);
      board.claim(t, id);
      if (inside[id].fetch_add(1) != 0) overlaps++;
      counters[id] = counters[id] + 1;
      inside[id].fetch_sub(1);
    }
    board.release(t);
  };
  std::vector<std::thread> threads;
  for (EngineThread t : kThreads) threads.emplace_back(work, t, unsigned(int(t) + 1));
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps, 0);
  int total = 0;
  for (int c : counters) total += c;
  EXPECT_EQ(total, 3 * kRounds);
}

// Each thread holds one object and asks for the other's: a waiter first gives up its own claim,
// so both get through instead of waiting for each other for ever.
TEST(ClaimBoard, CrossedClaimsDoNotDeadlock) {
  for (int round = 0; round < 200; ++round) {
    ClaimBoard board;
    std::barrier both(2);
    std::thread audio([&] {
      board.claim(EngineThread::Audio, 1);
      both.arrive_and_wait();
      board.claim(EngineThread::Audio, 2);
      board.release(EngineThread::Audio);
    });
    std::thread control([&] {
      board.claim(EngineThread::Control, 2);
      both.arrive_and_wait();
      board.claim(EngineThread::Control, 1);
      board.release(EngineThread::Control);
    });
    audio.join();
    control.join();
  }
  SUCCEED();  // a deadlock would hang here until the test's time limit
}

}  // namespace
}  // namespace vek
