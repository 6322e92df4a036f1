// ns per sample of the oscillators' block loops, each next to a plain loop written out by hand
// that does the same arithmetic, in the same run. Prints one line per case and the ratio, and
// the seconds the command thread spends building the largest wavetables the oscillators read.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "bench/fixed_phase.h"
#include "objects/oscil_kernels.h"
#include "objects/oscillators.h"
#include "objects/table_oscillators.h"
#include "tables/table_generators.h"

namespace {

using namespace vek;

// One block of 512 samples is 11.6 ms at 44.1 kHz. The signal buffers below have this length, and
// the plain oscillator's loops take it from here rather than as an argument.
constexpr int kBlock = 512;
constexpr int kBlocks = 4000;  // about 46 s of sound per measurement
constexpr int kRepeats = 7;

double sink = 0;  // keeps every result alive

// ns per sample of one run of kBlocks calls.
double timeOnce(const std::function<void()>& block) {
  const auto start = std::chrono::steady_clock::now();
  for (int b = 0; b < kBlocks; ++b)
    block();
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  // A run covers 4000 * 512 = 2,048,000 samples. The indirect call through std::function happens
  // once per block, so its cost is spread over 512 samples and weighs the same on object and plain
  // loop.
  return took.count() / (double(kBlocks) * kBlock);
}

// The best of kRepeats runs of each, taking turns, so that clock ramps and neighbours on the
// machine weigh on both alike.
std::pair<double, double> nsPerSample(const std::function<void()>& a,
                                      const std::function<void()>& b) {
  // These two runs warm up caches and clock, and their times are dropped. Counting them, each side
  // runs 8 times, so oscillators that carry their position from block to block advance equally
  // far.
  timeOnce(a);
  timeOnce(b);
  double bestA = 1e30, bestB = 1e30;
  for (int r = 0; r < kRepeats; ++r) {
    bestA = std::min(bestA, timeOnce(a));
    bestB = std::min(bestB, timeOnce(b));
  }
  return {bestA, bestB};
}

// Times a loop that has no partner by pairing it with itself: it runs 16 times, and the figure is
// the best of the 7 timed runs in the first role.
double nsPerSample(const std::function<void()>& a) {
  return nsPerSample(a, a).first;
}

// A ratio above 1 means that the object is slower than the plain loop.
void report(const char* name, double object, double plain) {
  std::printf("%-24s %7.2f ns/sample   plain loop %7.2f ns/sample   ratio %.2f\n", name, object,
              plain, object / plain);
}

// Exactly one cycle in n samples, with no repeated sample at the end: a reader must take sample 0
// as the neighbour of sample n - 1.
std::vector<float> sineTable(int n) {
  std::vector<float> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    v[std::size_t(i)] = float(std::sin(2 * M_PI * i / n));
  return v;
}

// Publishes a copy of the samples and returns its handle in the float form that a control input
// takes. The object reads this copy while the plain loop reads the caller's vector, so both see
// equal values in separate memory.
float registeredTable(const std::vector<float>& samples) {
  auto t = std::make_shared<Table>();
  TableContents c;
  c.size = int32_t(samples.size());
  c.data = std::make_unique<float[]>(samples.size());
  std::copy(samples.begin(), samples.end(), c.data.get());
  t->install(std::move(c));
  return TableRegistry::asValue(tableRegistry().add(t));
}

// The frequency signal: a slow vibrato around 440 Hz, so that nothing is constant.
std::vector<float> frequencySignal() {
  std::vector<float> f(kBlock);
  // The sine covers 5.11 radians in a block, not a whole cycle. As the same buffer is played again
  // for each block, the frequency jumps from about 437.2 Hz back to 440 Hz at every block
  // boundary.
  for (int i = 0; i < kBlock; ++i)
    f[std::size_t(i)] = 440.0f + 3.0f * float(std::sin(i * 0.01));
  return f;
}

// --- oscil --------------------------------------------------------------------------------

// The oscillator written plainly, on the position the object keeps.
struct PlainOscil : FixedPhase {
  const float* table;
  int64_t position = 0;

  // The samples are borrowed, not copied: the vector behind the pointer has to outlive the
  // oscillator.
  PlainOscil(const float* table, int32_t n) : FixedPhase(n), table(table) {}

  void linear(const float* freq, float* out) {
    const float* table = this->table;
    const int32_t n = this->n;
    int64_t p = position;
    for (int i = 0; i < kBlock; ++i) {
      // The position moves before the read, so the first output is one step into the table, not
      // sample 0. At 440 Hz on 4096 points a step is about 40.87 table samples.
      p = wrap(p + step(freq[i]));
      // wrap() lets a position of exactly n through, and index() folds it to 0; k is therefore
      // below n and safe to use as a subscript.
      const int32_t k = index(p);
      const float f = fraction(p);
      // The last sample interpolates towards sample 0, since the table has no guard point after
      // its end.
      const int32_t next = k + 1 == n ? 0 : k + 1;
      out[i] = f == 0 ? table[k] : (1 - f) * table[k] + f * table[next];
    }
    position = p;
  }

  // The loop with a float position, as the table readers had it.
  float floatPosition = 0;
  // The same read with the position in table samples as a float. Its resolution depends on where
  // it stands: between 2048 and 4096 neighbouring floats are 1/4096 of a sample apart, while the
  // fixed-point position moves in units of 2^-32 everywhere. It has its own position and leaves
  // that of linear() alone.
  void linearFloat(const float* freq, float* out) {
    const float scale = float(n) * (1.0f / 44100), length = float(n);
    float p = floatPosition;
    for (int i = 0; i < kBlock; ++i) {
      p += freq[i] * scale;
      // Written as a negation so that a NaN takes this branch too. A position equal to length is
      // left as it is and handled below.
      if (!(p >= 0 && p <= length)) p -= std::floor(p / length) * length;
      int32_t k = int32_t(p);
      // The fraction has to be taken before k is folded. For p = 4096 on a 4096-point table k is
      // 4096 and f is 0, and then k becomes 0; folding first would give f = 4096.
      const float f = p - float(k);
      if (k >= n) k -= n;
      const int32_t next = k + 1 == n ? 0 : k + 1;
      out[i] = f == 0 ? table[k] : (1 - f) * table[k] + f * table[next];
    }
    floatPosition = p;
  }

  // Quality 2, the taps' window parts precomputed as in the object.
  float w0[5] = {}, wc[5] = {}, ws[5] = {}, off[5] = {};
  float theta = 0;
  // Splits each tap's weight into parts that do not depend on the fraction f. The window 0.54 -
  // 0.46 cos(A - a), with A = 2 pi (2 + j) / 5 and a = theta * f, expands to 0.54 - 0.46 cos A cos
  // a - 0.46 sin A sin a, so one cosine and one sine of a serve all five taps. Must run before
  // sinc(): with the weights still zero the result would be 0 / 0.
  void prepareSinc() {
    theta = float(double(kTwoPi) / 5);
    for (int t = 0; t < 5; ++t) {
      const int j = t - 2;
      // sin(pi (j - f)) differs between taps only in sign, which alternates with j; the common
      // size sin(pi f) cancels when sinc() divides by the sum of the weights. For j = -2 the angle
      // is 0, which gives w0 = 0.54, wc = -0.46 and ws = 0.
      const double sign = j % 2 == 0 ? 1 : -1;
      const double angle = double(kTwoPi) / 5 * (2 + j);
      w0[t] = float(sign * 0.54);
      wc[t] = float(sign * -0.46 * std::cos(angle));
      ws[t] = float(sign * -0.46 * std::sin(angle));
      off[t] = float(j);
    }
  }
  void sinc(const float* freq, float* out) {
    const float* table = this->table;
    const int32_t n = this->n;
    const float theta = this->theta;
    int64_t p = position;
    for (int i = 0; i < kBlock; ++i) {
      p = wrap(p + step(freq[i]));
      const int32_t k = index(p);
      const float f = fraction(p);
      // On a sample exactly, the middle tap would divide 0 by 0, so the sample is returned
      // directly.
      if (f == 0) {
        out[i] = table[k];
        continue;
      }
      // The angle a stays between 0 and 2 pi / 5, about 1.26, where the eight series terms below
      // suffice for float precision.
      const float a = theta * f, a2 = a * a;
      static constexpr float kc[] = {
          1.f,         -1.f / 2,       1.f / 24,        -1.f / 720,
          1.f / 40320, -1.f / 3628800, 1.f / 479001600, -1.f / 87178291200.f};
      static constexpr float ks[] = {
          1.f,          -1.f / 6,        1.f / 120,          -1.f / 5040,
          1.f / 362880, -1.f / 39916800, 1.f / 6227020800.f, -1.f / 1307674368000.f};
      float c = kc[7], s = ks[7];
      // Horner's scheme in a * a for both series at once. The sine's series still lacks one factor
      // a, which is multiplied in after the loop.
      for (int t = 6; t >= 0; --t) {
        c = c * a2 + kc[t];
        s = s * a2 + ks[t];
      }
      s *= a;
      int32_t m = k - 2;
      // The five taps start two samples back and go round the table's end: for k = 0 they read n -
      // 2, n - 1, 0, 1 and 2.
      if (m < 0) m += n;
      float acc = 0, sum = 0;
      for (int t = 0; t < 5; ++t) {
        // The factor f is common to all taps and cancels in the final division. It keeps the
        // middle tap's term f / (f - 0) at 1, where a bare 1 / f would grow huge for small
        // fractions. The other divisors cannot be zero because f lies strictly between 0 and 1.
        const float w = (w0[t] + wc[t] * c + ws[t] * s) * f / (f - off[t]);
        acc += table[m] * w;
        sum += w;
        if (++m == n) m = 0;
      }
      // Dividing by the sum of the weights drops their common factors and makes a constant table
      // read back as that constant.
      out[i] = acc / sum;
    }
    position = p;
  }
};

// The sinc read as first written: sin and cos per tap.
float literalSinc(const float* t, int32_t n, float p) {
  const int32_t i = int32_t(p);
  const float f = p - float(i);
  if (f == 0) return t[i];
  float acc = 0, sum = 0;
  for (int j = -2; j <= 2; ++j) {
    const float x = float(j) - f;
    const float w = 0.54f - 0.46f * std::cos(kTwoPi * (2 + x) / 5);
    const float s = w * std::sin(kPi * x) / (kPi * x);
    // The double remainder folds negative subscripts as well: i = 0 with j = -2 gives n - 2. x is
    // never 0 in the line above, as a zero fraction has already returned.
    acc += t[((i + j) % n + n) % n] * s;
    sum += s;
  }
  return acc / sum;
}

// The object's linear loop in each form the machine runs.
std::vector<OscilForm> kernels() {
  return oscilForms();
}

// One oscil in each form: on a 4096-point table with vibrato (a new step every sample), and at
// a steady 440 Hz on a 2048-point table (the first workload of the engine benchmark).
void benchOscilLinear() {
  struct Tone {
    const char* name;
    int size;
    std::vector<float> frequency;
  };
  const Tone tones[] = {{"vibrato", 4096, frequencySignal()},
                        {"440 Hz", 2048, std::vector<float>(kBlock, 440.0f)}};
  // The form is a setting that outlives this function, so it is saved here and put back at the
  // end; the benchmarks that follow then run in the form chosen for the machine.
  const OscilForm chosen = oscilForm();
  std::vector<float> out(kBlock);
  for (const Tone& tone : tones) {
    const std::vector<float> table = sineTable(tone.size);
    const float handle = registeredTable(table);
    PlainOscil plain(table.data(), tone.size);
    const std::function<void()> handRun([&] {
      plain.linear(tone.frequency.data(), out.data());
      sink += out[7];
    });
    for (OscilForm k : kernels()) {
      useOscilForm(k);
      Oscil o;
      o.setbuffersize(kBlock);
      o.kin(handle, 0);
      // process() takes pointers to non-const floats, hence the cast. It relies on the object
      // leaving its input unwritten: the plain loop and the later forms read the same frequencies.
      float* ins[] = {const_cast<float*>(tone.frequency.data())};
      float* outs[] = {out.data()};
      const std::function<void()> objectRun([&] {
        o.process(ins, outs);
        sink += out[7];
      });
      const auto [object, hand] = nsPerSample(objectRun, handRun);
      char name[64];
      std::snprintf(name, sizeof name, "oscil %s, %s", tone.name, oscilFormName(k));
      report(name, object, hand);
    }
    const double floatLoop = nsPerSample([&] {
      plain.linearFloat(tone.frequency.data(), out.data());
      sink += out[7];
    });
    std::printf("  (the plain loop with a float position: %.2f ns/sample)\n", floatLoop);
  }
  useOscilForm(chosen);
}

void benchOscilSinc() {
  const std::vector<float> table = sineTable(4096);
  const std::vector<float> freq = frequencySignal();
  std::vector<float> out(kBlock);
  float* ins[] = {const_cast<float*>(freq.data())};
  float* outs[] = {out.data()};
  Oscil o;
  o.setbuffersize(kBlock);
  o.setinterqual(2);
  o.kin(registeredTable(table), 0);
  const std::function<void()> objectRun([&] {
    o.process(ins, outs);
    sink += out[7];
  });
  PlainOscil plain(table.data(), 4096);
  // Fills the window parts that plain.sinc() reads; it has to come before the first run.
  plain.prepareSinc();
  const std::function<void()> handRun([&] {
    plain.sinc(freq.data(), out.data());
    sink += out[7];
  });
  const auto [object, hand] = nsPerSample(objectRun, handRun);
  report("oscil sinc quality 2", object, hand);
  float literalPosition = 0;
  const double literal = nsPerSample([&] {
    float p = literalPosition;
    for (int i = 0; i < kBlock; ++i) {
      p += freq[std::size_t(i)] * (4096.0f / 44100);
      if (p > 4096) p -= 4096;
      out[std::size_t(i)] = literalSinc(table.data(), 4096, p);
    }
    literalPosition = p;
    sink += out[7];
  });
  std::printf("  (sinc with sin and cos per tap: %.2f ns/sample)\n", literal);
}

// A bank as the engine runs one: 256 oscils at 100 + 10 i Hz on a 2048-point sine, each block
// one oscillator after the other, each reading its own constant frequency buffer and writing its
// own output buffer; next to the plain loop doing the same per oscillator, on the same buffers.
void benchBank() {
  constexpr int kVoices = 256;
  // 250 blocks of 256 voices are 64,000 oscillator blocks, against 4000 in a single loop's run.
  constexpr int kBankBlocks = kBlocks / 16;  // the same sound as the single loops, 16 times over
  const std::vector<float> table = sineTable(2048);
  const float handle = registeredTable(table);
  // Each voice has buffers of its own, about 1 MB of input and output per side, so memory traffic
  // counts here as it does not with one oscillator. Separate outputs for object and plain loop
  // also allow the comparison at the end.
  std::vector<std::vector<float>> freq(kVoices), objectOut(kVoices), plainOut(kVoices);
  for (int v = 0; v < kVoices; ++v) {
    freq[std::size_t(v)].assign(kBlock, 100.0f + 10.0f * float(v));
    objectOut[std::size_t(v)].assign(kBlock, 0);
    plainOut[std::size_t(v)].assign(kBlock, 0);
  }
  auto time = [&](const std::function<void()>& block) {
    double best = 1e30;
    for (int r = 0; r < kRepeats; ++r) {
      const auto start = std::chrono::steady_clock::now();
      for (int b = 0; b < kBankBlocks; ++b)
        block();
      const std::chrono::duration<double, std::nano> took =
          std::chrono::steady_clock::now() - start;
      best = std::min(best, took.count() / (double(kBankBlocks) * kBlock * kVoices));
    }
    return best;
  };
  const OscilForm chosen = oscilForm();
  for (OscilForm k : kernels()) {
    useOscilForm(k);
    // Both banks are made anew for each form, so that object and plain loop start from position 0
    // together.
    std::vector<std::unique_ptr<Oscil>> bank;
    std::vector<PlainOscil> plain;
    for (int v = 0; v < kVoices; ++v) {
      bank.push_back(std::make_unique<Oscil>());
      bank.back()->setbuffersize(kBlock);
      bank.back()->kin(handle, 0);
      plain.emplace_back(table.data(), 2048);
    }
    const std::function<void()> objects([&] {
      for (int v = 0; v < kVoices; ++v) {
        float* ins[] = {freq[std::size_t(v)].data()};
        float* outs[] = {objectOut[std::size_t(v)].data()};
        bank[std::size_t(v)]->process(ins, outs);
      }
      sink += objectOut[7][7];
    });
    const std::function<void()> hand([&] {
      for (int v = 0; v < kVoices; ++v)
        plain[std::size_t(v)].linear(freq[std::size_t(v)].data(), plainOut[std::size_t(v)].data());
      sink += plainOut[7][7];
    });
    // Warm-up, with the times dropped. Any change here must keep the calls for both sides equal:
    // each ends up with 4 * 7 * 250 = 7000 blocks, and the comparison below holds only if both
    // stand at the same block.
    time(objects);
    time(hand);
    double object = 1e30, loop = 1e30;
    for (int r = 0; r < 3; ++r) {
      object = std::min(object, time(objects));
      loop = std::min(loop, time(hand));
    }
    // Both have run the same number of blocks from position 0: their last blocks must agree.
    float largest = 0;
    for (int v = 0; v < kVoices; ++v)
      for (int i = 0; i < kBlock; ++i)
        largest = std::max(largest, std::fabs(objectOut[std::size_t(v)][std::size_t(i)] -
                                              plainOut[std::size_t(v)][std::size_t(i)]));
    char name[64];
    std::snprintf(name, sizeof name, "bank of 256, %s", oscilFormName(k));
    report(name, object, loop);
    std::printf("  (largest difference from the plain loop: %g)\n", double(largest));
  }
  useOscilForm(chosen);
}

// --- sinus --------------------------------------------------------------------------------

void benchSinus() {
  std::vector<float> out(kBlock);
  float* outs[] = {out.data()};
  Sinus s;
  s.setbuffersize(kBlock);
  const std::function<void()> objectRun([&] {
    s.process(nullptr, outs);
    sink += out[7];
  });
  // The plain sine uses the recurrence y[i] = 2 cos(w) y[i-1] - y[i-2], one multiplication and one
  // subtraction per sample.
  const double w = double(kTwoPi) * 440 / 44100;
  const double c = 2 * std::cos(w);
  // The two outputs before the first, at angles -w and -2w, so that the recurrence begins with 0
  // and then 0.9991 sin(w).
  double state1 = 0.9991 * std::sin(-w), state2 = 0.9991 * std::sin(-2 * w);
  const std::function<void()> handRun([&] {
    double y1 = state1, y2 = state2;
    for (int i = 0; i < kBlock; ++i) {
      const double v = c * y1 - y2;
      y2 = y1;
      y1 = v;
      out[std::size_t(i)] = float(v);
    }
    state1 = y1;
    state2 = y2;
    sink += out[7];
  });
  const auto [object, hand] = nsPerSample(objectRun, handRun);
  report("sinus", object, hand);
}

// --- buzz ---------------------------------------------------------------------------------

double nearest(double x) {
  return (x + 6755399441055744.0) - 6755399441055744.0;
}

// Cosine and sine together, of an angle given in turns: a table of 256 points on the circle,
// corrected by short series for the rest of the angle.
struct PlainCis {
  double cosT[256], sinT[256];
  PlainCis() {
    for (int i = 0; i < 256; ++i) {
      cosT[i] = std::cos(2 * M_PI * i / 256);
      sinT[i] = std::sin(2 * M_PI * i / 256);
    }
  }
  void operator()(double x, double& c, double& s) const {
    const double r = x - nearest(x);
    const double z = r * 256, whole = nearest(z);
    // What remains is at most half a table step, pi / 256 or about 0.012 radians, which is why so
    // few series terms are enough.
    const double b = (z - whole) * (2 * M_PI / 256), b2 = b * b;
    const double cb = 1 + b2 * (-1.0 / 2 + b2 * (1.0 / 24 + b2 * (-1.0 / 720)));
    const double sb = b * (1 + b2 * (-1.0 / 6 + b2 * (1.0 / 120 + b2 * (-1.0 / 5040))));
    // The mask brings negative steps into the table: x = 0.7 gives r = -0.3, z = -76.8 and whole =
    // -77, which becomes 179, the same point on the circle. The addition theorems then join table
    // value and remainder.
    const int i = int(whole) & 255;
    c = cosT[i] * cb - sinT[i] * sb;
    s = sinT[i] * cb + cosT[i] * sb;
  }
};

void benchBuzz() {
  const std::vector<float> freq = frequencySignal();
  std::vector<float> out(kBlock);
  float* ins[] = {const_cast<float*>(freq.data())};
  float* outs[] = {out.data()};
  Buzz b;
  b.setbuffersize(kBlock);
  const std::function<void()> objectRun([&] {
    b.process(ins, outs);
    sink += out[7];
  });
  // The default settings: 10 harmonics from 0, rolloff 0.6.
  const PlainCis cis;
  const double rho = 0.6, k = 0, kn = 10, rhoN = std::pow(rho, 10), rhoN1 = rhoN * rho;
  // The ten weights 0.6^m add up to (1 - rhoN) / (1 - rho), about 2.485, so scale brings the peak
  // at phase 0 to 1.
  const double scale = (1 - rho) / (1 - rhoN), singular = 3.5e-8 / (10 * std::sqrt(10.0));
  double state = 0;
  const std::function<void()> handRun([&] {
    double phase = state;
    for (int i = 0; i < kBlock; ++i) {
      // Taking whole turns off u before it is multiplied is allowed only because k and kn are
      // whole numbers.
      double u = phase - nearest(phase);
      double c1, s1, ck, sk, cn, sn;
      cis(u, c1, s1);
      cis(k * u, ck, sk);
      cis(kn * u, cn, sn);
      const double d = 1 + rho * rho - 2 * rho * c1;
      // The closed form of the sum of rho^m cos(2 pi m u) for m from 0 to 9, so the cost does not
      // grow with the number of harmonics. The terms in brackets are the cosines of (k - 1) u and
      // (kn - 1) u, made from values already at hand.
      const double num = ck - rho * (ck * c1 + sk * s1) - rhoN * cn + rhoN1 * (cn * c1 + sn * s1);
      // Where d vanishes the quotient would be 0 / 0, and its limit, the peak 1, is used. With rho
      // = 0.6 d is never below (1 - 0.6)^2 = 0.16, so here only the test itself is paid for.
      out[std::size_t(i)] = float(d < singular ? 1 : scale * num / d);
      phase += freq[std::size_t(i)] * (1.0 / 44100);
      if (!(phase >= 0 && phase <= 1)) phase -= std::floor(phase);
    }
    state = phase;
    sink += out[7];
  });
  const auto [object, hand] = nsPerSample(objectRun, handRun);
  report("buzz (10 harmonics)", object, hand);
  double literalState = 0;
  const double literal = nsPerSample([&] {
    double p2 = literalState;
    for (int i = 0; i < kBlock; ++i) {
      double sum = 0, w = 1;
      // The same ten harmonics added one by one, with w running through 1, 0.6, 0.36 and so on.
      for (int m = 0; m < 10; ++m, w *= rho)
        sum += w * std::cos(2 * M_PI * m * p2);
      out[std::size_t(i)] = float(scale * sum);
      p2 += freq[std::size_t(i)] * (1.0 / 44100);
      while (p2 > 1)
        p2 -= 1;
    }
    literalState = p2;
    sink += out[7];
  });
  std::printf("  (the sum with one cos per harmonic: %.2f ns/sample)\n", literal);
}

}  // namespace

// Seconds to build one table of the largest size, 2^27 samples.
void benchTableGenerators() {
  struct Definition {
    const char* what;
    const char* generator;
    std::vector<double> arguments;  // after the size
  };
  std::vector<double> twenty(20, 0.5), many;
  for (int k = 1; k <= 999; ++k)
    many.push_back(1.0 / k);
  const Definition definitions[] = {
      {"harm, 20 partials", "harm", twenty},
      {"harm, 999 partials", "harm", many},
      {"window Hann", "window", {2}},
      {"window Kaiser beta 10", "window", {5, 10}},
      {"window Kaiser beta 700", "window", {5, 700}},
      {"buzz 20 harmonics", "buzz", {20, 1, 0.9}},
  };
  for (const Definition& d : definitions) {
    // The size is the first parameter and the definition's arguments follow. 2^27 is a power of
    // two, so the conversion to float is exact.
    std::vector<GeneratorParam> params{{float(kMaxTableSize), {}, {}}};
    for (double v : d.arguments)
      params.push_back({float(v), {}, {}});
    const auto start = std::chrono::steady_clock::now();
    // At four bytes a sample each table takes 512 MiB. It is freed at the end of its pass, before
    // the next one is built.
    TableContents table = generate(findGenerator(d.generator), params, 0);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    sink += table.data[std::size_t(table.size) / 3];
    std::printf("table of 2^27 samples, %-24s %7.2f s\n", d.what, took.count());
  }
}

int main() {
  std::printf("oscil's linear loop runs as %s on this machine\n", oscilFormName(oscilForm()));
  benchOscilLinear();
  benchOscilSinc();
  benchBank();
  benchSinus();
  benchBuzz();
  benchTableGenerators();
  // Printing the sum makes the samples added to it part of the program's output, so the compiler
  // cannot drop the loops that computed them.
  std::printf("(checksum %g)\n", sink);
  return 0;
}
