#pragma once
// The vector kernels (oscil's loops, the glide, the sums, the Butterworth recursion) are written
// once over Google Highway, which compiles each for several instruction sets and calls the
// widest the machine runs. Tests and benchmarks pick one here to run every kernel at it.
//
// Threads: call these before the engine's threads start, or while they are stopped.
#include <cstdint>
#include <vector>

namespace vek {


// The instruction sets the kernels were compiled for that this machine runs, widest first.
std::vector<int64_t> vectorTargets();
const char* vectorTargetName(int64_t target);
// The one the kernels run at now.
int64_t vectorTarget();
// Runs every kernel at `target`, one of vectorTargets() (false, and no change, for another),
// or at the widest again for 0.
bool useVectorTarget(int64_t target);

// The floats in a vector of the target the kernels run at, dispatched as theirs are (tests: a
// choice of target reaches the kernels).
int vectorFloatLanes();

}  // namespace vek
