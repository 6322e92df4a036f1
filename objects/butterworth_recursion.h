#pragma once
// The two-pole recursion of lopass, hipass, bandpass and bandstop (filters.h), in double.
namespace vek {

struct Recursion {
  double a0, a1, a2, b1, b2;
};
struct History {
  double x1, x2, y1, y2;
};

// One step of the recursion. The terms are added in the formula's order, except the last
// output's, added last: the only term that waits on the sample before is then one product and
// one subtraction away from it, which halves the chain that bounds the loop.
[[gnu::always_inline]] inline double recursionStep(const Recursion& c, double x, double x1,
                                                   double x2, double y1, double y2) {
  return c.a0 * x + c.a1 * x1 + c.a2 * x2 - c.b2 * y2 - c.b1 * y1;
}

// The recursion over a block (kAntiDenormal added to every input sample); in place allowed.
// Compiled for each instruction set (Google Highway's targets), the widest the machine runs
// called: a chain of dependent steps that no vector shortens, but the three-operand forms of
// the wider sets need no register copies. Never with fused multiply-adds: every product and
// sum rounds as in the plain form.
void runRecursion(const Recursion& c, History& h, const float* in, float* out, int samples);

}  // namespace vek
