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

// One input combined (by the sum or the product) with an operand that moves linearly from
// `current` to `target` over the block: the increment is a float computed once per block and
// added sample by sample. Returns the operand's value for the next block, which is exactly
// `target`.
float glideBlock(Fold kind, const float* in, float* out, int n, float current, float target);

}  // namespace vek::operators
