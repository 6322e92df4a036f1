/*
 * Drives a table object as a patch would, sending text messages through `ask` and table references
 * through `kin`, and checks the replies, the stored samples and the registry. A reply that starts
 * with "!" is an error; a definition that succeeds answers with nothing. Where a test needs fields
 * that messages don't reach, such as loop points and stamps, it goes through `TableGuard` on the
 * table itself. A reference is a float that the registry, shared by the tables of the process,
 * turns back into a table while its owner lives. The lock test stands apart: it uses bare threads,
 * and is skipped where real-time priorities are refused.
 */
#include "tables/table_object.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"
#include "table_test_support.h"

namespace vek::test {
namespace {

// Fetches the float that the object puts out on its control outlet 0. The tests feed it to another
// object's `kin`, or to the registry, which maps it back to the table.
float reference(TableObject& t) {
  float v = 0;
  EXPECT_TRUE(t.kout(&v, 0));
  return v;
}

// A table's lock inherits priority. On one core: a normally scheduled writer holds the lock for
// 20 ms of work, a real-time reader (SCHED_FIFO 3) waits for it, and a real-time spinner between
// them (SCHED_FIFO 2) would keep the writer from running for as long as it spins (a second at
// most). Raised to the reader's priority, the writer finishes and lets go within milliseconds.
TEST(TableLockTest, AWriterRunsAtThePriorityOfARealTimeReaderWaitingForIt) {
  cpu_set_t one;
  CPU_ZERO(&one);
  if (sched_getaffinity(0, sizeof one, &one) != 0) GTEST_SKIP() << "no affinity";
  int core = 0;
  // Finds the lowest core this process may run on. The loop ends because a successful affinity
  // call reports at least one core; core 0 itself may be excluded.
  while (!CPU_ISSET(core, &one))
    ++core;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  // Each thread calls this for itself, since it pins the calling thread. Without a shared core the
  // writer could run beside the spinner, and the test would pass whatever the lock does.
  const auto pin = [&] { pthread_setaffinity_np(pthread_self(), sizeof one, &one); };
  std::atomic<bool> permitted{true}, held{false}, waiting{false}, taken{false};
  // Tries the priority in a throwaway thread, so that the test's own thread keeps its normal
  // scheduling.
  std::thread probe([&] { permitted = setCurrentRealTimePriority(1); });
  probe.join();
  if (!permitted) GTEST_SKIP() << "this process may not use real-time priorities";

  TableLock lock;
  std::thread writer([&] {
    pin();
    lock.lock();
    held = true;
    // The work starts only once the reader has announced itself. On the shared core the reader
    // outranks the writer, so the writer gets to go on when the reader blocks in `lock()`.
    while (!waiting)
      std::this_thread::yield();
    const uint64_t t0 = threadCpuNs();
    // Counts the thread's own processor time, so time in which the writer is pushed off the core
    // doesn't count as work done.
    while (threadCpuNs() - t0 < 20'000'000) {
    }
    lock.unlock();
  });
  // The reader must find the lock taken; started earlier, it could get the lock at once and
  // measure nothing.
  while (!held)
    std::this_thread::yield();
  uint64_t waitedNs = 0;
  std::thread reader([&] {
    pin();
    setCurrentRealTimePriority(3);
    waiting = true;
    // Taken after `waiting` is set and just before the lock call, so the figure covers the wait
    // and not the thread's start.
    const uint64_t t0 = monotonicNs();
    lock.lock();
    waitedNs = monotonicNs() - t0;
    // Releases the spinner early. If the writer were starved this would not be set, and the
    // spinner would run to its time limit.
    taken = true;
    lock.unlock();
  });
  while (!waiting)
    std::this_thread::yield();
  std::thread spinner([&] {
    pin();
    setCurrentRealTimePriority(2);
    const uint64_t until = monotonicNs() + 1'000'000'000;
    while (!taken && monotonicNs() < until) {
    }
  });
  spinner.join();
  reader.join();
  writer.join();
  // The bound lies between the two outcomes: about 20 ms when the writer is raised, about 1000 ms
  // when it has to wait for the spinner to give up. Reading `waitedNs` without a lock is fine here
  // because the reader has been joined.
  EXPECT_LT(waitedNs, 300'000'000u) << waitedNs / 1000000 << " ms";
}

TEST(TableObject, StartsAsSixteenZerosAndAnswersQueries) {
  TableObject t;
  EXPECT_EQ(ask(t, "getsize"), "16");
  EXPECT_EQ(ask(t, "getpos 0"), "0");
  EXPECT_EQ(ask(t, "getpos 15"), "0");
  // Sixteen samples have the indexes 0 to 15, so 16 is the first one outside.
  EXPECT_EQ(ask(t, "getpos 16"), "!error");
  EXPECT_EQ(ask(t, "getpos -1"), "!error");
  EXPECT_EQ(t.controlInCount, 0);
  EXPECT_EQ(t.controlOutCount, 1);
  EXPECT_EQ(tableRegistry().lookup(reference(t)), t.table());
}

TEST(TableObject, SetWritesOneSampleAndRenewsTheStamp) {
  TableObject t;
  const uint32_t before = t.table()->changeStamp;
  EXPECT_EQ(ask(t, "set 16 1"), "!table:: out of bounds ");
  EXPECT_EQ(ask(t, "set -1 1"), "!table:: out of bounds ");
  EXPECT_EQ(t.table()->changeStamp, before) << "a refused set changes nothing";
  EXPECT_EQ(ask(t, "set 15 0.125"), "");
  EXPECT_EQ(ask(t, "getpos 15"), "0.125");
  EXPECT_NE(t.table()->changeStamp, before);
  const uint32_t once = t.table()->changeStamp;
  ask(t, "set 15 0.5");
  EXPECT_NE(t.table()->changeStamp, once) << "two changes in a row never share a stamp";
}

TEST(TableObject, GetmultiAnswersEachValueAndStaysWithinTheRecord) {
  TableObject t;
  ask(t, "data -1 1.5 -2 1e-7 3");
  // Values come back in the order asked, not in table order, each followed by a blank: indexes 0,
  // 3, 1, 2 give 1.5, 3, -2, 1e-07.
  EXPECT_EQ(ask(t, "getmulti 0 3 1 2"), "1.5 3 -2 1e-07 ");
  // One bad index spoils the whole reply: index 0 is valid here, yet its value isn't sent.
  EXPECT_EQ(ask(t, "getmulti 0 4"), "!error");
  // The widest value, as many times as allowed.
  ask(t, "data -1 -1.17549e-38");
  std::string many = "getmulti";
  // The value takes 12 characters and its blank one more, so 150 of them make 1950 characters,
  // which must still fit in one channel record.
  for (int i = 0; i < TableObject::kMaxMultiIndexes; ++i)
    many += " 0";
  std::string reply = ask(t, many);
  EXPECT_LT(reply.size(), kChannelRecordSize);
  EXPECT_EQ(reply.substr(0, 13), "-1.17549e-38 ");
  EXPECT_EQ(ask(t, many + " 0"), "!table:: getmulti: at most 150 indexes at a time.");
}

TEST(TableObject, GetTransfersTheTableInChunks) {
  TableObject t;
  ask(t, "lineseg 1000 0 -0.333333 999 0.777777");
  const std::vector<float> want = contents(t);
  std::string joined;
  int chunks = 0;
  // Each "get" continues where the last one stopped, so the object keeps a read position between
  // messages. An empty reply marks the end.
  for (std::string chunk; !(chunk = ask(t, "get")).empty(); ++chunks) {
    ASSERT_LT(chunk.size(), kChannelRecordSize);
    joined += chunk;
  }
  EXPECT_GT(chunks, 1);
  // The joined chunks read as one "data" definition: name, size, then the samples.
  EXPECT_EQ(joined.rfind("data,1000,", 0), 0u);
  EXPECT_EQ(ask(t, "get"), "") << "no reply once the position reached the size";

  std::vector<std::string> fields;
  // Splits at commas. Going on while `at` equals the length keeps an empty last field, so a stray
  // comma at the end would show up in the count below.
  for (std::size_t at = 0, next; at <= joined.size(); at = next + 1) {
    next = joined.find(',', at);
    if (next == std::string::npos) next = joined.size();
    fields.push_back(joined.substr(at, next - at));
  }
  // The name, the size and 1000 samples; sample `i` is therefore field `i + 2`.
  ASSERT_EQ(fields.size(), 1002u);
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(std::strtod(fields[i + 2].c_str(), nullptr), want[i], 1e-6) << i;

  // Puts the read position back to the start, so the next "get" sends the header again.
  ask(t, "getreset");
  EXPECT_EQ(ask(t, "get").rfind("data,1000,-0.333333,", 0), 0u);
}

TEST(TableObject, CommasAndBlanksSeparateAlike) {
  TableObject spaced, commas;
  ask(spaced, "harm 8 1 0.5");
  ask(commas, "harm 8,1,0.5");
  EXPECT_EQ(contents(spaced), contents(commas));
  EXPECT_EQ(contents(spaced).size(), 8u);
}

// A definition to send and the error text expected back, without the "!" that `ask` puts before
// it.
struct Refusal {
  const char* definition;
  const char* message;
};

// Every refused definition leaves contents, definition and loop points as they were.
TEST(TableObject, RefusedDefinitionsRaiseTheirMessageAndChangeNothing) {
  // Some entries break two rules at once and so fix the order of the checks: "lineseg -1" has a
  // bad size and no pairs, and must complain about the pairs. Others sit right on a limit: "step 6
  // 0 1 6" fails because a size of 6 ends at index 5.
  const Refusal cases[] = {
      {"harm", "table: table needs at least 2 parameters."},
      {"", "table: table needs at least 2 parameters."},
      {"organ 8 1", "table: unknown table generator name."},
      {"harm8 1", "table: unknown table generator name."},
      {"data 0 1", "table:: data: size cant be negative or zero."},
      {"data -1", "table:: data: size cant be negative or zero."},
      {"data 0.3", "table:: data: size cant be negative or zero."},
      {"data 1e9 1", "table:: data: not enough memory free for this size."},
      {"data 1e40 1", "table:: data: not enough memory free for this size."},
      {"empty 99999999999999999999", "table:: empty: not enough memory free for this size."},
      {"empty -3", "table:: empty: invalid size."},
      {"random 0 1 0 1", "table:: random: invalid size."},
      {"random 8 1 0", "table:: random: need min and max for uniform random."},
      {"random 8 2 0", "table:: random: need min and max for linear random."},
      {"random 8 3", "table:: random: need mean for exponential random."},
      {"random 8 4 0", "table:: random: need mean and var for Gaussian random."},
      {"random 8 5", "table:: random: need mean for Poisson random."},
      {"random 8 6 1 2", "table:: random: unknown random generator."},
      {"random 1e30 1 0 1", "table:: random: not enough memory free for this size."},
      {"step 0 0 1 3", "table:: step: negative or zero size."},
      {"step 6 1 1 3", "table:: step: the first value 'x1' must be zero."},
      {"step 6 0", "table:: step: not enough y-values."},
      {"step 6", "table:: step: not enough y-values."},
      {"step 6 0 1 3 2", "table:: step: not enough x-values."},
      {"step 6 0 1 6", "table:: step: index out-of-bounds."},
      {"step 6 0 1 3 2 1", "table:: step: 'step' x-values must be non-decreasing."},
      {"lineseg 0 0 0 4 1", "table:: lineseg: invalid size."},
      {"lineseg 5 1 0 4 1", "table:: lineseg: the first value 'x1' must be zero."},
      {"lineseg 5 0 0", "table:: lineseg: need at least two x-y pairs."},
      {"lineseg -1", "table:: lineseg: need at least two x-y pairs."},
      {"lineseg 5 0 0 4", "table:: lineseg: Not enough y-values."},
      {"lineseg 5 0 0 9 1", "table:: lineseg: argument nr 3 (value 9) out-of-bounds (size 5)."},
      {"lineseg 5 0 0 3 1 2 0", "table:: lineseg: 'lineseg' x-values must be non-decreasing."},
      {"expseg 0 0 1 4 2", "table:: expseg: size can't be negative or zero."},
      {"expseg 5 0 1", "table:: expseg: need at least two x-y pairs."},
      {"expseg 5 0 1 4", "table:: expseg: not enough y-values."},
      {"expseg 5 0 1 5 2", "table:: expseg: index out-of-bounds."},
      {"expseg 5 0 1 3 2 1 4", "table:: expseg: 'expseg' x-values must be non-decreasing."},
      {"expseg 5 0 1 4 0", "table:: expseg: 'expseg' y-values must all be the same sign."},
      {"expseg 5 0 1 4 -2", "table:: expseg: 'expseg' y-values must all be the same sign."},
      {"cubicseg 8 0 0 2 1 4 0", "table:: cubicseg: at least two x-values needed."},
      {"cubicseg 8 0 0 2 1 4 0 5 1 6", "table:: cubicseg: last value must be an y-value."},
      {"cubicseg 8 1 0 2 1 4 0 5 1 6 0", "table:: cubicseg: infl1 must be 0."},
      {"cubicseg 8 0 0 2 1 2 0 5 1 6 0",
       "table:: cubicseg: infl-values must be strictly between x-values."},
      {"cubicseg 8 0 0 2 1 4 0 3 1 6 0",
       "table:: cubicseg: infl-values must be strictly between x-values."},
      {"cubicseg 0 0 0 2 1 4 0 5 1 -6 0",
       "table:: cubicseg: not enough memory free for this size."},
      {"spline 5 1 0 4 1", "table:: spline: x1 must be 0."},
      {"spline 5 0 0", "table:: spline: at least two x-values needed."},
      {"spline 5 0 0 4", "table:: spline: last value must be an y-value."},
      {"spline 5 0 0 4 1 2 0", "table:: spline: x-values must be non-decreasing."},
      {"spline 0.5 0 0 4 1", "table:: spline: not enough memory free for this size."},
      {"polynomial 0 0 1 1", "table:: polynomial: size must be given."},
      {"polynomial 4 0 1", "table:: polynomial: at least three parameters needed."},
      {"polynomial 4 1 1 1", "table:: polynomial: cannot use xmin = xmax."},
      {"window 0 1", "table:: window: invalid size."},
      {"window 4", "table:: window: must provide window type."},
      {"window 4 5", "table:: window: must provide parameter for Kaiser window."},
      {"harm 0 1", "table:: harm: invalid size."},
      {"harm 1e10 1", "table:: harm: not enough memory free for this size."},
      {"harm_phase 0 1 0", "table:: harm_phase: invalid size."},
      {"harm_phase 8 1 0 0.5", "table: harm_phase: not enough phase values."},
      {"periodic 0 1 1 0 0", "table:: periodic: invalid size."},
      {"periodic 8 1 1 0", "table:: periodic: not enough values (4 per partial)."},
      {"buzz 8 1 1", "table:: buzz: not enough parameters."},
      {"buzz 0 0 1 0.5", "table:: buzz: either nharm or size must be given."},
      {"buzz 0 3 -5 0.5", "table:: buzz: not enough memory free for this size."},
      {"buzz 1e12 1 1 0.5", "table:: buzz: not enough memory free for this size."},
      {"concat 4", "table:: concat: no tables are given as argument."},
  };
  TableObject t;
  ask(t, "data -1 7 8 9");
  {
    TableGuard guard(*t.table());
    // Loop points set by hand, so that a refused definition that reset them would be noticed.
    guard->loopStart = 1;
    guard->loopEnd = 2;
  }
  const uint32_t stamp = t.table()->changeStamp;
  // The cases share one table, so damage done by one of them would also show in those after it.
  for (const Refusal& c : cases) {
    EXPECT_EQ(ask(t, c.definition), std::string("!") + c.message) << c.definition;
    TableGuard guard(*t.table());
    EXPECT_EQ(contents(t), (std::vector<float>{7, 8, 9})) << c.definition;
    EXPECT_EQ(guard->generator, 1) << c.definition;
    // The size argument counts as a parameter: -1, 7, 8 and 9 make four.
    EXPECT_EQ(guard->paramCount, 4) << c.definition;
    EXPECT_EQ(guard->loopStart, 1) << c.definition;
    EXPECT_EQ(guard->loopEnd, 2) << c.definition;
    EXPECT_EQ(guard->changeStamp, stamp) << c.definition;
  }
}

TEST(TableObject, RegenerationKeepsLoopPointsInsideTheNewSize) {
  TableObject t;
  ask(t, "empty 100");
  {
    TableGuard guard(*t.table());
    guard->loopStart = 60;
    guard->loopEnd = 99;
    guard->baseFrequency = 440;
  }
  // Both loop points, 60 and 99, lie beyond the new last index 49, so the loop becomes the whole
  // table, 0 to 49. The base frequency doesn't depend on the size and stays.
  ask(t, "empty 50");
  TableGuard guard(*t.table());
  EXPECT_EQ(guard->loopStart, 0);
  EXPECT_EQ(guard->loopEnd, 49);
  EXPECT_EQ(guard->baseFrequency, 440);
  guard->loopStart = 10;
  guard->loopEnd = 20.5f;
  // The guard is still held while this same thread regenerates the table, so a regeneration must
  // not block on a lock its own caller holds.
  ask(t, "empty 30");
  EXPECT_EQ(guard->loopStart, 10);
  EXPECT_EQ(guard->loopEnd, 20.5f) << "kept while inside the table";
}

TEST(TableObject, InputsTakeTablesWithTheTableTexts) {
  TableObject source, other, t;
  ask(t, "_UP");
  ask(t, "_UP");
  EXPECT_EQ(t.controlInCount, 2);
  EXPECT_EQ(raisedByKin(t, reference(source), 0), "");
  EXPECT_EQ(raisedByKin(t, 3.5f, 0),
            "table:: this signal is not a table. Please remove this input-wire.");
  // Input 0 already holds the table of `source`, so a second valid reference is taken but raises a
  // warning.
  EXPECT_EQ(raisedByKin(t, reference(other), 0),
            "table:: WARNING: you have connected 2 or more tables to here. The last table is "
            "used; after a disconnect, none is used.");
  EXPECT_FALSE(t.kin(0.0f, 0)) << "a table input is cold";
  // Two inputs exist already; twelve more requests stop at the limit of nine. The twelve removals
  // below likewise stop at zero.
  for (int i = 0; i < 12; ++i)
    ask(t, "_UP");
  EXPECT_EQ(t.controlInCount, 9);
  for (int i = 0; i < 12; ++i)
    ask(t, "_DWN");
  EXPECT_EQ(t.controlInCount, 0);
}

TEST(TableObject, AHeldTableOutlivesItsObjectAndItsHandleGoesStale) {
  TableObject reader;
  ask(reader, "_UP");
  float v;
  {
    auto owner = std::make_unique<TableObject>();
    ask(*owner, "data -1 4 5 6");
    v = reference(*owner);
    // The input now holds the table itself, not just its number, which keeps the samples alive
    // when `owner` goes at the end of this block.
    reader.kin(v, 0);
  }
  EXPECT_EQ(tableRegistry().lookup(v), nullptr);
  // The stale reference is refused without disturbing what the input holds: the "concat" below
  // still finds 4, 5, 6.
  EXPECT_EQ(raisedByKin(reader, v, 0),
            "table:: this signal is not a table. Please remove this input-wire.");
  ask(reader, "concat 0");
  EXPECT_EQ(contents(reader), (std::vector<float>{4, 5, 6}));
}

TEST(TableObject, CreationFailsWhenTheRegistryIsFull) {
  std::vector<std::unique_ptr<TableObject>> objects;
  // Fills up from the current count instead of making a fixed number, so tables that already exist
  // are allowed for.
  while (tableRegistry().count() < TableRegistry::kCapacity)
    objects.push_back(std::make_unique<TableObject>());
  try {
    TableObject tooMany;
    FAIL() << "a table object was made beyond the registry's capacity";
  } catch (const Failure& f) {
    EXPECT_EQ(f.text(),
              "Error: too many tables: at most 1024 can exist at once. Delete a table first.");
  }
  // Destroying one object must give its place back, which leaves room for exactly the one made
  // next. The others go with the vector at the end of the test.
  objects.pop_back();
  EXPECT_NO_THROW(TableObject{});
}

}  // namespace
}  // namespace vek::test
