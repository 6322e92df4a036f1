/*
 * Moves a plug-in's deferred work off its audio call and brings the answers back through two byte
 * rings. schedule() fills the request ring and posts the semaphore; loop() wakes, drains that ring
 * and runs the plug-in's work function; respond() queues the answers until deliverResponses()
 * hands them over. A synchronous call bypasses the thread but answers through the same response
 * ring.
 */
#include "ext/lv2_worker.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace vek {

// A record that crosses the end of the array is split: with `at` 16380 and size 10, 4 bytes go to
// the end and 6 to the start.
void ByteRing::copyIn(uint32_t at, const void* data, uint32_t size) {
  const uint32_t start = at % kCapacity;
  const uint32_t first = std::min(size, kCapacity - start);
  std::memcpy(bytes_.data() + start, data, first);
  std::memcpy(bytes_.data(), static_cast<const uint8_t*>(data) + first, size - first);
}

void ByteRing::copyOut(uint32_t at, void* data, uint32_t size) const {
  const uint32_t start = at % kCapacity;
  const uint32_t first = std::min(size, kCapacity - start);
  std::memcpy(data, bytes_.data() + start, first);
  std::memcpy(static_cast<uint8_t*>(data) + first, bytes_.data(), size - first);
}

// Stores a whole record or nothing. The positions keep counting past kCapacity, and the unsigned
// difference stays right when they overflow, because kCapacity divides 2^32.
bool ByteRing::write(uint32_t size, const void* data) {
  const uint32_t w = write_.load(std::memory_order_relaxed);
  const uint32_t used = w - read_.load(std::memory_order_acquire);
  // The first test also keeps 4 + size from overflowing in the second.
  if (size > kCapacity - 4 || kCapacity - used < 4 + size) return false;
  copyIn(w, &size, 4);
  copyIn(w + 4, data, size);
  // Published last, so that a reader that sees the new position also sees the bytes.
  write_.store(w + 4 + size, std::memory_order_release);
  return true;
}

bool ByteRing::read(uint32_t& size, void* out, uint32_t capacity) {
  const uint32_t r = read_.load(std::memory_order_relaxed);
  if (write_.load(std::memory_order_acquire) == r) return false;
  copyOut(r, &size, 4);
  copyOut(r + 4, out, std::min(size, capacity));
  // Moves past the full record even if the copy was cut, and frees its space only once the copy is
  // done.
  read_.store(r + 4 + size, std::memory_order_release);
  return size <= capacity;
}

Lv2Worker::Lv2Worker(const LV2_Worker_Interface* interface, LV2_Handle instance)
    : interface_(interface), instance_(instance) {
  sem_init(&wake_, 0, 0);
  thread_ = std::thread([this] { loop(); });
  pthread_setname_np(thread_.native_handle(), "vek-lv2-worker");
}

Lv2Worker::~Lv2Worker() {
  // The flag is set before the post, so the woken thread finds it. The semaphore must outlive the
  // thread, hence the join before its destruction.
  stopping_.store(true, std::memory_order_release);
  sem_post(&wake_);
  thread_.join();
  sem_destroy(&wake_);
}

LV2_Worker_Status Lv2Worker::schedule(uint32_t size, const void* data, bool synchronous) {
  if (synchronous) {
    // The plug-in's own thread rules hold: work never runs beside its run call, only here
    // inside it, which the extension allows for hosts that are not live.
    return interface_->work(instance_, &respond, this, size, data);
  }
  if (!requests_.write(size, data)) return LV2_WORKER_ERR_NO_SPACE;
  sem_post(&wake_);  // never blocks
  return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status Lv2Worker::respond(LV2_Worker_Respond_Handle self, uint32_t size,
                                     const void* data) {
  return static_cast<Lv2Worker*>(self)->responses_.write(size, data) ? LV2_WORKER_SUCCESS
                                                                     : LV2_WORKER_ERR_NO_SPACE;
}

void Lv2Worker::deliverResponses() {
  uint32_t size = 0;
  while (responses_.read(size, audioRecord_.data(), ByteRing::kCapacity))
    if (interface_->work_response) interface_->work_response(instance_, size, audioRecord_.data());
}

void Lv2Worker::endRun() {
  if (interface_->end_run) interface_->end_run(instance_);
}

void Lv2Worker::loop() {
  while (true) {
    sem_wait(&wake_);
    if (stopping_.load(std::memory_order_acquire)) return;
    uint32_t size = 0;
    // One wake drains the ring, so later posts may find it empty, which does no harm.
    while (requests_.read(size, workRecord_.data(), ByteRing::kCapacity))
      interface_->work(instance_, &respond, this, size, workRecord_.data());
  }
}

}  // namespace vek
