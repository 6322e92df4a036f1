#pragma once
// Spectral objects and the block writer:
// - fft: short-time analysis of the input into a real and an imaginary table, one frame of len
//   samples every shift samples, transformed at size points;
// - ifft: resynthesis from such a pair of tables by overlap-add;
// - sblock: audio blocks into a table (the latest block, a one-shot recording or a ring).
//
// Conventions, for comparing with other tools: fft computes
//   X[k] = 1 / (2N) * sum over j of x[j] e^(+2 pi i j k / N)      (N = size)
// (the positive exponent and the 1 / (2N) scale, not the usual e^(-...) unscaled), and ifft
//   y[j] = 4 * sum over k of X[k] e^(-2 pi i j k / N),
// so an fft wired to an ifft with equal len, shift and size and no windows gives back twice its
// input. Both transforms are ComplexFft (objects/fft.h) run over the first N points.
//
// Threads: the text commands run on the command thread; kin on the command or control thread, or
// on the audio thread (a value sent from inside a block); process on the audio thread. The
// engine never runs two of them on one object at once. The len, shift, size and
// sblock position inputs only store values, so values pushed from an audio-thread object may
// drive them; the table inputs look tables up in the registry, which the audio thread must not
// do: wire tables from the table objects only. Values these objects send with pushControl are
// sent after every table lock is released.
#include <cstdint>
#include <vector>

#include "engine/object_registry.h"
#include "kit/object_kit.h"
#include "objects/fft.h"
#include "tables/table_registry.h"

namespace vek {

class ObjectHost;

// Up to three tables locked together, always in one process-wide order (by address), whatever
// the order of the inputs, so that two objects holding the same tables in swapped roles never
// wait on each other. A table given twice is locked once.
class TableLocks {
 public:
  TableLocks(Table* a, Table* b, Table* c);
  ~TableLocks();
  TableLocks(const TableLocks&) = delete;
  TableLocks& operator=(const TableLocks&) = delete;

 private:
  Table* held_[3] = {};
};

// The frame settings fft and ifft share, with their inputs' texts.
struct FrameSettings {
  static constexpr int kMaxLength = 8192;
  int len = 512;
  int64_t shift = 512;
  int size = 512;
};

// What both transform objects hold: the frame settings, the three table inputs and one plan of
// the largest size.
class FrameObject : public KitObject {
 protected:
  FrameObject(const Variant& variant, const char* name);
  // Ports 0, 1 and 5 (tables) and 2, 3, 4 (len, shift, size). True when len, shift or size
  // changed, which returns the object's ring position to 0.
  bool takeInput(float value, int port);
  // Under the locks: both tables hold at least size / 2 + 1 values, a connected window at
  // least len, and len is not 0 (a ring of no room takes no frames).
  bool tablesFit() const;

  const char* name_;
  FrameSettings settings_;
  TableInput real_, imaginary_, window_;
  ComplexFft plan_{FrameSettings::kMaxLength};
  std::vector<float> work_;  // kMaxLength complex values
};

class Fft final : public FrameObject {
 public:
  explicit Fft(const ObjectContext& context);
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;
  void reset() override;

 private:
  void takeFrame();

  ObjectHost& host_;
  ObjectId id_;
  std::vector<float> ring_;  // 2 * kMaxLength samples, the last 2 * len of the input
  int writePosition_ = 0;
  int frameStart_ = 0;
  int64_t sampleCount_ = 0;
};

class Ifft final : public FrameObject {
 public:
  Ifft();
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;
  void reset() override;

 private:
  void addFrame();

  std::vector<float> ring_;  // 2 * kMaxLength samples of pending output
  int outputPosition_ = 0;
  int64_t frameCounter_ = 511;
};

// sblock. The recording variant's audio output carries, in its first sample, the table position
// at which the block was written; the other samples, and every sample of a block not written,
// are 0.
class Sblock final : public KitObject {
 public:
  explicit Sblock(const ObjectContext& context);
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;

 protected:
  void variantEntered(int index) override;

 private:
  // The value sent after the block; writes the table and the output's first sample.
  float writeBlock(const float* in, float* out);

  ObjectHost& host_;
  ObjectId id_;
  TableInput table_;
  bool on_ = true;
  int64_t start_ = 0, end_ = -1, write_ = 0;
};

}  // namespace vek
