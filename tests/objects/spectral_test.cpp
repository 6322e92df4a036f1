// fft, ifft and sblock: the transforms against direct sums with the objects' own conventions,
// frame timing, the round trip, the inputs' refusals, and sblock's three ways of writing.
#include "objects/spectral.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "host/object_library.h"
#include "tables/table_registry.h"
#include "tests/support/failure_text.h"
#include "tests/support/test_objects.h"

namespace vek::test {
namespace {

std::vector<float> spectralInput(std::size_t n, unsigned seed) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    v[i] = float(int(seed >> 16) % 2001 - 1000) / 1000.0f;
  }
  return v;
}

class SpectralTest : public ::testing::Test {
 protected:
  SpectralTest() { engine_.detachThreads(); }
  ~SpectralTest() override {
    for (TableHandle h : handles_)
      tableRegistry().remove(h);
  }

  // A registered table of `values`; its reference as a control value.
  float table(const std::vector<float>& values, std::shared_ptr<Table>* keep = nullptr) {
    auto t = std::make_shared<Table>();
    TableContents contents;
    contents.size = int32_t(values.size());
    if (!values.empty()) {
      contents.data = std::make_unique<float[]>(values.size());
      std::copy(values.begin(), values.end(), contents.data.get());
    }
    t->install(std::move(contents));
    handles_.push_back(tableRegistry().add(t));
    if (keep) *keep = t;
    return TableRegistry::asValue(handles_.back());
  }
  float table(std::size_t n, std::shared_ptr<Table>* keep = nullptr) {
    return table(std::vector<float>(n, 0.0f), keep);
  }

  // An object of `name` made by the engine, its control output 0 wired to a relay.
  PatchObject& make(const char* name, ControlRelay** sent = nullptr) {
    const ObjectId id = engine_.createObject(name);
    if (sent) {
      ObjectId relay;
      *sent = &addObject<ControlRelay>(engine_, relay, 1, 0, false);
      engine_.newWire(id, 40, relay, 20);
    }
    PatchObject& o = *engine_.object(id);
    o.setbuffersize(block_);
    return o;
  }

  void run(PatchObject& o, float* in, float* out = nullptr) {
    float* ins[] = {in};
    float* outs[] = {out};
    o.process(ins, outs);
    engine_.release(EngineThread::Audio);
  }

  static std::vector<float> contents(const std::shared_ptr<Table>& t) {
    TableGuard g(*t);
    return std::vector<float>(g.data(), g.data() + g.size());
  }

  Engine engine_{builtInObjects()};
  std::vector<TableHandle> handles_;
  int block_ = 64;
};

// X[k] = 1/(2N) sum over j of x[j] e^(+2 pi i j k / N), computed directly.
std::complex<double> forwardSum(const std::vector<double>& x, int n, int k) {
  std::complex<double> sum = 0;
  for (int j = 0; j < n; ++j)
    sum += x[std::size_t(j)] * std::polar(1.0, 2 * M_PI * double(j) * k / n);
  return sum / double(2 * n);
}

struct FrameCase {
  int len, shift, size;
  bool window;
  int tableLength;
};

TEST_F(SpectralTest, FftFramesAreTheDirectSumsOfTheLatestSamples) {
  const FrameCase cases[] = {
      {64, 64, 64, false, 64},    // whole spectrum
      {48, 64, 64, true, 33},     // windowed, zero-padded, half spectrum into short tables
      {100, 128, 64, false, 64},  // len above size: the first size of the latest len samples
      {256, 192, 256, true, 300},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.len);
    ControlRelay* sent = nullptr;
    PatchObject& fft = make("fft", &sent);
    std::shared_ptr<Table> re, im;
    std::vector<float> window(std::size_t(c.len));
    for (int k = 0; k < c.len; ++k)
      window[std::size_t(k)] = 0.5f - 0.5f * float(std::cos(2 * M_PI * k / c.len));
    fft.kin(table(std::size_t(c.tableLength), &re), 0);
    fft.kin(table(std::size_t(c.tableLength), &im), 1);
    fft.kin(float(c.len), 2);
    fft.kin(float(c.shift), 3);
    fft.kin(float(c.size), 4);
    if (c.window) fft.kin(table(window), 5);
    const std::vector<float> x = spectralInput(std::size_t(c.shift), unsigned(c.len));
    std::vector<float> block(static_cast<std::size_t>(block_));
    for (int b = 0; b < c.shift / block_; ++b) {
      std::copy(x.begin() + b * block_, x.begin() + (b + 1) * block_, block.begin());
      run(fft, block.data());
    }
    ASSERT_EQ(sent->arrivals.size(), std::size_t(c.shift / block_));
    EXPECT_EQ(sent->arrivals.back().value, 1.0f);
    // The latest len samples, oldest first; before the first shift samples the ring held zeros.
    std::vector<double> frame(std::size_t(c.size), 0.0);
    for (int k = 0; k < std::min(c.len, c.size); ++k) {
      const int at = c.shift - c.len + k;
      const double sample = at >= 0 ? x[std::size_t(at)] : 0.0;
      frame[std::size_t(k)] = c.window ? sample * window[std::size_t(k)] : sample;
    }
    const int m = c.tableLength < c.size ? c.size / 2 + 1 : c.size;
    const std::vector<float> real = contents(re), imaginary = contents(im);
    for (int k = 0; k < m; ++k) {
      const std::complex<double> expected = forwardSum(frame, c.size, k);
      ASSERT_NEAR(real[std::size_t(k)], expected.real(), 2e-6) << k;
      ASSERT_NEAR(imaginary[std::size_t(k)], expected.imag(), 2e-6) << k;
    }
    for (std::size_t k = std::size_t(m); k < real.size(); ++k)
      ASSERT_EQ(real[k], 0.0f) << "beyond the transform the table is left alone";
  }
}

TEST_F(SpectralTest, FftOfAConstantPutsHalfIntoTheFirstBinAndFlagsEachFrame) {
  for (int blockSize : {512, 256}) {
    block_ = blockSize;
    ControlRelay* sent = nullptr;
    PatchObject& fft = make("fft", &sent);
    std::shared_ptr<Table> re, im;
    fft.kin(table(512, &re), 0);
    fft.kin(table(512, &im), 1);
    std::vector<float> ones(std::size_t(blockSize), 1.0f);
    for (int b = 0; b < 4; ++b)
      run(fft, ones.data());
    ASSERT_EQ(sent->arrivals.size(), 4u);
    for (int b = 0; b < 4; ++b)
      EXPECT_EQ(sent->arrivals[std::size_t(b)].value, blockSize == 512 || b % 2 ? 1.0f : 0.0f);
    const std::vector<float> real = contents(re), imaginary = contents(im);
    EXPECT_NEAR(real[0], 0.5f, 1e-6);
    for (std::size_t k = 1; k < 512; ++k)
      ASSERT_NEAR(real[k], 0.0f, 1e-6) << k;
    for (float v : imaginary)
      ASSERT_NEAR(v, 0.0f, 1e-6);
  }
}

TEST_F(SpectralTest, FrameInputsRefuseWhatTheyCannotTake) {
  block_ = 512;
  PatchObject& fft = make("fft");
  PatchObject& ifft = make("ifft");
  EXPECT_EQ(failureText([&] { fft.kin(-1, 2); }),
            "fft:: 3nd controlinput: len can't be negative or greater than 8192.");
  EXPECT_EQ(failureText([&] { ifft.kin(8193, 2); }),
            "ifft:: 3nd controlinput: len can't be negative or higher than 8192.");
  EXPECT_EQ(failureText([&] { fft.kin(256, 3); }),
            "fft:: 4nd controlinput: shift can't be less than the buffersize according to the "
            "MPEG-4 SA standard.");
  EXPECT_EQ(failureText([&] { ifft.kin(NAN, 3); }),
            "ifft:: 4nd controlinput: shift can't be less than the buffersize according to the "
            "MPEG-4 SA standard.");
  EXPECT_EQ(failureText([&] { fft.kin(300, 4); }),
            "fft:: 5th controlinput: FFT size must be a power of two.");
  EXPECT_EQ(failureText([&] { fft.kin(8193, 4); }),
            "fft:: 5nd controlinput: size can't be negative or greater than 8192.");
  EXPECT_EQ(failureText([&] { ifft.kin(NAN, 4); }),
            "ifft:: 5nd controlinput: size can't be negative or greater than 8192.");
  EXPECT_EQ(failureText([&] { fft.kin(3.5f, 5); }),
            "fft:: 6th input: this signal is not a table. Please remove this input-wire.");
  const float a = table(8), b = table(8);
  fft.kin(a, 1);
  EXPECT_EQ(failureText([&] { fft.kin(b, 1); }),
            "fft:: 2nd input: WARNING: you have connected 2 or more tables to here. The last "
            "table is used; after a disconnect, none is used.");
}

// Size 0 takes the power of two from len: tables of 257 values are then just enough for 512.
TEST_F(SpectralTest, FftSizeZeroFollowsLen) {
  block_ = 512;
  ControlRelay* sent = nullptr;
  PatchObject& fft = make("fft", &sent);
  std::shared_ptr<Table> re;
  fft.kin(table(257, &re), 0);
  fft.kin(table(257), 1);
  fft.kin(300, 2);
  fft.kin(0, 4);
  std::vector<float> ones(512, 1.0f);
  run(fft, ones.data());
  ASSERT_EQ(sent->arrivals.size(), 1u);
  EXPECT_NEAR(contents(re)[0], 300.0 / 1024, 1e-6) << "300 ones in a 512-point transform";
  fft.kin(256, 4);   // now 257 values are more than half a spectrum needs: still a frame
  fft.kin(1024, 4);  // and too few for 1024 points: idle, nothing sent
  run(fft, ones.data());
  EXPECT_EQ(sent->arrivals.size(), 1u);
}

// Without room in the ring (len 0) or with tables too short at the time of the block (checked
// under the tables' locks), fft is idle and ifft silent.
TEST_F(SpectralTest, NoRoomOrShortTablesMakeTheTransformsIdle) {
  ControlRelay* sent = nullptr;
  PatchObject& fft = make("fft", &sent);
  PatchObject& ifft = make("ifft");
  std::shared_ptr<Table> re, im;
  const float r = table(spectralInput(512, 3), &re), i = table(spectralInput(512, 4), &im);
  for (PatchObject* o : {&fft, &ifft}) {
    o->kin(r, 0);
    o->kin(i, 1);
    o->kin(0, 2);
  }
  std::vector<float> in = spectralInput(std::size_t(block_), 5), out(std::size_t(block_), -1);
  for (int b = 0; b < 20; ++b) {
    run(fft, in.data());
    run(ifft, in.data(), out.data());
    for (float v : out)
      ASSERT_EQ(v, 0.0f);
  }
  EXPECT_TRUE(sent->arrivals.empty());
  for (PatchObject* o : {&fft, &ifft})
    o->kin(512, 2);
  TableContents shorter;
  shorter.size = 100;
  shorter.data = std::make_unique<float[]>(100);
  im->install(std::move(shorter));
  for (int b = 0; b < 20; ++b) {
    run(fft, in.data());
    run(ifft, in.data(), out.data());
    for (float v : out)
      ASSERT_EQ(v, 0.0f);
  }
  EXPECT_TRUE(sent->arrivals.empty());
}

// y[j] = 4 sum over k of X[k] e^(-2 pi i j k / N), from the whole spectrum or from the lower
// half and its mirror image.
TEST_F(SpectralTest, IfftFramesAreTheDirectInverseSums) {
  constexpr int n = 64;
  for (int tableLength : {n, n / 2 + 1}) {
    SCOPED_TRACE(tableLength);
    PatchObject& ifft = make("ifft");
    const std::vector<float> re = spectralInput(std::size_t(tableLength), 11);
    const std::vector<float> im = spectralInput(std::size_t(tableLength), 12);
    ifft.kin(table(re), 0);
    ifft.kin(table(im), 1);
    ifft.kin(n, 2);
    ifft.kin(n, 3);
    ifft.kin(n, 4);
    ifft.reset();
    std::vector<std::complex<double>> x(n);
    for (int k = 0; k < n; ++k) {
      if (tableLength >= n) {
        x[std::size_t(k)] = {re[std::size_t(k)], im[std::size_t(k)]};
      } else if (k <= n / 2) {
        x[std::size_t(k)] = {re[std::size_t(k)],
                             k == n / 2 ? -im[std::size_t(k)] : im[std::size_t(k)]};
      } else {
        x[std::size_t(k)] = {re[std::size_t(n - k)], -im[std::size_t(n - k)]};
      }
    }
    std::vector<float> unused(n), out(n);
    run(ifft, unused.data(), out.data());
    for (int j = 0; j < n; ++j) {
      std::complex<double> sum = 0;
      for (int k = 0; k < n; ++k)
        sum += x[std::size_t(k)] * std::polar(1.0, -2 * M_PI * double(j) * k / n);
      ASSERT_NEAR(out[std::size_t(j)], 4 * sum.real(), 1e-4) << j;
    }
  }
}

// A len above size adds only the transform's size samples: the rest of the frame is silence,
// not what an earlier, larger transform left behind.
TEST_F(SpectralTest, IfftLenAboveSizeAddsNothingBeyondTheTransform) {
  constexpr int n = 128;
  PatchObject& ifft = make("ifft");
  ifft.kin(table(spectralInput(n, 21)), 0);
  ifft.kin(table(spectralInput(n, 22)), 1);
  ifft.kin(n, 2);
  ifft.kin(n, 3);
  ifft.kin(n, 4);
  ifft.reset();
  std::vector<float> unused(static_cast<std::size_t>(block_)),
      out(static_cast<std::size_t>(block_));
  run(ifft, unused.data(), out.data());  // a frame of 128 points fills the work area
  ifft.kin(64, 4);
  ifft.reset();
  run(ifft, unused.data(), out.data());
  run(ifft, unused.data(), out.data());
  for (float v : out)
    ASSERT_EQ(v, 0.0f);
}

// fft into ifft with len = shift = size and no windows: twice the input, the frame timing
// putting each block's spectrum out in the same block.
TEST_F(SpectralTest, FftIntoIfftGivesTwiceTheInput) {
  PatchObject& fft = make("fft");
  PatchObject& ifft = make("ifft");
  const float r = table(64), i = table(64);
  for (PatchObject* o : {&fft, &ifft}) {
    o->kin(r, 0);
    o->kin(i, 1);
    o->kin(64, 2);
    o->kin(64, 3);
    o->kin(64, 4);
    o->reset();
  }
  std::vector<float> out(static_cast<std::size_t>(block_));
  for (int b = 0; b < 8; ++b) {
    std::vector<float> in = spectralInput(std::size_t(block_), unsigned(b + 40));
    run(fft, in.data());
    run(ifft, in.data(), out.data());
    for (int k = 0; k < block_; ++k)
      ASSERT_NEAR(out[std::size_t(k)], 2 * in[std::size_t(k)], 1e-5) << b << " " << k;
  }
}

// Two threads locking the same two tables in swapped roles never wait on each other.
TEST_F(SpectralTest, TableLocksTakeOneOrderWhateverTheRoles) {
  Table a, b;
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop)
      TableLocks locks(&b, &a, &b);
  });
  for (int k = 0; k < 20000; ++k)
    TableLocks locks(&a, &b, nullptr);
  stop = true;
  other.join();
  { TableLocks twice(&a, &a, &a); }
  std::thread check([&] {
    ASSERT_TRUE(a.lock.try_lock()) << "a table given three times is released";
    a.lock.unlock();
  });
  check.join();
}

// --- sblock -------------------------------------------------------------------------------------

void sayTo(PatchObject& o, const char* text) {
  char buffer[kObjectTextCapacity];
  std::strcpy(buffer, text);
  o.conversate(buffer);
}

TEST_F(SpectralTest, SblockSimpleCopiesTheLatestBlockWhenItFits) {
  ControlRelay* sent = nullptr;
  PatchObject& s = make("sblock", &sent);
  EXPECT_EQ(s.audioOutCount, 0);
  std::shared_ptr<Table> big, small;
  std::vector<float> in = spectralInput(std::size_t(block_), 7);
  s.kin(table(100, &big), 0);
  run(s, in.data());
  std::vector<float> got = contents(big);
  EXPECT_TRUE(std::equal(in.begin(), in.end(), got.begin()));
  EXPECT_EQ(got[std::size_t(block_)], 0.0f);
  s.kin(0, 0);
  s.kin(table(10, &small), 0);
  run(s, in.data());
  for (float v : contents(small))
    EXPECT_EQ(v, 0.0f);
  ASSERT_EQ(sent->arrivals.size(), 2u);
  EXPECT_EQ(sent->arrivals[0].value, 0.0f);
  EXPECT_EQ(failureText([&] { s.kin(2.5f, 0); }),
            "sblock:: 1st input: this signal is not a table. Please remove this input-wire.");
}

struct SblockRun {
  std::vector<float> sent, firstSamples;
  bool restSilent = true;
};

// One-shot and ring recordings. Every output sample but the first of a written block is 0.
TEST_F(SpectralTest, SblockRecordsOnceOrAroundTheRing) {
  struct Case {
    float start, end;
    int length, blockSize;
    std::vector<float> sent, positions;
  };
  const Case cases[] = {
      {0, 1000, 1000, 256, {256, 512, 768, 768, 768}, {0, 256, 512, 0, 0}},
      {100, 400, 1000, 128, {228, 356, 484, 484}, {100, 228, 356, 0}},
      {-1, 0, 1000, 512, {512, 1024, 536, 1048}, {0, 512, 24, 536}},
      {1e30f, 3e38f, 1000, 256, {9.223372e18f, 9.223372e18f}, {0, 0}},  // far beyond the table
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    block_ = c.blockSize;
    ControlRelay* sent = nullptr;
    PatchObject& s = make("sblock", &sent);
    sayTo(s, "_DWN");
    ASSERT_EQ(s.audioOutCount, 1);
    ASSERT_EQ(s.controlInCount, 4);
    std::shared_ptr<Table> t;
    s.kin(table(std::size_t(c.length), &t), 0);
    s.kin(c.start, 2);
    s.kin(c.end, 3);
    std::vector<float> expected(std::size_t(c.length), 0.0f);
    for (std::size_t b = 0; b < c.sent.size(); ++b) {
      std::vector<float> in = spectralInput(std::size_t(block_), unsigned(b + 1));
      std::vector<float> input = in;
      run(s, in.data(), in.data());  // in place: the table gets the input, not the position
      ASSERT_EQ(sent->arrivals.size(), b + 1);
      EXPECT_EQ(sent->arrivals[b].value, c.sent[b]) << b;
      EXPECT_EQ(in[0], c.positions[b]) << b;
      for (int k = 1; k < block_; ++k)
        ASSERT_EQ(in[std::size_t(k)], 0.0f);
      const bool written = c.sent[b] == c.positions[b] + float(block_);
      if (written)
        for (int k = 0; k < block_; ++k)
          expected[std::size_t((int(c.positions[b]) + k) % c.length)] = input[std::size_t(k)];
    }
    EXPECT_EQ(contents(t), expected);
  }
}

TEST_F(SpectralTest, SblockOffOrOnAnEmptyTableWritesNothing) {
  ControlRelay* sent = nullptr;
  PatchObject& s = make("sblock", &sent);
  sayTo(s, "_DWN");
  s.kin(table(std::vector<float>{}), 0);
  s.kin(-1, 2);  // ring mode on a table of no samples
  std::vector<float> in = spectralInput(std::size_t(block_), 9), out(std::size_t(block_), 5);
  run(s, in.data(), out.data());
  EXPECT_EQ(sent->arrivals.back().value, 0.0f);
  for (float v : out)
    EXPECT_EQ(v, 0.0f);
  std::shared_ptr<Table> t;
  s.kin(0, 0);
  s.kin(table(300, &t), 0);
  s.kin(0, 1);
  run(s, in.data(), out.data());
  EXPECT_EQ(sent->arrivals.back().value, 0.0f);
  for (float v : contents(t))
    EXPECT_EQ(v, 0.0f);
  s.kin(1, 1);  // on again: from the start position
  run(s, in.data(), out.data());
  EXPECT_EQ(sent->arrivals.back().value, float(block_));
  sayTo(s, "_UP");
  EXPECT_EQ(s.audioOutCount, 0);
  EXPECT_EQ(s.controlInCount, 1);
}

}  // namespace
}  // namespace vek::test
