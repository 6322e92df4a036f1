#pragma once
// Filters defined by coefficient lists: fir and iir (coefficients as object text), firt and
// iirt (coefficients read from a table) and firtFast (convolution with a table by FFT).
//
// Threads: command and the setters run on the command thread; kin on the command or control
// thread, or on the audio thread (a value sent from inside a block); process on the audio
// thread. What a table's length or contents call for (histories, the table's spectrum and the
// convolution's buffers) is prepared off the audio thread: when the table arrives in kin off the
// audio thread and, when it arrives on it or its contents change, by the family's preparer
// thread, which looks at the watched tables every few milliseconds (the filter is silent, or
// uses what it had, until then). Prepared state reaches the audio thread through
// a lock-free handover; state it leaves is freed by the preparer, never on the audio thread.
// The preparer reports through the engine's message queue.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/object_registry.h"
#include "kit/object_kit.h"
#include "objects/fft.h"
#include "objects/table_reader.h"

namespace vek {

// Hands prepared state from a preparing thread to the audio thread without a lock. The audio
// thread takes the newest prepared state at the start of a block; what it leaves behind is
// retired and freed by the next prepare (or the owner's destructor).
template <class T>
class Handover {
 public:
  Handover() = default;
  Handover(const Handover&) = delete;
  ~Handover() {
    delete pending_.exchange(nullptr);
    delete retired_.exchange(nullptr);
    delete active_;
  }
  // Preparing thread (one at a time).
  void publish(std::unique_ptr<T> next) {
    delete retired_.exchange(nullptr);
    delete pending_.exchange(next.release());
  }
  // Audio thread: the state to use in this block (null until one was published).
  T* take() {
    if (!retired_.load(std::memory_order_acquire)) {
      if (T* next = pending_.exchange(nullptr)) {
        retired_.store(active_, std::memory_order_release);
        active_ = next;
      }
    }
    return active_;
  }
  // Only while the audio thread does not run the object (kin, construction).
  T* active() { return take(); }

 private:
  std::atomic<T*> pending_{nullptr};
  std::atomic<T*> retired_{nullptr};
  T* active_ = nullptr;
};

// A history for dot products: each sample is stored twice, N apart, and the newest one at the
// lowest index, so the last k samples are always contiguous, newest first.
struct MirroredHistory {
  explicit MirroredHistory(int64_t length);
  void clear() { std::fill(samples.begin(), samples.end(), 0.0f); }
  int64_t length;
  int64_t position = 0;
  std::vector<float> samples;  // 2 * length
};

// FIR with coefficients from text.
class Fir final : public KitObject {
 public:
  Fir();
  void process(float** in, float** out) override;
  void reset() override;
  std::size_t coefficientCount() const { return coefficients_.size(); }

 protected:
  bool command(std::string_view text, TextOut& reply) override;

 private:
  std::vector<float> coefficients_;
  std::unique_ptr<MirroredHistory> history_;
};

// The recursive filter of the SAOL coefficient layout b0, a1, b1, a2, b2, ...: with P pairs,
// w = x - sum a_m w[n-m], y = b0 w + sum b_m w[n-m].
struct IirCoefficients {
  float b0 = 0;
  std::vector<float> a, b;  // a_1 .. a_P, b_1 .. b_P
  // Takes the layout from `c` (count values; a trailing a without its b is not used).
  void take(const float* c, int64_t count);
};

class Iir final : public KitObject {
 public:
  Iir();
  void process(float** in, float** out) override;
  void reset() override;

 protected:
  bool command(std::string_view text, TextOut& reply) override;

 private:
  bool has_ = false;
  IirCoefficients coefficients_;
  std::unique_ptr<MirroredHistory> history_;
};

// What the preparer thread asks of an object it watches.
class PreparedObject {
 public:
  virtual ~PreparedObject() = default;
  // Preparer thread: looks at the watched table and prepares what it calls for.
  virtual void prepare() = 0;
};

// Coefficient filters that read a table; they watch it for the preparer.
class WatchingTableFilter : public TableReader, public PreparedObject {
 public:
  ~WatchingTableFilter() override;

 protected:
  WatchingTableFilter(const Variant& variant, const ObjectContext* context);
  // Any thread, no heap call: the table input changed.
  void watch(std::shared_ptr<Table> table);
  // The end of the derived (final) constructor: from now on the preparer calls prepare().
  void startWatching();
  // Derived destructors call this first: afterwards the preparer no longer calls prepare().
  void stopWatching();
  // Held while preparing (by kin or the preparer), so that one prepare runs at a time.
  std::mutex prepareLock_;
  std::shared_ptr<Table> watched();
  // Preparer thread: posts `text` to the message queue.
  void report(const char* text);

 private:
  ObjectHost* host_ = nullptr;
  ObjectId id_ = 0;
  bool registered_ = false;
  std::atomic<std::shared_ptr<Table>> watched_;
};

// FIR and IIR filters with coefficients from a table.
class TableFilter final : public WatchingTableFilter {
 public:
  enum class Kind { firt, iirt };
  explicit TableFilter(Kind kind, const ObjectContext* context = nullptr);
  ~TableFilter() override { stopWatching(); }
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;
  void reset() override;
  void prepare() override;

 private:
  struct State {
    MirroredHistory history;
    IirCoefficients iir;  // iirt's working copy of the table, sized for the history
    explicit State(int64_t length) : history(length) {}
  };
  // The history length a table of `size` values calls for.
  int64_t historyFor(int64_t size) const;
  // Prepares a history for `size` when the current one is shorter; reports on failure.
  void prepareFor(int64_t size, bool fromPreparer);

  Kind kind_;
  int32_t order_ = 0;
  int64_t prepared_ = 0;  // the history length prepared last (preparer and kin)
  Handover<State> state_;
};

// Overlap-add block convolution with a table, with a latency of the table's length.
class FirtFast final : public WatchingTableFilter {
 public:
  // Longest table convolved: longer tables get the memory text.
  static constexpr int64_t kMaxLength = int64_t(1) << 20;

  explicit FirtFast(const ObjectContext* context = nullptr);
  ~FirtFast() override { stopWatching(); }
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;
  void reset() override;
  void prepare() override;

  int64_t latency() const;

 private:
  struct State {
    int64_t length;  // L
    uint32_t stamp;
    RealFft fft;
    std::vector<float> spectrum, input, work, tail;
    int64_t fill = 0, output = 0;
    State(int64_t l, int points)
        : length(l),
          stamp(0),
          fft(points),
          spectrum(std::size_t(points)),
          input(std::size_t(points)),
          work(std::size_t(points)),
          tail(std::size_t(l > 1 ? l - 1 : 0)),
          output(l) {}
  };
  // Builds the state for the watched table unless it was built for this stamp already.
  void prepareFor(bool fromPreparer);
  void convolveBlock(State& s);

  uint32_t preparedStamp_ = 0;
  int64_t preparedLength_ = -1;
  std::atomic<bool> empty_{false};  // the table has no values: silence
  Handover<State> state_;
  State* current_ = nullptr;  // audio thread
};

}  // namespace vek
