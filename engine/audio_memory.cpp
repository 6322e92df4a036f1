/*
 * Gives each slot three places for memory: a block in use, a block prepared for it and a stack of
 * blocks given back. On the audio thread grow() records a wish and wakes the service, whose next
 * serve() frees the returned blocks and allocates the wanted one; the owner then installs it
 * through take(). Off that thread grow() and release() use the heap directly. Blocks and wishes
 * change hands by atomics alone, while the mutex guards the list of slots.
 */
#include "engine/audio_memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vek {

namespace {
// A count rather than a flag, so that leaving an inner scope still leaves the thread marked by the
// outer one.
thread_local int audioScopes = 0;
}  // namespace

bool onAudioThread() {
  return audioScopes > 0;
}

AudioThreadScope::AudioThreadScope() {
  ++audioScopes;
}

AudioThreadScope::~AudioThreadScope() {
  --audioScopes;
}

// In front of every allocation: its element count and the link of the stack it may sit on. Its
// size keeps the elements aligned as malloc aligns.
struct alignas(std::max_align_t) MemorySlot::Header {
  int64_t count;
  void* next;
};

MemorySlot::Header* MemorySlot::headerOf(void* data) {
  return static_cast<Header*>(data) - 1;
}

void* MemorySlot::allocate(int64_t n, std::size_t elementSize) {
  // The division keeps header plus elements from overflowing size_t.
  if (n <= 0 || uint64_t(n) > (SIZE_MAX - sizeof(Header)) / elementSize) return nullptr;
  // calloc: large blocks come zeroed from the system without being written here.
  auto* h = static_cast<Header*>(std::calloc(1, sizeof(Header) + std::size_t(n) * elementSize));
  if (!h) return nullptr;
  h->count = n;
  h->next = nullptr;
  return h + 1;
}

void MemorySlot::freeChain(void* data) {
  while (data) {
    Header* h = headerOf(data);
    data = h->next;
    std::free(h);
  }
}

MemorySlot::MemorySlot(std::size_t elementSize, bool keepContents)
    : elementSize_(elementSize), keepContents_(keepContents) {
  audioMemory().enlist(*this);
}

MemorySlot::~MemorySlot() {
  // Dismissed first: serve() holds the same lock while it visits slots, so afterwards the chains
  // can be freed without it touching them.
  audioMemory().dismiss(*this);
  freeChain(data_);
  freeChain(ready_.load(std::memory_order_acquire));
  freeChain(retired_.load(std::memory_order_acquire));
}

void MemorySlot::retire(void* data) {
  if (!data) return;
  Header* h = headerOf(data);
  void* top = retired_.load(std::memory_order_relaxed);
  do {
    h->next = top;
  } while (!retired_.compare_exchange_weak(top, data, std::memory_order_release,
                                           std::memory_order_relaxed));
  audioMemory().wake();
}

MemorySlot::Grant MemorySlot::grow(int64_t n, int64_t spare) {
  take();
  if (n <= size_) return Grant::ready;
  if (onAudioThread()) {
    int64_t wanted = wanted_.load(std::memory_order_relaxed);
    // The wish only ever rises here: with 400 already wanted, asking for 100 leaves 400.
    const int64_t ask = std::max(n, spare);
    while (wanted < ask &&
           !wanted_.compare_exchange_weak(wanted, ask, std::memory_order_release,
                                          std::memory_order_relaxed)) {
    }
    audioMemory().wake();
    return Grant::later;
  }
  // Off the audio thread: allocate here, and free here what is replaced.
  wanted_.store(0, std::memory_order_relaxed);
  // The spare room is optional: for n = 100 and spare = 400 it tries 400 elements, then settles
  // for 100.
  void* fresh = spare > n ? allocate(spare, elementSize_) : nullptr;
  if (!fresh) fresh = allocate(n, elementSize_);
  if (!fresh) return Grant::refused;
  void* old = data_;
  install(fresh);
  freeChain(old);
  freeChain(retired_.exchange(nullptr, std::memory_order_acquire));
  return Grant::ready;
}

// The copy covers the old size, so the new block must be larger; both callers make sure of that.
void MemorySlot::install(void* fresh) {
  if (keepContents_ && data_) std::memcpy(fresh, data_, std::size_t(size_) * elementSize_);
  data_ = fresh;
  size_ = headerOf(fresh)->count;
}

bool MemorySlot::take() {
  if (!ready_.load(std::memory_order_relaxed)) return false;
  void* fresh = ready_.exchange(nullptr, std::memory_order_acquire);
  if (!fresh) return false;
  if (headerOf(fresh)->count <= size_) {
    retire(fresh);  // overtaken by a grow off the audio thread
    return false;
  }
  void* old = data_;
  install(fresh);
  retire(old);
  return true;
}

void MemorySlot::release() {
  wanted_.store(0, std::memory_order_relaxed);
  if (onAudioThread()) {
    // The block joins the retired stack, as freeing it here would be a heap call.
    retire(data_);
  } else {
    freeChain(data_);
    freeChain(retired_.exchange(nullptr, std::memory_order_acquire));
  }
  data_ = nullptr;
  size_ = 0;
}

void MemorySlot::serve() {
  freeChain(retired_.exchange(nullptr, std::memory_order_acquire));
  const int64_t wanted = wanted_.exchange(0, std::memory_order_acquire);
  if (wanted <= 0) return;
  void* fresh = allocate(wanted, elementSize_);
  if (!fresh) return;
  // A prepared buffer the owner has not taken yet is replaced by the larger one.
  freeChain(ready_.exchange(fresh, std::memory_order_acq_rel));
}

void AudioMemory::serve() {
  if (!pending_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(lock_);
  // Cleared before the walk, so a wake that arrives during it stays pending for the next cycle
  // instead of being lost.
  pending_.store(false, std::memory_order_relaxed);
  for (MemorySlot* s = first_; s; s = s->next_)
    s->serve();
}

void AudioMemory::enlist(MemorySlot& slot) {
  std::lock_guard lock(lock_);
  slot.next_ = first_;
  if (first_) first_->prev_ = &slot;
  first_ = &slot;
}

void AudioMemory::dismiss(MemorySlot& slot) {
  std::lock_guard lock(lock_);
  if (slot.prev_)
    slot.prev_->next_ = slot.next_;
  else
    first_ = slot.next_;
  if (slot.next_) slot.next_->prev_ = slot.prev_;
}

AudioMemory& audioMemory() {
  // Every slot's constructor comes through here, so the service is built before the first slot is
  // complete and outlives slots with static storage.
  static AudioMemory memory;
  return memory;
}

}  // namespace vek
