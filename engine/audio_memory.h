#pragma once
// Memory off the audio thread. kin and kout may run on the audio thread: a value that an object
// sends from inside its block (audioControl, and whatever that value reaches) is delivered there.
// An object whose new value needs more memory (a longer line, a larger list) keeps it in a
// GrowableBuffer: off the audio thread the buffer grows at once; on the audio thread it only
// records the wish, the object goes on with what it has, and the control thread's next cycle
// (AudioMemory::serve) allocates; the object takes the new memory at its next block (or value),
// without a heap call, and what it gives back is freed by the control thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>

namespace vek {

// Whether the calling thread is computing a block: inside Engine::computeBlock (the clock thread,
// a device callback, or a thread stepping the engine), or inside an AudioThreadScope.
bool onAudioThread();

// Marks the calling thread as the audio thread while alive; scopes nest.
class AudioThreadScope {
 public:
  AudioThreadScope();
  ~AudioThreadScope();
  AudioThreadScope(const AudioThreadScope&) = delete;
  AudioThreadScope& operator=(const AudioThreadScope&) = delete;
};

// The untyped core of a GrowableBuffer: memory in use by its owner, memory prepared for it, and
// memory it gave back. Each allocation carries a header with its element count and a link.
class MemorySlot {
 public:
  // With `keepContents`, new memory starts with a copy of the memory it replaces.
  MemorySlot(std::size_t elementSize, bool keepContents);
  ~MemorySlot();
  MemorySlot(const MemorySlot&) = delete;
  MemorySlot& operator=(const MemorySlot&) = delete;

  void* data() const { return data_; }
  int64_t size() const { return size_; }
  // What grow() answers.
  enum class Grant { ready, later, refused };
  // Owner (any thread, one at a time): at least `n` zeroed elements, more when `spare` asks for
  // room to grow. Off the audio thread the memory is allocated and installed now (ready; refused
  // when it cannot be had); on the audio thread the wish is recorded for AudioMemory (later).
  Grant grow(int64_t n, int64_t spare);
  // Owner, any thread, never a heap call: installs memory prepared since the last call when it is
  // larger than what is in use; true when data() changed (zeros after any kept contents).
  bool take();
  // Owner, any thread, never a heap call: gives the memory in use back.
  void release();

 private:
  friend class AudioMemory;
  struct Header;
  static Header* headerOf(void* data);
  static void* allocate(int64_t n, std::size_t elementSize);
  static void freeChain(void* data);
  void retire(void* data);
  void install(void* fresh);
  // AudioMemory, under its lock: meets the wish, frees what was given back. A wish the system
  // cannot meet is forgotten: the owner goes on with what it has, and its next grow asks again.
  void serve();

  std::size_t elementSize_;
  bool keepContents_;
  void* data_ = nullptr;
  int64_t size_ = 0;
  std::atomic<int64_t> wanted_{0};
  std::atomic<void*> ready_{nullptr};
  std::atomic<void*> retired_{nullptr};  // a stack linked through the headers
  MemorySlot* prev_ = nullptr;
  MemorySlot* next_ = nullptr;
};

// The process-wide service behind every MemorySlot; served by every engine's control cycle.
class AudioMemory {
 public:
  // Control thread (or the thread stepping the engine), between blocks. Cheap when nothing waits.
  void serve();
  // Any thread, never a heap call: a slot wants serving.
  void wake() { pending_.store(true, std::memory_order_release); }

 private:
  friend class MemorySlot;
  void enlist(MemorySlot& slot);
  void dismiss(MemorySlot& slot);

  std::mutex lock_;
  MemorySlot* first_ = nullptr;
  std::atomic<bool> pending_{false};
};

AudioMemory& audioMemory();

// A buffer of trivially constructible elements, grown as MemorySlot says.
template <class T>
class GrowableBuffer {
  static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_copyable_v<T>,
                "zeroed memory must be a valid T");

 public:
  using Grant = MemorySlot::Grant;
  explicit GrowableBuffer(bool keepContents = false) : slot_(sizeof(T), keepContents) {}

  T* data() const { return static_cast<T*>(slot_.data()); }
  T& operator[](int64_t i) const { return data()[i]; }
  int64_t size() const { return slot_.size(); }
  Grant grow(int64_t n, int64_t spare = 0) { return slot_.grow(n, spare); }
  bool take() { return slot_.take(); }
  void release() { slot_.release(); }

 private:
  MemorySlot slot_;
};

}  // namespace vek
