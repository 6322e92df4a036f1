#pragma once
// The block loops of the operators' audio variants. Each is one tight loop over the block,
// instantiated per operation so that the operation is inlined and the loop vectorised where
// the arithmetic allows. An output buffer may be one of the input buffers (the engine sums in
// place); every loop reads index i before it writes index i.
namespace vek::operators {

// `+` and `*` combine any number of audio inputs.
enum class Fold { none, sum, product };

template <float (*F)(float, float)>
void mapPairs(const float* a, const float* b, float* out, int n) {
#pragma GCC unroll 4
  for (int i = 0; i < n; ++i)
    out[i] = F(a[i], b[i]);
}

template <float (*F)(float)>
void mapEach(const float* x, float* out, int n) {
  for (int i = 0; i < n; ++i)
    out[i] = F(x[i]);
}

template <bool (*Relation)(float, float)>
void compareEach(const float* a, const float* b, float* out, int n) {
  for (int i = 0; i < n; ++i)
    out[i] = Relation(a[i], b[i]) ? 1.0f : 0.0f;
}

// The sum or product of K inputs, accumulated in double precision in input order.
template <Fold Kind, int K>
void foldInputs(float* const* in, float* out, int n) {
  static_assert(Kind != Fold::none && K >= 2);
  const float* src[K];
  for (int j = 0; j < K; ++j)
    src[j] = in[j];
  for (int i = 0; i < n; ++i) {
    double acc = src[0][i];
    for (int j = 1; j < K; ++j) {
      if constexpr (Kind == Fold::sum)
        acc += src[j][i];
      else
        acc *= src[j][i];
    }
    out[i] = float(acc);
  }
}

template <Fold Kind>
inline float combine(float x, float g) {
  if constexpr (Kind == Fold::sum)
    return x + g;
  else
    return x * g;
}

// One input combined with an operand that moves linearly from `current` to `target` over the
// block; the increment is a float computed once per block and added sample by sample. Returns
// the operand's value for the next block, which is exactly `target`.
template <Fold Kind>
float glideBlock(const float* in, float* out, int n, float current, float target) {
  if (current == target) {
    for (int i = 0; i < n; ++i)
      out[i] = combine<Kind>(in[i], current);
    return target;
  }
  const float step = (target - current) / float(n);
  // The operand's chain of additions cannot be shortened without changing its roundings: it
  // goes into a short buffer first, four additions a turn, so that the combining loop over the
  // samples vectorises.
  constexpr int kPart = 64;
  float operand[kPart];
  float g = current;
  for (int start = 0; start < n; start += kPart) {
    const int count = n - start < kPart ? n - start : kPart;
    int k = 0;
    for (; k + 4 <= count; k += 4) {
      operand[k] = g;
      g += step;
      operand[k + 1] = g;
      g += step;
      operand[k + 2] = g;
      g += step;
      operand[k + 3] = g;
      g += step;
    }
    for (; k < count; ++k) {
      operand[k] = g;
      g += step;
    }
    for (k = 0; k < count; ++k)
      out[start + k] = combine<Kind>(in[start + k], operand[k]);
  }
  return target;
}

}  // namespace vek::operators
