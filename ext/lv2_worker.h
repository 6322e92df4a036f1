#pragma once
// The LV2 worker extension for one plug-in instance: the plug-in schedules work from its audio
// call, the work runs on a thread of its own, and the responses reach the plug-in on the audio
// thread before its next run. Requests and responses travel through fixed rings, so the audio
// side never allocates or locks. In a render the work runs at once inside the schedule call
// and its response arrives before the next block, so that a render does not depend on how
// fast the machine is.
#include <lv2/worker/worker.h>
#include <semaphore.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

namespace vek {

// One producer and one consumer; records are a 32-bit size and that many bytes.
class ByteRing {
 public:
  static constexpr uint32_t kCapacity = 1 << 14;  // power of two
  bool write(uint32_t size, const void* data);
  // Copies the next record into `out` (of `capacity` bytes); false when there is none.
  bool read(uint32_t& size, void* out, uint32_t capacity);

 private:
  void copyIn(uint32_t at, const void* data, uint32_t size);
  void copyOut(uint32_t at, void* data, uint32_t size) const;
  std::array<uint8_t, kCapacity> bytes_{};
  std::atomic<uint32_t> write_{0}, read_{0};
};

class Lv2Worker {
 public:
  Lv2Worker(const LV2_Worker_Interface* interface, LV2_Handle instance);
  ~Lv2Worker();
  Lv2Worker(const Lv2Worker&) = delete;
  Lv2Worker& operator=(const Lv2Worker&) = delete;

  // The plug-in's schedule call (audio thread). `synchronous` in a render.
  LV2_Worker_Status schedule(uint32_t size, const void* data, bool synchronous);
  // Audio thread: the responses that arrived, then (after run) the end of the run.
  void deliverResponses();
  void endRun();

 private:
  static LV2_Worker_Status respond(LV2_Worker_Respond_Handle self, uint32_t size,
                                   const void* data);
  void loop();

  const LV2_Worker_Interface* interface_;
  LV2_Handle instance_;
  ByteRing requests_, responses_;
  std::array<uint8_t, ByteRing::kCapacity> audioRecord_{}, workRecord_{};
  sem_t wake_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vek
