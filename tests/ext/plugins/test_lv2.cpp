// LV2 plug-ins for the host's tests: a gain with a level output, one that schedules work on
// every block, one that crashes on its tenth block, one that hangs on its tenth block, and one
// that requires a feature no host gives (it is never made).
#include <lv2/core/lv2.h>
#include <lv2/worker/worker.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

// One set of functions serves every descriptor: instantiate picks the behaviour from the URI,
// connect stores the host's port pointers, and run works through them. For the worker variant a
// block number travels from run through work and workResponse into answered, which a later run
// writes to the level port.
enum class Fault { none, worker, crash, hang };

struct Plugin {
  Fault fault;
  const float* gain = nullptr;
  const float* in = nullptr;
  float* out = nullptr;
  float* level = nullptr;
  int runs = 0;
  LV2_Worker_Schedule* schedule = nullptr;
  int32_t answered = -1;  // the latest block number the worker sent back
};

LV2_Handle instantiate(const LV2_Descriptor* d, double, const char*,
                       const LV2_Feature* const* features) {
  auto* p = new (std::nothrow) Plugin{};
  if (!p) return nullptr;
  const char* uri = d->URI;
  // Matched by substring, so a URI containing none of these words, such as the gain's, gets the
  // plain behaviour.
  p->fault = std::strstr(uri, "crash")    ? Fault::crash
             : std::strstr(uri, "hang")   ? Fault::hang
             : std::strstr(uri, "worker") ? Fault::worker
                                          : Fault::none;
  // The feature array ends with a null pointer, and may itself be null.
  for (int k = 0; features && features[k]; ++k)
    if (std::strcmp(features[k]->URI, LV2_WORKER__schedule) == 0)
      p->schedule = static_cast<LV2_Worker_Schedule*>(features[k]->data);
  return p;
}

void connect(LV2_Handle h, uint32_t port, void* data) {
  auto* p = static_cast<Plugin*>(h);
  switch (port) {
    case 0: p->gain = static_cast<const float*>(data); break;
    case 1: p->in = static_cast<const float*>(data); break;
    case 2: p->out = static_cast<float*>(data); break;
    case 3: p->level = static_cast<float*>(data); break;
  }
}

void run(LV2_Handle h, uint32_t frames) {
  auto* p = static_cast<Plugin*>(h);
  // Counted before the fault checks, so nine blocks complete and the tenth stops before writing
  // any output.
  ++p->runs;
  if (p->runs == 10 && p->fault == Fault::crash) raise(SIGSEGV);
  // pause returns once a signal handler has run; the loop goes straight back to waiting.
  if (p->runs >= 10 && p->fault == Fault::hang)
    for (;;) pause();
  float peak = 0;
  for (uint32_t k = 0; k < frames; ++k) {
    p->out[k] = p->in[k] * *p->gain;
    peak = std::fmax(peak, std::fabs(p->out[k]));
  }
  // Reports the latest answer before scheduling this block, so level lags: -1 until something came
  // back, then 1 if block 1's answer has arrived by block 2.
  if (p->fault == Fault::worker) {
    *p->level = float(p->answered);
    const int32_t block = p->runs;
    p->schedule->schedule_work(p->schedule->handle, sizeof block, &block);
  } else {
    *p->level = peak;
  }
}

void cleanup(LV2_Handle h) {
  delete static_cast<Plugin*>(h);
}

// The work sends the block number straight back.
LV2_Worker_Status work(LV2_Handle, LV2_Worker_Respond_Function respond,
                       LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) {
  return respond(handle, size, data);
}

LV2_Worker_Status workResponse(LV2_Handle h, uint32_t size, const void* data) {
  // An answer of another size leaves the stored number untouched, yet still reports success.
  if (size == sizeof(int32_t)) std::memcpy(&static_cast<Plugin*>(h)->answered, data, size);
  return LV2_WORKER_SUCCESS;
}

const LV2_Worker_Interface workerInterface{&work, &workResponse, nullptr};

const void* extensionData(const char* uri) {
  return std::strcmp(uri, LV2_WORKER__interface) == 0 ? &workerInterface : nullptr;
}

// The position is the index the host asks for, and the last word selects the Fault in instantiate.
constexpr const char* kUris[] = {"urn:vek-test:gain", "urn:vek-test:worker", "urn:vek-test:crash",
                                 "urn:vek-test:hang", "urn:vek-test:telepathic"};

// Static storage, because the host keeps using the returned pointer after lv2_descriptor returns.
LV2_Descriptor descriptors[5];

}  // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
  // Null tells the host that the list has ended.
  if (index >= 5) return nullptr;
  // The two nulls are activate and deactivate. Repeated calls write the same values, so
  // descriptors handed out earlier stay valid.
  descriptors[index] = {kUris[index], &instantiate, &connect, nullptr, &run, nullptr, &cleanup,
                        &extensionData};
  return &descriptors[index];
}
