// ns per sample of the audio variants of `+` (2 and 9 inputs) and `*`, next to plain
// hand-written loops doing the same arithmetic, measured in the same run. Each figure is the
// fastest of several rounds, object and plain loop taking turns.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "objects/operators_binary.h"

namespace {

using namespace vek;
using namespace vek::operators;

constexpr int kBlock = 512;
constexpr int kBlocksPerRound = 20000;
constexpr int kRounds = 9;

__attribute__((noinline)) void plainSum2(float** in, float** out, int n) {
  const float* a = in[0];
  const float* b = in[1];
  float* o = out[0];
  for (int i = 0; i < n; ++i)
    o[i] = a[i] + b[i];
}

__attribute__((noinline)) void plainProduct2(float** in, float** out, int n) {
  const float* a = in[0];
  const float* b = in[1];
  float* o = out[0];
  for (int i = 0; i < n; ++i)
    o[i] = a[i] * b[i];
}

__attribute__((noinline)) void plainSum9(float** in, float** out, int n) {
  const float *a = in[0], *b = in[1], *c = in[2], *d = in[3], *e = in[4], *f = in[5], *g = in[6],
              *h = in[7], *k = in[8];
  float* o = out[0];
  for (int i = 0; i < n; ++i)
    o[i] = float(double(a[i]) + b[i] + c[i] + d[i] + e[i] + f[i] + g[i] + h[i] + k[i]);
}

template <class Body>
double nsPerSample(Body&& body) {
  auto start = std::chrono::steady_clock::now();
  for (int b = 0; b < kBlocksPerRound; ++b) {
    body();
    asm volatile("" ::: "memory");
  }
  std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  return took.count() / (double(kBlocksPerRound) * kBlock);
}

struct Buffers {
  explicit Buffers(int inputs) : data(inputs + 1, std::vector<float>(kBlock)) {
    for (int j = 0; j <= inputs; ++j)
      for (int i = 0; i < kBlock; ++i)
        data[j][i] = 0.001f * float((i * 7 + j * 13) % 101);
    for (int j = 0; j < inputs; ++j)
      in.push_back(data[j].data());
    out[0] = data[inputs].data();
  }
  std::vector<std::vector<float>> data;
  std::vector<float*> in;
  float* out[1];
};

// `steps` "_UP" commands bring the object to the variant measured; `inPlace` writes the result
// into the first input, as the engine's summing records do.
template <const BinaryOp& Op>
void compare(const char* label, int steps, int inputs, bool inPlace,
             void (*plain)(float**, float**, int)) {
  BinaryOperator<Op> concrete;
  // Called through the interface, as the engine's block schedule calls it.
  PatchObject* object = &concrete;
  asm volatile("" : "+r"(object));
  object->setbuffersize(kBlock);
  for (int s = 0; s < steps; ++s) {
    char text[kObjectTextCapacity] = "_UP";
    object->conversate(text);
  }
  Buffers buffers(inputs);
  float** in = buffers.in.data();
  float* out[1] = {inPlace ? in[0] : buffers.out[0]};
  double objectBest = 1e9, plainBest = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    objectBest = std::min(objectBest, nsPerSample([&] { object->process(in, out); }));
    plainBest = std::min(plainBest, nsPerSample([&] { plain(in, out, kBlock); }));
  }
  std::printf("%-28s object %.4f ns/sample   plain %.4f ns/sample   ratio %.2f\n", label,
              objectBest, plainBest, objectBest / plainBest);
}

}  // namespace

int main() {
  std::printf("block %d samples, fastest of %d rounds of %d blocks\n", kBlock, kRounds,
              kBlocksPerRound);
  compare<binary::kPlus>("+ 2 inputs", 1, 2, false, plainSum2);
  compare<binary::kPlus>("+ 2 inputs, in place", 1, 2, true, plainSum2);
  compare<binary::kPlus>("+ 9 inputs", 10, 9, false, plainSum9);
  compare<binary::kTimes>("* 2 inputs", 1, 2, false, plainProduct2);
  compare<binary::kTimes>("* 2 inputs, in place", 1, 2, true, plainProduct2);
  return 0;
}
