/*
 * Routes each block to the scalar loop or the vector loops by one process-wide flag, which
 * useOscilForm sets and which takes precedence over the selected vector target.
 */
#include "objects/oscil_kernels.h"

#include "platform/vector_targets.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>


namespace vek {

void scalarLinearBlock(const OscilBlock& b, OscilPhase& phase) {
  oscilBlock(LinearRead(), b, phase);
}

namespace {

// The scalar loop reads every frequency sample.
bool scalarKernel(const OscilBlock& b, OscilPhase& phase) {
  // Only frequency[0] may be read here, so the block is refused before phase or output changes.
  if (b.constant) return false;
  scalarLinearBlock(b, phase);
  return true;
}

std::atomic<bool> scalarOnly{false};

}  // namespace

bool oscilLinearBlock(const OscilBlock& b, OscilPhase& phase) {
  // Relaxed order is enough, as the flag publishes no other data.
  if (scalarOnly.load(std::memory_order_relaxed)) return scalarKernel(b, phase);
  return vectorLinearBlock(b, phase);
}

std::vector<OscilForm> oscilForms() {
  std::vector<OscilForm> forms = vectorTargets();
  forms.push_back(kScalarOscilForm);
  return forms;
}

bool useOscilForm(OscilForm form) {
  if (form == kScalarOscilForm) {
    scalarOnly.store(true);
    return true;
  }
  // Tried before the flag is cleared, so a refused form leaves the scalar loop in use if it was.
  if (!useVectorTarget(form)) return false;
  scalarOnly.store(false);
  return true;
}

OscilForm oscilForm() {
  return scalarOnly.load() ? kScalarOscilForm : vectorTarget();
}

const char* oscilFormName(OscilForm form) {
  return form == kScalarOscilForm ? "scalar" : vectorTargetName(form);
}

}  // namespace vek
