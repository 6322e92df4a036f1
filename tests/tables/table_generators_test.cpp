/*
 * Checks the samples that table definitions produce against literal lists and against formulas
 * evaluated in double or long double. Most tests send a definition string to a table object and
 * compare its contents afterwards; the sine sums call the generator directly with a parameter
 * list, so that single samples of very large tables can be picked. The random tests depend on
 * order: they copy the state of the shared source first, draw the expected values from the copy,
 * and then build the tables in that same order. The concat tests pass tables between objects as
 * floats, from the output of one to an input of another.
 */
#include "tables/table_generators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/random15.h"
#include "table_test_support.h"

namespace vek::test {
namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

// Uses a fresh object for each definition, so no earlier contents or loop points can leak in. A
// refusal is recorded as a failure but does not stop here: the contents are returned anyway, and
// the caller's comparison then runs on them.
std::vector<float> build(const std::string& definition) {
  TableObject object;
  std::string reply = ask(object, definition);
  EXPECT_EQ(reply, "") << definition;
  return contents(object);
}

// The tolerance is absolute up to magnitude 1 and relative above it: with 1e-5, a wanted 0.25 may
// be off by 0.00001 and a wanted 9999 by about 0.1. The size check is fatal so that the loop never
// reads past the end of a shorter result, but it leaves only this helper; the calling test goes
// on.
void expectNear(const std::vector<float>& got, const std::vector<double>& want,
                const std::string& what, double tolerance = 1e-5) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(got[i], want[i], tolerance * std::max(1.0, std::fabs(want[i])))
        << what << " at " << i;
}

struct Listed {
  const char* definition;
  std::vector<double> samples;
};

TEST(TableGenerators, ListedContents) {
  // Sizes are rounded by adding 0.5 and truncating, so 2.5 gives three samples, and -1 takes the
  // size from the values. The end point differs by generator: lineseg writes its last x, step
  // fills up to and including it, while expseg stops before it, which is why "expseg 5 0 1 4 16"
  // ends in 0. Where two points share an x, the later one wins: lineseg 7 jumps to 5 at index 2.
  // An even triangle window peaks above 1, as size 4 climbs by 2/3 per sample to 4/3.
  const Listed cases[] = {
      {"empty 4", {0, 0, 0, 0}},
      {"data -1 1 2 3", {1, 2, 3}},
      {"data 5 1 2", {1, 2, 0, 0, 0}},
      {"data 2.5 1 2 3 4", {1, 2, 3}},
      {"lineseg 5 0 0 4 1", {0, 0.25, 0.5, 0.75, 1}},
      {"lineseg -1 0 0 4 1", {0, 0.25, 0.5, 0.75, 1}},
      {"lineseg 7 0 0 2 1 2 5 4 1", {0, 0.5, 5, 3, 1, 0, 0}},
      {"step 6 0 1 3 2 5", {1, 1, 1, 2, 2, 2}},
      {"step -1 0 1 2 3 3", {1, 1, 3, 3}},
      {"step 6 0 4 2", {4, 4, 4, 0, 0, 0}},
      {"expseg 5 0 1 4 16", {1, 2, 4, 8, 0}},
      {"expseg -1 7 -1 2 -4", {-1, -2, 0}},
      {"window 8 6", {1, 1, 1, 1, 1, 1, 1, 1}},
      {"window 5 3", {0, 0.5, 1, 0.5, 0}},
      {"window 4 3", {0, 2.0 / 3, 4.0 / 3, 2.0 / 3}},
      {"window 3 9", {0, 0, 0}},
      {"window 1 1", {1}},
      {"window 1 3", {1}},
      {"window 1 5 4", {1}},
      {"window 5 5 1e39", {0, 0, 1, 0, 0}},
      {"harm 4 1", {0, 1, 0, -1}},
      {"harm,4,0,1", {0, 0, 0, 0}},
      {"polynomial 4 0 1 1 2", {3, 2.5, 2, 1.5}},
      {"buzz 8 1 1 0.5", {1, M_SQRT1_2, 0, -M_SQRT1_2, -1, -M_SQRT1_2, 0, M_SQRT1_2}},
      {"buzz 8 0 4 0.5", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"spline 4 0 1 4 1", {1, 1, 1, 1}},
      // A zero-width segment passes the slope 3 of the first segment on to the third.
      {"spline 6 0 0 2 2 2 2 4 2", {0, 0.25, 2, 4.25, 0, 0}},
  };
  for (const Listed& c : cases)
    expectNear(build(c.definition), c.samples, c.definition);
}

// References that follow the formulas term by term, in double precision.
using Reference = std::function<double(int i, int n)>;

// Symmetric over n - 1 steps, with ends at 0.06 and a peak of 0.98. It needs n of at least 2,
// since a size of 1 would divide by zero.
double hammingRef(int i, int n) {
  return 0.52 - 0.46 * std::cos(kTwoPi * i / (n - 1));
}
double hannRef(int i, int n) {
  return 0.5 * (1 - std::cos(kTwoPi * (i + 1) / (n + 1)));
}
// The bell is centred on n / 2 with a deviation of n / 6, so it is not symmetric over the samples:
// for n = 32 sample 16 is 1, sample 0 is exp(-4.5), about 0.011, and no sample mirrors sample 0.
double gaussRef(int i, int n) {
  double d = i - n / 2.0, w = n / 6.0;
  return std::exp(-0.5 * d * d / (w * w));
}
// Sums the power series of the Bessel function I0, getting each term from the one before by a
// factor of v² / k² with k = 2, 4, 6 and so on: 1 + v²/4 + v⁴/64. The largest argument used with
// it is 700, where the result is about 1.5e302 and still fits a double.
double i0(double v) {
  double sum = 1, term = 1;
  for (double k = 2; std::fabs(term) > 1e-12; k += 2)
    sum += term = term * v * v / k / k;
  return sum;
}
Reference kaiserRef(double beta) {
  return [beta](int i, int n) {
    // Integer division puts the peak on a sample. For n = 33, m is 16 and r runs from -1 to 1; for
    // n = 32 it ends at 15/16. As r never leaves that range, the square root below stays real. A
    // size of 1 would make m zero.
    int m = n / 2;
    double r = double(i - m) / m;
    return i0(beta * std::sqrt(1 - r * r)) / i0(beta);
  };
}
// `unitScale`: a rolloff of -1 is scaled like one of 1, where the general scale is 0/0.
Reference buzzRef(int nharm, int low, double r, bool unitScale = false) {
  return [=](int i, int n) {
    // For a positive r the scale brings the peak of the sum to 1: four harmonics at r = 0.5 add up
    // to 1.875, and 0.5 / 0.9375 is the inverse of that. Near r = 1 the quotient turns into 0/0,
    // so the scale is fixed at 1 and twenty harmonics peak at 20. Above 1 both differences are
    // negative and the scale stays positive.
    double scale = unitScale || std::fabs(r - 1) < 1e-6
                       ? 1
                       : (1 - std::fabs(r)) / (1 - std::fabs(std::pow(r, nharm)));
    double sum = 0;
    for (int k = low; k < low + nharm; ++k)
      sum += std::pow(r, k - low) * std::cos(kTwoPi * k * i / n);
    return scale * sum;
  };
}

// The size is given apart from the definition because a definition may leave it to the generator,
// as "buzz 0 4 2 0.5" does.
struct Formula {
  const char* definition;
  int size;
  Reference reference;
};

TEST(TableGenerators, ContentsFollowTheirFormulas) {
  // The buzz cases with a zero pin down how the missing value is derived. Without a size, 4
  // harmonics from the 2nd give 2 * (4 + 2) = 12 samples; without a harmonic count, 64 samples
  // from the 3rd give 64 / 2 - 3 = 29 harmonics.
  const Formula cases[] = {
      {"window 16 1", 16, hammingRef},
      {"window 15 2", 15, hannRef},
      {"window 32 4", 32, gaussRef},
      {"window 33 5 6.5", 33, kaiserRef(6.5)},
      {"window 32 5 700", 32, kaiserRef(700)},
      {"harm 64 1 0.5 0 0.25", 64,
       [](int i, int n) {
         return std::sin(kTwoPi * i / n) + 0.5 * std::sin(kTwoPi * 2 * i / n) +
                0.25 * std::sin(kTwoPi * 4 * i / n);
       }},
      {"harm_phase 50 1 0.3 0.5 -1", 50,
       [](int i, int n) {
         // The phase sits inside the bracket that the partial number multiplies, so it is a shift
         // in time of the whole partial: -1 on the second partial moves its sine by -2 radians.
         return std::sin(kTwoPi * (double(i) / n + 0.3 / kTwoPi)) +
                0.5 * std::sin(kTwoPi * 2 * (double(i) / n - 1 / kTwoPi));
       }},
      {"periodic 40 1.5 2 0.1 0.25 3 1 0 -1", 40,
       [](int i, int n) {
         return 0.25 + 2 * std::sin(kTwoPi * 1.5 * (double(i) / n + 0.1 / kTwoPi)) - 1 +
                std::sin(kTwoPi * 3 * double(i) / n);
       }},
      {"polynomial 20 -1 3 0.5 -2 0 1", 20,
       [](int i, int n) {
         // The x range is walked backwards, from xmax 3 at sample 0 towards xmin -1, which is
         // never reached: sample 10 of 20 is at x = 1.
         double x = -1 + 4.0 * (n - i) / n;
         return 0.5 - 2 * x + x * x * x;
       }},
      {"cubicseg 12 0 1 3 0 6 2 9 -1 12 0", 12,
       [](int i, int) {
         // Segments (0,1)-(3,0)-(6,2) and (6,2)-(9,-1)-(12,0), each with its turning point at
         // the middle x.
         auto seg = [](double t, double L, double yL, double M, double yM, double R, double yR) {
           // The squared factor makes the curve pass through the middle point with slope zero, and
           // a and b are solved so that it also meets both ends. For the first segment a is 1/54
           // and b is 1/9; at t = 6 that gives 9 * (6/54 + 1/9) = 2, the wanted end value.
           double a = ((yL - yM) / ((L - M) * (L - M)) - (yR - yM) / ((R - M) * (R - M))) / (L - R);
           double b = (yL - yM) / ((L - M) * (L - M)) - a * L;
           return yM + (t - M) * (t - M) * (a * t + b);
         };
         return i < 6 ? seg(i, 0, 1, 3, 0, 6, 2) : seg(i, 6, 2, 9, -1, 12, 0);
       }},
      {"spline 10 0 0 4 1 7 -1", 10,
       [](int i, int) {
         double s = 0, a = 0, b = 4, y0 = 0, y1 = 1;
         double A = (y1 - y0 - s * (b - a)) / std::pow(b - a, 3);
         if (i < 4) return y0 + s * (i - a) + A * std::pow(i - a, 3);
         // Each segment starts with the slope at which the previous one ended, so s must be
         // updated before a, b and the y values are replaced. The first segment has A = 1/64 and
         // ends with slope 3/64 * 16 = 0.75. From the last x on, the table stays zero.
         s += 3 * A * (b - a) * (b - a);
         a = 4, b = 7, y0 = 1, y1 = -1;
         A = (y1 - y0 - s * (b - a)) / std::pow(b - a, 3);
         return i < 7 ? y0 + s * (i - a) + A * std::pow(i - a, 3) : 0.0;
       }},
      {"buzz 64 5 2 0.7", 64, buzzRef(5, 2, 0.7)},
      {"buzz 64 0 3 0.9", 64, buzzRef(29, 3, 0.9)},
      {"buzz 100 20 1 1", 100, buzzRef(20, 1, 1)},
      {"buzz 48 7 1 -0.8", 48, buzzRef(7, 1, -0.8)},
      {"buzz 32 6 3 1.5", 32, buzzRef(6, 3, 1.5)},
      // rnd(-3) is trunc(-2.5) = -2; 50 harmonics on 40 samples alias.
      {"buzz 40 50 -3 0.999", 40, buzzRef(50, -2, 0.999)},
      {"buzz 0 4 2 0.5", 12, buzzRef(4, 2, 0.5)},
      {"buzz 30 5 2 -1", 30, buzzRef(5, 2, -1, true)},
      {"buzz 30 4 2 -1", 30, buzzRef(4, 2, -1, true)},
  };
  for (const Formula& c : cases) {
    std::vector<double> want;
    for (int i = 0; i < c.size; ++i)
      want.push_back(c.reference(i, c.size));
    expectNear(build(c.definition), want, c.definition, 2e-5);
  }
}

// The sine sums (harm, harm_phase, periodic) are built with recurrences; they must stay within
// float precision of the formula evaluated term by term, over sizes that cross the recurrences'
// blocks and restarts, many partials, and the largest table.
struct SineCase {
  std::string generator;
  std::vector<double> params;  // p0 … as the definition gives them
};

// The formula of each generator term by term, in double precision, at sample i; `bound` gets the
// largest magnitude the sum can reach.
double sineFormula(const SineCase& c, int64_t i, double& bound) {
  const int64_t n = int64_t(c.params[0]);
  // Reduces the angle to a fraction of one turn in integers before any rounding: partial 7 at
  // sample 50 of 100 is 350 mod 100, half a turn. Multiplying in floating point first would lose
  // digits in the sine of a large angle, and the reference has to be more exact than the table.
  const auto turns = [&](int64_t k) { return double((k % n) * (i % n) % n) / double(n); };
  double sum = 0;
  bound = 0;
  if (c.generator == "harm") {
    for (std::size_t k = 1; k < c.params.size(); ++k) {
      sum += c.params[k] * std::sin(kTwoPi * turns(int64_t(k)));
      bound += std::fabs(c.params[k]);
    }
  } else if (c.generator == "harm_phase") {
    // Parameters after the size come in pairs, amplitude at 2k - 1 and phase at 2k. The condition
    // tests the phase index, so an incomplete last pair is never read.
    for (std::size_t k = 1; 2 * k < c.params.size(); ++k) {
      sum += c.params[2 * k - 1] * std::sin(kTwoPi * turns(int64_t(k)) + k * c.params[2 * k]);
      bound += std::fabs(c.params[2 * k - 1]);
    }
  } else {
    for (std::size_t g = 1; g + 3 < c.params.size(); g += 4) {
      const double f = c.params[g], a = c.params[g + 1], ph = c.params[g + 2];
      // The frequency may be fractional, so the angle cannot be reduced in integers as for the
      // other two generators. The offset is added per group and therefore counts towards the bound
      // as well.
      sum += c.params[g + 3] + a * std::sin(kTwoPi * f * (double(i) / n + ph / kTwoPi));
      bound += std::fabs(a) + std::fabs(c.params[g + 3]);
    }
  }
  return sum;
}

// Checks samples `indexes` of the generated table against the formula: within one float epsilon
// of the largest magnitude the sum can reach.
void expectSineSum(const SineCase& c, const std::vector<int64_t>& indexes) {
  std::vector<GeneratorParam> params;
  for (double v : c.params)
    params.push_back({float(v), std::to_string(v), {}});
  SineCase asFloats = c;  // the table sees the parameters as floats
  // Without this the comparison would measure the rounding of the input: 0.3 becomes about
  // 0.300000012, and an error in a frequency grows along the table.
  for (std::size_t k = 0; k < params.size(); ++k)
    asFloats.params[k] = params[k].value;
  TableContents table = generate(findGenerator(c.generator), params, 0);
  // Fatal, because the samples below are indexed on the strength of this size.
  ASSERT_EQ(table.size, int64_t(asFloats.params[0]));
  int failures = 0;
  for (int64_t i : indexes) {
    double bound;
    const double want = sineFormula(asFloats, i, bound);
    // For a bound of 2 the tolerance is about 2.4e-7. The floor of 1e-30 keeps it above zero when
    // every amplitude is zero.
    const double tolerance = std::max(bound, 1e-30) * 0x1p-23;
    // The counter only moves for samples outside the tolerance, and reports stop after five, so
    // one broken recurrence does not print thousands of lines.
    if (std::fabs(table.data[i] - want) > tolerance && ++failures <= 5)
      ADD_FAILURE() << c.generator << " size " << table.size << " with " << c.params.size() - 1
                    << " parameters, sample " << i << ": " << table.data[i] << " instead of "
                    << want;
  }
}

std::vector<int64_t> allIndexes(int64_t n) {
  std::vector<int64_t> all(std::size_t(n), 0);
  for (int64_t i = 0; i < n; ++i)
    all[std::size_t(i)] = i;
  return all;
}

TEST(TableGenerators, SineSumsFollowTheirFormulasOverGeneratedDefinitions) {
  // The seed is fixed so that a failing definition comes back on the next run.
  std::mt19937 random(20240611);
  std::uniform_real_distribution<double> amplitude(-2, 2), phase(-7, 7), frequency(-40, 40);
  // The smallest sizes have fewer samples than a definition may have partials, so the higher
  // partials alias; the reference covers this by taking the partial number modulo the size.
  const int64_t sizes[] = {1, 2, 3, 7, 16, 17, 100, 2047, 2048, 2049, 32768, 40001, 65536 * 3 + 5};
  for (int64_t n : sizes) {
    for (const char* generator : {"harm", "harm_phase", "periodic"}) {
      SineCase c{generator, {double(n)}};
      const int partials = std::uniform_int_distribution<int>(1, 40)(random);
      for (int k = 0; k < partials; ++k) {
        if (c.generator == "harm") {
          // Partials 4, 11, 18 and so on get an amplitude of exactly zero, which leaves gaps
          // between the sounding ones.
          c.params.push_back(k % 7 == 3 ? 0.0 : amplitude(random));
        } else if (c.generator == "harm_phase") {
          c.params.push_back(amplitude(random));
          c.params.push_back(phase(random));
        } else {
          // Whole and fractional frequencies, offsets and phases.
          const double f = frequency(random);
          c.params.push_back(k % 2 == 0 ? std::round(f) : f);
          c.params.push_back(amplitude(random));
          c.params.push_back(phase(random));
          c.params.push_back(amplitude(random) / 4);
        }
      }
      expectSineSum(c, allIndexes(n));
    }
  }
}

TEST(TableGenerators, SineSumsKeepTheirPrecisionOverTheLargestTable) {
  const int64_t n = kMaxTableSize;
  // Every sample of the first blocks, across the restarts, and a spread over the whole table,
  // with the last samples, where the recurrences have run longest.
  std::vector<int64_t> indexes;
  for (int64_t i = 0; i < 70000; ++i)
    indexes.push_back(i);
  // The stride is a prime, so the checked samples fall on changing offsets within blocks of a
  // power of two instead of hitting the same one each time.
  for (int64_t i = 70000; i < n; i += 997)
    indexes.push_back(i);
  for (int64_t i = n - 5000; i < n; ++i)
    indexes.push_back(i);
  expectSineSum({"harm", {double(n), 1, 0, -0.5, 0.25}}, indexes);
  expectSineSum({"harm_phase", {double(n), 0.7, 1.3, 0.2, -2}}, indexes);
  expectSineSum({"periodic", {double(n), 2.5, 1, 0.3, 0.1, 1000, 0.5, 0, 0}}, indexes);
}

// An 999-partial table is a table of many partials, not a long wait: the largest size takes
// seconds (bench/workloads_bench prints the figure). Here: many partials on a short table.
TEST(TableGenerators, HarmWithManyPartialsFollowsItsFormula) {
  // The amplitudes 1/k add up to about 7.48, so each sample may be off by roughly 8.9e-7 after 999
  // partials.
  SineCase c{"harm", {4099}};
  for (int k = 1; k <= 999; ++k)
    c.params.push_back(1.0 / k);
  expectSineSum(c, allIndexes(4099));
}

// The Kaiser window I0(β sqrt(1 − ((i − m)/m)²)) / I0(β) with I0 summed in long double, whose
// range holds I0 of every β below 11000.
long double i0Long(long double v) {
  // The stop is relative to the sum because the terms first grow for a large argument: for 3000
  // the sum ends near 10^1300, where a fixed limit would mean nothing.
  long double sum = 1, term = 1;
  for (int k = 2; term > 1e-22L * sum; k += 2)
    sum += term = term * v * v / k / k;
  return sum;
}

TEST(TableGenerators, WindowsFollowTheirFormulasOverGeneratedSizes) {
  const int sizes[] = {2, 3, 8, 33, 2048, 4097, 20001};
  // I0 of 712 still fits a double and I0 of 800 does not, so the larger values need a window that
  // never forms I0 in double by itself.
  const double betas[] = {0, 0.5, 3, 6.5, 20, 49.9, 50, 51, 120, 700, 712, 800, 3000};
  for (int n : sizes) {
    const std::string size = std::to_string(n);
    std::vector<double> hamming, hann;
    for (int i = 0; i < n; ++i) {
      hamming.push_back(hammingRef(i, n));
      hann.push_back(hannRef(i, n));
    }
    expectNear(build("window " + size + " 1"), hamming, "Hamming " + size, 1e-6);
    expectNear(build("window " + size + " 2"), hann, "Hann " + size, 1e-6);
    for (double written : betas) {
      const double beta = float(written);  // as the table reads it
      std::vector<double> kaiser;
      const int m = n / 2;
      for (int i = 0; i < n; ++i) {
        const long double r = (long double)(i - m) / m;
        // Both I0 values may lie beyond double, but their quotient is at most 1, so narrowing
        // happens only after the division.
        kaiser.push_back(double(i0Long(beta * std::sqrt(1 - r * r)) / i0Long(beta)));
      }
      const std::string definition = "window " + size + " 5 " + std::to_string(written);
      const std::vector<float> got = build(definition);
      ASSERT_EQ(got.size(), kaiser.size());
      for (int i = 0; i < n; ++i) {
        // Relative to the value down to the smallest normal float, where float rounding rules.
        const double tolerance = 1e-6 * std::max(kaiser[i], 1.2e-38);
        if (std::fabs(got[i] - kaiser[i]) > tolerance) {
          ADD_FAILURE() << definition << " at " << i << ": " << got[i] << " instead of "
                        << kaiser[i];
          break;
        }
      }
    }
  }
}

// Draws of the engine's 15-bit source, taken from a copy so that the table sees the same ones.
TEST(TableGenerators, RandomTablesUseTheSharedSourceInOrder) {
  // The snapshot must be taken before the first build, and the four lists below must be filled in
  // the order of the four builds, because every draw moves the sequence: 6 uniform, 12 linear, 6
  // exponential and 12 Gaussian.
  Random15 copy = sharedRandom().snapshot();
  auto u = [&] { return copy.next() / 32767.0; };
  std::vector<double> uniform, linear, gauss, exponential;
  for (int i = 0; i < 6; ++i)
    uniform.push_back(u() * 4 - 1);
  for (int i = 0; i < 6; ++i) {
    // The linear table uses the greater of two draws, which makes high values likelier: 0.25 and
    // 0.5 give 0.5 * 2 + 3 = 4.
    double a = u(), b = u();
    linear.push_back(std::max(a, b) * 2 + 3);
  }
  // A draw of 0 is lifted to the smallest nonzero one, 1/32767, since the logarithm of 0 is
  // infinite.
  for (int i = 0; i < 6; ++i)
    exponential.push_back(-std::log(std::max(u(), 1 / 32767.0)) * 0.5);
  for (int i = 0; i < 6; ++i) {
    double u1 = u(), u2 = u();
    // The first draw sets the radius and the second the angle. The fourth parameter is a variance,
    // hence the factor 2 for a given 4.
    gauss.push_back(
        std::cos(kTwoPi * u2) * std::sqrt(-2 * std::log(std::max(u1, 1 / 32767.0))) * 2 + 10);
  }
  expectNear(build("random 6 1 -1 3"), uniform, "uniform");
  expectNear(build("random 6 2 3 5"), linear, "linear");
  expectNear(build("random 6 3 0.5"), exponential, "exponential");
  expectNear(build("random 6 4 10 4"), gauss, "Gaussian");
}

TEST(TableGenerators, PoissonIsAPulseTrainThatEndsInZerosWhenTheLastGapOverruns) {
  Random15 copy = sharedRandom().snapshot();
  std::vector<double> want(200, 0);
  for (std::size_t i = 0; i < want.size();) {
    double u = std::max(copy.next() / 32767.0, 1 / 32767.0);
    // The gap is the number of zeros before the next pulse: a draw of 0.5 gives 0.693 * 30 = 20.8,
    // so 20 zeros. It can reach 311, more than the table holds, so the index is checked again
    // before writing.
    i += std::size_t(std::floor(-std::log(u) * 30));
    if (i < want.size()) want[i++] = 1;
  }
  expectNear(build("random 200 5 30"), want, "Poisson");
  // A mean far beyond the table: the first gap runs past the end.
  expectNear(build("random 5 5 1e9"), std::vector<double>(5, 0), "long gap");
}

TEST(TableGenerators, ConcatJoinsTheInputTablesUpToTheFirstEmptyInput) {
  TableObject a, b, c, joined;
  ask(a, "data 3 1 2 3");
  ask(b, "data 3 4 5 6");
  ask(c, "data 2 7 8");
  for (int i = 0; i < 3; ++i)
    ask(joined, "_UP");
  float va, vb, vc;
  a.kout(&va, 0);
  b.kout(&vb, 0);
  c.kout(&vc, 0);
  joined.kin(va, 0);
  joined.kin(vb, 1);
  EXPECT_EQ(ask(joined, "concat 4"), "");
  expectNear(contents(joined), {1, 2, 3, 4}, "concat 4");
  // A size of -1 takes the sum of the inputs, 3 + 3, where the size of 4 above cut the second
  // table after its first sample.
  EXPECT_EQ(ask(joined, "concat -1"), "");
  expectNear(contents(joined), {1, 2, 3, 4, 5, 6}, "sum of the sizes");
  EXPECT_EQ(ask(joined, "concat 8 99"), "");
  expectNear(contents(joined), {1, 2, 3, 4, 5, 6, 0, 0}, "zeros after the inputs");
  // Clearing input 0 while inputs 1 and 2 hold tables shows that the search stops at the first
  // empty input: nothing is joined, although two tables are still connected.
  joined.kin(0.0f, 0);
  joined.kin(vc, 2);
  EXPECT_EQ(ask(joined, "concat"), "!table: table needs at least 2 parameters.");
  EXPECT_EQ(ask(joined, "concat 0"), "!table:: concat: no tables are given as argument.");
}

TEST(TableGenerators, ConcatCopiesLongTablesWhole) {
  TableObject longTable, shortTable, joined;
  ask(longTable, "lineseg 10000 0 0 9999 9999");
  ask(shortTable, "data -1 -1 -2");
  float vl, vs;
  longTable.kout(&vl, 0);
  shortTable.kout(&vs, 0);
  ask(joined, "_UP");
  ask(joined, "_UP");
  joined.kin(vl, 0);
  joined.kin(vs, 1);
  ask(joined, "concat 0");
  std::vector<double> want;
  for (int i = 0; i < 10000; ++i)
    want.push_back(i);
  want.push_back(-1);
  want.push_back(-2);
  expectNear(contents(joined), want, "long concat");
}

TEST(TableGenerators, ATableConcatenatedFromItselfIsStillFreed) {
  // A weak pointer sees the table without owning it, so it expires only if the object's own input
  // no longer holds the table when the object is gone.
  std::weak_ptr<Table> watch;
  {
    TableObject self;
    watch = self.table();
    float v;
    self.kout(&v, 0);
    ask(self, "_UP");
    self.kin(v, 0);
    EXPECT_EQ(ask(self, "concat 0"), "");
    expectNear(contents(self), std::vector<double>(16, 0), "self");
    self.kin(0.0f, 0);  // the engine clears the input when it removes the wire
  }
  EXPECT_TRUE(watch.expired());
}

TEST(TableGenerators, NamesKeepTheirIndexes) {
  // The position in this list is the number kept in a table's generator field, so reordering the
  // generators changes what a stored number means.
  const char* names[] = {"sample",   "data",   "random",     "step",   "lineseg", "expseg",
                         "cubicseg", "spline", "polynomial", "window", "harm",    "harm_phase",
                         "periodic", "buzz",   "concat",     "empty",  "hrtf"};
  for (int i = 0; i < kGeneratorCount; ++i) {
    EXPECT_EQ(generatorName(i), names[i]);
    EXPECT_EQ(findGenerator(names[i]), i);
  }
  TableObject t;
  ask(t, "harm_phase 8 1 0");
  TableGuard guard(*t.table());
  EXPECT_EQ(guard->generator, 11);
  // The count leaves out the name but includes the size, so the phase is parameter 2, kept with
  // its text as written.
  EXPECT_EQ(guard->paramCount, 3);
  EXPECT_EQ(guard->params[2].text, "0");
}

}  // namespace
}  // namespace vek::test
