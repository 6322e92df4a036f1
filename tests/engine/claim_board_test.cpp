// ClaimBoard: the three engine threads' claims on objects. One thread's claims, the exclusion
// of two threads from one object, and waiters that hold other objects not blocking each other.
// The threaded cases also run under the thread sanitizer (vek-thread-tests).
#include "engine/claim_board.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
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

// The control and command threads look at the lanes some thread has taken: a lane taken for
// the first time, the last one, is seen holding its object, and the control thread waits for it.
TEST(ClaimBoard, ALaneTakenForTheFirstTimeIsSeen) {
  ClaimBoard board;
  std::atomic<bool> holding{false}, letGo{false}, claimed{false};
  std::thread lane([&] {
    ClaimBoard::setCurrentLane(kMaxDspLanes - 1);
    board.claim(EngineThread::Audio, 9);
    holding = true;
    while (!letGo) std::this_thread::yield();
    board.release(EngineThread::Audio);
  });
  while (!holding) std::this_thread::yield();
  EXPECT_TRUE(board.heldByALane(9));
  EXPECT_FALSE(board.heldByALane(10));
  std::thread control([&] {
    board.claim(EngineThread::Control, 9);
    claimed = true;
    board.release(EngineThread::Control);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(claimed);
  letGo = true;
  lane.join();
  control.join();
  EXPECT_TRUE(claimed);
  EXPECT_FALSE(board.heldByALane(9));
}

// Ids whose bit patterns sit next to one another: a wrong test of the three words at once would
// confuse them. Objects' ids lie below the neutral words (65533 and up).
ObjectId nearId(std::mt19937& random) {
  static constexpr ObjectId kBases[] = {0, 1, 2, 0x7fff, 0x8000, 0x8001, 65530, 255, 256};
  const ObjectId base = kBases[random() % std::size(kBases)];
  return ObjectId(base + random() % 3);
}

// Over generated words: a claim of an id no other thread holds succeeds at once and changes
// only the claiming thread's word; one of an id held elsewhere waits until that thread lets go.
TEST(ClaimBoard, ClaimsOverGeneratedWordsOfIdsNextToEachOther) {
  std::mt19937 random(5);
  for (int trial = 0; trial < 20000; ++trial) {
    ClaimBoard board;
    std::array<ObjectId, 3> held{};
    for (int t = 0; t < 3; ++t) {
      // Each thread holds a distinct id or its neutral word.
      ObjectId id = random() % 4 == 0 ? ClaimBoard::kNeutral[t] : nearId(random);
      for (int u = 0; u < t; ++u)
        if (held[std::size_t(u)] == id) id = ClaimBoard::kNeutral[t];
      board.claim(kThreads[t], id);
      held[std::size_t(t)] = id;
    }
    const int thread = int(random() % 3);
    const ObjectId wanted = nearId(random);
    int holder = -1;
    for (int u = 0; u < 3; ++u)
      if (u != thread && held[std::size_t(u)] == wanted) holder = u;
    if (holder >= 0) {
      if (trial % 100 != 0) continue;  // a waiter takes a thread: now and then
      std::atomic<bool> got{false};
      std::thread waiter([&] {
        board.claim(kThreads[thread], wanted);
        got = true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      EXPECT_FALSE(got.load()) << trial;
      board.release(kThreads[holder]);
      waiter.join();
      held[std::size_t(holder)] = ClaimBoard::kNeutral[holder];
    } else {
      board.claim(kThreads[thread], wanted);
    }
    held[std::size_t(thread)] = wanted;
    for (int u = 0; u < 3; ++u)
      ASSERT_EQ(board.held(kThreads[u]), held[std::size_t(u)])
          << trial << ": thread " << thread << " claimed " << wanted;
  }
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

// The control thread holds every object only while no lane and not the command thread holds
// one. Meanwhile another thread's claim waits only while the object the control thread names is
// its own, and it makes the control thread's next naming claim as usual.
TEST(ClaimBoard, TheControlThreadHoldsEveryObjectOnlyWhenNobodyElseHoldsOne) {
  struct Case {
    EngineThread other;
    bool task;  // the other thread holds a task instead of an object
  };
  for (const Case c : {Case{EngineThread::Audio, false}, Case{EngineThread::Audio, true},
                       Case{EngineThread::Command, false}}) {
    ClaimBoard board;
    board.setTaskOf(9, 3);
    auto take = [&] {
      if (c.task)
        board.claimTask(3);
      else
        board.claim(c.other, 9);
    };
    auto drop = [&] {
      if (c.task)
        board.releaseTask();
      else
        board.release(c.other);
    };
    take();
    EXPECT_FALSE(board.claimEvery());
    EXPECT_EQ(board.held(EngineThread::Control), ClaimBoard::kNeutral[1]);
    drop();
    ASSERT_TRUE(board.claimEvery());
    EXPECT_EQ(board.held(EngineThread::Control), ClaimBoard::kEvery);
    EXPECT_TRUE(board.enterInEvery(4));
    // Another object than the one named: the claim goes through at once.
    take();
    EXPECT_TRUE(board.everyWanted());
    EXPECT_FALSE(board.enterInEvery(4));
    drop();
    // The object named: the claim waits until the control thread moves on.
    ASSERT_TRUE(board.claimEvery());
    EXPECT_TRUE(board.enterInEvery(9));
    std::atomic<bool> claimed{false};
    std::thread other([&] {
      take();
      claimed = true;
      drop();
    });
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!board.everyWanted() && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(board.everyWanted());
    EXPECT_FALSE(claimed);
    EXPECT_FALSE(board.enterInEvery(5));
    board.claim(EngineThread::Control, 5);  // as the walk does once enterInEvery is false
    other.join();
    EXPECT_TRUE(claimed);
    board.release(EngineThread::Control);
  }
}

// Lanes and the command thread claim objects at random while the control thread goes between
// holding every object and naming each object it steps (until another thread claims) and
// claims of one object; inside each claim a plain counter is stepped, as in the test above.
TEST(ClaimBoard, HoldingEveryObjectKeepsTheOthersOut) {
  constexpr int kObjects = 4;
  constexpr int kRounds = 100000;
  ClaimBoard board;
  std::array<std::atomic<int>, kObjects> inside{};
  std::array<int, kObjects> counters{};
  std::atomic<int> overlaps{0};
  auto step = [&](ObjectId id) {
    if (inside[id].fetch_add(1) != 0) overlaps++;
    counters[id] = counters[id] + 1;
    inside[id].fetch_sub(1);
  };
  std::atomic<int> held{0};
  auto others = [&](EngineThread t, unsigned seed) {
    std::mt19937 random(seed);
    for (int round = 0; round < kRounds; ++round) {
      const auto id = ObjectId(random() % kObjects);
      board.claim(t, id);
      step(id);
      if (round % 2 == 1) board.release(t);  // often idle, so that holds of every object begin
    }
    board.release(t);
  };
  auto control = [&] {
    std::mt19937 random(7);
    bool every = false;
    for (int round = 0; round < kRounds; ++round) {
      if (round % 4 == 0 && !every) {
        every = board.claimEvery();
        held += every;
      }
      const auto id = ObjectId(random() % kObjects);
      if (!every || !board.enterInEvery(id)) {
        every = false;
        board.claim(EngineThread::Control, id);
      }
      step(id);
    }
    board.release(EngineThread::Control);
  };
  std::thread audio(others, EngineThread::Audio, 1u);
  std::thread command(others, EngineThread::Command, 2u);
  std::thread controller(control);
  audio.join();
  command.join();
  controller.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_GT(held, 0);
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
