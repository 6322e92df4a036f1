/*
 * Filters audio with coefficients that come either from typed text or from a table. The text
 * filters rebuild their history when a new list arrives. The table filters leave allocation and
 * transforms to the calling thread or to one shared background thread, which looks at each
 * registered object about every 5 ms; finished states are published and the audio code picks them
 * up at the start of a block. Two of them then read the table's values directly under its lock,
 * while the FFT filter works from a spectrum copied earlier and must be prepared again when the
 * table changes.
 */
#include "objects/coefficient_filters.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <new>
#include <string>
#include <thread>

#include "engine/audio_memory.h"
#include "engine/numeric.h"
#include "engine/object_host.h"
#include "platform/thread.h"

namespace vek {

namespace {

// Longest history of firt and iirt: 2^22 samples, stored twice (32 MiB).
constexpr int64_t kMaxHistory = int64_t(1) << 22;

// A dot product in eight independent sums, which the compiler keeps in vector registers.
float dot(const float* a, const float* b, int64_t n) {
  // Float addition isn't associative, so the compiler may not split one running sum by itself; the
  // split is written out. With n = 19 the first loop covers 16 products and the last loop adds 3.
  float s[8] = {};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k)
      s[k] += a[i + k] * b[i + k];
  float total = ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
  for (; i < n; ++i)
    total += a[i] * b[i];
  return total;
}

// Stores `x` as the newest sample; returns the newest sample's index.
inline int64_t push(MirroredHistory& h, float x) {
  // The position runs downwards, so samples[p], samples[p + 1], ... are the newest, the one
  // before, and so on. The second copy keeps that run contiguous: with length 4 and position 3,
  // reading 4 values takes indices 3 to 6, where 4 to 6 mirror 0 to 2.
  if (--h.position < 0) h.position = h.length - 1;
  h.samples[std::size_t(h.position)] = x;
  h.samples[std::size_t(h.position + h.length)] = x;
  return h.position;
}

// taps must not exceed the history's length, or the dot product would reach past the mirrored run.
void runFir(MirroredHistory& h, const float* c, int64_t taps, const float* x, float* y, int n) {
  for (int i = 0; i < n; ++i) {
    const int64_t p = push(h, x[i]);
    y[i] = dot(c, h.samples.data() + p, taps);
  }
}

// One history of the intermediate signal w serves both the recursive and the forward sums. pairs
// may be at most length - 1, since one slot is for the new w.
void runIir(MirroredHistory& h, const IirCoefficients& c, int64_t pairs, const float* x, float* y,
            int n) {
  const float* a = c.a.data();
  const float* b = c.b.data();
  for (int i = 0; i < n; ++i) {
    if (--h.position < 0) h.position = h.length - 1;
    const float* older = h.samples.data() + h.position + 1;  // w[n-1], w[n-2], ...
    const float w = x[i] - dot(a, older, pairs);
    y[i] = c.b0 * w + dot(b, older, pairs);
    // Stored after both sums, because w[n] depends on the older values and enters the output
    // through b0 alone.
    h.samples[std::size_t(h.position)] = w;
    h.samples[std::size_t(h.position + h.length)] = w;
  }
}

// Reads a coefficient list: commas count as blanks; reading stops at the first token that is
// no number.
std::vector<float> readCoefficients(std::string_view text) {
  // "1, 2 x 3" gives 1 and 2: the x ends the reading, and what came before it is kept.
  std::string list(text);
  std::replace(list.begin(), list.end(), ',', ' ');
  std::vector<float> values;
  std::size_t at = 0;
  while (at < list.size()) {
    at = list.find_first_not_of(" \t\r\n\f", at);
    if (at == std::string::npos) break;
    const std::size_t end = std::min(list.find_first_of(" \t\r\n\f", at), list.size());
    double v;
    if (!parseNumber(std::string_view(list).substr(at, end - at), v)) break;
    values.push_back(float(v));
    at = end;
  }
  return values;
}

constexpr std::string_view kSignalIn[] = {"signal"};
constexpr std::string_view kSignalOut[] = {"filtered signal"};
constexpr std::string_view kTableOrder[] = {"coefficient table", "order"};
constexpr std::string_view kTableOnly[] = {"table of the impulse response"};
// The counts in the first braces line up with the name lists in the second: one signal in, one
// out, then the inputs that aren't signals.
constexpr Variant kTextFilter{{1, 1, 0, 0}, {{kSignalIn, kSignalOut, {}, {}}}};
constexpr Variant kTableFilter{{1, 1, 2, 0}, {{kSignalIn, kSignalOut, kTableOrder, {}}}};
constexpr Variant kFirtFast{{1, 1, 1, 0}, {{kSignalIn, kSignalOut, kTableOnly, {}}}};

// The thread that looks at watched tables for changes, every few milliseconds.
class Preparer {
 public:
  static Preparer& instance() {
    static Preparer preparer;
    return preparer;
  }
  void add(PreparedObject* object) {
    std::lock_guard hold(mutex_);
    objects_.push_back(object);
    // The thread starts with the first object, so a process without table filters has none.
    if (!thread_.joinable())
      thread_ = std::thread([this] {
        nameCurrentThread("vek-prepare");
        loop();
      });
  }
  // The loop holds the same mutex while it calls prepare, so once this returns no prepare is
  // running on the object and none will start.
  void remove(PreparedObject* object) {
    std::lock_guard hold(mutex_);
    objects_.erase(std::remove(objects_.begin(), objects_.end(), object), objects_.end());
  }
  ~Preparer() {
    {
      std::lock_guard hold(mutex_);
      stop_ = true;
    }
    // Notified and joined outside the lock: the loop must take the mutex again to see stop_ and
    // leave.
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock hold(mutex_);
    while (!stop_) {
      // Runs with the mutex held, so prepare must not add or remove objects, which would lock it a
      // second time. A slow prepare also delays any add or remove.
      for (PreparedObject* object : objects_)
        object->prepare();
      wake_.wait_for(hold, std::chrono::milliseconds(5));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<PreparedObject*> objects_;
  std::thread thread_;
  bool stop_ = false;
};

}  // namespace

MirroredHistory::MirroredHistory(int64_t n) : length(n), samples(std::size_t(2 * n), 0.0f) {}

// Splits the list b0, a1, b1, a2, b2, ... Five values give two pairs, a = {c[1], c[3]} and b =
// {c[2], c[4]}; a sixth has no partner and is ignored. The arrays never shrink, so entries past
// the current pairs may be old and callers must pass the pair count along.
void IirCoefficients::take(const float* c, int64_t count) {
  const int64_t pairs = count > 0 ? (count - 1) / 2 : 0;
  b0 = count > 0 ? c[0] : 0;
  // Sized when the history is prepared; only a longer list (from text) grows them.
  if (int64_t(a.size()) < pairs) {
    a.resize(std::size_t(pairs));
    b.resize(std::size_t(pairs));
  }
  for (int64_t m = 0; m < pairs; ++m) {
    a[std::size_t(m)] = c[2 * m + 1];
    b[std::size_t(m)] = c[2 * m + 2];
  }
}

// --- fir, iir ------------------------------------------------------------------------------------

Fir::Fir() : KitObject(kTextFilter) {
  useHelp(
      "fir: a finite impulse response filter. Double-click it to give the coefficients c0, c1, "
      "... (separated by blanks or commas): y[n] = c0 x[n] + c1 x[n-1] + ...");
}

bool Fir::command(std::string_view text, TextOut&) {
  std::vector<float> c = readCoefficients(text);
  if (c.empty()) fail("fir: warning: must have at least one argument.");
  // A list of the same length keeps the history, so coefficients can change while sound runs
  // without cutting off the filter's memory.
  if (!history_ || history_->length != int64_t(c.size())) {
    try {
      history_ = std::make_unique<MirroredHistory>(int64_t(c.size()));
    } catch (const std::bad_alloc&) {
      // Both are dropped together, which makes process send silence instead of pairing
      // coefficients with a history of another length.
      history_.reset();
      coefficients_.clear();
      fail("fir: not enough memory available for this size of delay.");
    }
  }
  coefficients_ = std::move(c);
  return false;
}

void Fir::process(float** in, float** out) {
  if (coefficients_.empty() || !history_) return silence(out[0], 0, blockSize);
  runFir(*history_, coefficients_.data(), int64_t(coefficients_.size()), in[0], out[0], blockSize);
}

void Fir::reset() {
  if (history_) history_->clear();
}

Iir::Iir() : KitObject(kTextFilter) {
  useHelp(
      "iir: a recursive filter. Double-click it to give the coefficients b0, a1, b1, a2, b2, ... "
      "(separated by blanks or commas): w[n] = x[n] - a1 w[n-1] - a2 w[n-2] - ..., y[n] = b0 "
      "w[n] + b1 w[n-1] + b2 w[n-2] + ...");
}

bool Iir::command(std::string_view text, TextOut&) {
  std::vector<float> c = readCoefficients(text);
  if (c.empty()) fail("iir: must have at least one argument.");
  // One slot for w[n] plus one per pair: five coefficients give (5 - 1) / 2 + 1 = 3. process gets
  // the pair count back as length - 1.
  const int64_t length = (int64_t(c.size()) - 1) / 2 + 1;
  try {
    if (!history_ || history_->length != length)
      history_ = std::make_unique<MirroredHistory>(length);
    coefficients_.take(c.data(), int64_t(c.size()));
  } catch (const std::bad_alloc&) {
    history_.reset();
    has_ = false;
    fail("iir: not enough memory available for this size of delay.");
  }
  has_ = true;
  return false;
}

void Iir::process(float** in, float** out) {
  if (!has_ || !history_) return silence(out[0], 0, blockSize);
  runIir(*history_, coefficients_, history_->length - 1, in[0], out[0], blockSize);
}

void Iir::reset() {
  if (history_) history_->clear();
}

// --- watching a table ----------------------------------------------------------------------------

WatchingTableFilter::WatchingTableFilter(const Variant& variant, const ObjectContext* context)
    : TableReader(variant) {
  // Without a context there is no host to post to, and report does nothing.
  if (context) {
    host_ = &context->host;
    id_ = context->id;
  }
}

WatchingTableFilter::~WatchingTableFilter() {
  stopWatching();
}

// prepare uses members of the derived class, so those must still exist until this has returned.
// The flag makes a second call do nothing.
void WatchingTableFilter::stopWatching() {
  if (registered_) Preparer::instance().remove(this);
  registered_ = false;
}

void WatchingTableFilter::startWatching() {
  Preparer::instance().add(this);
  registered_ = true;
}

void WatchingTableFilter::watch(std::shared_ptr<Table> table) {
  // The table input holds the table too: the one replaced here is never the last reference.
  watched_.store(std::move(table));
}

std::shared_ptr<Table> WatchingTableFilter::watched() {
  // The caller gets its own reference, so the table outlives the look at it even if the input is
  // switched meanwhile.
  return watched_.load();
}

void WatchingTableFilter::report(const char* text) {
  if (host_) host_->postMessage(text, id_);
}

// --- firt, iirt ----------------------------------------------------------------------------------

TableFilter::TableFilter(Kind kind, const ObjectContext* context)
    : WatchingTableFilter(kTableFilter, context), kind_(kind) {
  if (kind == Kind::firt)
    useHelp(
        "firt: a finite impulse response filter whose coefficients are the values of a table. "
        "Input 1: the table, input 2: the order (the number of coefficients used).");
  else
    useHelp(
        "iirt: a recursive filter whose coefficients b0, a1, b1, a2, b2, ... are the values of "
        "a table. Input 1: the table, input 2: the order (the number of values used).");
  // Last in the constructor, since the preparer may call prepare as soon as the object is
  // registered.
  startWatching();
}

int64_t TableFilter::historyFor(int64_t size) const {
  // Sized for the whole table, not for the order in use, so raising the order needs no new memory.
  // For iirt 5 values give 3; for 6 it gives 4, one more than needed.
  return kind_ == Kind::firt ? size : size / 2 + 1;
}

void TableFilter::prepareFor(int64_t size, bool fromPreparer) {
  // The thread setting the table and the preparer can both get here; the lock makes the second one
  // see what the first prepared.
  std::lock_guard hold(prepareLock_);
  const int64_t need = historyFor(size);
  // Histories grow but don't shrink: a smaller table runs in the larger history.
  if (need <= prepared_) return;
  const char* refusal = kind_ == Kind::firt
                            ? "firt: not enough memory available for this size of delay."
                            : "iirt: not enough memory available for this size of delay.";
  std::unique_ptr<State> next;
  // For firt the cap allows a table of 4194304 values, for iirt up to 8388607, as 8388607 / 2 + 1
  // is 4194304.
  if (need <= kMaxHistory) {
    try {
      next = std::make_unique<State>(need);
      // Full size now, so that IirCoefficients::take has nothing to allocate when process calls
      // it.
      next->iir.a.resize(std::size_t(need - 1));
      next->iir.b.resize(std::size_t(need - 1));
    } catch (const std::bad_alloc&) {
      next.reset();
    }
  }
  // Refused once per size: the table keeps its old history.
  prepared_ = need;
  if (!next) {
    if (fromPreparer)
      report(refusal);
    else
      fail(refusal);
    return;
  }
  state_.publish(std::move(next));
}

void TableFilter::prepare() {
  std::shared_ptr<Table> table = watched();
  if (!table) return;
  int64_t size;
  {
    // The table is locked just to read its size; the allocation in prepareFor happens after the
    // guard is gone and doesn't hold up other users of the table.
    TableGuard guard(*table);
    size = guard.size();
  }
  prepareFor(size, true);
}

bool TableFilter::kin(float value, int port) {
  const char* name = kind_ == Kind::firt ? "firt" : "iirt";
  if (port == 0) {
    const TableInput::Outcome outcome = table_.take(value);
    watch(table_.table());
    // On the audio thread the preparer prepares within a few milliseconds instead.
    if (Table* t = table_.get(); t && !onAudioThread()) prepareFor(TableGuard(*t).size(), false);
    reportTable(outcome, {name, 1});
  } else if (port == 1) {
    // Written as a negated comparison so that NaN is refused too. A value such as 0.3 passes,
    // rounds to 0 and makes process send silence.
    if (!(value > 0)) return refusef("%s:: 2nd input: the order can't be zero or negative.", name);
    order_ = saturatingInt(std::round(double(value)));
  }
  return false;
}

void TableFilter::process(float** in, float** out) {
  State* s = state_.take();
  Table* table = table_.get();
  if (!s || !table || order_ <= 0) return silence(out[0], 0, blockSize);
  TableGuard guard(*table);
  const float* data = guard.data();
  if (!data) return silence(out[0], 0, blockSize);
  // A table grown since the history was prepared uses the taps the history has, until the
  // preparer's longer history arrives.
  const int64_t taps = std::min<int64_t>(guard.size(), order_);
  if (kind_ == Kind::firt) {
    runFir(s->history, data, std::min(taps, s->history.length), in[0], out[0], blockSize);
    return;
  }
  // An order of 5 gives 2 pairs, and so does 6, whose last value has no partner. The history's
  // bound keeps the count within the arrays sized in prepareFor.
  const int64_t pairs = std::min((taps - 1) / 2, s->history.length - 1);
  // Copied anew for every block, so edits to the table are heard from the next block on.
  s->iir.take(data, 2 * pairs + 1);
  runIir(s->history, s->iir, pairs, in[0], out[0], blockSize);
}

void TableFilter::reset() {
  if (State* s = state_.active()) s->history.clear();
}

// --- firtFast ------------------------------------------------------------------------------------

FirtFast::FirtFast(const ObjectContext* context) : WatchingTableFilter(kFirtFast, context) {
  useHelp(
      "firtFast: convolves its input with a table (its impulse response) by FFT, block by "
      "block. The output comes as many samples late as the table is long. Input 1: the table.");
  startWatching();
}

int64_t FirtFast::latency() const {
  // The stored length can be -1, the mark for a table that changed during preparation, and that
  // must not come out as a delay.
  return preparedLength_ > 0 ? preparedLength_ : 0;
}

void FirtFast::prepareFor(bool fromPreparer) {
  std::lock_guard hold(prepareLock_);
  std::shared_ptr<Table> table = watched();
  if (!table) return;
  int64_t length;
  uint32_t stamp;
  {
    TableGuard guard(*table);
    length = guard.size();
    stamp = guard->changeStamp;
  }
  if (stamp == preparedStamp_ && length == preparedLength_) return;
  // Noted before the work is done, so a table that is refused is reported once and not at every
  // look.
  preparedStamp_ = stamp;
  preparedLength_ = length;
  empty_.store(length == 0, std::memory_order_relaxed);
  if (length == 0) return;  // an empty table is no table: process sends silence
  const char* refusal = "firtFast:: sorry, not enough memory available.";
  // Convolving two runs of `length` samples gives 2 * length - 1 values, and a shorter transform
  // would wrap the end onto the start. Length 100 needs 199, so 256 points; length 1 takes the
  // minimum of 2.
  int points = 2;
  while (points < 2 * length - 1)
    points *= 2;
  std::unique_ptr<State> next;
  if (length <= kMaxLength) {
    try {
      next = std::make_unique<State>(length, points);
    } catch (const std::bad_alloc&) {
      next.reset();
    }
  }
  if (!next) {
    if (fromPreparer) return report(refusal);
    fail(refusal);
  }
  {
    // The buffers were made outside the table's lock; the values are copied under it.
    TableGuard guard(*table);
    // The lock was released between measuring and copying, so the table may have been resized or
    // rewritten; copying the old length could then run past its end.
    if (guard->changeStamp != stamp || guard.size() != length) {
      preparedLength_ = -1;  // changed meanwhile: the next look prepares again
      return;
    }
    std::copy(guard.data(), guard.data() + length, next->spectrum.begin());
  }
  next->stamp = stamp;
  next->fft.forward(next->spectrum.data());
  state_.publish(std::move(next));
}

void FirtFast::prepare() {
  prepareFor(true);
}

bool FirtFast::kin(float value, int port) {
  if (port != 0) return false;
  const TableInput::Outcome outcome = table_.take(value);
  watch(table_.table());
  // On the audio thread the preparer prepares within a few milliseconds instead.
  if (!onAudioThread()) prepareFor(false);
  reportTable(outcome, {"firtFast", 1});
  return false;
}

// Overlap-add. With l = 4 the product holds 7 values: w[0] to w[3] are this block's output, and
// w[4] to w[6] are kept in the tail and added to the first three of the next block.
void FirtFast::convolveBlock(State& s) {
  const int64_t l = s.length;
  const auto points = std::size_t(s.fft.points());
  float* w = s.work.data();
  std::copy(s.input.begin(), s.input.begin() + l, w);
  std::fill(w + l, w + points, 0.0f);
  s.fft.forward(w);
  const float* h = s.spectrum.data();
  // The first two slots are separate real values in the packed spectrum, so each is multiplied on
  // its own; complex pairs start at index 2.
  w[0] *= h[0];
  w[1] *= h[1];
  for (std::size_t k = 2; k < points; k += 2) {
    const float re = w[k] * h[k] - w[k + 1] * h[k + 1];
    const float im = w[k] * h[k + 1] + w[k + 1] * h[k];
    w[k] = re;
    w[k + 1] = im;
  }
  s.fft.inverse(w, 1);
  for (int64_t i = 0; i < l - 1; ++i) {
    // The old tail must be added before the next line overwrites it with this block's overhang.
    w[i] += s.tail[std::size_t(i)];
    s.tail[std::size_t(i)] = w[i + l];
  }
  s.fill = 0;
  s.output = 0;
}

void FirtFast::process(float** in, float** out) {
  State* s = state_.take();
  if (s != current_) {
    // The same length: the blocks in progress carry over; the tail starts afresh.
    if (current_ && s && s->length == current_->length) {
      std::copy(current_->input.begin(), current_->input.end(), s->input.begin());
      std::copy(current_->work.begin(), current_->work.end(), s->work.begin());
      s->fill = current_->fill;
      s->output = current_->output;
    }
    current_ = s;
  }
  // empty_ is tested separately because an emptied table publishes no new state, and the previous
  // one would otherwise go on sounding.
  if (!s || !table_ || empty_.load(std::memory_order_relaxed)) return silence(out[0], 0, blockSize);
  const float* x = in[0];
  float* y = out[0];
  const int64_t l = s->length;
  for (int i = 0; i < blockSize; ++i) {
    const float v = x[i];
    // Read before the input is stored and the block convolved, which makes the delay exactly l.
    // With l = 4, samples 0 to 3 fill the block, and the first result goes out with sample 4.
    const float result = s->output < l ? s->work[std::size_t(s->output++)] : 0.0f;
    s->input[std::size_t(s->fill++)] = v;
    // The whole transform falls on the sample that completes a block, independent of where the
    // audio blocks begin and end.
    if (s->fill == l) convolveBlock(*s);
    y[i] = result;
  }
}

void FirtFast::reset() {
  State* s = state_.active();
  // Adopting the state here keeps process from copying an older state's samples over the cleared
  // one.
  current_ = s;
  if (!s) return;
  s->fill = 0;
  // Marks the output as used up, so zeros go out until the first new block is complete.
  s->output = s->length;
  std::fill(s->tail.begin(), s->tail.end(), 0.0f);
  std::fill(s->work.begin(), s->work.end(), 0.0f);
}

// Listed in the process's object library (host/object_library.h).
namespace {
// Builds an object from arguments fixed in the row, here the filter kind, followed by the address
// of the context, which the table filters need for posting messages.
template <class T, auto... kArgs>
std::unique_ptr<PatchObject> makeWith(const ObjectContext& context) {
  return std::make_unique<T>(kArgs..., &context);
}
constexpr ObjectRow kRows[] = {
    {"fir", make<Fir>},
    {"iir", make<Iir>},
    {"firt", makeWith<TableFilter, TableFilter::Kind::firt>},
    {"iirt", makeWith<TableFilter, TableFilter::Kind::iirt>},
    {"firtFast", makeWith<FirtFast>},
};
}  // namespace
// extern gives this const object external linkage, which const at namespace scope lacks by
// default; constinit requires its value at compile time, so it is ready before any dynamic
// initialization runs.
extern constinit const ObjectFamily kCoefficientFilterObjects{kRows, __FILE__};

}  // namespace vek
