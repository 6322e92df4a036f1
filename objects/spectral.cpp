/*
 * Carries audio into tables and back: frames analysed into a pair of spectrum tables, a signal
 * rebuilt from such a pair, and blocks written into a table as they are. fft and ifft share the
 * tables and the len, shift and size settings of FrameObject, but each has its own ring, of which
 * 2 * len samples are in use. Their process locks the tables, tests that they fit and then walks
 * through the block, running a transform each time shift samples have passed. Settings and tables
 * can change between blocks, so the fit is tested anew in each one, before table data is used. fft
 * and sblock push their control value after their table locks are released.
 */
#include "objects/spectral.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "engine/failure.h"
#include "engine/numeric.h"
#include "engine/object_host.h"
#include "tables/table_input.h"

namespace vek {

namespace {

// The samples a table holds; the caller holds its lock. A table without samples holds none.
int32_t heldSize(const Table* table) {
  return table && table->data ? table->size : 0;
}

// The smallest power of two not below n (1 for n = 0).
int powerOfTwoFrom(int n) {
  // 1000 gives 1024, and 1024 gives itself. The callers' range test on len keeps the doubling far
  // from overflow.
  int p = 1;
  while (p < n)
    p *= 2;
  return p;
}

constexpr std::string_view kFrameIns[] = {"real table",
                                          "imaginary table",
                                          "frame length (len)",
                                          "hop size (shift)",
                                          "transform size (0: from len)",
                                          "window table"};
constexpr std::string_view kFftIn[] = {"signal"};
constexpr std::string_view kFftOut[] = {"1 when a frame was taken in this block, else 0"};
constexpr std::string_view kIfftIn[] = {"unused"};
constexpr std::string_view kIfftOut[] = {"resynthesised signal"};
constexpr Variant kFft{{1, 0, 6, 1}, {{kFftIn, {}, kFrameIns, kFftOut}}};
constexpr Variant kIfft{{1, 1, 6, 0}, {{kIfftIn, kIfftOut, kFrameIns, {}}}};

}  // namespace

// --- table locks ------------------------------------------------------------------------------

TableLocks::TableLocks(Table* a, Table* b, Table* c) : held_{a, b, c} {
  // Sorted by address, so that two objects sharing tables lock them in the same order and cannot
  // each wait for the other. std::less gives a total order even for unrelated pointers, which the
  // built-in comparison does not promise.
  std::sort(held_, held_ + 3, std::less<Table*>());
  for (int i = 0; i < 3; ++i) {
    if (!held_[i] || (i > 0 && held_[i] == held_[i - 1])) {
      if (held_[i]) held_[i] = nullptr;
      continue;
    }
    held_[i]->lock.lock();
  }
}

TableLocks::~TableLocks() {
  for (Table* t : held_)
    if (t) t->lock.unlock();
}

// --- shared frame settings --------------------------------------------------------------------

FrameObject::FrameObject(const Variant& variant, const char* name)
    : KitObject(variant), name_(name), work_(2 * std::size_t(FrameSettings::kMaxLength)) {}

// Returns true after an accepted len, shift or size. The caller's kin then puts its ring position
// back to 0, because len decides how much of the ring is in use. A table leaves the position
// alone.
bool FrameObject::takeInput(float value, int port) {
  switch (port) {
    case 0:
      acceptTable(real_, value, {name_, 1});
      return false;
    case 1:
      acceptTable(imaginary_, value, {name_, 2});
      return false;
    case 5:
      acceptTable(window_, value, {name_, 6});
      return false;
    case 2:
      // Written as a negated range so that a NaN, which fails every comparison, is refused as
      // well.
      if (!(value >= 0 && value <= FrameSettings::kMaxLength))
        return refusef(std::string_view(name_) == "fft"
                           ? "%s:: 3nd controlinput: len can't be negative or greater than 8192."
                           : "%s:: 3nd controlinput: len can't be negative or higher than 8192.",
                       name_);
      // Rounded to the nearest whole number: 511.6 becomes 512. A value below 0.5 becomes 0, a len
      // that tablesFit turns down.
      settings_.len = saturatingInt(std::floor(double(value) + 0.5));
      return true;
    case 3:
      // With shift no smaller than the block, a block contains at most one frame. The test uses
      // the block size at the moment the value arrives.
      if (!(value >= float(blockSize)))
        return refusef(
            "%s:: 4nd controlinput: shift can't be less than the buffersize according to the "
            "MPEG-4 SA standard.",
            name_);
      if (value <= 0) return refusef("%s:: 4nd controlinput: shift can't be negative.", name_);
      settings_.shift = saturatingInt64(std::floor(double(value) + 0.5));
      return true;
    case 4: {
      if (!(value >= 0 && value <= FrameSettings::kMaxLength))
        return refusef("%s:: 5nd controlinput: size can't be negative or greater than 8192.",
                       name_);
      // For 0 the logarithm is minus infinity and the difference below is a NaN, so the test lets
      // it pass, and the size is derived from len: 1000 gives 1024. A later len does not change a
      // size found this way.
      const double octaves = std::log2(double(value));
      // The distance is measured from the power below, so 1024.05 passes while 1023.9 is refused.
      if (std::fabs(octaves - std::floor(octaves)) > 0.0001)
        return refusef("%s:: 5th controlinput: FFT size must be a power of two.", name_);
      // Sizes just above a power of two round to it; the values below 0.5 that pass the test
      // (0.25, 0.125, ...) would round to no points at all and take the one-point transform.
      settings_.size = value == 0 ? powerOfTwoFrom(settings_.len)
                                  : std::max(1, saturatingInt(std::floor(double(value) + 0.5)));
      return true;
    }
    default:
      return false;
  }
}

bool FrameObject::tablesFit() const {
  // The spectrum of a real signal is determined by its lower half and the middle point: a size of
  // 1024 needs 513 places.
  const int32_t least = settings_.size / 2 + 1;
  const Table* window = window_.get();
  // A len of 0 is turned down here, which also keeps the ring length above 0. The window is
  // optional, but if present it has to cover the whole len. Call this with the tables locked.
  return settings_.len > 0 && heldSize(real_.get()) >= least &&
         heldSize(imaginary_.get()) >= least && (!window || heldSize(window) >= settings_.len);
}

// --- fft --------------------------------------------------------------------------------------

Fft::Fft(const ObjectContext& context)
    : FrameObject(kFft, "fft"),
      host_(context.host),
      id_(context.id),
      ring_(2 * std::size_t(FrameSettings::kMaxLength)) {
  useHelp(
      "fft: short-time Fourier analysis. Every shift samples the last len samples (times the "
      "window) are transformed at size points into the real and imaginary tables: X[k] = "
      "1/(2N) sum x[j] e^(+2 pi i j k / N). Sends 1 after a block with a frame, else 0.");
}

bool Fft::kin(float value, int port) {
  if (takeInput(value, port)) writePosition_ = 0;
  return false;
}

void Fft::reset() {
  writePosition_ = 0;
  frameStart_ = 0;
  sampleCount_ = 0;
}

// The frame flag is pushed after the tables are released: the receivers run on this thread,
// and one of them waiting for a table that a command-thread holder of its claim wants would
// otherwise wait for ever.
void Fft::process(float** in, float**) {
  Table* real = real_.get();
  Table* imaginary = imaginary_.get();
  // Without both tables the block is skipped altogether: its samples do not enter the ring and not
  // even a 0 is sent. A failed tablesFit below ends the same way.
  if (!real || !imaginary) return;
  bool framed = false;
  {
    TableLocks locks(real, imaginary, window_.get());
    if (!tablesFit()) return;
    const int ringLength = 2 * settings_.len;
    // A position left from a longer ring would lie outside the part now in use.
    if (writePosition_ >= ringLength) writePosition_ = 0;
    const float* x = in[0];
    for (int i = 0; i < blockSize; ++i) {
      ring_[std::size_t(writePosition_)] = x[i];
      if (++writePosition_ == ringLength) writePosition_ = 0;
      // Counted over block borders: with shift 512 and blocks of 64, every eighth block takes a
      // frame. The test is >= because shift may have been lowered below the count already reached.
      if (++sampleCount_ >= settings_.shift) {
        // The position has already moved on, so this is the cell after the newest sample.
        frameStart_ = writePosition_;
        sampleCount_ = 0;
        takeFrame();
        framed = true;
      }
    }
  }
  host_.pushControl(framed ? 1.0f : 0.0f, id_, 0);
}

// The tables are locked and fit.
void Fft::takeFrame() {
  const int len = settings_.len, n = settings_.size, ringLength = 2 * len;
  // When size is below len, only the oldest size samples of the frame are transformed.
  const int taken = std::min(len, n);
  const Table* window = window_.get();
  const float* w = window ? window->data.get() : nullptr;
  float* work = work_.data();
  // Goes back len cells from the end of the frame, written as an addition to stay positive. With
  // len 4 the ring has 8 cells; a frame ending before cell 6 starts at (4 + 6) % 8 = 2 and covers
  // cells 2 to 5.
  int r = (len + frameStart_) % ringLength;
  for (int k = 0; k < taken; ++k) {
    const float sample = ring_[std::size_t(r)];
    work[2 * k] = w ? sample * w[k] : sample;
    work[2 * k + 1] = 0;
    if (++r == ringLength) r = 0;
  }
  // Pads a frame shorter than size with zeros; work_ still holds the numbers of the previous
  // transform there.
  std::fill(work + 2 * taken, work + 2 * n, 0.0f);
  plan_.transform(work, n, +1, 1.0f / float(2 * n));
  Table& real = *real_.get();
  Table& imaginary = *imaginary_.get();
  // If either table is too short for all n points, both get only the lower half and the middle:
  // with size 1024 and 600 places, 513 values are written. For real input the rest is the mirror
  // image, so nothing is lost.
  const int m = heldSize(&real) < n || heldSize(&imaginary) < n ? n / 2 + 1 : n;
  float* re = real.data.get();
  float* im = imaginary.data.get();
  for (int k = 0; k < m; ++k) {
    re[k] = work[2 * k];
    im[k] = work[2 * k + 1];
  }
  real.touch();
  imaginary.touch();
}

// --- ifft -------------------------------------------------------------------------------------

Ifft::Ifft() : FrameObject(kIfft, "ifft"), ring_(2 * std::size_t(FrameSettings::kMaxLength)) {
  useHelp(
      "ifft: resynthesis by overlap-add. Every shift samples the spectrum in the real and "
      "imaginary tables is transformed back, y[j] = 4 sum X[k] e^(-2 pi i j k / N), and its "
      "first len samples (times the window) are added to the output.");
}

bool Ifft::kin(float value, int port) {
  if (takeInput(value, port)) outputPosition_ = 0;
  return false;
}

void Ifft::reset() {
  // Clears only the part of the ring that the present len uses.
  std::fill(ring_.begin(), ring_.begin() + 2 * settings_.len, 0.0f);
  outputPosition_ = 0;
  // One short of a full shift, so the first sample processed after a reset takes a frame at once.
  frameCounter_ = settings_.shift - 1;
}

void Ifft::process(float**, float** out) {
  float* y = out[0];
  Table* real = real_.get();
  Table* imaginary = imaginary_.get();
  if (!real || !imaginary) {
    silence(y, 0, blockSize);
    return;
  }
  // Held until process returns. Nothing is pushed from here, so no receiver runs while the tables
  // are locked.
  TableLocks locks(real, imaginary, window_.get());
  if (!tablesFit()) {
    silence(y, 0, blockSize);
    return;
  }
  const int ringLength = 2 * settings_.len;
  if (outputPosition_ >= ringLength) outputPosition_ = 0;
  for (int i = 0; i < blockSize; ++i) {
    // Counted before the sample is read from the ring, so the first sample of a new frame goes out
    // at this same i.
    if (++frameCounter_ >= settings_.shift) {
      frameCounter_ = 0;
      addFrame();
    }
    float& pending = ring_[std::size_t(outputPosition_)];
    y[i] = pending;
    // Emptied once it is put out, since addFrame adds to what the cell holds: an old sample would
    // sound again one lap later.
    pending = 0;
    if (++outputPosition_ == ringLength) outputPosition_ = 0;
  }
}

// The tables are locked and fit. Only the transform's size samples exist: a len above size adds
// nothing beyond them.
void Ifft::addFrame() {
  const int len = settings_.len, n = settings_.size, ringLength = 2 * len;
  const Table& realTable = *real_.get();
  const Table& imaginaryTable = *imaginary_.get();
  const float* re = realTable.data.get();
  const float* im = imaginaryTable.data.get();
  float* work = work_.data();
  // Both tables must be long enough; a single short one sends the pair to the mirrored form.
  if (heldSize(&realTable) >= n && heldSize(&imaginaryTable) >= n) {
    for (int k = 0; k < n; ++k) {
      work[2 * k] = re[k];
      work[2 * k + 1] = im[k];
    }
  } else {  // the lower half and its mirror image, as a real signal's spectrum
    // With n = 8, points 1 to 3 are copied and mirrored with the imaginary sign turned into 7 to
    // 5, while 0 and 4 have no partner and are set on their own.
    const int half = n / 2;
    work[0] = re[0];
    work[1] = im[0];
    for (int k = 1; k < half; ++k) {
      work[2 * k] = re[k];
      work[2 * k + 1] = im[k];
      work[2 * (n - k)] = re[k];
      work[2 * (n - k) + 1] = -im[k];
    }
    work[2 * half] = re[half];
    work[2 * half + 1] = -im[half];
  }
  plan_.transform(work, n, -1, 4.0f);
  const Table* window = window_.get();
  const float* w = window ? window->data.get() : nullptr;
  const int added = std::min(len, n);
  // The frame is laid from the next sample to be put out onwards. It fills at most half of the
  // ring, so it cannot run into itself, and with len 1024 and shift 256 four frames overlap in
  // each cell.
  int r = outputPosition_;
  for (int k = 0; k < added; ++k) {
    // Only the real parts are added; the imaginary parts of the result are dropped.
    ring_[std::size_t(r)] += w ? work[2 * k] * w[k] : work[2 * k];
    if (++r == ringLength) r = 0;
  }
}

// --- sblock -----------------------------------------------------------------------------------

namespace {
constexpr std::string_view kSblockIn[] = {"signal"};
constexpr std::string_view kSblockOut[] = {"table position of this block (first sample)"};
constexpr std::string_view kSimpleIns[] = {"table"};
constexpr std::string_view kRecordingIns[] = {"table", "on/off", "start position (-1: ring)",
                                              "end position"};
constexpr std::string_view kSblockSends[] = {"write position after the block"};
// "_DWN" goes from the simple variant (index 1, the first) to the recording variant.
constexpr Variant kSblockVariants[] = {
    {{1, 1, 4, 1}, {{kSblockIn, kSblockOut, kRecordingIns, kSblockSends}}},
    {{1, 0, 1, 1}, {{kSblockIn, {}, kSimpleIns, kSblockSends}}},
};
constexpr int kSimple = 1;
}  // namespace

Sblock::Sblock(const ObjectContext& context)
    : KitObject(kSblockVariants, kSimple), host_(context.host), id_(context.id) {
  useHelp(
      "sblock: writes audio blocks into a table: the latest block, or (\"_DWN\") a recording "
      "from start to end, or a ring with start -1. Sends the write position after each block.");
}


void Sblock::variantEntered(int index) {
  // An end of -1 makes writeBlock keep just the latest block. The recording variant starts with 0,
  // so a recording from a fixed start writes nothing until an end position arrives, while a ring
  // needs none.
  end_ = index == kSimple ? -1 : 0;
}

bool Sblock::kin(float value, int port) {
  switch (port) {
    case 0:
      acceptTable(table_, value, {"sblock", 1});
      break;
    case 1:
      on_ = value != 0;
      // Switching on starts over from the start position, even if the object was on already.
      // Switching off leaves write_ as it is.
      if (on_) write_ = start_;
      break;
    case 2:
      if (value >= 0) {
        // A new start also moves the write position, so a running recording continues from there.
        // Negative values other than -1 are ignored.
        start_ = write_ = saturatingInt64(value);
      } else if (value == -1) {
        start_ = write_ = -1;
      }
      break;
    case 3:
      if (value >= 0) {
        end_ = saturatingInt64(value);
      } else if (value == -1) {
        end_ = -1;
      }
      break;
  }
  return false;
}

void Sblock::process(float** in, float** out) {
  // The simple variant has no audio output, and writeBlock then gets a null pointer and leaves the
  // position signal out.
  float* position = audioOutCount > 0 ? out[0] : nullptr;
  const float sent = writeBlock(in[0], position);
  host_.pushControl(sent, id_, 0);  // after the table is released
}

float Sblock::writeBlock(const float* in, float* out) {
  const int b = blockSize;
  int64_t at = -1;  // where this block went, if anywhere
  float sent = 0;
  Table* table = table_.get();
  if (table && on_) {
    TableGuard guard(*table);
    float* data = guard.data();
    const int64_t length = guard.size();
    if (!data) {
      // A table without samples is no table.
    } else if (end_ == -1) {
      // The block goes to the beginning of the table, over the previous one. If the table is
      // shorter than a block, nothing is written. The value sent is 0 in both cases.
      if (length >= b) {
        std::copy(in, in + b, data);
        guard->touch();
      }
    } else if (start_ != -1) {
      // The end is compared once per block and does not cut a block short: with blocks of 64 and
      // an end of 100, the blocks at 0 and 64 are written, up to place 127, and then write_ stays
      // at 128.
      if (write_ < end_ && write_ >= 0 && write_ <= length - b) {  // never overflows
        std::copy(in, in + b, data + write_);
        guard->touch();
        at = write_;
        write_ += b;
      }
      // Also sent when nothing was written, so after the end the same position is repeated.
      sent = float(write_);
    } else {
      // A ring starts with write_ at -1, which stands for the beginning of the table.
      if (write_ < 0) write_ = 0;
      // Wrapped here and not after the block, so the value sent can exceed the length. With 100
      // places and blocks of 64, the second block fills 64 to 99 and 0 to 27 and sends 128; the
      // third starts at 28.
      if (write_ >= length) write_ %= length;
      int64_t w = write_;
      for (int i = 0; i < b; ++i) {
        data[w] = in[i];
        if (++w == length) w = 0;
      }
      guard->touch();
      at = write_;
      write_ += b;
      sent = float(write_);
    }
  }
  if (out) {
    // Only the first sample carries the position, and the rest of the block is silent. It is 0
    // when no position was recorded, as with the latest-block form.
    out[0] = at >= 0 ? float(at) : 0.0f;
    silence(out, 1, b);
  }
  return sent;
}

// --- registration -----------------------------------------------------------------------------

namespace {
constexpr ObjectRow kRows[] = {
    {"fft", make<Fft>},
    {"ifft", make<Ifft>},
    {"sblock", make<Sblock>},
};
}  // namespace

// Listed in the process's object library (host/object_library.h).
extern constinit const ObjectFamily kSpectralObjects{kRows, __FILE__};

}  // namespace vek
